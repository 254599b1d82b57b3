"""Every public module, class and callable of the package carries a
docstring of its own, which ``help()``, editors and the type stubs show.

Public: a module whose dotted name has no part starting with "_"; in it, the
classes and functions it defines (or takes from a private module of the
package) under a name without a leading "_"; in each such class, the methods,
class and static methods, properties and nested classes it defines itself
(inherited ones are their own class's business; ``__dunder__`` methods are
left out).  The text that ``dataclass`` writes from the signature when a
class has none is not a docstring of its own."""

import dataclasses
import importlib
import inspect
import pkgutil
import sys
import types

import pytest

import quorvel
from quorvel import _testing


def own_doc(obj):
    """The docstring ``obj`` was given itself, or None."""
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    if isinstance(obj, type):
        doc = obj.__dict__.get("__doc__")
        if isinstance(doc, str) and dataclasses.is_dataclass(obj):
            if doc == obj.__name__ + str(inspect.signature(obj)).replace(" -> None", ""):
                return None
    else:
        doc = getattr(obj, "__doc__", None)
    return doc if isinstance(doc, str) and doc.strip() else None


def _package_module(obj, module_name):
    """``obj`` belongs to the module ``module_name``: defined there, or in a
    private module of the package whose names that module hands on."""
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    elif isinstance(obj, property):
        obj = obj.fget
    home = getattr(obj, "__module__", None) or ""
    return home == module_name or (
        home.partition(".")[0] == module_name.partition(".")[0]
        and any(p.startswith("_") for p in home.split(".")))


def _documented(value):
    return isinstance(value, (type, property, classmethod, staticmethod)) or inspect.isroutine(value)


def _class_members(cls, module_name, path):
    for name, value in vars(cls).items():
        if name.startswith("_") or not _documented(value) or not _package_module(value, module_name):
            continue
        yield f"{path}.{name}", value
        if isinstance(value, type) and value.__qualname__ == f"{cls.__qualname__}.{name}":
            yield from _class_members(value, module_name, f"{path}.{name}")


def public_objects(module):
    """(dotted path, object) of the module and of its public classes and callables."""
    yield module.__name__, module
    for name, value in vars(module).items():
        if name.startswith("_") or not _documented(value) or not _package_module(value, module.__name__):
            continue
        yield f"{module.__name__}.{name}", value
        if isinstance(value, type):
            yield from _class_members(value, module.__name__, f"{module.__name__}.{name}")


def public_modules(package):
    """The package's public modules, imported; those that need a package that
    is not installed (an optional extra) are left out and named."""
    modules, unavailable = [], []
    names = [package.__name__] + [m.name for m in pkgutil.walk_packages(package.__path__, package.__name__ + ".")]
    for name in names:
        if any(part.startswith("_") for part in name.split(".")):
            continue
        try:
            modules.append(importlib.import_module(name))
        except ImportError as exc:
            missing = exc
            while missing is not None and not isinstance(missing, ModuleNotFoundError):
                missing = missing.__cause__
            if missing is None or (missing.name or "").partition(".")[0] == package.__name__:
                raise
            unavailable.append(f"{name} (needs {missing.name})")
    return modules, unavailable


def undocumented(modules):
    seen, missing = set(), []
    for module in modules:
        for path, obj in public_objects(module):
            if id(obj) not in seen:
                seen.add(id(obj))
                if own_doc(obj) is None:
                    missing.append(path)
    return missing


@pytest.mark.parametrize("obj, documented", [
    (_testing.echo, True),             # a runtime function given a docstring
    (_testing.kinds, False),           # one without
    (_testing.Record, False),          # a record: dataclass() wrote its text from the signature
    (type("Plain", (), {"__doc__": "What it is for."}), True),
    (type("Heir", (dataclasses.make_dataclass("Base", ["x"], namespace={"__doc__": "Base."}),), {}), False),
    (property(lambda self: 1), False),
    (classmethod(lambda cls: 1), False),
], ids=["runtime-function", "runtime-function-bare", "record", "class", "inherited", "property", "classmethod"])
def test_a_docstring_of_its_own(obj, documented):
    assert (own_doc(obj) is not None) is documented


def test_the_walk_finds_what_lacks_a_docstring(tmp_path, monkeypatch):
    pkg = tmp_path / "walked"
    pkg.mkdir()
    (pkg / "__init__.py").write_text('"""The package."""\n')
    (pkg / "_private.py").write_text("def helper():\n    pass\n\ndef handed_on():\n    pass\n")
    (pkg / "cards.py").write_text(
        "import dataclasses, json\n"
        "from ._private import handed_on, helper as _helper\n"
        "from .other import Borrowed\n"
        "@dataclasses.dataclass\n"
        "class Record:\n"
        "    x: int = 0\n"
        "    def render(self):\n"
        "        '''Render it.'''\n"
        "    def bare(self):\n"
        "        pass\n"
        "    def _private(self):\n"
        "        pass\n"
        "    @property\n"
        "    def size(self):\n"
        "        return 1\n"
        "    class Nested:\n"
        "        def inner(self):\n"
        "            pass\n"
        "class Documented:\n"
        "    '''What it is for.'''\n"
        "    @classmethod\n"
        "    def make(cls):\n"
        "        '''Make one.'''\n"
        "    def __repr__(self):\n"
        "        return ''\n"
        "dumps = json.dumps\n"
        "handed_on_again = handed_on\n")
    (pkg / "other.py").write_text('"""Another."""\nclass Borrowed:\n    """Borrowed."""\n')
    (pkg / "extra.py").write_text('"""Needs an optional package."""\nimport walked_extra_not_installed\n')
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in [n for n in sys.modules if n.partition(".")[0] == "walked"]:
        monkeypatch.delitem(sys.modules, name)
    modules, unavailable = public_modules(importlib.import_module("walked"))
    assert [m.__name__ for m in modules] == ["walked", "walked.cards", "walked.other"]
    assert unavailable == ["walked.extra (needs walked_extra_not_installed)"]
    assert undocumented(modules) == [
        "walked.cards", "walked.cards.handed_on", "walked.cards.Record", "walked.cards.Record.bare",
        "walked.cards.Record.size", "walked.cards.Record.Nested", "walked.cards.Record.Nested.inner",
    ]


# The members whose interface, as their callers know it, carries no docstring
# (several tests of their modules check it): the walk leaves them out, and
# each must still be walked and still bare, so the list never outlives them.
BARE_BY_INTERFACE = {
    "quorvel.fields.style.QuorStyleComponent",
    "quorvel.fields.style.QuorStyle",
    "quorvel.hub.centrifuge_helpers.latebind.LazyClientSession.post",
    "quorvel.hub.centrifuge_helpers.latebind.LazyClientSession.headers",
    "quorvel.hub.centrifuge_helpers.latebind.LazyPostWrapper",
    "quorvel.hub.centrifuge_helpers.relaybridge.SIOLikeWrapper",
    *(f"quorvel.hub.svgpil.Linework.Linework.{name}" for name in (
        "imstyle", "view", "scale", "rescale", "set_size", "translate", "retranslate", "crop_by_bounding_box",
        "paste")),
}


def test_every_public_module_class_and_callable_has_a_docstring():
    modules, unavailable = public_modules(quorvel)
    missing = undocumented(modules)
    walked = {path for module in modules for path, _ in public_objects(module)}
    assert sorted(BARE_BY_INTERFACE - walked) == [], "listed as bare but no longer walked"
    assert sorted(BARE_BY_INTERFACE - set(missing)) == [], "listed as bare but given a docstring"
    missing = [path for path in missing if path not in BARE_BY_INTERFACE]
    print(f"{len(missing)} public objects without a docstring of their own"
          f" (modules not walked: {', '.join(unavailable) or 'none'}):", *missing, sep="\n  ")
    assert missing == [], f"{len(missing)} public objects without a docstring of their own"
