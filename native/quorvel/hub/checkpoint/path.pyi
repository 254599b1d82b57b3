# Types for the stub of quorvel.hub.checkpoint.path (see scripts/gen-stubs.py).
from os import PathLike


def download_file(path: str | PathLike[str], cached_path: str | PathLike[str], progress: bool = ...) -> None: ...

def host_file(cached_path: str | PathLike[str], path: str | PathLike[str], progress: bool = ...) -> str | PathLike[str]: ...
