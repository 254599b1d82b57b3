"""Edge cases of the untyped server paths: the start-up listing writes every
name as its text form."""

from dataclasses import dataclass, field
from typing import Any

import pytest

from quorvel.async_page import AsyncPage
from quorvel.fields.card import Card
from quorvel.rapidsite import Web


class Shown:
    """A name whose text form differs from what format() makes of it."""

    def __str__(self):
        return "shown"

    def __format__(self, spec):
        return "formatted"

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return isinstance(other, Shown)


@dataclass
class Live(Card):
    name: Any = None
    events: list = field(default_factory=list)

    def get_supported_events(self):
        return list(self.events)


class LivePage(AsyncPage):
    def __init__(self, card):
        super().__init__()
        self.card = card

    def get_io_cards(self):
        return [self.card]


@pytest.mark.parametrize("name, events, lines", [
    ("box1", ["shake"], ["(IO) quorshake_box1"]),
    (None, ["shake"], ["(IO) quorshake_None"]),
    ("box1", [Shown()], ["(IO) quorshown_box1"]),
    (Shown(), ["a", "b"], ["(IO) quora_shown", "(IO) quorb_shown"]),
])
def test_io_listing_writes_text_forms(name, events, lines, capsys):
    Web({"/": LivePage(Live(name=name, events=events))}, disable_serving=True, serving_url="")
    assert capsys.readouterr().err.splitlines() == ["Registered Ajax:", "Registered IO events:", *lines]
