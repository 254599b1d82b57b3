"""Base classes of all cards.

Cards are ``@dataclass`` records (many of them built in C++ with ``type()`` and
``dataclasses.dataclass``).  The bases therefore declare no dataclass fields
and no class attributes that could be mistaken for field defaults (no
``name = None``): a card whose first field is required must stay valid.

The tree operations reach "card-valued fields": a field (or, for a card that
is not a dataclass, a public instance attribute) that holds a card, or a list,
tuple or mapping with cards anywhere inside it.  Anything whose type has a
callable ``children`` counts as a card, so the field bases of
``quorvel.fields.inputs.base`` / ``quorvel.fields.outputs.base`` and cards
from C++ modules are found the same way.
"""

from __future__ import annotations

import copy as _copy
import dataclasses
import functools
import sys
from collections.abc import Mapping
from typing import Any

from . import _walk

__all__ = ["Card", "InputCard", "PlainField", "camel_case", "collect_child_loc"]


# The JSON key of a field or argument name (use_loader -> useLoader): the
# runtime's rule, which the C++ cards and the item records' to_dict() use too.
camel_case = functools.lru_cache(maxsize=4096)(_walk.camel_case)


# What a value's type says about the cards it may hold: a card, a list or
# tuple, a mapping, or nothing to look into.  Exact built-in scalars never
# hold cards and are skipped before any lookup.
#
# The rules below are answered afresh on every call; the native walk
# remembers their answers per type under the type's version tag, which any
# change to the class or its bases replaces (a method assigned later, a new
# base, @dataclass applied again with new fields).  A cache here keyed on the
# class alone would keep a class's first answer through such a change.
_NOTHING, _CARD, _SEQUENCE, _MAPPING = 0, 1, 2, 3


def _kind_of(tp: type) -> int:
    if not issubclass(tp, type) and callable(getattr(tp, "children", None)):
        return _CARD
    if issubclass(tp, (list, tuple)):
        return _SEQUENCE
    if issubclass(tp, Mapping):
        return _MAPPING
    return _NOTHING


def _is_card(value: Any) -> bool:
    return _kind_of(type(value)) == _CARD


def _field_items(obj: Any) -> list[tuple[str, Any]]:
    """(name, value) of the card's public fields, in declaration order.

    Names starting with "_" are private and skipped.  Dataclass cards: their
    dataclass fields.  Other cards: their instance attributes in assignment
    order (a ``child_loc`` map set on the card is skipped too).
    """
    cls = type(obj)
    if dataclasses.is_dataclass(cls):
        return [(attr, getattr(obj, attr)) for attr, _ in _data_keys(cls)]
    attrs = getattr(obj, "__dict__", None) or {}
    return [(k, v) for k, v in attrs.items() if not k.startswith("_") and k != "child_loc"]


def _data_keys(cls: type) -> tuple[tuple[str, str], ...]:
    """(attribute, "data" key) of the public fields of a dataclass card."""
    return tuple((f.name, camel_case(f.name)) for f in dataclasses.fields(cls) if not f.name.startswith("_"))


_PLAIN = frozenset({str, int, float, bool, type(None)})


def _render(value: Any, seen: set[int]) -> Any:
    """JSON form of a field value: a card becomes its own card JSON object,
    a list, tuple or mapping holding cards is rebuilt (as list / dict) with
    its cards rendered, and every other value is returned as the very same
    object."""
    if type(value) in _PLAIN:
        return value
    kind = _walk.kind_of(type(value))  # _kind_of(), remembered natively
    if kind == _CARD:
        return value.generate()
    if kind == _SEQUENCE:
        pairs = None
        if type(value) in (list, tuple):
            for item in value:
                if type(item) not in _PLAIN:
                    break
            else:
                return value  # plain values only: nothing to render
    elif kind == _MAPPING:
        if type(value) is dict:
            for item in value.values():
                if type(item) not in _PLAIN:
                    break
            else:
                return value
        pairs = list(value.items())
    else:
        return value
    if id(value) in seen:
        return value
    seen.add(id(value))
    try:
        if pairs is None:
            items = [_render(item, seen) for item in value]
            changed = any(new is not old for new, old in zip(items, value))
            return items if changed else value
        rendered = {key: _render(item, seen) for key, item in pairs}
        changed = any(rendered[key] is not item for key, item in pairs)
        return rendered if changed else value
    finally:
        seen.discard(id(value))


def _fields_of(cls: type) -> tuple[str, ...] | None:
    """The public field names the walks read of a ``cls`` card, in
    declaration order (interned); None for a class that is not a dataclass,
    whose public instance attributes are walked instead.  A private field
    (named with a leading "_") is neither walked nor sent, as a plain card's
    private attribute is not: a card it holds is not listed, parsed, cleared
    or drawn."""
    if not dataclasses.is_dataclass(cls):
        return None
    return tuple(sys.intern(f.name) for f in dataclasses.fields(cls) if not f.name.startswith("_"))


# The walks over card-valued fields run natively, by the rules above.
def _generate_attributes(self: Any) -> dict:
    """generate() of a card that is not a dataclass: its public instance
    attributes."""
    seen: set[int] = set()
    data = {camel_case(attr): _render(value, seen) for attr, value in _field_items(self)}
    return {"card": type(self).__name__, "data": data}


def _generator_of(cls: type) -> Any:
    """How the base's generate() renders a ``cls`` card: the (attribute, key)
    pairs of a dataclass, which the native walk renders field by field, else
    the body for public instance attributes."""
    return _data_keys(cls) if dataclasses.is_dataclass(cls) else _generate_attributes


_walk.configure(_kind_of, _fields_of, _generator_of, _render)
nested_cards = _walk.nested_cards  # the cards held in the public fields of obj (not obj itself)
default_children = _walk.children


def collect_child_loc(root: Any) -> dict[str, Any]:
    """Map each form field name to the input card that parses it.

    The input cards are the cards listed by ``root.children()`` that have a
    ``name`` (not None) and a callable ``parse``.  A name used by two input
    cards (the same field in alternative layouts) maps to the later one.
    """
    return _walk.child_loc(root)


class _ChildLoc:
    """``child_loc`` of cards and fields: form field name -> input card of
    the subtree (see ``collect_child_loc``), computed on each read so that it
    follows changes of the tree.  A card may set its own map instead
    (``card.child_loc = {...}``; ``del card.child_loc`` returns to the
    computed one) or declare ``child_loc`` as a field.

    Read on the class it is absent, so that a dataclass declaring a
    ``child_loc`` field does not take this object for the field's default.
    """

    def __get__(self, obj: Any, owner: type | None = None) -> dict:
        if obj is None:
            raise AttributeError("child_loc")
        return collect_child_loc(obj)


class Card:
    """Base of every card.

    Subclasses are usually ``@dataclass`` records; the base adds no field.
    The page renders a card with ``generate()``, walks the tree with
    ``children()`` and resets values with ``clear()``.
    """

    # generate(): the card JSON object {"card": <class name>, "data": {...}}.
    # "data" holds every public dataclass field (private ones, named with a
    # leading "_", are not sent) under its camelCase key with the value it
    # holds now: the very object, not a copy, except that a card held in a
    # field (also inside a list, tuple or mapping value) is sent as its own
    # card JSON object.  A card that is not a dataclass sends its public
    # instance attributes instead.  What a class is rendered by follows the
    # class as it is now (see _generator_of).
    generate = _walk.generate

    # children(): a new flat list of the addressable cards of this subtree.
    # The card lists itself when its ``name`` is not None (an empty text
    # counts); then follow the ``children()`` of every card held in its
    # public fields, including cards inside lists, tuples and mapping values.
    children = _walk.children

    # clear(): forget values, forwarded to every card held in the public fields.
    clear = _walk.clear

    def set_output(self, data: Any) -> None:
        """Take a value to show.  Cards without an output ignore it; output
        cards and the containers that forward it override this."""
        return None

    def copy(self):
        """Return a separate card of the same class with equal fields.

        The copy is shallow: it shares the field values (child cards, ``sx``
        dictionaries) with this card, but attributes set on the copy do not
        reach this card.
        """
        return _copy.copy(self)

    def get_supported_events(self) -> list:
        """Event names this card lists; a new empty list for the base."""
        return []

    def create_event(self, event_name: str, payload: Any = None) -> dict:
        """Build the event value that every ``create_*_event`` builder returns.

        The envelope is ``{"event": event_name, "data": payload}``: the
        camelCase event name and the payload unchanged (a mapping as a rule,
        any value for some events, None when left out).  A page pushes it with
        ``io.emit("quor" + event_name + "_" + card.name, event)``, the event
        name under which the server lists the card's events.
        """
        if not isinstance(event_name, str):
            raise TypeError(f"event_name must be str, not {type(event_name).__name__}")
        return {"event": event_name, "data": payload}

    # Form field name -> input card; the server reads it of the page's root
    # card for typed endpoints.  Settable, computed by default (see _ChildLoc).
    child_loc = _ChildLoc()


class InputCard(Card):
    """A card whose value the page's form posts back."""

    def parse(self, data):
        """Turn the posted value into the handler's value; the base returns it
        unchanged."""
        return data


class PlainField(Card):
    """Common ground of the input and output fields that are plain classes
    rather than records (see ``quorvel.fields.inputs.base`` and
    ``quorvel.fields.outputs.base``).  Stores ``name``; equality is identity.
    A field is a card wherever a card is expected (a container's children).
    """

    def __init__(self, name: str | None):
        self.name = name

    def __repr__(self) -> str:
        return "%s(%s)" % (type(self).__name__, self.name)
