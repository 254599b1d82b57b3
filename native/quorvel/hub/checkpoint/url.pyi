# Types for the stub of quorvel.hub.checkpoint.url (see scripts/gen-stubs.py).
from os import PathLike


def download_url_to_file(url: str, dst: str | PathLike[str], hash_prefix=..., progress: bool = ...) -> None: ...

def download_file(url: str, cached_path: str | PathLike[str], progress: bool = ...) -> None: ...
