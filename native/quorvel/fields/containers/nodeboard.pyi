# Types for the stub of quorvel.fields.containers.nodeboard (see scripts/gen-stubs.py).
from typing import Any


class NodeType:
    def to_dict(self, encode_json: bool = ...): ...


class Node:
    def set_handles(self, handles) -> None: ...

    def get_handles(self) -> list[Handle] | None: ...


class NodeboardCard:
    def __post_init__(self) -> None: ...

    def generate(self) -> dict[str, Any]: ...

    def parse(self, data: str) -> dict[str, list[Any]]: ...
