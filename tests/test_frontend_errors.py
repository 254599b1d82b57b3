"""What users see when something goes wrong, in Chromium against a served
application: a handler's HTTPException text where the action was, a 422 in
words, a 500 without its detail (with it in FastAPI's debug mode), a form
that keeps what was typed, fields checked before anything is sent; and the
README's page that answers one visitor only."""

import asyncio
import os
import queue
import threading

import pytest

pytest.importorskip("playwright.sync_api")
from playwright.sync_api import expect, sync_playwright  # noqa: E402

import readmekit  # noqa: E402
from browserkit import CHROMIUM, EXAMPLES, chromium, serve  # noqa: E402

if not os.path.exists(CHROMIUM):
    pytest.skip("Debian's chromium is not installed", allow_module_level=True)

ONE_VISITOR = next(block.text for block in readmekit.programs() if "X-Quorvel-Sid" in block.text)

# One server: the quickstart's page, a page whose handlers fail, a typed
# page, and the README's page for one visitor. A request that carries the
# header X-Debug-App reaches the same pages through an application built in
# FastAPI's debug mode.
APP = r'''
import re, runpy, sys

import uvicorn
from fastapi import HTTPException

from quorvel.async_page import AsyncPage
from quorvel.fields.buttons.fetchtrigger import FetchtriggerCard
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.common.file import FileCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.rapidsite import Web

HelloPage = runpy.run_path(EXAMPLES + "/quickstart.py")["HelloPage"]
namespace = {}
exec(ONE_VISITOR, namespace)


class FailingPage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([
            FileCard("upload", optional=True),
            TupleCard("pair", [int, str]),
            TupleCard("ratio", [float], optional=True),
            SendtriggerCard("send", title="Send"),
            FetchtriggerCard("refuse", "Refuse", pathname="/refuse"),
            FetchtriggerCard("crash", "Crash", pathname="/crash"),
            FetchtriggerCard("count", "Count", pathname="/count", deps_names=["pair"]),
        ])
        for key in ("refuse", "crash", "count"):
            self.register_ajax("/" + key, getattr(self, key))

    async def refuse(self, **_):
        raise HTTPException(400, "No file chosen")

    async def crash(self, **_):
        raise RuntimeError("secret <b>detail</b>")

    async def count(self, pair="", **_):
        return "counted"

    async def on_submit(self, values):
        raise HTTPException(400, "No file chosen")


class TypedPage(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([FileCard("photo"), SendtriggerCard("send", title="Send"),
                                    FetchtriggerCard("check", "Check", pathname="/check", kwargs={"age": "ten"})])
        self.register_ajax("/check", self.check)

    async def check(self, age: int, name: str):
        return "fine"


web = Web({"/": HelloPage(), "/failing": FailingPage(), "/typed": TypedPage(), "/one": namespace["CountPage"]()},
          name="errors", use_socketio_support=True, log_handler_errors=False)
plain, debug = web.get_app(), web.get_app(debug=True)
web.get_socketio(plain)


async def app(scope, receive, send):
    chosen = debug if any(name == b"x-debug-app" for name, _ in scope.get("headers") or ()) else plain
    await chosen(scope, receive, send)

uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
'''


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    script = APP.replace("EXAMPLES", repr(str(EXAMPLES))).replace("ONE_VISITOR", repr(ONE_VISITOR))
    with serve(script, tmp_path_factory.mktemp("errors")) as base, sync_playwright() as p:
        browser = chromium(p)
        yield base, browser
        browser.close()


@pytest.fixture
def open_page(server):
    base, browser = server
    contexts = []

    def open_path(path, debug=False, live=False):
        context = browser.new_context(extra_http_headers={"X-Debug-App": "1"} if debug else {})
        contexts.append(context)
        page = context.new_page()
        page.sent = []
        page.on("request", lambda request: request.method == "POST" and page.sent.append(request.url))
        page.goto(base + path)
        page.wait_for_selector(f"#quorvel-root[data-{'live' if live else 'state'}=ready]")
        return page

    open_path.base = base
    yield open_path
    for context in contexts:
        context.close()


def error_beside(page, button):
    """The page's one error, checked to stand right below the button that acted."""
    error = page.locator(".quor-answer.error")
    expect(error).to_have_count(1)
    expect(error).to_be_visible()
    below, above = error.bounding_box(), page.locator(f"button:has-text('{button}')").bounding_box()
    assert 0 <= below["y"] - (above["y"] + above["height"]) < 24 and abs(below["x"] - above["x"]) < 24, (below, above)
    return error


# (page, debug mode, what to fill in first, button, what is shown beside it, what must not be)
FAILURES = [
    ("/failing", False, {}, "Refuse", ["No file chosen"], ["Something went wrong", "400"]),
    ("/failing", False, {"pair 1 (whole number)": "7", "ratio (number)": "1"}, "Send", ["No file chosen"],
     ["Something went wrong"]),
    ("/failing", False, {}, "Crash", ["Something went wrong", "error 500"], ["secret", "Details"]),
    ("/failing", True, {}, "Crash", ["Something went wrong", "Details", "RuntimeError: secret <b>detail</b>"], []),
    ("/typed", False, {}, "Check", ["Please check these fields", "“age” must be a whole number.",
                                    "“name” is required."], ["int_parsing", "[{"]),
    ("/", False, {}, "Greet", ["Type a name to greet"], ["Something went wrong"]),
]


@pytest.mark.parametrize("path, debug, typed, button, shown, absent", FAILURES)
def test_failures_are_said_in_words_where_the_action_was(open_page, path, debug, typed, button, shown, absent):
    page = open_page(path, debug=debug)
    for label, value in typed.items():
        page.get_by_label(label).fill(value)
    page.click(f"button:has-text('{button}')")
    error = error_beside(page, button)
    details = error.locator("details")
    if details.count():
        details.locator("summary").click()
    text = error.inner_text()
    assert [t for t in shown if t not in text] == [] and [t for t in absent if t in text] == [], text
    assert error.locator("b").count() == 0      # the server's text is shown as text
    page.wait_for_function("text => document.getElementById('quor-announce-urgent').textContent.includes(text)",
                           arg=shown[0])


def test_a_failed_post_keeps_what_was_typed_and_chosen(open_page, tmp_path):
    upload = tmp_path / "notes.txt"
    upload.write_text("hello")
    page = open_page("/failing")
    # hints say each value's kind in words
    assert page.eval_on_selector_all("input[placeholder]", "ns => ns.map(n => n.placeholder)") == [
        "whole number", "text", "number"]
    page.set_input_files("input[name=upload]", str(upload))
    page.get_by_label("pair 1 (whole number)").fill("7")
    page.get_by_label("pair 2 (text)").fill("seven")
    page.get_by_label("ratio (number)").fill("2.5")
    page.click("button:has-text('Send')")
    expect(error_beside(page, "Send")).to_contain_text("No file chosen")
    assert len(page.sent) == 1
    values = page.evaluate("() => Object.fromEntries([...new FormData(quorvel.ctx.form)].map(([k, v]) => [k, v.name ?? v]))")
    assert values == {"upload": "notes.txt", "pair": "7\nseven", "ratio": "2.5"}
    # the chosen file is named beside the picker, and can be cleared
    expect(page.locator(".quor-file-name")).to_have_text("notes.txt")
    page.click("button:has-text('Remove')")
    expect(page.locator(".quor-file-name")).to_have_text("No file chosen")
    assert page.evaluate("() => document.querySelector('input[name=upload]').files.length") == 0


WHOLE, RATIO = "pair 1 (whole number)", "ratio (number)"
LEFT_OUT = None     # typed nothing, and switched the optional field off

# (button, field, what is typed into it, the message beside it: None when
# the request goes out). Count sends the pair only.
CHECKS = [
    ("Send", WHOLE, "", "Enter a whole number."),
    ("Send", WHOLE, "1.5", "Enter a whole number, such as 42 (no decimals)."),
    ("Count", WHOLE, "1e3", "Enter a whole number, such as 42 (no decimals)."),
    ("Send", RATIO, "-", "Enter a number, such as 3.5."),
    ("Send", RATIO, LEFT_OUT, None),
    ("Count", RATIO, "-", None),
]


@pytest.mark.parametrize("button, field, typed, message", CHECKS)
def test_number_fields_are_checked_before_sending(open_page, button, field, typed, message):
    page = open_page("/failing")
    for other, value in ((WHOLE, "7"), (RATIO, "1")):
        if other != field:
            page.get_by_label(other).fill(value)
    control = page.get_by_label(field)
    if typed is LEFT_OUT:
        page.check("input[name=ratio__quorvel__disabled]")
    else:
        control.press_sequentially(typed)
    if message is None:
        with page.expect_request(lambda request: request.method == "POST"):
            page.click(f"button:has-text('{button}')")
        return
    page.click(f"button:has-text('{button}')")
    beside = page.locator(".quor-field-error:not([hidden])")
    expect(beside).to_have_text(message)
    expect(control).to_be_focused()
    expect(control).to_have_attribute("aria-invalid", "true")
    assert control.get_attribute("aria-describedby") == beside.get_attribute("id")
    assert page.sent == []
    assert message in page.locator("#quor-announce-urgent").text_content()
    # editing the field takes the message away
    control.press("End")
    control.press("Backspace" if typed else "5")
    expect(beside).to_be_hidden()
    assert control.get_attribute("aria-invalid") is None


# What each button shows: a handler's refusal, a crash, a field refused
# before sending (the pair left empty), a request that finds no server ("!"),
# an answer.
SHOWN = {"Refuse": "No file chosen", "Crash": "Something went wrong", "Send": "Enter a whole number.",
         "!Count letters": "The server could not be reached", "Count letters": "0 letters", "Greet": "Type a name to greet"}


@pytest.mark.parametrize("path, steps, kept", [
    ("/failing", ["Refuse", "Crash"], None),
    ("/failing", ["Send", "Refuse"], None),
    ("/failing", ["Refuse", "Send"], None),
    # an answer that took an error's place stays when a newer error comes
    ("/", ["!Count letters", "Count letters", "Greet"], "0 letters"),
])
def test_a_new_error_takes_the_place_of_the_earlier_ones(open_page, path, steps, kept):
    page = open_page(path)
    if path == "/failing":
        page.get_by_label(RATIO).fill("1")
    for step in steps:
        if step.startswith("!"):
            page.route("**/api/ajax_content/**", lambda route: route.abort())
        page.click(f"button:has-text('{step.lstrip('!')}')")
        expect(page.locator(".quor-answer:not([hidden])", has_text=SHOWN[step])).to_be_visible()
        page.unroute("**/api/ajax_content/**")
    shown = page.locator(".quor-answer.error:not([hidden])")
    expect(shown).to_have_count(1)
    expect(shown).to_contain_text(SHOWN[steps[-1]])
    if kept:
        expect(page.locator(".quor-answer", has_text=kept)).to_be_visible()
    # a field's mark goes with its message
    assert page.locator("[aria-invalid=true]").count() == (steps[-1] == "Send")


def test_a_required_file_is_asked_for_before_sending(open_page, tmp_path):
    page = open_page("/typed")
    page.click("button:has-text('Send')")
    beside = page.locator(".quor-field-error")
    expect(beside).to_have_text("Choose a file.")
    expect(page.locator("input[name=photo]")).to_be_focused()
    assert page.sent == []
    (tmp_path / "cat.png").write_bytes(b"png")
    page.set_input_files("input[name=photo]", str(tmp_path / "cat.png"))
    expect(beside).to_be_hidden()


class OtherVisitor:
    """A Socket.IO client on a loop of its own (the browser's driver holds
    this thread's): it learns its session id and collects its toasts."""

    def __init__(self, base):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.sids, self.toasts = queue.Queue(), queue.Queue()
        self.client = self.run(self.connect(base))

    def run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(10)

    async def connect(self, base):
        import socketio
        client = socketio.AsyncClient()
        client.on("quorinit", lambda data: self.sids.put(data["sid"]))
        client.on("quortoast_events", lambda data: self.toasts.put(data["data"]["message"]))
        await client.connect(base, transports=["websocket"])
        return client

    def close(self):
        self.run(self.client.disconnect())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


def test_the_readme_page_answers_one_visitor_only(open_page):
    import httpx

    page = open_page("/one", live=True)
    other = OtherVisitor(open_page.base)     # connected before the page asks
    try:
        sid = other.sids.get(timeout=10)
        page.wait_for_function("() => import('./assets/api.js').then((api) => api.session.sid !== null)")
        page.get_by_label("text (text)").fill("abc")
        page.click("button:has-text('Count')")
        expect(page.locator(".quor-notice")).to_contain_text("3 letters")
        expect(page.locator(".quor-answer .quor-text")).to_have_text("3 letters")
        # the other visitor asks for itself: its first event is its own, so
        # the page's answer went to the page only
        reply = httpx.post(open_page.base + "/api/ajax_content//count_for_one", data={"text": "hello"},
                           headers={"X-Quorvel-Sid": sid})
        assert reply.json() == "5 letters"
        assert other.toasts.get(timeout=10) == "5 letters"
        # and the page hears its next answer, not the other's before it
        page.get_by_label("text (text)").fill("ab")
        page.click("button:has-text('Count')")
        expect(page.locator(".quor-notice").last).to_contain_text("2 letters")
        assert "5 letters" not in page.locator(".quor-notices").inner_text()
    finally:
        other.close()
