# Types for the stub of quorvel.hub.checkpoint.tracedweights (see scripts/gen-stubs.py).
from os import PathLike


class Tracedweights:
    def __init__(self, filename: str, gdrive: str | None = ..., url: str | None = ...,
                 path: str | PathLike[str] | None = ..., cloudgrab: str | None = ..., vaultdir: str | None = ...,
                 vaultlink: str | None = ..., archive_rel_path: str | None = ...) -> None: ...
