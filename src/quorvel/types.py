"""Parameter markers for typed pages, and helpers over page methods and cards.

FastAPI is imported only inside ``get_rich_signature``, so importing this
module stays cheap for the command line.
"""

from __future__ import annotations

import importlib
import inspect
from types import EllipsisType
from typing import TYPE_CHECKING, Any, Callable, TypeVar, overload

__all__ = [
    "RawQuorField",
    "ParsedQuorField",
    "get_rich_signature",
    "get_available_cards",
    "CARD_MODULES",
]


_T = TypeVar("_T")

if TYPE_CHECKING:
    # A type checker sees each marker as the value of the parameter it is the
    # default of, as FastAPI types its own ``Form()`` and ``Query()``: so
    # ``text: str = RawQuorField("")`` checks, and a default that does not fit
    # the annotation (``n: int = RawQuorField("")``) is still reported.

    @overload
    def RawQuorField(default: EllipsisType = ..., alias: str | None = None) -> Any: ...
    @overload
    def RawQuorField(default: _T, alias: str | None = None) -> _T: ...
    def RawQuorField(default: Any = ..., alias: str | None = None) -> Any: ...

    def ParsedQuorField() -> Any: ...

    _RawMarker: Any  # the classes, for the instance tests below
    _ParsedMarker: Any

else:
    class RawQuorField:
        """Default-value marker: read this parameter as a raw form field.

        ``default`` is the field's default (``...``: required); ``alias`` is the
        name of the posted field when it differs from the parameter's name.  No
        card parses a raw field, even one whose name a card uses.  On a typed
        GET method the marker reads a query parameter the same way.
        """

        def __init__(self, default: Any = ..., alias: str | None = None):
            if alias is not None and not isinstance(alias, str):
                raise TypeError(f"alias must be str or None, not {type(alias).__name__}")
            self.default = default
            self.alias = alias

        def __repr__(self) -> str:
            return f"RawQuorField(default={self.default!r}, alias={self.alias!r})"


    class ParsedQuorField:
        """Default-value marker: the page card of this parameter's name parses the
        posted value (the card is looked up in the root card's ``child_loc``)."""

        def __repr__(self) -> str:
            return "ParsedQuorField()"

    _RawMarker, _ParsedMarker = RawQuorField, ParsedQuorField


def _signature(fn: Callable) -> inspect.Signature:
    # Text annotations (``from __future__ import annotations`` in the page's
    # module) are resolved here, in the page's own namespace: the framework
    # would otherwise look them up in the endpoint's module.
    try:
        return inspect.signature(fn, eval_str=True)
    except NameError:
        return inspect.signature(fn)


def get_rich_signature(fn: Callable) -> tuple[inspect.Signature, bool, bool]:
    """Derive the public signature of a typed GET endpoint from a page method.

    Returns ``(public_sig, has_request, has_response)``:

    - ``public_sig`` starts with ``request`` (annotated ``Request``) and
      ``response`` (annotated ``Response``), both always present; every other
      parameter of ``fn`` follows as keyword-only, with its annotation, in
      declaration order.  Its default decides where the framework reads it:
      a framework parameter (``Query``, ``Cookie``, ``Header``, ...) is kept;
      a ``RawQuorField`` becomes ``Query(default, alias=alias)``; a plain
      default (or none) is left to the framework's own rules (a scalar is a
      query parameter).
    - ``has_request`` / ``has_response``: whether ``fn`` itself takes a
      parameter named ``request`` / ``response``; when false, the endpoint
      drops that keyword before calling ``fn``.

    ``*args``, ``**kwargs`` and ``self`` get no entry.  A positional-only
    parameter cannot be passed by keyword and a ``ParsedQuorField`` has no
    meaning on a GET route: both are refused with ``TypeError``.
    """
    from fastapi import Query, Request, Response

    sig = _signature(fn)
    P = inspect.Parameter
    has_request = has_response = False
    rest: list[inspect.Parameter] = []
    for param in sig.parameters.values():
        if param.kind in (P.VAR_POSITIONAL, P.VAR_KEYWORD) or param.name == "self":
            continue
        if param.name == "request":
            has_request = True
            continue
        if param.name == "response":
            has_response = True
            continue
        if param.kind is P.POSITIONAL_ONLY:
            raise TypeError(
                f"{getattr(fn, '__qualname__', fn)!r}: positional-only parameter "
                f"{param.name!r} cannot be filled from a request"
            )
        default = param.default
        if isinstance(default, _ParsedMarker):
            raise TypeError(
                f"{getattr(fn, '__qualname__', fn)!r}: ParsedQuorField marks form "
                f"fields; parameter {param.name!r} belongs to a GET route"
            )
        if isinstance(default, _RawMarker):
            default = Query(default.default, alias=default.alias) if default.alias else Query(default.default)
        rest.append(param.replace(kind=P.KEYWORD_ONLY, default=default))
    head = [
        P("request", P.POSITIONAL_OR_KEYWORD, annotation=Request),
        P("response", P.POSITIONAL_OR_KEYWORD, annotation=Response),
    ]
    public_sig = inspect.Signature(head + rest, return_annotation=sig.return_annotation)
    return public_sig, has_request, has_response


# The card modules of the package, by dotted name, in listing order.
CARD_MODULES: tuple[str, ...] = tuple(
    f"quorvel.fields.{package}.{module}"
    for package, modules in (
        ("containers", "box tooltip pinnedpane jigglepane fetchcluster sequence carousel "
                       "eitherpick glidetray glidesheet drawer splitpane fab table nodeboard donebadge"),
        ("common", "navigation pulsefeed flankmenu markupframe thumbbar linkdialog pictureslot "
                   "animslot onboarding lazy ringmeter progress sitesetup clipboard markdown "
                   "leafstepper custom empty hidden file tuple rtsp"),
        ("buttons", "sendtrigger fetchtrigger copytrigger"),
    )
    for module in modules.split()
)


def get_available_cards() -> list[type]:
    """Return the card classes of the card modules that are built.

    Each module of ``CARD_MODULES`` is imported by its dotted name; a module
    that does not exist (yet) is skipped.  Any other import failure, including
    a missing dependency of a module that does exist, propagates.  A class
    counts as a card when it derives from one of the card bases; each class is
    listed once, in module order and then in the module's definition order.
    """
    from .fields.card import Card, InputCard
    from .fields.inputs.base import InputField
    from .fields.outputs.base import OutputField

    bases = (Card, InputField, OutputField)
    cards: list[type] = []
    seen: set[type] = {Card, InputCard, InputField, OutputField}
    for name in CARD_MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as exc:
            if exc.name == name:
                continue
            raise
        for obj in list(vars(module).values()):
            if isinstance(obj, type) and issubclass(obj, bases) and obj not in seen:
                seen.add(obj)
                cards.append(obj)
    return cards
