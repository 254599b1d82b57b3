# Types for the stub of quorvel.fields.containers.splitpane (see scripts/gen-stubs.py).
from typing import Any


class SplitpaneCard:
    def generate(self) -> dict[str, Any]: ...
