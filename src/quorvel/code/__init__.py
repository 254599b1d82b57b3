"""Command handlers of the command line.

``handle_web`` and ``handle_page`` live in the extension modules
``quorvel.code.web`` and ``quorvel.code.page``; they are imported on first
access, so importing this package loads neither.
"""

import importlib

_LAZY = {
    "handle_web": "quorvel.code.web",
    "handle_page": "quorvel.code.page",
}


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
