"""The web application server: construction checks, form grouping, the
endpoints (through FastAPI's TestClient), the route table, serving and
precompilation."""

import hashlib
import json
import logging
import os
import subprocess
import sys
import traceback
from dataclasses import dataclass, field
from typing import Optional

import jwt
import pytest
from fastapi import FastAPI
from fastapi.responses import PlainTextResponse
from fastapi.testclient import TestClient
from starlette.datastructures import FormData, ImmutableMultiDict, UploadFile

from quorvel.async_page import AsyncPage
from quorvel.fields.card import Card
from quorvel import rapidsite
from quorvel.rapidsite import Web, form2dict

SECRET = "a-test-secret-that-is-long-enough-for-hs256"


# -- pages and cards -------------------------------------------------------------

@dataclass
class Leaf(Card):
    name: Optional[str] = None
    use_socketio_support: bool = False
    use_centrifuge_support: bool = False
    use_mitt_support: bool = False
    centrifuge_channel: Optional[str] = None
    events: list = field(default_factory=list)

    def get_supported_events(self):
        return list(self.events)


@dataclass
class Column(Card):
    items: list = field(default_factory=list)
    name: Optional[str] = None


async def describe(data):
    """What a handler received, as JSON (uploads by file name and content)."""
    out = {}
    for key, value in data.items():
        if isinstance(value, UploadFile):
            value = {"file": value.filename, "content": (await value.read()).decode()}
        elif not isinstance(value, (str, int, float, list, dict, type(None))):
            value = type(value).__name__
        out[key] = value
    return out


class Page(AsyncPage):
    """Records what its methods receive; ``fail`` makes them raise."""

    def __init__(self, fields=None, post=(), get=(), answer="/done"):
        super().__init__()
        self.fields = fields
        self.answer = answer
        self.fail = False
        self.calls = []
        for key in post:
            self.register_ajax(key, self.echo)
        for key in get:
            self.register_ajax(key, self.echo, "GET")

    async def echo(self, **data):
        self.calls.append(data)
        if self.fail:
            raise ValueError("handler failed")
        return await describe(data)

    async def get_content(self, /, **params):
        self.calls.append(params)
        if self.fail:
            raise ValueError("content failed")
        return await describe(params)

    async def get_compiled_events(self, /, **params):
        self.calls.append(params)
        return [sorted(params)]

    async def process(self, /, **data):
        self.calls.append(data)
        if self.fail:
            raise ValueError("process failed")
        return self.answer


def make_web(pages, **options):
    return Web(pages, **options)


def client(web, **kw):
    return TestClient(web.get_app(), raise_server_exceptions=False, **kw)


# -- construction ------------------------------------------------------------------

def test_import_sets_kmp_duplicate_lib_ok():
    code = ("import os; os.environ['KMP_DUPLICATE_LIB_OK'] = 'no'; import quorvel.rapidsite; "
            "print(os.environ['KMP_DUPLICATE_LIB_OK'])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "TRUE\n"


def test_construction_tables_and_startup_lines(capsys, tmp_path, monkeypatch):
    home = Page(Column([Leaf("box1", use_socketio_support=True, events=["shake"])]), post=["/hello"])
    other = Page(get=["/hello"])  # the same key for GET is no duplicate
    monkeypatch.chdir(tmp_path)
    web = Web({"/a": home, "/b": "/a", "/x": other, "/c": "/a", "/ghost": "/nowhere"},
              cookie_options={"httponly": True, "samesite": "lax"}, assets_path="./img/../assets")
    out, err = capsys.readouterr()
    assert err.splitlines() == ["Registered Ajax:", "(POST) /hello", "(GET) /hello", "Registered IO events:",
                                "(IO) quorshake_box1"]
    assert out == f"Assets path:  {tmp_path / 'assets'}\n"
    assert web.assets_path == "./img/../assets"
    assert list(web.pages) == ["/a", "/x"] and web.aliases == {"/a": ["/b", "/c"], "/nowhere": ["/ghost"]}
    assert web._page_paths("/a") == ["/a", "/b", "/c"] and web._page_paths("/x") == ["/x"]
    assert web.ajax_post == {"/hello": home.echo} and web.ajax_get == {"/hello": other.echo}
    assert list(web.cookie_options.items()) == [("samesite", "lax"), ("httponly", True)]
    assert web.cookie_keys == [] and web.cors_origins == [] and web.storage == {}
    assert web.error_logger is logging.getLogger("quorvel.rapidsite")
    copy = web.io_cards[0]
    assert copy is not home.fields.items[0] and copy._Web__page_name == "Page"
    assert not hasattr(home.fields.items[0], "_Web__page_name")
    assert os.path.basename(web.static_path) == "build" and os.path.isfile(os.path.join(web.static_path, "index.html"))
    assert Web({}, cookie_options={}).cookie_options == {"samesite": None}


def test_duplicate_io_names_warn_and_duplicate_ajax_is_refused(capsys):
    one = Page(Column([Leaf("dup", use_centrifuge_support=True, centrifuge_channel="c", events=["a"])]), post=["/x"])
    two = Page(Column([Leaf("dup", use_mitt_support=True, use_socketio_support=True, events=["b"])]), post=["/x"])
    with pytest.raises(ValueError, match=r"^Duplicate AJAX members found: \{'/x'\}$"):
        Web({"/1": one, "/2": two})
    capsys.readouterr()
    web = Web({"/1": one, "/2": two}, allow_ajax_duplicates=True, use_centrifuge_support=True,
              centrifuge_hmac_secret=SECRET)
    assert web.ajax_post["/x"] == two.echo
    assert capsys.readouterr().err.splitlines() == [
        "Registered Ajax:", "(POST) /x", "Registered IO events:", "(IO) quora_dup",
        "WARNING: Duplicate IO card name: dup; Page: Page", "(IO) quorb_dup"]


@pytest.mark.parametrize("make, error, message", [
    (lambda: Web({}, admin_subdomain=""), RuntimeError, "Admin subdomain must ends with /"),
    (lambda: Web({}, admin_subdomain="/admin"), RuntimeError, "Admin subdomain must ends with /"),
    (lambda: Web({}, admin_subdomain="admin/"), RuntimeError, "Admin subdomain must ends with /"),
    (lambda: Web({}, use_socketio_support=1, use_centrifuge_support="yes"), RuntimeError,
     "Use either Centrifuge or Socketio"),
    (lambda: Web({"/": Page(Column([Leaf("c", use_socketio_support=True, use_centrifuge_support=True)]))}),
     RuntimeError, "Card 'c' on page Page: enable only ONE of use_socketio_support / use_centrifuge_support"),
    (lambda: Web({"/": Page(Column([Leaf("n", centrifuge_channel="")]))}), RuntimeError,
     "Card 'n' on page Page: centrifuge_channel can be set only when use_centrifuge_support=True"),
    (lambda: Web({"/": Page(Column([Leaf(7)]))}), TypeError, "Expected str, got int"),
    (lambda: Web([]), TypeError, "Argument 'pages' has incorrect type (expected dict, got list)"),
    (lambda: Web({}, name=None), TypeError, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    (lambda: Web({}, cookie_keys=("a",)), TypeError,
     "Argument 'cookie_keys' has incorrect type (expected list, got tuple)"),
    (lambda: Web({}, cookie_options=type("D", (dict,), {})()), TypeError,
     "Argument 'cookie_options' has incorrect type (expected dict, got D)"),
    (lambda: Web({}, extra=1), TypeError, "got an unexpected keyword argument 'extra'"),
])
def test_construction_refusals(make, error, message, capsys):
    with pytest.raises(error) as e:
        make()
    assert message in str(e.value)


def _fails_after_one():
    yield {}
    raise LookupError("gone")


@pytest.mark.parametrize("make", [
    lambda: [{}], lambda: [{}] * 4, lambda: ({}, {}, {}, {}), lambda: iter([{}] * 5), lambda: 5, lambda: None,
    _fails_after_one,
], ids=["one", "list of four", "tuple of four", "iterator of five", "int", "none", "failing iterator"])
@pytest.mark.parametrize("n", [2, 3])
def test_unpacking_fails_as_the_interpreter_does(make, n, monkeypatch, capsys):
    """The redirect split (two values) and get_rich_signature's result (three)."""
    with pytest.raises(Exception) as expected:
        exec(", ".join("abc"[:n]) + " = value", {"value": make()})
    if n == 2:
        redirected = type("Redirected", (Web,), {"_perform_redirects": lambda self, pages: make()})
        call = lambda: redirected({})
    else:
        monkeypatch.setattr(rapidsite, "get_rich_signature", lambda fn: make())
        call = lambda: Web.make_send_content_typed("/", AsyncPage(), [])
    with pytest.raises(Exception) as got:
        call()
    assert (type(got.value), str(got.value)) == (type(expected.value), str(expected.value))


def test_serving_switches(capsys):
    calls = []

    class Counting(Web):
        def download_static_files(self):
            calls.append(self.static_path)

    Counting({})
    web = Counting({}, disable_serving=True)
    assert calls == [web.static_path] and capsys.readouterr().out == "ATTENTION, form submission will be disabled!\n"
    Counting({}, disable_serving=True, serving_url="http://front")
    assert capsys.readouterr().out == ""


# -- form decoding and grouping -------------------------------------------------------

S = "__quorvel__"


@pytest.mark.parametrize("data, grouped", [
    ({"title": "Hello"}, {"title": "Hello"}),
    ({f"size{S}w": 3, f"size{S}h": 4}, {"size": {"__value": None, "w": 3, "h": 4}}),
    ({"size": "big", f"size{S}w": 3}, {"size": {"__value": "big", "w": 3}}),
    ({f"size{S}w": 3, "size": "big"}, {"size": {"__value": "big", "w": 3}}),
    ({"x": 1, f"box{S}k": 2, "y": 3}, {"x": 1, "box": {"__value": None, "k": 2}, "y": 3}),
    ({f"a{S}b{S}c": 1}, {"a": {"__value": None, f"b{S}c": 1}}),
    ({f"tags{S}list": ["u", "v"]}, {"tags": {"__value": None, "list": ["u", "v"]}}),
    ({f"{S}k": 1}, {"": {"__value": None, "k": 1}}),
    ({f"a{S}": 1}, {"a": {"__value": None, "": 1}}),
    ({"p": "own", f"p{S}__value": "child"}, {"p": {"__value": "child"}}),
    ({f"p{S}__value": "child", "p": "own"}, {"p": {"__value": "own"}}),
    ({}, {}),
])
def test_aggregate_by_underscore(data, grouped):
    result = Web.aggregate(data, "by_underscore")
    assert result == grouped and list(result) == list(grouped) and result is not data
    for key, value in data.items():  # values are never copied
        if S not in key and not isinstance(result[key], dict):
            assert result[key] is value


def test_aggregate_rules_and_refusals():
    data = {f"a{S}b": 1}
    assert Web.aggregate(data) is data and Web.aggregate(data, aggregation_rule=None) is data
    own = {"k": 0}
    outer = {"p": own, f"p{S}c": 1}
    assert Web.aggregate(outer, "by_underscore")["p"] is own and own == {"k": 0, "c": 1}
    with pytest.raises(NotImplementedError) as e:
        Web.aggregate({}, "BY_UNDERSCORE")
    assert str(e.value) == ""
    for bad, name in ((None, "NoneType"), (type("D", (dict,), {})(), "D"), (FormData(), "FormData")):
        with pytest.raises(TypeError, match=rf"^Argument 'data' has incorrect type \(expected dict, got {name}\)"):
            Web.aggregate(bad)

    class Dotted(Web):
        QUORBREAK = "."
    assert Dotted.aggregate({"a.b": 1, f"c{S}d": 2}, "by_underscore") == {"a": {"__value": None, "b": 1},
                                                                       f"c{S}d": 2}


def test_form2dict():
    upload = UploadFile(file=None, filename="f.txt")
    form = FormData([("a", "1"), ("b", "2"), ("a", "3"), ("photo", upload), ("a", "1")])
    assert list(form2dict(form).items()) == [("a", ["1", "3", "1"]), ("b", "2"), ("photo", upload)]
    assert form2dict(form)["photo"] is upload
    assert form2dict(ImmutableMultiDict([("t", "x"), ("t", "y")])) == {"t": ["x", "y"]}

    class Plain:  # anything with keys() and getlist()
        def keys(self):
            return ["n", "m"]

        def getlist(self, key):
            return {"n": ["one"], "m": []}[key]

    assert form2dict(Plain()) == {"n": "one", "m": []}
    assert Web.FORM_PARSING_OPTIONS == {"max_files": 100000, "max_fields": 100000, "max_part_size": 104857600}


# -- endpoints ---------------------------------------------------------------------------

def test_content_cookies_and_query(capsys):
    page = Page()
    web = Web({"/": page, "/alias": "/"}, cookie_keys=["theme", "lang"],
              cookie_options={"httponly": True, "samesite": "lax"})
    with client(web) as c:
        r = c.get("/api/content//alias", params={"theme": "dark", "x": "1"},
                  headers={"cookie": "theme=light; other=z"})
        assert r.status_code == 200
        assert r.json() == {"theme": "dark", "x": "1", "request": "Request", "response": "Response"}
        assert list(page.calls[-1]) == ["theme", "x", "request", "response"]
        # a query parameter named like a selected cookie sets that cookie
        assert r.headers.get_list("set-cookie") == ["theme=dark; HttpOnly; Path=/; SameSite=lax"]
        r = c.get("/api/content//", headers={"cookie": "lang=fr"})
        assert r.json() == {"lang": "fr", "request": "Request", "response": "Response"}
        assert r.headers.get_list("set-cookie") == ["lang=fr; HttpOnly; Path=/; SameSite=lax"]
        c.cookies.clear()
        r = c.get("/api/content//", params={"request": "x"})
        assert r.json()["request"] == "Request" and r.headers.get("set-cookie") is None


def test_compiled_events_route_passes_no_request_and_no_cookie_options():
    page = Page()
    page.is_compiled = True
    web = Web({"/c": page}, cookie_keys=["theme"], cookie_options={"httponly": True})
    with client(web) as c:
        r = c.get("/api/compiled/events//c", params={"theme": "dark", "request": "text"})
        assert r.json() == [["request", "theme"]]
        assert r.headers.get_list("set-cookie") == ["theme=dark; Path=/; SameSite=lax"]


def test_ajax_routes_regroup_fields_and_read_files(capsys):
    page = Page(post=["/save"], get=["/find"])
    web = Web({"/": page})
    with client(web) as c:
        r = c.post("/api/ajax_content//save", data={"title": "T", f"size{S}w": "3", "tag": ["a", "b"]})
        assert r.json() == {"title": "T", "size": {"__value": None, "w": "3"}, "tag": ["a", "b"]}
        r = c.post("/api/ajax_content//save", data={"note": "n"},
                   files={"photo": ("p.txt", b"pixels", "text/plain")})
        assert r.json() == {"note": "n", "photo": {"file": "p.txt", "content": "pixels"}}
        r = c.get("/api/ajax_content//find", params={f"q{S}lang": "en", "q": "cards"})
        assert r.json() == {"q": {"__value": "cards", "lang": "en"}}
        assert c.get("/api/ajax_content//find").json() == {} and page.calls[-1] == {}


def test_form_limits_are_read_through_the_class(capsys):
    class Small(Web):
        FORM_PARSING_OPTIONS = {"max_fields": 2}

    page = Page(post=["/save"])
    with client(Small({"/": page})) as c:
        assert c.post("/api/ajax_content//save", data={"a": "1", "b": "2"}).status_code == 200
        assert c.post("/api/ajax_content//save", data={"a": "1", "b": "2", "c": "3"}).status_code == 400
        assert c.post("/api/process//", data={"a": "1", "b": "2", "c": "3"}).status_code == 400
    assert len(page.calls) == 1


@pytest.mark.parametrize("admin, disable, serving_url, referer, answer, location", [
    ("/", False, None, None, "/done", "/done"),
    ("/admin/", False, None, None, "/done", "/admin/done"),
    ("/admin/", True, "http://front/", None, "/done", "http://front//admin/done"),
    ("/admin/", True, None, "http://h/page//", "/done", "http://h/page//admin/done"),
    ("/admin/", True, None, None, "/done", "/admin/done"),
    ("/admin/", True, "http://front", None, "done", "done"),
    ("/", True, None, "http://h/", "https://elsewhere.org/x", "https://elsewhere.org/x"),
    ("/", False, None, None, "", ""),
])
def test_process_redirects(admin, disable, serving_url, referer, answer, location, capsys):
    page = Page(answer=answer)
    web = Web({"/": page}, admin_subdomain=admin, disable_serving=disable, serving_url=serving_url)
    headers = {"referer": referer} if referer else {}
    with client(web) as c:
        r = c.post(f"{admin}api/process/{admin[1:]}/", data={"f": "v", f"g{S}h": "1"}, headers=headers,
                   follow_redirects=False)
    assert (r.status_code, r.headers["location"]) == (303, location)
    assert page.calls == [{"f": "v", "g": {"__value": None, "h": "1"}}]


def test_process_answers(capsys, caplog):
    page = Page(answer=PlainTextResponse("made", status_code=201))
    with client(Web({"/": page})) as c:
        r = c.post("/api/process//", data={})
        assert (r.status_code, r.text) == (201, "made")
        page.answer = None  # neither a response nor a path: a server error, not logged
        assert c.post("/api/process//", data={}).status_code == 500
    assert not [r for r in caplog.records if r.name == "quorvel.rapidsite"]


class Failing(Page):
    """A failing page whose repr fails too: the logs name it by class alone."""

    def __repr__(self):
        raise RuntimeError("no repr")


def _page_with_failures():
    page = Failing(post=["/boom"], get=["/boom"])
    page.fail = True
    return page


@pytest.mark.parametrize("method, url, message", [
    ("get", "/api/content//a", "GET content error: path=/ page=Failing"),
    ("post", "/api/ajax_content//boom", "Ajax POST handler error: path=/boom page=Failing handler=echo"),
    ("get", "/api/ajax_content//boom", "Ajax GET handler error: path=/boom page=Failing handler=echo"),
    ("post", "/api/process//", "Form process error: path=/ page=Failing handler=process"),
])
def test_handler_failures_are_logged_with_traceback(method, url, message, caplog, capsys):
    web = Web({"/": _page_with_failures(), "/a": "/"})
    with caplog.at_level(logging.ERROR, logger="quorvel.rapidsite"), client(web) as c:
        r = getattr(c, method)(url)
    assert r.status_code == 500
    [record] = [r for r in caplog.records if r.name == "quorvel.rapidsite"]
    assert record.getMessage() == message and record.levelname == "ERROR"
    kind, error, tb = record.exc_info
    assert kind is ValueError
    assert "raise ValueError" in "".join(traceback.format_tb(tb))
    assert caplog.text.count("Traceback (most recent call last)") == 1


def test_failure_logging_switches(caplog, capsys):
    custom = logging.getLogger("tests.rapidsite.custom")
    for options, logger in (({"log_handler_errors": False}, None), ({"error_logger": custom}, custom.name)):
        caplog.clear()
        web = Web({"/": _page_with_failures()}, **options)
        with client(web) as c:
            assert c.post("/api/ajax_content//boom").status_code == 500
        assert [r.name for r in caplog.records] == ([logger] if logger else [])
    # A handler without __name__ is named by its repr.
    page = Page()

    class Callable_:
        __self__ = page

        async def __call__(self, **data):
            raise KeyError("k")

        def __repr__(self):
            return "<callable handler>"

    caplog.clear()
    endpoint = Web.make_send_ajax_get_content("/k", page, Callable_(), error_logger=custom)
    app = FastAPI()
    app.get("/k")(endpoint)
    with TestClient(app, raise_server_exceptions=False) as c:
        assert c.get("/k").status_code == 500
    assert caplog.records[0].getMessage() == "Ajax GET handler error: path=/k page=Page handler=<callable handler>"


@pytest.mark.parametrize("method, url, handler", [
    ("post", "/api/ajax_content//k", "echo"), ("get", "/api/ajax_content//k", "echo"),
    ("post", "/api/process//", "process"),
])
def test_regrouping_must_give_a_dict(method, url, handler, caplog, capsys):
    """A regrouping that gives no dict fails before the handler runs, unlogged;
    None gets through and fails the handler call itself, which is logged."""
    class Odd(Web):
        answer = None

        @classmethod
        def aggregate(cls, data, aggregation_rule=None):
            return cls.answer

    page = Page(post=["/k"], get=["/k"])
    web = Odd({"/": page})
    with TestClient(web.get_app()) as c:
        Odd.answer = type("D", (dict,), {})()
        with pytest.raises(TypeError, match=r"^Expected dict, got D$"):
            getattr(c, method)(url)
        assert not caplog.records
        Odd.answer = None
        with pytest.raises(TypeError, match=r"\.Page\.%s\(\) argument after \*\* must be a mapping, not NoneType$"
                           % handler):
            getattr(c, method)(url)
    [record] = caplog.records
    assert record.getMessage().endswith(f"page=Page handler={handler}") and page.calls == []


def test_factories_check_arguments_and_name_endpoints():
    page = Page()
    assert Web.make_send_content("/", page, []).__name__ == "send_content___"
    assert Web.make_send_compiled_events("/docs/intro", page, []).__name__ == "send_compiled_events___docs_intro"
    assert Web.make_send_ajax_post_content("/refresh", page, page.echo).__name__ == "send_ajax_post_content___refresh"
    assert Web.make_send_ajax_get_content("/refresh", page, page.echo).__name__ == "send_ajax_get_content___refresh"
    assert Web.make_process_page_form("/", page).__name__ == "process_page_form___"
    import inspect
    assert str(inspect.signature(Web.make_send_content("/", page, []))) == \
        "(request: 'Request', response: 'Response')"
    for call, message in (
        (lambda: Web.make_send_content(b"/", page, []), "Argument 'page_path' has incorrect type (expected str, got bytes)"),
        (lambda: Web.make_send_content("/", page, ()), "Argument 'cookie_keys' has incorrect type (expected list, got tuple)"),
        (lambda: Web.make_send_content("/", page, [], cookie_options=[]),
         "Argument 'cookie_options' has incorrect type (expected dict, got list)"),
        (lambda: Web.make_process_page_form("/", page, serving_url=1),
         "Argument 'serving_url' has incorrect type (expected str, got int)"),
    ):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value).startswith(message)


# -- route table, support and token routes --------------------------------------------------

def test_route_table_order(capsys):
    page, compiled = Page(post=["/p"], get=["/g", "/p"]), Page()
    compiled.is_compiled = True
    web = Web({"/": page, "/b": "/", "/c": compiled}, admin_subdomain="/admin/", use_centrifuge_support=True,
              centrifuge_hmac_secret=SECRET)
    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)
    assert web.add_endpoints(app) is app
    routes = [(sorted(r.methods), r.path, r.name) for r in app.routes]
    assert routes == [
        (["GET"], "/api/centrifuge/gen_token", "get_centrifuge_token"),
        (["GET"], "/api/support/{name}", "check_support"),
        (["GET"], "/admin/api/content/admin//", "send_content___"),
        (["GET"], "/admin/api/content/admin//b", "send_content___"),
        (["GET"], "/admin/api/compiled/events/admin//c", "send_compiled_events___c"),
        (["POST"], "/admin/api/ajax_content/admin//p", "send_ajax_post_content___p"),
        (["GET"], "/admin/api/ajax_content/admin//g", "send_ajax_get_content___g"),
        (["GET"], "/admin/api/ajax_content/admin//p", "send_ajax_get_content___p"),
        (["POST"], "/admin/api/process/admin//", "process_page_form___"),
        (["POST"], "/admin/api/process/admin//b", "process_page_form___"),
        (["POST"], "/admin/api/process/admin//c", "process_page_form___c"),
    ]
    assert app.routes[2].endpoint is app.routes[3].endpoint
    assert app.routes[8].endpoint is app.routes[9].endpoint

    full = web.get_app(title="Site")
    assert full.title == "Site"
    tail = [(type(r).__name__, r.path, r.name) for r in full.routes][-2:]
    assert tail == [("Mount", "/admin/assets", "Static for assets"),
                    ("APIRoute", "/admin/{full_path:path}", "serve_react_app")]
    assert "/admin/api/process/admin//b" in full.openapi()["paths"]
    # an application handed in is populated and returned; its own title stays
    given = FastAPI(title="Mine")
    assert web.get_app(app=given, title="ignored") is given and given.title == "Mine"


def test_get_app_frontend_cors_and_disabled_serving(capsys):
    web = Web({"/": Page()}, enable_cors=True)
    with client(web) as c:
        r = c.get("/deep/path/x?y=1", headers={"origin": "http://o.example"})
        assert r.status_code == 200 and '<meta name="quorvel-prefix" content="/">' in r.text
        assert list(r.context) == ["request"] and r.template.name == "index.html"
        assert c.get("/assets/app.js").status_code == 200
        assert c.get("/index.html").text == r.text  # files beside index.html are not served
    with client(Web({"/": Page()}, admin_subdomain="/admin/")) as c:
        r = c.get("/admin/some/page")
        assert 'content="/admin/"' in r.text and 'src="/admin/assets/app.js"' in r.text
    bare = Web({"/": Page()}, disable_serving=True).get_app()
    assert [r.path for r in bare.routes][-1] == "/api/process//"
    cors = [m for m in web.get_app().user_middleware if m.cls.__name__ == "CORSMiddleware"]
    assert cors and cors[0].kwargs["allow_origins"] == [] and cors[0].kwargs["expose_headers"] == ["Set-Cookie"]


@pytest.mark.parametrize("name, with_socketio, with_centrifuge", [
    ("socketio", True, False), ("SocketIO", True, False), ("SOCKETIO", True, False),
    ("centrifuge", False, True), ("Centrifuge", False, True), ("CENTRIFUGE", False, True),
    ("mitt", False, False), ("socket.io", False, False), ("socketio ", False, False),
])
def test_support_route(name, with_socketio, with_centrifuge, capsys):
    """The answer with Socket.IO on, with Centrifugo on, and with neither."""
    for options, expected in (({"use_socketio_support": True}, with_socketio),
                              ({"use_centrifuge_support": True, "centrifuge_hmac_secret": SECRET}, with_centrifuge),
                              ({}, False)):
        with client(Web({}, **options)) as c:
            assert c.get(f"/api/support/{name}").json() is expected


def test_centrifuge_token(capsys):
    web = Web({}, use_centrifuge_support=True, centrifuge_hmac_secret=SECRET, cookie_keys=["sid", "lang"])
    with client(web) as c:
        tokens = []
        for cookies in ("sid=1; lang=fr; other=x", "lang=fr; sid=1", ""):
            r = c.get("/api/centrifuge/gen_token", headers={"cookie": cookies} if cookies else {})
            claims = jwt.decode(r.json()["token"], SECRET, algorithms=["HS256"])
            assert list(claims) == ["sub", "exp", "iat"] and claims["exp"] - claims["iat"] in (3599, 3600)
            tokens.append(claims["sub"])
    selected = json.dumps({"sid": "1", "lang": "fr"}, sort_keys=True).encode()
    assert tokens == [hashlib.sha256(selected).hexdigest()] * 2 + [hashlib.sha256(b"{}").hexdigest()]
    assert web.centrifuge_sub_fn({}) == hashlib.sha256(b"{}").hexdigest()
    with pytest.raises(TypeError, match=r"^Argument 'cookies' has incorrect type \(expected dict, got list\)$"):
        web.centrifuge_sub_fn([])
    assert Web({}).centrifuge_sub_fn is not web.centrifuge_sub_fn
    own = Web({}, use_centrifuge_support=True, centrifuge_hmac_secret=SECRET, centrifuge_sub_fn=lambda c: "me")
    with client(own) as c:
        token = c.get("/api/centrifuge/gen_token").json()["token"]
    assert jwt.decode(token, SECRET, algorithms=["HS256"])["sub"] == "me"
    assert Web({}).get_app().url_path_for("check_support", name="x") == "/api/support/x"
    assert "/api/centrifuge/gen_token" not in [r.path for r in Web({}).get_app().routes]


@pytest.mark.parametrize("secret", [None, ""])
def test_centrifuge_token_without_secret_is_refused(secret, capsys, caplog):
    web = Web({}, use_centrifuge_support=True, centrifuge_hmac_secret=secret)
    assert "WARNING: Centrifugo support is on but centrifuge_hmac_secret is not set" in capsys.readouterr().err
    with client(web) as c:
        r = c.get("/api/centrifuge/gen_token")
    assert r.status_code == 500 and "no signing key" in r.json()["detail"]
    [record] = [r for r in caplog.records if r.name == "quorvel.rapidsite"]
    assert "centrifuge_hmac_secret" in record.getMessage()


# -- run, handle_cookies, compile -----------------------------------------------------------------

def test_run_hands_uvicorn_the_app_without_reload(monkeypatch, capsys):
    import uvicorn

    served = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kw: served.append((app, kw)))
    web = Web({"/": Page()})
    capsys.readouterr()
    assert web.run() is None
    app, kw = served[-1]
    assert isinstance(app, FastAPI) and kw == {"host": "0.0.0.0", "port": 8008, "reload": False}
    assert "auto-reload needs the application as an import string" in capsys.readouterr().err
    web.run("127.0.0.1", 8009.7, 0, log_level="warning")
    assert served[-1][1] == {"host": "127.0.0.1", "port": 8009, "reload": False, "log_level": "warning"}
    assert capsys.readouterr().err == ""
    for call, message in (
        (lambda: web.run(port="80"), "Argument 'port' has incorrect type (expected int, got str)"),
        (lambda: web.run(host=None), "Argument 'host' has incorrect type (expected str, got NoneType)"),
        (lambda: web.run(reload=True), "got multiple values for keyword argument 'reload'"),
    ):
        with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
            call()
    assert len(served) == 2
    assert web.handle_cookies(a=1) == {"a": 1}


def test_compile_writes_content_json(tmp_path, capsys):
    @dataclass
    class Named(Card):
        name: str
        size: int = 1

    one, two = AsyncPage(), AsyncPage()
    one.fields = Column([Named("a")], name="root")
    two.fields = Named("b", size=2)
    web = Web({"/": one, "/x": "/", "/y": "/", "/two": two})
    target = tmp_path / "deep" / "out"
    web.compile(target)
    text = (target / "content.json").read_text()
    expected = {
        "pages": {"/": one.compiled_content, "/x": one.compiled_content, "/y": one.compiled_content,
                  "/two": two.compiled_content},
        "components": {"Column": ["items", "name"], "Named": ["name", "size"]},
    }
    assert text == json.dumps(expected)
    web.compile(target, level="none", exclude_routes=["/two", "/x"])
    assert json.loads((target / "content.json").read_text()) == {"pages": {}, "components": {}}
    assert web.compile() is None and one.compiled_content is not None

    class Bare:
        ajax_post = ajax_get = {}

        def get_io_cards(self):
            return []

        def __str__(self):
            return "bare"

    broken = Web({"/": one, "/bare": Bare()})
    with pytest.raises(RuntimeError, match=r"^Page /bare :: bare has no fields to compile$"):
        broken.compile(tmp_path / "never")
    assert not (tmp_path / "never").exists()


def test_compile_writes_records_as_the_content_route_does(tmp_path, capsys):
    from quorvel.fields.style import CSSProperties

    @dataclass
    class Styled(Card):
        name: str
        sx: object = None

    page = AsyncPage()
    page.fields = Column([Styled("a", sx=CSSProperties(color="red", margin="0 auto"))], name="root")
    web = Web({"/": page})
    web.compile(tmp_path)
    written = json.loads((tmp_path / "content.json").read_text())["pages"]["/"]
    served = client(web).get("/api/content//").json()
    assert written == served
    assert written["data"]["items"][0]["data"]["sx"]["margin"] == "0 auto"
