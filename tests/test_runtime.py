"""The shared C++ runtime, seen from Python: functions, coroutines, classes."""

import asyncio
import dataclasses
import gc
import inspect
import json
import os
import subprocess
import sys
import sysconfig
import traceback
import warnings
import weakref

import pytest
from fastapi import FastAPI, Depends
from fastapi.testclient import TestClient

import quorvel._testing as t


# ---------------------------------------------------------------- functions --

def _echo(a, /, b: "int" = 2, *args, c: "str" = "x", d: "Optional[list]" = None, **kw):
    pass


def test_signature_and_metadata():
    assert str(inspect.signature(t.echo)) == str(inspect.signature(_echo))
    assert t.echo.__name__ == "echo" and t.echo.__qualname__ == "echo"
    assert t.echo.__module__ == "quorvel._testing"
    assert t.echo.__doc__ == "Return the bound arguments."
    assert t.echo.__globals__ is vars(t)
    assert t.Record.describe.__qualname__ == "Record.describe"
    # functools.wraps copies the instance dict and points back at the original
    import functools

    @functools.wraps(t.echo)
    def wrapper(*a, **k):
        return t.echo(*a, **k)

    assert wrapper.__wrapped__ is t.echo and inspect.signature(wrapper) == inspect.signature(t.echo)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((), {"a": 1}),
        ((1,), {"b": 2, "zz": 3, "c": "y"}),
        ((1, 2, 3), {"b": 4}),
    ],
)
def test_binding_matches_the_interpreter(args, kwargs):
    def py(a, /, b: "int" = 2, *args, c: "str" = "x", d=None, **kw):
        return (a, b, args, c, d, kw)

    try:
        expected = py(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            t.echo(*args, **kwargs)
        assert str(got.value) == str(e).replace("test_binding_matches_the_interpreter.<locals>.py", "echo")
    else:
        assert t.echo(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(1, 2, 3, 4, 5, 6, 7, 8),
        lambda f: f("s", 1, 1.0, True, [], {}, None, extra=1),
        lambda f: f("s", 1, 1.0, True, [], {}, s="again"),
        lambda f: f("s"),
        lambda f: f(),
    ],
)
def test_call_errors_word_like_the_interpreter(call):
    def kinds(s: str, i: int, f: float, b: bool, l: list, d: dict, o=None):
        pass

    with pytest.raises(TypeError) as want:
        call(kinds)
    with pytest.raises(TypeError) as got:
        call(t.kinds)
    assert str(got.value) == str(want.value).replace(kinds.__qualname__, "kinds")


def test_method_call_errors_count_self():
    r = t.Record("a")
    with pytest.raises(TypeError, match=r"^Record.bump\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        r.bump(1, 2)


@pytest.mark.parametrize(
    "kwargs, result, error",
    [
        ({}, ("s", 2, 1.0, True, [], {}, None), None),
        ({"i": 2.7}, ("s", 2, 1.0, True, [], {}, None), None),
        ({"i": -2.7}, ("s", -2, 1.0, True, [], {}, None), None),
        ({"i": True, "b": []}, ("s", 1, 1.0, False, [], {}, None), None),
        ({"f": 3}, ("s", 2, 3.0, True, [], {}, None), None),
        ({"o": "x"}, ("s", 2, 1.0, True, [], {}, "x"), None),
        ({"i": "2"}, None, "Argument 'i' has incorrect type (expected int, got str)"),
        ({"f": "1.5"}, None, "Argument 'f' has incorrect type (expected float, got str)"),
        ({"s": None}, None, "Argument 's' has incorrect type (expected str, got NoneType)"),
        ({"l": ()}, None, "Argument 'l' has incorrect type (expected list, got tuple)"),
        ({"d": type("D", (dict,), {})()}, None, "Argument 'd' has incorrect type (expected dict, got D)"),
        ({"o": 3}, None, "Argument 'o' has incorrect type (expected str, got int)"),
        # conversions come first: a value that does not convert is refused
        # before any exact-type verification
        ({"s": 1, "i": "x"}, None, "Argument 'i' has incorrect type (expected int, got str)"),
        ({"s": 1, "f": "x"}, None, "Argument 'f' has incorrect type (expected float, got str)"),
    ],
)
def test_argument_type_rules(kwargs, result, error):
    args = dict(s="s", i=2, f=1.0, b=1, l=[], d={})
    args.update(kwargs)
    if error:
        with pytest.raises(TypeError) as e:
            t.kinds(**args)
        assert str(e.value) == error
    else:
        assert t.kinds(**args) == result
        assert type(t.kinds(**args)[1]) is int


# Every runtime function of the package that takes a whole number, called with
# a text there and a value of the wrong type for each parameter that is
# verified (an exact str, list or dict): the conversion fails first and names
# the whole-number parameter. `self` is None: the checks run before the body.
WHOLE_NUMBER_CALLS = {
    "quorvel.fields.common.pulsefeed.PulsefeedCard.alert": (
        (None,), {"auto_close_duration": "x", "sx": []}, "auto_close_duration"),
    "quorvel.fields.common.pulsefeed.PulsefeedCard.create_alert_event": (
        (None,), {"auto_close_duration": "x", "sx": []}, "auto_close_duration"),
    "quorvel.fields.common.pulsefeed.PulsefeedCard.create_push_notification_event": (
        (None, 1, b"m"), {"icon_url": 5, "duration": "x"}, "duration"),
    "quorvel.fields.common.animslot.AnimslotCard.create_set_playing_segment_event": (
        (), {"end_time": "x"}, "end_time"),
    "quorvel.fields.common.navigation.NavigationCard.insert_link": (("x", None), {}, "idx"),
    "quorvel.fields.containers.jigglepane.JigglepaneCard.create_shake_event": ((), {"times": "x"}, "times"),
    "quorvel.fields.containers.table.TableCard.create_insert_row_event": (("x", ()), {"url": 5}, "idx"),
    "quorvel.fields.containers.table.TableCard.create_del_row_event": (("x",), {}, "idx"),
    "quorvel.rapidsite.Web.run": ((), {"host": 5, "port": "x"}, "port"),
}


def _whole_number_functions():
    """Path -> function, for every runtime function of the package (module
    functions and methods) that has a parameter annotated as a whole number."""
    import importlib
    import pkgutil

    import quorvel

    found = {}
    for info in pkgutil.walk_packages(quorvel.__path__, "quorvel."):
        if info.name.endswith(("__main__", "_testing")):
            continue
        try:
            module = importlib.import_module(info.name)
        except ImportError:  # a source whose optional package is not installed
            continue
        members = [(info.name, vars(module))] + [
            (f"{info.name}.{name}", vars(cls)) for name, cls in vars(module).items()
            if isinstance(cls, type) and cls.__module__ == info.name]
        for prefix, namespace in members:
            for name, fn in namespace.items():
                fn = getattr(fn, "__func__", fn)  # class and static methods
                signature = getattr(fn, "__signature__", None) if not inspect.isfunction(fn) else None
                if getattr(fn, "__module__", None) != info.name or not isinstance(signature, inspect.Signature):
                    continue
                if any(p.annotation in ("int", "Optional[int]") for p in signature.parameters.values()):
                    found[f"{prefix}.{name}"] = fn
    return found


def test_whole_number_parameters_fail_in_the_conversions():
    functions = _whole_number_functions()
    assert sorted(functions) == sorted(WHOLE_NUMBER_CALLS)
    for path, (args, kwargs, named) in WHOLE_NUMBER_CALLS.items():
        with pytest.raises(TypeError) as e:
            functions[path](None, *args, **kwargs)
        assert str(e.value) == f"Argument '{named}' has incorrect type (expected int, got str)", path


def test_local_type_message():
    assert t.expect_text("ok") == "ok"
    with pytest.raises(TypeError, match=r"^Expected str, got bytes$"):
        t.expect_text(b"no")


@pytest.mark.parametrize(
    "name, camel", [("use_loader", "useLoader"), ("use_socketio_support", "useSocketioSupport"), ("sxMap", "sxMap"),
                    ("offset_top", "offsetTop"), ("x", "x")]
)
def test_camel_case(name, camel):
    assert t.camel(name) == camel


@pytest.mark.parametrize("value", [0.0, -0.0, 1.0, 0.1, 1 / 3, 1e16, 1e15, 123456789.125, 1e-4, 1e-5, 2.5e-300,
                                   1.7976931348623157e308, float("inf"), float("-inf"), float("nan"), -42.5])
def test_float_text_is_repr(value):
    assert t.float_text(value) == repr(value)


class _Attributes:
    plain = 1

    @property
    def missing(self):
        raise AttributeError("missing")

    @property
    def failing(self):
        raise ValueError("failing")

    def __getattr__(self, name):
        if name == "computed":
            return 2
        if name == "interrupted":
            raise KeyboardInterrupt
        raise AttributeError(name)


@pytest.mark.parametrize("name", ["plain", "computed", "missing", "absent", "failing", "interrupted"])
def test_hasattr_and_getattr_with_a_default_match_the_interpreter(name):
    def outcome(fn):
        try:
            return fn()
        except BaseException as e:
            return type(e), str(e)

    obj, default = _Attributes(), object()
    assert outcome(lambda: t.hasattr(obj, name)) == outcome(lambda: hasattr(obj, name))
    assert outcome(lambda: t.getattr_or(obj, name, default)) == outcome(lambda: getattr(obj, name, default))


@pytest.mark.parametrize("exc", [ValueError("v"), KeyError, 42], ids=["instance", "class", "no exception"])
def test_raise_exception_raises_as_the_raise_statement_does(exc):
    def outcome(raiser):
        try:
            try:
                raise RuntimeError("handled")
            except RuntimeError:
                raiser(exc)
        except BaseException as e:
            return type(e), e.args, type(e.__context__), e is exc

    def python(e):
        raise e

    assert outcome(t.raise_exception) == outcome(python)


# --------------------------------------------------------------- coroutines --

def test_coroutine_function_detection():
    import asyncio.coroutines

    for fn in (t.add_later, t.Record.fetch, t.Record("a").fetch, t.endpoint):
        assert inspect.iscoroutinefunction(fn)
        if hasattr(asyncio, "iscoroutinefunction"):
            import warnings

            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                assert asyncio.iscoroutinefunction(fn)
    assert not inspect.iscoroutinefunction(t.echo)
    coro = t.add_later(1, 2)
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert coro.__qualname__ == "add_later"
    coro.close()


def test_awaits_and_results():
    async def main():
        assert await t.add_later(2, 3) == 5
        assert await t.sleep_then((1, 2)) == (1, 2)  # a tuple result is not unpacked
        assert await t.Record("n").fetch() == "n"
        assert await t.await_each([t.sleep_then(1), asyncio.sleep(0, 2), t.add_later(1, 2)]) == [1, 2, 3]
        assert await asyncio.wait_for(t.sleep_then("w", 0.01), 5) == "w"
        assert await asyncio.gather(t.add_later(1, 1), t.add_later(2, 2)) == [2, 4]
        assert await t.dynamic(None) == (2, "d")

    asyncio.run(main())


def test_exceptions_keep_type_and_traceback():
    async def raiser():
        await asyncio.sleep(0)
        raise ValueError("inner")

    async def main():
        with pytest.raises(ValueError, match="boom") as e:
            await t.fail_later("boom")
        assert e.value.__traceback__ is not None
        with pytest.raises(ValueError) as e:
            await t.guarded_wait(raiser(), [])
        assert "raiser" in "".join(traceback.format_tb(e.value.__traceback__))
        assert await t.catch_value_error(raiser()) == "caught"
        assert await t.catch_value_error(asyncio.sleep(0)) == "no error"
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            await t.stop_iteration_inside()
        with pytest.raises(TypeError, match="can't be awaited"):
            await t.await_each([42])
        # StopAsyncIteration leaves an async function as it is: it ends `async for`
        assert [n async for n in t.Countdown(3)] == [2, 1, 0]

    asyncio.run(main())


def test_cancellation_reaches_cpp_and_runs_destructors():
    log = []

    async def main():
        event = asyncio.Event()
        task = asyncio.create_task(t.guarded_wait(event.wait(), log))
        await asyncio.sleep(0.01)
        assert log == ["acquired"]
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()

    asyncio.run(main())
    assert log == ["acquired", "released"]


def test_send_throw_close_protocol():
    log = []
    fut_holder = []

    class Awaitable:
        def __await__(self):
            value = yield "suspended"
            fut_holder.append(value)
            return value * 2

    coro = t.guarded_wait(Awaitable(), log)
    assert coro.send(None) == "suspended"
    with pytest.raises(StopIteration) as stop:
        coro.send(21)
    assert stop.value.value == 42 and log == ["acquired", "finished", "released"]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)

    log.clear()
    coro = t.guarded_wait(Awaitable(), log)
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))
    assert log == ["acquired", "released"]

    log.clear()
    coro = t.guarded_wait(Awaitable(), log)
    coro.send(None)
    coro.close()
    assert log == ["acquired", "released"]

    fresh = t.add_later(1, 2)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        fresh.send(1)
    fresh.close()


_PY = {}
exec(
    "def kinds(s, i, f, b, l, d, o=None): pass\n"
    "def add_later(a, b): pass\n"
    "def strict(a, b, /, c=1, *rest, d): return (a, b, c, rest, d)\n"
    "class Record:\n"
    "    def bump(self, by=1): pass\n",
    _PY,
)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        # keywords are bound (and refused) before the positionals are counted
        ("kinds", (1, 2, 3, 4, 5, 6, 7, 8), {"zz": 1}),
        ("kinds", (1, 2, 3, 4, 5, 6, 7, 8), {"s": 1}),
        ("add_later", (1, 2, 3), {"a": 3}),
        ("bump", (1, 2), {"zz": 1}),
        # positional-only names given as keywords: in parameter order, ahead of
        # an unexpected keyword, after a duplicate met earlier
        ("strict", (), {"b": 1, "a": 2}),
        ("strict", (1, 2), {"zz": 1, "a": 1}),
        ("strict", (1, 2, 3), {"c": 4, "a": 1}),
        # `*rest: str` annotates each extra argument, not the tuple
        ("strict", (1, 2, 3, "x", 4), {"d": 5}),
    ],
)
def test_binding_follows_the_interpreter_order(name, args, kwargs):
    def outcome(fn):
        try:
            return fn(*args, **kwargs)
        except TypeError as e:
            return f"TypeError: {e}"

    if name == "bump":
        mine, python = t.Record("a").bump, _PY["Record"]().bump
    else:
        mine, python = getattr(t, name), _PY[name]
    assert outcome(mine) == outcome(python)


async def _py_guarded_wait(aw, log):
    return await aw


class _Yields:
    def __await__(self):
        return (yield "suspended")


def _suspended(make):
    coro = make(_Yields())
    coro.send(None)
    return coro


def _finished(make):
    coro = _suspended(make)
    with pytest.raises(StopIteration):
        coro.send(1)
    return coro


def _await_again(make):
    coro = _suspended(make)

    async def again():
        return await coro

    return again().send(None)


def _reentrant_send(make):
    holder = []

    class Reenter:
        def __await__(self):
            yield
            holder[0].send(None)

    coro = make(Reenter())
    holder.append(coro)
    coro.send(None)
    return coro.send(None)


@pytest.mark.parametrize(
    "case",
    [
        lambda make: _suspended(make).throw(ValueError, KeyError("k")),
        lambda make: _suspended(make).throw(KeyError, None, "no traceback"),
        lambda make: _suspended(make).throw(KeyError, None, None, None),
        lambda make: _finished(make).throw(KeyError),
        _await_again,
        _reentrant_send,
    ],
    ids=["type-and-other-instance", "bad-traceback", "four-arguments", "finished", "awaited-twice", "reentrant-send"],
)
def test_coroutine_protocol_matches_python(case):
    def outcome(make):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                return case(make)
            except BaseException as e:
                return type(e), str(e)

    assert outcome(lambda aw: t.guarded_wait(aw, [])) == outcome(lambda aw: _py_guarded_wait(aw, []))


def test_unawaited_coroutine_warns():
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'add_later' was never awaited$"):
        t.add_later(1, 2)
        gc.collect()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        t.add_later(1, 2).close()
        with pytest.raises(KeyError):
            t.add_later(1, 2).throw(KeyError)
        assert asyncio.run(t.add_later(1, 2)) == 3
        gc.collect()
    assert [w for w in seen if issubclass(w.category, RuntimeWarning)] == []


def test_no_leaks_and_no_uncollectable_cycles():
    async def many():
        for _ in range(200):
            await t.add_later(1, 2)
            try:
                await t.fail_later("x")
            except ValueError:
                pass

    asyncio.run(many())
    gc.collect()
    before = len(gc.get_objects())
    asyncio.run(many())
    gc.collect()
    assert len(gc.get_objects()) - before < 50

    # a suspended coroutine whose awaited iterator refers back to it is collected
    holder = []

    class Back:
        def __await__(self):
            yield holder

    log = []
    coro = t.guarded_wait(Back(), log)
    coro.send(None)
    holder.append(coro)
    ref = weakref.ref(coro)
    del coro, holder
    gc.collect()
    assert ref() is None and log == ["acquired", "released"]


def test_fastapi_endpoint_and_dependency():
    app = FastAPI()
    app.get("/ep")(t.endpoint)

    @app.get("/dep")
    async def uses_dependency(value=Depends(t.dependency)):
        return {"value": value}

    with TestClient(app) as client:
        assert client.get("/ep", params={"q": "hi", "x": 2}).json() == {"q": "hi", "dep": 3, "path": "/ep"}
        assert client.get("/ep").json() == {"q": "none", "dep": 6, "path": "/ep"}
        assert client.get("/ep", params={"x": "no"}).status_code == 422
        assert client.get("/dep").json() == {"value": 6}
    schema = app.openapi()["paths"]["/ep"]["get"]["parameters"]
    assert [p["name"] for p in schema] == ["q", "x"]


# ------------------------------------------------------------------ classes --

def test_record_dataclass_semantics():
    r = t.Record("a")
    assert dataclasses.is_dataclass(t.Record)
    assert [f.name for f in dataclasses.fields(t.Record)] == ["name", "count", "tags", "extra"]
    assert r == t.Record("a", 0, [], {}) and r != t.Record("b")
    assert t.Record("a", count=2) == t.Record(name="a", count=2)
    a, b = t.Record("a"), t.Record("a")
    a.tags.append(1)
    a.extra["k"] = 1
    assert b.tags == [] and b.extra == {}
    assert repr(r) == "Record(name='a', count=0, tags=[], extra={})"
    assert t.Record.__module__ == "quorvel._testing" and t.Record.__hash__ is None
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'name'"):
        t.Record()
    assert t.Record.make("m") == t.Record("m") and t.Record.twice(3) == 6 and r.label == "a"
    assert t.CamelRecord("u", True).to_dict() == {"iconUrl": "u", "useLoader": True}


def test_author_subclass_overrides_and_calls_super():
    @dataclasses.dataclass
    class Mine(t.Record):
        note: str = "n"

        def describe(self):
            return "mine/" + super().describe()

        def bump(self, by=1):
            return super().bump(by * 10)

    m = Mine("x", 1)
    assert m.describe() == "mine/x:1"
    assert m.bump(2) == 21
    assert m == Mine("x", 21, [], {}, "n")
    assert asyncio.run(m.fetch()) == "x"


def test_classes_on_metaclass_and_library_bases():
    import abc
    import warnings

    import aiohttp

    class Greeter(abc.ABC):
        @abc.abstractmethod
        def hello(self): ...

    Built = t.build_class("Built", (Greeter,))
    assert type(Built) is abc.ABCMeta and Built.__module__ == "quorvel._testing"
    assert Built().hello() == "hello from Built" and isinstance(Built(), Greeter) and Built.KIND == "built"
    assert t.Built is Built  # set on the module, like a class statement

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        Session = t.build_class("Session", (aiohttp.ClientSession,))
    assert issubclass(Session, aiohttp.ClientSession)
    assert Session.hello(object.__new__(Session)) == "hello from Session"


# --------------------------------------- fast paths, checked at import --

# The walks of card trees over objects in every layout the fast paths read
# (instance attributes against the type's shared keys, a __dict__ of the
# instance's own, slots, methods overridden on the instance or the class),
# rendered as plain data: run in a fresh interpreter after the check.
LAYOUT_WALKS = """
import json, sys
from dataclasses import dataclass
import quorvel._testing as t
if sys.argv[1]:
    verdict = t.recheck_layout(sys.argv[1])
from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.sequence import SequenceCard

@dataclass
class Leaf(Card):
    name: str = "leaf"
    def generate(self):
        return {"card": "Leaf", "name": self.name}
    def children(self):
        return [self]

@dataclass(slots=True)
class Slotted(BoxCard):
    pass

@dataclass
class Sub(BoxCard):
    pass

def cards():
    own = BoxCard(Leaf("own"), name="own")
    for i in range(40):
        setattr(own, f"extra{i}", i)
    shadowed, shadowed_own = BoxCard(Leaf("s")), BoxCard(Leaf("so"), name="so")
    shadowed.generate = lambda: {"card": "instance's own"}
    vars(shadowed_own).update((f"extra{i}", i) for i in range(40))
    shadowed_own.children = lambda: ["instance's own"]
    unset = Sub(Leaf("u"), url="/u")
    del unset.url
    return [BoxCard(Leaf(), name="b", url="/b"), own, shadowed, shadowed_own, Slotted(Leaf("sl"), name="sl"),
            unset, DrawerCard("d", SequenceCard([Leaf("x"), BoxCard(Leaf("y"))], name="q"))]

def walk():
    tree = SequenceCard(cards(), name="root")
    seen = []
    for _ in range(3):  # remembered by the second round
        seen.append([tree.generate(), [getattr(c, "name", c) for c in tree.children()]])
    Sub.url = property(lambda self: "/class")  # a class changed after its reads were remembered
    Sub.generate = lambda self: {"card": "Sub", "url": self.url}
    seen.append([tree.generate(), [getattr(c, "name", c) for c in tree.children()]])
    return seen

modules = sorted({m._runtime_paths for m in sys.modules.values() if hasattr(m, "_runtime_paths")})
remembers = t.remembers(BoxCard(Leaf(), name="b"), "name", "generate")
print(json.dumps({"paths": modules, "remembers": remembers, "walks": walk()}))
"""


def _unswitched_env(**env):
    """This environment without the switch to the generic paths, and `env`."""
    return {k: v for k, v in os.environ.items() if k != "QUORVEL_GENERIC_PATHS"} | env


def _layout_walks(fault="", **env):
    proc = subprocess.run([sys.executable, "-c", LAYOUT_WALKS, fault], env=_unswitched_env(**env),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def fast_walks():
    out = _layout_walks()
    assert out["paths"] == ["fast"] and out["remembers"] == [INSTANCE_LAYOUT, INSTANCE_LAYOUT]
    return out["walks"]


def test_fast_paths_are_on_unless_the_switch_asks_for_the_generic_ones():
    # the check at import passes on every interpreter the suite runs on
    from quorvel.fields.containers import box

    forced = os.environ.get("QUORVEL_GENERIC_PATHS") == "1"
    assert t._runtime_paths == box._runtime_paths == ("generic (QUORVEL_GENERIC_PATHS=1)" if forced else "fast")


# Interpreters whose instance layout the fast paths read (not 3.14, nor a free-threaded build).
INSTANCE_LAYOUT = sys.version_info < (3, 14) and not sysconfig.get_config_var("Py_GIL_DISABLED")


@pytest.mark.parametrize("fault, env, paths", [
    pytest.param(assumption, {}, f"generic (the check of {assumption} failed)", id=assumption,
                 marks=pytest.mark.skipif(not INSTANCE_LAYOUT and assumption in ("shared keys", "instance values",
                                                                                  "managed dict"),
                                          reason="no instance layout read on this interpreter"))
    for assumption in ("shared keys", "instance values", "managed dict", "method lookup", "slots")
] + [pytest.param("", {"QUORVEL_GENERIC_PATHS": "1"}, "generic (QUORVEL_GENERIC_PATHS=1)", id="switch")])
def test_a_failed_layout_check_turns_the_fast_paths_off(fast_walks, fault, env, paths):
    out = _layout_walks(fault, **env)
    assert out["paths"] == [paths]  # every module imported after the check
    assert out["remembers"] == [False, False]  # no place read, no lookup remembered
    assert out["walks"] == fast_walks


def test_the_check_at_import_forgets_what_it_remembered_of_its_objects():
    # the first module imported checks on objects made for it (names "_qv_...")
    code = "import json, quorvel._testing as t; print(json.dumps([t._runtime_paths, t.remembered_names()]))"
    proc = subprocess.run([sys.executable, "-c", code], env=_unswitched_env(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    paths, names = json.loads(proc.stdout)
    assert paths == "fast" and [name for name in names if name.startswith("_qv_")] == []


def test_remembered_places_are_kept_per_name():
    # two fields of one card whose places share an entry of the runtime's cache
    from quorvel.fields.card import Card
    from quorvel.fields.containers.box import BoxCard

    wide = type("Wide", (Card,), {})
    by_slot = {}
    for i in range(20000):
        name = sys.intern(f"f{i}")
        first = by_slot.setdefault(t.attr_cache_slot(wide, name), name)
        if first is not name:
            break
    else:
        pytest.skip("no two names share an entry")
    wide.__annotations__ = {first: str, name: str}
    card = BoxCard(dataclasses.dataclass(wide)("a", "b"))
    for _ in range(3):  # each read replaces the other's entry
        assert card.generate()["content"]["data"] == {first: "a", name: "b"}


# A runtime function of one module is entered by callers in every module
# through its direct entries (one argument; appending to a list in place)
# when both runtimes share one layout, and through the generic call when
# they do not. Its entries are poisoned: a caller that uses one raises
# AssertionError, one that does not gives what the generic call gives.
def _callers():
    from quorvel.fields.containers.box import BoxCard
    from quorvel.fields.containers.sequence import SequenceCard

    return {  # caller -> (obj.generate(), [] + obj.children())
        "this module": (lambda obj: t.call_method(obj, "generate"), lambda obj: t.extend_with_call(obj, "children")),
        "card modules": (lambda obj: BoxCard(obj).generate()["content"], lambda obj: SequenceCard([obj]).children()),
    }


@pytest.mark.parametrize("caller", ["this module", "card modules"])
@pytest.mark.parametrize("layout", ["same", "other"])
@pytest.mark.parametrize("kind, entries", [
    ("one-arg", ["one-arg"]),
    ("list", ["one-arg", "list"]),
    ("with default", []),
])
def test_direct_entries_across_modules_and_layouts(caller, layout, kind, entries):
    fn = t.entry_function(kind)
    t.poison_direct_entries(fn, layout == "other")
    used = entries if layout == "same" else []
    assert t.direct_entries(fn) == used
    obj = type("Holder", (), {"generate": fn, "children": fn})()
    want = fn(obj)  # the generic call
    for call, entry in zip(_callers()[caller], ["one-arg", "list"]):
        for _ in range(2):  # the lookup is remembered by the second call
            if entry in used:
                with pytest.raises(AssertionError, match=f"^entered through the {entry} entry$"):
                    call(obj)
            else:
                assert call(obj) == want


def test_card_functions_are_entered_directly_from_other_modules():
    from quorvel.fields.containers.box import BoxCard
    from quorvel.fields.containers.sequence import SequenceCard

    assert t.direct_entries(BoxCard.generate) == ["one-arg"]
    assert t.direct_entries(BoxCard.children) == ["one-arg", "list"]
    leaf = SequenceCard([], name="leaf")
    box = BoxCard(leaf, name="b")
    assert t.call_method(box, "generate") == box.generate()
    assert t.extend_with_call(box, "children") == box.children() == [box, leaf]
