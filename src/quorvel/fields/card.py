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
from collections.abc import Mapping
from typing import Any, Iterator

__all__ = ["Card", "InputCard", "PlainField", "camel_case", "collect_child_loc"]


@functools.lru_cache(maxsize=4096)
def camel_case(name: str) -> str:
    """Return the JSON key of a field or argument name.

    Each underscore is dropped and the character after it upper-cased; the
    rest stays as it is, so a name that is camelCase already is unchanged:
    ``use_loader`` -> ``useLoader``, ``use_socketio_support`` ->
    ``useSocketioSupport``, ``sxMap`` -> ``sxMap``.
    """
    if not isinstance(name, str):
        raise TypeError(f"field name must be str, not {type(name).__name__}")
    head, *rest = name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)


def _is_card(value: Any) -> bool:
    return not isinstance(value, type) and callable(getattr(type(value), "children", None))


# Dataclass card classes are rendered field by field; the (attribute, key)
# pairs are computed once per class.
_FIELD_KEYS: dict[type, tuple[tuple[str, str], ...]] = {}


def _field_items(obj: Any) -> list[tuple[str, Any]]:
    """(name, value) of the card's fields, in declaration order.

    Dataclass cards: their dataclass fields.  Other cards: their public
    instance attributes in assignment order (names starting with "_" are
    private and skipped).
    """
    cls = type(obj)
    if dataclasses.is_dataclass(cls):
        return [(f.name, getattr(obj, f.name)) for f in dataclasses.fields(cls)]
    attrs = getattr(obj, "__dict__", None) or {}
    return [(k, v) for k, v in attrs.items() if not k.startswith("_")]


def _data_keys(cls: type) -> tuple[tuple[str, str], ...]:
    keys = _FIELD_KEYS.get(cls)
    if keys is None:
        keys = tuple((f.name, camel_case(f.name)) for f in dataclasses.fields(cls))
        _FIELD_KEYS[cls] = keys
    return keys


def _cards_in(value: Any, seen: set[int] | None = None) -> Iterator[Any]:
    """Yield the cards held by ``value``: the value itself when it is a card,
    else the cards inside lists, tuples and mapping values, depth first, in
    order.  A container that holds itself is visited once."""
    if _is_card(value):
        yield value
        return
    if isinstance(value, (list, tuple)):
        items = value
    elif isinstance(value, Mapping):
        items = value.values()
    else:
        return
    if seen is None:
        seen = set()
    if id(value) in seen:
        return
    seen.add(id(value))
    for item in items:
        yield from _cards_in(item, seen)


_PLAIN = (str, int, float, bool, type(None))


def _render(value: Any, seen: set[int]) -> Any:
    """JSON form of a field value: a card becomes its own card JSON object,
    a list, tuple or mapping holding cards is rebuilt (as list / dict) with
    its cards rendered, and every other value is returned as the very same
    object."""
    if type(value) in _PLAIN:
        return value
    if _is_card(value):
        return value.generate()
    if isinstance(value, (list, tuple)):
        pairs = None
    elif isinstance(value, Mapping):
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


def nested_cards(obj: Any) -> list[Any]:
    """The cards held in the fields of ``obj`` (not ``obj`` itself)."""
    found: list[Any] = []
    for _, value in _field_items(obj):
        found.extend(_cards_in(value))
    return found


def default_children(obj: Any) -> list[Any]:
    """``children()`` of a card without its own: the card itself when its
    ``name`` is not None, then the ``children()`` of every nested card."""
    result = [obj] if getattr(obj, "name", None) is not None else []
    for card in nested_cards(obj):
        result.extend(card.children())
    return result


def collect_child_loc(root: Any) -> dict[str, Any]:
    """Map each form field name to the input card that parses it.

    The input cards are the cards listed by ``root.children()`` that have a
    ``name`` (not None) and a callable ``parse``.  Two different input cards
    under one name would make the posted value ambiguous: ``ValueError``.
    """
    loc: dict[str, Any] = {}
    if root is None:
        return loc
    for card in root.children():
        name = getattr(card, "name", None)
        if name is None or not callable(getattr(card, "parse", None)):
            continue
        known = loc.get(name)
        if known is not None and known is not card:
            raise ValueError(f"two input cards are named {name!r}: {known!r} and {card!r}")
        loc[name] = card
    return loc


class Card:
    """Base of every card.

    Subclasses are usually ``@dataclass`` records; the base adds no field.
    The page renders a card with ``generate()``, walks the tree with
    ``children()`` and resets values with ``clear()``.
    """

    def generate(self) -> dict:
        """Return the card JSON object ``{"card": <class name>, "data": {...}}``.

        "data" holds every dataclass field under its camelCase key with the
        value it holds now: the very object, not a copy, except that a card
        held in a field (also inside a list, tuple or mapping value) is sent
        as its own card JSON object.  A card that is not a dataclass sends its
        public instance attributes instead.
        """
        cls = type(self)
        seen: set[int] = set()
        if dataclasses.is_dataclass(cls):
            data = {key: _render(getattr(self, attr), seen) for attr, key in _data_keys(cls)}
        else:
            data = {camel_case(attr): _render(value, seen) for attr, value in _field_items(self)}
        return {"card": cls.__name__, "data": data}

    def children(self) -> list:
        """Return a new flat list of the addressable cards of this subtree.

        The card lists itself when its ``name`` is not None (an empty text
        counts); then follow the ``children()`` of every card held in its
        fields, including cards inside lists, tuples and mapping values.
        """
        return default_children(self)

    def clear(self) -> None:
        """Forget values: forwarded to every card held in the fields."""
        for card in nested_cards(self):
            card.clear()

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

    @property
    def child_loc(self) -> dict:
        """Form field name -> input card, computed from ``children()`` on each
        read (see ``collect_child_loc``).  The server reads it of the page's
        root card for typed endpoints."""
        return collect_child_loc(self)


class InputCard(Card):
    """A card whose value the page's form posts back."""

    def parse(self, data):
        """Turn the posted value into the handler's value; the base returns it
        unchanged."""
        return data


class PlainField:
    """Common ground of the input and output fields that are plain classes
    rather than records (see ``quorvel.fields.inputs.base`` and
    ``quorvel.fields.outputs.base``).  Stores ``name``; equality is identity.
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
        """The base shows nothing: ignored."""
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
