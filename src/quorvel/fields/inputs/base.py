"""Base of the plain-class input fields (file and tuple inputs), and the error
with which every input card of the package refuses a posted value.

A value that an input card cannot take (text where a file belongs, a line
that is no number, JSON that does not decode) is the client's fault, not the
server's: the card raises its error marked as an ``InvalidFormValue``, and the
server answers it with status 400 instead of a server error.  A marked error
is still of the kind the card has always raised, with the same message.
"""

from __future__ import annotations

import weakref

from ..card import PlainField

__all__ = ["InputField", "InvalidFormValue"]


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


class InvalidFormValue(ValueError):
    """A posted value that an input card refused: nothing but the value is
    wrong.  ``field`` is the name of the form field (the card's ``name``).

    The server answers it with status 400 and the detail "field: message",
    as it answers a typed field that fails validation, and logs nothing.
    """

    field: str | None = None

    @classmethod
    def mark(cls, error: BaseException, field: str | None) -> InvalidFormValue:
        """``error``, raised by a card for the posted field ``field``, marked as
        the value's fault: an error of its own class that is an
        ``InvalidFormValue`` too, with the same arguments, attributes,
        traceback and cause (an error marked already is kept, now naming
        ``field``; one whose class cannot be rebuilt from its arguments
        becomes a plain ``InvalidFormValue`` with its text, caused by it)."""
        if isinstance(error, cls):
            marked = error
        else:
            try:
                kind = _marked_kind(type(error))
                # rebuilt as copy.copy() rebuilds an exception
                _, args, *state = error.__reduce__()
                marked = kind(*args)
                if state and state[0]:
                    marked.__dict__.update(state[0])
            except Exception:  # a class that cannot be rebuilt: its text, and itself as the cause
                marked = cls(str(error))
                marked.__cause__ = error
            else:
                marked.__cause__ = error.__cause__
                marked.__context__ = error.__context__
                marked.__suppress_context__ = error.__suppress_context__
                marked.__traceback__ = error.__traceback__
        marked.field = field
        return marked


# error class -> its subclass that is an InvalidFormValue as well, while that
# subclass lives (a marked error of it, or another class, holds it): the
# marked class holds its error class as a base, so a weak key alone would keep
# both for ever, and error classes made at run time would pile up.
_MARKED: weakref.WeakValueDictionary[type, type] = weakref.WeakValueDictionary({ValueError: InvalidFormValue})


def _marked_kind(kind: type) -> type:
    marked = _MARKED.get(kind)
    if marked is None:
        def __reduce__(self):
            # pickled as the error class it marks, and marked again where it
            # is read (the marked class is made at run time: no name finds
            # it), with every attribute (``field`` too, which the reduction
            # of an error class with its own leaves out)
            args = super(marked, self).__reduce__()[1]
            return (_remarked, (kind, args), vars(self))

        marked = type(kind.__name__, (InvalidFormValue, kind), {
            "__module__": __name__,
            "__qualname__": f"InvalidFormValue[{kind.__qualname__}]",
            "__doc__": f"A {kind.__name__} that refused a posted value (see InvalidFormValue).",
            "__reduce__": __reduce__,
        })
        _MARKED[kind] = marked
    return marked


def _remarked(kind: type, args: tuple) -> InvalidFormValue:
    """An error of the marked class of ``kind``, made from ``args``."""
    return _marked_kind(kind)(*args)
