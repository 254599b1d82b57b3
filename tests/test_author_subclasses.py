"""Cards subclassed the way authors do, one family per row: a dataclass that
adds a field and extends the card's methods through super(), or a subclass
that adds nothing.  The subclass's JSON is its base's with the added fields
last, under the base's card name (a button sends its own class name), and
the base's other methods work on it unchanged."""

import dataclasses
import json
from dataclasses import dataclass
from typing import Optional

import pandas as pd
import pytest

from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.card import Card
from quorvel.fields.common.lazy import LazyCard
from quorvel.fields.common.rtsp import RTSPCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.jigglepane import JigglepaneCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard


@dataclass
class Leaf(Card):
    name: Optional[str] = None

    def generate(self):
        return {"card": "Leaf", "data": {"name": self.name}}

    def __repr__(self):
        return f"Leaf({self.name})"


def same_json(out, expected):
    """Equal, and with every mapping's keys in the same order."""
    return json.dumps(out) == json.dumps(expected)


@dataclass
class TitledSequence(SequenceCard):
    title: str = "Steps"

    def generate(self):
        out = super().generate()
        out["data"]["title"] = self.title
        return out

    def children(self):
        return ["head"] + super().children()


def titled_sequence(cls):
    return cls([Leaf("a")], "s", **({"title": "T"} if cls is TitledSequence else {}))


def sequence_extends_its_walks(seq):
    a = seq.fields[0]
    assert same_json(seq.generate(), {"card": "SequenceCard", "content": [{"card": "Leaf", "data": {"name": "a"}}],
                                      "data": {"name": "s", "sx": {}, "title": "T"}})
    assert seq.children() == ["head", seq, a]
    seq.append(Leaf("b"))
    assert seq[1].name == "b" and len(seq.generate()["content"]) == 2


@dataclass(repr=False)  # keeps the pane's own text form
class QuietPane(JigglepaneCard):
    pass


def pane_keeps_its_text_and_events(pane):
    seq = pane.child
    assert repr(pane) == "JigglepaneCard(" + repr(seq) + ")"
    assert pane.children()[:2] == [pane, "head"]
    assert pane.create_shake_event(times=2.5)["data"]["times"] == 2


@dataclass
class LinkedTable(TableCard):
    caption: str = "Results"

    def generate(self):
        out = super().generate()
        out["data"]["caption"] = self.caption
        return out

    def create_add_row_event(self, row, url=None):
        return super().create_add_row_event([cell.upper() for cell in row], url)


def linked_table(cls):
    table = cls("t", rows=[["a"]])
    table.set_df(pd.DataFrame({"x": [1.5]}))
    return table


def table_reads_frames_and_extends_events(table):
    assert table.generate()["data"]["rows"] == [["1.5"]]
    assert table.create_add_row_event(["a"])["data"]["row"] == ["A"]


@dataclass
class PlainDrawer(DrawerCard):
    pass


@dataclass
class Lazier(LazyCard):
    note: str = "n"

    def generate(self):
        out = super().generate()
        out["data"]["note"] = self.note
        return out


def lazy_walks_and_names(card):
    assert card.children() == [card, Leaf("x")] and card.create_update_event({})["event"] == "update"
    assert Lazier(Leaf()).name != Lazier(Leaf()).name


class Camera(RTSPCard):  # not a dataclass: its own constructor
    def __init__(self, name, url):
        super().__init__(name, {"border": "0"})
        self.url = url

    def set_output(self, data):
        super().set_output(self.url + data)


def camera(cls):
    cam = cls("cam", "rtsp://host/")
    cam.set_output("1")
    return cam


def camera_outputs_and_copies(cam):
    assert cam.generate() == {"card": "RTSPCard", "data": {"name": "cam", "src": "rtsp://host/1",
                                                           "sx": {"border": "0"}}}
    copy = cam.copy()
    copy.extra = 1
    assert copy.src == cam.src and not hasattr(cam, "extra")


@dataclass
class LinkBox(BoxCard):
    target: str = "_blank"

    def generate(self):
        out = super().generate()
        out["data"]["target"] = self.target
        return out


def link_box_data(box):
    assert box.generate()["data"] == {"name": None, "url": "/a", "sx": {}, "target": "_blank"}


@dataclass
class Plain(BoxCard):
    pass


@dataclasses.dataclass
class ConfirmCard(SendtriggerCard):
    question: str = "Sure?"

    def parse(self, data):
        return "confirmed " + super().parse(data)


def button_sends_its_class_name_and_parses(card):
    assert card.generate() == {"card": "ConfirmCard", "data": {
        "name": "ok", "title": "ok", "iconUrl": None, "iconPosition": "end", "marker": "ok", "sx": {},
        "question": "Sure?"}}
    assert card.parse(3) == "confirmed 3"


def nothing_more(card):
    pass


# subclass, how to build it (or its base) -> the card name it sends, what else holds
CASES = {
    "sequence": (TitledSequence, titled_sequence, "SequenceCard", sequence_extends_its_walks),
    "jigglepane": (QuietPane, lambda cls: cls(titled_sequence(TitledSequence), "q"), "JigglepaneCard",
                   pane_keeps_its_text_and_events),
    "table": (LinkedTable, linked_table, "TableCard", table_reads_frames_and_extends_events),
    "drawer": (PlainDrawer, lambda cls: cls("d", Leaf()), "DrawerCard", nothing_more),
    "lazy": (Lazier, lambda cls: cls(Leaf("x"), "l"), "LazyCard", lazy_walks_and_names),
    "rtsp": (Camera, camera, "RTSPCard", camera_outputs_and_copies),
    "box": (LinkBox, lambda cls: cls(Leaf("x"), url="/a"), "BoxCard", link_box_data),
    "box, plain": (Plain, lambda cls: cls(Leaf()), "BoxCard", nothing_more),
    "button": (ConfirmCard, lambda cls: cls("ok", icon_position="end"), "ConfirmCard",
               button_sends_its_class_name_and_parses),
}


@pytest.mark.parametrize("cls, make, card_name, then", CASES.values(), ids=CASES.keys())
def test_author_subclasses(cls, make, card_name, then):
    (base,) = cls.__bases__
    added = list(cls.__dict__.get("__annotations__", {}))  # the fields the subclass declares
    if dataclasses.is_dataclass(cls):
        assert [f.name for f in dataclasses.fields(cls)] == [f.name for f in dataclasses.fields(base)] + added
    card, original = make(cls), make(base)
    out = card.generate()
    assert out["card"] == card_name
    assert list(out["data"]) == list(original.generate()["data"]) + added
    assert [out["data"][name] for name in added] == [getattr(card, name) for name in added]
    then(card)
