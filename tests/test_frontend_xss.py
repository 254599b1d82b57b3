"""Untrusted text in the browser: HTML embeds, Markdown, links, images and
redirects carrying script payloads run nothing in Chromium."""

import os

import pytest

pytest.importorskip("playwright.sync_api")
from playwright.sync_api import expect, sync_playwright  # noqa: E402

from browserkit import CHROMIUM, chromium, serve  # noqa: E402

if not os.path.exists(CHROMIUM):
    pytest.skip("Debian's chromium is not installed", allow_module_level=True)

# Every payload that runs sets window.__xss (or opens a dialog).
PAYLOADS = [
    '<img src=x onerror="window.__xss=\'img\'">',
    '<svg onload="window.__xss=\'svg\'"><circle r=5 /></svg>',
    '<a id="js-link" href="javascript:window.__xss=\'link\'">js link</a>',
    '<a id="js-case" href=" JaVaScRiPt:window.__xss=\'case\'">case link</a>',
    '<a id="js-tab" href="java&#x09;script:window.__xss=\'tab\'">tab link</a>',
    '<iframe srcdoc="<script>parent.__xss=\'iframe\'</script>"></iframe>',
    '<div style="background-image:url(javascript:window.__xss=\'style\')">styled</div>',
    '<style>@import "javascript:window.__xss=\'css\'"; body{position:fixed}</style>',
    '<details open ontoggle="window.__xss=\'toggle\'"><summary>s</summary></details>',
    '<form><button formaction="javascript:window.__xss=\'form\'">f</button></form>',
    '<script>window.__xss="script"</script>',
    '<object data="javascript:window.__xss=\'object\'"></object>',
    '<p onclick="window.__xss=\'click\'" id="clickme">click me</p>',
    '<math><mtext><table><mglyph><style><img src=x onerror="window.__xss=\'mxss\'">',
]
MARKDOWN = "\n\n".join([
    "# Title",
    "[md link](javascript:window.__xss='mdlink')",
    "![md image](javascript:window.__xss='mdimage')",
    *PAYLOADS,
])

APP = r'''
import sys

from quorvel.async_page import AsyncPage
from quorvel.fields.common.leafstepper import Leafstepper
from quorvel.fields.common.markdown import MarkdownCard
from quorvel.fields.common.markupframe import MarkupframeCard
from quorvel.fields.common.navigation import Link, NavigationCard
from quorvel.fields.common.pictureslot import PictureslotCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.table import TableCard
from quorvel.rapidsite import Web

from quorvel.fields.common.pulsefeed import PulsefeedCard

PAYLOADS = PAYLOADS_TEXT
MARKDOWN = MARKDOWN_TEXT
JS = "javascript:window.__xss='{}'"


class XssPage(AsyncPage):
    def __init__(self):
        super().__init__()
        feed = PulsefeedCard("feed", use_mitt_support=True)
        self.fields = NavigationCard(SequenceCard([
            MarkupframeCard("embed", "".join(PAYLOADS), use_mitt_support=True),
            MarkdownCard("doc", "/api/ajax_content//doc"),
            BoxCard(MarkupframeCard("boxtext", "<p>box</p>"), name="box", url=JS.format("box")),
            TableCard("rows", rows=[["row"]], row_urls=[JS.format("row")]),
            Leafstepper("steps", 2, 3, JS.format("step") + "{value}"),
            PictureslotCard("pic", JS.format("image")),
            PictureslotCard("pic2", "data:text/html;base64,PHNjcmlwdD5wYXJlbnQuX194c3M9MTwvc2NyaXB0Pg=="),
            feed,
        ]), [Link("nav", JS.format("nav"), title="nav link")], name="nav")
        self.register_ajax("/doc", self.doc, "GET")

    async def doc(self, **_):
        return MARKDOWN


Web({"/xss": XssPage()}, name="xss").run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    script = APP.replace("PAYLOADS_TEXT", repr(PAYLOADS)).replace("MARKDOWN_TEXT", repr(MARKDOWN))
    with serve(script, tmp_path_factory.mktemp("xss")) as base, sync_playwright() as p:
        browser = chromium(p)
        tab = browser.new_page()
        tab.dialogs = []
        tab.on("dialog", lambda d: (tab.dialogs.append(d.message), d.dismiss()))
        tab.goto(base + "/xss")
        tab.wait_for_selector("#quorvel-root[data-state=ready]")
        expect(tab.locator("[data-name=embed]")).to_have_attribute("data-html", "ready")
        expect(tab.locator("[data-name=doc]")).to_have_attribute("data-html", "ready")
        yield tab
        browser.close()


def ran(page):
    return page.evaluate("window.__xss"), page.dialogs


def test_payloads_in_html_and_markdown_run_nothing(page):
    for name in ("embed", "doc"):
        holder = page.locator(f"[data-name={name}]")
        left = holder.evaluate("""n => [...n.querySelectorAll('*')].flatMap(e =>
            [...e.attributes].filter(a => a.name.startsWith('on') || a.name === 'style' || a.name === 'srcdoc'
              || /^\\s*(javascript|data|vbscript):/i.test(a.value)).map(a => e.tagName + ' ' + a.name))""")
        assert left == [], name
        tags = holder.evaluate("n => [...n.querySelectorAll('script, style, iframe, object, embed, form, svg, math')].map(e => e.tagName)")
        assert tags == [], name
    assert page.locator("[data-name=doc] h1").inner_text() == "Title"  # Markdown still renders
    for target in ["#js-link", "#js-case", "#js-tab", "#clickme", "text=md link", "text=nav link", "[data-name=box]",
                   "[data-name=rows] tbody tr", "[data-name=steps] >> text=3"]:
        page.locator(target).first.click()
    page.wait_for_timeout(300)
    assert ran(page) == (None, [])
    assert page.url.endswith("/xss")


@pytest.mark.parametrize("event, payload", [
    ("quorredirect_feed", {"to": "javascript:window.__xss='redirect'"}),
    ("quorreload_feed", {"to": "javascript:window.__xss='reload'", "forceReload": True}),
    ("quorupdate_embed", {"value": "<img src=x onerror=\"window.__xss='update'\">"}),
    ("quoralert_feed", {"message": "<img src=x onerror=\"window.__xss='alert'\">", "alertType": "error", "autoClose": 0}),
])
def test_live_events_with_payloads_run_nothing(page, event, payload):
    page.evaluate("([event, payload]) => quorvel.bus.emit(event, payload)", [event, payload])
    page.wait_for_timeout(300)
    assert ran(page) == (None, [])
    assert page.url.endswith("/xss")


def test_unsafe_image_sources_are_dropped(page):
    assert page.locator("[data-name=pic]").get_attribute("src") is None
    assert page.locator("[data-name=pic2]").get_attribute("src") is None
