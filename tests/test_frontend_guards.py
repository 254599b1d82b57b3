"""The browser frontend against untrusted markup, overlapping page loads,
in-page anchors, event names that objects inherit, and what a page leaves
behind in the document when another one is drawn."""

import os
import re

import pytest

pytest.importorskip("playwright.sync_api")
from playwright.sync_api import expect, sync_playwright  # noqa: E402

from browserkit import CHROMIUM, chromium, serve  # noqa: E402

if not os.path.exists(CHROMIUM):
    pytest.skip("Debian's chromium is not installed", allow_module_level=True)

# Markup that tries to add fields to the page's form and to pass for a card.
SPOOF = ('<input type="hidden" name="amount" value="999"><input name="note" form="x" value="planted">'
         '<div data-name="feed" data-card="PulsefeedCard">spoof</div>'
         '<p data-name="target" data-card="MarkupframeCard">fake target</p>')

SLOW = re.compile(r"/api/content/+slow")

APP = r'''
import sys

from quorvel.async_page import AsyncPage
from quorvel.fields.buttons.fetchtrigger import FetchtriggerCard
from quorvel.fields.card import Card
from quorvel.fields.common.markdown import MarkdownCard
from quorvel.fields.common.markupframe import MarkupframeCard
from quorvel.fields.common.pulsefeed import PulsefeedCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.rapidsite import Web

SPOOF = SPOOF_TEXT


class Raw(Card):
    def __init__(self, json):
        self.json = json

    def generate(self):
        return self.json

    def children(self):
        return []


class MarkupPage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([
            MarkupframeCard("embed", SPOOF),
            MarkdownCard("doc", "/api/ajax_content//doc"),
            MarkupframeCard("target", "<p>real target</p>"),
            PulsefeedCard("feed", use_mitt_support=True),
            Raw({"card": "HiddenCard", "data": {"name": "kept", "value": "start"}}),
            MarkupframeCard("jump", '<a id="to-part" href="#part">to part</a><h2 id="part">part</h2>'),
            FetchtriggerCard("later", "Later", pathname="/late"),
            Raw({"card": "LinkdialogCard", "data": {"name": "dialog", "targetKey": "details", "useMittSupport": True,
                 "contentMap": {"about": {"card": "MarkupframeCard", "data": {"html": "<p>about</p>"}}}}}),
        ])
        self.register_ajax("/doc", self.doc, "GET")
        self.register_ajax("/late", self.late)

    async def doc(self, **_):
        return "# Doc\n\n" + SPOOF

    async def late(self, **_):
        return [{"card": "PulsefeedCard", "data": {"name": "latefeed", "useMittSupport": True}}]


class TextPage(AsyncPage):
    def __init__(self, text):
        super().__init__()
        self.fields = MarkupframeCard("text", f"<p>{text}</p>")


class TourPage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([
            MarkupframeCard("text", "<p>tour page</p>"),
            Raw({"card": "OnboardingCard", "data": {"name": "tour", "steps": [
                {"target": "text", "content": "first"}, {"target": "text", "content": "second"}]}}),
            Raw({"card": "SitesetupCard", "data": {"fonts": ["Quorfont"]}}),
            Raw({"card": "NodeboardCard", "data": {"name": "board", "nodeTypes": {"step": {"content": "a step"}},
                 "subtypeColors": {}, "edges": [],
                 "nodes": [{"id": "n1", "type": "constructor", "position": {"x": 0, "y": 0}, "data": {"handles": [
                     {"id": "h1", "type": "source", "position": "toString", "subtype": "constructor"}]}}]}}),
        ])


class MenuPage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = Raw({"card": "NavigationCard", "data": {"name": "nav", "links": [
            {"id": "more", "title": "More", "href": "/markup", "dropdown": {"content": {
                "fast": {"card": "BoxCard", "data": {"name": "to-fast", "url": "/fast"}, "content": "to the fast page"}}}},
        ]}, "content": {"card": "MarkupframeCard", "data": {"name": "text", "html": "<p>menu page</p>"}}})


Web({"/markup": MarkupPage(), "/menu": MenuPage(), "/slow": TextPage("slow page"), "/fast": TextPage("fast page"), "/tour": TourPage()},
    name="guards").run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''


@pytest.fixture(scope="module")
def browser_page(tmp_path_factory):
    with serve(APP.replace("SPOOF_TEXT", repr(SPOOF)), tmp_path_factory.mktemp("guards")) as base, \
            sync_playwright() as p:
        browser = chromium(p)
        tab = browser.new_page()
        tab.errors = []
        tab.on("pageerror", lambda error: tab.errors.append(str(error)))
        tab.base = base
        yield tab
        browser.close()


@pytest.fixture
def page(browser_page):
    browser_page.errors.clear()
    browser_page.goto(browser_page.base + "/markup")
    browser_page.wait_for_selector("#quorvel-root[data-state=ready]")
    expect(browser_page.locator("[data-name=embed]")).to_have_attribute("data-html", "ready")
    expect(browser_page.locator("[data-name=doc]")).to_have_attribute("data-html", "ready")
    return browser_page


def test_sanitised_markup_adds_no_form_fields_and_passes_for_no_card(page):
    posted = page.evaluate("() => [...new FormData(quorvel.ctx.form).keys()]")
    assert "amount" not in posted and "note" not in posted
    for holder in ("embed", "doc"):
        assert page.locator(f"[data-name={holder}] [data-name], [data-name={holder}] [data-card]").count() == 0, holder
    # Events and answers reach the real cards only.
    page.evaluate("() => quorvel.bus.emit('quoralert_feed', {message: 'hello', autoClose: 0})")
    expect(page.locator(".quor-notice")).to_have_count(1)
    assert page.errors == []


def test_a_late_answer_for_an_abandoned_page_is_dropped(page):
    held = []
    page.route(SLOW, lambda route: held.append(route))
    try:
        page.evaluate("() => quorvel.navigate('/slow')")
        for _ in range(50):
            if held:
                break
            page.wait_for_timeout(50)
        assert held
        page.evaluate("() => quorvel.navigate('/fast')")
        expect(page.locator("[data-name=text]")).to_have_text("fast page")
        held[0].continue_()
        page.wait_for_timeout(500)
        expect(page.locator("[data-name=text]")).to_have_text("fast page")
        assert page.url.endswith("/fast")
    finally:
        page.unroute(SLOW)


def test_moving_between_anchors_keeps_the_drawn_page(page):
    loads = []
    page.on("request", lambda request: "/api/content/" in request.url and loads.append(request.url))
    page.evaluate("() => { document.querySelector('[data-name=kept]').value = 'typed'; }")
    page.click("#to-part")
    page.wait_for_timeout(400)
    assert page.url.endswith("/markup#part")
    assert loads == []
    assert page.locator("[data-name=kept]").input_value() == "typed"
    page.go_back()
    page.wait_for_timeout(400)
    assert page.url.endswith("/markup")
    assert loads == []
    assert page.locator("[data-name=kept]").input_value() == "typed"
    # Going back from an address the modal set closes the modal.
    page.evaluate("() => quorvel.bus.emit('quoropenModal_dialog', {modalName: 'about'})")
    expect(page.locator("[data-name=dialog] .quor-modal")).to_contain_text("about")
    page.go_back()
    expect(page.locator("[data-name=dialog] .quor-modal")).to_be_hidden()
    assert page.url.endswith("/markup")


@pytest.mark.parametrize("answer", [
    {"event": "__proto__", "name": "feed", "data": {}},
    {"event": "toLocaleString", "name": "feed", "data": {}},
    {"event": "quortoLocaleString_feed", "data": {}},
    {"event": "quorconstructor_target", "data": {}},
])
def test_event_names_that_objects_inherit_are_ignored(page, answer):
    page.evaluate("""async (answer) => {
        const entry = document.querySelector('script[type=module][src]').src;
        const { applyEvents } = await import(new URL('cards/inputs.js', entry).href);
        applyEvents([answer], quorvel.ctx);
    }""", answer)
    assert page.errors == []


def test_the_tour_page_draws_and_leaves_nothing_behind(page):
    for _ in range(3):
        page.evaluate("() => quorvel.navigate('/tour')")
        # Names an object inherits are unknown node types, sides and colours.
        expect(page.locator("[data-name=board] .quor-node em")).to_have_text("unknown node type")
        assert page.locator("[data-name=board] .quor-handle.side-left").count() == 1
        expect(page.locator(".quor-tour-layer")).to_have_count(1)
        expect(page.locator(".quor-tour-tip")).to_contain_text("first")
        page.evaluate("() => quorvel.navigate('/fast')")
        expect(page.locator("[data-name=text]")).to_have_text("fast page")
        expect(page.locator(".quor-tour-layer")).to_have_count(0)
        assert page.locator(".quor-tour-target").count() == 0
    assert page.evaluate("() => document.body.style.fontFamily.split('Quorfont').length - 1") == 1
    assert page.errors == []


def test_a_card_in_a_drop_down_menu_follows_its_link(page):
    page.evaluate("() => quorvel.navigate('/menu')")
    page.click(".quor-dropdown-toggle")
    page.click("[data-name=to-fast]")
    expect(page.locator("[data-name=text]")).to_have_text("fast page")
    assert page.errors == []


def test_a_card_an_answer_draws_hears_its_live_events(page):
    page.click("button:has-text('Later')")
    expect(page.locator("[data-name=latefeed]")).to_have_count(1)
    page.evaluate("() => quorvel.bus.emit('quoralert_latefeed', {message: 'late news', autoClose: 0})")
    expect(page.locator(".quor-notice")).to_contain_text("late news")
    assert page.errors == []
