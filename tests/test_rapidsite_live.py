"""Web.run under uvicorn on 127.0.0.1: real HTTP requests against a served app."""

import time

import httpx
import jwt
import pytest

SECRET = "live-test-secret-long-enough-for-hs256!"

APP = '''
import logging
import sys

from fastapi import UploadFile

from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web
from quorvel.types import RawQuorField


class LivePage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.register_ajax("/echo", self.echo)
        self.register_ajax("/find", self.find, "GET")
        self.register_ajax("/boom", self.boom)

    async def get_content(self, /, **params):
        return {key: value for key, value in params.items() if key not in ("request", "response")}

    async def echo(self, **data):
        out = {}
        for key, value in data.items():
            if hasattr(value, "filename"):
                value = {"file": value.filename, "content": (await value.read()).decode()}
            out[key] = value
        return out

    async def find(self, **query):
        return {"found": query}

    async def boom(self, **data):
        raise ValueError("live failure")

    async def on_submit(self, values):
        return "/thanks"


class Upper:
    def parse(self, data: UploadFile) -> str:
        return data.file.read().decode().upper()


class TypedRoot:
    child_loc = {"doc": Upper()}

    def children(self):
        return []


class TypedLivePage(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = TypedRoot()
        self.register_ajax("/typed_save", self.typed_save)

    async def typed_save(self, title: str, doc, count: int = 1, note=RawQuorField("", alias="note_text")):
        return {"title": title, "doc": doc, "count": count, "note": note}

    async def get_content(self, q: str, theme: str = None):
        return {"q": q, "theme": theme}


class LiveWeb(Web):
    def get_centrifuge(self, app):
        """Stands in for the Centrifugo client wiring (not under test here)."""
        self.wired = app


logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                    format="%(levelname)s %(name)s: %(message)s")
web = LiveWeb({"/": LivePage(), "/again": "/", "/typed": TypedLivePage()}, cookie_keys=["theme"], use_centrifuge_support=True,
          centrifuge_hmac_secret=SECRET_TEXT)
web.run(host="127.0.0.1", port=int(sys.argv[1]))  # the defaults: debug (reload) on
'''.replace("SECRET_TEXT", repr(SECRET))


@pytest.mark.parametrize("sent", [
    {"params": {"theme": "\u2713 dark"}},  # beyond Latin-1: set as UTF-8, read back as the text
    {"params": {"theme": "caf\u00e9"}},
    {"params": {"theme": "plain"}},
    {"headers": {"cookie": "theme=\u2713".encode()}},  # a raw UTF-8 cookie from the browser
])
def test_cookie_text_survives_the_round_trip(live_server, sent):
    base = live_server.base
    theme = sent["params"]["theme"] if "params" in sent else "\u2713"
    with httpx.Client(base_url=base) as c:
        r = c.get("/api/content//", **sent)
        assert (r.status_code, r.json()) == (200, {"theme": theme})
        c.cookies.clear()
        c.cookies.extract_cookies(r)  # as the browser keeps it
        r = c.get("/api/content//again")
        assert (r.status_code, r.json()) == (200, {"theme": theme})


def test_typed_page(live_server):
    base = live_server.base
    with httpx.Client(base_url=base) as c:
        r = c.get("/api/content//typed", params={"q": "x", "theme": "dark", "other": "y"})
        assert r.json() == {"q": "x", "theme": "dark"} and r.headers["set-cookie"] == "theme=dark; Path=/"
        assert c.get("/api/content//typed").status_code == 422
        r = c.post("/api/ajax_content//typed_save", data={"title": "T", "count": "2", "note_text": "n"},
                   files={"doc": ("d.txt", b"hello", "text/plain")})
        assert r.json() == {"title": "T", "doc": "HELLO", "count": 2, "note": "n"}
        r = c.post("/api/ajax_content//typed_save", data={"count": "x"}, files={"doc": ("d.txt", b"")})
        assert r.status_code == 422 and {e["loc"][-1] for e in r.json()["detail"]} == {"title", "count"}


def test_served_routes(live_server):
    base = live_server.base
    with httpx.Client(base_url=base) as c:
        r = c.get("/api/content//again", params={"theme": "dark", "x": "1"},
                  headers={"cookie": "theme=light; other=z"})
        assert r.json() == {"theme": "dark", "x": "1"}
        assert r.headers.get_list("set-cookie") == ["theme=dark; Path=/"]

        r = c.post("/api/ajax_content//echo", data={"a": "1", "g__quorvel__x": "2"})
        assert r.json() == {"a": "1", "g": {"__value": None, "x": "2"}}
        r = c.post("/api/ajax_content//echo", data={"n": "1"}, files={"doc": ("d.txt", b"hello", "text/plain")})
        assert r.json() == {"n": "1", "doc": {"file": "d.txt", "content": "hello"}}
        assert c.get("/api/ajax_content//find", params={"q": "cards"}).json() == {"found": {"q": "cards"}}

        r = c.post("/api/process//again", data={"message": "hi"})
        assert (r.status_code, r.headers["location"]) == (303, "/thanks")

        assert c.get("/api/support/Centrifuge").json() is True
        assert c.get("/api/support/socketio").json() is False
        token = c.get("/api/centrifuge/gen_token").json()["token"]
        claims = jwt.decode(token, SECRET, algorithms=["HS256"])
        assert claims["exp"] - claims["iat"] in (3599, 3600) and len(claims["sub"]) == 64

        page = c.get("/thanks")
        assert page.status_code == 200 and 'src="/assets/app.js"' in page.text
        assert c.get("/assets/app.js").headers["content-type"].startswith(("text/javascript", "application/javascript"))

        assert c.post("/api/ajax_content//boom", data={"a": "1"}).status_code == 500

    time.sleep(0.2)
    log = live_server.log.read_text()
    assert "serving this application without reload" in log
    assert "import string to enable" not in log
    assert "ERROR quorvel.rapidsite: Ajax POST handler error: path=/boom page=LivePage handler=boom\n" \
           "Traceback (most recent call last):" in log
    assert 'raise ValueError("live failure")' in log and "ValueError: live failure" in log
