"""Card trees at their limits: trees that hold themselves or nest deeper than
the recursion limit, settable child_loc maps, and the base's default walks
against written-out ones."""

from __future__ import annotations

import asyncio
import dataclasses
import gc
import json
import random
import subprocess
import sys
import textwrap
import threading
import weakref
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import pytest
from fastapi.testclient import TestClient

import quorvel
from childenv import child_env
from quorvel.async_page import AsyncPage
from quorvel.fields.card import Card, InputCard, camel_case
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.eitherpick import EitherpickCard
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard
from quorvel.fields.inputs.base import InputField
from quorvel.rapidsite import Web

SRC = Path(quorvel.__file__).resolve().parents[1]

# -- recursion: every operation ends in RecursionError, never in a crash -------

# Runs in a fresh interpreter: a crash there fails the test instead of the run.
SCRIPT = textwrap.dedent("""
    import json, sys, threading
    from dataclasses import dataclass
    from typing import Optional
    from quorvel.fields.card import Card
    from quorvel.fields.containers.box import BoxCard
    from quorvel.fields.containers.drawer import DrawerCard
    from quorvel.fields.containers.sequence import SequenceCard
    from quorvel.fields.containers.table import TableCard

    @dataclass
    class Holder(Card):          # walked by the base's default operations
        inner: object
        name: Optional[str] = None

    def leaf():
        return Holder(None, name="leaf")

    def deep(wrap, n):
        card = leaf()
        for _ in range(n):
            card = wrap(card)
        return card

    def cycle_sequence():
        s = SequenceCard(name="s")
        s.append(BoxCard(s))
        return s

    def cycle_table():
        t = TableCard("t")
        t.rows.append(["text", Holder([t])])
        return t

    def cycle_drawer():
        h = Holder(None)
        h.inner = {"k": DrawerCard("d", h)}
        return h

    BUILD = {
        "cycle sequence": cycle_sequence,
        "cycle table": cycle_table,
        "cycle drawer": cycle_drawer,
        "deep boxes": lambda: deep(BoxCard, 100_000),
        "deep sequences": lambda: deep(lambda c: SequenceCard([c]), 30_000),
        "deep drawers": lambda: deep(lambda c: DrawerCard("d", c), 100_000),
        "deep mixed": lambda: deep(lambda c: BoxCard(Holder([c])), 50_000),
        "deep lists": lambda: Holder(deep(lambda c: [c] if isinstance(c, dict) else {"k": c}, 100_000)),
    }

    def attempt(card, op):
        try:
            getattr(card, op)()
            return "ok"
        except RecursionError:
            return "RecursionError"

    BUILT = []

    def main(case, limit):
        if limit:
            sys.setrecursionlimit(limit)
        card = BUILD[case]()
        # Freed by the main thread: the interpreter's own deallocation of a
        # chain this deep of objects with instance attributes can overflow a
        # worker's small stack (3.13), with or without this package.
        BUILT.append(card)
        out = {op: attempt(card, op) for op in ("generate", "children", "clear", "__repr__")}
        # the guard is left balanced: ordinary work goes on
        ok = BoxCard(leaf(), name="b")
        assert ok.children() == [ok, ok.child] and ok.generate()["content"]["card"] == "Holder"
        assert deep(BoxCard, 200).generate()["card"] == "BoxCard"
        return out

    case, limit, threaded = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
    if threaded:   # a worker thread with a small native stack
        threading.stack_size(1 << 20)
        box = {}
        t = threading.Thread(target=lambda: box.update(main(case, limit)))
        t.start(); t.join()
        BUILT.clear()
        out = box
    else:
        out = main(case, limit)
    print(json.dumps(out))
""")

CASES = ["cycle sequence", "cycle table", "cycle drawer", "deep boxes", "deep sequences",
         "deep drawers", "deep mixed", "deep lists"]


def run_case(case, limit=0, threaded=False):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, case, str(limit), "1" if threaded else "0"],
                          env=child_env(PYTHONPATH=str(SRC)), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize("case", CASES)
def test_cycles_and_deep_trees_raise_recursion_error(case):
    out = run_case(case)
    expected = {"generate": "RecursionError", "children": "RecursionError", "clear": "RecursionError",
                "__repr__": "RecursionError"}
    if case in ("cycle table", "cycle drawer"):
        expected["__repr__"] = out["__repr__"]  # the dataclass repr stops at the cycle by itself
    assert out == expected


@pytest.mark.parametrize("case, threaded", [
    ("cycle sequence", True),
    ("deep boxes", False),
    ("deep boxes", True),
    ("deep sequences", True),
    ("deep mixed", False),
])
def test_native_stack_is_guarded_under_a_raised_limit(case, threaded):
    # With the limit far above what the native stack holds, the stack check
    # still stops the C++ calls; pure Python walks may then go through.
    out = run_case(case, limit=1_000_000, threaded=threaded)
    assert set(out.values()) <= {"RecursionError", "ok"}
    assert out["generate"] == "RecursionError"


# -- child_loc ---------------------------------------------------------------

@dataclass
class TextInput(InputCard):
    name: str
    value: Optional[str] = None


class UploadInput(InputField):
    def generate(self):
        return {"card": "UploadInput", "data": {"name": self.name}}

    def parse(self, data):
        return data


class Plain(Card):  # not a dataclass: its public attributes are its fields
    def __init__(self, name, inner):
        self.name, self.inner = name, inner


@dataclass
class FormCard(Card):
    name: str  # required first field next to a declared child_loc
    body: Card
    child_loc: dict = field(default_factory=dict)


def test_child_loc_is_computed_settable_and_declarable():
    a, b = TextInput("a"), TextInput("b")
    box = BoxCard(SequenceCard([a, b]))
    assert box.child_loc == {"a": a, "b": b}
    box.child_loc = {"x": a}
    assert box.child_loc == {"x": a}
    del box.child_loc
    assert box.child_loc == {"a": a, "b": b}

    upload, other = UploadInput("u"), UploadInput("v")
    assert upload.child_loc == {"u": upload}
    upload.child_loc = {"w": other}  # a set map is no attribute the walks visit
    assert upload.child_loc == {"w": other} and upload.children() == [upload]
    assert upload.generate() == {"card": "UploadInput", "data": {"name": "u"}}
    plain = Plain("p", upload)
    plain.child_loc = {"w": other}
    assert plain.children() == [plain, upload] and "childLoc" not in plain.generate()["data"]

    form = FormCard("f", BoxCard(a))
    assert form.child_loc == {} and [f.name for f in dataclasses.fields(FormCard)] == ["name", "body", "child_loc"]
    assert FormCard("g", a, {"a": a}).child_loc == {"a": a}
    with pytest.raises(TypeError):
        FormCard()  # the base gives no default to any field


def test_child_loc_of_alternative_layouts_maps_each_name_to_the_later_card():
    wide, narrow, other = TextInput("q"), TextInput("q"), UploadInput("q")
    pick = EitherpickCard({"wide": BoxCard(wide), "narrow": SequenceCard([narrow, TextInput("z")])}, "wide")
    loc = pick.child_loc
    assert loc == {"q": narrow, "z": loc["z"]} and loc["q"] is narrow
    assert SequenceCard([wide, other]).child_loc["q"] is other


# -- the base's default walks against written-out ones ----------------------

@dataclass
class Panel(Card):  # every kind of value a field may hold
    name: Optional[str]
    header: object = None
    items: list = field(default_factory=list)
    by_key: dict = field(default_factory=dict)
    pair: tuple = ()
    sx: dict = field(default_factory=dict)
    title_text: str = "t"
    count: int = 0


@dataclass
class Redeclared(Panel):
    count: object = None  # a field redeclared with a card-valued default


def sample_tree():
    loop = []
    loop.append(loop)
    leaf1, leaf2, leaf3 = TextInput("l1"), TextInput("l2"), UploadInput("l3")
    table = TableCard("tbl", rows=[["a", BoxCard(leaf3, name="tb")], ["b", "c"]])
    inner = Panel(None, header=DrawerCard("dr", leaf2), items=[loop, (leaf1,)], sx={"color": "red"})
    return Panel("root", header=inner, items=[table, "x", 3, None, [inner]],
                 by_key={"k": {"deep": [Redeclared("r", count=leaf1)]}}, pair=(leaf2, "y"), count=2)


# The cards a value holds, and whether it is one, as the walks decide them,
# written out with no per-class shortcut.

def _ref_is_card(value):
    tp = type(value)
    return not issubclass(tp, type) and callable(getattr(tp, "children", None))


def _ref_cards_in(value, seen):
    if _ref_is_card(value):
        return [value]
    if isinstance(value, (list, tuple)):
        items = value
    elif isinstance(value, dict):
        items = value.values()
    else:
        return []
    if id(value) in seen:
        return []
    seen.add(id(value))
    return [c for item in items for c in _ref_cards_in(item, seen)]


def reference_children(card):
    """The walk written out with no per-class shortcut."""
    if not isinstance(card, Panel):
        return card.children()
    out = [card] if card.name is not None else []
    for f in dataclasses.fields(card):
        for c in _ref_cards_in(getattr(card, f.name), set()):
            out.extend(reference_children(c))
    return out


def test_default_walks_match_written_out_ones():
    tree = sample_tree()
    assert [id(c) for c in tree.children()] == [id(c) for c in reference_children(tree)]
    names = [getattr(c, "name", None) for c in tree.children()]
    assert names == ["root", "dr", "l2", "l1", "tbl", "tb", "l3", "dr", "l2", "l1", "r", "l1", "l2"]

    data = tree.generate()["data"]
    assert list(data) == ["name", "header", "items", "byKey", "pair", "sx", "titleText", "count"]
    assert data["header"]["data"]["header"] == tree.header.header.generate()
    assert data["items"][0] == tree.items[0].generate() and data["items"][1:4] == ["x", 3, None]
    assert data["byKey"] == {"k": {"deep": [tree.by_key["k"]["deep"][0].generate()]}}
    assert data["byKey"]["k"]["deep"][0]["data"]["count"] == TextInput("l1").generate()
    assert data["pair"] == [TextInput("l2").generate(), "y"] and data["sx"] is tree.sx
    loop = tree.header.items[0]
    assert tree.header.generate()["data"]["items"][0] is loop  # no card inside: the very object


@dataclass
class Guarded(Card):  # private state beside the fields, one of them named like a public one
    name: Optional[str] = "g"
    cache: dict = field(default_factory=dict)
    _cache: dict = field(default_factory=dict)
    _lock: threading.Lock = field(default_factory=threading.Lock)


class PlainGuarded(Card):  # the same state on a card that is not a dataclass
    def __init__(self):
        self.name, self.cache, self._cache, self._lock = "g", {}, {}, threading.Lock()


def _served(card, tmp_path):
    page = AsyncPage()
    page.fields = card
    answer = TestClient(Web({"/": page}).get_app(), raise_server_exceptions=False).get("/api/content//")
    return answer.json() if answer.status_code == 200 else answer.status_code


def _compiled(card, tmp_path):
    page = AsyncPage()
    page.fields = card
    Web({"/": page}).compile(tmp_path)
    return json.loads((tmp_path / "content.json").read_text())["pages"]["/"]


SENT = {  # every way a card's data leaves the server
    "generate": lambda card, tmp_path: card.generate(),
    "copy": lambda card, tmp_path: card.copy().generate(),
    "in a container": lambda card, tmp_path: SequenceCard([card]).generate()["content"][0],
    "in a field": lambda card, tmp_path: Panel(None, items=[card]).generate()["data"]["items"][0],
    "content route": _served,
    "compiled": _compiled,
}


@pytest.mark.parametrize("cls", [Guarded, PlainGuarded])
@pytest.mark.parametrize("send", SENT.values(), ids=SENT.keys())
def test_private_fields_are_not_sent(cls, send, tmp_path, capsys):
    card = cls()
    card.cache["public"], card._cache["private"] = 1, 2
    assert send(card, tmp_path) == {"card": cls.__name__, "data": {"name": "g", "cache": {"public": 1}}}


@dataclass
class Counted(InputCard):  # records what reaches it
    name: str
    cleared: int = 0

    def parse(self, data):
        return f"parsed {data}"

    def clear(self):
        self.cleared += 1


@dataclass
class Holding(Card):  # an input card in a public and in a private field
    shown: Card
    _kept: Card
    name: Optional[str] = "h"


class PlainHolding(Card):  # the same on a card that is not a dataclass
    def __init__(self, shown, _kept):
        self.shown, self._kept, self.name = shown, _kept, "h"


class Submitted(AsyncPage):
    async def on_submit(self, values):
        return values


@pytest.mark.parametrize("cls", [Holding, PlainHolding])
def test_private_fields_take_no_part_in_the_walks(cls):
    shown, kept = Counted("s"), Counted("k")
    card = cls(shown, kept)
    assert card.children() == [card, shown] and SequenceCard([card]).children() == [card, shown]
    assert card.child_loc == {"s": shown}
    page = Submitted()
    page.fields = card
    assert asyncio.run(page.process(s="1", k="2")) == {"s": "parsed 1", "k": "2"}  # only the public one parses
    card.clear()
    assert (shown.cleared, kept.cleared) == (1, 0)
    assert card.generate() == {"card": cls.__name__, "data": {"shown": shown.generate(), "name": "h"}}


# -- records built in C++: fields kept as on any dataclass, author subclasses ------

@dataclass
class Framed(BoxCard):  # overrides both walks and calls the C++ ones
    frame: str = "thin"

    def generate(self):
        out = super().generate()
        out["data"]["frame"] = self.frame
        return out

    def children(self):
        return super().children() + ["framed"]


@dataclass
class Titled(BoxCard):
    name: Optional[str] = "default-name"  # a redeclared field with its own default


def test_cpp_cards_take_undeclared_attributes_and_copy_them():
    leaf = TextInput("t")
    box = BoxCard(leaf, name="b")
    box.note = "kept"
    dup = box.copy()
    assert (dup.note, dup.child, dup.name, dup.sx) == ("kept", leaf, "b", {}) and dup.sx is box.sx
    dup.name = "c"
    assert box.name == "b" and dup == BoxCard(leaf, name="c")
    assert not hasattr(BoxCard(leaf), "note")


# The C++ cards keep their fields as any dataclass does: each case runs on
# the C++ cards and on plain Python dataclasses with the same fields, and
# must see the same.

def _plain_twin(cls):
    def spec(f):
        if f.default_factory is not dataclasses.MISSING:
            return field(default_factory=f.default_factory)
        return field() if f.default is dataclasses.MISSING else field(default=f.default)

    return dataclasses.make_dataclass(
        cls.__name__, [(f.name, f.type, spec(f)) for f in dataclasses.fields(cls)], bases=(Card,))


def _seen(card):
    """What the interpreter and the card's own generate() read of its fields
    (an error as its type and text)."""
    fields = ("name", "url", "offset_top", "offset_bottom", "sx")
    try:
        data = card.generate()["data"]
    except Exception as e:
        data = (type(e).__name__, str(e))
    else:
        data = {key: data[key] for key in ("name", "url", "offsetTop", "offsetBottom", "sx") if key in data}
    return tuple(getattr(card, f, "missing") for f in fields), data


def _class_attribute_set_later(box, pane, leaf, classes):
    card = box(leaf, name="own", url="/own")
    classes.setattr(box, "name", "class")
    return _seen(card), _seen(box(leaf)), box.name


def _own_value_deleted(box, pane, leaf, classes):
    card = pane(leaf, offset_top=3)
    classes.setattr(pane, "offset_top", 99)
    seen = _seen(card)
    del card.offset_top
    return seen, _seen(card)


def _class_default_deleted(box, pane, leaf, classes):
    card = box(leaf, url="/own")
    classes.delattr(box, "url")
    seen = _seen(card)
    del card.url
    return seen, _seen(card), _seen(box(leaf))


def _two_cards_as_bases(box, pane, leaf, classes):
    both = type("Both", (box, pane), {})
    card = both(leaf, name="n")
    return [f.name for f in dataclasses.fields(both)], _seen(card), card == both(leaf, name="n")


def _a_dataclass_of_two_cards(box, pane, leaf, classes):
    both = dataclass(type("Both", (box, pane), {}))
    card = both(leaf, url="/u", offset_top=1)
    attrs, data = _seen(card)  # the twin's generate() also sends the pane's fields
    return [f.name for f in dataclasses.fields(both)], attrs, {k: data[k] for k in ("name", "url", "sx")}, repr(card)


@pytest.mark.parametrize("case", [_class_attribute_set_later, _own_value_deleted, _class_default_deleted,
                                  _two_cards_as_bases, _a_dataclass_of_two_cards])
def test_cpp_cards_keep_fields_as_dataclasses_do(case, monkeypatch):
    leaf = TextInput("t")
    seen = []
    for box, pane in [(BoxCard, PinnedpaneCard), (_plain_twin(BoxCard), _plain_twin(PinnedpaneCard))]:
        with monkeypatch.context() as classes:  # class changes are undone after each run
            try:
                seen.append(case(box, pane, leaf, classes))
            except Exception as e:
                seen.append((type(e).__name__, str(e)))
    cpp, plain = seen
    assert cpp == plain


def test_author_subclasses_and_overrides_reach_the_cpp_walks():
    leaf = TextInput("t")
    framed, titled = Framed(leaf, name="f"), Titled(leaf)
    seq = SequenceCard([framed, titled, BoxCard(leaf)], name="s")
    content = seq.generate()["content"]
    assert content[0]["data"] == {"name": "f", "url": None, "sx": {}, "frame": "thin"}
    assert content[1]["data"]["name"] == "default-name" and content[2]["data"]["name"] is None
    assert seq.children() == [seq, framed, leaf, "framed", titled, leaf, leaf]
    titled.name = None
    assert titled.children() == [leaf] and titled.generate()["data"]["name"] is None

    # an instance's own method wins over its class's, also when C++ calls it
    plain = BoxCard(leaf)
    plain.generate = lambda: {"card": "Replaced"}
    plain.children = lambda: ["replaced"]
    outer = BoxCard(plain, name="o")
    assert outer.generate()["content"] == {"card": "Replaced"} and outer.children() == [outer, "replaced"]


def test_walks_follow_methods_replaced_after_they_ran():
    # C++ containers append their children in place when the card's method is
    # a C++ one; a method replaced on the class later is called as written.
    @dataclass
    class Late(BoxCard):
        pass

    leaf = TextInput("t")
    late = Late(leaf, name="late")
    seq = SequenceCard([late, BoxCard(late)])
    drawer = DrawerCard("d", late)  # the base's walk
    for _ in range(3):
        assert seq.children() == [late, leaf, late, leaf] and drawer.children() == [drawer, late, leaf]
    Late.children = lambda self: ["replaced"]
    assert seq.children() == ["replaced", "replaced"] and drawer.children() == [drawer, "replaced"]
    # containers concatenate lists only; the base's walk extends with any iterable
    Late.children = lambda self: ("a", "tuple")
    with pytest.raises(TypeError, match=r'can only concatenate list \(not "tuple"\) to list'):
        seq.children()
    assert drawer.children() == [drawer, "a", "tuple"]
    del Late.children
    assert seq.children() == [late, leaf, late, leaf] and drawer.children() == [drawer, late, leaf]

    # generate() of C++ children is entered directly, with the same rules
    box = BoxCard(late)
    for _ in range(3):
        assert box.generate()["content"]["content"] == leaf.generate()
    Late.generate = lambda self: {"card": "Late"}
    assert box.generate()["content"] == {"card": "Late"}
    del Late.generate
    late.child = SequenceCard([])
    late.child.fields = 5  # its own generate() fails: the error reaches the caller as raised
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        box.generate()


class IterList(list):  # iterates over something other than what it holds
    def __iter__(self):
        return iter(["iterated"])


class RaddList(list):  # answers `[...] + it` itself, with one of its own kind
    def __radd__(self, other):
        return RaddList([*other, *list.__iter__(self), "added"])


@pytest.mark.parametrize("result", [IterList(["held"]), RaddList(["held"])], ids=["__iter__", "__radd__"])
def test_list_subclass_results_join_as_plus_and_extend_do(result):
    @dataclass
    class Odd(BoxCard):
        def children(self):
            return result

    odd = Odd(TextInput("t"))
    # containers concatenate: `[] + result`
    assert SequenceCard([odd]).children() == [] + result
    assert BoxCard(odd, name="b").children()[1:] == [] + result
    # the base's walk extends: `out.extend(result)`
    drawer = DrawerCard("d", odd)
    extended = [drawer]
    extended.extend(result)
    assert drawer.children() == extended


def test_field_reads_follow_later_changes_of_the_class():
    @dataclass
    class Linked(BoxCard):
        pass

    card = Linked(TextInput("t"), url="/a")
    for _ in range(3):  # warm every cache
        assert card.generate()["data"]["url"] == "/a"
    Linked.url = property(lambda self: "/fixed")
    assert card.generate()["data"]["url"] == "/fixed"
    del Linked.url
    assert card.generate()["data"]["url"] == "/a"
    del card.url  # without a value of its own the class's default shows, as on any dataclass
    assert card.generate()["data"]["url"] is None
    del card.child  # a field without a default is then missing
    with pytest.raises(AttributeError, match="child"):
        card.generate()

    @dataclass
    class Fixed(BoxCard):
        url = property(lambda self: "/fixed")

    leaf = TextInput("t")
    plain = BoxCard(leaf, url="/p")
    for _ in range(3):
        assert plain.generate()["data"]["url"] == "/p"
    plain.__class__ = Fixed  # the same object, now of another type
    assert plain.generate()["data"]["url"] == "/fixed" and plain.children() == [leaf]
    plain.__class__ = BoxCard
    assert plain.generate()["data"]["url"] == "/p" and plain.children() == [leaf]


def _many_attributes(card):
    for i in range(40):  # more names than a type's shared key table takes
        setattr(card, f"extra{i}", i)


@pytest.mark.parametrize("own_dict", [
    vars,
    _many_attributes,
    lambda card: vars(card).update((f"extra{i}", i) for i in range(40)),
], ids=["__dict__ read", "many attributes", "many keys in __dict__"])
def test_field_reads_follow_attributes_into_a_dict_of_their_own(own_dict):
    @dataclass
    class Roomy(BoxCard):
        pass

    leaf = TextInput("t")
    card, other = Roomy(leaf, url="/a"), Roomy(leaf, url="/o")
    for _ in range(3):  # warm every cache
        assert card.generate()["data"]["url"] == "/a" and other.generate()["data"]["url"] == "/o"
    own_dict(card)
    card.url = "/b"
    assert card.generate()["data"]["url"] == "/b" and card.children() == [leaf]
    vars(card)["url"] = "/c"
    assert card.generate()["data"]["url"] == "/c" and other.generate()["data"]["url"] == "/o"
    del card.url
    assert card.generate()["data"]["url"] is None


@dataclass(slots=True)
class SlottedBox(BoxCard):  # an author's card that keeps the fields in slots
    pass


def test_slot_descriptors_are_read_only_on_their_own_layout():
    leaf, stolen = TextInput("t"), TextInput("stolen")
    box = SlottedBox(leaf, name="b", url="/u")
    for _ in range(3):  # warm every cache
        assert box.generate()["data"] == {"name": "b", "url": "/u", "sx": {}} and box.children() == [box, leaf]

    # another class whose slots sit at the same offsets borrows the card's
    # descriptors: they refuse its instances, and so does every read of them
    class Stranger(Card):
        __slots__ = ("a", "b", "c", "d")
        child, name, url, sx = (SlottedBox.__dict__[f] for f in ("child", "name", "url", "sx"))

    stranger = Stranger()
    stranger.a, stranger.b, stranger.c, stranger.d = stolen, "s", "/s", {}
    refused = r"^descriptor '\w+' for 'SlottedBox' objects doesn't apply to a 'Stranger' object$"
    for method in (SlottedBox.generate, SlottedBox.children):
        with pytest.raises(TypeError, match=refused):
            method(stranger)


def _emptied_dict(card):
    vars(card)  # gives the card a __dict__ of its own, empty
    return card


@pytest.mark.parametrize("make", [
    lambda: SlottedBox(TextInput("t")),  # fields in slots
    lambda: TextInput("t"),  # fields in the instance's attributes
    lambda: _emptied_dict(TextInput("t")),
], ids=["slots", "attributes", "empty __dict__"])
@pytest.mark.parametrize("how", ["setattr", "__dict__"])
def test_method_lookups_follow_instance_attributes_set_later(make, how):
    card, other = make(), make()
    outer = SequenceCard([card, other])
    want, listed = outer.generate(), outer.children()
    for _ in range(3):  # the lookups are remembered by now
        assert outer.generate() == want and outer.children() == listed

    replaced = {"generate": lambda: {"card": "Replaced"}, "children": lambda: ["replaced"]}
    for name, fn in replaced.items():
        setattr(card, name, fn) if how == "setattr" else vars(card).__setitem__(name, fn)
    for _ in range(2):
        assert outer.generate()["content"] == [{"card": "Replaced"}, want["content"][1]]
        assert outer.children() == ["replaced", *other.children()]
    # a card made later, and the others of that type, still use the class's
    later = make()
    assert SequenceCard([other, later]).generate()["content"] == want["content"]

    for name in replaced:
        delattr(card, name) if how == "setattr" else vars(card).pop(name)
    for _ in range(2):
        assert outer.generate() == want and outer.children() == listed


# -- a class changed in place after its first walks is walked as it is now ----

# Each case makes a card whose class (or a class it holds) it changes later,
# and says (card, the change, the class whose answers the walks remember).

def _dataclass_again_with_a_new_field():
    @dataclass
    class Form(Card):
        name: Optional[str] = "f"

    card = Form()
    card.extra = TextInput("x")  # not a field yet: neither walked nor sent

    def change():
        Form.__annotations__["extra"] = object
        Form.extra = None
        dataclass(Form)

    return card, change, Form


def _dataclass_on_a_plain_card():
    class Form(Card):
        __annotations__ = {"name": Optional[str]}

        def __init__(self):
            self.name, self.held = "f", TextInput("x")

    return Form(), lambda: dataclass(Form), Form  # walked by its fields from then on, `held` not among them


def _base_dataclass_again_with_a_new_field():
    @dataclass
    class Base(Card):
        name: Optional[str] = "f"

    class Form(Base):  # its fields are its base's
        pass

    card = Form()
    card.extra = TextInput("x")

    def change():
        Base.__annotations__["extra"] = object
        Base.extra = None
        dataclass(Base)

    return card, change, Base


def _base_replaced():
    @dataclass
    class Narrow(Card):
        name: Optional[str] = "f"

    @dataclass
    class Wide(Card):
        name: Optional[str] = "f"
        extra: object = None

    class Form(Narrow):
        pass

    card = Form()
    card.extra = TextInput("x")

    def change():
        Form.__bases__ = (Wide,)

    return card, change, Form


def _children_given_to_a_held_class():
    class Gadget:
        name = "g"

    def change():
        Gadget.children = lambda self: [self]
        Gadget.generate = lambda self: {"card": "Gadget"}
        Gadget.clear = lambda self: None
        Gadget.parse = lambda self, data: data

    return Panel("p", header=Gadget()), change, Gadget


def _children_taken_from_a_held_class():
    class Gadget:
        name = "g"
        children = lambda self: [self]  # noqa: E731
        generate = lambda self: {"card": "Gadget"}  # noqa: E731
        clear = lambda self: None  # noqa: E731

    def change():
        del Gadget.children

    return Panel("p", header=Gadget()), change, Gadget


def _generate_replaced():  # a method the runtime remembers having found
    @dataclass
    class Form(Card):
        name: Optional[str] = "f"

    return Form(), lambda: setattr(Form, "generate", lambda self: {"card": "Replaced"}), Form


def _field_made_a_property():  # a field whose place the runtime remembers
    @dataclass
    class Linked(BoxCard):
        pass

    return Linked(TextInput("x"), url="/a"), lambda: setattr(Linked, "url", property(lambda self: "/b")), Linked


IN_PLACE = [_dataclass_again_with_a_new_field, _dataclass_on_a_plain_card, _base_dataclass_again_with_a_new_field,
            _base_replaced, _children_given_to_a_held_class, _children_taken_from_a_held_class, _generate_replaced,
            _field_made_a_property]


def _walks(card):
    """What the walks give of `card` (generate() and children() from a C++
    container around it, clear(), child_loc), as plain data."""
    outer = SequenceCard([card], name="outer")
    outer.clear()
    names = [getattr(c, "name", c) for c in outer.children()]
    return json.dumps(outer.generate(), default=lambda o: type(o).__name__), names, sorted(card.child_loc)


def _run_out_of_version_tags(cls):
    """Changes `cls` until the interpreter gives it no more version tags (from
    3.13 on, a class gets at most 1,000): its tag stays 0 from then on,
    through every later change of it or of its bases."""
    for i in range(1100):
        cls.spent = i
        getattr(cls, "spent")  # the lookup gives it its next tag
    del cls.spent


@pytest.mark.parametrize("tags", [
    "fresh",
    pytest.param("run out", marks=pytest.mark.skipif(sys.version_info < (3, 13),
                                                     reason="classes run out of version tags from 3.13 on")),
])
@pytest.mark.parametrize("case", IN_PLACE)
def test_walks_follow_a_class_changed_in_place(case, tags):
    cold, change, _ = case()
    change()
    want = _walks(cold)  # walked only as it is after the change

    card, change, cls = case()
    if tags == "run out":
        _run_out_of_version_tags(cls)
    before = [_walks(card) for _ in range(3)]  # every cache warm
    change()
    assert [_walks(card) for _ in range(2)] == [want, want] != before[:2]


# Generated: cards of classes made and changed in place at random (fields
# added by @dataclass again, public or private; bases replaced; a held class
# given children() or deprived of it), walked after every change and checked
# against the rules written out in Python, which read each class afresh.

def _ref_public(card):
    """(name, value) of what the walks read: public fields, or public attributes."""
    if dataclasses.is_dataclass(card):
        return [(f.name, getattr(card, f.name)) for f in dataclasses.fields(card) if not f.name.startswith("_")]
    return [(k, v) for k, v in vars(card).items() if not k.startswith("_") and k != "child_loc"]


def _ref_children(card):
    if type(card).children is not Card.children:
        return list(card.children())
    out = [card] if getattr(card, "name", None) is not None else []
    for _, value in _ref_public(card):
        for held in _ref_cards_in(value, set()):
            out += _ref_children(held)
    return out


FIELD_NAMES = ["alpha", "beta", "eps", "_gamma", "_delta", "_zeta"]


def _generated_case(rng, n):
    """A card of classes made now, and the changes to make to them in turn."""
    gadget = type(f"Gadget{n}", (), {"__init__": lambda self, name: setattr(self, "name", name)})
    made = iter(range(1000))

    def value(depth=0):
        pick = rng.randrange(8 if depth < 2 else 5)
        if pick == 0:
            return TextInput(f"i{n}_{next(made)}")
        if pick == 1:
            return gadget(f"g{n}_{next(made)}")
        if pick in (2, 3, 4):
            return rng.choice([None, "text", 3])
        items = [value(depth + 1) for _ in range(rng.randrange(3))]
        return items if pick == 5 else tuple(items) if pick == 6 else {f"k{i}": v for i, v in enumerate(items)}

    def dataclass_of(name, names, base=Card):
        return dataclasses.make_dataclass(name, [(f, object, field(default=None)) for f in names], bases=(base,))

    names = rng.sample(FIELD_NAMES, rng.randrange(4))
    layout = rng.choice(["dataclass", "inherited", "plain"])
    if layout == "dataclass":
        cls = dataclass_of(f"Form{n}", ["name", *names])
    elif layout == "inherited":  # its fields are its base's
        cls = type(f"Form{n}", (dataclass_of(f"Base{n}", ["name", *names]),), {})
    else:
        cls = type(f"Form{n}", (Card,), {})
    card = cls()
    for f in ["name", *FIELD_NAMES]:  # values for the fields it may get later too
        setattr(card, f, f"c{n}" if f == "name" else value())

    def add_field():
        owner = cls.__mro__[1] if layout == "inherited" else cls
        name = rng.choice(FIELD_NAMES)
        owner.__annotations__ = {**vars(owner).get("__annotations__", {}), name: object}
        setattr(owner, name, None)  # its default
        dataclass(owner)

    def replace_base():
        if layout == "inherited":
            cls.__bases__ = (dataclass_of(f"Other{n}_{next(made)}", ["name", *rng.sample(FIELD_NAMES, 2)]),)

    def toggle_gadget():
        if "children" in vars(gadget):
            for method in ("children", "generate", "clear", "parse"):
                delattr(gadget, method)
        else:
            gadget.children = lambda self: [self]
            gadget.generate = lambda self: {"card": "Gadget"}
            gadget.clear = lambda self: None
            gadget.parse = lambda self, data: data

    if rng.random() < 0.5:
        toggle_gadget()
    return card, [rng.choice([add_field, replace_base, toggle_gadget]) for _ in range(4)]


def test_generated_classes_changed_in_place():
    rng = random.Random(39)  # fixed: the same 300 cases on every run
    for n in range(300):
        card, changes = _generated_case(rng, n)
        for step, change in enumerate([lambda: None, *changes]):
            change()
            want = _ref_children(card)
            keys = [camel_case(k) for k, _ in _ref_public(card)]
            loc = {c.name: c for c in want if getattr(c, "name", None) is not None and callable(getattr(c, "parse", None))}
            for _ in range(2):  # the second time from every cache
                where = f"case {n}, step {step}"
                assert [id(c) for c in card.children()] == [id(c) for c in want], where
                assert [id(c) for c in SequenceCard([card]).children()] == [id(c) for c in want], where
                assert {k: id(c) for k, c in card.child_loc.items()} == {k: id(c) for k, c in loc.items()}, where
                assert list(card.generate()["data"]) == keys, where


# -- per-class caches: a class made at run time is let go once it is dropped ---

@dataclass
class Bag(Card):
    name: Optional[str]
    inner: object = None


# Each maker builds a card of a class made now, named after `tag`, and says
# what its walks give: (card, the class made, generate(), children()).

def _made_dataclass(tag):  # the base's walks, field by field
    leaf = TextInput(f"in{tag}")
    cls = dataclasses.make_dataclass(f"Made{tag}", [("name", Optional[str]), (f"held_{tag}", object)], bases=(Card,))
    card = cls(f"n{tag}", [leaf])
    return card, cls, {"card": f"Made{tag}", "data": {"name": f"n{tag}", f"held{tag}": [leaf.generate()]}}, [card, leaf]


def _made_plain(tag):  # not a dataclass: the public attributes
    leaf = TextInput(f"in{tag}")
    cls = type(f"Plain{tag}", (Card,), {"__init__": lambda self: vars(self).update({"name": f"n{tag}", "_x": 1,
                                                                                   f"held_{tag}": {"k": leaf}})})
    card = cls()
    return card, cls, {"card": f"Plain{tag}", "data": {"name": f"n{tag}", f"held{tag}": {"k": leaf.generate()}}}, [
        card, leaf]


def _made_override(tag):  # a C++ card's subclass whose methods call super(), from C++ containers too
    leaf = TextInput(f"in{tag}")

    @dataclass
    class Over(BoxCard):
        def generate(self):
            out = super().generate()
            out["data"]["tag"] = tag
            return out

        def children(self):
            return super().children() + [tag]

    card = Over(leaf, name=f"n{tag}")
    data = {"name": f"n{tag}", "url": None, "sx": {}, "tag": tag}
    return card, Over, {"card": "BoxCard", "content": leaf.generate(), "data": data}, [card, leaf, tag]


def _made_list(tag):  # a list type made now, holding a card in a field
    leaf = TextInput(f"in{tag}")
    row = type(f"Row{tag}", (list,), {})
    card = Bag(f"n{tag}", row([leaf, tag]))
    return card, row, {"card": "Bag", "data": {"name": f"n{tag}", "inner": [leaf.generate(), tag]}}, [card, leaf]


MAKERS = [_made_dataclass, _made_plain, _made_override, _made_list]


def _walked(make, tag):
    """Walks a card of a class made now, checks what they give and returns
    a weak reference to the class."""
    card, cls, generated, listed = make(tag)
    outer = SequenceCard([card])
    for _ in range(3):  # every cache warm
        assert (outer.generate()["content"][0], outer.children()) == (generated, listed)
        assert (card.generate(), card.children()) == (generated, listed)
        outer.clear()
    return weakref.ref(cls)


@pytest.mark.parametrize("make", MAKERS)
def test_walk_caches_let_go_of_classes_made_at_run_time(make):
    made = [_walked(make, tag) for tag in range(50)]
    gc.collect()
    assert [ref() for ref in made if ref() is not None] == []
    # Classes made now take the addresses of those just freed (as a rule):
    # each gets cache entries of its own, none left by a class that was there.
    for tag, other in enumerate(MAKERS * 10, start=1000):
        _walked(other, tag)
