"""Navigation cards: top bar, side menu and bottom bar, with their link records."""

import dataclasses
import datetime
import enum
import inspect
import json
import subprocess
import sys
import typing
from dataclasses import dataclass
from typing import Optional

import pytest

from quorvel.fields.card import Card
from quorvel.fields.common import flankmenu, navigation, thumbbar
from quorvel.fields.common.flankmenu import FlankmenuCard
from quorvel.fields.common.navigation import ContentLink, DropDown, DropDownOptions, Link, NavigationCard
from quorvel.fields.common.thumbbar import ThumbbarCard


@dataclass
class Leaf(Card):
    """A content card that records what reaches it."""

    name: Optional[str] = None
    log: list = dataclasses.field(default_factory=list, repr=False, compare=False)

    def generate(self):
        self.log.append("generate")
        return {"card": "Leaf", "data": {"name": self.name}}

    def clear(self):
        self.log.append("clear")
        return "ignored"

    def set_output(self, data):
        self.log.append(("set_output", data))
        return "ignored"

    def __repr__(self):
        return f"Leaf({self.name})"


class Failing(Leaf):
    def generate(self):
        raise KeyError("broken")


LEAF = {"card": "Leaf", "data": {"name": "x"}}
NAV_LINK_KEYS = ["id", "href", "active", "align", "title", "imageUrl", "altImageUrl", "count", "dropdown", "sx"]


def same_json(out, expected):
    """Equal, and with every mapping's keys in the same order."""
    return json.dumps(out) == json.dumps(expected)


# ---------------------------------------------------------------- records --

@pytest.mark.parametrize(
    "cls, fields, required",
    [
        (navigation.DropDownOptions, ["shift_x", "shift_y", "follow_cursor"], 3),
        (navigation.DropDown, ["options", "content"], 2),
        (navigation.Link, ["id", "href", "active", "align", "title", "image_url", "alt_image_url", "count",
                           "dropdown", "sx"], 2),
        (navigation.ContentLink, ["id", "content", "align"], 2),
        (NavigationCard, ["fields", "links", "align_priority", "sx", "sxMap", "name"], 1),
        (flankmenu.DropDownOptions, ["shift_x", "shift_y", "follow_cursor"], 3),
        (flankmenu.DropDown, ["options", "content"], 2),
        (flankmenu.Link, ["id", "href", "active", "align", "title", "image_url", "alt_image_url", "count",
                          "dropdown"], 2),
        (flankmenu.ContentLink, ["id", "content", "align"], 2),
        (FlankmenuCard, ["fields", "links", "sx", "name"], 1),
        (thumbbar.Link, ["id", "href", "active", "title", "alt_image_url", "sx"], 2),
        (ThumbbarCard, ["fields", "links", "sx_map", "name"], 1),
    ],
)
def test_record_fields(cls, fields, required):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == list(inspect.signature(cls).parameters) == fields
    missing = dataclasses.MISSING
    assert sum(f.default is missing and f.default_factory is missing for f in dataclasses.fields(cls)) == required
    assert set(typing.get_type_hints(cls)) >= set(fields)  # the annotation texts resolve in the module
    assert issubclass(cls, Card) == cls.__name__.endswith("Card")


def test_module_classes_and_annotations():
    for module, names in [(navigation, ["DropDownOptions", "DropDown", "Link", "ContentLink", "NavigationCard"]),
                          (flankmenu, ["DropDownOptions", "DropDown", "Link", "ContentLink", "FlankmenuCard"]),
                          (thumbbar, ["Link", "ThumbbarCard"])]:
        for name in names:
            assert getattr(module, name).__module__ == module.__name__
    # each module's records are its own
    assert navigation.Link is not flankmenu.Link and navigation.DropDown is not flankmenu.DropDown
    assert not isinstance(flankmenu.Link("a", "/"), navigation.Link)
    types = {f.name: f.type for f in dataclasses.fields(NavigationCard)}
    assert types["align_priority"] == "Literal['left', 'right', 'center']"
    assert types["sxMap"] == "Dict[Literal['nav', 'root'], Dict[str, str]]"
    assert {f.name: f.type for f in dataclasses.fields(flankmenu.Link)}["align"] == "Literal['top', 'center', 'bottom']"
    assert {f.name: f.type for f in dataclasses.fields(ThumbbarCard)}["sx_map"] == \
        "Dict[Literal['page', 'nav', 'link', 'active'], Dict[str, str]]"
    assert str(inspect.signature(NavigationCard.insert_link)) == \
        "(self, idx: 'int', link: 'Union[Link, ContentLink]')"


FULL_LINK = {"image_url": "Optional[str]", "count": "Optional[int]", "dropdown": "Optional[DropDown]"}


@pytest.mark.parametrize(
    "link_cls, own",
    [
        (navigation.Link, {"align": "str", **FULL_LINK, "sx": "dict"}),
        (flankmenu.Link, {"align": "Literal['top', 'center', 'bottom']", **FULL_LINK}),
        (thumbbar.Link, {"sx": "Dict[str, str]"}),
    ],
)
def test_each_bar_has_its_own_link_record(link_cls, own):
    shared = {"id": "str", "href": "str", "active": "bool", "title": "Optional[str]", "alt_image_url": "Optional[str]"}
    assert {f.name: f.type for f in dataclasses.fields(link_cls)} == shared | own
    link = link_cls("a", "/")
    assert link.active is False and link.alt_image_url is None and getattr(link, "align", "center") == "center"
    if "sx" in own:
        assert link.sx == {} and link.sx is not link_cls("b", "/").sx


@pytest.mark.parametrize("link_cls", [navigation.Link, flankmenu.Link, thumbbar.Link])
@pytest.mark.parametrize(
    "kwargs, title",
    [({}, "home"), ({"title": ""}, ""), ({"title": "Start"}, "Start"), ({"title": None}, "home")],
)
def test_link_title_defaults_to_id(link_cls, kwargs, title):
    link = link_cls("home", "/", **kwargs)
    assert link.title == title and link.to_dict()["title"] == title
    link.title = None  # the rule runs once, at construction
    assert link.to_dict()["title"] is None


def test_link_records_to_dict():
    plain = navigation.Link("home", "/")
    assert same_json(plain.to_dict(), dict(zip(NAV_LINK_KEYS, ["home", "/", False, "center", "home", None, None,
                                                               None, None, {}])))
    drop = navigation.Link("m", "/m", True, "left", "Menu", "/i.png", "/j.png", 3,
                           DropDown(DropDownOptions("4px", "-2px", True), {"my_key": [1, 2]}), {"color": "red"})
    assert same_json(drop.to_dict(), {
        "id": "m", "href": "/m", "active": True, "align": "left", "title": "Menu", "imageUrl": "/i.png",
        "altImageUrl": "/j.png", "count": 3,
        "dropdown": {"options": {"shiftX": "4px", "shiftY": "-2px", "followCursor": True},
                     "content": {"my_key": [1, 2]}},
        "sx": {"color": "red"}})
    side = flankmenu.Link("s", "/s", align="left", dropdown=flankmenu.DropDown(flankmenu.DropDownOptions("1", "2", False), {}))
    assert list(side.to_dict()) == NAV_LINK_KEYS[:-1] and side.to_dict()["align"] == "left"
    assert side.to_dict()["dropdown"] == {"options": {"shiftX": "1", "shiftY": "2", "followCursor": False}, "content": {}}
    assert same_json(thumbbar.Link("t", "/t").to_dict(),
                     {"id": "t", "href": "/t", "active": False, "title": "t", "altImageUrl": None, "sx": {}})
    # the bar's content link renders its card, anew on every call, and takes encode_json
    leaf = Leaf("x")
    content = ContentLink("c", leaf, "right")
    assert same_json(content.to_dict(), {"id": "c", "content": LEAF, "align": "right"})
    assert content.to_dict(True) == content.to_dict(encode_json=False) and leaf.log == ["generate"] * 3


@pytest.mark.parametrize(
    "make, part",
    [
        (lambda: NavigationCard(Leaf()), lambda c: c.links),
        (lambda: NavigationCard(Leaf()), lambda c: c.sx),
        (lambda: NavigationCard(Leaf()), lambda c: c.sxMap),
        (lambda: FlankmenuCard(Leaf()), lambda c: c.links),
        (lambda: FlankmenuCard(Leaf()), lambda c: c.sx),
        (lambda: ThumbbarCard(Leaf()), lambda c: c.links),
        (lambda: ThumbbarCard(Leaf()), lambda c: c.sx_map),
        (lambda: navigation.Link("a", "/"), lambda c: c.sx),
        (lambda: thumbbar.Link("a", "/"), lambda c: c.sx),
    ],
)
def test_list_and_dict_defaults_are_fresh(make, part):
    first, second = make(), make()
    assert part(first) == part(second) and part(first) is not part(second)


# ------------------------------------------------------------- card JSON --

def test_navigation_card_json():
    leaf = Leaf("x")
    assert same_json(NavigationCard(leaf).generate(), {
        "card": "NavigationCard", "content": LEAF,
        "data": {"links": [], "alignPriority": "center", "sx": {}, "sxMap": {}, "name": None}})

    order = []

    class Probe(Leaf):
        def generate(self):
            order.append("content")
            return super().generate()

    class Entry(navigation.Link):
        def to_dict(self, encode_json=False):
            order.append("link")
            return super().to_dict(encode_json)

    style, parts = {"gap": 1}, {"nav": {"color": "red"}}
    card = NavigationCard(Probe("x"), [Entry("a", "/a"), ContentLink("c", Leaf("y"))], "left", style, parts, "nav")
    out = card.generate()
    assert order == ["content", "link"]
    assert same_json(out, {
        "card": "NavigationCard", "content": LEAF,
        "data": {"links": [Entry("a", "/a").to_dict(), {"id": "c", "content": {"card": "Leaf", "data": {"name": "y"}},
                                                         "align": "center"}],
                 "alignPriority": "left", "sx": style, "sxMap": parts, "name": "nav"}})
    assert out["data"]["sx"] is style and out["data"]["sxMap"] is parts


def test_side_menu_and_bottom_bar_json():
    menu = FlankmenuCard(Leaf("x"), [flankmenu.Link("a", "/a")], {"w": 1}, name="menu")
    assert same_json(menu.generate(), {"card": "FlankmenuCard", "content": LEAF,
                                       "data": {"links": [flankmenu.Link("a", "/a").to_dict()], "sx": {"w": 1}}})
    bar = ThumbbarCard(Leaf("x"), [thumbbar.Link("a", "/a")], {"nav": {"a": "b"}})
    bar.add_link(thumbbar.Link("b", "/b"))
    bar.add_link(thumbbar.Link("c", "/c"))
    out = bar.generate()
    assert same_json(out, {"card": "ThumbbarCard", "content": LEAF,
                           "data": {"links": [l.to_dict() for l in bar.links], "sxMap": {"nav": {"a": "b"}},
                                    "name": None}})
    assert [l["id"] for l in out["data"]["links"]] == ["a", "b", "c"] and out["data"]["sxMap"] is bar.sx_map


@pytest.mark.parametrize("cls, card_name", [(NavigationCard, "NavigationCard"), (FlankmenuCard, "FlankmenuCard"),
                                            (ThumbbarCard, "ThumbbarCard")])
def test_wrapped_card_protocol(cls, card_name):
    @dataclass
    class Derived(cls):
        pass

    leaf = Leaf("x")
    card = Derived(leaf, [])
    assert card.generate()["card"] == card_name  # a fixed type name
    assert card.clear() is None and card.set_output({"v": 1}) is None
    assert leaf.log == ["generate", "clear", ("set_output", {"v": 1})] and card.links == []
    with pytest.raises(KeyError):
        cls(Failing("x")).generate()
    with pytest.raises(AttributeError):
        cls(None).generate()


def test_the_side_menus_content_link_is_a_field_dump():
    inner = NavigationCard(Leaf("x"), [navigation.Link("a", "/a")], name="n")
    link = flankmenu.ContentLink("c", inner)
    out = link.to_dict()
    assert list(out) == ["id", "content", "align"]
    assert same_json(out["content"], {"fields": {"name": "x", "log": []},
                                      "links": [navigation.Link("a", "/a").to_dict()],
                                      "align_priority": "center", "sx": {}, "sxMap": {}, "name": "n"})
    assert inner.fields.log == []  # generate() is not called


class Colour(enum.Enum):
    RED = 1


class Opaque:
    def __str__(self):
        return "opaque"


@dataclass
class Odd(Card):
    when: object = None
    blob: object = None
    tags: object = None
    table: object = None
    kind: object = None
    thing: object = None


def test_the_side_menus_content_link_is_always_json():
    card = Odd(datetime.date(2024, 1, 2), b"\x00a", {3}, {(1, 2): Opaque(), 5: (1.5, None), True: "t"},
               Colour.RED, Opaque())
    menu = FlankmenuCard(Leaf("x"), [flankmenu.ContentLink("c", card)])
    out = menu.generate()
    text = json.dumps(out)  # never fails
    assert out["data"]["links"][0]["content"] == {
        "when": "2024-01-02", "blob": "b'\\x00a'", "tags": [3],
        "table": {"(1, 2)": "opaque", 5: [1.5, None], True: "t"}, "kind": "Colour.RED", "thing": "opaque"}
    assert json.loads(text)["data"]["links"][0]["content"]["table"] == {"(1, 2)": "opaque", "5": [1.5, None],
                                                                        "true": "t"}
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        flankmenu.ContentLink("c", Odd(tags=loop)).to_dict()


# ------------------------------------------------ links, children, text --

def test_link_lookup_keeps_first_place_and_last_value():
    first, second, third = navigation.Link("a", "/1"), navigation.Link("b", "/2"), navigation.Link("a", "/3")
    for card in (NavigationCard(Leaf(), [first, second, third]), FlankmenuCard(Leaf(), [first, second, third])):
        lookup = card.link
        assert list(lookup) == ["a", "b"] and lookup["a"] is third and lookup["b"] is second
        assert card.link is not lookup and card.link == lookup
    with pytest.raises(AttributeError):
        NavigationCard(Leaf()).link = {}


@pytest.mark.parametrize(
    "idx, ids",
    [(1, ["a", "new", "b", "c"]), (1.9, ["a", "new", "b", "c"]), (True, ["a", "new", "b", "c"]),
     (False, ["new", "a", "b", "c"]), (-1, ["a", "b", "new", "c"]), (-1.5, ["a", "b", "new", "c"]),
     (99, ["a", "b", "c", "new"]), (-99, ["new", "a", "b", "c"])],
)
def test_insert_link(idx, ids):
    card = NavigationCard(Leaf(), [navigation.Link(i, "/") for i in "abc"])
    assert card.insert_link(idx, navigation.Link("new", "/")) is None
    assert [l.id for l in card.links] == ids


@pytest.mark.parametrize("idx, got", [("1", "str"), (None, "NoneType"), ([1], "list")])
def test_insert_link_refuses_a_position_that_is_no_number(idx, got):
    card = NavigationCard(Leaf(), [navigation.Link("a", "/")])
    with pytest.raises(TypeError, match=rf"Argument 'idx' has incorrect type \(expected int, got {got}\)"):
        card.insert_link(idx, navigation.Link("b", "/"))
    assert [l.id for l in card.links] == ["a"]


def test_add_link_takes_any_object():
    content = ContentLink("c", Leaf("y"))
    card = NavigationCard(Leaf(), [navigation.Link("a", "/")])
    card.add_link(content)
    card.add_link("anything")
    assert card.links[1:] == [content, "anything"]
    assert not hasattr(FlankmenuCard, "insert_link") and not hasattr(ThumbbarCard, "link")


@pytest.mark.parametrize(
    "make, listed",
    [
        (lambda name, c: NavigationCard(c, name=name), {None: False, "": True, "nav": True}),
        (lambda name, c: ThumbbarCard(c, name=name), {None: True, "": True, "bar": True}),
    ],
)
def test_children(make, listed):
    class Box(Leaf):
        def children(self):
            return [self, a, b]

    a, b = Leaf("a"), Leaf("b")
    box = Box("box")
    for name, itself in listed.items():
        card = make(name, box)
        assert card.children() == ([card] if itself else []) + [box, a, b]
        assert all(x is y for x, y in zip(card.children(), ([card] if itself else []) + [box, a, b]))


def test_side_menu_children_is_the_contents_own_list():
    own = [Leaf("a")]

    class Box(Leaf):
        def children(self):
            return own

    assert FlankmenuCard(Box(), name="menu").children() is own


def test_text_forms():
    leaf = Leaf("x")
    assert repr(NavigationCard(leaf)) == "NavigationCard([]); Leaf(x)"
    link = navigation.Link("a", "/")
    assert repr(NavigationCard(leaf, [link])) == f"NavigationCard([{link!r}]); Leaf(x)"
    assert repr(FlankmenuCard(leaf)) == "FlankmenuCard([]); Leaf(x)"
    assert repr(ThumbbarCard(leaf)) == "ThumbbarCard(fields=Leaf(x), links=[], sx_map={}, name=None)"
    assert repr(link).startswith("Link(id='a', href='/', active=False, align='center', title='a'")


def test_every_card_json_encodes():
    leaf = Leaf("x")
    drop = DropDown(DropDownOptions("1", "2", False), {"k": "v"})
    cards = [
        NavigationCard(leaf, [navigation.Link("a", "/", dropdown=drop), ContentLink("c", Leaf("y"))], name="n"),
        FlankmenuCard(leaf, [flankmenu.Link("a", "/"), flankmenu.ContentLink("c", NavigationCard(leaf))]),
        ThumbbarCard(leaf, [thumbbar.Link("a", "/")], {"page": {"a": "b"}}, "t"),
    ]
    for card in cards:
        assert json.loads(json.dumps(card.generate()))["card"] == type(card).__name__


CYCLES = """
from quorvel.fields.common.empty import EmptyCard
from quorvel.fields.common.flankmenu import ContentLink, FlankmenuCard
from quorvel.fields.common.lazy import LazyCard
from quorvel.fields.common.linkdialog import LinkdialogCard
from quorvel.fields.common.navigation import NavigationCard
from quorvel.fields.common.onboarding import OnboardingCard, OnboardingStep
from quorvel.fields.common.thumbbar import ThumbbarCard


def wrapped(card, field):
    setattr(card, field, card)
    return card


def deep(make, depth=100_000):
    card = make(None)
    for _ in range(depth):
        card = make(card)
    return card


onboarding = OnboardingCard("o", [])
onboarding.steps = [OnboardingStep("#", onboarding)]
modal = LinkdialogCard("m", "k")
modal.content_map = {"a": modal}
menu = FlankmenuCard(EmptyCard())
menu.links = [ContentLink("c", menu)]
cases = {
    "navigation": (wrapped(NavigationCard(None), "fields"), ["generate", "children", "clear", "set_output"]),
    "navigation deep": (deep(NavigationCard), ["generate", "children", "clear", "set_output"]),
    "side menu": (wrapped(FlankmenuCard(None), "fields"), ["generate", "children", "clear", "set_output"]),
    "side menu link": (menu, ["generate"]),
    "bottom bar": (wrapped(ThumbbarCard(None), "fields"), ["generate", "children", "clear", "set_output"]),
    "lazy": (wrapped(LazyCard(None), "child"), ["generate", "children"]),
    "lazy deep": (deep(LazyCard), ["generate", "children"]),
    "modal": (modal, ["generate", "children"]),
    "onboarding": (onboarding, ["generate"]),
}
for label, (card, methods) in cases.items():
    for method in methods:
        try:
            getattr(card, method)(*(["x"] if method == "set_output" else []))
        except RecursionError:
            continue
        raise SystemExit(f"{label}: {method} returned")
print("ok")
"""


def test_cycles_and_deep_trees_raise_recursion_error():
    from clitools import env_for

    done = subprocess.run([sys.executable, "-c", CYCLES], env=env_for(), capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]
