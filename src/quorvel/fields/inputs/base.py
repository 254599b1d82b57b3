"""Base of the plain-class input fields (file and tuple inputs)."""

from __future__ import annotations

import copy as _copy
from typing import Any

from ..card import collect_child_loc, default_children, nested_cards

__all__ = ["InputField"]


class InputField:
    """An input that is a plain class rather than a record.

    Stores ``name`` (the form field that carries the value) and ``optional``
    (whether the user may switch the field off).  Subclasses write their own
    constructor (calling this one first), ``generate()`` and ``parse(data)``.
    Equality is identity.
    """

    def __init__(self, name: str | None, optional: bool = False):
        self.name = name
        self.optional = optional

    def children(self) -> list:
        """The field itself when its ``name`` is not None, then the cards held
        in its attributes."""
        return default_children(self)

    def clear(self) -> None:
        """Forwarded to the cards held in the attributes; nothing else."""
        for card in nested_cards(self):
            card.clear()

    def set_output(self, data: Any) -> None:
        """Inputs show no output: ignored."""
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
