# Types for the stub of quorvel.hub.checkpoint.vaultlink (see scripts/gen-stubs.py).
from os import PathLike


def download_file(vaultlink: str, cached_path: str | PathLike[str], progress: bool = ...) -> None: ...
