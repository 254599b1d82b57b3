# Types for the stub of quorvel.fields.containers.pinnedpane (see scripts/gen-stubs.py).
from typing import Any

from quorvel.fields.card import Card


class PinnedpaneCard:
    def generate(self) -> dict[str, Any]: ...

    def children(self) -> list[Card]: ...

    def clear(self) -> None: ...

    def __repr__(self) -> str: ...
