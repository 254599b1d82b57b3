"""Base of the plain-class output fields (the stream output)."""

from __future__ import annotations

import copy as _copy
from typing import Any

from ..card import collect_child_loc, default_children, nested_cards

__all__ = ["OutputField"]


class OutputField:
    """An output that is a plain class rather than a record.

    Stores ``name``; subclasses write their own constructor (calling this one
    first), ``generate()``, ``set_output(data)`` and ``clear()``.  Equality is
    identity.
    """

    def __init__(self, name: str | None):
        self.name = name

    def children(self) -> list:
        """The field itself when its ``name`` is not None, then the cards held
        in its attributes."""
        return default_children(self)

    def clear(self) -> None:
        """Forwarded to the cards held in the attributes; nothing else."""
        for card in nested_cards(self):
            card.clear()

    def set_output(self, data: Any) -> None:
        """The base shows nothing: ignored.  Output fields override this."""
        return None

    def copy(self):
        """A separate field of the same class with the same attributes."""
        return _copy.copy(self)

    def get_supported_events(self) -> list:
        return []

    @property
    def child_loc(self) -> dict:
        """Form field name -> input card of this subtree."""
        return collect_child_loc(self)

    def __repr__(self) -> str:
        return "%s(%s)" % (type(self).__name__, self.name)
