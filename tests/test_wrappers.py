"""The single-child wrapper cards: box, pinned pane, tooltip."""

import dataclasses
import inspect
import json
import typing
from dataclasses import dataclass
from typing import Optional

import pytest

import quorvel._testing as testing
from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.tooltip import TooltipCard


@dataclass
class Leaf(Card):
    name: Optional[str] = None
    cleared: int = 0

    def generate(self):
        return {"card": "Leaf", "data": {"name": self.name}}

    def clear(self):
        self.cleared += 1
        return "ignored"

    def __repr__(self):
        return f"Leaf({self.name})"


LEAF = {"card": "Leaf", "data": {"name": "x"}}


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda c: BoxCard(c), {"card": "BoxCard", "content": LEAF, "data": {"name": None, "url": None, "sx": {}}}),
        (lambda c: BoxCard(c, "b", "/go", {"color": "red"}),
         {"card": "BoxCard", "content": LEAF, "data": {"name": "b", "url": "/go", "sx": {"color": "red"}}}),
        (lambda c: PinnedpaneCard(c, offset_top="5em"),
         {"card": "PinnedpaneCard", "content": LEAF,
          "data": {"name": None, "offsetTop": "5em", "offsetBottom": 10, "sx": {}}}),
        (lambda c: TooltipCard(c, "hint", "sideways", "t", {"tooltip": {"color": "blue"}}),
         {"card": "TooltipCard", "content": LEAF,
          "data": {"name": "t", "comment": "hint", "placement": "sideways", "sxMap": {"tooltip": {"color": "blue"}}}}),
    ],
)
def test_card_json_keys_and_order(make, expected):
    out = make(Leaf("x")).generate()
    assert out == expected
    assert list(out) == list(expected) and list(out["data"]) == list(expected["data"])
    json.dumps(out)


@pytest.mark.parametrize(
    "cls, fields",
    [
        (BoxCard, [("child", "Card"), ("name", "Optional[str]"), ("url", "Optional[str]"), ("sx", "Optional[dict]")]),
        (PinnedpaneCard, [("child", "Card"), ("name", "Optional[str]"), ("offset_top", "int"),
                          ("offset_bottom", "int"), ("sx", "Optional[dict]")]),
        (TooltipCard, [("child", "Card"), ("comment", "str"),
                       ("placement", "Literal['top-start', 'top', 'top-end', 'bottom-start', 'bottom', 'bottom-end', "
                                     "'left-start', 'left', 'left-end', 'right-start', 'right', 'right-end']"),
                       ("name", "Optional[str]"),
                       ("sxMap", "Optional[Dict[Literal['content', 'tooltip'], Dict[str, str]]]")]),
    ],
)
def test_annotation_texts(cls, fields):
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == fields
    # the texts resolve against the card's own module (Card, typing names)
    hints = typing.get_type_hints(cls)
    assert list(hints) == [name for name, _ in fields] and hints["child"] is Card


def test_fields_defaults_and_signatures():
    assert list(inspect.signature(PinnedpaneCard).parameters) == ["child", "name", "offset_top", "offset_bottom", "sx"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'comment'"):
        TooltipCard(Leaf())
    a, b = BoxCard(Leaf()), BoxCard(Leaf())
    a.sx["k"] = 1
    assert b.sx == {} and b.generate()["data"]["sx"] == {}
    assert BoxCard(Leaf(), sx=None).generate()["data"]["sx"] is None
    assert a == BoxCard(Leaf(), sx={"k": 1}) and a != b


def test_values_are_shared_not_copied():
    box = BoxCard(Leaf())
    first = box.generate()
    first["data"]["sx"]["color"] = "red"
    assert box.sx == {"color": "red"} and box.generate() == first and box.generate() is not first


def test_children_clear_and_text_form():
    leaf = Leaf("x")
    tip = TooltipCard(leaf, "c", name="")
    box = BoxCard(tip, name="b")
    assert box.children() == [box, tip, leaf]
    assert BoxCard(Leaf()).children() == []
    assert PinnedpaneCard(leaf).children() == [leaf]
    assert box.clear() is None and leaf.cleared == 1
    assert box.child is tip and tip.child is leaf
    assert repr(box) == "Box(Tooltip(Leaf(x)))" and repr(PinnedpaneCard(leaf)) == "Pinnedpane(Leaf(x))"

    class NotAList(Card):
        def children(self):
            return ("tuple",)

    with pytest.raises(TypeError):
        BoxCard(NotAList(), name="n").children()
    with pytest.raises(AttributeError):
        BoxCard(object()).generate()


@pytest.mark.parametrize(
    "fmt, text",
    [
        ("Odd<%s> é", "Odd<Leaf(x)> é"),
        ("Odd()", None),  # no place for the child
        ("Odd(%s, %s)", None),
        ("Odd(%r)", None),
        ("50% Odd(%s)", None),
    ],
)
def test_text_form_format_checked_when_the_class_is_made(fmt, text):
    if text is None:
        with pytest.raises(ValueError, match=r"OddCard: the text form .* must hold one %s"):
            testing.wrapper_card("OddCard", fmt)
    else:
        assert repr(testing.wrapper_card("OddCard", fmt)(Leaf("x"))) == text

