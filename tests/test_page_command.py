"""The `page` command: loading and running one page, its view report, and
adding AJAX handlers to the page module's source file."""

from __future__ import annotations

import asyncio
import importlib.util
import io
import itertools
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

import pytest

import quorvel.code.page as pg
from childenv import NOBODY, as_nobody
from clitools import env_for, run_cli, write_tree

HEADER = "from quorvel.async_page import AsyncPage\n\n\n"
_counter = itertools.count()


def import_file(path: Path):
    """Compile and import a page module from its file, under a fresh name."""
    name = f"_edited_page_{next(_counter)}"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# -- running and loading a page -----------------------------------------------------

PAGES = """\
    from quorvel.async_page import AsyncPage

    print("pages module imported")


    class HomePage(AsyncPage):
        tag = "new"

        def debug(self):
            print("debug", type(self).__name__, self.tag)


    home = HomePage()
    home.tag = "instance"


    def factory():
        return HomePage()
"""


@pytest.mark.parametrize("args, status, stdout", [
    (["pages:HomePage"], 0, "pages module imported\ndebug HomePage new\n"),
    (["pages:home"], 0, "pages module imported\ndebug HomePage instance\n"),
    (["pages:factory"], 1, "pages module imported\nError: Could not run page pages:factory: AttributeError: "
                           "'function' object has no attribute 'debug'\n"),
    (["pages:HomePage", "add"], 1,
     "Error: Say what to add, e.g. quorvel page pages:HomePage add ajax on_search_ajax\n"),
    (["pages"], 1, "Error: Invalid reference 'pages': expected module:attribute, e.g. myapp:HomePage\n"),
    (["pages:HomePage:x", "view"], 1, "Error: Invalid reference 'pages:HomePage:x': expected module:attribute, "
                                      "e.g. myapp:HomePage\n"),
    (["pages:Nope"], 1, "pages module imported\nError: Could not load pages:Nope: AttributeError: module 'pages' "
                        "has no attribute 'Nope'\n"),
])
def test_run_page(tmp_path, args, status, stdout):
    tree = write_tree(tmp_path, {"pages.py": PAGES})
    done = run_cli("page", *args, cwd=tree)
    assert (done.returncode, done.stdout, done.stderr) == (status, stdout, "")


def test_page_is_imported_from_the_current_directory(tmp_path):
    # The console script does not start with the current directory on its
    # module path: the command puts it there.
    tree = write_tree(tmp_path, {"pages.py": PAGES})
    done = run_cli("page", "pages:HomePage", cwd=tree, console=True)
    assert (done.returncode, done.stdout) == (0, "pages module imported\ndebug HomePage new\n"), done.stderr


def test_load_page_puts_the_current_directory_first_each_time(tmp_path, monkeypatch):
    write_tree(tmp_path, {"loadme_pages.py": "class P:\n    pass\n"})
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p not in ("", str(tmp_path))])
    monkeypatch.delitem(sys.modules, "loadme_pages", raising=False)
    args = types.SimpleNamespace(page="loadme_pages:P")
    first = pg._load_page(args)
    assert pg._load_page(args) is first and isinstance(first, type)  # not instantiated
    assert sys.path[:3] == [str(tmp_path), str(tmp_path), sys.path[2]] and sys.path.count(str(tmp_path)) == 2
    sys.modules.pop("loadme_pages", None)


def test_source_lookup(tmp_path, monkeypatch):
    cwd, first, second = tmp_path / "cwd", tmp_path / "first", tmp_path / "second"
    write_tree(cwd, {"pkgpage/home/__init__.py": ""})
    (first / "pages" / "home.py").mkdir(parents=True)  # a directory is skipped
    write_tree(second, {"pages/home.py": ""})
    monkeypatch.chdir(cwd)
    monkeypatch.setattr(sys, "path", [str(first), str(second)])
    find = pg._resolve_source_file
    assert find(types.SimpleNamespace(page="pages.home:Anything")) == os.path.join(str(second), "pages/home.py")
    assert find(types.SimpleNamespace(page="pkgpage.home:P")) is None  # packages are not looked into
    write_tree(cwd, {"pages/home.py": ""})
    assert find(types.SimpleNamespace(page="pages.home:P")) == os.path.join(str(cwd), "pages/home.py")


# -- the view report ------------------------------------------------------------------

VIEW_PAGE = """\
    from dataclasses import dataclass
    from typing import Optional

    from quorvel.async_page import AsyncPage
    from quorvel.fields.card import Card


    @dataclass
    class PulsefeedCard(Card):
        name: Optional[str]
        use_socketio_support: bool = False
        use_mitt_support: bool = False
        use_centrifuge_support: bool = False


    class JigglepaneCard(PulsefeedCard):
        pass


    @dataclass
    class Holder(Card):
        items: list
        name: Optional[str] = None


    class HomePage(AsyncPage):
        def __init__(self):
            super().__init__()
            self.fields = Holder([
                PulsefeedCard("live_feed", use_socketio_support=True, use_mitt_support=True),
                PulsefeedCard("quiet"),
                JigglepaneCard("shaker", use_centrifuge_support=True),
            ])
            self.register_ajax("on_search", self.on_search)
            self.register_ajax("items", self.items, method="GET")

        async def on_search(self, **data):
            return []

        async def items(self, page, size):
            return []
"""

VIEW_REPORT = """\
Page: HomePage

IO Fields (2):
+-----------+----------------+----------------+
| Name      | Card Type      | Transport      |
+-----------+----------------+----------------+
| live_feed | PulsefeedCard  | socketio, mitt |
| shaker    | JigglepaneCard | centrifuge     |
+-----------+----------------+----------------+

AJAX Endpoints (2):
+--------+------------+------------+
| Method | Path       | Parameters |
+--------+------------+------------+
| POST   | /on_search | data       |
| GET    | /items     | page, size |
+--------+------------+------------+
"""


def test_view_report(tmp_path):
    tree = write_tree(tmp_path, {"viewpage.py": VIEW_PAGE})
    done = run_cli("page", "viewpage:HomePage", "view", cwd=tree)
    assert (done.returncode, done.stdout) == (0, VIEW_REPORT), done.stderr


class Flagged:
    def __init__(self, name, **flags):
        self.name = name
        vars(self).update(flags)


class Root:
    def __init__(self, cards):
        self.cards = cards

    def children(self):
        return self.cards


class ViewPage:
    def __init__(self, **attrs):
        vars(self).update(attrs)

    async def plain(self, request, response):
        pass

    async def search(self, query, limit=10, *, request=None):
        pass


def test_view_report_rows_order_and_signatures(capsys):
    page = ViewPage()
    page.fields = Root([
        Flagged(None, use_socketio_support=True),  # no name: left out
        Flagged("", use_socketio_support="yes"),  # empty name and a true non-bool flag count
        Flagged("all", use_socketio_support=1, use_mitt_support=True, use_centrifuge_support=True),
        Flagged("off", use_socketio_support=False, use_mitt_support=0),
        Flagged("bare"),
    ])
    page.ajax_post = {"b": page.search, "a": page.plain}
    page.ajax_get = {"a": 42}
    pg._handle_view(page)
    assert capsys.readouterr().out == """\
Page: ViewPage

IO Fields (2):
+------+-----------+----------------------------+
| Name | Card Type | Transport                  |
+------+-----------+----------------------------+
|      | Flagged   | socketio                   |
| all  | Flagged   | socketio, mitt, centrifuge |
+------+-----------+----------------------------+

AJAX Endpoints (3):
+--------+------+--------------+
| Method | Path | Parameters   |
+--------+------+--------------+
| POST   | /a   | -            |
| POST   | /b   | query, limit |
| GET    | /a   | ?            |
+--------+------+--------------+
"""


@pytest.mark.parametrize("attrs, fields_text", [
    ({}, "No fields attribute on page.\n"),
    ({"fields": None}, "No fields attribute on page.\n"),
    ({"fields": object()}, "No fields attribute on page.\n"),
    ({"fields": Root([Flagged("x"), Flagged(None, use_mitt_support=True)]), "ajax_post": {}, "ajax_get": {}},
     "No IO fields found.\n"),
])
def test_view_report_without_io_cards_or_endpoints(capsys, attrs, fields_text):
    pg._handle_view(ViewPage(**attrs))
    assert capsys.readouterr().out == f"Page: ViewPage\n\n{fields_text}\nNo AJAX endpoints registered.\n"


def test_view_report_propagates_bad_cells(capsys):
    with pytest.raises(TypeError):
        pg._handle_view(ViewPage(fields=Root([Flagged(7, use_mitt_support=True)])))
    assert capsys.readouterr().out == "Page: ViewPage\n\nIO Fields (1):\n"
    pg._format_table([], ("A", "Bee"))
    assert capsys.readouterr().out == "+---+-----+\n| A | Bee |\n+---+-----+\n+---+-----+\n"


# -- adding an AJAX handler -------------------------------------------------------------

PLACEMENTS = {
    "constructor and another method": ("HomePage", '''\
class HomePage(AsyncPage):
    """Home."""

    def __init__(self):
        super().__init__()
        self.x = 1

    async def other(self, **data):
        return 1
''', '''\
class HomePage(AsyncPage):
    """Home."""


    on_search_ajax = "/on_search"
    def __init__(self):
        super().__init__()
        self.x = 1
        self.register_ajax(self.on_search_ajax,
                           self.on_search)

    async def other(self, **data):
        return 1

    async def on_search(self, **data):
        return []
'''),
    "attributes then a method": ("Demo", '''\
class Demo(AsyncPage):
    a = 1
    b = 2

    def method(self):
        return 1
''', '''\
class Demo(AsyncPage):
    a = 1
    b = 2


    on_search_ajax = "/on_search"

    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)
    def method(self):
        return 1

    async def on_search(self, **data):
        return []
'''),
    "attributes then top-level code": ("Demo", '''\
class Demo(AsyncPage):
    a = 1
    b = 2

x = 1
''', '''\
class Demo(AsyncPage):
    a = 1
    b = 2

    on_search_ajax = "/on_search"


    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)

    async def on_search(self, **data):
        return []
x = 1
'''),
    "pass without a final line end": ("P", "class P(AsyncPage):\n    pass", '''\
class P(AsyncPage):
    pass
    on_search_ajax = "/on_search"

    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)

    async def on_search(self, **data):
        return []
'''),
    "tab indent, multi-line docstring, two blank lines after": ("T", '''\
class T(AsyncPage):
\t"""Doc
\ttext.
\t"""


y = 2
''', '''\
class T(AsyncPage):
\t"""Doc
\ttext.
\t"""

\ton_search_ajax = "/on_search"



\tdef __init__(self):
\t\tsuper().__init__()
\t\tself.register_ajax(self.on_search_ajax,
\t\t                   self.on_search)

\tasync def on_search(self, **data):
\t\treturn []
y = 2
'''),
    "comment after the constructor, column-0 comment in the body": ("C", '''\
class C(AsyncPage):
    def __init__(self):
        super().__init__()
    # helpers
    def a(self):
        pass
# a note for the editor
    b = 1

z = 1
''', '''\
class C(AsyncPage):

    on_search_ajax = "/on_search"
    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)
    # helpers
    def a(self):
        pass
# a note for the editor
    b = 1


    async def on_search(self, **data):
        return []
z = 1
'''),
    "a def line in a docstring and in a string": ("D", '''\
class D(AsyncPage):
    """Handlers:
    def looks_like_a_method(self):
    """
    help = """
def in column 0
    """

    def m(self):
        return 1
''', '''\
class D(AsyncPage):
    """Handlers:
    def looks_like_a_method(self):
    """
    help = """
def in column 0
    """


    on_search_ajax = "/on_search"

    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)
    def m(self):
        return 1

    async def on_search(self, **data):
        return []
''', lambda page: page.m() == 1 and page.help == "\ndef in column 0\n    "),
    "constructor ending with return": ("R", '''\
class R(AsyncPage):
    def __init__(self):
        super().__init__()

        def ready():
            return True
        self.ready = ready()
        return

    async def other(self, **data):
        return 1
''', '''\
class R(AsyncPage):

    on_search_ajax = "/on_search"
    def __init__(self):
        super().__init__()

        def ready():
            return True
        self.ready = ready()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)
        return

    async def other(self, **data):
        return 1

    async def on_search(self, **data):
        return []
''', lambda page: page.ready),
    "return sharing its line": ("R", '''\
class R(AsyncPage):
    def __init__(self):
        super().__init__(); self.ready = True; return
''', '''\
class R(AsyncPage):

    on_search_ajax = "/on_search"
    def __init__(self):
        super().__init__(); self.ready = True;
        self.register_ajax(self.on_search_ajax,
                           self.on_search)
        return

    async def on_search(self, **data):
        return []
''', lambda page: page.ready),
    "two-space indent": ("S", '''\
class S(AsyncPage):
  def __init__(self):
    super().__init__()
    self.ready = True

  def m(self):
    return 1
''', '''\
class S(AsyncPage):

  on_search_ajax = "/on_search"
  def __init__(self):
    super().__init__()
    self.ready = True
    self.register_ajax(self.on_search_ajax,
                       self.on_search)

  def m(self):
    return 1

  async def on_search(self, **data):
    return []
''', lambda page: page.ready and page.m() == 1),
    # the constructor's body is indented by a tab and spaces, the new handler's by two tabs
    "tab indent, a constructor indented otherwise": ("T", "class T(AsyncPage):\n\tdef __init__(self):\n"
                                                          "\t    super().__init__()\n\t    self.ready = True\n", '''\
class T(AsyncPage):

\ton_search_ajax = "/on_search"
\tdef __init__(self):
\t    super().__init__()
\t    self.ready = True
\t    self.register_ajax(self.on_search_ajax,
\t                       self.on_search)

\tasync def on_search(self, **data):
\t\treturn []
''', lambda page: page.ready),
    "decorated methods": ("Dec", '''\
class Dec(AsyncPage):
    @staticmethod
    def helper():
        return 1

    def __init__(self):
        super().__init__()

    @property
    def value(self):
        return 2
''', '''\
class Dec(AsyncPage):

    on_search_ajax = "/on_search"
    @staticmethod
    def helper():
        return 1

    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)

    @property
    def value(self):
        return 2

    async def on_search(self, **data):
        return []
''', lambda page: page.helper() == 1 and page.value == 2),
    "one-line constructor": ("O", '''\
class O(AsyncPage):
    def __init__(self): super().__init__(); self.ready = True  # set up

    def m(self):
        return 1
''', '''\
class O(AsyncPage):

    on_search_ajax = "/on_search"
    def __init__(self):
        super().__init__(); self.ready = True  # set up
        self.register_ajax(self.on_search_ajax,
                           self.on_search)

    def m(self):
        return 1

    async def on_search(self, **data):
        return []
''', lambda page: page.ready and page.m() == 1),
    "one-line class": ("O", "class O(AsyncPage): ready = True\n", '''\
class O(AsyncPage):
    ready = True

    on_search_ajax = "/on_search"

    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)

    async def on_search(self, **data):
        return []
''', lambda page: page.ready),
    "nested class before the methods": ("N", '''\
class N(AsyncPage):
    class Meta:
        def label(self):
            return "n"

    def m(self):
        return 1
''', '''\
class N(AsyncPage):
    class Meta:
        def label(self):
            return "n"


    on_search_ajax = "/on_search"

    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)
    def m(self):
        return 1

    async def on_search(self, **data):
        return []
''', lambda page: page.Meta().label() == "n" and page.m() == 1),
    "constructor last, without a final line end": ("E", "class E(AsyncPage):\n    def __init__(self):\n"
                                                        "        super().__init__()", '''\
class E(AsyncPage):

    on_search_ajax = "/on_search"
    def __init__(self):
        super().__init__()
        self.register_ajax(self.on_search_ajax,
                           self.on_search)

    async def on_search(self, **data):
        return []
'''),
    "constructor defined twice, the later one named otherwise": ("Two", '''\
class Two(AsyncPage):
    def __init__(self):
        super().__init__()

    def __init__(this):
        super().__init__()
        this.ready = True
''', '''\
class Two(AsyncPage):

    on_search_ajax = "/on_search"
    def __init__(self):
        super().__init__()

    def __init__(this):
        super().__init__()
        this.ready = True
        this.register_ajax(this.on_search_ajax,
                           this.on_search)

    async def on_search(self, **data):
        return []
''', lambda page: page.ready),
}


@pytest.mark.parametrize("case", list(PLACEMENTS))
def test_add_ajax_placements_make_a_working_page(tmp_path, capsys, case):
    """Each layout gets the attribute, the registration and the handler where
    the class runs them, and the page keeps what it did before."""
    class_name, source, expected, *check = PLACEMENTS[case]
    path = tmp_path / "page_source.py"
    path.write_text(HEADER + source)
    pg._handle_add_ajax(str(path), class_name, "on_search_ajax", "POST")
    assert capsys.readouterr().out == (
        f"Added POST handler 'on_search' -> /on_search\n  Attribute: on_search_ajax\n  File: {path}\n")
    assert path.read_text() == HEADER + expected
    page = getattr(import_file(path), class_name)()
    assert page.on_search_ajax == "/on_search"
    assert page.ajax_post == {"/on_search": page.on_search} and page.ajax_get == {}
    assert asyncio.run(page.on_search(q=1)) == []
    assert all(c(page) for c in check)


def test_add_ajax_get_through_the_command_line_keeps_line_ends(tmp_path):
    tree = write_tree(tmp_path, {"pages/__init__.py": "", "pages/home.py": HEADER + PLACEMENTS["constructor and another method"][1]})
    home = tree / "pages" / "home.py"
    home.write_bytes(b"\xef\xbb\xbf" + home.read_bytes().replace(b"\n", b"\r\n"))  # with a byte-order mark
    done = run_cli("page", "pages.home:HomePage", "add", "ajax", "items_ajax", "--get", cwd=tree)
    path = os.path.join(str(tree), "pages/home.py")
    assert (done.returncode, done.stdout) == (
        0, f"Added GET handler 'items' -> /items\n  Attribute: items_ajax\n  File: {path}\n"), done.stderr
    data = Path(path).read_bytes()
    assert data.startswith(b"\xef\xbb\xbffrom quorvel")
    assert data.count(b"\n") == data.count(b"\r\n") == 19  # every line, the new ones too, ends in CRLF
    text = data.decode("utf-8-sig").replace("\r\n", "\n")
    assert '        self.register_ajax(self.items_ajax,\n                           self.items, method="GET")\n' in text
    sys.path.insert(0, str(tree))
    try:
        page = import_file(Path(path)).HomePage()
    finally:
        sys.path.remove(str(tree))
    assert page.ajax_get == {"/items": page.items} and page.ajax_post == {}


def test_add_ajax_missing_source_file(tmp_path):
    tree = write_tree(tmp_path, {"pages/home/__init__.py": HEADER + "class HomePage(AsyncPage):\n    pass\n"})
    for reference, error in [
        ("pages.home:HomePage", "Could not find source file for 'pages.home:HomePage'"),
        (":HomePage", "Invalid reference ':HomePage': expected module:attribute, e.g. myapp:HomePage"),
    ]:
        done = run_cli("page", reference, "add", "ajax", "on_x_ajax", cwd=tree)
        assert (done.returncode, done.stdout, done.stderr) == (1, f"Error: {error}\n", "")


CLASS_LOOKUPS = {
    "a longer name first": ("Page", "class PageList(AsyncPage):\n    a = 1\n\n\nclass Page(AsyncPage):\n    x = 1\n",
                            "Page"),
    "a header in the module docstring": ("Demo", '"""Pages.\n\nclass Demo(AsyncPage):\n"""\n\n\n'
                                         "class Demo(AsyncPage):\n    x = 1\n", "Demo"),
    # the module's global P is the class the reference names
    "a class of that name nested in a function first": ("P", "def helper():\n    class P(AsyncPage):\n        pass\n\n"
                                                             "    return P\n\n\nclass P(AsyncPage):\n    x = 1\n", "P"),
    "defined twice": ("P", "class P(AsyncPage):\n    x = 1\n\n\nclass P(AsyncPage):\n    y = 2\n", "P"),
    "bound in a block before the class": ("P", "try:\n    from elsewhere import P\nexcept ImportError:\n    P = None\n\n\n"
                                               "class P(AsyncPage):\n    x = 1\n", "P"),
    "annotated after the class": ("P", "class P(AsyncPage):\n    x = 1\n\n\nP: type\n", "P"),
    "a string in column 0 inside the body": ("Demo", 'class Demo(AsyncPage):\n    help = """\ncolumn 0\n"""\n\n'
                                             "    def m(self):\n        return 1\n", "Demo"),
}


@pytest.mark.parametrize("case", list(CLASS_LOOKUPS))
def test_add_ajax_edits_the_class_of_that_name(tmp_path, capsys, case):
    class_name, source, where = CLASS_LOOKUPS[case]
    path = tmp_path / "page_source.py"
    path.write_text(HEADER + source + "\n\nclass Other:\n    pass\n")
    pg._handle_add_ajax(str(path), class_name, "on_search_ajax", "POST")
    assert capsys.readouterr().out.startswith("Added POST handler")
    module = import_file(path)
    edited = module
    for part in where.split("."):
        edited = getattr(edited, part)
    page = edited()
    assert page.ajax_post == {"/on_search": page.on_search}
    assert [name for name, value in vars(module).items()
            if isinstance(value, type) and value is not edited and hasattr(value, "on_search")] == []
    header = source.rindex(f"class {class_name}(")  # everything before the real header stays as it was
    assert path.read_text().startswith(HEADER + source[:header] + f"class {class_name}(AsyncPage):\n")
    if "help = " in source:
        assert page.help == "\ncolumn 0\n" and page.m() == 1


@pytest.mark.skipif(sys.version_info < (3, 12), reason="type parameter syntax")
def test_add_ajax_edits_a_generic_page_class(tmp_path, capsys):
    path = tmp_path / "page_source.py"
    untouched = HEADER + "class Base(AsyncPage):\n    pass\n\n\nclass Demo[T](Base):\n    pass\n"
    path.write_text(untouched)
    pg._handle_add_ajax(str(path), "Demo", "on_search_ajax", "POST")
    assert capsys.readouterr().out.startswith("Added POST handler 'on_search'")
    text = path.read_text()
    assert text.startswith(untouched) and text.endswith("    async def on_search(self, **data):\n        return []\n")


CONSTRUCTOR_MISSING = ("Error: Adding the handler would leave class Demo in {} without a constructor that always "
                       "registers it; the file was not changed")

REFUSALS = [
    ("no such class", "Missing", "class Helper:\n    pass\n", "Error: Could not find class Missing in {}"),
    ("an instance, not a class", "page", "class Demo(AsyncPage):\n    pass\n\n\npage = Demo()\n",
     "Error: Could not find class page in {}"),
    ("only a longer name", "Page", "class PageList(AsyncPage):\n    pass\n", "Error: Could not find class Page in {}"),
    ("only a class nested in another", "P", "class Outer:\n    class P(AsyncPage):\n        x = 1\n",
     "Error: Could not find class P in {}"),
    ("bound again after the class", "Demo", "class Demo(AsyncPage):\n    pass\n\n\nDemo = staticmethod(Demo)\n",
     "Error: Could not tell which class Demo is in {}: Demo is bound again on line 8; the file was not changed"),
    *[(f"{how} after the class", "Demo", f"class Demo(AsyncPage):\n    pass\n\n\n{statement}\n",
       f"Error: Could not tell which class Demo is in {{}}: Demo is bound again on line {line}; the file was not changed")
      for how, statement, line in [("a star import", "from os.path import *", 8), ("an import", "import os as Demo", 8),
                                   ("a def", "def Demo():\n    pass", 8), ("a del", "del Demo", 8),
                                   ("a match capture", "match {}:\n    case {**Demo}:\n        pass", 9),
                                   ("a := in a comprehension", "[(Demo := c) for c in ()]", 8)]],
    ("defined again in a block that may not run", "Demo",
     "class Demo(AsyncPage):\n    pass\n\n\nif __debug__:\n    class Demo(AsyncPage):\n        x = 1\n",
     "Error: Could not tell which class Demo is in {}: its class statement on line 9 is in a block that may not run; "
     "the file was not changed"),
    ("declared global in a function", "Demo",
     "class Demo(AsyncPage):\n    pass\n\n\ndef reset():\n    global Demo\n    Demo = None\n",
     "Error: Could not tell which class Demo is in {}: Demo is declared global on line 9; the file was not changed"),
    ("a header only in a docstring", "Demo", '"""\nclass Demo(AsyncPage):\n"""\nclass Other(AsyncPage):\n    pass\n',
     "Error: Could not find class Demo in {}"),
    ("unparsable file", "Demo", "class Demo(AsyncPage):\n    x = (\n", "Error: Could not parse {} ("),
    ("nested too deeply for the parser", "Demo", "class Demo(AsyncPage):\n    x = " + "+".join(["1"] * 100_000) + "\n",
     "Error: Could not parse {} (nested too deeply: maximum recursion depth exceeded"),
    ("nested too deeply for the parser's stack", "Demo", "class Demo(AsyncPage):\n    x = " + "-" * 100_000 + "1\n",
     "Error: Could not parse {} (nested too deeply: "),
    ("longer method name", "Demo", "class Demo(AsyncPage):\n    def on_search(self):\n        pass\n",
     "Error: Method 'on_search' already exists in {}"),
    ("method of another class", "Demo",
     "class Demo(AsyncPage):\n    pass\n\n\nclass Other:\n    async def on_search(self):\n        pass\n",
     "Error: Method 'on_search' already exists in {}"),
    ("mentioned in a comment", "Demo", "# see def on_search\nclass Demo(AsyncPage):\n    pass\n",
     "Error: Method 'on_search' already exists in {}"),
    ("written in compatibility characters", "Demo", "class Demo(AsyncPage):\n    def ｏn_search(self):\n        pass\n",
     "Error: Method 'on_search' already exists in {}"),
    ("attribute first", "Demo",
     "class Demo(AsyncPage):\n    on_search_ajax = '/x'\n    def on_search(self):\n        pass\n",
     "Error: Attribute 'on_search_ajax' already exists in {}"),
    ("a class attribute named like the handler", "Demo", "class Demo(AsyncPage):\n    on_search = 5\n",
     "Error: Attribute 'on_search' already exists in {}"),
    ("annotated, in a block of the body", "Demo", "class Demo(AsyncPage):\n    if True:\n        on_search: int = 5\n",
     "Error: Attribute 'on_search' already exists in {}"),
    ("a method named like the attribute", "Demo",
     "class Demo(AsyncPage):\n    def on_search_ajax(self):\n        pass\n",
     "Error: Method 'on_search_ajax' already exists in {}"),
    ("an import named like the attribute", "Demo",
     "class Demo(AsyncPage):\n    from os.path import join as on_search_ajax\n",
     "Error: Attribute 'on_search_ajax' already exists in {}"),
    ("a return in a branch of the constructor", "Demo",
     "class Demo(AsyncPage):\n    def __init__(self):\n        super().__init__()\n        if self.fields is None:\n"
     "            return\n        self.x = 1\n", CONSTRUCTOR_MISSING),
    ("__init__ bound again after its def", "Demo",
     "class Demo(AsyncPage):\n    def __init__(self):\n        super().__init__()\n\n"
     "    __init__ = AsyncPage.__init__\n",
     CONSTRUCTOR_MISSING),
    ("a constructor bound to a function", "Demo",
     "def _init(self):\n    AsyncPage.__init__(self)\n    self.fields = 'F'\n\n\nclass Demo(AsyncPage):\n"
     "    __init__ = _init\n",
     "Error: Class Demo in {} binds __init__ on line 10 otherwise than by a def statement of its body; a new "
     "constructor would replace it, so the file was not changed"),
    ("a constructor bound to a lambda", "Demo",
     "class Demo(AsyncPage):\n    x = 1\n    __init__ = lambda self: AsyncPage.__init__(self)\n",
     "Error: Class Demo in {} binds __init__ on line 6 otherwise than by a def statement of its body; a new "
     "constructor would replace it, so the file was not changed"),
    ("__init__ deleted after its def", "Demo",
     "class Demo(AsyncPage):\n    def __init__(self):\n        super().__init__()\n\n    del __init__\n",
     CONSTRUCTOR_MISSING),
    *[(f"{what} outside the class", "Demo", f"class Demo(AsyncPage):\n    pass\n\n\n{statement}\n",
       f"Error: Line {line} of {{}} {verb} Demo.{name} outside the class body, which the handler relies on; "
       "the file was not changed")
      for what, statement, line, verb, name in [
          ("__init__ set", "Demo.__init__ = lambda self: None", 8, "assigns", "__init__"),
          ("__init__ deleted", "del Demo.__init__", 8, "deletes", "__init__"),
          ("the handler set", "Demo.x = Demo.on_search = None", 8, "assigns", "on_search"),
          ("the route set in a function", "def move():\n    Demo.on_search_ajax = '/elsewhere'", 9, "assigns",
           "on_search_ajax"),
          ("register_ajax set", "Demo.register_ajax = print", 8, "assigns", "register_ajax")]],
    ("a constructor without a first parameter", "Demo",
     "class Demo(AsyncPage):\n    def __init__(*args):\n        AsyncPage.__init__(*args)\n", CONSTRUCTOR_MISSING),
    # a form feed resets the column: the function after the class is top-level
    # code, and the handler would end up nested in it
    ("a form feed before top-level code", "Demo",
     "class Demo(AsyncPage):\n    x = 1\n\x0cdef helper():\n    return 1\n",
     "Error: Adding the handler would leave class Demo in {} without the method on_search; the file was not changed"),
    ("invalid name", "Demo", "class Demo(AsyncPage):\n    pass\n", None),
]


@pytest.mark.parametrize("case, class_name, source, message", REFUSALS, ids=[d[0] for d in REFUSALS])
def test_add_ajax_refusals_leave_the_file_untouched(tmp_path, capsys, case, class_name, source, message):
    path = tmp_path / "page_source.py"
    path.write_text(HEADER + source)
    before = path.read_bytes()
    name = "on_search_ajax" if message else "class_ajax"
    with pytest.raises(SystemExit) as done:
        pg._handle_add_ajax(str(path), class_name, name, "POST")
    assert done.value.code == 1
    expected = message.format(path) if message else "Error: Invalid handler name 'class_ajax': 'class' is a Python keyword"
    out = capsys.readouterr().out
    assert out.startswith(expected) and out.count("\n") == 1
    assert path.read_bytes() == before


LATIN_1 = b"# -*- coding: latin-1 -*-\n" + HEADER.encode() + b"class Demo(AsyncPage):\n    label = 'caf\xe9'\n"

ENCODINGS = {
    # (file bytes, name, the "Error: ..." line, or None: edited in its encoding)
    "declared latin-1": (LATIN_1, "on_search_ajax", None),
    "not UTF-8, none declared": (HEADER.encode() + b"class Demo(AsyncPage):\n    label = 'caf\xe9'\n", "on_search_ajax",
                                 "Error: Could not decode {} as utf-8 ('utf-8' codec can't decode byte 0xe9"),
    "an unknown encoding declared": (b"# coding: no-such-codec\n" + HEADER.encode() + b"class Demo(AsyncPage):\n    x = 1\n",
                                     "on_search_ajax", "Error: Could not parse {} (unknown encoding: no-such-codec); "
                                                       "the file was not changed"),
    # 0x87 0x90 reads as U+2252, which cp932 writes as 0x81 0xe0
    "text that does not encode back the same": (
        b"# coding: cp932\n" + HEADER.encode() + b"class Demo(AsyncPage):\n    mark = '\x87\x90'\n", "on_search_ajax",
        "Error: Could not edit {}: its text does not encode back to the same bytes in its encoding cp932; "
        "the file was not changed"),
    "a name the encoding cannot hold": (b"# coding: ascii\n" + HEADER.encode() + b"class Demo(AsyncPage):\n    x = 1\n",
                                        "on_caf\u00e9_ajax", "Error: Could not write the handler into {} in its encoding "
                                                             "ascii ('ascii' codec can't encode character"),
}


@pytest.mark.parametrize("case", list(ENCODINGS))
def test_add_ajax_writes_the_source_in_its_own_encoding(tmp_path, capsys, case):
    data, name, message = ENCODINGS[case]
    path = tmp_path / "page_source.py"
    path.write_bytes(data)
    if message is not None:
        with pytest.raises(SystemExit) as done:
            pg._handle_add_ajax(str(path), "Demo", name, "POST")
        out = capsys.readouterr().out
        assert done.value.code == 1 and out.startswith(message.format(path)) and out.count("\n") == 1, out
        assert path.read_bytes() == data and os.listdir(tmp_path) == ["page_source.py"]
        return
    pg._handle_add_ajax(str(path), "Demo", name, "POST")
    assert capsys.readouterr().out.startswith("Added POST handler 'on_search'")
    edited = path.read_bytes()
    assert edited.startswith(data) and edited.decode("latin-1").endswith("async def on_search(self, **data):\n"
                                                                         "        return []\n")
    page = import_file(path).Demo()
    assert page.label == "caf\u00e9" and page.ajax_post == {"/on_search": page.on_search}


def test_add_ajax_compares_whole_names(tmp_path, capsys):
    path = tmp_path / "page_source.py"
    path.write_text(HEADER + "class Demo(AsyncPage):\n    on_find_ajax_x = 1\n\n    def on_findall(self):\n"
                    "        pass\n")
    pg._handle_add_ajax(str(path), "Demo", "on_find_ajax", "POST")
    assert capsys.readouterr().out.startswith("Added POST handler 'on_find' -> /on_find\n")
    with pytest.raises(SystemExit):
        pg._handle_add_ajax(str(path), "Demo", "on_find_ajax", "GET")
    assert capsys.readouterr().out == f"Error: Attribute 'on_find_ajax' already exists in {path}\n"
    page = import_file(path).Demo()
    assert page.ajax_post == {"/on_find": page.on_find}


@pytest.mark.parametrize("name, problem", [
    ("1st_ajax", "'1st_ajax' is not a Python identifier"),
    ("on-search_ajax", "'on-search_ajax' is not a Python identifier"),
    ("_ajax", "'' is not a Python identifier"),
    ('x = "/x"\nimport os #', "is not a Python identifier"),
    ("if", "'if' is a Python keyword"),
    ("register_ajax_ajax", "'register_ajax' is a member of the page base class AsyncPage"),
    ("process_ajax", "'process' is a member of the page base class AsyncPage"),
    ("ｐrocess_ajax", "'process' is a member of the page base class AsyncPage"),
    ("ajax_post_ajax", "'ajax_post' is a member of the page base class AsyncPage"),
    ("fields_ajax", "'fields' is a member of the page base class AsyncPage"),
    ("search", "the attribute and the handler would both be named 'search' (use a name ending in _ajax, "
               "e.g. search_ajax)"),
])
def test_add_ajax_refuses_names_that_break_the_page(tmp_path, name, problem):
    tree = write_tree(tmp_path, {"home.py": HEADER + "class Home(AsyncPage):\n    pass\n"})
    before = (tree / "home.py").read_bytes()
    done = run_cli("page", "home:Home", "add", "ajax", name, cwd=tree)
    assert done.returncode == 1
    assert done.stdout.startswith("Error: Invalid handler name '") and problem in done.stdout
    assert (tree / "home.py").read_bytes() == before


def test_add_ajax_refuses_an_edit_that_breaks_a_compiling_file(tmp_path, capsys):
    path = tmp_path / "page_source.py"
    # the attribute would land between the "@" and its decorator on the next line
    path.write_text(HEADER + "class Demo(AsyncPage):\n    @\\\n    staticmethod\n    def helper():\n        pass\n")
    before = path.read_bytes()
    with pytest.raises(SystemExit):
        pg._handle_add_ajax(str(path), "Demo", "on_search_ajax", "POST")
    out = capsys.readouterr().out
    assert out.startswith(f"Error: Adding the handler would leave {path} unparsable (") and "not changed" in out
    assert path.read_bytes() == before

    # a file that parses but does not compile is held to its syntax only
    path.write_text(HEADER + "class Demo(AsyncPage):\n    pass\n\n\nreturn 1\n")
    pg._handle_add_ajax(str(path), "Demo", "on_search_ajax", "POST")
    assert capsys.readouterr().out.startswith("Added POST handler 'on_search'")
    assert 'on_search_ajax = "/on_search"' in path.read_text()


def test_add_ajax_replaces_the_file_safely(tmp_path, capsys, monkeypatch):
    real = tmp_path / "real" / "page_source.py"
    real.parent.mkdir()
    real.write_text(HEADER + "class Demo(AsyncPage):\n    pass\n")
    real.chmod(0o640)
    link = tmp_path / "link.py"
    link.symlink_to(real)

    def failing_replace(src, dst):
        raise OSError(28, "No space left on device")

    before = real.read_bytes()
    monkeypatch.setattr(os, "replace", failing_replace)
    with pytest.raises(SystemExit) as done:
        pg._handle_add_ajax(str(link), "Demo", "on_search_ajax", "POST")
    monkeypatch.undo()
    assert done.value.code == 1 and capsys.readouterr().out == (
        f"Error: Cannot write {link}: [Errno 28] No space left on device; the file was not changed\n")
    assert real.read_bytes() == before and sorted(p.name for p in real.parent.iterdir()) == ["page_source.py"]

    pg._handle_add_ajax(str(link), "Demo", "on_search_ajax", "POST")
    assert capsys.readouterr().out.endswith(f"  File: {link}\n")
    assert link.is_symlink() and "on_search_ajax" in real.read_text()
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert sorted(p.name for p in real.parent.iterdir()) == ["page_source.py"]


def add_as_nobody(path: Path, name: str):
    """Run the edit in a child process with the rights of the user nobody:
    (exit status, standard output)."""
    for module in ("ast", "fcntl", "keyword", "tokenize", "unicodedata", "warnings", "quorvel.async_page"):
        importlib.import_module(module)  # loaded here: the child may not read the interpreter's files

    def edit():
        sys.stdout = out = io.StringIO()
        try:
            pg._handle_add_ajax(str(path), "Home", name, "POST")
            return 0, out.getvalue()
        except SystemExit as e:
            return e.code, out.getvalue()

    return as_nobody(edit)


@pytest.fixture
def open_folder():
    folder = Path(tempfile.mkdtemp())  # under the shared temporary folder, reachable by every user
    folder.chmod(0o777)  # replacing a file in it is allowed to everyone
    yield folder
    shutil.rmtree(folder)


def test_add_ajax_respects_file_permissions_and_owner(open_folder, capsys):
    """A file the user may not write is refused even where its folder would
    let it be replaced; a file edited by the superuser keeps its owner."""
    root = os.geteuid() == 0
    path = open_folder / "home.py"
    path.write_text(HEADER + "class Home(AsyncPage):\n    pass\n")
    expected = f"Error: Cannot write {path}: Permission denied\n"
    if root:  # owned by root: the user nobody may read it, not write it
        assert add_as_nobody(path, "on_x_ajax") == (1, expected)
    else:
        path.chmod(0o444)
        with pytest.raises(SystemExit):
            pg._handle_add_ajax(str(path), "Home", "on_x_ajax", "POST")
        assert capsys.readouterr().out == expected
        return
    assert "on_x" not in path.read_text() and sorted(p.name for p in open_folder.iterdir()) == ["home.py"]

    os.chown(path, NOBODY, NOBODY)
    path.chmod(0o604)
    pg._handle_add_ajax(str(path), "Home", "on_x_ajax", "POST")
    st = path.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o604)
    assert 'on_x_ajax = "/on_x"' in path.read_text()


def test_add_ajax_in_a_folder_the_user_may_not_write(open_folder, capsys):
    """A file the user may write, in a folder where it may not make the new
    file: an "Error: ..." line, and the file as it was."""
    path = open_folder / "home.py"
    path.write_text(HEADER + "class Home(AsyncPage):\n    pass\n")
    before = path.read_bytes()
    if os.geteuid() == 0:  # the superuser may write anywhere: the user nobody, owning the file, may not
        os.chown(path, NOBODY, NOBODY)
        open_folder.chmod(0o755)
        status, out = add_as_nobody(path, "on_x_ajax")
    else:
        open_folder.chmod(0o555)
        try:
            with pytest.raises(SystemExit) as done:
                pg._handle_add_ajax(str(path), "Home", "on_x_ajax", "POST")
        finally:
            open_folder.chmod(0o755)
        status, out = done.value.code, capsys.readouterr().out
    assert status == 1
    assert out.startswith(f"Error: Cannot write {path}: [Errno 13] Permission denied: '{path}.")
    assert out.endswith(".partial'; the file was not changed\n") and out.count("\n") == 1
    assert path.read_bytes() == before and os.listdir(open_folder) == ["home.py"]


def test_parallel_adds_keep_every_edit(tmp_path):
    """Twenty runs on one file at once: each name lands exactly once, and a
    name given twice is refused the second time."""
    tree = write_tree(tmp_path, {"home.py": HEADER + "class Home(AsyncPage):\n    pass\n"})
    names = [f"on_h{i % 14}_ajax" for i in range(20)]
    runs = [subprocess.Popen([sys.executable, "-m", "quorvel", "page", "home:Home", "add", "ajax", name],
                             cwd=tree, env=env_for(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for name in names]
    results = [(run.wait(timeout=120), run.stdout.read(), run.stderr.read()) for run in runs]
    for run in runs:
        run.stdout.close()
        run.stderr.close()
    added = sorted(out.split("'")[1] for status, out, _ in results if status == 0)
    refused = sorted(out for status, out, _ in results if status != 0)
    assert added == sorted(f"on_h{i}" for i in range(14)), results
    assert refused == sorted(f"Error: Attribute 'on_h{i}_ajax' already exists in {tree / 'home.py'}\n"
                             for i in range(6)), results
    page = import_file(tree / "home.py").Home()
    assert sorted(page.ajax_post) == sorted(f"/on_h{i}" for i in range(14))
    assert sorted(p.name for p in tree.iterdir()) == ["home.py"]


def test_add_ajax_module_part_goes_to_the_import_system_unchanged(tmp_path):
    tree = write_tree(tmp_path, {"my-app.py": HEADER + "class Home(AsyncPage):\n    def debug(self):\n"
                                                      "        print('debug', type(self).__name__)\n"})
    done = run_cli("page", "my-app:Home", cwd=tree)
    assert (done.returncode, done.stdout) == (0, "debug Home\n"), done.stderr
    done = run_cli("page", "my-app:Home", "add", "ajax", "on_x_ajax", cwd=tree)
    assert done.returncode == 0 and done.stdout.startswith("Added POST handler 'on_x' -> /on_x\n"), done.stderr


# Generated page modules: the page class, with or without a constructor, and
# statements about it in its body, after it at module level, or in a function
# that is called or not. Each statement says whether a page could still hold
# the added handler once it has run; the module run by the interpreter is the
# reference for what the command decides.
HANDLER_SAFE = [
    "Home.other = None",
    "Other.on_x = None",
    "on_x = None",
    "Home.on_x: object",  # an annotation assigns nothing
    "print(Home.__init__, Home.on_x_ajax)",
]
HANDLER_BREAKING = [
    "Home.__init__ = lambda self: AsyncPage.__init__(self)",
    "del Home.__init__",
    "Home.on_x = None",
    "Home.on_x_ajax = '/elsewhere'",
    "Home.register_ajax = lambda self, *args, **kwargs: None",
    "Home.a, Home.on_x = 1, None",
    "for Home.on_x in [None]:\n    pass",
]
BODY_SAFE = ["x = 1", "if True:\n    y = 2"]
BODY_BREAKING = ["del __init__", "if True:\n    del __init__"]  # after the class's def __init__

SEED = 20240611


def page_module(rng):
    """(source, whether every statement leaves the handler working)."""
    has_init = rng.random() < 0.6
    body = ["fields = None"]
    if has_init:
        body.append("def __init__(self):\n    super().__init__()\n    self.ready = True")
    safe = True
    outside = []
    for _ in range(rng.randint(0, 3)):
        kind = rng.choice(["body", "module", "function"])
        breaking = rng.random() < 0.4
        if kind == "body":
            if breaking and not has_init:
                continue
            body.append(rng.choice(BODY_BREAKING if breaking else BODY_SAFE))
        else:
            statement = rng.choice(HANDLER_BREAKING if breaking else HANDLER_SAFE)
            if kind == "module":
                outside.append(statement)
            else:
                called = rng.random() < 0.5
                outside.append("def patch():\n" + "".join(f"    {line}\n" for line in statement.splitlines())
                               + ("patch()" if called else ""))
        safe = safe and not breaking
    class_text = "class Home(AsyncPage):\n" + "".join(
        f"    {line}\n" for statement in body for line in statement.splitlines())
    source = HEADER + class_text + "\n\nclass Other:\n    pass\n\n\n" + "\n".join(outside) + "\n"
    return source, safe


def test_add_ajax_succeeds_only_where_the_page_then_serves_the_handler(tmp_path, capsys):
    rng = random.Random(SEED)
    print(f"seed {SEED}")
    started, refused = time.monotonic(), 0
    for case in range(200):
        source, safe = page_module(rng)
        method = rng.choice(["POST", "GET"])
        path = tmp_path / f"page_{case}.py"
        path.write_text(source)
        capsys.readouterr()
        try:
            pg._handle_add_ajax(str(path), "Home", "on_x_ajax", method)
        except SystemExit as done:
            out = capsys.readouterr().out
            assert done.code == 1 and out.startswith("Error: ") and out.count("\n") == 1, (source, out)
            assert path.read_text() == source
            assert not safe, (source, out)
            refused += 1
            continue
        page = import_file(path).Home()
        routes, other = (page.ajax_post, page.ajax_get) if method == "POST" else (page.ajax_get, page.ajax_post)
        assert routes == {"/on_x": page.on_x} and other == {}, source
        assert asyncio.run(routes["/on_x"]()) == []
    assert 0 < refused < 200
    assert time.monotonic() - started < 30
