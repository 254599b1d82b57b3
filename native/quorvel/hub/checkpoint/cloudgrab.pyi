# Types for the stub of quorvel.hub.checkpoint.cloudgrab (see scripts/gen-stubs.py).
from os import PathLike


def download_file(cloudgrab: str, cached_path: str | PathLike[str], progress: bool = ...) -> None: ...
