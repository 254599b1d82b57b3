"""A small quorvel page: a box holding a tooltip holding a pinned pane."""

import json
from dataclasses import dataclass

from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.tooltip import TooltipCard


@dataclass
class Greeting(Card):
    text: str = "Hello from quorvel"
    name: str = "greeting"


fields = BoxCard(
    TooltipCard(PinnedpaneCard(Greeting(), offset_top=24), comment="Cards nest inside cards"),
    name="root",
    sx={"padding": "16px"},
)

if __name__ == "__main__":
    print(json.dumps(fields.generate(), indent=2))
