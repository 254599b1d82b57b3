# Types for the stub of quorvel.fields.containers.fab (see scripts/gen-stubs.py).
from typing import Any


class FABCard:
    def generate(self) -> dict[str, Any]: ...
