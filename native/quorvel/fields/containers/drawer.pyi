# Types for the stub of quorvel.fields.containers.drawer (see scripts/gen-stubs.py).
from typing import Any


class DrawerCard:
    def generate(self) -> dict[str, Any]: ...
