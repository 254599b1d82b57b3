"""Typed pages: endpoints whose parameters come from the page methods' own
signatures (form fields, card parsers, query parameters, cookies), through
FastAPI's TestClient."""

import asyncio
import inspect
import logging
import random
from typing import List, Optional, Union

import pytest
from fastapi import Body, Cookie, Depends, FastAPI, File, Form, Header, Query, Request, Response, Security, UploadFile
from fastapi.security import SecurityScopes
from fastapi.testclient import TestClient

from quorvel import rapidsite
from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web, _is_upload_file_type, make_parser
from quorvel.types import ParsedQuorField, RawQuorField

P = inspect.Parameter
POK, KWO = P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY


# -- cards and pages -------------------------------------------------------------

class PhotoCard:
    """Parses an uploaded file."""

    def parse(self, data: UploadFile) -> dict:
        return {"file": data.filename, "content": data.file.read().decode()}


class ChoiceCard:
    """Parses a posted text; no annotations."""

    def parse(self, data):
        return data.upper()


class Root:
    def __init__(self, **cards):
        self.child_loc = cards

    def children(self):
        return []


class TypedPage(AsyncPage):
    is_typed = True

    def __init__(self, **cards):
        super().__init__()
        self.fields = Root(photo=PhotoCard(), choice=ChoiceCard(), **cards)
        self.calls = []
        self.register_ajax("/save", self.save)
        self.register_ajax("/find", self.find, "GET")

    async def save(self, title: str, count: int = 3, note=RawQuorField("", alias="note_text"),
                   photo=ParsedQuorField(), *, choice: str, page_no: int = Query(1), **extra) -> dict:
        self.calls.append("save")
        return {"title": title, "count": count, "note": note, "photo": photo, "choice": choice, "page_no": page_no,
                "extra": extra}

    async def find(self, q: str, limit: int = 10, request: Request = None):
        return {"q": q, "limit": limit, "path": request.url.path}

    async def get_content(self, theme: Optional[str] = None, lang: str = Cookie("en")):
        return {"theme": theme, "lang": lang}

    async def process(self, note: str = RawQuorField(..., alias="n"), choice=ParsedQuorField(), weight: float = 0.5):
        return f"/done?{note},{choice},{weight}"


def client(web):
    return TestClient(web.get_app(), raise_server_exceptions=False)


def describe(param):
    """A parameter as text: kind, default and annotation."""
    d = param.default
    if type(d).__name__ == "Depends":
        dep = d.dependency
        default = f"Depends({dep.__name__}{inspect.signature(dep)})"
    elif d is P.empty:
        default = "-"
    else:
        default = f"{type(d).__name__}({d.default!r}{', alias=' + d.alias if d.alias else ''})"
    annotation = "-" if param.annotation is P.empty else getattr(param.annotation, "__name__", param.annotation)
    return (param.name, param.kind.name, default, annotation)


# -- AJAX POST -------------------------------------------------------------------

def test_ajax_post_signature_and_call(capsys):
    page = TypedPage()
    endpoint = Web.make_send_ajax_post_content_typed("/save", page, page.save)
    assert endpoint.__name__ == "send_ajax_post_content_typed___save"
    sig = inspect.signature(endpoint)
    assert [describe(p) for p in sig.parameters.values()] == [
        ("request", "POSITIONAL_OR_KEYWORD", "-", "Request"),
        ("response", "POSITIONAL_OR_KEYWORD", "-", "Response"),
        # a parameter without a default is a required field
        ("title", "POSITIONAL_OR_KEYWORD", "Form(PydanticUndefined)", "str"),
        ("count", "POSITIONAL_OR_KEYWORD", "Form(3)", "int"),
        ("note", "POSITIONAL_OR_KEYWORD", "Form('', alias=note_text)", "-"),
        ("photo", "POSITIONAL_OR_KEYWORD",
         "Depends(parse_photo(*, photo: fastapi.datastructures.UploadFile = File(PydanticUndefined)) -> dict)", "-"),
        ("choice", "POSITIONAL_OR_KEYWORD", "Depends(parse_choice(choice: Any = Form(PydanticUndefined)) -> Any)",
         "str"),
        ("page_no", "POSITIONAL_OR_KEYWORD", "Query(1)", "int"),
    ]
    assert sig.return_annotation is dict

    app = Web({"/": page}, disable_serving=True).get_app()
    c = TestClient(app)
    r = c.post("/api/ajax_content//save?page_no=4", data={"title": "T", "note_text": "hello", "choice": "b"},
               files={"photo": ("p.txt", b"pixels", "text/plain")})
    assert r.json() == {"title": "T", "count": 3, "note": "hello", "photo": {"file": "p.txt", "content": "pixels"},
                        "choice": "B", "page_no": 4, "extra": {}}
    # a missing required field is refused before the handler runs
    r = c.post("/api/ajax_content//save", data={"note_text": "x", "choice": "b"}, files={"photo": ("p", b"")})
    assert r.status_code == 422 and r.json()["detail"][0]["loc"] == ["body", "title"]
    r = c.post("/api/ajax_content//save", data={"title": "T", "choice": "b"})
    assert r.status_code == 422 and r.json()["detail"][0]["loc"] == ["body", "photo"]
    assert page.calls == ["save"]

    paths = app.openapi()["paths"]
    form = paths["/api/ajax_content//save"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"]
    body = app.openapi()["components"]["schemas"][form["$ref"].rsplit("/", 1)[1]]
    assert set(body["properties"]) == {"title", "count", "note_text", "photo", "choice"}
    assert sorted(body["required"]) == ["choice", "photo", "title"]
    assert [p["name"] for p in paths["/api/ajax_content//save"]["post"]["parameters"]] == ["page_no"]
    assert [p["name"] for p in paths["/api/ajax_content//find"]["get"]["parameters"]] == ["q", "limit"]
    assert [(p["name"], p["in"]) for p in paths["/api/content//"]["get"]["parameters"]] == \
        [("theme", "query"), ("lang", "cookie")]


@pytest.mark.parametrize("handler, names, received", [
    # only a ** parameter: request and response are made for the endpoint and dropped
    ("async def h(self, **extra): return sorted(extra)", ["request", "response"], []),
    # the handler's own request (and response) reach it
    ("async def h(self, request: Request, q: str = 'a'): return [type(request).__name__, q]",
     ["response", "request", "q"], ["Request", "a"]),
    ("async def h(self, x: int = 1, *, response: Response, request: Request): "
     "return [x, type(response).__name__, type(request).__name__]",
     ["x", "response", "request"], [1, "Response", "Request"]),
    # a raw-marked name of a card is a plain field; an empty alias is no alias
    ("async def h(self, choice=RawQuorField('d', alias='')): return [choice]",
     ["request", "response", "choice"], ["d"]),
    # a positional-only parameter fails in the handler's own binding
    ("async def h(self, a='1', /): return [a]", ["request", "response", "a"], 500),
])
def test_ajax_post_parameter_rules(handler, names, received, capsys):
    namespace = {"Request": Request, "Response": Response, "RawQuorField": RawQuorField}
    exec(handler, namespace)
    page = TypedPage()
    endpoint = Web.make_send_ajax_post_content_typed("/k", page, namespace["h"].__get__(page))
    params = inspect.signature(endpoint).parameters.values()
    assert [p.name for p in params] == names and {p.kind for p in params} == {POK}
    app = FastAPI()
    app.post("/k")(endpoint)
    r = TestClient(app, raise_server_exceptions=False).post("/k", data={})
    assert r.status_code == received if isinstance(received, int) else r.json() == received


def doubled(q: int = 1):
    return q * 2


async def scoped(security_scopes: SecurityScopes, q: int = 1):
    return [q, security_scopes.scopes]


@pytest.mark.parametrize("parameter, requests", [
    ("x=Depends(doubled)", [{"params": {"q": "4"}}, {}, {"params": {"q": "no"}}]),
    ("x=Security(scoped, scopes=['read'])", [{"params": {"q": "2"}}, {"params": {"q": "no"}}]),
    ("x: str = Header()", [{"headers": {"x": "h"}}, {}]),
    ("x: int = Cookie(3)", [{"headers": {"cookie": "x=5"}}, {}, {"headers": {"cookie": "x=five"}}]),
    ("x: int = Query(1, ge=0)", [{"params": {"x": "7"}}, {}, {"params": {"x": "-1"}}]),
    ("x: int = Body(embed=True)", [{"json": {"x": 3}}, {"json": {}}]),
    ("x: bytes = File()", [{"files": {"x": ("f", b"abc")}}, {}]),
    ("x: str = Form(min_length=2)", [{"data": {"x": "ab"}}, {"data": {"x": "a"}}]),
])
def test_ajax_post_marker_defaults_read_as_by_hand(parameter, requests):
    """A handler parameter whose default is a FastAPI marker is read exactly as
    on an endpoint written by hand with the same parameter."""
    namespace = {name: globals()[name] for name in (
        "Body", "Cookie", "Depends", "File", "Form", "Header", "Query", "Security", "doubled", "scoped")}
    exec(f"async def handler(self, {parameter}): return x\n"
         f"async def by_hand({parameter}): return x", namespace)
    page = TypedPage()
    app = FastAPI()
    app.post("/typed")(Web.make_send_ajax_post_content_typed("/k", page, namespace["handler"].__get__(page)))
    app.post("/by_hand")(namespace["by_hand"])
    c = TestClient(app)
    for request in requests:
        typed, by_hand = c.post("/typed", **request), c.post("/by_hand", **request)
        assert (typed.status_code, typed.json()) == (by_hand.status_code, by_hand.json())
    assert {c.post("/by_hand", **request).status_code for request in requests} == {200, 422}


# -- form processing -------------------------------------------------------------

def test_process_reads_declared_parameters_and_redirects(capsys):
    page = TypedPage()
    with client(Web({"/": page, "/alias": "/"}, admin_subdomain="/admin/", disable_serving=True,
                     serving_url="/front")) as c:
        r = c.post("/admin/api/process/admin//alias?weight=2", data={"n": "hi", "choice": "x"}, follow_redirects=False)
        assert (r.status_code, r.headers["location"]) == (303, "/front/admin/done?hi,X,2.0")
        assert c.post("/admin/api/process/admin//", data={"choice": "x"}).status_code == 422


class RequestUnderOwnName(TypedPage):
    async def process(self, req: Request, photo, note: str):
        return f"/{req.url.path.rsplit('/', 1)[-1]}{photo['content']}{note}"


def test_process_mends(capsys):
    """The request under any name reaches the answer; a parsed parameter without
    a default before a kept one without a default builds keyword-only."""
    web = Web({"/p": RequestUnderOwnName()}, disable_serving=False)
    endpoint = web.make_process_page_form_typed("/p", web.pages["/p"])
    assert [(p.name, p.kind) for p in inspect.signature(endpoint).parameters.values()] == \
        [("response", KWO), ("req", KWO), ("photo", KWO), ("note", KWO)]
    with client(web) as c:
        r = c.post("/api/process//p?note=!", files={"photo": ("a", b"pic")}, follow_redirects=False)
        assert (r.status_code, r.headers["location"]) == (303, "/ppic!")


class AsyncChoiceCard:
    """Parses a posted text in a coroutine."""

    async def parse(self, data):
        await asyncio.sleep(0)
        return data.upper()


class AsyncParsing(AsyncPage):
    def __init__(self, typed):
        super().__init__()
        self.is_typed = typed
        self.fields = Root(choice=AsyncChoiceCard())
        self.register_ajax("/pick", self.pick)

    async def pick(self, choice):
        return {"choice": choice}

    async def on_submit(self, values):  # reached through the base class's untyped process
        return f"/done?{values['choice']}"


class TypedAsyncParsing(AsyncParsing):
    async def process(self, choice):
        return f"/done?{choice}"


@pytest.mark.parametrize("page, url, answer", [
    (TypedAsyncParsing(True), "/api/ajax_content//pick", {"choice": "ABC"}),
    (TypedAsyncParsing(True), "/api/process//", "/done?ABC"),
    (AsyncParsing(False), "/api/process//", "/done?ABC"),
])
def test_async_parse_is_awaited(page, url, answer, recwarn):
    with client(Web({"/": page}, disable_serving=False)) as c:
        r = c.post(url, data={"choice": "abc"}, follow_redirects=False)
    assert (r.headers["location"] if r.status_code == 303 else r.json()) == answer
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


# -- GET routes ------------------------------------------------------------------

def test_get_routes_query_parameters_and_cookies(capsys):
    page = TypedPage()
    web = Web({"/": page, "/again": "/"}, cookie_keys=["theme", "lang", "other"],
              cookie_options={"max_age": 60}, disable_serving=True)
    with client(web) as c:
        r = c.get("/api/content//again", params={"theme": "dark"}, headers={"cookie": "lang=fr; other=x"})
        assert r.json() == {"theme": "dark", "lang": "fr"}
        # set from the bound values (the cookie parameter too); "other" is no parameter
        assert sorted(r.headers.get_list("set-cookie")) == [
            "lang=fr; Max-Age=60; Path=/", "theme=dark; Max-Age=60; Path=/"]
        c.cookies.clear()
        # a value bound to None is not set; a cookie of any text reads back as that text
        r = c.get("/api/content//", headers={"cookie": "lang=\u2713".encode()})
        assert r.json() == {"theme": None, "lang": "\u2713"}
        assert r.headers.get_list("set-cookie") == ['lang="\\342\\234\\223"; Max-Age=60; Path=/']
        c.cookies.extract_cookies(r)
        assert c.get("/api/content//").json() == {"theme": None, "lang": "\u2713"}

        assert c.get("/api/ajax_content//find", params={"q": "cards", "limit": "2"}).json() == \
            {"q": "cards", "limit": 2, "path": "/api/ajax_content//find"}
        assert c.get("/api/ajax_content//find").status_code == 422


def test_compiled_typed_page_sets_cookies_without_options(capsys):
    class Compiled(TypedPage):
        is_compiled = True

        async def get_compiled_events(self, theme: str = "t", response: Response = None):
            return [theme, type(response).__name__]

    web = Web({"/": Compiled()}, cookie_keys=["theme"], cookie_options={"max_age": 60}, disable_serving=True)
    with client(web) as c:
        r = c.get("/api/compiled/events//")
        assert r.json() == ["t", "Response"] and r.headers.get_list("set-cookie") == ["theme=t; Path=/; SameSite=lax"]



# -- form limits -----------------------------------------------------------------

# What the framework's own routes take when it reads their forms: its reader's
# limits when given none.
FRAMEWORK_LIMITS = {name: p.default for name, p in inspect.signature(Request.form).parameters.items()
                    if p.default is not p.empty}


class Uploads(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = Root()
        self.register_ajax("/take", self.take)

    async def take(self, upload: List[UploadFile]):
        return len(upload)

    async def process(self, upload: List[UploadFile]):
        return "/"


class LowForms(Web):
    FORM_PARSING_OPTIONS = {"max_files": 3, "max_fields": 4, "max_part_size": 1000}


def counted(limit, amount):
    """A multipart form holding `amount` of what `limit` counts (files, text
    fields, bytes of a text part) and one of each of the others."""
    if limit == "max_files":
        return {"note": "n"}, [("upload", (f"{i}.txt", b"f")) for i in range(amount)]
    if limit == "max_fields":
        return {f"note{i}": "n" for i in range(amount)}, [("upload", ("0.txt", b"f"))]
    return {"note": "n" * amount}, [("upload", ("0.txt", b"f"))]


def just_framework():
    """The typed route's endpoint on a route of the framework alone."""
    app = FastAPI()

    @app.post("/take")
    async def take(upload: List[UploadFile]):
        return len(upload)

    return TestClient(app)


@pytest.mark.parametrize("limit", FRAMEWORK_LIMITS)
@pytest.mark.parametrize("web", [Web, LowForms])
@pytest.mark.parametrize("path, accepted", [("/api/ajax_content//take", 200), ("/api/process//", 303)])
def test_typed_routes_take_no_more_than_the_framework_nor_the_options(limit, web, path, accepted, capsys):
    """A typed route holds each form limit to the lower of the framework's and
    the Web's option: a default Web refuses what the framework alone refuses,
    with its answer, and a lowered option holds."""
    bound = min(FRAMEWORK_LIMITS[limit], web.FORM_PARSING_OPTIONS[limit])
    rng = random.Random(f"{limit} {web.__name__}")  # fixed seed per case: amounts around the bound
    amounts = [bound, bound + 1, rng.randint(1, bound - 1), bound + rng.randint(2, 40)]
    print("amounts", amounts)
    with client(web({"/": Uploads()}, disable_serving=True)) as c, just_framework() as alone:
        for amount in amounts:
            data, files = counted(limit, amount)
            r = c.post(path, data=data, files=files, follow_redirects=False)
            if amount <= bound:
                assert r.status_code == accepted, (amount, r.text)
                continue
            assert r.status_code == 400, (amount, r.text)
            if web is Web:
                assert (r.status_code, r.json()) == (lambda a: (a.status_code, a.json()))(
                    alone.post("/take", data=data, files=files)), amount



class ReadsItsOwnForm(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = Root()

    async def process(self, request: Request):
        async with request.form() as form:
            self.upload = form["upload"]
            read_again = await request.form()
            return f"/{(await self.upload.read()).decode()}{read_again is form}"


def test_a_page_reads_the_form_itself_within_the_limits(capsys):
    """A form that the framework did not read reads as the framework's own:
    entered (and closed on leaving) or awaited, once, within the Web's limits."""
    page = ReadsItsOwnForm()
    with client(LowForms({"/": page}, disable_serving=True)) as c:
        r = c.post("/api/process//", files={"upload": ("a.txt", b"pic")}, follow_redirects=False)
        assert (r.status_code, r.headers["location"]) == (303, "/picTrue") and page.upload.file.closed
        r = c.post("/api/process//", files={"upload": ("a.txt", b"x" * 1001)})
        assert r.status_code == 400 and "larger than 1000 bytes" in r.json()["detail"]


# -- failures --------------------------------------------------------------------

class Failing(TypedPage):
    async def save(self, **data):
        raise ValueError("failed")

    find = get_content = save

    async def process(self, **data):
        raise ValueError("failed")


@pytest.mark.parametrize("method, url, message", [
    ("get", "/api/content//a", "GET content error: path=/ page=Failing"),
    ("post", "/api/ajax_content//save", "Ajax POST handler error: path=/save page=Failing handler=save"),
    ("get", "/api/ajax_content//find", "Ajax GET handler error: path=/find page=Failing handler=save"),
    ("post", "/api/process//", "Form process error: path=/ page=Failing handler=process"),
])
@pytest.mark.parametrize("logged", [True, False])
def test_failures_are_logged_and_raised(method, url, message, logged, caplog, capsys):
    with caplog.at_level(logging.ERROR, logger="quorvel.rapidsite"), \
            client(Web({"/": Failing(), "/a": "/"}, cookie_keys=["theme"], disable_serving=True,
                       log_handler_errors=logged)) as c:
        r = getattr(c, method)(url)
    assert r.status_code == 500
    records = [(r.getMessage(), r.exc_info[0]) for r in caplog.records if r.name == "quorvel.rapidsite"]
    assert records == ([(message, ValueError)] if logged else [])


def test_endpoint_names():
    page = TypedPage()
    for made, name in (
        (Web.make_send_content_typed("/", page, []), "send_content_typed___"),
        (Web.make_send_compiled_events_typed("/docs/intro", page, []), "send_compiled_events_typed___docs_intro"),
        (Web.make_send_ajax_get_content_typed("/refresh", page, page.find), "send_ajax_get_content_typed___refresh"),
        (Web.make_send_ajax_post_content_typed("/a/b", page, page.save), "send_ajax_post_content_typed___a_b"),
        (Web.make_process_page_form_typed("/", page), "process_page_form___"),
    ):
        assert made.__name__ == name and inspect.iscoroutinefunction(made)
    assert Web.make_send_content_typed("/", page, []).__wrapped__ == page.get_content


async def _with_args(self, *args):
    pass


async def _twice(self, request):
    pass


async def _positional(self, weight: float = 0.5, /):
    pass


async def _unknown_card(self, ghost=ParsedQuorField()):
    pass


class NoParams:
    def parse(self):
        pass


@pytest.mark.parametrize("make, error, message", [
    (lambda p: Web.make_send_ajax_post_content_typed("/k", p, _with_args.__get__(p)),
     RuntimeError, "Ajax function cannot have *args parameters."),
    (lambda p: Web.make_process_page_form_typed("/", type("X", (TypedPage,), {"process": _with_args})()),
     RuntimeError, "Process function cannot have *args parameters."),
    (lambda p: Web.make_send_ajax_post_content_typed("/k", p, _twice.__get__(p)),
     ValueError, "duplicate parameter name: 'request'"),
    # a kept positional-only parameter of process cannot follow the request
    (lambda p: Web.make_process_page_form_typed("/", type("X", (TypedPage,), {"process": _positional})()),
     ValueError, "wrong parameter order"),
    (lambda p: Web.make_send_ajax_post_content_typed("/k", p, _unknown_card.__get__(p)), KeyError, "'ghost'"),
    (lambda p: Web.make_send_ajax_post_content_typed(b"/k", p, p.save),
     TypeError, "Argument 'ajax_post_path' has incorrect type (expected str, got bytes)"),
    (lambda p: Web.make_send_content_typed("/", p, ("theme",)),
     TypeError, "Argument 'cookie_keys' has incorrect type (expected list, got tuple)"),
    (lambda p: Web.make_process_page_form_typed("/", p, serving_url=1),
     TypeError, "Argument 'serving_url' has incorrect type (expected str, got int)"),
    (lambda p: make_parser(ChoiceCard(), b"x"), TypeError, "Argument 'field_name' has incorrect type"),
    (lambda p: make_parser(NoParams(), "x"), IndexError, "list index out of range"),
    (lambda p: Web.make_send_ajax_post_content_typed("/k", AsyncPage(), p.save),
     AttributeError, "'NoneType' object has no attribute 'child_loc'"),
])
def test_factory_refusals(make, error, message):
    with pytest.raises(error) as e:
        make(TypedPage())
    assert str(e.value).startswith(message)


def test_rich_signature_must_give_three_values(monkeypatch):
    monkeypatch.setattr(rapidsite, "get_rich_signature", lambda fn: (inspect.signature(fn), True))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        Web.make_send_content_typed("/", TypedPage(), [])


@pytest.mark.parametrize("tp, upload", [
    (UploadFile, True), (List[UploadFile], True), (list[UploadFile], True),
    (Optional[UploadFile], False), (Union[UploadFile, str], False), (List[str], False),
    (type("Sub", (UploadFile,), {}), False), ("UploadFile", False), (list, False),
])
def test_is_upload_file_type(tp, upload):
    assert _is_upload_file_type(tp) is upload
