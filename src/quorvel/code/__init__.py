"""Command handlers of the command line.

``handle_web`` and ``handle_page`` live in the extension modules
``quorvel.code.web`` and ``quorvel.code.page``; they are imported on first
access, so importing this package loads neither.  ``handle_gen`` and
``handle_build`` are defined here.
"""

import importlib
import sys

_LAZY = {
    "handle_web": "quorvel.code.web",
    "handle_page": "quorvel.code.page",
}


def _not_available(command):
    print(f"Error: 'quorvel {command}' is not available in this version of quorvel")
    sys.exit(1)


def handle_gen(args):
    """Handler of ``quorvel gen`` (generating card components from a JSON
    schema): not available yet.  Says so and ends the process with status 1,
    so that nothing passes for generated code."""
    _not_available("gen")


def handle_build(args):
    """Handler of ``quorvel build`` (exporting the pages of a web application
    to a static JSON file): not available yet.  Says so and ends the process
    with status 1, so that no missing file passes for an export."""
    _not_available("build")


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
