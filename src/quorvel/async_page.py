"""The page base class.

A page holds a tree of cards (``fields``, the root card) and handler methods.
The server (``quorvel.rapidsite.Web``) reads of a page: ``fields``,
``ajax_post``/``ajax_get``, ``is_compiled``, ``is_typed``, ``get_io_cards()``,
the coroutines ``get_content``, ``get_compiled_events`` and ``process``,
``compile(level=...)``; it sets ``io`` (the event emitter).

Form values and input cards
---------------------------
``process`` hands every posted value whose name is a key of ``child_loc`` to
that card's ``parse`` and passes the results, with the other values
unchanged, to ``on_submit`` as one dictionary (so no field name can clash
with a parameter).  Before parsing:

- an uploaded file becomes an ``UploadedFile`` (``filename``, ``save(path)``,
  synchronous binary reading);
- a field switched off in the browser arrives as the group
  ``{"__value": value, "disabled": "on"}`` (the field ``<name>__quorvel__disabled``
  after the server's regrouping); the card receives the value carrying a
  ``disabled`` attribute: an ``UploadedFile``, a ``FormText`` (a ``str``), or
  a ``FormList`` of uploads.
"""

from __future__ import annotations

import inspect
from typing import Any, Callable, Protocol

from ._files import write_whole as _write_whole
from .fields.card import collect_child_loc

__all__ = ["AsyncPage", "UploadedFile", "FormText", "FormList"]

_TRANSPORT_FLAGS = ("use_socketio_support", "use_centrifuge_support", "use_mitt_support")
_COMPILE_LEVELS = ("fields", "data", "none")


class UploadedFile:
    """An uploaded file as the input cards read it.

    ``filename`` (text, "" or None when no file was chosen), ``content_type``,
    ``file`` (the binary file object holding the content) and ``disabled``
    ("on" when the user switched the field off, else None).  ``read``,
    ``seek``, ``tell`` and iteration work on the content synchronously, so a
    reader that wants a binary file takes the upload itself.
    """

    def __init__(self, file, filename: str | None = None, content_type: str | None = None,
                 disabled: str | None = None):
        self.file = file
        self.filename = filename
        self.content_type = content_type
        self.disabled = disabled

    @classmethod
    def from_upload(cls, upload, disabled: str | None = None) -> "UploadedFile":
        """Wrap the framework's upload object (``file``, ``filename``, ``content_type``)."""
        return cls(upload.file, upload.filename, getattr(upload, "content_type", None), disabled)

    def read(self, size: int = -1) -> bytes:
        """Up to ``size`` bytes of the content from the read position (all the
        rest when ``size`` is negative); ``b""`` at the end."""
        return self.file.read(size)

    def seek(self, offset: int, whence: int = 0) -> int:
        """Move the read position as ``io.IOBase.seek`` does; returns the new position."""
        return self.file.seek(offset, whence)

    def tell(self) -> int:
        """The read position, in bytes from the start of the content."""
        return self.file.tell()

    def readable(self) -> bool:
        """True: the content can always be read."""
        return True

    def seekable(self) -> bool:
        """True: the content can always be sought in."""
        return True

    def __iter__(self):
        return iter(self.file)

    def save(self, path) -> None:
        """Write the whole content to the file at ``path`` (created or replaced).
        The read position is left where it was.

        The file is written as ``open(path, "wb")`` would write it, but whole
        or not at all (``quorvel._files.write_whole``): a failure or a killed
        process never leaves it cut short, and what a killed save left beside
        it goes with the next save to that path.
        """
        position = self.file.tell()
        self.file.seek(0)
        try:
            _write_whole(path, self.file)
        finally:
            self.file.seek(position)

    def __repr__(self) -> str:
        return f"UploadedFile(filename={self.filename!r}, content_type={self.content_type!r})"


class FormText(str):
    """Posted text that carries the field's ``disabled`` state."""

    disabled: str | None = None


class FormList(list):
    """Several posted values under one name, carrying ``disabled``."""

    disabled: str | None = None


def _is_upload(value: Any) -> bool:
    return (not isinstance(value, (str, UploadedFile))
            and hasattr(value, "file") and hasattr(value, "filename"))


def _card_value(value: Any) -> Any:
    """Prepare a posted value for an input card's ``parse``."""
    disabled = None
    if isinstance(value, dict) and "disabled" in value and set(value) <= {"__value", "disabled"}:
        disabled = value["disabled"]
        value = value.get("__value")
    if _is_upload(value):
        value = UploadedFile.from_upload(value)
    elif isinstance(value, list):
        value = [UploadedFile.from_upload(v) if _is_upload(v) else v for v in value]
    if disabled is None:
        return value
    if isinstance(value, UploadedFile):
        value.disabled = disabled
    elif isinstance(value, list):
        value = FormList(value)
        value.disabled = disabled
    elif value is None or isinstance(value, str):
        value = FormText(value or "")
        value.disabled = disabled
    return value


def _walk_cards(node: Any):
    """Yield every card JSON object (a dict with a text "card") in a rendered tree."""
    if isinstance(node, dict):
        if isinstance(node.get("card"), str):
            yield node
        for value in node.values():
            yield from _walk_cards(value)
    elif isinstance(node, (list, tuple)):
        for value in node:
            yield from _walk_cards(value)


class Emitter(Protocol):
    """What a page pushes live events through (its ``io``): the Socket.IO
    server, or the Centrifugo client's wrapper.  ``emit(event, data, to=None)``
    sends ``data`` under the event name, to one target (``to``) or to all."""

    async def emit(self, event: str, data: Any, /, to: Any = None) -> Any:
        """Push ``data`` as the event ``event`` (to the target ``to``, else to all)."""


class AsyncPage:
    """Base class of pages.

    Subclasses set ``fields`` (the root card, or leave it None) and register
    their AJAX handlers in their constructor, after ``super().__init__()``::

        class HomePage(AsyncPage):
            on_search_ajax = "/on_search"

            def __init__(self):
                super().__init__()
                self.fields = BoxCard(...)
                self.register_ajax(self.on_search_ajax, self.on_search)

            async def on_search(self, **data):
                return []

            async def on_submit(self, values):
                ...
                return "/done"

    ``is_typed = True`` makes the server derive each route's parameters from
    the method signatures; then ``process`` is overridden with the form's
    parameters and the server lets the cards of ``fields.child_loc`` parse
    theirs.  ``is_compiled = True`` serves the page from precompiled content.
    """

    is_compiled: bool = False
    is_typed: bool = False
    # Set by the server when it wires live events (Socket.IO or Centrifugo);
    # absent until then.
    io: Emitter

    def __init__(self):
        # A subclass may declare ``fields`` as a class attribute: keep it.
        if not hasattr(self, "fields"):
            self.fields = None
        self.ajax_post: dict[str, Callable] = {}
        self.ajax_get: dict[str, Callable] = {}

    # -- AJAX -----------------------------------------------------------------

    def register_ajax(self, route: str, handler: Callable, method: str = "POST") -> None:
        """Register the async ``handler`` (normally a bound method of this page)
        under the AJAX key ``route`` for ``method`` "POST" or "GET".

        The key is used as given.  Registering another handler under a key
        that the page already uses for that method is refused.
        """
        if not isinstance(route, str):
            raise TypeError(f"AJAX route must be str, not {type(route).__name__}")
        if not isinstance(method, str) or method.upper() not in ("POST", "GET"):
            raise ValueError(f"AJAX method must be 'POST' or 'GET', not {method!r}")
        if not callable(handler) or not inspect.iscoroutinefunction(handler):
            raise TypeError(f"AJAX handler for {route!r} must be an async function, not {handler!r}")
        table = self.ajax_post if method.upper() == "POST" else self.ajax_get
        known = table.get(route)
        if known is not None and known != handler:
            raise ValueError(f"AJAX route {route!r} ({method.upper()}) is already registered to {known!r}")
        table[route] = handler

    # -- cards ----------------------------------------------------------------

    @property
    def child_loc(self):
        """Form field name -> input card: the root card's own ``child_loc``
        (the map the typed endpoints use as well), or, for a root without
        one, the named input cards of ``fields.children()``.  Read on every
        access, so it follows changes of the tree."""
        fields = getattr(self, "fields", None)
        loc = None if fields is None else getattr(fields, "child_loc", None)
        return collect_child_loc(fields) if loc is None else loc

    def get_io_cards(self) -> list:
        """The cards of ``fields.children()`` that have a real-time transport
        flag set (Socket.IO, Centrifugo or the in-page bus)."""
        fields = getattr(self, "fields", None)
        if fields is None:
            return []
        return [card for card in fields.children()
                if any(getattr(card, flag, False) for flag in _TRANSPORT_FLAGS)]

    def _render(self):
        fields = getattr(self, "fields", None)
        return None if fields is None else fields.generate()

    # -- routes ---------------------------------------------------------------

    async def get_content(self, /, **params):
        """Return the page's content: the root card's ``generate()`` result
        (None for a page without cards).

        The server passes the selected cookies, the query parameters and
        ``request``/``response`` as keywords; the base ignores them.  Override
        to adapt the cards to them before rendering.
        """
        return self._render()

    async def get_compiled_events(self, /, **params):
        """Events to apply on top of the precompiled content of a compiled page
        (called with the same keywords as ``get_content``).  The base sends
        none: a new empty list."""
        return []

    async def process(self, /, **data):
        """Handle a form submission.

        Every value whose name is a key of ``child_loc`` is parsed by that
        card (see the module notes on uploads and switched-off fields; a
        ``parse`` that gives an awaitable is awaited); the others are passed
        unchanged.  Returns what ``on_submit(values)``
        returns: a response object, or a path or address to redirect to.
        """
        loc = self.child_loc
        values = {}
        for key, value in data.items():
            card = loc[key] if key in loc else None
            if card is not None:
                value = card.parse(_card_value(value))
                if inspect.isawaitable(value):
                    value = await value
            values[key] = value
        return await self.on_submit(values)

    async def on_submit(self, values: dict):
        """Override to act on a submitted form: ``values`` maps each field name
        to its (parsed) value.  Return a response object or a path or address
        to redirect to."""
        raise NotImplementedError(f"{type(self).__name__} does not handle form submissions: override on_submit()")

    # -- precompilation -------------------------------------------------------

    def compile(self, level: str = "fields") -> "AsyncPage":
        """Precompile the page's content; returns the page, holding the results
        ``compiled_content`` and ``compiled_components``.

        ``level``:
        - "fields": ``compiled_content`` is the whole rendered card tree;
        - "data": ``compiled_content`` maps each named card of the tree to its
          "data" object;
        - "none": nothing is compiled (``compiled_content`` None).

        ``compiled_components`` maps each card type of the rendered tree to
        the sorted list of its "data" keys (empty for "none").
        """
        if level not in _COMPILE_LEVELS:
            raise ValueError(f"compile level must be one of {_COMPILE_LEVELS}, not {level!r}")
        content = None
        components: dict[str, list[str]] = {}
        if level != "none":
            tree = self._render()
            cards = list(_walk_cards(tree))
            for card in cards:
                data = card.get("data")
                keys = components.setdefault(card["card"], [])
                if isinstance(data, dict):
                    keys.extend(k for k in data if k not in keys)
            for keys in components.values():
                keys.sort()
            if level == "fields":
                content = tree
            else:
                content = {}
                for card in cards:
                    data = card.get("data")
                    if isinstance(data, dict) and data.get("name") is not None:
                        content[data["name"]] = data
        self.compiled_content = content
        self.compiled_components = components
        return self

    # -- debugging ------------------------------------------------------------

    def debug(self, host: str = "127.0.0.1", port: int = 8008) -> None:
        """Serve this one page at ``/`` on a local server until it stops."""
        from quorvel.rapidsite import Web

        Web({"/": self}).run(host=host, port=port, debug=False)

    def __repr__(self) -> str:
        fields = getattr(self, "fields", None)
        return "%s(fields=%s, ajax_post=%s, ajax_get=%s)" % (
            type(self).__name__,
            None if fields is None else type(fields).__name__,
            list(getattr(self, "ajax_post", {}) or {}),
            list(getattr(self, "ajax_get", {}) or {}),
        )

    __str__ = __repr__
