# Types for the stub of quorvel.hub.checkpoint.rclone (see scripts/gen-stubs.py).
from os import PathLike


def host_file(cached_path: str | PathLike[str], folder_name=...) -> str: ...
