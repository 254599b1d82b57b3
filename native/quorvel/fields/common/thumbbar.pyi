# Types for the stub of quorvel.fields.common.thumbbar (see scripts/gen-stubs.py).
from typing import Any

from quorvel.fields.card import Card


class Link:
    def __post_init__(self) -> None: ...


class ThumbbarCard:
    def add_link(self, link) -> None: ...

    def clear(self) -> None: ...

    def set_output(self, data: Any) -> None: ...

    def generate(self) -> dict[str, Any]: ...

    def children(self) -> list[Card]: ...
