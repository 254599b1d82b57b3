# Types for the stub of quorvel.fields.containers.fetchcluster (see scripts/gen-stubs.py).
from typing import Any

from quorvel.fields.card import Card


class FetchclusterCard:
    def generate(self) -> dict[str, Any]: ...

    def children(self) -> list[Card]: ...

    def get_supported_events(self) -> list[str]: ...

    def create_change_content_event(self, fields) -> dict[str, Any]: ...
