"""Pretrained checkpoint hub.

``url_download_file(url, cached_path, ...)`` is the web-address downloader
``download_file`` of ``quorvel.hub.checkpoint.url``, imported on first
access (importing that module also registers its downloader).
"""

import importlib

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
