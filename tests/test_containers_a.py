"""Container cards: jiggle pane, fetch cluster, sequence, carousel, alternatives, sliding panels."""

import dataclasses
import inspect
import json
import typing
from dataclasses import dataclass
from typing import Optional

import pytest

from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.carousel import CarouselCard
from quorvel.fields.containers.eitherpick import EitherpickCard
from quorvel.fields.containers.fetchcluster import FetchclusterCard
from quorvel.fields.containers.glidesheet import GlidesheetCard
from quorvel.fields.containers.glidetray import GlidetrayCard
from quorvel.fields.containers.jigglepane import JigglepaneCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.style import CSSProperties


@dataclass
class Leaf(Card):
    name: Optional[str] = None
    log: list = dataclasses.field(default_factory=list, repr=False, compare=False)

    def generate(self):
        return {"card": "Leaf", "data": {"name": self.name}}

    def clear(self):
        self.log.append(self.name)
        return "ignored"

    def __repr__(self):
        return f"Leaf({self.name})"


class Odd(Leaf):
    """A card whose children() is not a list."""

    def children(self):
        return (self,)


LEAF = {"card": "Leaf", "data": {"name": "x"}}
FLAGS = {"useSocketioSupport": False, "useCentrifugeSupport": False}


def same_json(out, expected):
    """Equal, and with every mapping's keys in the same order."""
    return json.dumps(out) == json.dumps(expected)


# ---------------------------------------------------------------- records --

@pytest.mark.parametrize(
    "cls, fields, required",
    [
        (JigglepaneCard, ["child", "name", "sx", "use_socketio_support", "use_centrifuge_support",
                          "centrifuge_channel"], 1),
        (FetchclusterCard, ["fields", "use_loader", "no_return", "return_type", "sx", "name", "use_socketio_support",
                            "use_centrifuge_support", "use_mitt_support", "centrifuge_channel"], 1),
        (SequenceCard, ["fields", "name", "sx"], 0),
        (CarouselCard, ["fields", "arrows", "swipeable", "draggable", "show_dots", "infinite", "auto_play", "name"], 0),
        (EitherpickCard, ["fields", "variant"], 2),
        (GlidesheetCard, ["fields", "button_title", "button_icon_url", "button_icon_position", "sliding_type",
                          "sliding_size", "sx", "sxMap", "name"], 2),
        (GlidetrayCard, ["fields", "default_side", "default_anchor", "padding", "closed_icon_url", "opened_icon_url",
                         "sx", "name"], 1),
    ],
)
def test_record_fields(cls, fields, required):
    assert dataclasses.is_dataclass(cls) and issubclass(cls, Card)
    assert [f.name for f in dataclasses.fields(cls)] == list(inspect.signature(cls).parameters) == fields
    missing = dataclasses.MISSING
    assert sum(f.default is missing and f.default_factory is missing for f in dataclasses.fields(cls)) == required
    assert set(typing.get_type_hints(cls)) >= set(fields)  # the annotation texts resolve in the module
    assert cls.__hash__ is None


def test_annotation_texts():
    types = {f.name: f.type for f in dataclasses.fields(FetchclusterCard)}
    assert types["sx"] == "CSSProperties" and types["return_type"] == "Literal['content', 'events']"
    assert typing.get_type_hints(FetchclusterCard)["sx"] is CSSProperties
    assert {f.name: f.type for f in dataclasses.fields(GlidetrayCard)}["padding"] == "Optional[str | int]"
    assert {f.name: f.type for f in dataclasses.fields(EitherpickCard)} == {"fields": "Dict[str, Card]",
                                                                           "variant": "str"}
    sig = inspect.signature(JigglepaneCard.create_shake_event)
    assert str(sig) == "(self, duration: 'float' = 1.0, delay: 'float' = -0.3, times: 'int' = 3, amplitude: 'float' = 2.0)"


# ------------------------------------------------------------- card JSON --

@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda c: JigglepaneCard(c),
         {"card": "JigglepaneCard", "content": LEAF,
          "data": {"name": None, "sx": {}, **FLAGS, "centrifugeChannel": None}}),
        (lambda c: JigglepaneCard(c, "j", {"a": "b"}, True, centrifuge_channel="ch"),
         {"card": "JigglepaneCard", "content": LEAF,
          "data": {"name": "j", "sx": {"a": "b"}, "useSocketioSupport": True, "useCentrifugeSupport": False,
                   "centrifugeChannel": "ch"}}),
        (lambda c: FetchclusterCard(c),
         {"card": "FetchclusterCard", "content": LEAF,
          "data": {"name": "", "useLoader": True, "noReturn": False, "returnType": "content", "sx": {}, **FLAGS,
                   "useMittSupport": False, "centrifugeChannel": None}}),
        (lambda c: FetchclusterCard(c, False, True, "events", {"gap": "1px"}, "g", True, True, True, "ch"),
         {"card": "FetchclusterCard", "content": LEAF,
          "data": {"name": "g", "useLoader": False, "noReturn": True, "returnType": "events", "sx": {"gap": "1px"},
                   "useSocketioSupport": True, "useCentrifugeSupport": True, "useMittSupport": True,
                   "centrifugeChannel": "ch"}}),
        (lambda c: SequenceCard(), {"card": "SequenceCard", "content": [], "data": {"name": None, "sx": {}}}),
        (lambda c: SequenceCard([c, c], "s", {"k": 1}),
         {"card": "SequenceCard", "content": [LEAF, LEAF], "data": {"name": "s", "sx": {"k": 1}}}),
        (lambda c: CarouselCard(),
         {"card": "CarouselCard", "content": [],
          "data": {"name": None, "swipeable": True, "draggable": True, "autoPlay": True, "showDots": True,
                   "infinite": True}}),
        (lambda c: CarouselCard([c], False, 1, 2, 3, 4, 5, "c"),
         {"card": "CarouselCard", "content": [LEAF],
          "data": {"name": "c", "swipeable": 1, "draggable": 2, "autoPlay": 5, "showDots": 3, "infinite": 4}}),
        (lambda c: EitherpickCard({"a": Leaf("a"), "b": c}, "b"), LEAF),
        (lambda c: GlidesheetCard(c, "Open"),
         {"card": "GlidesheetCard", "content": LEAF,
          "data": {"name": None, "buttonTitle": "Open", "buttonIconUrl": None, "buttonIconPosition": "start",
                   "slidingType": "left", "slidingSize": 30, "sx": {},
                   "sxMap": {"panel": {}, "panelContainer": {}, "button": {}}}}),
        (lambda c: GlidesheetCard(c, "Open", "/i.svg", "end", "diagonal", "40%", {"a": "b"}, {}, "g"),
         {"card": "GlidesheetCard", "content": LEAF,
          "data": {"name": "g", "buttonTitle": "Open", "buttonIconUrl": "/i.svg", "buttonIconPosition": "end",
                   "slidingType": "diagonal", "slidingSize": "40%", "sx": {"a": "b"}, "sxMap": {}}}),
        (lambda c: GlidetrayCard(c),
         {"card": "GlidetrayCard", "content": LEAF,
          "data": {"name": None, "padding": 0, "closedIconUrl": None, "openedIconUrl": None, "defaultSide": "left",
                   "defaultAnchor": {"start": "50%"}, "sx": {}}}),
        (lambda c: GlidetrayCard(c, "top", {"end": 3}, "1em", "/c", "/o", {"x": 1}, "t"),
         {"card": "GlidetrayCard", "content": LEAF,
          "data": {"name": "t", "padding": "1em", "closedIconUrl": "/c", "openedIconUrl": "/o", "defaultSide": "top",
                   "defaultAnchor": {"end": 3}, "sx": {"x": 1}}}),
    ],
)
def test_card_json_keys_and_order(make, expected):
    out = make(Leaf("x")).generate()
    assert same_json(out, expected)


def test_jiggle_pane_never_sends_mitt_flag():
    pane = JigglepaneCard(Leaf("x"))
    pane.use_mitt_support = True
    assert "useMittSupport" not in pane.generate()["data"]


def test_values_are_the_cards_own():
    style = CSSProperties(color="red")
    group = FetchclusterCard(Leaf(), sx=style)
    assert group.generate()["data"]["sx"] is style

    seq = SequenceCard()
    out = seq.generate()
    out["data"]["sx"]["color"] = "red"
    assert seq.sx == {"color": "red"} and seq.generate() == out and seq.generate() is not out


@pytest.mark.parametrize(
    "make, part",
    [
        (lambda: JigglepaneCard(Leaf()), lambda c: c.sx),
        (lambda: FetchclusterCard(Leaf()), lambda c: c.sx),
        (lambda: SequenceCard(), lambda c: c.fields),
        (lambda: SequenceCard(), lambda c: c.sx),
        (lambda: CarouselCard(), lambda c: c.fields),
        (lambda: GlidesheetCard(Leaf(), "t"), lambda c: c.sx),
        (lambda: GlidesheetCard(Leaf(), "t"), lambda c: c.sxMap),
        (lambda: GlidesheetCard(Leaf(), "t"), lambda c: c.sxMap["panel"]),
        (lambda: GlidetrayCard(Leaf()), lambda c: c.default_anchor),
        (lambda: GlidetrayCard(Leaf()), lambda c: c.sx),
    ],
)
def test_list_and_dict_defaults_are_fresh_per_card(make, part):
    first, second = make(), make()
    assert part(first) == part(second) and part(first) is not part(second)


# -------------------------------------------------------- children, clear --

NAMED, ALWAYS, NON_EMPTY = "named", "always", "non-empty"


@pytest.mark.parametrize(
    "make, rule",
    [
        (lambda name, c: JigglepaneCard(c, name), NAMED),
        (lambda name, c: FetchclusterCard(c, name=name), ALWAYS),
        (lambda name, c: SequenceCard([c], name), NAMED),
        (lambda name, c: CarouselCard([c], name=name), NAMED),
        (lambda name, c: GlidesheetCard(c, "t", name=name), ALWAYS),
        (lambda name, c: GlidetrayCard(c, name=name), NON_EMPTY),
    ],
)
@pytest.mark.parametrize("name", [None, "", "n"])
def test_self_listing_rules(make, rule, name):
    inner = Leaf("x")
    card = make(name, inner)
    listed = {NAMED: name is not None, ALWAYS: True, NON_EMPTY: bool(name)}[rule]
    assert card.children() == ([card] if listed else []) + [inner]
    assert card.children() is not card.children()


def test_nested_containers_list_in_tree_order():
    a, b, c = Leaf("a"), Leaf(), Leaf("c")
    carousel = CarouselCard([b, c], name="car")
    seq = SequenceCard([a, carousel], "s")
    group = FetchclusterCard(BoxCard(seq, name="box"))
    listed = group.children()
    assert listed == [group, group.fields, seq, a, carousel, c]
    assert all(x is y for x, y in zip(listed, [group, group.fields, seq, a, carousel, c]))
    assert SequenceCard([a]).children() == [a]


@pytest.mark.parametrize(
    "make",
    [
        lambda c: JigglepaneCard(c),
        lambda c: FetchclusterCard(c),
        lambda c: SequenceCard([Leaf("ok"), c]),
        lambda c: GlidetrayCard(c),
        lambda c: EitherpickCard({"a": Leaf("ok"), "b": c}, "a"),
    ],
)
def test_children_must_be_lists(make):
    with pytest.raises(TypeError, match=r'can only concatenate list \(not "tuple"\) to list'):
        make(Odd("odd")).children()


@pytest.mark.parametrize(
    "make, order",
    [
        (lambda a, b: JigglepaneCard(a), ["a"]),
        (lambda a, b: SequenceCard([a, b]), ["a", "b"]),
        (lambda a, b: CarouselCard([b, a]), ["b", "a"]),
        (lambda a, b: EitherpickCard({"k1": b, "k2": a}, "k2"), ["b", "a"]),
        (lambda a, b: SequenceCard(), []),
    ],
)
def test_clear_is_forwarded_in_order(make, order):
    log = []
    card = make(Leaf("a", log), Leaf("b", log))
    before = repr(card)
    assert card.clear() is None
    assert log == order and repr(card) == before


def test_clear_stops_at_a_failing_card():
    class Failing(Leaf):
        def clear(self):
            raise RuntimeError("stuck")

    log = []
    seq = SequenceCard([Leaf("a", log), Failing("f"), Leaf("c", log)])
    with pytest.raises(RuntimeError, match="stuck"):
        seq.clear()
    assert log == ["a"] and len(seq.fields) == 3


# ------------------------------------------------------------------ events --

@dataclass
class Recording(JigglepaneCard):
    """An author's pane whose create_event records what the builder passes."""

    def create_event(self, event_name, payload=None, /):
        return ("built", event_name, payload)


@pytest.mark.parametrize(
    "args, kwargs, payload",
    [
        ((), {}, {"duration": 1000, "delay": -0.3, "times": 3, "amplitude": 2.0}),
        ((1.005, -0.5, 2.9, True), {}, {"duration": 1004, "delay": -0.5, "times": 2, "amplitude": 1.0}),
        ((0.0015,), {"times": True, "amplitude": 4}, {"duration": 1, "delay": -0.3, "times": 1, "amplitude": 4.0}),
        ((-0.5, 0.5), {}, {"duration": -500, "delay": 0.5, "times": 3, "amplitude": 2.0}),
        ((2,), {"delay": 1}, {"duration": 2000, "delay": 1.0, "times": 3, "amplitude": 2.0}),
    ],
)
def test_shake_event_payload(args, kwargs, payload):
    pane = Recording(Leaf("x"), "p")
    kind, name, got = pane.create_shake_event(*args, **kwargs)
    assert (kind, name) == ("built", "shake") and same_json(got, payload)
    assert [type(v) for v in got.values()] == [int, float, int, float]
    # the base's envelope
    assert JigglepaneCard(Leaf()).create_shake_event(*args, **kwargs) == {"event": "shake", "data": payload}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"times": "3"}, TypeError, r"^Argument 'times' has incorrect type \(expected int, got str\)$"),
        ({"times": None}, TypeError, r"^Argument 'times' has incorrect type \(expected int, got NoneType\)$"),
        ({"duration": "1.5"}, TypeError, r"real number"),
        ({"amplitude": None}, TypeError, r"real number"),
        ({"duration": "x", "times": "y"}, TypeError, r"real number"),  # converted in parameter order
        ({"duration": float("inf")}, OverflowError, "infinity"),
        ({"duration": float("nan")}, ValueError, "NaN"),
        ({"sway": 1}, TypeError, "unexpected keyword argument 'sway'"),
    ],
)
def test_shake_event_argument_errors(kwargs, error, message):
    pane = Recording(Leaf())
    with pytest.raises(error, match=message):
        pane.create_shake_event(**kwargs)


def test_supported_events_and_change_content():
    pane, group = JigglepaneCard(Leaf()), FetchclusterCard(Leaf("old"))
    assert pane.get_supported_events() == ["shake"] and pane.get_supported_events() is not pane.get_supported_events()
    assert group.get_supported_events() == ["changeContent"]

    new = BoxCard(Leaf("new"), name="b")
    event = group.create_change_content_event(new)
    assert event == {"event": "changeContent", "data": {"content": new.generate()}}
    assert group.create_change_content_event(fields=new) == event
    # the new card lives in the event only
    assert group.generate()["content"] == {"card": "Leaf", "data": {"name": "old"}}
    with pytest.raises(AttributeError):
        group.create_change_content_event(object())


# ------------------------------------------------------------ list cards --

@pytest.mark.parametrize("cls", [SequenceCard, CarouselCard])
def test_list_operations_act_on_the_held_list(cls):
    a, b, c, d = Leaf("a"), Leaf("b"), Leaf("c"), Leaf("d")
    held = [a, b]
    card = cls(held)
    card.insert(-1, c)
    assert held == [a, c, b]
    card.insert(100, d)
    card.append(a)
    card.extend((b,))
    assert held == [a, c, b, d, a, b] and card.fields is held
    assert card[1] is c and card[-1] is b
    assert card[0:2] == [a, c] and type(card[0:2]) is list
    card[1] = d
    card[0:2] = [b]
    assert held == [b, b, d, a, b]
    held.append(c)  # the caller's changes show in the next rendering
    assert len(card.generate()["content"]) == 6
    assert list(card) == held and c in card  # iteration by indexing
    with pytest.raises(IndexError):
        card[10]
    with pytest.raises(IndexError):
        card[10] = a

    empty = cls()
    empty.insert(0, a)
    assert empty.fields == [a]
    with pytest.raises(IndexError):
        cls()[0]


def test_list_cards_on_other_iterables():
    class Track(list):
        def append(self, item):
            super().append(("tracked", item))

    track = Track()
    SequenceCard(track).append(Leaf("x"))
    assert track == [("tracked", Leaf("x"))]

    frozen = SequenceCard((Leaf("x"), Leaf("y")), "s")
    assert frozen.generate()["content"] == [LEAF, {"card": "Leaf", "data": {"name": "y"}}]
    assert frozen.children() == [frozen, Leaf("x"), Leaf("y")]
    with pytest.raises(AttributeError):
        frozen.insert(0, Leaf())


def test_list_card_text_form_and_equality():
    assert repr(SequenceCard([Leaf("a"), Leaf("b")], "s", {"k": 1})) == "Sequence([Leaf(a),\nLeaf(b)])"
    assert repr(CarouselCard()) == "Carousel([])"
    assert repr(CarouselCard([Leaf("\udc80")])) == "Carousel([Leaf(\udc80)])"  # any text the elements give
    assert repr(BoxCard(CarouselCard([SequenceCard()]))) == "Box(Carousel([Sequence([])]))"
    assert repr(JigglepaneCard(Leaf("\udc80"))) == "JigglepaneCard(Leaf(\udc80))"
    assert CarouselCard(arrows=False).generate() == CarouselCard().generate()
    assert CarouselCard(arrows=False) != CarouselCard() and SequenceCard() == SequenceCard()


# ---------------------------------------------------------- alternatives --

def test_alternatives_select_and_render():
    a, b = Leaf("a"), Leaf("b")
    pick = EitherpickCard({"a": a, "b": b}, "a")
    produced = {}

    class Exact(Leaf):
        def generate(self):
            produced["out"] = {"mine": True}
            return produced["out"]

    pick["e"] = Exact("e")
    assert pick.variant == "a" and pick.generate() == {"card": "Leaf", "data": {"name": "a"}}
    pick.choose_variant("e")
    assert pick.generate() is produced["out"]  # the selected card's object itself
    pick.choose_variant(variant="b")
    assert pick.generate()["data"]["name"] == "b" and pick["a"] is a and pick.__getitem__(variant="a") is a

    pick.choose_variant("z")
    with pytest.raises(KeyError, match="'z'"):
        pick.generate()
    with pytest.raises(KeyError, match="'z'"):
        pick["z"]
    assert EitherpickCard({"a": a}, "b").variant == "b"  # accepted until rendered


class Text(str):
    pass


@pytest.mark.parametrize("value, got", [(1, "int"), (None, "NoneType"), (Text("a"), "Text")])
def test_alternatives_variant_must_be_text(value, got):
    pick = EitherpickCard({"a": Leaf("a")}, "a")
    message = f"Argument 'variant' has incorrect type (expected str, got {got})"
    for call in (pick.choose_variant, pick.__getitem__):
        with pytest.raises(TypeError) as e:
            call(value)
        assert str(e.value) == message
        assert bool(getattr(e.value, "__notes__", None)) is (got == "Text")
    assert pick.variant == "a"


def test_alternatives_children_and_clear_cover_hidden_variants():
    log = []
    a, x, n = Leaf("a", log), Leaf("x", log), Leaf("n", log)
    pick = EitherpickCard({"a": a, "b": SequenceCard([Leaf(None, log), x])}, "b")
    pick["n"] = n
    assert pick.variant == "b" and list(pick.fields) == ["a", "b", "n"]
    assert pick.children() == [a, x, n] and all(p is q for p, q in zip(pick.children(), [a, x, n]))
    pick.clear()
    assert log == ["a", None, "x", "n"] and pick.fields["n"] is n

    empty = EitherpickCard({}, "a")
    assert empty.children() == [] and empty.clear() is None
    with pytest.raises(KeyError):
        empty.generate()
    with pytest.raises(AttributeError):
        EitherpickCard(None, "a").children()
    assert not hasattr(EitherpickCard({}, "a"), "name")
