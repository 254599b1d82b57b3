"""Pretrained checkpoint hub.

Importing the package imports the checkpoint sources, and each source registers
its functions in ``Weightstore.DOWNLOADERS`` and ``Weightstore.UPLOADERS``.
The web-address and local-path sources are always there. An optional source
that cannot be imported, for whatever reason (its package missing, or
installed but failing on import), does not take the package down: its
locations get a stand-in that raises ImportError naming the cause when the
source is used, a failure other than a missing package is also warned about
once at import, and every other source works.

``url_download_file(url, cached_path, progress=True)`` is the web-address
downloader ``download_file`` of ``quorvel.hub.checkpoint.url``.
"""

import importlib
import warnings

from quorvel.hub.checkpoint import path, url  # noqa: F401  (register themselves)
from quorvel.hub.checkpoint.weightstore import FileLocation, Weightstore

url_download_file = url.download_file

# source module: the registry entries it makes
_OPTIONAL = {
    "cloudgrab": [("DOWNLOADERS", FileLocation.YANDEX_DISK)],
    "vaultdir": [("DOWNLOADERS", FileLocation.VAULTDIR), ("UPLOADERS", FileLocation.VAULTDIR)],
    "vaultlink": [("DOWNLOADERS", FileLocation.VAULTLINK)],
    "rclone": [("UPLOADERS", FileLocation.RCLONE)],
}


def _unavailable(name: str, error: BaseException):
    # A source's import ends with the error of its own body, as a Python
    # module's does.
    message = f"checkpoint source {name!r} is unavailable: {type(error).__name__}: {error}"
    if not isinstance(error, ImportError):
        warnings.warn(message, RuntimeWarning, stacklevel=4)

    def unavailable(*args, **kwargs):
        raise ImportError(message) from error

    unavailable.__qualname__ = unavailable.__name__ = f"{name}_unavailable"
    return unavailable


def _import_optional_sources() -> None:
    for name, entries in _OPTIONAL.items():
        try:
            importlib.import_module(f"{__name__}.{name}")
        except Exception as error:
            stand_in = _unavailable(name, error)
            for registry, location in entries:
                getattr(Weightstore, registry).setdefault(location, stand_in)


_import_optional_sources()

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
