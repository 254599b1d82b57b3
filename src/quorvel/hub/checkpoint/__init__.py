"""Pretrained checkpoint hub.

Importing the package imports the checkpoint sources, and each source registers
its functions in ``Weightstore.DOWNLOADERS`` and ``Weightstore.UPLOADERS``. A
source whose optional packages are missing (the tensor library and the Yandex
Disk link resolver for ``cloudgrab``, mega.py for ``vaultlink``) is left out of
the registries; importing its module directly shows the ImportError.

``url_download_file(url, cached_path, progress=True)`` is the web-address
downloader ``download_file`` of ``quorvel.hub.checkpoint.url``.
"""

import importlib

from quorvel.hub.checkpoint import path, url  # noqa: F401  (register themselves)

url_download_file = url.download_file

for _optional in ("cloudgrab", "vaultdir", "vaultlink", "rclone"):
    try:
        importlib.import_module(f"{__name__}.{_optional}")
    except ImportError:
        pass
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
