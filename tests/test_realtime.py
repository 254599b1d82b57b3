"""Live events: Socket.IO served by Web.run, the Centrifugo client adapters
(LazyClientSession, SIOLikeWrapper) and their wiring into the pages."""

import asyncio
import contextlib
import gc
import inspect
import re
import threading
import time
import warnings

import httpx
import pytest
import socketio
from aiohttp import web as aioweb
from cent import AsyncClient, PublishRequest
from fastapi.testclient import TestClient

from browserkit import serve

from quorvel.async_page import AsyncPage
from quorvel.hub.centrifuge_helpers.latebind import LazyClientSession, LazyPostWrapper
from quorvel.hub.centrifuge_helpers.relaybridge import SIOLikeWrapper
from quorvel.rapidsite import Web

SECRET = "realtime-test-secret-long-enough-for-hs256!"


def served(folder, script, *args):
    """Run `script` (which calls Web.run on the port it is given) until the block ends."""
    return serve(script, folder, *args, ready="/api/support/none", log="err.txt")


# -- Socket.IO under Web.run ------------------------------------------------------------

# the module's own server (live_server)
APP = '''
import sys
from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web


class Live(AsyncPage):
    def __init__(self):
        super().__init__()
        self.register_ajax("/push", self.push)

    async def get_content(self, /, **params):
        return {}

    async def push(self, **data):
        await self.io.emit("toast", {"text": data["text"]}, to=data["sid"])
        return {"to": data["sid"]}


web = Web({"/": Live(), "/again": "/"}, use_socketio_support=True, enable_cors=True,
          cors_origins=["http://front.example"])
web.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False, log_level="warning",
        timeout_graceful_shutdown=1)
'''


class Peer:
    """A Socket.IO client recording the events it receives."""

    def __init__(self):
        self.client = socketio.AsyncClient(reconnection=False)
        self.got = []
        for event in ("quorinit", "toast"):
            self.client.on(event, lambda data, event=event: self.got.append((event, data)))

    async def join(self, base, transport, **options):
        await self.client.connect(base, transports=[transport], wait_timeout=5, **options)
        assert self.client.transport() == transport
        return self

    @property
    def sid(self):
        return self.client.get_sid()

    async def leave(self):
        # A polling client's disconnect waits for its pending long poll.
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(self.client.disconnect(), 0.5)
        if self.client.eio.http is not None:
            await self.client.eio.http.close()


async def until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting"
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("transport", ["polling", "websocket"])
def test_socketio_events_reach_their_client_only(live_server, transport):
    base = live_server.base
    # The frontend's catch-all page is registered, yet Socket.IO's polling
    # requests reach Socket.IO.
    opened = httpx.get(base + "/socket.io/", params={"EIO": "4", "transport": "polling"})
    assert opened.status_code == 200 and opened.text.startswith('0{"sid":')

    async def scenario():
        a = await Peer().join(base, transport)
        b = await Peer().join(base, transport)
        try:
            await until(lambda: a.got and b.got)
            async with httpx.AsyncClient(base_url=base) as http:
                answer = await http.post("/api/ajax_content//push", data={"sid": b.sid, "text": "hi"})
            assert answer.json() == {"to": b.sid}
            await until(lambda: len(b.got) == 2)
            await asyncio.sleep(0.2)  # anything else sent would have arrived by now
            assert a.got == [("quorinit", {"sid": a.sid})]
            assert b.got == [("quorinit", {"sid": b.sid}), ("toast", {"text": "hi"})]
        finally:
            await a.leave()
            await b.leave()

    asyncio.run(scenario())


def test_socketio_packets_are_not_logged_without_debug(live_server):
    async def scenario():
        peer = await Peer().join(live_server.base, "websocket")
        try:
            await until(lambda: peer.got)
            async with httpx.AsyncClient(base_url=live_server.base) as http:
                await http.post("/api/ajax_content//push", data={"sid": peer.sid, "text": "pushed-text"})
            await until(lambda: len(peer.got) == 2)
        finally:
            await peer.leave()

    asyncio.run(scenario())
    log = live_server.log.read_text()
    assert "packet" not in log and "pushed-text" not in log


@pytest.mark.parametrize("transport", ["polling", "websocket"])
@pytest.mark.parametrize("origin, accepted", [
    (None, True),  # not a browser
    ("{own}", True),
    ("http://front.example", True),  # a CORS origin of the Web
    ("http://evil.example", False),
    ("http://front.example.evil", False),
])
def test_socketio_origins(live_server, transport, origin, accepted):
    base = live_server.base
    headers = {} if origin is None else {"Origin": origin.format(own=base)}
    opened = httpx.get(base + "/socket.io/", params={"EIO": "4", "transport": "polling"}, headers=headers)
    assert opened.status_code == (200 if accepted else 400)

    async def scenario():
        peer = Peer()
        try:
            await peer.join(base, transport, headers=headers)
            await until(lambda: peer.got)
            return True
        except (socketio.exceptions.ConnectionError, RuntimeError):  # as the client reports a 400
            return False
        finally:
            await peer.leave()

    assert asyncio.run(scenario()) is accepted


# -- wiring, in process -------------------------------------------------------------------

class Page(AsyncPage):
    async def get_content(self, /, **params):
        return {}


def environ(host, **extra):
    return {"wsgi.url_scheme": "http", "HTTP_HOST": host, **extra}


@pytest.mark.parametrize("options, kwargs, expected", [
    ({}, {}, None),  # the Socket.IO server's own same-origin check
    ({"cors_origins": ["http://a.example"]}, {}, None),  # CORS off: the list is not in force
    ({"enable_cors": True}, {}, None),
    ({"enable_cors": True, "cors_origins": ["http://a.example", "*"]}, {}, "*"),
    ({"enable_cors": True, "cors_origins": ["http://a.example"]}, {}, [
        ("http://a.example", environ("b.example:80"), True),
        ("http://b.example:80", environ("b.example:80"), True),
        ("https://b.example", environ("b.example", HTTP_X_FORWARDED_PROTO="https"), True),
        ("https://pub.example", environ("b.example", HTTP_X_FORWARDED_PROTO="https, http",
                                         HTTP_X_FORWARDED_HOST="pub.example"), True),
        ("http://b.example", environ("c.example"), False),
        ("http://a.example:8080", environ("c.example"), False),
        (None, environ("c.example"), False),
    ]),
    ({"enable_cors": True, "cors_origins": ["*"]}, {"cors_allowed_origins": ["http://mine"]}, ["http://mine"]),
    ({}, {"cors_allowed_origins": []}, []),
])
def test_socketio_origin_rule(options, kwargs, expected, capsys):
    web = Web({"/": Page()}, use_socketio_support=True, **options)
    rule = web.get_socketio(web.get_app(), engineio_logger=False, **kwargs).eio.cors_allowed_origins
    if callable(rule):
        assert [(o, env, rule(o, env)) for o, env, _ in expected] == expected
    else:
        assert rule == expected


def test_socketio_wiring(capsys):
    page, other = Page(), Page()
    web = Web({"/": page, "/b": "/", "/o": other}, use_socketio_support=True)
    app = web.get_app()
    routes = list(app.routes)
    sio = web.get_socketio(app, engineio_logger=False, ping_timeout=7, max_http_buffer_size=1234)
    assert sio is web.sio is page.io is other.io
    assert (sio.eio.ping_timeout, sio.eio.max_http_buffer_size, sio.eio.async_mode) == (7, 1234, "asgi")
    assert app.routes[1:] == routes and app.routes[0].path == "/socket.io"
    assert app.routes[0].app.__wrapped__.engineio_server is sio
    assert {"connect", "disconnect"} <= set(sio.handlers["/"])
    again = web.get_socketio(web.get_app(), engineio_logger=False)
    assert again is not sio and web.sio is again is page.io
    with pytest.raises(TypeError, match=r"^Argument 'async_mode' has incorrect type \(expected str, got int\)"):
        web.get_socketio(app, async_mode=1)
    assert web.sio is again

    web.setup_broker("broker")
    web.setup_cache("cache")
    assert [(p.broker, p.cache, p.io) for p in (page, other)] == [("broker", "cache", again)] * 2


def test_centrifuge_wiring(capsys):
    page, other = Page(), Page()
    web = Web({"/": page, "/o": other}, use_centrifuge_support=True, centrifuge_url="http://c.example/api",
              centrifuge_api_key="key", centrifuge_hmac_secret=SECRET)
    app = web.get_app()
    routes = list(app.routes)
    io = web.get_centrifuge(app)  # no event loop runs here
    assert list(app.routes) == routes
    assert isinstance(io, SIOLikeWrapper) and page.io is io and other.io is io
    assert isinstance(io.cio, AsyncClient) and io.cio._api_key == "key"
    assert isinstance(io.cio._session._session, LazyClientSession)
    assert web.get_centrifuge(app) is not io and page.io is not io


# -- the Centrifugo adapters against a server-API stand-in --------------------------------

class StandIn:
    """A Centrifugo server-API stand-in on loopback, in a thread of its own: it
    records every request (path, API key header, JSON body)."""

    def __init__(self):
        self.records = []
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)

    async def handle(self, request):
        body = await request.json() if request.can_read_body else None
        self.records.append((request.method, request.path, request.headers.get("X-API-Key"), body))
        return aioweb.json_response({"result": {"offset": len(self.records), "epoch": "e1"}})

    async def start(self):
        app = aioweb.Application()
        app.router.add_route("*", "/{tail:.*}", self.handle)
        self.runner = aioweb.AppRunner(app)
        await self.runner.setup()
        site = aioweb.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        return f"http://127.0.0.1:{self.runner.addresses[0][1]}"

    def __enter__(self):
        self.thread.start()
        self.url = asyncio.run_coroutine_threadsafe(self.start(), self.loop).result(10)
        return self

    def __exit__(self, *exc):
        asyncio.run_coroutine_threadsafe(self.runner.cleanup(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


CENTRIFUGE_APP = '''
import json
import sys
from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web


class Live(AsyncPage):
    def __init__(self):
        super().__init__()
        self.register_ajax("/notify", self.notify)

    async def get_content(self, /, **params):
        return {}

    async def notify(self, **data):
        result = await self.io.emit(data["event"], json.loads(data["payload"]), data.get("to"))
        lazy = self.io.cio._session._session
        return {"offset": result.offset, "lazy": type(lazy).__name__, "real": id(lazy._session)}


web = Web({"/": Live()}, use_centrifuge_support=True, centrifuge_url=sys.argv[2] + "/api",
          centrifuge_api_key="k-123", centrifuge_hmac_secret="s" * 40)
web.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False, log_level="warning",
        timeout_graceful_shutdown=1)
'''


def test_centrifuge_publish_from_a_page(tmp_path):
    payload = '{"rows": [[1, "a"], [2, null]], "text": "caf\\u00e9"}'
    with StandIn() as centrifugo, served(tmp_path, CENTRIFUGE_APP, centrifugo.url) as base:
        first = httpx.post(base + "/api/ajax_content//notify",
                           data={"event": "ev", "to": "target", "payload": payload}).json()
        second = httpx.post(base + "/api/ajax_content//notify", data={"event": "ev", "payload": '"plain"'}).json()
    data = {"rows": [[1, "a"], [2, None]], "text": "caf\u00e9"}
    assert centrifugo.records == [("POST", "/api/publish", "k-123", {"channel": "ev_target", "data": data}),
                                  ("POST", "/api/publish", "k-123", {"channel": "ev_None", "data": "plain"})]
    assert (first["offset"], second["offset"], first["lazy"]) == (1, 2, "LazyClientSession")
    assert first["real"] == second["real"]  # one real session, made on the first publish


class Notify(AsyncPage):
    def __init__(self):
        super().__init__()
        self.register_ajax("/notify", self.notify)

    async def notify(self, **data):
        return {"offset": (await self.io.emit("ev", data["n"])).offset}


def test_centrifuge_publishes_from_a_new_event_loop_per_request(capsys):
    """A host that runs every request on a new event loop (FastAPI's TestClient
    used without `with`): each publish gets a session of its own loop, and the
    sessions of the closed loops are closed, so none reports itself unclosed."""
    page = Notify()
    with StandIn() as centrifugo, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        web = Web({"/": page}, use_centrifuge_support=True, centrifuge_url=centrifugo.url + "/api",
                  centrifuge_api_key="k-1", centrifuge_hmac_secret=SECRET)
        app = web.get_app()
        web.get_centrifuge(app)
        client = TestClient(app, raise_server_exceptions=False)
        answers = [client.post("/api/ajax_content//notify", data={"n": str(n)}) for n in range(3)]
        asyncio.run(page.io.cio._session._session.close())  # the last loop is closed as well
        del client, app, web, page
        gc.collect()
    assert [(a.status_code, a.json()) for a in answers] == [(200, {"offset": n}) for n in (1, 2, 3)]
    assert centrifugo.records == [("POST", "/api/publish", "k-1", {"channel": "ev_None", "data": str(n)})
                                  for n in range(3)]
    assert [str(w.message) for w in caught if "Unclosed" in str(w.message)] == []


class Recorder:
    """A stand-in client recording what `publish` receives."""

    def __init__(self, error=None):
        self.requests, self.error = [], error

    async def publish(self, request):
        self.requests.append(request)
        if self.error:
            raise self.error
        return ("result", len(self.requests))


class Text(str):
    pass


@pytest.mark.parametrize("args, kwargs, channel, data", [
    (("ev", {"a": [1]}), {}, "ev_None", {"a": [1]}),
    (("ev", {"a": [1]}, "room"), {}, "ev_room", {"a": [1]}),
    (("ev",), {"data": None, "to": ""}, "ev_", None),
    (("", "x"), {"to": "t"}, "_t", "x"),
    ((None, 1), {}, TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ((Text("ev"), 1), {}, TypeError, "Argument 'name' has incorrect type (expected str, got Text)"),
    (("ev", 1, 5), {}, TypeError, "Argument 'to' has incorrect type (expected str, got int)"),
    ((None, 1, 5), {}, TypeError, "Argument 'name' has incorrect type"),  # name first
    (("ev",), {}, TypeError, "missing 1 required positional argument: 'data'"),
    (("ev", 1), {"room": "r"}, TypeError, "got an unexpected keyword argument 'room'"),
])
def test_emit(args, kwargs, channel, data):
    client = Recorder()
    wrapper = SIOLikeWrapper(client)
    assert wrapper.cio is client
    if channel is TypeError:
        with pytest.raises(TypeError, match=re.escape(data)):
            wrapper.emit(*args, **kwargs)  # refused before a coroutine exists
        assert client.requests == []
        return
    assert asyncio.run(wrapper.emit(*args, **kwargs)) == ("result", 1)
    [request] = client.requests
    assert isinstance(request, PublishRequest) and (request.channel, request.data) == (channel, data)


def test_emit_errors_propagate_unchanged():
    error = ConnectionResetError("gone")
    client = Recorder(error)
    with pytest.raises(ConnectionResetError) as caught:
        asyncio.run(SIOLikeWrapper(client).emit("ev", 1))
    assert caught.value is error and len(client.requests) == 1


# -- LazyClientSession ------------------------------------------------------------------------

@contextlib.asynccontextmanager
async def http_stand_in():
    """An HTTP server on loopback in the running loop: (url, records of (method, path, headers))."""
    records = []

    async def handle(request):
        records.append((request.method, request.path, dict(request.headers)))
        return aioweb.Response(text="answer " + request.path)

    app = aioweb.Application()
    app.router.add_route("*", "/{tail:.*}", handle)
    runner = aioweb.AppRunner(app)
    await runner.setup()
    site = aioweb.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    try:
        yield f"http://127.0.0.1:{runner.addresses[0][1]}", records
    finally:
        await runner.cleanup()


def test_lazy_session_life():
    lazy = LazyClientSession()
    assert (lazy.headers, lazy._session, lazy.closed, lazy.connector) == ({}, None, True, None)
    with pytest.raises(RuntimeError, match="no session yet"):
        lazy.timeout
    lazy.headers["X-Early"] = "1"

    async def scenario():
        await lazy.close()  # nothing to close, nothing created
        assert lazy._session is None
        async with http_stand_in() as (url, records):
            wrapper = lazy.post(url + "/one", data=b"body")
            assert isinstance(wrapper, LazyPostWrapper) and wrapper.context is None
            assert (wrapper.session, wrapper.args, wrapper.kwargs) == (lazy, (url + "/one",), {"data": b"body"})
            await asyncio.sleep(0.05)
            assert records == [] and lazy._session is None  # post() alone sends nothing
            with pytest.raises(TypeError):
                await wrapper  # only `async with`
            async with wrapper as response:
                assert await response.text() == "answer /one"
            real = lazy._session
            # the base's read-only state answers for the real session
            assert (lazy.closed, lazy.connector, lazy.timeout) == (False, real.connector, real.timeout)
            assert records[0][:2] == ("POST", "/one") and records[0][2]["X-Early"] == "1"

            lazy.headers["X-Late"] = "2"  # too late for this session
            with pytest.raises(KeyError, match="inside"):
                async with lazy.post(url + "/two"):
                    raise KeyError("inside")
            assert "X-Late" not in records[1][2] and lazy._session is real

            with pytest.raises(AttributeError, match="no_such_call"):
                await lazy.no_such_call(1)
            assert lazy._session is real

            await lazy.close()
            assert (lazy._session, lazy.closed, real.closed) == (None, True, True)
            async with lazy as same:  # a closed lazy session is used again
                assert same is lazy
                again = lazy._session
                assert again is not real and again.headers["X-Late"] == "2"
                async with lazy.post(url + "/three") as response:
                    assert response.status == 200
            assert lazy._session is None and again.closed
            assert lazy.headers == {"X-Early": "1", "X-Late": "2"}

    asyncio.run(scenario())


@pytest.mark.parametrize("first_loop_closed", [True, False])
def test_lazy_session_follows_the_running_loop(first_loop_closed):
    lazy = LazyClientSession()
    lazy.headers["X-Key"] = "k"
    first = asyncio.new_event_loop()
    old = first.run_until_complete(lazy.ensure_session())
    if first_loop_closed:
        first.close()

    async def on_another_loop():
        session = await lazy.ensure_session()
        assert await lazy.ensure_session() is session and session._loop is asyncio.get_running_loop()
        return session

    new = asyncio.run(on_another_loop())
    assert new is not old and lazy._session is new and new.headers["X-Key"] == "k"
    # closed with its closed loop; else left to the loop it belongs to
    assert old.closed is first_loop_closed
    if not first_loop_closed:
        first.run_until_complete(old.close())
        first.close()
    asyncio.run(lazy.close())
    assert new.closed and lazy._session is None


def test_lazy_session_first_uses_share_one_session_and_delegate():
    class Target:
        async def ping(self, *args, **kwargs):
            return ("pong", args, kwargs)

    async def scenario():
        lazy = LazyClientSession()
        first, second = await asyncio.gather(lazy.ensure_session(), lazy.ensure_session())
        assert first is second is lazy._session and first._loop is asyncio.get_running_loop()
        await lazy.close()

        delegated = LazyClientSession()
        target = Target()

        async def ensure():
            return target
        delegated.ensure_session = ensure
        call = delegated.ping
        assert inspect.iscoroutinefunction(call)
        assert await call(1, key="v") == ("pong", (1,), {"key": "v"})

    asyncio.run(scenario())
    with pytest.raises(TypeError):
        LazyClientSession(1)
