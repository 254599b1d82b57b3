# Types for the stub of quorvel.fields.containers.glidesheet (see scripts/gen-stubs.py).
from typing import Any

from quorvel.fields.card import Card


class GlidesheetCard:
    def generate(self) -> dict[str, Any]: ...

    def children(self) -> list[Card]: ...
