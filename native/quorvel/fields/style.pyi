# Types for the stub of quorvel.fields.style (see scripts/gen-stubs.py).
from typing import Any


class QuorStyle:
    def to_dict(self) -> dict[str, dict[str, Any]]: ...

    def register(cls, field: Any) -> None: ...

    def get_style_components(field: Any) -> list[tuple[str, QuorStyleComponent]]: ...
