"""Base of the plain-class output fields (the stream output)."""

from __future__ import annotations

from ..card import PlainField

__all__ = ["OutputField"]


class OutputField(PlainField):
    """An output that is a plain class rather than a record.

    Stores ``name``; subclasses write their own constructor (calling this one
    first), ``generate()``, ``set_output(data)`` and ``clear()``.  Equality is
    identity.
    """
