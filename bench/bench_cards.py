"""Rendering and walking a card tree: C++ wrapper cards against the same
cards written as plain Python dataclasses, in one run.

    PYTHONPATH=src python bench/bench_cards.py
"""

import timeit
from dataclasses import dataclass, field
from typing import Optional

from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard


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


def chain(box, depth, width):
    return [box_chain(box, depth, i) for i in range(width)]


def box_chain(box, depth, i):
    card = Leaf(name=f"leaf{i}")
    for d in range(depth):
        card = box(card, name=f"b{i}_{d}")
    return card


def main():
    depth, width = 10, 100  # 1,000 boxes
    cpp, py = chain(BoxCard, depth, width), chain(PyBox, depth, width)
    assert [c.generate() for c in cpp] == [c.generate() for c in py]
    for what, fn in (("generate", lambda cards: [c.generate() for c in cards]),
                     ("children", lambda cards: [c.children() for c in cards])):
        t_cpp = min(timeit.repeat(lambda: fn(cpp), number=20, repeat=5))
        t_py = min(timeit.repeat(lambda: fn(py), number=20, repeat=5))
        print(f"{what:9s} 1000 boxes: C++ {t_cpp / 20 * 1e3:7.3f} ms  Python {t_py / 20 * 1e3:7.3f} ms  "
              f"ratio C++/Python {t_cpp / t_py:.2f}")


if __name__ == "__main__":
    main()
