"""The browser frontend for phones, keyboards and screen readers, in Debian's
Chromium: no horizontal overflow at phone widths (also with long unbroken
words, wide tables and code, shown tips and scroll bars), axe-core's checks
in the gallery's states, focus kept in dialogs and given back, focus seen
(also in forced colours) and never under a pinned title, focus and
announcements after navigation, Escape on every pop-up, menus that close
behind focus, the node board and the split pane from the keyboard,
right-to-left carousels and reduced motion."""

import io
import json
import os
import re
from pathlib import Path

import axe_playwright_python
import numpy
import pytest
from PIL import Image

pytest.importorskip("playwright.sync_api")
from playwright.sync_api import expect  # noqa: E402

from browserkit import CHROMIUM, serve  # noqa: E402

if not os.path.exists(CHROMIUM):
    pytest.skip("Debian's chromium is not installed", allow_module_level=True)

ASSETS = Path(__file__).resolve().parent.parent / "src" / "quorvel" / "build" / "assets"
AXE = Path(axe_playwright_python.__file__).resolve().parent / "axe.min.js"
LONG = "https://example.org/" + "averyveryverylongpathsegmentwithoutanybreak" * 3
WORD = "Supercalifragilisticexpialidocious" * 2
NOTE = ("Called back on 2024-01-16 about the follow-up order: a long-standing customer (2019–2024) who asks "
        "for e-mail rather than calls before noon, and for the invoice of ref. 7c1d-22 again.")

APP = r'''
import sys

from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.common.file import FileCard
from quorvel.fields.common.flankmenu import FlankmenuCard, Link as SideLink
from quorvel.fields.common.markdown import MarkdownCard
from quorvel.fields.common.navigation import DropDown, DropDownOptions, Link, NavigationCard
from quorvel.fields.common.pictureslot import PictureslotCard
from quorvel.fields.common.progress import ProgressCard
from quorvel.fields.common.ringmeter import RingmeterCard
from quorvel.fields.common.thumbbar import Link as BarLink, ThumbbarCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.donebadge import Donebadge
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.fab import FABCard
from quorvel.fields.containers.glidetray import GlidetrayCard
from quorvel.fields.containers.nodeboard import Edge, Handle, Node, NodeboardCard, NodeType, Position
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard
from quorvel.fields.containers.tooltip import TooltipCard

from demo_app import GuestbookPage
from gallery import GalleryPage, fetch_button, html, png

LONG, WORD, NOTE = LONG_TEXT, WORD_TEXT, NOTE_TEXT


class LongWordsPage(AsyncPage):
    """Every place where a long unbroken word may land."""

    def __init__(self):
        super().__init__()
        menu = DropDown(DropDownOptions("0", "0", False), {WORD: "/", LONG: LONG})
        page = SequenceCard([
            html(f"<h1>{WORD}</h1><p>An entry: {LONG}</p><p><a href='{LONG}'>{LONG}</a></p>"),
            TooltipCard(html("<p>tip</p>"), f"A long tip, {LONG}, that wraps inside the window", placement="right", name="tip"),
            BoxCard(html(f"<p>{WORD}{WORD}</p>")),
            Donebadge("badge", message=LONG),
            DrawerCard("drawer", html(f"<p>{LONG}</p>"), title=WORD),
            TupleCard(WORD, [str]),
            FileCard("upload", optional=True),
            TableCard("table", headers=[[WORD, "n"]], rows=[[LONG, "1"]]),
            SendtriggerCard("go", title=WORD),
            FlankmenuCard(html(f"<p>{WORD}</p>"), [SideLink("a", "/", title=WORD), SideLink("b", "/long", active=True, title=LONG)]),
            ThumbbarCard(html("<p>bar</p>"), [BarLink("home", "/", title=WORD), BarLink("long", "/long", title="Here")]),
        ])
        self.fields = NavigationCard(page, [
            Link("home", "/", title=WORD, align="left"),
            Link("long", "/long", active=True, title=LONG, align="left", count=12345678, dropdown=menu),
            Link("away", LONG, title=LONG, align="right"),
        ], name="nav")


class WidePage(AsyncPage):
    """Content wider than a phone: a table of eight ordinary columns, a
    table of hyphenated dates, identifiers and phone numbers beside a note,
    a code block, and row links."""

    def __init__(self):
        super().__init__()
        readings = TableCard("readings", headers=[["Station", "Temperature", "Humidity", "Pressure", "Wind", "Direction",
                                                   "Time", "Observer"]],
                             rows=[["Harwick Fell", "14.6 °C", "72 %", "1004.2 hPa", "18 km/h", "NNW", "06:40", "M. Okafor"],
                                   ["Lake Station", "9.1 °C", "88 %", "998.7 hPa", "7 km/h", "SE", "06:45", "J. Lindqvist"]])
        calls = TableCard("calls", headers=[["Date", "Reference", "Phone", "Note"]],
                          rows=[["2024-01-15", "3f2b8c1e-9a4d-4c7b-8e2f-1a6d5c9b0e7f", "+1-555-0100", NOTE]])
        links = TableCard("links", rows=[["Ada", "31"], [html("<p>a card</p>"), "Grace"], [html("<p>only cards</p>")]],
                          row_urls=["/gallery", "/gallery", "/gallery"])
        self.fields = SequenceCard([html("<h1>Readings</h1>"), readings, calls,
                                    MarkdownCard("code", "/api/ajax_content//wide_code"), links])
        self.register_ajax("/wide_code", self.on_code, "GET")

    async def on_code(self, **_):
        return "```\n" + "reading = station.pressure(hour=6, minute=40, unit='hPa', smoothing='none')\n" * 2 + "```\n"


class TipPage(AsyncPage):
    """A short page with a long tip, which finds no room on the right and
    goes below its content."""

    def __init__(self):
        super().__init__()
        self.fields = TooltipCard(html("<p>What is this?</p>"), "A long tip: " + "it wraps over several lines, " * 8,
                                  placement="right", name="tip")


class PinnedPage(AsyncPage):
    """A title pinned 10 px below the window's top (the default) over a long
    list of links."""

    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([PinnedpaneCard(html("<h1>Pinned</h1>")),
                                    *(html(f"<p><a href='/gallery'>Stop {i}</a></p>") for i in range(40))])


class LaterBarPage(AsyncPage):
    """A button whose answer brings a bottom bar, over a long list of links."""

    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([fetch_button("bar", "Show the bar", "/later_bar"),
                                    *(html(f"<p><a href='/gallery'>Stop {i}</a></p>", f"stop{i}") for i in range(40))])
        self.register_ajax("/later_bar", self.on_bar)

    async def on_bar(self, **_):
        return ThumbbarCard(html("<p>A bar from an answer.</p>"), [BarLink("home", "/", title="Home")]).generate()


class BoardPage(AsyncPage):
    """A board of steps with two outputs and two inputs (the second ones of
    a subtype of their own), and an end with one input."""

    def __init__(self):
        super().__init__()
        step = NodeType(html("<p>step</p>"), handles=[
            Handle("out", "source", position="right"), Handle("alt", "source", subtype="alt", position="right"),
            Handle("in", "target", position="left"), Handle("alt-in", "target", subtype="alt", position="left")])
        end = NodeType(html("<p>end</p>"), handles=[Handle("in", "target", position="left")])
        self.fields = NodeboardCard("graph", node_types={"step": step, "end": end}, nodes=[
            Node("a", "step", Position(0, 0)), Node("b", "step", Position(240, 0)), Node("c", "step", Position(480, 0)),
            Node("d", "end", Position(0, 120))], edges=[Edge("a-b", "a", "out", "b", "in")], prevent_cycles=True)


class PlainPage(AsyncPage):
    """Cards given no words of their own, only identifiers."""

    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([
            html("<h1>Plain</h1>"),
            FABCard([html("<p>floating</p>")], name="fab"),
            GlidetrayCard(html("<p>tray</p>"), default_side="left", name="tray"),
            DrawerCard("drawer", html("<p>drawer</p>")),
            ProgressCard("bar", progress=40),
            RingmeterCard("ring", progress=40, label="Upload: {value}%"),
            ProgressCard("steps", progress=2, max_progress=5, label="Steps"),
            PictureslotCard("picture", png()),
        ])


web = Web({"/": GuestbookPage(), "/gallery": GalleryPage(), "/long": LongWordsPage(), "/wide": WidePage(),
           "/tip": TipPage(), "/pinned": PinnedPage(), "/later-bar": LaterBarPage(), "/board": BoardPage(),
           "/plain": PlainPage()},
          name="Frontend under test", use_socketio_support=True)
web.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''.replace("LONG_TEXT", repr(LONG)).replace("WORD_TEXT", repr(WORD)).replace("NOTE_TEXT", repr(NOTE))


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    with serve(APP, tmp_path_factory.mktemp("access")) as address:
        yield address


@pytest.fixture
def open_page(browser, base):
    """open_page(path, width=1200, height=900, live=False, **context options) -> a tab on that page."""
    contexts = []

    def open_path(path, width=1200, height=900, live=False, **options):
        context = browser.new_context(viewport={"width": width, "height": height}, **options)
        contexts.append(context)
        context.set_default_timeout(10_000)
        tab = context.new_page()
        tab.errors = []
        tab.on("pageerror", lambda e: tab.errors.append(str(e)))
        tab.goto(base + path)
        tab.wait_for_selector("#quorvel-root[data-state=ready]")
        if live:
            tab.wait_for_selector("#quorvel-root[data-live=ready]")
        return tab

    yield open_path
    for context in contexts:
        context.close()


FOCUSED = "() => { const n = document.activeElement; return n === document.body ? 'body' : n.closest('[data-name]')?.dataset.name + ' ' + n.tagName + ' ' + n.textContent.trim().slice(0, 40); }"
FOCUS_IN = "selector => document.querySelector(selector).contains(document.activeElement)"
# How far the focus ring reaches outside the focused element (2 px wide, 2 px away).
RING = 4
# every HTML embed drawn (its markup is filled in once the sanitiser has run)
MARKUP_SHOWN = "![...document.querySelectorAll('[data-html]')].some(n => n.dataset.html === 'pending')"


def said(page):
    """The text of the announcement regions."""
    return page.evaluate("[...document.querySelectorAll('[aria-live]')].map(n => n.textContent).join(' | ')")


def press(page, key, times=1):
    for _ in range(times):
        page.keyboard.press(key)


# Phones and long words.

def overflow(page):
    return page.evaluate("document.documentElement.scrollWidth - document.documentElement.clientWidth")


@pytest.mark.parametrize("width", [320, 390, 768])
@pytest.mark.parametrize("path", ["/gallery", "/long"])
def test_no_horizontal_overflow(open_page, path, width):
    page = open_page(path, width=width, height=800)
    page.wait_for_function(MARKUP_SHOWN)
    assert overflow(page) == 0
    # a shown tip, and a sliding panel however small its size is given, fit the window
    page.hover("[data-card=TooltipCard] .quor-tooltip-content")
    tip = page.locator(".quor-tooltip.open .quor-tip")
    expect(tip).to_be_visible()
    box = tip.bounding_box()
    assert box["x"] >= 0 and box["x"] + box["width"] <= width
    assert overflow(page) == 0
    if path == "/gallery":
        page.click("text=Open the sliding panel")
        panel = page.locator("[data-name=sheet] .quor-panel")
        expect(panel).to_be_visible()
        assert panel.bounding_box()["width"] >= min(width, 288) - 1
    else:
        upload = page.locator("input[type=file]").bounding_box()
        assert upload["x"] + upload["width"] <= width


# Each word in the elements that a selector finds, as the page shows it:
# the name (or kind) of its card, the word, on how many lines. Each piece of
# text is taken apart (a label and a count beside it are two words).
WORDS = """selector => [...document.querySelectorAll(selector)].filter((node) => node.getClientRects().length > 0)
    .flatMap((node) => {
        const walk = document.createTreeWalker(node, NodeFilter.SHOW_TEXT), words = [];
        const card = node.closest('[data-card]');
        for (let text = walk.nextNode(); text; text = walk.nextNode()) {
            for (const found of text.data.matchAll(/\\S+/g)) {
                const range = document.createRange();
                range.setStart(text, found.index);
                range.setEnd(text, found.index + found[0].length);
                const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
                if (lines.size) words.push([card?.dataset.name || card?.dataset.card, found[0], lines.size]);
            }
        }
        return words;
    })"""
# On how many lines an element's content lies.
LINES = """selector => { const range = document.createRange(); range.selectNodeContents(document.querySelector(selector));
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size; }"""


@pytest.mark.parametrize("width", [320, 390, 1280])
def test_wide_content_scrolls_in_its_own_box(open_page, width):
    """Tables of ordinary columns and of dates, identifiers and phone
    numbers, and a code block wider than a phone keep their words whole
    (a note's text still wraps at its spaces) and scroll inside their
    boxes, which Tab then reaches; the page itself does not scroll
    sideways."""
    page = open_page("/wide", width=width, height=800)
    page.wait_for_selector("[data-name=code][data-html=ready]")
    words = page.evaluate(WORDS, "[data-name=readings] :is(th, td), [data-name=calls] :is(th, td)")
    assert len(words) == 36 + 7 + len(NOTE.split()) and [word for word in words if word[2] > 1] == []
    assert page.evaluate(LINES, "[data-name=calls] td:last-child") > 1
    assert overflow(page) == 0
    phone = width < 1000
    for box in ("[data-name=readings]", "[data-name=calls]", "[data-name=code] pre"):
        scrolls = page.evaluate("s => { const n = document.querySelector(s); return n.scrollWidth > n.clientWidth; }", box)
        assert scrolls == phone, box
        assert page.get_attribute(box, "tabindex") == ("0" if phone else None), box
    page.add_script_tag(path=str(AXE))
    found = page.evaluate("""async () => (await axe.run(document, {runOnly: {type: "tag",
        values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"]}})).violations.map(v => v.id)""")
    assert found == []


@pytest.mark.parametrize("width, text", [(320, 1), (320, 2), (1280, 1)])
def test_controls_keep_their_words_whole(open_page, width, text):
    """No word of a button, label or menu link breaks inside itself, also
    with text twice as large (as a phone's text setting makes it); a row
    that holds such controls wraps rather than widen the page."""
    page = open_page("/gallery", width=width, height=800)
    if text != 1:   # the page's base size, which the sizes given in em follow
        page.add_style_tag(content=f"body {{ font-size: {15 * text}px; }}")
    page.wait_for_function(MARKUP_SHOWN)
    words = page.evaluate(WORDS, "button, label, [role=button], .quor-nav-link")
    assert len(words) > 40 and [word for word in words if word[2] > 1] == []
    assert overflow(page) == 0
    # nor is the text beside the Copy button squeezed: it keeps room for a
    # few words
    room = page.eval_on_selector("[data-card=ClipboardCard] input",
                                 "field => field.clientWidth / parseFloat(getComputedStyle(field).fontSize)")
    assert room >= 8


def test_a_linked_row_shows_its_link(open_page):
    """The link of a row is a link: around the row's first text, else an
    "Open" of its own (a card's content is left alone)."""
    page = open_page("/wide")
    rows = page.locator("[data-name=links] tr").all()
    assert [row.get_by_role("link").all_inner_texts() for row in rows] == [["Ada"], ["Grace"], ["Open"]]
    assert {link.get_attribute("href") for link in page.locator("[data-name=links] a").all()} == {"/gallery"}


# Names: every control says what it does, never the identifier its card
# has for the page's code.

def exposed(page):
    """(role, name) of every node of the page that Chromium's accessibility tree exposes, but text."""
    cdp = page.context.new_cdp_session(page)
    nodes = cdp.send("Accessibility.getFullAXTree")["nodes"]
    cdp.detach()
    return {(node["role"]["value"], node.get("name", {}).get("value", "")) for node in nodes
            if not node.get("ignored") and node["role"]["value"] not in ("StaticText", "InlineTextBox")}


@pytest.mark.parametrize("path, named", [
    ("/gallery", {("button", "Actions"), ("button", "Right panel"), ("progressbar", "Build"), ("progressbar", "Upload")}),
    ("/plain", {("button", "Actions"), ("button", "Left panel"), ("button", "Open the panel"), ("progressbar", "Progress"),
                ("progressbar", "Upload"), ("progressbar", "Steps")}),
    # boxes that scroll sideways at 320 px are Tab stops: regions named by what they hold
    ("/wide", {("region", "Table: Station, Temperature, Humidity, Pressure, Wind, Direction, Time, Observer"),
               ("region", "Code")}),
])
def test_controls_are_named_by_what_they_do(open_page, path, named):
    page = open_page(path, width=320)
    page.wait_for_function(MARKUP_SHOWN)
    page.wait_for_function("![...document.querySelectorAll('.quor-table-wrap, pre')].some(n => n.scrollWidth > n.clientWidth && n.tabIndex !== 0)")
    identifiers = set(page.eval_on_selector_all("[data-name]", "nodes => nodes.map(n => n.dataset.name)"))
    found = exposed(page)
    assert {(role, name) for role, name in found if name in identifiers} == set()
    assert named - found == set()
    # a picture the card gives no words for is decoration
    assert page.eval_on_selector_all("img.quor-image", "nodes => nodes.map(n => n.alt)") in ([], [""])


@pytest.fixture(scope="module")
def scroll_bars(browser):
    """Chromium whose scroll bars take their room from the page, as in a
    desktop window narrowed (or zoomed) to a phone's width."""
    other = browser.browser_type.launch(executable_path=CHROMIUM, headless=True, ignore_default_args=["--hide-scrollbars"])
    yield other
    other.close()


@pytest.mark.parametrize("path, height, scroll_bar", [
    ("/long", 800, "from the start"),
    ("/tip", 150, "once the tip shows"),
    ("/tip", 400, "never"),
])
def test_a_shown_tip_never_widens_the_page(scroll_bars, base, path, height, scroll_bar):
    """A long tip at 320 px fits beside the scroll bar, whether the page
    scrolls already, scrolls because of the tip, or does not scroll."""
    context = scroll_bars.new_context(viewport={"width": 320, "height": height})
    try:
        page = context.new_page()
        page.goto(base + path)
        page.wait_for_selector("#quorvel-root[data-state=ready]")
        has_scroll_bar = "document.documentElement.clientWidth < innerWidth"
        assert page.evaluate(has_scroll_bar) == (scroll_bar == "from the start")
        page.hover("[data-name=tip] .quor-tooltip-content")
        tip = page.locator("[data-name=tip] .quor-tip")
        expect(tip).to_be_visible()
        page.evaluate("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)))")
        assert page.evaluate(has_scroll_bar) == (scroll_bar != "never")
        box = tip.bounding_box()
        assert box["x"] >= 0 and box["x"] + box["width"] <= page.evaluate("document.documentElement.clientWidth")
        assert overflow(page) == 0
    finally:
        context.close()


def test_tooltip_sits_beside_its_content(open_page):
    page = open_page("/gallery", width=1280)
    tooltip = page.locator("[data-card=TooltipCard]")
    content = page.locator("[data-card=TooltipCard] .quor-tooltip-content")
    tip = page.locator("[data-card=TooltipCard] .quor-tip")
    row = tooltip.locator("xpath=..").bounding_box()
    # as wide as its content, not the row; the hidden tip takes no room
    assert tooltip.bounding_box()["width"] < row["width"] / 2
    expect(tip).to_be_hidden()
    page.mouse.move(row["x"] + row["width"] - 20, tooltip.bounding_box()["y"] + 5)
    expect(tip).to_be_hidden()
    page.hover("[data-card=TooltipCard] .quor-tooltip-content")
    expect(tip).to_be_visible()
    gap = tip.bounding_box()["x"] - (content.bounding_box()["x"] + content.bounding_box()["width"])
    assert 0 <= gap <= 12
    page.keyboard.press("Escape")
    expect(tip).to_be_hidden()
    # from the keyboard: shown while its content has focus, and names it
    content.focus()
    expect(tip).to_be_visible()
    assert content.get_attribute("aria-describedby") == tip.get_attribute("id")


def test_carousel_right_to_left(open_page):
    page = open_page("/gallery")
    page.evaluate("document.documentElement.dir = 'rtl'")
    carousel = page.locator("[data-name=carousel]")
    carousel.scroll_into_view_if_needed()
    frame = carousel.locator(".quor-viewport").bounding_box()
    for step in (2, 3):
        carousel.locator(".quor-arrow.next").click()
        slide = carousel.locator(".quor-slide", has_text=f"Slide {step}")
        expect(carousel).to_have_attribute("data-index", str(step - 1))
        page.wait_for_function("t => !t.getAnimations().length", arg=carousel.locator(".quor-track").element_handle())
        box = slide.bounding_box()
        assert abs(box["x"] - frame["x"]) < 2, (step, box, frame)


# axe-core in each state of the gallery.

def open_modal(page):
    page.click("button:has-text('Open the modal')")
    expect(page.locator("[data-name=dialog] .quor-modal")).to_be_visible()


def open_menus(page):
    page.click(".quor-tray-toggle")
    page.click(".quor-fab-button")
    page.click(".quor-dropdown-toggle")
    for shown in (".quor-tray-body", ".quor-fab-content", ".quor-dropdown"):
        expect(page.locator(shown)).to_be_visible()


def form_error(page):
    page.fill("[aria-label='pair 1 (whole number)']", "1.5")
    page.click("button[name=send]")
    expect(page.locator(".quor-field-error")).to_contain_text("Enter a whole number")


def toast(page):
    page.click("button:has-text('Send an alert and a toast')")
    expect(page.locator(".quor-notice")).to_have_count(2)


def connection_lost(page):
    page.evaluate("quorvel.ctx.live.connection('socketio', false)")
    expect(page.get_by_role("region", name="Connection")).to_be_visible()


STATES = {
    "page": lambda page: None,
    "modal": open_modal,
    "tour": lambda page: (page.click("text=Start the tour"), expect(page.locator(".quor-tour-tip")).to_be_visible()),
    "drawer": lambda page: (page.click("text=Open the drawer"),
                            expect(page.locator("[data-name=drawer] .quor-panel-container.open")).to_be_visible()),
    "menus": open_menus,
    "form-error": form_error,
    "toast": toast,
    "connection-lost": connection_lost,
    "copy-refused": lambda page: (page.evaluate(REFUSALS["false"]), page.click("[data-card=ClipboardCard] button"),
                                  expect(page.locator(".quor-answer.error")).to_be_visible()),
}


@pytest.mark.parametrize("state", list(STATES))
def test_axe_finds_nothing(open_page, state):
    """No violation at all, not even a moderate one (unnamed landmarks, content outside them)."""
    page = open_page("/gallery", live=True)
    STATES[state](page)
    page.add_script_tag(path=str(AXE))
    found = page.evaluate("""async () => {
        const result = await axe.run(document, {runOnly: {type: "tag",
            values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa", "best-practice"]}});
        return result.violations.map(v => `${v.impact} ${v.id}: ${v.nodes.map(n => n.target.join(" ")).join(", ")}`);
    }""")
    assert found == []
    assert page.errors == []


# Focus.

MODAL_LINK = "a[href='/gallery?details=about']"


@pytest.mark.parametrize("opener, dialog, back", [
    ("[data-name=open_modal] button", "[data-name=dialog] .quor-modal", None),
    ("[data-name=drawer] > button", "[data-name=drawer] .quor-panel", None),
    ("[data-name=sheet] > button", "[data-name=sheet] .quor-panel", None),
    # a link to the modal's address draws the page anew: focus goes back to
    # that link there, and from an entry of the menu (closed by then) to the
    # menu's button
    (f".quor-html {MODAL_LINK}", "[data-name=dialog] .quor-modal", None),
    (f".quor-dropdown {MODAL_LINK}", "[data-name=dialog] .quor-modal", ".quor-dropdown-toggle"),
])
def test_dialogs_keep_focus_and_give_it_back(open_page, opener, dialog, back):
    page = open_page("/gallery", live=True)
    if opener.startswith(".quor-dropdown "):
        page.click(".quor-dropdown-toggle")
    page.focus(opener)
    page.keyboard.press("Enter")
    expect(page.locator(dialog)).to_be_visible()
    if MODAL_LINK in opener:  # once the page drawn anew has arrived
        page.wait_for_function("document.getElementById('quor-announce').textContent.includes('quorvel card gallery')")
    page.wait_for_function(FOCUS_IN, arg=dialog)
    # Tab and Shift+Tab go round inside: each undoes the other
    page.keyboard.press("Tab")
    for _ in range(4):
        page.evaluate("window.was = document.activeElement")
        page.keyboard.press("Tab")
        assert page.evaluate(FOCUS_IN, dialog)
        page.keyboard.press("Shift+Tab")
        assert page.evaluate("document.activeElement === window.was")
        page.keyboard.press("Tab")
    # a click on the page behind does not take focus out either
    page.evaluate("document.querySelector('[data-name=box]').focus()")
    assert page.evaluate(FOCUS_IN, dialog)
    page.keyboard.press("Escape")
    expect(page.locator(dialog)).to_be_hidden()
    page.wait_for_function("s => document.activeElement === document.querySelector(s)", arg=back or opener)


MODAL = "[data-name=dialog] .quor-modal"
# where focus is: "lost" (on the body, or on an element no longer shown), "modal" (inside the open modal) or "page"
FOCUS_AT = f"""() => {{ const focus = document.activeElement;
    return focus === document.body || focus.getClientRects().length === 0 ? 'lost' : focus.closest('{MODAL}') ? 'modal' : 'page'; }}"""


@pytest.mark.parametrize("opened_by, steps, shown", [
    # the steps in turn -> whether the modal shows after each
    ("button", "Escape Back", "no no"),
    ("link", "Close Back Forward", "no no no"),
    ("button", "Back Forward Escape", "no yes no"),   # Forward opens it again, with the page
    ("address", "Escape", "no"),                      # drawn with the page: no opener
    ("button", "Gone Escape", "yes no"),              # its opener taken out of the page meanwhile
])
def test_a_closed_modal_stays_closed_and_focus_stays_on_the_page(open_page, opened_by, steps, shown):
    page = open_page("/gallery?details=about" if opened_by == "address" else "/gallery", live=True)
    if opened_by == "button":
        page.click("[data-name=open_modal] button")
    elif opened_by == "link":
        page.click(f".quor-html {MODAL_LINK}")
    page.wait_for_function(f"({FOCUS_AT})() === 'modal'")
    seen = []
    for step in steps.split():
        if step in ("Back", "Forward"):
            page.evaluate("() => { window.drawn = new Promise(done => addEventListener('quorvel:rendered', done, {once: true})); }")
            page.evaluate("history.back()" if step == "Back" else "history.forward()")
            page.evaluate("drawn")
            page.wait_for_function(f"({FOCUS_AT})() !== 'lost'")   # the page drawn anew has arrived
        elif step == "Close":
            page.click(f"{MODAL} .quor-close")
        elif step == "Gone":
            page.evaluate("document.querySelector('[data-name=open_modal]').remove()")
        else:
            page.keyboard.press(step)
        is_open = page.locator(MODAL).is_visible()
        seen.append("yes" if is_open else "no")
        assert page.evaluate(FOCUS_AT) == ("modal" if is_open else "page"), (step, seen)
    assert " ".join(seen) == shown
    assert "details=" not in page.url or shown.endswith("yes")


def test_tour_takes_focus_follows_its_target_and_sits_under_a_modal(open_page):
    page = open_page("/gallery", width=1000, height=700, live=True)
    start = page.locator("text=Start the tour")
    start.focus()
    page.keyboard.press("Enter")
    tip = page.locator(".quor-tour-tip")
    expect(tip).to_contain_text("1 / 3")
    assert page.evaluate("document.activeElement.classList.contains('quor-tour-tip')")
    target = page.locator("#jiggle")
    gap = lambda: tip.bounding_box()["y"] - (target.bounding_box()["y"] + target.bounding_box()["height"])  # noqa: E731
    before = gap()
    page.mouse.wheel(0, 120)
    page.wait_for_function("y => Math.abs(scrollY - y) > 50", arg=page.evaluate("scrollY") - 120)
    page.wait_for_function("""([tip, target, gap]) => Math.abs(tip.getBoundingClientRect().top
        - target.getBoundingClientRect().bottom - gap) < 2""",
                           arg=[tip.element_handle(), target.element_handle(), before])
    # an open modal is above the tip and keeps focus
    page.evaluate("document.querySelector('[data-name=dialog]').setKey('about')")
    modal = page.locator("[data-name=dialog] .quor-modal")
    expect(modal).to_be_visible()
    box = tip.bounding_box()
    on_top = page.evaluate("([x, y]) => document.elementFromPoint(x, y).closest('.quor-modal-layer') !== null",
                           [box["x"] + box["width"] / 2, box["y"] + box["height"] / 2])
    assert on_top
    page.keyboard.press("Escape")
    expect(modal).to_be_hidden()
    page.focus(".quor-tour-tip")
    page.keyboard.press("Escape")
    expect(tip).to_have_count(0)
    assert page.evaluate(FOCUSED).endswith("Start the tour")


@pytest.mark.parametrize("how, path, focused", [
    ("link", "/gallery", "H1 quorvel card gallery"),
    ("row", "/gallery", "H1 quorvel card gallery"),
    ("form", "/gallery", "BUTTON Send"),
    ("back", "/", "H1 Sign the quorvel guestbook"),
])
def test_focus_and_announcement_after_navigation(open_page, how, path, focused):
    page = open_page(path, live=True)
    if how == "link":
        page.click("[data-name=nav] a[data-link=gallery]")
    elif how == "row":
        page.focus("tr.quor-row-link a")
        page.keyboard.press("Enter")
    elif how == "form":
        page.fill("[aria-label='pair 1 (whole number)']", "7")
        page.click("button[name=send]")
    else:
        page.click("text=See the card gallery")
        expect(page.locator("[data-name=nav]")).to_be_visible()
        page.go_back()
    page.wait_for_function(f"document.activeElement !== document.body && ({FOCUSED})().endsWith({json.dumps(focused)})")
    heading = focused.split(" ", 1)[1] if how != "form" else "quorvel card gallery"
    page.wait_for_function("text => document.getElementById('quor-announce').textContent.includes(text)", arg=heading)


POPUPS = {
    "dropdown": (".quor-dropdown-toggle", ".quor-dropdown"),
    "tray": (".quor-tray-toggle", ".quor-tray-body"),
    "fab": (".quor-fab-button", ".quor-fab-content"),
}


@pytest.mark.parametrize("name", list(POPUPS))
def test_popups_close_on_escape(open_page, name):
    toggle, body = POPUPS[name]
    page = open_page("/gallery")
    page.focus(toggle)
    page.keyboard.press("Enter")
    expect(page.locator(body)).to_be_visible()
    assert page.get_attribute(toggle, "aria-expanded") == "true"
    page.keyboard.press("Escape")
    expect(page.locator(body)).to_be_hidden()
    assert page.get_attribute(toggle, "aria-expanded") == "false"
    page.wait_for_function("s => document.activeElement === document.querySelector(s)", arg=toggle)
    if name == "dropdown":
        page.click(toggle)
        expect(page.locator(body)).to_be_visible()
        page.click("h1")
        expect(page.locator(body)).to_be_hidden()


def luminance(pixels):
    c = pixels[..., :3] / 255
    return numpy.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4) @ [0.2126, 0.7152, 0.0722]


def focus_ring(page, target):
    """Along each side of `target` (from 6 px outside to 4 px inside it):
    how many pixels its keyboard focus changes with a contrast of at least
    3:1, and the side's length."""
    page.wait_for_function(MARKUP_SHOWN)  # the page's layout is final
    target.evaluate("n => n.scrollIntoView({block: 'center'})")
    box = target.bounding_box()
    clip = {"x": box["x"] - 6, "y": box["y"] - 6, "width": box["width"] + 12, "height": box["height"] + 12}
    shot = lambda: numpy.asarray(Image.open(io.BytesIO(page.screenshot(clip=clip, animations="disabled"))).convert("RGB"),  # noqa: E731
                                 dtype=float)
    before = shot()
    target.focus()
    assert target.evaluate("n => n.matches(':focus-visible')")
    after = shot()
    assert target.bounding_box() == box, "the page moved while the ring was measured"
    lighter, darker = numpy.maximum(luminance(before), luminance(after)), numpy.minimum(luminance(before), luminance(after))
    seen = (lighter + 0.05) / (darker + 0.05) >= 3
    sides = {"left": seen[:, :10], "right": seen[:, -10:], "top": seen[:10, :], "bottom": seen[-10:, :]}
    return {side: (int(band.sum()), round(box["height" if side in ("left", "right") else "width"]))
            for side, band in sides.items()}


FOCUSED_THINGS = {
    "box link": lambda page: page.locator("[data-name=box]"),
    "split divider": lambda page: page.get_by_role("separator", name="Resize the upper part"),
    "table row link": lambda page: page.get_by_role("row", name=re.compile("^Ada")).get_by_role("link"),
}


@pytest.mark.parametrize("colours", ["page", "forced"])
@pytest.mark.parametrize("thing", list(FOCUSED_THINGS))
def test_focus_is_seen(open_page, thing, colours):
    """Focus draws a ring all round of at least 3:1 contrast against what was
    there, also when the system forces its own colours (which drop shadows
    and backgrounds)."""
    page = open_page("/gallery", forced_colors="active" if colours == "forced" else "none")
    target = FOCUSED_THINGS[thing](page)
    expect(target).to_have_count(1)
    ring = focus_ring(page, target)
    assert all(changed >= length for changed, length in ring.values()), ring


def contrast(a, b):
    return (max(a, b) + 0.05) / (min(a, b) + 0.05)


@pytest.mark.parametrize("colours", ["page", "forced"])
def test_split_pane_divider_is_seen(open_page, colours):
    """The divider's bar stands out from the pane on either side of it by
    at least 3:1 before it has focus, also in forced colours."""
    page = open_page("/gallery", forced_colors="active" if colours == "forced" else "none")
    page.wait_for_function(MARKUP_SHOWN)
    divider = page.locator("[data-card=SplitpaneCard]").get_by_role("separator")
    divider.evaluate("n => n.scrollIntoView({block: 'center'})")
    shot = page.screenshot(clip=divider.bounding_box(), animations="disabled")
    pixels = numpy.asarray(Image.open(io.BytesIO(shot)).convert("RGB"), dtype=float)
    # row by row, from the upper part over the bar to the lower part
    width = pixels.shape[1]
    rows = numpy.median(luminance(pixels)[:, width // 4:3 * width // 4], axis=1)
    assert min(max(contrast(row, rows[0]) for row in rows), max(contrast(row, rows[-1]) for row in rows)) >= 3


@pytest.mark.parametrize("key, presses", [("Tab", 4), ("Shift+Tab", 1)])
def test_menu_closes_when_focus_moves_on(open_page, key, presses):
    """Through its three entries and on, or back from its button: the menu
    stays open while focus is in it and closes once focus moves on."""
    page = open_page("/gallery")
    toggle, menu = page.locator(".quor-dropdown-toggle"), page.locator(".quor-dropdown")
    toggle.focus()
    page.keyboard.press("Enter")
    expect(menu).to_be_visible()
    press(page, key, presses - 1)
    expect(menu).to_be_visible()
    page.keyboard.press(key)
    expect(menu).to_be_hidden()
    expect(toggle).to_have_attribute("aria-expanded", "false")
    assert page.evaluate("document.activeElement !== document.querySelector('.quor-dropdown-toggle')")


@pytest.mark.parametrize("path, act, shown, height, selectors", [
    ("/gallery", None, None, 640, ("[data-name=camera] a", "[data-name=pages] a.current", "input[name=upload]", "button[name=send]")),
    # on the next page, without a bar, no room is kept for it
    ("/gallery", "[data-name=nav] a[data-link=guestbook]", "[data-name=guestbook]", 320, ("button[name=sign]",)),
    # a bar that an answer brings after the page was drawn
    ("/later-bar", "button:has-text('Show the bar')", ".quor-bottombar", 320, ("[data-name=stop20] a", "[data-name=stop39] a")),
])
def test_bottom_bar_never_covers_the_focused_element(open_page, path, act, shown, height, selectors):
    page = open_page(path, width=390, height=height)
    if act:
        page.click(act)
        expect(page.locator(shown)).to_be_visible()
    bar = page.locator(".quor-bottombar")
    limit = bar.bounding_box()["y"] if bar.count() else height
    for selector in selectors:
        # 10 px above the window's bottom edge, where a bar covers it; focused, it moves above
        # the bar with its focus ring, and stays where it is without one
        page.evaluate("s => { const n = document.querySelector(s); scrollTo(0, n.getBoundingClientRect().bottom + scrollY - innerHeight + 10); }",
                      selector)
        page.focus(selector)
        box = page.locator(selector).bounding_box()
        assert box["y"] + box["height"] + RING <= limit + 1, selector
        if not bar.count():
            assert abs(box["y"] + box["height"] - (height - 10)) < 2, selector
    # and the end of the page scrolls clear of the bar
    page.evaluate("scrollTo(0, document.documentElement.scrollHeight)")
    box = page.locator(selectors[-1]).bounding_box()
    assert box["y"] + box["height"] <= limit


# Where the focused element is under the pinned title: how many pixels of
# its height and of its focus ring above it the title covers (null for what
# does not scroll with the page, or sits in the title itself).
UNDER_TITLE = """() => {
    const focused = document.activeElement, title = document.querySelector('.quor-pinned');
    for (let n = focused; n !== document.body; n = n.parentElement) if (getComputedStyle(n).position === 'fixed') return null;
    if (title.contains(focused)) return null;
    const t = title.getBoundingClientRect(), f = focused.getBoundingClientRect();
    return Math.max(0, Math.min(f.bottom, t.bottom) - Math.max(f.top - RING, t.top));
}""".replace("RING", str(RING))


@pytest.mark.parametrize("path, width, height", [("/gallery", 320, 640), ("/gallery", 1280, 800), ("/pinned", 390, 640)])
def test_pinned_title_never_covers_the_focused_element(open_page, path, width, height):
    """Tabbing backwards through the whole page, from its end to its start,
    every stop comes to rest below the title pinned to the top of the
    window."""
    page = open_page(path, width=width, height=height)
    page.wait_for_function(MARKUP_SHOWN)
    covered = {}
    for stop in range(100):
        page.keyboard.press("Shift+Tab")
        if page.evaluate("document.activeElement === document.body"):
            break
        under = page.evaluate(UNDER_TITLE)
        if under and under > 1:
            covered[stop] = (page.evaluate(FOCUSED), under)
    assert stop >= 40 and covered == {}
    # and a page without a pinned title keeps no room for one
    page.evaluate("quorvel.navigate('/wide')")
    expect(page.get_by_role("heading", name="Readings")).to_be_visible()
    # the padding follows the bars' sizes as the next frame observes them
    page.wait_for_function("getComputedStyle(document.documentElement).scrollPaddingTop === 'auto'", timeout=5000)


def test_node_board_from_the_keyboard(open_page):
    page = open_page("/gallery")
    graph = lambda: json.loads(page.locator("input[type=hidden][name=graph]").input_value())  # noqa: E731
    canvas = page.get_by_role("group", name="Node graph")
    canvas.focus()
    assert canvas.evaluate("n => n.classList.contains('quor-board-canvas')")
    page.keyboard.press("Tab")  # from the canvas to its first node
    node = page.locator("[data-node=a]")
    assert page.evaluate("document.activeElement.dataset.node") == "a"
    assert "selected" in node.get_attribute("class")
    assert node.evaluate("n => getComputedStyle(n).outlineStyle") != "none"
    press(page, "ArrowRight", 2)
    press(page, "ArrowDown")
    assert graph()["nodes"][0]["position"] == {"x": 120, "y": 60}
    assert page.evaluate("document.activeElement.dataset.node") == "a"
    assert "a at 120, 60" in said(page)
    page.keyboard.press("Delete")
    assert [n["id"] for n in graph()["nodes"]] == ["b"] and graph()["edges"] == []
    assert page.evaluate("document.activeElement.classList.contains('quor-board-canvas')")
    assert canvas.evaluate("n => getComputedStyle(n).outlineStyle") != "none"


# How much of the focused node its canvas shows, and how much of it there is.
NODE_SHOWN = """() => {
    const node = document.activeElement, box = node.getBoundingClientRect();
    const canvas = node.closest('.quor-board-canvas'), view = canvas.getBoundingClientRect();
    const shown = (start, end, from, to) => Math.max(0, Math.min(end, to) - Math.max(start, from));
    return {node: node.dataset.node, shown: [shown(box.left, box.right, view.left, view.left + canvas.clientWidth),
                                             shown(box.top, box.bottom, view.top, view.top + canvas.clientHeight)],
            size: [box.width, box.height],
            inWindow: box.top >= 0 && box.bottom <= innerHeight};
}"""


@pytest.mark.parametrize("keys, node", [
    ("Tab Tab", "b"),                                       # b starts past the canvas's right edge at 320 px
    ("Tab Tab Shift+Tab", "a"),                             # and back
    ("Tab ArrowRight ArrowRight ArrowRight", "a"),          # a node moved out of view
    ("Tab Tab ArrowDown ArrowDown ArrowDown ArrowDown ArrowDown", "b"),
])
def test_a_node_reached_from_the_keyboard_is_shown_whole(open_page, keys, node):
    page = open_page("/gallery", width=320, height=640)
    page.get_by_role("group", name="Node graph").focus()
    for key in keys.split(" "):
        page.keyboard.press(key)
    page.wait_for_function(MARKUP_SHOWN)
    at = page.evaluate(NODE_SHOWN)
    assert at["node"] == node
    assert at["shown"] == pytest.approx(at["size"], abs=1) and at["inWindow"], at   # scrolled by whole pixels


BOARD_KEYS = [
    # (node, key) in turn -> edges added (source, handle, target, handle),
    # what is said, the node an edge is still being drawn from
    ("b Enter, c Enter", [("b", "out", "c", "in")], "Edge from b (out) to c (in)", None),
    ("b Enter, b Enter, c Enter", [("b", "alt", "c", "alt-in")], "Edge from b (alt) to c (alt-in)", None),
    ("a Enter, b Enter", [("a", "out", "b", "alt-in")], "Edge from a (out) to b (alt-in)", None),
    ("a Enter, b Enter, a Enter, b Enter", [("a", "out", "b", "alt-in")], "No edge from a to b: no target handle left there", None),
    ("b Enter, a Enter", [], "No edge from b to a: it would close a cycle", None),
    ("a Enter, a Escape, c Enter", [], "Edge from c, handle out", "c"),
    ("b Enter, b Delete, c Enter", [], "Edge from c, handle out", "c"),
    ("d Enter", [], "d has no source handle", None),
]


@pytest.mark.parametrize("keys, added, heard, drawing", BOARD_KEYS)
def test_node_board_draws_edges_from_the_keyboard(open_page, keys, added, heard, drawing):
    page = open_page("/board")
    graph = lambda: json.loads(page.locator("input[type=hidden][name=graph]").input_value())  # noqa: E731
    expect(page.get_by_role("group", name="Node graph")).to_have_accessible_description(
        re.compile("To draw an edge, press Enter on one node, then Enter on another; Escape cancels"))
    before = graph()["edges"]
    for step in keys.split(", "):
        node, key = step.split()
        page.focus(f"[data-node={node}]")
        page.keyboard.press(key)
    edges = [(e["source"], e["sourceHandle"], e["target"], e["targetHandle"]) for e in graph()["edges"] if e not in before]
    assert edges == added
    assert heard in said(page)
    # the node an edge starts from shows it
    assert page.eval_on_selector_all(".quor-node.connecting", "nodes => nodes.map(n => n.dataset.node)") == ([drawing] if drawing else [])


def drag_divider_down(page, divider):
    box = divider.bounding_box()
    page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)
    page.mouse.down()
    page.mouse.move(box["x"] + box["width"] / 2, box["y"] + 600, steps=5)
    page.mouse.up()


def empty_the_upper_part(page, divider):
    page.eval_on_selector(".quor-split-upper", "n => n.replaceChildren()")


# Moves of the split pane's divider, the browser's base font size, and the
# heights the upper part may have then, from the least (low) and greatest
# (high) it may take and the one it had (start).
SPLIT_MOVES = [
    pytest.param([], 16, lambda low, high, start: (start, start), id="as-drawn"),
    pytest.param(["Home"], 16, lambda low, high, start: (low, low), id="home"),
    pytest.param(["End"], 16, lambda low, high, start: (high, high), id="end"),
    pytest.param(["Home", "ArrowUp", "PageUp", "ArrowUp"], 16, lambda low, high, start: (low, low), id="past-home"),
    pytest.param(["End", "ArrowDown", "PageDown", "ArrowDown"], 16, lambda low, high, start: (high, high), id="past-end"),
    pytest.param(["Home", "ArrowDown", "ArrowDown"], 16, lambda low, high, start: (low + 32, low + 32), id="arrows"),
    # Page Up and Page Down move it by more than an arrow's step
    pytest.param(["End", "PageUp"], 16, lambda low, high, start: (low, high - 17), id="page-up"),
    pytest.param(["Home", "PageDown"], 16, lambda low, high, start: (low + 17, high), id="page-down"),
    pytest.param(drag_divider_down, 16, lambda low, high, start: (high, high), id="dragged-past-end"),
    # a part drawn smaller than the divider's way allows
    pytest.param(empty_the_upper_part, 16, lambda low, high, start: (0, low), id="empty-upper-part"),
    # a large base font: the parts' padding is more than 24 px
    pytest.param(["Home", "PageUp"], 24, lambda low, high, start: (low, low), id="large-font-home"),
    pytest.param(["End", "PageDown"], 24, lambda low, high, start: (high, high), id="large-font-end"),
]


@pytest.mark.parametrize("move, font, heights", SPLIT_MOVES)
def test_split_pane_divider_stays_in_its_range(open_page, move, font, heights):
    """The divider's value runs over its declared range, 0 with the upper
    part at its least (24 px, or its padding) and 100 with the lower part at
    its least; Home and End reach those ends and nothing moves it past them.
    The pane keeps its height, and the page does not scroll."""
    page = open_page("/gallery")
    page.add_style_tag(content=f"html {{ font-size: {font}px; }}")
    divider = page.locator("[data-card=SplitpaneCard]").get_by_role("separator")
    assert divider.bounding_box()["height"] >= 24   # the target, around a thinner bar
    assert (divider.get_attribute("aria-valuemin"), divider.get_attribute("aria-valuemax")) == ("0", "100")
    height = lambda selector: page.locator(selector).bounding_box()["height"]  # noqa: E731
    least = lambda selector: max(24, page.eval_on_selector(  # noqa: E731
        selector, "n => parseFloat(getComputedStyle(n).paddingTop) + parseFloat(getComputedStyle(n).paddingBottom)"))
    pane, start = height(".quor-split"), height(".quor-split-upper")
    low, high = least(".quor-split-upper"), start + height(".quor-split-lower") - least(".quor-split-lower")
    divider.scroll_into_view_if_needed()
    scrolled = page.evaluate("scrollY")
    if callable(move):
        move(page, divider)
    else:
        divider.focus()
        for key in move:
            page.keyboard.press(key)
    lowest, highest = heights(low, high, start)
    upper = height(".quor-split-upper")
    assert lowest - 0.5 <= upper <= highest + 0.5
    expect(divider).to_have_attribute("aria-valuenow", str(min(100, max(0, round(100 * (upper - low) / (high - low))))))
    assert height(".quor-split") == pane
    assert page.evaluate("scrollY") == scrolled


# Announcements.

def test_notices_and_answers_are_announced_through_early_regions(open_page):
    page = open_page("/", live=True)
    regions = page.evaluate("[...document.querySelectorAll('[aria-live]')].map(n => n.id)")
    assert set(regions) >= {"quor-announce", "quor-announce-urgent"}
    page.fill("[aria-label='author (text)']", "Ada")
    page.click("button:has-text('Preview')")
    page.wait_for_function("document.getElementById('quor-announce').textContent.includes('Ada writes 0 words')")
    page = open_page("/gallery", live=True, reduced_motion="reduce")
    for text in ("Hovered", "Focused"):
        page.evaluate("text => quorvel.bus.emit('quoralert_feed', {event: 'alert', data: {message: text, alertType: 'error', autoClose: 500}})",
                      text)
    hovered, focused = (page.locator(".quor-notice", has_text=text) for text in ("Hovered", "Focused"))
    page.wait_for_function("document.getElementById('quor-announce-urgent').textContent.includes('Focused')")
    # hovered or holding focus, a notice waits past its time; left, it closes
    focused.locator(".quor-close").focus()
    hovered.hover()
    page.wait_for_timeout(800)
    expect(hovered).to_be_visible()
    expect(focused).to_be_visible()
    page.mouse.move(5, 5)
    page.evaluate("document.activeElement.blur()")
    expect(page.locator(".quor-notice")).to_have_count(0, timeout=3000)


def listen_like_a_screen_reader(page):
    """Record in window.spoken what each change of the page's live regions makes a screen reader
    say: the whole region where Chromium exposes it as atomic, else what was added."""
    cdp = page.context.new_cdp_session(page)
    root = cdp.send("DOM.getDocument")["root"]["nodeId"]
    atomic = []
    for node in cdp.send("DOM.querySelectorAll", {"nodeId": root, "selector": "[aria-live]"})["nodeIds"]:
        ax = cdp.send("Accessibility.getPartialAXTree", {"nodeId": node, "fetchRelatives": False})["nodes"][0]
        atomic.append(any(p["name"] == "atomic" and p["value"]["value"] for p in ax.get("properties", [])))
    page.evaluate("""atomic => { window.spoken = []; document.querySelectorAll('[aria-live]').forEach((region, i) =>
        new MutationObserver((changes) => {
            const added = changes.flatMap((change) => [...change.addedNodes].map((n) => n.textContent));
            if (added.length) spoken.push(atomic[i] ? region.textContent : added.join(' '));
        }).observe(region, { childList: true, subtree: true })); }""", atomic)


def preview(page, author):
    page.fill("[aria-label='author (text)']", author)
    page.click("button:has-text('Preview')")


def alert(page, message):
    page.evaluate("text => quorvel.bus.emit('quoralert_feed', {event: 'alert', data: {message: text, alertType: 'error'}})", message)


@pytest.mark.parametrize("path, say", [
    ("/", preview),         # AJAX answers, said politely
    ("/gallery", alert),    # error notices, said at once
])
def test_each_message_is_said_once(open_page, path, say):
    page = open_page(path, live=True)
    listen_like_a_screen_reader(page)
    for word in ("Ada", "Grace"):
        say(page, word)
        page.wait_for_function("word => spoken.some((text) => text.includes(word))", arg=word)
    spoken = page.evaluate("spoken")
    assert [sum(text.count(word) for text in spoken) for word in ("Ada", "Grace")] == [1, 1], spoken


GREET = "[data-name=cluster] button:has-text('Greet')"


def slow_click(page):
    box = page.locator(GREET).bounding_box()
    page.mouse.move(box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)
    page.mouse.down()
    page.wait_for_timeout(500)
    page.mouse.up()


@pytest.mark.parametrize("then", [
    "click", "slow click", "Tab Enter", "Tab wait Enter",
    "click Tab",           # focus leaves the button that sent the request
    "Tab wait Tab",        # focus leaves the button unpressed: the change is sent by itself
    "click elsewhere",
])
def test_one_user_action_sends_one_request(open_page, then):
    """A value typed into a fetch cluster, and then the cluster's button
    pressed (or not): the greeting is asked for, shown and said once."""
    page = open_page("/gallery", live=True)
    listen_like_a_screen_reader(page)
    sent = []
    page.on("request", lambda request: sent.append(request.method) if "gallery_greet" in request.url else None)
    page.fill("[aria-label='who (text)']", "Ada")
    for step in then.split(" ") if then not in ("slow click", "click elsewhere") else [then]:
        if step == "click":
            page.click(GREET)
        elif step == "slow click":
            slow_click(page)
        elif step == "click elsewhere":
            page.click("h2:text-is('Fetch cluster')")
        elif step == "wait":
            page.wait_for_timeout(600)
        else:
            page.keyboard.press(step)
    expect(page.locator("[data-name=greeting]")).to_have_text("Hello, Ada!")
    page.wait_for_timeout(800)   # time for a second request, were one sent
    assert sent == ["POST"]
    assert sum(text.count("Hello, Ada") for text in page.evaluate("spoken")) == 1


def click(text):
    return lambda page: page.click(f"button:has-text('{text}')")


ROWS = """for (const event of ['addrow', 'insertrow', 'addrow'])
    quorvel.bus.emit(`quor${event}_scores`, {event, data: {row: ['bus', event], idx: 0, url: null}})"""


@pytest.mark.parametrize("act, text", [
    pytest.param(click("Copy a greeting"), "Copied", id="copied"),
    pytest.param(click("Load the lazy content"), "Loaded by a live event.", id="lazy"),
    pytest.param(click("Add a row"), "Row added: Player", id="row"),
    pytest.param(lambda page: page.evaluate(ROWS), "3 rows added", id="rows"),  # a burst is one message
])
def test_results_without_an_answer_are_announced_politely(open_page, act, text):
    page = open_page("/gallery", live=True, permissions=["clipboard-read", "clipboard-write"])
    act(page)
    page.wait_for_function("text => document.getElementById('quor-announce').textContent.includes(text)", arg=text)
    assert "Row added: bus" not in said(page)
    assert page.errors == []


# A browser that refuses to copy: the clipboard's promise is rejected, and
# the older way answers false or throws.
REFUSALS = {
    "false": """() => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
        document.execCommand = () => false;
    }""",
    "thrown": """() => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
        document.execCommand = () => { throw new DOMException('Not allowed.', 'SecurityError'); };
    }""",
}


@pytest.mark.parametrize("button, value, refusal", [
    ("[data-card=ClipboardCard] button", "Text for the clipboard", "false"),
    ("[data-card=CopytriggerCard]", "Hello from quorvel", "thrown"),
])
def test_a_refused_copy_is_said_and_shown(open_page, button, value, refusal):
    """A copy that the browser refuses is said at once and shown beside its
    button, until a later copy succeeds."""
    page = open_page("/gallery", permissions=["clipboard-read", "clipboard-write"])
    page.evaluate(REFUSALS[refusal])
    page.locator(button).scroll_into_view_if_needed()
    place = page.locator(button).bounding_box()
    page.click(button)
    refused = page.locator(".quor-answer.error", has_text="Not copied")
    expect(refused).to_be_visible()
    assert page.locator(button).bounding_box() == place   # the message goes under the row, and moves nothing in it
    expect(page.locator("#quor-announce-urgent")).to_contain_text("Not copied")
    expect(page.locator(button)).to_have_attribute("data-copied", "no")
    assert "Copied" not in said(page) and page.locator(".quor-copied").count() == 0
    page.evaluate("() => { delete navigator.clipboard.writeText; delete document.execCommand; }")
    page.click(button)
    expect(page.locator("#quor-announce")).to_contain_text("Copied")
    expect(refused).to_be_hidden()
    assert page.evaluate("navigator.clipboard.readText()") == value
    assert page.errors == []


def test_reduced_motion(open_page):
    page = open_page("/gallery", live=True, reduced_motion="reduce")
    page.click("button:has-text('Shake it')")
    expect(page.locator("#jiggle")).to_have_attribute("data-shaken", "1")
    moves = page.evaluate("document.querySelector('#jiggle').getAnimations().map(a => a.effect.getKeyframes().some(k => k.transform && k.transform !== 'none' && k.transform !== 'translateX(0)'))")
    assert moves and not any(moves)
    durations = page.evaluate("['.quor-track', '.quor-panel', '.quor-bar-fill'].map(s => parseFloat(getComputedStyle(document.querySelector(s)).transitionDuration))")
    assert max(durations) <= 0.001


@pytest.mark.parametrize("motion, moving", [("no-preference", True), ("reduce", False)])
def test_animation_holds_still_for_reduced_motion_and_pauses_from_the_keyboard(open_page, motion, moving):
    page = open_page("/gallery", live=True, reduced_motion=motion)
    expect(page.locator("[data-name=dot]")).to_have_attribute("data-state", "ready")
    frame = "document.querySelector('[data-name=dot]').player.currentFrame"

    def moves(expected):
        before = page.evaluate(frame)
        if expected:
            page.wait_for_function(f"before => {frame} !== before", arg=before)
        else:
            page.wait_for_timeout(400)
            assert page.evaluate(frame) == before

    def toggle(name, key):
        page.get_by_role("button", name=name, exact=True).focus()
        page.keyboard.press(key)

    def segment(end, loop=True):
        page.evaluate("([end, loop]) => quorvel.ctx.live.apply('dot', 'setPlayingSegment', {startTime: 0, endTime: end, loop})",
                      [end, loop])

    moves(moving)
    # a segment that the page selects plays only if the animation may move,
    # and, once the user has paused or played it, as the user chose
    page.click("button:has-text('Play the first half only')")
    expect(page.locator("[data-name=dot]")).to_have_attribute("data-segment", "0-30")
    moves(moving)
    toggle("Pause animation" if moving else "Play animation", "Enter")
    expect(page.get_by_role("button", name="Play animation" if moving else "Pause animation", exact=True)).to_be_focused()
    moves(not moving)
    segment(40)
    moves(not moving)
    toggle("Play animation" if moving else "Pause animation", " ")
    moves(moving)
    # a segment that does not repeat stops at its end; Play starts it again
    segment(59, loop=False)
    toggle("Play animation", "Enter")
    moves(True)


def test_card_families_share_widgets_through_the_core_only():
    """A card family imports the core's modules, never another family."""
    for module in (ASSETS / "cards").glob("*.js"):
        imported = re.findall(r"""^import\s[^;]*?from\s+["']([^"']+)["']""", module.read_text(), re.M)
        assert imported and all(re.fullmatch(r"\.\./(core|widgets|api|errors)\.js", name) for name in imported), (module.name, imported)
