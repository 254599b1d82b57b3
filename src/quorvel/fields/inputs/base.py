"""Base of the plain-class input fields (file and tuple inputs)."""

from __future__ import annotations

from ..card import PlainField

__all__ = ["InputField"]


class InputField(PlainField):
    """An input that is a plain class rather than a record.

    Stores ``name`` (the form field that carries the value) and ``optional``
    (whether the user may switch the field off).  Subclasses write their own
    constructor (calling this one first), ``generate()`` and ``parse(data)``.
    Equality is identity; inputs show no output (``set_output`` is ignored).
    """

    def __init__(self, name: str | None, optional: bool = False):
        super().__init__(name)
        self.optional = optional
