"""The browser frontend in Debian's Chromium against a served application:
the card gallery, forms, AJAX answers, live events and the error views."""

import json

import pytest

playwright_api = pytest.importorskip("playwright.sync_api")
from playwright.sync_api import expect  # noqa: E402

from browserkit import CHROMIUM, free_port, serve  # noqa: E402

import os  # noqa: E402

if not os.path.exists(CHROMIUM):
    pytest.skip("Debian's chromium is not installed", allow_module_level=True)

APP = r'''
import sys

from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web

from demo_app import GuestbookPage
from gallery import GalleryPage, fetch_button, html
from quickstart import HelloPage
from quorvel.fields.card import Card
from quorvel.fields.buttons.fetchtrigger import FetchtriggerCard
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.donebadge import Donebadge
from quorvel.fields.containers.sequence import SequenceCard


class Raw(Card):
    """A card given as its card JSON object."""

    def __init__(self, json):
        self.json = json

    def generate(self):
        return self.json

    def children(self):
        return []


class ProbePage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([
            Raw({"card": "MysteryCard", "data": {"name": "mystery"}}),
            html("<p>old</p>", name="target"),
            fetch_button("swap", "Swap", "/swap"),
            fetch_button("say", "Say", "/say"),
            fetch_button("info", "Info", "/info"),
            fetch_button("fail", "Fail", "/fail"),
            TupleCard("a", [str]),
            TupleCard("b", [str]),
            FetchtriggerCard("pick", "Pick", pathname="/echo", deps_names=["a"], kwargs={"k": 1, "opts": {"x": True}}),
            FetchtriggerCard("find", "Find", pathname="/find", deps_names=["a"]),
        ])
        self.register_ajax("/find", self.find, "GET")
        for key in ("swap", "say", "info", "fail", "echo"):
            self.register_ajax("/" + key, getattr(self, key))

    async def swap(self, **_):
        return [{"card": "MarkupframeCard", "data": {"name": "target", "html": "<p>new</p>"}}]

    async def say(self, **_):
        return "plain <b>text</b>"

    async def info(self, **_):
        return {"answer": 42}

    async def fail(self, **_):
        raise ValueError("handler failure")

    async def echo(self, **fields):
        return fields

    async def find(self, a="", **_):
        return f"found {a!r} by GET"


class NamedSubmitPage(AsyncPage):
    """A field named "submit" beside the send button."""

    def __init__(self):
        super().__init__()
        self.got = Donebadge("got", message="nothing")
        self.fields = SequenceCard([TupleCard("submit", [str]), SendtriggerCard("go", marker="went"),
                                    SendtriggerCard("submit"), self.got])

    async def on_submit(self, values):
        self.got.message = f"{values['submit']} {values['go']}"
        return "/named"


class BrokenPage(AsyncPage):
    async def get_content(self, /, **params):
        raise RuntimeError("no content today")


web = Web({"/": GuestbookPage(), "/gallery": GalleryPage(), "/probe": ProbePage(), "/broken": BrokenPage(),
          "/named": NamedSubmitPage(), "/hello": HelloPage()}, name="Frontend under test", use_socketio_support=True)
web.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    with serve(APP, tmp_path_factory.mktemp("frontend")) as address:
        yield address


@pytest.fixture
def page(browser, base):
    context = browser.new_context(viewport={"width": 1200, "height": 900})
    tab = context.new_page()
    tab.errors = []
    tab.on("console", lambda m: m.type == "error" and tab.errors.append(m.text))
    tab.on("pageerror", lambda e: tab.errors.append(str(e)))

    def open_path(path, live=False):
        tab.goto(base + path)
        tab.wait_for_selector("#quorvel-root[data-state=ready]")
        if live:
            tab.wait_for_selector("#quorvel-root[data-live=ready]")
        return tab

    tab.open = open_path
    yield tab
    context.close()


CARDS = ["BoxCard", "TooltipCard", "PinnedpaneCard", "JigglepaneCard", "FetchclusterCard", "SequenceCard",
         "CarouselCard", "GlidesheetCard", "GlidetrayCard", "DrawerCard", "SplitpaneCard", "FABCard", "Donebadge",
         "TableCard", "NodeboardCard", "PulsefeedCard", "FileCard", "TupleCard", "HiddenCard", "SendtriggerCard",
         "FetchtriggerCard", "CopytriggerCard", "NavigationCard", "FlankmenuCard", "ThumbbarCard", "MarkupframeCard",
         "PictureslotCard", "AnimslotCard", "RingmeterCard", "ProgressCard", "LazyCard", "LinkdialogCard",
         "OnboardingCard", "RTSPCard", "SitesetupCard", "ClipboardCard", "MarkdownCard", "Leafstepper", "CustomCard",
         "EmptyCard"]


def test_gallery_draws_every_card_without_errors(page):
    page.open("/gallery", live=True)
    drawn = set(page.eval_on_selector_all("[data-card]", "nodes => nodes.map(n => n.dataset.card)"))
    assert set(CARDS) - drawn == set()
    assert page.locator(".quor-unknown").count() == 0
    # the page configuration card sets the title, the favicon and the body style
    assert page.title() == "quorvel card gallery"
    assert page.locator("link[rel=icon]").get_attribute("href").startswith("data:image/png;base64,")
    assert page.evaluate("getComputedStyle(document.body).backgroundColor") == "rgb(243, 245, 250)"
    # sx becomes inline style; the alternatives card shows its chosen variant only
    assert page.locator("[data-card=BoxCard]").first.evaluate("n => getComputedStyle(n).marginBottom") == "12px"
    expect(page.get_by_text("The alternatives card shows one variant.")).to_be_visible()
    assert page.get_by_text("(the other variant)").count() == 0
    # Markdown and the Lottie animation load their libraries on demand
    expect(page.locator("[data-name=readme] em")).to_have_text("marked")
    expect(page.locator("[data-name=dot]")).to_have_attribute("data-state", "ready")
    expect(page.locator("[data-name=camera] a")).to_have_attribute("href", "rtsp://camera.example/stream")
    assert page.errors == []


@pytest.mark.parametrize("opener, shown", [
    (".quor-arrow.next", "[data-name=carousel][data-index='1']"),
    ("text=Open the drawer", "[data-name=drawer] .quor-panel-container.open"),
    ("text=Open the sliding panel", "[data-name=sheet] .quor-panel-container.open"),
    (".quor-fab-button", ".quor-fab-content"),
    (".quor-tray-toggle", ".quor-tray-body"),
])
def test_containers_open_and_move(page, opener, shown):
    page.open("/gallery")
    page.click(opener)
    expect(page.locator(shown)).to_be_visible()


def test_tooltip_and_box_link(page):
    page.open("/gallery")
    tip = page.locator(".quor-tip")
    expect(tip).to_be_hidden()
    page.hover("text=Hover me")
    expect(tip).to_be_visible()
    # the clickable box routes inside the application, without reloading it
    page.evaluate("window.stayed = true")
    page.click("[data-name=box]")
    expect(page.locator("[data-name=guestbook]")).to_be_visible()
    assert page.url.endswith("/") and page.evaluate("window.stayed") is True
    page.go_back()
    expect(page.locator("[data-name=box]")).to_be_visible()


@pytest.mark.parametrize("leave_out, received", [
    (False, "notes.txt (13 bytes), pair (7, 'seven'), state {'step': 1, 'ratio': nan}, button sent"),
    (True, "no file, pair (7, 'seven')"),
])
def test_form_posts_file_and_follows_redirect(page, tmp_path, leave_out, received):
    upload = tmp_path / "notes.txt"
    upload.write_bytes(b"hello quorvel")
    page.open("/gallery")
    page.set_input_files("input[name=upload]", str(upload))
    if leave_out:
        page.check("input[name=upload__quorvel__disabled]")
    page.fill("[aria-label='pair 1 (whole number)']", "7")
    page.fill("[aria-label='pair 2 (text)']", "seven")
    page.click("button[name=send]")
    expect(page.locator("[data-name=received]")).to_contain_text(received)
    assert page.url.endswith("/gallery")


@pytest.mark.parametrize("button, check", [
    ("Swap", lambda p: expect(p.locator("#target")).to_have_text("new")),
    ("Say", lambda p: expect(p.locator(".quor-answer .quor-text")).to_have_text("plain <b>text</b>")),
    ("Info", lambda p: expect(p.locator(".quor-answer pre")).to_contain_text('"answer": 42')),
    ("Fail", lambda p: expect(p.locator(".quor-answer.error")).to_contain_text("Something went wrong")),
    ("Find", lambda p: expect(p.locator(".quor-answer .quor-text")).to_have_text("found '' by GET")),
])
def test_ajax_answers(page, button, check):
    page.open("/probe")
    page.click(f"button:has-text('{button}')")
    check(page)
    assert page.locator(".quor-answer b").count() == 0


def test_fetch_button_sends_its_dependencies_and_parameters(page):
    page.open("/probe")
    page.fill("[aria-label='a (text)']", "A")
    page.fill("[aria-label='b (text)']", "B")
    page.click("button:has-text('Pick')")
    answer = page.locator(".quor-answer pre")
    expect(answer).to_contain_text('"a": "A"')
    assert json.loads(answer.inner_text()) == {"a": "A", "k": "1", "opts": '{"x":true}'}


def test_a_field_named_submit_does_not_stop_the_form(page):
    page.open("/named")
    expect(page.locator(".quor-unknown")).to_contain_text('must not be named "submit"')
    page.fill("[aria-label='submit (text)']", "value")
    page.click("button[name=go]")
    expect(page.locator("[data-name=got]")).to_have_text("✓value went")


def test_answer_card_replaces_named_card_in_a_fetch_cluster(page):
    page.open("/gallery")
    page.fill("[aria-label='who (text)']", "<Ada>")
    page.click("button:has-text('Greet')")
    expect(page.locator("#greeting")).to_have_text("Hello, <Ada>!")
    assert page.locator("[data-name=greeting]").count() == 1


def test_live_events_from_handlers(page):
    page.open("/gallery", live=True)
    rows = page.locator("[data-name=scores] tbody tr")
    before = rows.count()
    page.click("button:has-text('Add a row')")
    expect(rows).to_have_count(before + 1)
    expect(rows.last).to_contain_text(f"Player")
    page.click("button:has-text('Shake it')")
    expect(page.locator("#jiggle")).to_have_attribute("data-shaken", "1")
    expect(page.locator(".quor-answer").get_by_text("The pane shook.")).to_be_visible()
    # the in-page bus reaches the same cards
    page.evaluate("""quorvel.bus.emit('quoraddrow_scores', {event: 'addrow', data: {row: ['bus', '1'], url: null}})""")
    expect(rows).to_have_count(before + 2)


def test_node_board_edges_and_posted_graph(page):
    page.open("/gallery")
    value = page.locator("input[type=hidden][name=graph]")
    graph = lambda: json.loads(value.input_value())  # noqa: E731

    def drag(source, target):
        a = page.locator(source).bounding_box()
        b = page.locator(target).bounding_box()
        page.mouse.move(a["x"] + a["width"] / 2, a["y"] + a["height"] / 2)
        page.mouse.down()
        page.mouse.move(b["x"] + b["width"] / 2, b["y"] + b["height"] / 2, steps=5)
        page.mouse.up()

    assert [e["id"] for e in graph()["edges"]] == ["a-b"]
    drag("[data-node=b] [data-handle=out]", "[data-node=a] [data-handle=in]")  # would close a cycle
    assert len(graph()["edges"]) == 1
    page.click("button:has-text('+ step')")
    drag("[data-node=b] [data-handle=out]", "[data-node=graph_3] [data-handle=in]")
    edges = graph()["edges"]
    assert [(e["source"], e["sourceHandle"], e["target"], e["targetHandle"]) for e in edges][1] == ("b", "out", "graph_3", "in")
    assert [n["id"] for n in graph()["nodes"]] == ["a", "b", "graph_3"]


def test_title_follows_navigation_and_history(page):
    """Each page drawn has its own title: its configuration card's, else the site's name."""
    page.open("/")
    expect(page).to_have_title("Frontend under test")
    page.click("text=See the card gallery")
    expect(page).to_have_title("quorvel card gallery")
    page.go_back()
    expect(page.locator("[data-name=guestbook]")).to_be_visible()
    expect(page).to_have_title("Frontend under test")
    page.go_forward()
    expect(page).to_have_title("quorvel card gallery")
    page.click("[data-name=nav] a[data-link=guestbook]")
    expect(page.locator("[data-name=guestbook]")).to_be_visible()
    expect(page).to_have_title("Frontend under test")
    page.go_back()
    expect(page).to_have_title("quorvel card gallery")
    page.evaluate("quorvel.navigate('/broken')")  # a page whose content fails
    expect(page.locator(".quor-view.error")).to_be_visible()
    expect(page).to_have_title("Frontend under test")


@pytest.mark.parametrize("path, view, text", [
    ("/probe", ".quor-unknown", "MysteryCard"),
    ("/nowhere", ".quor-view.not-found", "Page not found"),
    ("/broken", ".quor-view.error", "Something went wrong"),
])
def test_placeholder_and_error_views(page, path, view, text):
    page.open(path)
    expect(page.locator(view)).to_contain_text(text)
    assert page.title() == "Frontend under test"


def test_alert_and_toast_events(page):
    page.open("/gallery", live=True)
    page.click("button:has-text('Send an alert and a toast')")
    alert = page.locator(".quor-notices.bottom-right .quor-notice.kind-success")
    expect(alert).to_contain_text("Saved.")
    expect(page.locator(".quor-notices.top-right .quor-notice")).to_contain_text("A toast from the server")
    expect(alert).to_have_count(0, timeout=6000)  # closes by itself after 3 s


def test_modal_by_events_and_by_address(page):
    page.open("/gallery", live=True)
    dialog = page.locator("[data-name=dialog] .quor-modal")
    page.click("button:has-text('Open the modal')")
    expect(dialog).to_contain_text("About this gallery")
    assert "details=about" in page.url
    page.click("button:has-text('Close from the server')")
    expect(dialog).to_be_hidden()
    assert "details=" not in page.url
    page.open("/gallery?details=about")
    expect(dialog).to_be_visible()
    page.keyboard.press("Escape")
    expect(dialog).to_be_hidden()


def test_onboarding_tour_advances(page):
    page.open("/gallery")
    page.click("text=Start the tour")
    tip = page.locator(".quor-tour-tip")
    expect(tip).to_contain_text("Live events")
    expect(tip).to_contain_text("1 / 3")
    assert page.locator("#jiggle.quor-tour-target").count() == 1
    page.click(".quor-tour-tip >> text=Next")
    expect(tip).to_contain_text("2 / 3")
    assert page.locator("[data-name=scores].quor-tour-target").count() == 1
    page.click(".quor-tour-tip >> text=Back")
    expect(tip).to_contain_text("1 / 3")
    page.click(".quor-tour-tip >> text=Next")
    page.click(".quor-tour-tip >> text=Next")
    page.click(".quor-tour-tip >> text=Done")
    expect(tip).to_have_count(0)


def test_display_cards_follow_live_events(page):
    page.context.grant_permissions(["clipboard-read", "clipboard-write"])
    page.open("/gallery", live=True)
    before = int(page.locator("[data-name=ring]").get_attribute("data-progress"))
    page.click("button:has-text('Advance')")
    expect(page.locator("[data-name=ring]")).to_have_attribute("data-progress", str(min(100, before + 20)))
    expect(page.locator("[data-name=bar]")).to_contain_text(f"{min(100, before + 20)}% done")
    page.click("button:has-text('Load the lazy content')")
    expect(page.locator("[data-name=lazy]")).to_contain_text("Loaded by a live event.")
    expect(page.locator("[data-name=lazy]")).to_have_attribute("aria-busy", "false")
    expect(page.locator("[data-name=dot]")).to_have_attribute("data-state", "ready")
    page.click("button:has-text('Play the first half only')")
    expect(page.locator("[data-name=dot]")).to_have_attribute("data-segment", "0-30")
    page.click("button:has-text('Copy a greeting')")
    expect(page.locator("[data-card=CopytriggerCard]")).to_have_attribute("data-copied", "yes")
    assert page.evaluate("navigator.clipboard.readText()") == "Hello from quorvel"


# A page, a button whose handler sends a toast to every browser (an AJAX
# button; a send button, after the form's text field is filled), the toast.
TOASTS = [
    ("/gallery", None, "Send an alert and a toast", "A toast from the server"),
    ("/hello", "Ada", "Greet", "Ada was greeted"),
]


@pytest.mark.parametrize("path, fill, button, toast", TOASTS)
def test_a_lost_live_connection_is_said_and_a_toast_after_the_restart_arrives(browser, tmp_path, path, fill, button, toast):
    """The server stops, then starts again on the same port: while it is away the page says that
    live updates have stopped; a toast that a handler sends at once after the restart arrives."""
    port = free_port()
    page = browser.new_page()
    note = page.get_by_role("region", name="Connection")
    socket = "quorvel.ctx.live.socket.id"

    def send():
        if fill:
            page.get_by_label("who (text)").fill(fill)
        page.click(f"button:has-text('{button}')")
        expect(page.locator(".quor-notice", has_text=toast).last).to_be_visible()
        page.evaluate("document.querySelector('.quor-notice-area').replaceChildren()")

    with serve(APP, tmp_path, port=port) as address:
        page.goto(address + path)
        page.wait_for_selector("#quorvel-root[data-live=ready]")
        connected = page.evaluate(socket)
        send()
        assert page.evaluate(socket) == connected        # a connection that is up is left alone
        page.goto(address + path)                         # (the form's page sends the browser elsewhere)
        page.wait_for_selector("#quorvel-root[data-live=ready]")
        expect(note).to_be_hidden()
    expect(note).to_contain_text("Live updates have stopped")
    page.wait_for_function("document.getElementById('quor-announce').textContent.includes('Live updates have stopped')")
    with serve(APP, tmp_path, port=port):
        send()
        expect(note).to_be_hidden()
        page.wait_for_function("document.getElementById('quor-announce').textContent.includes('Live updates are back')")
        # the requests of this page name its new connection
        assert page.evaluate("() => import('./assets/api.js').then((api) => api.session.sid === quorvel.ctx.live.socket.id)")
    page.close()
