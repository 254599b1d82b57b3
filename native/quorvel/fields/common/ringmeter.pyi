# Types for the stub of quorvel.fields.common.ringmeter (see scripts/gen-stubs.py).
from typing import Any


class RingmeterCard:
    def update(self, value: int) -> dict[str, Any]: ...

    def create_update_event(self, value: int) -> dict[str, Any]: ...

    def get_supported_events(self) -> list[str]: ...
