# Types for the stub of quorvel.fields.common.rtsp (see scripts/gen-stubs.py).
from typing import Any


class RTSPCard:
    def set_output(self, data) -> None: ...

    def clear(self) -> None: ...

    def generate(self) -> dict[str, Any]: ...
