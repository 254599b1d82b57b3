# Types for the stub of quorvel.fields.common.tuple (see scripts/gen-stubs.py).
from typing import Any, Callable, Sequence


class TupleCard:
    def __init__(self, name: str | None, types: Sequence[Callable[[str], Any]], optional: bool = ...,
                 sx: dict[str, Any] | None = ...) -> None: ...

    def generate(self) -> dict[str, Any]: ...

    def parse(self, data: Any) -> tuple[Any, ...] | None: ...
