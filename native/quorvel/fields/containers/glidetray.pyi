# Types for the stub of quorvel.fields.containers.glidetray (see scripts/gen-stubs.py).
from typing import Any

from quorvel.fields.card import Card


class GlidetrayCard:
    def generate(self) -> dict[str, Any]: ...

    def children(self) -> list[Card]: ...
