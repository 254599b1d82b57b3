"""What reaches the browser from elsewhere, in Chromium: an animation file
from any host plays without running code found in it, and a page on another
origin that the Web allows joins Socket.IO over long polling while a foreign
one is refused."""

import contextlib
import http.server
import json
import os
import threading
from pathlib import Path

import pytest

pytest.importorskip("playwright.sync_api")
from playwright.sync_api import expect  # noqa: E402

import quorvel  # noqa: E402
from browserkit import CHROMIUM, serve  # noqa: E402

if not os.path.exists(CHROMIUM):
    pytest.skip("Debian's chromium is not installed", allow_module_level=True)

VENDOR = Path(quorvel.__file__).resolve().parent / "build" / "assets" / "vendor"


def animation(expression=None):
    """A square turning once in two seconds; `expression` rides on its rotation."""
    rotation = {"a": 1, "k": [{"t": 0, "s": [0], "i": {"x": [0.5], "y": [0.5]}, "o": {"x": [0.5], "y": [0.5]}},
                              {"t": 60, "s": [360]}]}
    if expression is not None:
        rotation["x"] = expression
    return {"v": "5.7.4", "fr": 30, "ip": 0, "op": 60, "w": 80, "h": 80, "nm": "turn", "ddd": 0, "assets": [],
            "layers": [{"ddd": 0, "ind": 1, "ty": 4, "nm": "square", "sr": 1, "ip": 0, "op": 60, "st": 0, "bm": 0,
                        "ks": {"o": {"a": 0, "k": 100}, "r": rotation, "p": {"a": 0, "k": [40, 40, 0]},
                               "a": {"a": 0, "k": [0, 0, 0]}, "s": {"a": 0, "k": [100, 100, 100]}},
                        "shapes": [{"ty": "rc", "d": 1, "s": {"a": 0, "k": [40, 40]}, "p": {"a": 0, "k": [0, 0]},
                                    "r": {"a": 0, "k": 0}, "nm": "r"},
                                   {"ty": "fl", "c": {"a": 0, "k": [0.8, 0.2, 0.2, 1]}, "o": {"a": 0, "k": 100},
                                    "nm": "f"}]}]}


APP = r'''
import json
import sys

from quorvel.async_page import AsyncPage
from quorvel.fields.common.animslot import AnimslotCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.rapidsite import Web

PLAIN, SCRIPTED = json.loads(sys.argv[3])


class Animations(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([AnimslotCard("plain", "/api/ajax_content//plain"),
                                    AnimslotCard("scripted", "/api/ajax_content//scripted")])
        self.register_ajax("/plain", self.plain, "GET")
        self.register_ajax("/scripted", self.scripted, "GET")

    async def plain(self, **_):
        return PLAIN

    async def scripted(self, **_):
        return SCRIPTED


Web({"/": Animations()}, use_socketio_support=True, enable_cors=True,
    cors_origins=json.loads(sys.argv[2])).run(host="127.0.0.1", port=int(sys.argv[1]), debug=False,
                                              timeout_graceful_shutdown=1)
'''

# A page of another origin: the Socket.IO client of the frontend, long polling only.
FRONT_PAGE = b'''<!doctype html><meta charset="utf-8"><title>front</title><link rel="icon" href="data:,">
<script type="module">
import { io } from "/socket.io.esm.min.js";
const server = new URLSearchParams(location.search).get("server");
window.joined = new Promise((resolve) => {
  const socket = io(server, { transports: ["polling"], reconnection: false, timeout: 5000 });
  socket.on("quorinit", (data) => resolve(data.sid === socket.id ? "joined" : "told another id"));
  socket.on("connect_error", (error) => resolve("refused: " + error.message));
});
</script>'''


class Front(http.server.BaseHTTPRequestHandler):
    files = {"/": ("text/html", FRONT_PAGE),
             "/socket.io.esm.min.js": ("text/javascript", (VENDOR / "socket.io.esm.min.js").read_bytes())}

    def do_GET(self):
        kind, body = self.files.get(self.path.split("?")[0], ("text/plain", b""))
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@contextlib.contextmanager
def front_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Front)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    """Two pages of other origins (one allowed) and two Webs: one listing the
    allowed origin, one allowing any."""
    animations = json.dumps([animation(), animation("globalThis.__ran = 'expression'; value")])
    with contextlib.ExitStack() as stack:
        allowed, foreign = stack.enter_context(front_server()), stack.enter_context(front_server())
        sites = {"allowed": allowed, "foreign": foreign}
        for web, listed in (("listed", allowed), ("any", "*")):
            folder = tmp_path_factory.mktemp(web)
            sites[web] = stack.enter_context(serve(APP, folder, json.dumps([listed]), animations))
            sites[web + " log"] = folder / "server.log"
        yield sites


@pytest.fixture
def tab(browser):
    context = browser.new_context()
    page = context.new_page()
    page.errors = []
    page.on("console", lambda m: m.type == "error" and page.errors.append(m.text))
    page.on("pageerror", lambda e: page.errors.append(str(e)))
    yield page
    context.close()


def test_animation_plays_without_running_its_expressions(sites, tab):
    tab.goto(sites["listed"] + "/")
    for name in ("plain", "scripted"):
        expect(tab.locator(f"[data-name={name}]")).to_have_attribute("data-state", "ready")
    square = tab.locator("[data-name=plain] svg g[transform]").last
    turns = set()
    for _ in range(3):  # the square turns: each look shows another frame
        turns.add(square.get_attribute("transform"))
        tab.wait_for_timeout(150)
    assert len(turns) == 3
    # the scripted copy draws the same square, its expression left as text
    assert tab.locator("[data-name=scripted] svg path").count() == 1
    assert tab.evaluate("window.__ran") is None
    assert tab.errors == []


@pytest.mark.parametrize("web", ["listed", "any"])
def test_socketio_long_polling_from_an_allowed_origin(sites, tab, web):
    answers = []
    tab.on("response", lambda r: "/socket.io/" in r.url and answers.append((r.request.method, r.status, [
        h["value"] for h in r.headers_array() if h["name"].lower() == "access-control-allow-origin"])))
    tab.goto(f"{sites['allowed']}/?server={sites[web]}")
    assert tab.evaluate("window.joined") == "joined"
    # the polls (GET) and the connect packet (POST), each with the one header
    for _ in range(100):
        if {method for method, *_ in answers} == {"GET", "POST"}:
            break
        tab.wait_for_timeout(20)
    assert {method for method, *_ in answers} == {"GET", "POST"}
    assert all(rest == [200, [sites["allowed"]]] for _, *rest in answers), answers
    assert tab.errors == []


def test_socketio_refuses_a_foreign_origin(sites, tab):
    tab.goto(f"{sites['foreign']}/?server={sites['listed']}")
    assert tab.evaluate("window.joined").startswith("refused")
    # by the server itself, not only by the browser's reading of its headers
    assert f"{sites['foreign']} is not an accepted origin" in sites["listed log"].read_text()
