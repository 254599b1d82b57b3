"""Pretrained checkpoint hub.

Importing the package imports the checkpoint sources, and each source registers
its functions in ``Weightstore.DOWNLOADERS`` and ``Weightstore.UPLOADERS``. A
source whose optional packages are missing (the tensor library and the Yandex
Disk link resolver for ``cloudgrab``) is left out of the registries, and
importing its module directly shows the ImportError; any other failure of a
source's import fails the package import.

``url_download_file(url, cached_path, progress=True)`` is the web-address
downloader ``download_file`` of ``quorvel.hub.checkpoint.url``.
"""

import importlib

from quorvel.hub.checkpoint import path, url  # noqa: F401  (register themselves)

url_download_file = url.download_file


def _missing_package(error: ImportError) -> bool:
    # An extension module reports every failure of its initialisation as an
    # ImportError whose cause is the error that stopped it.
    cause = error.__cause__ if error.__cause__ is not None else error
    return isinstance(cause, ImportError)


for _optional in ("cloudgrab", "vaultdir", "vaultlink", "rclone"):
    try:
        importlib.import_module(f"{__name__}.{_optional}")
    except ImportError as error:
        if not _missing_package(error):
            raise
del _optional

_LAZY = {
    "url_download_file": ("quorvel.hub.checkpoint.url", "download_file"),
}


def __getattr__(name):
    target = _LAZY.get(name)
    if target is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module, attr = target
    value = getattr(importlib.import_module(module), attr)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
