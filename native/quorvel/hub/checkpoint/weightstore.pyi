# Types for the stub of quorvel.hub.checkpoint.weightstore (see scripts/gen-stubs.py).
from os import PathLike
from typing import Any, Callable, Iterable, Mapping


class Weightstore:
    def __init__(self, filename: str, gdrive: str | None = ..., url: str | None = ...,
                 path: str | PathLike[str] | None = ..., cloudgrab: str | None = ..., vaultdir: str | None = ...,
                 vaultlink: str | None = ..., archive_rel_path: str | None = ...,
                 load_function: Callable[..., Any] = ...) -> None: ...

    def determine_location(self, gdrive: str | None = ..., cloudgrab: str | None = ...,
                           path: str | PathLike[str] | None = ..., url: str | None = ..., vaultdir: str | None = ...,
                           vaultlink: str | None = ...) -> tuple[FileLocation, Any]: ...

    def download(self, model_dir: str | PathLike[str] | None = ..., progress: bool = ...) -> str: ...

    def download_file(self, save_path: str | PathLike[str], progress: bool = ...) -> None: ...

    def load(self, map_location: Any = ..., return_path: bool = ..., model_dir: str | PathLike[str] | None = ...,
             progress: bool = ..., **postprocess: Any) -> Any: ...

    def to_remove_prefix(state_dict: Mapping[str, Any], prefix: str) -> dict[str, Any]: ...

    def to_add_prefix(state_dict: Mapping[str, Any], prefix: str) -> dict[str, Any]: ...

    def to_replace_prefix(state_dict: Mapping[str, Any], replaces: Iterable[tuple[str, str]],
                          force_startswith: bool = ...) -> dict[str, Any]: ...

    def postprocess_state_dict(state_dict: Any, pop: str | None = ..., replaces: Iterable[tuple[str, str]] | None = ...,
                               remove_prefix: str | None = ..., add_prefix: str | None = ...) -> Any: ...
