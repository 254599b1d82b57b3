"""Pure-Python modules of the package: card and field bases, the page base,
typed-signature helpers, card discovery, lazy re-exports, archives."""

from __future__ import annotations

import asyncio
import dataclasses
import importlib
import importlib.abc
import importlib.machinery
import io
import json
import os
import subprocess
import sys
import tarfile
import types
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import pytest
from fastapi import Cookie, FastAPI, Request
from fastapi.testclient import TestClient
from starlette.datastructures import UploadFile
from starlette.responses import JSONResponse

import quorvel
from childenv import child_env
from quorvel.async_page import AsyncPage, UploadedFile
from quorvel.fields.card import Card, InputCard, camel_case
from quorvel.fields.inputs.base import InputField
from quorvel.fields.outputs.base import OutputField
from quorvel.hub.checkpoint.archive import GeneralArchiveMember
from quorvel.rapidsite import Web
from quorvel.types import (
    CARD_MODULES,
    ParsedQuorField,
    RawQuorField,
    get_available_cards,
    get_rich_signature,
)

# Where the package under test is imported from (src/ in development, the
# installed copy under the test command).
SRC = Path(quorvel.__file__).resolve().parents[1]


# -- small cards ---------------------------------------------------------------

@dataclass
class LeafCard(Card):
    name: str  # required first field: the base must contribute no default
    use_loader: bool = False
    sxMap: dict = field(default_factory=dict)
    sx: dict = field(default_factory=dict)
    use_socketio_support: bool = False


@dataclass
class HolderCard(Card):
    fields: object
    name: Optional[str] = None


@dataclass
class TextInput(InputCard):
    name: str
    value: Optional[str] = None

    def parse(self, data):
        return ("parsed", data)

    def clear(self):
        self.value = None


class PlainCard(Card):  # not a dataclass
    def __init__(self, name, inner=None):
        self.name = name
        self.inner = inner
        self._hidden = 1


class FileLikeInput(InputField):
    def __init__(self, name, optional=False):
        super().__init__(name=name, optional=optional)
        self.sx = {}

    def generate(self):
        return {"card": "FileLikeInput", "data": {"name": self.name, "optional": self.optional}}

    def parse(self, data):
        if self.optional and getattr(data, "disabled", None) == "on":
            return None
        return data


class StreamOutput(OutputField):
    def __init__(self, name):
        super().__init__(name=name)
        self.src = None

    def generate(self):
        return {"card": "StreamOutput", "data": {"name": self.name, "src": self.src}}

    def set_output(self, data):
        self.src = data

    def clear(self):
        self.src = None


def run(coro):
    return asyncio.run(coro)


# -- cards ---------------------------------------------------------------------

@pytest.mark.parametrize("name, key", [
    ("use_loader", "useLoader"),
    ("use_socketio_support", "useSocketioSupport"),  # "socketio" is one word
    ("offset_top", "offsetTop"),
    ("sxMap", "sxMap"),
    ("name", "name"),
    ("max_itemCount", "maxItemCount"),  # the rest of each part is kept as it is
    ("a_éb", "aÉb"),
    ("über_ñame", "überÑame"),
    ("size_2x", "size2x"),
    ("item_2_label", "item2Label"),
    ("double__under", "doubleUnder"),
    ("trailing_", "trailing"),
    ("_private_key", "privateKey"),  # a key begins as the name's first letter does
    ("__dunder_x", "dunderX"),
])
def test_camel_case(name, key):
    """Every path that names JSON keys follows one rule."""
    import quorvel._testing as runtime
    from quorvel.fields.containers.nodeboard import Position

    assert camel_case(name) == key
    assert runtime.camel(name) == key  # what the C++ card families name their keys with
    # the base's default generate(): a dataclass card, and a card that is not
    # one; neither sends a private field
    record = dataclasses.make_dataclass("Named", [(name, int, field(default=1))], bases=(Card,))
    plain = Card()
    setattr(plain, name, 1)
    sent = {} if name.startswith("_") else {key: 1}
    assert record().generate()["data"] == plain.generate()["data"] == sent
    # an item record's to_dict() (the record-to-JSON mixin), here of a record
    # that adds the field to a C++ one
    item = dataclasses.make_dataclass("Placed", [(name, int, field(default=1))], bases=(Position,))
    assert item(0, 0).to_dict() == {"x": 0, "y": 0, key: 1}


def test_card_record_defaults_and_generate():
    with pytest.raises(TypeError):
        LeafCard()  # "name" stays required: the base gives it no default
    a, b = LeafCard("a"), LeafCard("b", use_loader=True)
    a.sx["color"] = "red"
    assert b.sx == {} and a.sx is not b.sx

    first, second = a.generate(), a.generate()
    assert first == second and first is not second
    assert list(first) == ["card", "data"] and first["card"] == "LeafCard"
    assert list(first["data"]) == ["name", "useLoader", "sxMap", "sx", "useSocketioSupport"]
    assert first["data"]["sx"] is a.sx  # values are the card's own objects
    first["data"]["sx"]["margin"] = 1
    assert a.generate()["data"]["sx"] == {"color": "red", "margin": 1}

    @dataclass
    class Derived(LeafCard):
        extra: int = 0
    assert Derived("d").generate()["card"] == "Derived"

    plain = PlainCard("p", inner=LeafCard("x"))
    assert plain.generate() == {"card": "PlainCard", "data": {"name": "p", "inner": plain.inner.generate()}}

    # cards held in fields are sent as card JSON objects; other values as they are
    table = {"rows": [1, 2]}
    holder = HolderCard({"main": [a, "text"], "table": table, "pair": (b, None)}, name="h")
    data = holder.generate()["data"]["fields"]
    assert data == {"main": [a.generate(), "text"], "table": table, "pair": [b.generate(), None]}
    assert data["table"] is table
    json.dumps(holder.generate())


def test_children_and_clear_reach_cards_nested_in_containers():
    leaf_a, leaf_b, leaf_c = LeafCard("a"), LeafCard("b"), LeafCard("c")
    text = TextInput("t", value="v")
    upload = FileLikeInput("f", optional=True)
    stream = StreamOutput("s")
    stream.set_output("rtsp://cam")
    inner = HolderCard({"x": leaf_b, "y": (leaf_c, [text])})  # unnamed: not listed
    tree = HolderCard([leaf_a, {"k": inner}, "text", None, upload, PlainCard(None, stream)], name="root")

    assert tree.children() == [tree, leaf_a, leaf_b, leaf_c, text, upload, stream]
    assert HolderCard(leaf_a, name="").children() == [HolderCard(leaf_a, name=""), leaf_a]
    assert LeafCard("solo").children() == [LeafCard("solo")]
    assert PlainCard(None).children() == []

    selfish = []
    selfish.append(selfish)  # a list that holds itself is walked once
    assert HolderCard(selfish).children() == []

    assert tree.clear() is None
    assert text.value is None and stream.src is None
    assert [c.name for c in tree.children()] == ["root", "a", "b", "c", "t", "f", "s"]


def test_copy_events_and_child_loc():
    card = LeafCard("a", sx={"k": 1})
    dup = card.copy()
    assert dup is not card and type(dup) is LeafCard and dup == card
    dup._Web__page_name = "Home"
    assert not hasattr(card, "_Web__page_name")
    field_copy = FileLikeInput("f").copy()
    assert isinstance(field_copy, FileLikeInput) and field_copy.name == "f"

    events = card.get_supported_events()
    events.append("x")
    assert card.get_supported_events() == []
    assert card.create_event("shake", {"durationMs": 3}) == {"event": "shake", "data": {"durationMs": 3}}
    assert card.create_event("log", "line") == {"event": "log", "data": "line"}
    assert card.create_event("clear") == {"event": "clear", "data": None}
    with pytest.raises(TypeError):
        card.create_event(None)

    text, upload = TextInput("t"), FileLikeInput("f")
    root = HolderCard([LeafCard("a"), text, upload])
    assert root.child_loc == {"t": text, "f": upload}
    assert TextInput("t").parse is not None and InputCard.parse(text, 5) == 5


def test_field_bases():
    optional = FileLikeInput("doc", optional=True)
    assert (optional.name, optional.optional) == ("doc", True)
    assert InputField("n").optional is False
    assert repr(InputField("n")) == "InputField(n)"
    out = OutputField("o")
    assert out.children() == [out] and OutputField(None).children() == []
    assert out.set_output(1) is None and out.clear() is None and out.get_supported_events() == []


# -- page ----------------------------------------------------------------------

class DemoPage(AsyncPage):
    search_ajax = "/search"

    def __init__(self):
        super().__init__()
        self.text = TextInput("t")
        self.upload = FileLikeInput("photo", optional=True)
        self.live = LeafCard("live", use_socketio_support=True)
        self.fields = HolderCard([self.text, self.upload, self.live, LeafCard("quiet")], name="root")
        self.register_ajax(self.search_ajax, self.search)
        self.register_ajax("/items", self.items, method="GET")
        self.submitted = None

    async def search(self, **data):
        return data

    async def items(self, page: int = 1):
        return [page]

    async def on_submit(self, values):
        self.submitted = values
        return "/done"


def test_page_registration_and_errors():
    page = DemoPage()
    assert page.ajax_post == {"/search": page.search}
    assert page.ajax_get == {"/items": page.items}
    page.register_ajax("/search", page.search)  # same handler again: no change

    def sync_handler(**data):
        return data

    with pytest.raises(TypeError, match="async"):
        page.register_ajax("/sync", sync_handler)
    with pytest.raises(ValueError, match="PUT"):
        page.register_ajax("/x", page.search, method="PUT")
    with pytest.raises(ValueError, match="already registered"):
        page.register_ajax("/search", page.items)
    with pytest.raises(TypeError):
        page.register_ajax(None, page.search)

    assert AsyncPage().fields is None and AsyncPage().get_io_cards() == []
    assert page.get_io_cards() == [page.live]
    assert "DemoPage" in str(page) and "/search" in repr(page)

    class NoInit(AsyncPage):
        def __init__(self):
            pass  # forgot super().__init__()
    assert str(NoInit()) == "NoInit(fields=None, ajax_post=[], ajax_get=[])"

    class Declared(AsyncPage):
        fields = LeafCard("declared")
    assert Declared().fields == LeafCard("declared")


def test_page_content_and_process():
    page = DemoPage()
    content = run(page.get_content(request=object(), response=object(), self="q", theme="dark"))
    assert content == page.fields.generate()
    assert run(page.get_compiled_events(x=1)) == []
    assert run(AsyncPage().get_content()) is None

    raw = UploadFile(io.BytesIO(b"a,b\n1,2\n"), filename="t.csv")
    result = run(page.process(t="hello", photo=raw, other="kept", self="field"))
    assert result == "/done"
    values = page.submitted
    assert values["t"] == ("parsed", "hello")
    assert values["other"] == "kept" and values["self"] == "field"
    uploaded = values["photo"]
    assert isinstance(uploaded, UploadedFile) and uploaded.filename == "t.csv"
    assert uploaded.read() == b"a,b\n1,2\n"

    # a switched-off optional field arrives as a regrouped form value
    raw = UploadFile(io.BytesIO(b"x"), filename="a.png")
    run(page.process(photo={"__value": raw, "disabled": "on"}, t={"__value": "v", "disabled": "on"}))
    assert page.submitted["photo"] is None
    kind, text = page.submitted["t"]
    assert text == "v" and isinstance(text, str) and text.disabled == "on"

    with pytest.raises(NotImplementedError, match="AsyncPage"):
        run(AsyncPage().process(a="1"))


class EchoPage(AsyncPage):
    """Answers a form post with the text its input card received and the
    field's switched-off state."""

    def __init__(self):
        super().__init__()
        self.fields = HolderCard([TextInput("t")])

    async def on_submit(self, values):
        kind, text = values["t"]
        return JSONResponse([text, getattr(text, "disabled", None)])


@pytest.mark.parametrize("posted, received", [
    ({"t": "v"}, ["v", None]),
    ({"t": "v", "t__quorvel__disabled": "on"}, ["v", "on"]),
    ({"t__quorvel__disabled": "on"}, ["", "on"]),  # the browser posts no value for a switched-off input
], ids=["text", "switched off", "switched off and empty"])
def test_form_post_hands_the_card_its_switched_off_state(posted, received, capsys):
    answer = TestClient(Web({"/": EchoPage()}).get_app()).post("/api/process//", data=posted)
    assert (answer.status_code, answer.json()) == (200, received)


class _MappedRoot:
    """A root that names its parsing cards itself, as typed pages may."""

    def __init__(self, **cards):
        self.child_loc = cards

    def children(self):
        return []


def _own_map_card():
    root = HolderCard([TextInput("walked")])
    root.child_loc = {"mapped": TextInput("mapped")}
    return root


@pytest.mark.parametrize("make_root, parsed, raw", [
    (lambda: HolderCard([TextInput("walked")]), {"walked"}, {"mapped"}),
    (_own_map_card, {"mapped"}, {"walked"}),
    (lambda: _MappedRoot(mapped=TextInput("mapped")), {"mapped"}, {"walked"}),
    (lambda: None, set(), {"walked", "mapped"}),
], ids=["computed", "card-own-map", "plain-root", "no-fields"])
def test_process_parses_with_the_root_child_loc(make_root, parsed, raw):
    class Form(AsyncPage):
        async def on_submit(self, values):
            return values

    page = Form()
    page.fields = make_root()
    values = run(page.process(walked="w", mapped="m"))
    assert {k for k, v in values.items() if isinstance(v, tuple)} == parsed
    assert {k for k, v in values.items() if isinstance(v, str)} == raw
    if page.fields is not None:
        assert page.child_loc == page.fields.child_loc


def test_uploaded_file_save_and_spreadsheet_read(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    pandas = pytest.importorskip("pandas")
    book = openpyxl.Workbook()
    book.active.append(["a", "b"])
    book.active.append([1, 2])
    buf = io.BytesIO()
    book.save(buf)
    buf.seek(0)
    upload = UploadedFile.from_upload(UploadFile(buf, filename="s.xlsx"))
    upload.read(4)
    upload.save(tmp_path / "copy.xlsx")
    assert (tmp_path / "copy.xlsx").read_bytes() == buf.getvalue()
    assert upload.tell() == 4  # position kept
    upload.seek(0)
    frame = pandas.read_excel(upload, engine="openpyxl")
    assert list(frame.columns) == ["a", "b"] and frame.iloc[0].tolist() == [1, 2]


def test_page_compile_levels():
    page = DemoPage()
    compiled = page.compile(level="fields")
    assert compiled is page
    assert page.compiled_content == page.fields.generate()
    assert page.compiled_components["LeafCard"] == sorted(LeafCard("x").generate()["data"])
    assert set(page.compiled_components) == {"HolderCard", "TextInput", "FileLikeInput", "LeafCard"}

    page.compile(level="data")
    assert list(page.compiled_content) == ["root", "t", "photo", "live", "quiet"]
    assert page.compiled_content["live"]["useSocketioSupport"] is True

    page.compile(level="none")
    assert page.compiled_content is None and page.compiled_components == {}
    with pytest.raises(ValueError, match="level"):
        page.compile(level="all")
    json.dumps(AsyncPage().compile().compiled_content)


def test_page_debug_serves_the_page_with_the_server(monkeypatch):
    calls = []

    class FakeWeb:
        def __init__(self, pages):
            calls.append(pages)

        def run(self, **kwargs):
            calls.append(kwargs)

    monkeypatch.setitem(sys.modules, "quorvel.rapidsite", types.SimpleNamespace(Web=FakeWeb))
    page = DemoPage()
    page.debug()
    assert calls[0] == {"/": page}
    assert calls[1]["host"] == "127.0.0.1" and calls[1]["port"] == 8008


# -- typed signatures ----------------------------------------------------------

class TypedPage(AsyncPage):
    is_typed = True

    async def get_content(self, count: int, request: Request, theme: Optional[str] = Cookie(None),
                          q: str = RawQuorField("none", alias="query"), **rest):
        return {"count": count, "theme": theme, "q": q, "path": request.url.path}


def typed_endpoint(fn):
    """The typed GET endpoint as the server builds it, in a module namespace
    of its own (the page's annotation names are not there)."""
    sig, has_request, has_response = get_rich_signature(fn)
    namespace = {"fn": fn, "has_request": has_request, "has_response": has_response}
    exec(
        "async def endpoint(**kwargs):\n"
        "    if not has_request:\n"
        "        kwargs.pop('request')\n"
        "    if not has_response:\n"
        "        kwargs.pop('response')\n"
        "    return await fn(**kwargs)\n",
        namespace,
    )
    endpoint = namespace["endpoint"]
    endpoint.__signature__ = sig
    return endpoint


def test_rich_signature_with_fastapi():
    page = TypedPage()
    sig, has_request, has_response = get_rich_signature(page.get_content)
    assert (has_request, has_response) == (True, False)
    assert list(sig.parameters) == ["request", "response", "count", "theme", "q"]

    plain_sig, req, resp = get_rich_signature(AsyncPage().get_content)
    assert list(plain_sig.parameters) == ["request", "response"] and (req, resp) == (False, False)

    app = FastAPI()
    app.get("/typed")(typed_endpoint(page.get_content))
    app.get("/plain")(typed_endpoint(DemoPage().get_content))
    client = TestClient(app)
    client.cookies.set("theme", "dark")
    reply = client.get("/typed", params={"count": "3", "query": "hi"})
    assert reply.status_code == 200
    assert reply.json() == {"count": 3, "theme": "dark", "q": "hi", "path": "/typed"}
    assert client.get("/typed", params={"count": "x"}).status_code == 422
    assert client.get("/typed").status_code == 422
    assert client.get("/typed", params={"count": 1}).json()["q"] == "none"
    assert client.get("/plain").json()["card"] == "HolderCard"


def test_rich_signature_refusals_and_markers():
    async def positional(a, /, b):
        return a

    async def parsed(photo=ParsedQuorField()):
        return photo

    with pytest.raises(TypeError, match="positional-only"):
        get_rich_signature(positional)
    with pytest.raises(TypeError, match="ParsedQuorField"):
        get_rich_signature(parsed)
    raw = RawQuorField()
    assert raw.default is ... and raw.alias is None
    with pytest.raises(TypeError):
        RawQuorField("", alias=3)


# -- card discovery ------------------------------------------------------------

class _BrokenDependencyFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Makes one card module fail to import because a dependency is missing."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            return importlib.machinery.ModuleSpec(fullname, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise ModuleNotFoundError("No module named 'pandas'", name="pandas")


def test_get_available_cards(monkeypatch):
    for name in CARD_MODULES:  # nothing built
        monkeypatch.setitem(sys.modules, name, None)
    assert get_available_cards() == []

    box = types.ModuleType(CARD_MODULES[0])

    @dataclass
    class BoxCard(Card):
        child: object

    @dataclass
    class Link:  # item record: not a card
        href: str

    box.BoxCard, box.Link, box.Card = BoxCard, Link, Card
    buttons = types.ModuleType(CARD_MODULES[-1])
    buttons.BoxCard, buttons.TupleCard = BoxCard, type("TupleCard", (InputField,), {})
    monkeypatch.setitem(sys.modules, box.__name__, box)
    monkeypatch.setitem(sys.modules, buttons.__name__, buttons)
    assert get_available_cards() == [BoxCard, buttons.TupleCard]

    broken = "quorvel.fields.common.file"
    monkeypatch.delitem(sys.modules, broken)
    monkeypatch.setattr(sys, "meta_path", [_BrokenDependencyFinder(broken)] + sys.meta_path)
    with pytest.raises(ModuleNotFoundError, match="pandas"):
        get_available_cards()


# -- lazy re-exports and the launcher ------------------------------------------

@pytest.mark.parametrize("package, name, module, attr", [
    ("quorvel.code", "handle_web", "quorvel.code.web", "handle_web"),
    ("quorvel.code", "handle_page", "quorvel.code.page", "handle_page"),
    ("quorvel.hub.checkpoint", "url_download_file", "quorvel.hub.checkpoint.url", "download_file"),
])
def test_lazy_reexports(monkeypatch, package, name, module, attr):
    pkg = importlib.import_module(package)
    monkeypatch.delitem(vars(pkg), name, raising=False)  # resolved earlier by another test
    marker = object()
    monkeypatch.setitem(sys.modules, module, types.SimpleNamespace(**{attr: marker}))
    try:
        assert getattr(pkg, name) is marker
        assert name in dir(pkg)
    finally:
        vars(pkg).pop(name, None)
    with pytest.raises(AttributeError, match="nothing_here"):
        pkg.nothing_here


def test_main_launcher_and_light_imports():
    script = (
        "import sys, types\n"
        "import quorvel, quorvel.types, quorvel.async_page, quorvel.code, quorvel.hub.checkpoint\n"
        "assert 'fastapi' not in sys.modules, 'heavy import'\n"
        "fake = types.ModuleType('quorvel._main')\n"
        "fake.main = lambda: print('main ran', quorvel.__version__) or 3\n"
        "sys.modules['quorvel._main'] = fake\n"
        "import runpy\n"
        "runpy.run_module('quorvel', run_name='__main__')\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=child_env(PYTHONPATH=str(SRC)))
    assert done.returncode == 3, done.stderr
    assert done.stdout == "main ran 0.1.0\n"
    assert quorvel.__version__ == "0.1.0"


# -- archives ------------------------------------------------------------------

def _zip(path, members):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return path


def test_archive_extraction(tmp_path):
    single = _zip(tmp_path / "one.zip", {"model/weights.bin": b"w", "model/cfg.json": b"{}"})
    assert GeneralArchiveMember.is_archive(single)
    with GeneralArchiveMember(single).temporary_extract() as root:
        assert [p.name for p in root.iterdir()] == ["model"]
        assert (root / "model" / "weights.bin").read_bytes() == b"w"
    assert not root.exists()

    with GeneralArchiveMember(str(single), rel_path="model/cfg.json").temporary_extract() as member:
        assert member.read_bytes() == b"{}"

    tgz = tmp_path / "two.tar.gz"
    with tarfile.open(tgz, "w:gz") as tf:
        for name in ("a.bin", "b.bin"):
            info = tarfile.TarInfo(name)
            info.size = 1
            tf.addfile(info, io.BytesIO(b"x"))
    assert GeneralArchiveMember.is_archive(tgz)
    with pytest.raises(RuntimeError):
        with GeneralArchiveMember(tgz).temporary_extract() as root:
            assert sorted(p.name for p in root.iterdir()) == ["a.bin", "b.bin"]
            raise RuntimeError("load failed")
    assert not root.exists()


def test_archive_refusals(tmp_path):
    evil = _zip(tmp_path / "evil.zip", {"../escaped.txt": b"x"})
    with pytest.raises(ValueError, match="outside"):
        with GeneralArchiveMember(evil).temporary_extract():
            pass
    assert not (tmp_path / "escaped.txt").exists()

    ok = _zip(tmp_path / "ok.zip", {"a.txt": b"a"})
    for rel, error in (("../../etc/passwd", ValueError), ("missing.txt", FileNotFoundError)):
        with pytest.raises(error):
            with GeneralArchiveMember(ok, rel_path=rel).temporary_extract():
                pass

    checkpoint = _zip(tmp_path / "model.pt", {"archive/data.pkl": b"p", "archive/version": b"3"})
    plain = tmp_path / "weights.bin"
    plain.write_bytes(b"\x00" * 600)
    # a compressed tar cut short: its end cannot be read
    cut = tmp_path / "cut.tar.gz"
    with tarfile.open(cut, "w:gz") as tf:
        info = tarfile.TarInfo("weights.bin")
        info.size = 1 << 16
        tf.addfile(info, io.BytesIO(os.urandom(info.size)))
    cut.write_bytes(cut.read_bytes()[: cut.stat().st_size // 2])
    for path in (checkpoint, plain, cut, tmp_path / "absent.zip", tmp_path):
        assert not GeneralArchiveMember.is_archive(path)


def _tar_member(tf, name, kind="file", link=""):
    info = tarfile.TarInfo(name)
    info.type = {"file": tarfile.REGTYPE, "sym": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE,
                 "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}[kind]
    info.linkname = link
    data = b"x" if kind == "file" else b""
    info.size = len(data)
    tf.addfile(info, io.BytesIO(data))


@pytest.mark.parametrize("members", [
    [("/abs.txt", "file", "")],
    [("a/../../up.txt", "file", "")],
    [("lnk", "sym", "/tmp")],
    [("lnk", "sym", "../out"), ("lnk/pwned", "file", "")],
    [("deep/lnk", "sym", "../../out")],
    [("hard", "hard", "/etc/passwd")],
    [("hard", "hard", "../out")],
    [("pipe", "fifo", "")],
    [("dev", "chr", "")],
], ids=["absolute", "dotdot", "abs-symlink", "symlink-up", "nested-symlink-up",
        "abs-hardlink", "hardlink-up", "fifo", "device"])
def test_tar_members_that_escape_or_are_special_are_refused_before_writing(tmp_path, members):
    box = tmp_path / "box"
    box.mkdir()
    archive = box / "evil.tar"
    with tarfile.open(archive, "w") as tf:
        _tar_member(tf, "ok.txt")
        for name, kind, link in members:
            _tar_member(tf, name, kind, link)
    assert GeneralArchiveMember.is_archive(archive)
    with pytest.raises(ValueError):
        with GeneralArchiveMember(archive).temporary_extract():
            pytest.fail("an unsafe archive was extracted")
    assert sorted(p.name for p in box.iterdir()) == ["evil.tar"]
    assert not (tmp_path / "out").exists() and not (tmp_path / "up.txt").exists()

    # links that stay inside the folder are kept, where tarfile has its
    # extraction filter (Python 3.11.4 on); without it they are refused
    good = box / "good.tar"
    with tarfile.open(good, "w") as tf:
        _tar_member(tf, "m/w.bin")
        _tar_member(tf, "m/alias", "sym", "w.bin")
        _tar_member(tf, "copy", "hard", "m/w.bin")
    if not hasattr(tarfile, "data_filter"):
        with pytest.raises(ValueError, match="has no extraction filter"):
            with GeneralArchiveMember(good, rel_path="m/alias").temporary_extract():
                pytest.fail("an archive holding links was extracted without the filter")
        return
    with GeneralArchiveMember(good, rel_path="m/alias").temporary_extract() as target:
        assert target.read_bytes() == b"x"
