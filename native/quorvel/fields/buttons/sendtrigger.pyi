# Types for the stub of quorvel.fields.buttons.sendtrigger (see scripts/gen-stubs.py).
from typing import Any


class SendtriggerCard:
    def __post_init__(self) -> None: ...

    def parse(self, data: Any) -> Any: ...
