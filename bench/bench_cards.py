"""Rendering and walking card trees, in one run, as medians of interleaved
rounds (each round times every variant once, so the machine's noise hits
them alike):

- the landed C++ container cards against the same cards written as plain
  Python dataclasses (generate() and children() of a 1,000-card tree, and
  children() of 100 sequences nested in each other, where the cost per call
  of a container's own walk shows), and
  generate() against a flat loop that only builds the same output from
  values read beforehand: the dicts and lists alone, with no walk, as the
  interpreter builds them (a floor for both variants);
- the card base's default walks (generate(), children(), child_loc of cards
  that write none of their own) against hand-written ones, and the default
  children() of a 2,000-row table against a hand-written row walk;
- the same default walks of 1,000 cards of 64 classes made at run time
  against 1,000 cards of one class: what the walk remembers per class is
  kept in sets of two, so classes whose entries fall in one set (a few of
  64, as a rule) still find theirs.

    PYTHONPATH=src python bench/bench_cards.py [rounds]
"""

import dataclasses
import gc
import os
import statistics
import sys
import time
from dataclasses import dataclass, field
from typing import Optional

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads spinning beside the timings

from quorvel.fields.card import Card, InputCard, collect_child_loc
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard


# -- the container cards as plain Python dataclasses -------------------------

@dataclass
class Leaf(Card):
    text: str = "x"
    name: Optional[str] = None

    def generate(self):
        return {"card": "Leaf", "data": {"text": self.text, "name": self.name}}

    def children(self):
        return [self] if self.name is not None else []


@dataclass
class PyBox(Card):
    child: Card
    name: Optional[str] = None
    url: Optional[str] = None
    sx: Optional[dict] = field(default_factory=dict)

    def generate(self):
        return {"card": "BoxCard", "content": self.child.generate(),
                "data": {"name": self.name, "url": self.url, "sx": self.sx}}

    def children(self):
        return ([self] if self.name is not None else []) + self.child.children()


@dataclass
class PySequence(Card):
    fields: list = field(default_factory=list)
    name: Optional[str] = None
    sx: Optional[dict] = field(default_factory=dict)

    def generate(self):
        return {"card": "SequenceCard", "content": [f.generate() for f in self.fields],
                "data": {"name": self.name, "sx": self.sx}}

    def children(self):
        out = [self] if self.name is not None else []
        for f in self.fields:
            out += f.children()
        return out


@dataclass
class PyDrawer(Card):
    name: str
    child: Card
    title: Optional[str] = None
    icon: Optional[str] = None
    iconPosition: str = "start"
    anchor: str = "left"
    size: str = "md"
    sx: dict = field(default_factory=dict)

    def generate(self):
        return {"card": "DrawerCard", "content": self.child.generate(),
                "data": {"name": self.name, "title": self.title, "icon": self.icon,
                         "iconPosition": self.iconPosition, "anchor": self.anchor, "size": self.size,
                         "sx": self.sx}}

    def children(self):
        return [self] + self.child.children()


def container_tree(box, sequence, drawer):
    """100 columns of 10 cards: a drawer over 7 boxes and a one-card
    sequence around a leaf; 1,000 cards and 100 leaves in all, in one
    sequence."""
    columns = []
    for i in range(100):
        card = sequence([Leaf(name=f"leaf{i}")], name=f"s{i}")
        for d in range(7):
            card = box(card, name=f"b{i}_{d}", sx={"padding": d})
        columns.append(drawer(f"d{i}", card))
    return sequence(columns, name="root")


def nested_sequences(sequence, depth=100):
    """`depth` named sequences, each holding the next; the last holds a leaf."""
    card = sequence([Leaf(name="leaf")], name=f"s{depth}")
    for i in range(depth - 1, 0, -1):
        card = sequence([card], name=f"s{i}")
    return card


def output_alone(tree):
    """A function building tree.generate()'s output (a container_tree of
    the Python cards) from values read beforehand: every dict and list the
    walk returns, built as the interpreter builds them, and nothing else."""
    columns = []
    for drawer in tree.fields:
        boxes, card = [], drawer.child
        while isinstance(card, PyBox):
            boxes.append((card.name, card.url, card.sx))
            card = card.child
        leaf = card.fields[0]
        columns.append(((drawer.name, drawer.title, drawer.icon, drawer.iconPosition, drawer.anchor, drawer.size,
                         drawer.sx), boxes[::-1], (card.name, card.sx), (leaf.text, leaf.name)))
    root_name, root_sx = tree.name, tree.sx

    def build():
        content = []
        for (name, title, icon, position, anchor, size, sx), boxes, (seq_name, seq_sx), (text, leaf_name) in columns:
            out = {"card": "SequenceCard", "content": [{"card": "Leaf", "data": {"text": text, "name": leaf_name}}],
                   "data": {"name": seq_name, "sx": seq_sx}}
            for box_name, url, box_sx in boxes:
                out = {"card": "BoxCard", "content": out, "data": {"name": box_name, "url": url, "sx": box_sx}}
            content.append({"card": "DrawerCard", "content": out,
                            "data": {"name": name, "title": title, "icon": icon, "iconPosition": position,
                                     "anchor": anchor, "size": size, "sx": sx}})
        return {"card": "SequenceCard", "content": content, "data": {"name": root_name, "sx": root_sx}}

    return build


# -- cards that write no walk of their own, and hand-written twins -----------

@dataclass
class DefaultInput(InputCard):
    name: Optional[str] = None
    value: str = ""
    sx: dict = field(default_factory=dict)


@dataclass
class DefaultBox(Card):
    child: Card
    name: Optional[str] = None
    url: Optional[str] = None
    sx: dict = field(default_factory=dict)


@dataclass
class HandInput(InputCard):
    name: Optional[str] = None
    value: str = ""
    sx: dict = field(default_factory=dict)

    def generate(self):
        return {"card": "HandInput", "data": {"name": self.name, "value": self.value, "sx": self.sx}}

    def children(self):
        return [self] if self.name is not None else []


@dataclass
class HandBox(Card):
    child: Card
    name: Optional[str] = None
    url: Optional[str] = None
    sx: dict = field(default_factory=dict)

    def generate(self):
        return {"card": "HandBox", "data": {"child": self.child.generate(), "name": self.name,
                                            "url": self.url, "sx": self.sx}}

    def children(self):
        return ([self] if self.name is not None else []) + self.child.children()


def default_tree(box, leaf):
    columns = []
    for i in range(100):
        card = leaf(name=f"in{i}")
        for d in range(9):
            card = box(card, name=f"b{i}_{d}", sx={"padding": d})
        columns.append(card)
    return columns


def class_mix(classes, cards=1000):
    """`cards` cards of `classes` dataclass card classes made now, in turn,
    each holding an input card."""
    made = [dataclasses.make_dataclass(f"Made{i}", [("name", Optional[str], None), ("child", Card, None),
                                                     ("sx", dict, field(default_factory=dict))], bases=(Card,))
            for i in range(classes)]
    return [made[i % classes](name=f"c{i}", child=DefaultInput(name=f"in{i}")) for i in range(cards)]


def hand_child_loc(columns):
    loc = {}
    for column in columns:
        for card in column.children():
            if isinstance(card, InputCard):
                loc[card.name] = card
    return loc


class HandTable:
    def __init__(self, rows):
        self.name, self.rows = "t", rows

    def children(self):
        out = [self]
        for row in self.rows:
            for cell in row:
                if type(cell) is not str:
                    out += cell.children()
        return out


def interleaved(variants, rounds, calls=1, collector=True):
    """Median seconds per call of each variant over `rounds` interleaved
    rounds; each round times `calls` calls in a row after a full collection,
    with the cyclic collector running or (collector=False) paused."""
    times = {name: [] for name in variants}
    for _ in range(rounds):
        for name, fn in variants.items():
            gc.collect()
            if not collector:
                gc.disable()
            start = time.perf_counter()
            for _ in range(calls):
                fn()
            times[name].append((time.perf_counter() - start) / calls)
            gc.enable()
    return {name: statistics.median(ts) for name, ts in times.items()}


def compare(title, variants, rounds):
    """One call per round right after gc.collect() (caches cold: the
    collector has just swept every object), 20 calls in a row (warm: a
    server rendering its pages) and the same with the collector paused, as
    timeit runs (the walk's own cost: the collector's passes over the new
    objects cost both variants the same). Ratios are to the last variant."""
    *others, (ref, _) = variants.items()
    for label, calls, collector in (("cold", 1, True), ("warm", 20, True), ("warm, gc paused", 20, False)):
        t = interleaved(variants, rounds, calls, collector)
        times = "  ".join(f"{name} {t[name] * 1e6:9.2f} us" for name in variants)
        ratios = "  ".join(f"ratio {name}/{ref} {t[name] / t[ref]:.2f}" for name, _ in others)
        print(f"{title + ' ' + label:40s} {times}  {ratios}")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 41
    cpp = container_tree(BoxCard, SequenceCard, DrawerCard)
    py = container_tree(PyBox, PySequence, PyDrawer)
    alone = output_alone(py)
    assert cpp.generate() == py.generate() == alone()
    assert [c.name for c in cpp.children()] == [c.name for c in py.children()]
    print("Container cards (1,000-card tree), C++ against Python dataclasses (and generate()'s output alone):")
    compare("generate()", {"C++": cpp.generate, "output alone": alone, "Python": py.generate}, rounds)
    compare("children()", {"C++": cpp.children, "Python": py.children}, rounds)
    deep_cpp, deep_py = nested_sequences(SequenceCard), nested_sequences(PySequence)
    assert [c.name for c in deep_cpp.children()] == [c.name for c in deep_py.children()]
    compare("children() of 100 nested sequences", {"C++": deep_cpp.children, "Python": deep_py.children}, rounds)

    default, hand = default_tree(DefaultBox, DefaultInput), default_tree(HandBox, HandInput)
    assert [c.name for col in default for c in col.children()] == [c.name for col in hand for c in col.children()]
    assert list(collect_child_loc(SequenceCard(default))) == list(hand_child_loc(hand))
    rows = [[f"r{i}", f"c{i}", str(i)] for i in range(2000)]
    table, hand_table = TableCard("t", rows=rows), HandTable(rows)
    assert table.children() == [table] and hand_table.children() == [hand_table]
    print("Default walks of the card base (1,000 cards), against hand-written ones:")
    compare("generate()", {"default": lambda: [c.generate() for c in default],
                           "hand": lambda: [c.generate() for c in hand]}, rounds)
    compare("children()", {"default": lambda: [c.children() for c in default],
                           "hand": lambda: [c.children() for c in hand]}, rounds)
    compare("child_loc", {"default": lambda: [collect_child_loc(c) for c in default],
                          "hand": lambda: hand_child_loc(hand)}, rounds)
    compare("children() of a 2,000-row table", {"default": table.children, "hand": hand_table.children}, rounds)

    many, one = class_mix(64), class_mix(1)
    print("Default walks of 1,000 cards of 64 classes, against 1,000 cards of one class:")
    compare("generate()", {"64 classes": lambda: [c.generate() for c in many],
                           "one class": lambda: [c.generate() for c in one]}, rounds)
    compare("children()", {"64 classes": lambda: [c.children() for c in many],
                           "one class": lambda: [c.children() for c in one]}, rounds)


if __name__ == "__main__":
    main()
