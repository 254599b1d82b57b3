"""JSON replies written by the runtime: every route that answers through the
writer sends the bytes, status and headers that FastAPI sends for the same
value (compared with bare FastAPI endpoints); values the writer declines
still go through FastAPI's encoder, errors included; ``Web.compile`` writes
what ``json.dumps`` writes, records as their dictionary form."""

import dataclasses
import datetime
import decimal
import enum
import json
import pathlib
import random
import re
import struct
import time
import uuid
from collections import OrderedDict
from dataclasses import InitVar, dataclass, field
from typing import ClassVar, Optional

import fastapi.routing
import pydantic
import pytest
from dataclasses_json import dataclass_json
from fastapi import BackgroundTasks, FastAPI, Response
from fastapi.encoders import jsonable_encoder
from fastapi.testclient import TestClient

from quorvel.async_page import AsyncPage, FormText
from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.rapidsite import Web


# -- values -----------------------------------------------------------------------

@dataclass
class Point:
    y: float  # declared before x: the dictionary form keeps field order
    x: float


@dataclass
class Shape:
    label: str
    corners: list
    origin: Point
    tags: tuple = ()
    kind: ClassVar[str] = "shape"  # not a field
    scale: InitVar[int] = 1  # nor this

    def __post_init__(self, scale):
        self.area = scale  # an attribute outside the fields: not written


@dataclass_json
@dataclass
class Tagged:
    name: str
    extra: dict = field(default_factory=dict)


@dataclass
class Leaf(Card):
    text: str
    name: Optional[str] = None


class Color(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


@dataclass
class _SaRecord:
    _sa_state: int = 1  # dropped by FastAPI's encoder
    ok: int = 2


def _reordered():
    d = OrderedDict(a=1, b=2)
    d.move_to_end("a")
    return d


def _cycle():
    items = []
    items.append(items)
    return items


def _deep(n):
    value = []
    for _ in range(n):
        value = [value]
    return value


# (value, written by the runtime): the values FastAPI's encoder would change
# or refuse go to it, and the reply is still FastAPI's.
CORPUS = {
    "text": ({"plain": "abc", "accents": "héllo wörld", "cjk": "日本語", "astral": "😀 𝄞 \U0010ffff",
              "escapes": "q\"b\\s/\n\r\t\b\f\x00\x01\x1f\x7f\x80\u2028\ufeff", "": ""}, True),
    "ints": ([0, -1, 7, 2**63 - 1, -2**63, 2**64, -(10**50), 10**300, True, False, None], True),
    "floats": ([1e16, 1e-07, -0.0, 0.0, 0.1, 1.5, 1e22, 5e-324, 1.7976931348623157e308, 123456789.123,
                -2.5e-05, 1e15, 0.0001, 12345678901234567.0], True),
    "records": (Shape("s", [Point(1.0, 2), Point(-0.0, 1e16)], Point(0.5, 3), tags=(1, ("a",))), True),
    "dataclasses_json record": ([Tagged("t", {"k": [1, 2]}), Tagged("u")], True),
    "cards": (BoxCard(Leaf("hi", name="leaf"), name="box", sx={"padding": 4}), True),
    "empty": ({"d": {}, "l": [], "t": (), "s": "", "nested": [{}, [[]], ()]}, True),
    "tuples": (((1, "a", (2, (3,))), [()], {"t": (None, True)}), True),
    "str subclass": ({"v": FormText("posted"), FormText("key"): 1}, True),
    "text alone": ("just text", True),
    "big int alone": (-(2**100), True),
    "float alone": (1e-07, True),
    "none alone": (None, True),
    "deep": (_deep(60), True),
    "datetime": ({"when": datetime.datetime(2024, 1, 2, 3, 4, 5)}, False),
    "enum": ({"color": Color.RED, "level": Level.HIGH}, False),
    "enum in a record": (Tagged("t", {"c": Color.RED}), False),
    "int keys": ({1: "a", "b": 2}, False),
    "_sa keys": ({"_sa_instance_state": 1, "ok": 2}, False),
    "_sa field": (_SaRecord(), False),
    "dict subclass": (_reordered(), False),
    "set": ({"s": {3}}, False),
    "record class": ({"cls": Point}, False),
    "nan": ({"x": float("nan")}, False),
    "infinity": ([float("-inf")], False),
    "lone surrogate": ({"s": "a\ud800b"}, False),
    "cycle": (_cycle(), False),
    "too deep": (_deep(100_000), False),
}


def _corpus_params():
    return [pytest.param(value, native, id=name) for name, (value, native) in CORPUS.items()]


# -- pages, bare endpoints --------------------------------------------------------

class ValuePage(AsyncPage):
    """Answers ``value`` on every route; ``touch`` sets status and headers on
    the response object."""

    def __init__(self, value=None, touch=None, ajax=True):
        super().__init__()
        self.value, self.touch = value, touch
        if ajax:
            self.register_ajax("/p", self.answer)
            self.register_ajax("/g", self.answer, "GET")

    async def answer(self, **data):
        return self.value

    async def get_content(self, /, response, **params):
        if self.touch:
            self.touch(response)
        return self.value

    async def get_compiled_events(self, /, **params):
        return self.value


class NoInputs:
    child_loc = {}

    def children(self):
        return []


class TypedValuePage(AsyncPage):
    is_typed = True

    def __init__(self, value=None, touch=None, ajax=True):
        super().__init__()
        self.fields = NoInputs()
        self.value, self.touch = value, touch
        if ajax:
            self.register_ajax("/p", self.post)
            self.register_ajax("/g", self.get, "GET")

    async def post(self, reply: Response):
        self.touch(reply)
        return self.value

    async def get(self, response: Response):
        self.touch(response)
        return self.value

    async def get_content(self, response: Response, background: BackgroundTasks):
        self.touch(response)
        background.add_task(self.ran.append, "task")
        return self.value

    async def get_compiled_events(self, response: Response):
        self.touch(response)
        return self.value


def bare_app(value, touch=None, annotation=None):
    """FastAPI's own answer: an endpoint returning ``value``."""
    app = FastAPI()

    async def endpoint(response: Response):
        if touch:
            touch(response)
        return value

    if annotation is not None:
        endpoint.__annotations__["return"] = annotation
    app.get("/v")(endpoint)
    return app


def answer(app, method, url, **kw):
    with TestClient(app, raise_server_exceptions=False) as c:
        r = c.request(method, url, **kw)
    return r.status_code, r.headers.multi_items(), r.content


@pytest.fixture
def encoder_calls(monkeypatch):
    """How many replies went through FastAPI's encoder."""
    calls = []

    def counting(obj, *a, **kw):
        calls.append(obj)
        return jsonable_encoder(obj, *a, **kw)

    monkeypatch.setattr(fastapi.routing, "jsonable_encoder", counting)
    return calls


# -- tests -------------------------------------------------------------------------

@pytest.mark.parametrize("value, native", _corpus_params())
def test_content_reply_is_fastapis(value, native, encoder_calls, capsys):
    web = Web({"/": ValuePage(value)})
    expected = answer(bare_app(value), "GET", "/v")
    del encoder_calls[:]
    assert answer(web.get_app(), "GET", "/api/content//") == expected
    assert len(encoder_calls) == (0 if native else 1)


def _touch(response):
    response.status_code = 201
    response.headers["X-Extra"] = "extra"
    response.set_cookie("seen", "yes", max_age=60)


@pytest.mark.parametrize("typed", [False, True], ids=["untyped", "typed"])
@pytest.mark.parametrize("method, url", [
    ("GET", "/api/content//"), ("GET", "/api/compiled/events//c"),
    ("POST", "/api/ajax_content//p"), ("GET", "/api/ajax_content//g"),
])
def test_routes_answer_with_the_injected_responses_status_headers_and_cookies(typed, method, url, encoder_calls,
                                                                               capsys):
    value = {"t": "ü😀", "n": [1, 1e16, -0.0, None], "r": Point(1.0, 2.0)}
    touch = _touch if typed or url == "/api/content//" else None
    kind = TypedValuePage if typed else ValuePage
    page, compiled = kind(value, _touch), kind(value, _touch, ajax=False)
    page.ran = compiled.ran = []
    compiled.is_compiled = True
    web = Web({"/": page, "/c": compiled}, cookie_keys=["theme"])
    expected_status, expected_headers, expected_body = answer(bare_app(value, touch), "GET", "/v")
    del encoder_calls[:]
    status, headers, body = answer(web.get_app(), method, url, params={"theme": "dark"})
    assert (status, body) == (expected_status, expected_body) and encoder_calls == []
    # The reply's own length and type, then the injected response's headers in
    # order; the untyped page routes also set the selected cookie from the query.
    selected = [h for h in headers if h[0] == "set-cookie" and h[1].startswith("theme=dark;")]
    assert [h for h in headers if h not in selected] == expected_headers
    assert len(selected) == (0 if typed or "ajax" in url else 1)
    if typed and url == "/api/content//":
        assert page.ran == ["task"]  # background tasks of the request still run


def test_a_status_without_body_and_a_response_result_pass_as_fastapi_makes_them(capsys):
    def no_content(response):
        response.status_code = 204

    web = Web({"/": ValuePage({"a": 1}, no_content)})
    assert answer(web.get_app(), "GET", "/api/content//") == answer(bare_app({"a": 1}, no_content), "GET", "/v")
    own = Response("plain", media_type="text/plain", status_code=202)
    web = Web({"/": ValuePage(own, _touch)})
    assert answer(web.get_app(), "GET", "/api/content//") == answer(bare_app(own, _touch), "GET", "/v")


def test_typed_routes_with_a_return_model_keep_fastapis_serialisation(encoder_calls, capsys):
    value = {"big": 1e16, "small": 1e-07, "t": "ü"}

    class Annotated(AsyncPage):
        is_typed = True

        async def get_content(self, response: Response) -> dict:
            return value

    web = Web({"/": Annotated()})
    app = web.get_app()
    assert answer(app, "GET", "/api/content//") == answer(bare_app(value, annotation=dict), "GET", "/v")
    route = next(r for r in app.routes if getattr(r, "path", "") == "/api/content//")
    assert route.response_model is dict


def _record_as_dict(value):
    """json.dumps's own refusal, records aside."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return dataclasses.asdict(value)
    raise TypeError(f"Object of type {value.__class__.__name__} is not JSON serializable")


@pytest.mark.parametrize("value, native", _corpus_params())
def test_compile_writes_what_json_dumps_writes(value, native, tmp_path, capsys):
    class Compiled(AsyncPage):
        fields = None

        def compile(self, level):
            return type("Compilation", (), {"compiled_content": value, "compiled_components": {"k": value}})

    web = Web({"/": Compiled()})
    earlier = tmp_path / "content.json"
    earlier.write_text("earlier")
    try:
        expected = json.dumps({"pages": {"/": value}, "components": {"k": value}}, default=_record_as_dict)
    except Exception as e:
        with pytest.raises(type(e), match="^" + re.escape(str(e)) + "$"):
            web.compile(tmp_path)
        assert earlier.read_text() == "earlier"
        return
    web.compile(tmp_path)
    assert earlier.read_text() == expected


# -- differential: random values against FastAPI ------------------------------------

class Word(str):
    """A text type whose constructor changes its argument: copying an
    instance (as ``dataclasses.asdict`` does) changes its text."""

    def __new__(cls, value):
        return super().__new__(cls, "w" + value)


class Count(int):
    def __new__(cls, value):
        return super().__new__(cls, value + 1)


class Ratio(float):
    pass


class Mood(enum.StrEnum):
    CALM = "calm"


class Shade(enum.Enum):
    DARK = (1, "d")


@dataclass
class Cell:
    value: object
    note: str = "n"
    hidden: int = field(default=0, init=False)


@dataclass(slots=True)
class Slotted:
    items: object
    seed: InitVar[int] = 0


@dataclass
class Outer:
    inner: Cell
    rest: object = None


class Model(pydantic.BaseModel):
    a: int
    b: object = None


def _text(rng):
    pool = ["a", "Z", " ", "\"", "\\", "/", "\n", "\x00", "\x1f", "\x7f", "é", "\u2028", "日", "\ufeff", "😀",
            "\U0010ffff", "_sa"]
    if rng.random() < 0.03:
        pool.append("\udc80")  # a lone surrogate: no UTF-8 form
    return "".join(rng.choice(pool) for _ in range(rng.randrange(6)))


def _number(rng):
    return rng.choice([
        lambda: rng.randrange(-300, 300),
        lambda: rng.choice([2**63 - 1, -2**63, 2**63, 2**64 + 1, -(10**40)]),
        lambda: rng.getrandbits(rng.randrange(1, 4000)),
        lambda: struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0],  # any double, NaN included
        lambda: rng.choice([0.0, -0.0, 1e16, 1e-07, 1e22, 5e-324, 0.1, float("inf"), float("-inf"), 2.5]),
        lambda: rng.random() < 0.5,
    ])()


def _leaf(rng):
    kind = rng.randrange(30)
    if kind < 8:
        return _text(rng)
    if kind < 16:
        return _number(rng)
    if kind < 24:  # written as they stand, except when a record copies them
        return rng.choice([None, None, Word(_text(rng)), Count(rng.randrange(-5, 5)), Ratio(rng.choice([0.5, -0.0, 1e16]))])
    return [  # changed or refused by FastAPI's encoder
        lambda: rng.choice([Level.HIGH, Mood.CALM, Color.RED, Shade.DARK]),
        lambda: decimal.Decimal("1.10"),
        lambda: datetime.date(2024, 2, 29),
        lambda: uuid.UUID(int=rng.getrandbits(128)),
        lambda: pathlib.PurePosixPath("a/b"),
        lambda: b"bytes",
    ][kind - 24]()


def _key(rng):
    if rng.random() < 0.8:
        return rng.choice([_text(rng), Word(_text(rng))])
    return rng.choice([
        lambda: rng.randrange(-3, 3), lambda: rng.choice([0.5, -0.0, True, False, None]),
        lambda: (1, "t"), lambda: rng.choice([Level.HIGH, Mood.CALM, Color.RED]), lambda: "_sa" + _text(rng),
    ])()


class Items(list):
    pass


def _value(rng, depth=0):
    if depth > 4 or rng.random() < 0.3:
        return _leaf(rng)
    n = rng.randrange(4)
    items = lambda: [_value(rng, depth + 1) for _ in range(n)]
    if rng.random() < 0.75:  # what the writer takes
        return rng.choice([
            lambda: {_key(rng): _value(rng, depth + 1) for _ in range(n)},
            items, lambda: tuple(items()),
            lambda: Cell(_value(rng, depth + 1)),
            lambda: Slotted(items()),
            lambda: Outer(Cell(_value(rng, depth + 1), note=_text(rng)), rest=_value(rng, depth + 1)),
        ])()
    return rng.choice([
        lambda: {rng.randrange(9) for _ in range(n)}, lambda: frozenset(_text(rng) for _ in range(n)),
        lambda: OrderedDict((_text(rng), _value(rng, depth + 1)) for _ in range(n)),
        lambda: Items(items()),
        lambda: (x for x in items()),
        lambda: Model(a=rng.randrange(9), b=_value(rng, depth + 1)),
    ])()


def test_random_values_get_fastapis_reply_and_jsondumps_text(tmp_path, encoder_calls, capsys):
    """Seeded random trees of the types replies hold: the writer's reply is
    byte for byte FastAPI's (status included), and ``Web.compile`` writes what
    ``json.dumps`` writes. Each value is built twice from its seed, as a
    generator is used up by whichever encoder meets it first."""
    page = ValuePage()
    holder = []
    bare = bare_app(None)
    bare.router.routes.clear()
    bare.get("/v")(lambda: holder.pop())
    compiled = tmp_path / "content.json"
    deadline = time.monotonic() + 4
    native = 0
    with TestClient(Web({"/": page}).get_app(), raise_server_exceptions=False) as ours, \
            TestClient(bare, raise_server_exceptions=False) as theirs:
        for seed in range(2000):
            if time.monotonic() > deadline:
                break
            del encoder_calls[:]
            page.value = _value(random.Random(seed))
            holder.append(_value(random.Random(seed)))
            mine, expected = ours.get("/api/content//"), theirs.get("/v")
            assert (mine.status_code, mine.content) == (expected.status_code, expected.content), seed
            native += len(encoder_calls) == 1  # the bare app's call only
            if seed % 4:
                continue
            value = _value(random.Random(seed))
            page.compile = lambda level, value=value: type(
                "Compilation", (), {"compiled_content": value, "compiled_components": {}})
            web = Web({"/": page})
            try:
                want = json.dumps({"pages": {"/": _value(random.Random(seed))}, "components": {}},
                                  default=_record_as_dict)
            except Exception as e:
                with pytest.raises(type(e)):
                    web.compile(tmp_path)
                continue
            web.compile(tmp_path)
            assert compiled.read_text() == want, seed
    # Enough replies came from the writer for the comparison to mean something.
    assert seed > 100 and native > seed / 4


@dataclass
class Grows:
    n: int


def _grows(swap=False):
    """A dict holding a record whose field is read through a property that
    adds a key to that dict (and with ``swap`` takes one out)."""
    box = {"first": 1}

    def read(self):
        if swap:
            box.pop("first", None)
        box.setdefault("added", 0)
        return 0

    box["r"] = object.__new__(type("Reads", (Grows,), {"n": property(read)}))
    return box


class Hooked:
    def __json__(self):  # not a hook FastAPI knows: it encodes vars()
        return "hooked"

    def __init__(self):
        self.v = 1


def _self_containing():
    d = {"a": 1}
    d["self"] = d
    return d


def _deep_in_record(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return Cell([Cell(value)])


SPECIAL = {
    "text subclass in a record": lambda: Cell(Word("a")),
    "int subclass in a record": lambda: Slotted([Count(1)]),
    "text subclass key in a record": lambda: Cell({Word("k"): 1}),
    "float subclass in a record": lambda: Cell(Ratio(0.5)),
    "text subclass outside records": lambda: {Word("k"): [Word("v"), Count(1), Ratio(-0.0)]},
    "lists deep in a record": lambda: _deep_in_record(600),
    "lists deeper than the recursion limit": lambda: _deep(1200),
    "lists near the recursion limit": lambda: _deep(900),
    "a record's field adds a key to the dict being written": _grows,
    "keys change while the dict is written": lambda: _grows(swap=True),
    "int and str enums": lambda: [Level.HIGH, Mood.CALM, {Mood.CALM: Level.HIGH}],
    "bool and int keys": lambda: {True: 1, 1: 2, "1": 3, None: 4, 0.5: 5, (1, 2): 6},
    "numbers": lambda: [-0.0, 1e16, 1e-07, 2**64, True, 0.1 + 0.2],
    "nan": lambda: [float("nan")],
    "int past the digit limit": lambda: {"n": 10**5000},
    "lone surrogate in a key": lambda: {"\udfff": 1},
    "InitVar, init=False, slots": lambda: [Slotted([1], seed=3), Cell(1, note="x")],
    "pydantic model": lambda: Model(a=1, b=[Cell(2)]),
    "bytes, Decimal, UUID, path": lambda: [b"x", decimal.Decimal("1.5"), uuid.UUID(int=1), pathlib.Path("a")],
    "generator": lambda: (i for i in range(3)),
    "__json__ hook": lambda: Hooked(),
    "self-containing dict": _self_containing,
}


@pytest.mark.parametrize("make", SPECIAL.values(), ids=SPECIAL.keys())
def test_special_values_get_fastapis_reply(make, capsys):
    page = ValuePage(make())
    holder = [make()]
    bare = bare_app(None)
    bare.router.routes.clear()
    bare.get("/v")(lambda: holder.pop())
    assert answer(Web({"/": page}).get_app(), "GET", "/api/content//") == answer(bare, "GET", "/v")
