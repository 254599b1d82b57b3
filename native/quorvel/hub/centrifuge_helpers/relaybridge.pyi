# Types for the stub of quorvel.hub.centrifuge_helpers.relaybridge (see scripts/gen-stubs.py).
from typing import Any


class SIOLikeWrapper:
    async def emit(self, name: str, data: Any, to=...) -> Any: ...
