"""A gallery of quorvel cards: every container card, the table and the
node-graph board, the navigation, display and event cards, a form with a
file, a tuple and a hidden value, and AJAX buttons whose handlers push live
events (a shaking pane, new table rows, alerts, progress, a modal).

    scripts/demo                 # then open http://127.0.0.1:8008/gallery
"""

import base64
import struct
import zlib
from html import escape
from typing import Any

from fastapi import HTTPException

from quorvel.async_page import AsyncPage
from quorvel.fields.card import Card
from quorvel.fields.buttons.copytrigger import CopytriggerCard
from quorvel.fields.buttons.fetchtrigger import FetchtriggerCard
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.carousel import CarouselCard
from quorvel.fields.containers.donebadge import Donebadge
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.eitherpick import EitherpickCard
from quorvel.fields.containers.fab import FABCard
from quorvel.fields.containers.fetchcluster import FetchclusterCard
from quorvel.fields.containers.glidesheet import GlidesheetCard
from quorvel.fields.containers.glidetray import GlidetrayCard
from quorvel.fields.containers.jigglepane import JigglepaneCard
from quorvel.fields.containers.nodeboard import Edge, Handle, Node, NodeboardCard, NodeType, Position
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.containers.splitpane import SplitpaneCard
from quorvel.fields.containers.table import TableCard
from quorvel.fields.containers.tooltip import TooltipCard
from quorvel.fields.common.animslot import AnimslotCard
from quorvel.fields.common.clipboard import ClipboardCard
from quorvel.fields.common.custom import CustomCard
from quorvel.fields.common.empty import EmptyCard
from quorvel.fields.common.file import FileCard
from quorvel.fields.common.flankmenu import FlankmenuCard, Link as SideLink
from quorvel.fields.common.hidden import HiddenCard
from quorvel.fields.common.lazy import LazyCard
from quorvel.fields.common.leafstepper import Leafstepper
from quorvel.fields.common.linkdialog import LinkdialogCard
from quorvel.fields.common.markdown import MarkdownCard
from quorvel.fields.common.markupframe import MarkupframeCard
from quorvel.fields.common.navigation import DropDown, DropDownOptions, Link, NavigationCard
from quorvel.fields.common.onboarding import OnboardingCard, OnboardingStep
from quorvel.fields.common.pictureslot import PictureslotCard
from quorvel.fields.common.progress import ProgressCard
from quorvel.fields.common.pulsefeed import PulsefeedCard
from quorvel.fields.common.ringmeter import RingmeterCard
from quorvel.fields.common.rtsp import RTSPCard
from quorvel.fields.common.sitesetup import SitesetupCard
from quorvel.fields.common.thumbbar import Link as BarLink, ThumbbarCard
from quorvel.fields.common.tuple import TupleCard


def html(markup, name="", **flags):
    return MarkupframeCard(name, markup, **flags)


def png(width=48, height=48):
    """A small gradient picture as a data address."""
    rows = b"".join(b"\0" + bytes(v for x in range(width) for v in (40 + 4 * x, 80 + 3 * y, 200)) for y in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))  # noqa: E731
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return "data:image/png;base64," + base64.b64encode(data).decode()


# A Lottie animation: a dot moving across, 60 frames.
LOTTIE = {"v": "5.7.4", "fr": 30, "ip": 0, "op": 60, "w": 120, "h": 60, "nm": "dot", "ddd": 0, "assets": [],
          "layers": [{"ddd": 0, "ind": 1, "ty": 4, "nm": "dot", "sr": 1, "ip": 0, "op": 60, "st": 0, "bm": 0,
                      "ks": {"o": {"a": 0, "k": 100}, "r": {"a": 0, "k": 0}, "a": {"a": 0, "k": [0, 0, 0]},
                             "s": {"a": 0, "k": [100, 100, 100]},
                             "p": {"a": 1, "k": [{"t": 0, "s": [15, 30, 0], "i": {"x": 0.5, "y": 1}, "o": {"x": 0.5, "y": 0}},
                                                 {"t": 60, "s": [105, 30, 0]}]}},
                      "shapes": [{"ty": "el", "p": {"a": 0, "k": [0, 0]}, "s": {"a": 0, "k": [20, 20]}, "nm": "e"},
                                 {"ty": "fl", "c": {"a": 0, "k": [0.21, 0.35, 0.84, 1]}, "o": {"a": 0, "k": 100}, "nm": "f"}]}]}

MARKDOWN = """# Markdown

Rendered with *marked* and **sanitised**: `code`, [a link](https://example.org), lists:

- one
- two
"""


def fetch_button(name, title, pathname, deps=()):
    return FetchtriggerCard(name, title, pathname=pathname, deps_names=list(deps))


def section(title, *cards, note=""):
    head = f"<h2>{escape(title)}</h2>" + (f"<p>{escape(note)}</p>" if note else "")
    return BoxCard(SequenceCard([html(head), *cards]), sx={"marginBottom": "12px"})


class GalleryPage(AsyncPage):
    shake_ajax = "/gallery_shake"
    row_ajax = "/gallery_row"
    greet_ajax = "/gallery_greet"
    alert_ajax = "/gallery_alert"
    progress_ajax = "/gallery_progress"
    modal_ajax = "/gallery_modal"
    close_ajax = "/gallery_close"
    lazy_ajax = "/gallery_lazy"
    segment_ajax = "/gallery_segment"
    lottie_ajax = "/gallery_lottie"
    markdown_ajax = "/gallery_markdown"

    def __init__(self, live=True):
        super().__init__()
        flags: dict[str, Any] = {"use_socketio_support": live}
        self.pane = JigglepaneCard(html("<p>I shake when the server says so.</p>"), name="jiggle", **flags)
        self.table = TableCard("scores", headers=[["Player", "Score"]],
                               rows=[["Ada", "31"], ["Grace", "27"], [html("<em>Linus</em>"), "12"]],
                               row_urls=["/gallery", None, None], use_mitt_support=True, **flags)
        self.received = Donebadge("received", message="Nothing sent yet")
        self.feed = PulsefeedCard("feed", use_mitt_support=True, **flags)
        self.ring = RingmeterCard("ring", progress=30, label="Build {value}%", **flags)
        self.bar = ProgressCard("bar", progress=30, label="Upload: {value}% done", **flags)
        self.progress = 30
        self.lazy = LazyCard(html("<p>Waiting for the server…</p>"), name="lazy", default_loading=True, **flags)
        self.animation = AnimslotCard("dot", f"/api/ajax_content/{self.lottie_ajax}", **flags)
        self.dialog = LinkdialogCard("dialog", "details", content_map={
            "about": SequenceCard([html("<h2>About this gallery</h2><p>A modal driven by the page address.</p>"),
                                   fetch_button("close_modal", "Close from the server", self.close_ajax)]),
        }, **flags)
        self.added = 0
        camera = RTSPCard("camera")
        # set_output is declared to take a RTSPCard.Props; the frontend reads the source text
        camera.set_output("rtsp://camera.example/stream")  # type: ignore[arg-type]
        node_type = NodeType(html("<p>step</p>"), handles=[Handle("in", "target", position="left"),
                                                             Handle("out", "source", position="right")])
        board = NodeboardCard(
            "graph", node_types={"step": node_type},
            nodes=[Node("a", "step", Position(0, 0)), Node("b", "step", Position(240, 60))],
            edges=[Edge("a-b", "a", "out", "b", "in")], prevent_cycles=True, subtype_colors={"default": "#3558d6"})
        alternatives = EitherpickCard({"short": html("<p>The alternatives card shows one variant.</p>"),
                                       "long": html("<p>(the other variant)</p>")}, "short")
        tour = OnboardingCard("tour", [
            OnboardingStep("#jiggle", "This pane shakes on a live event.", title="Live events", placement="bottom"),
            OnboardingStep("scores", "Rows arrive from the server.", title="Table", placement="top"),
            OnboardingStep("#graph", "Draw edges between nodes.", title="Board", placement="right"),
        ], run_now=False)
        cards = SequenceCard([
            SitesetupCard(title="quorvel card gallery", favicon=png(16, 16), body_sx={"backgroundColor": "#f3f5fa"}),
            self.feed,
            PinnedpaneCard(html("<h1>quorvel card gallery</h1>"), offset_top=0, sx={"padding": "6px 0"}),
            section("Onboarding tour", tour, note="Three steps over the cards below."),
            section("Box", BoxCard(html("<p>A box with a url: click to open the guestbook.</p>"), url="/", name="box")),
            section("Tooltip", TooltipCard(html("<p><b>Hover me</b></p>"), "A tooltip text", placement="right")),
            section("Jiggle pane", self.pane, fetch_button("shake", "Shake it", self.shake_ajax),
                    note="The button's handler pushes a shake event to the pane."),
            section("Fetch cluster", FetchclusterCard(SequenceCard([
                TupleCard("who", [str]),
                fetch_button("greet", "Greet", self.greet_ajax),
                html("<p>Nobody greeted yet.</p>", name="greeting"),
            ]), name="cluster"), note="The answer card replaces the card of the same name."),
            section("Sequence and alternatives", SequenceCard([html("<p>first</p>"), html("<p>second</p>"), alternatives])),
            section("Carousel", CarouselCard([html(f"<h3>Slide {i}</h3><p>Swipe, drag or use the arrows.</p>") for i in (1, 2, 3)],
                                             auto_play=False, name="carousel")),
            section("Sliding panels", GlidesheetCard(html("<p>A panel that slides in.</p>"), "Open the sliding panel",
                                                     sliding_type="right", name="sheet"),
                    GlidetrayCard(html("<p>A docked tray.</p>"), default_side="right", name="tray", padding=12)),
            section("Drawer", DrawerCard("drawer", html("<p>Drawer content</p>"), title="Open the drawer", icon="menu")),
            section("Split pane", SplitpaneCard("split", html("<p>Upper part</p>"), html("<p>Lower part (drag the bar)</p>"))),
            section("Floating action button", FABCard([html("<p>Floating content</p>")], position="bottom-right",
                                                      position_padding=72, name="fab"),
                    note="At the bottom right corner of the page."),
            section("Success badge", self.received),
            section("Table", self.table, fetch_button("addrow", "Add a row", self.row_ajax),
                    note="The first row links to this page; the button's handler pushes new rows."),
            section("Node-graph board", board, note="Drag nodes, draw edges from a right handle to a left one."),
            section("Event card", fetch_button("alert", "Send an alert and a toast", self.alert_ajax),
                    note="Alerts close by themselves; toasts stay a little longer."),
            section("Progress", self.ring, self.bar, fetch_button("advance", "Advance", self.progress_ajax)),
            section("URL-driven modal", self.dialog, fetch_button("open_modal", "Open the modal", self.modal_ajax),
                    html('<p>Or open it by its address: <a href="/gallery?details=about">?details=about</a></p>')),
            section("Lazy card", self.lazy, fetch_button("load_lazy", "Load the lazy content", self.lazy_ajax)),
            section("Image", PictureslotCard("picture", png(), sx={"width": "96px", "imageRendering": "pixelated"})),
            section("Lottie animation", self.animation, fetch_button("segment", "Play the first half only", self.segment_ajax)),
            section("Markdown", MarkdownCard("readme", f"/api/ajax_content/{self.markdown_ajax}")),
            section("Clipboard", ClipboardCard("clip", "Text for the clipboard"),
                    CopytriggerCard("copy", "Copy a greeting", "Hello from quorvel")),
            section("Stream output", camera, note="An rtsp address is offered as a link; http(s) video plays in the page."),
            section("Side menu", FlankmenuCard(html("<p>Content beside a side menu.</p>"), [
                SideLink("guestbook", "/", title="Guestbook"), SideLink("gallery", "/gallery", active=True, title="Gallery", count=3)])),
            section("Bottom bar", ThumbbarCard(html("<p>The bar is fixed to the bottom of the window.</p>"), [
                BarLink("home", "/", title="Home"), BarLink("gallery", "/gallery", active=True, title="Gallery")])),
            section("Page stepper", Leafstepper("pages", 3, 9, "/gallery?page={value}")),
            section("Custom and empty cards", CustomCard("custom", html("<p>A custom card around an HTML card.</p>")), EmptyCard()),
            section("Form", FileCard("upload", optional=True, file_type="text"), TupleCard("pair", [int, str]),
                    HiddenCard("state", {"step": 1, "ratio": float("nan")}),
                    SendtriggerCard("send", title="Send", marker="sent"),
                    note="Posts the form to the page; the badge above shows what arrived."),
        ])
        menu = DropDown(DropDownOptions("0", "4px", False), {"Guestbook": "/", "Gallery": "/gallery", "Modal": "/gallery?details=about"})
        self.fields = NavigationCard(cards, [
            Link("guestbook", "/", title="Guestbook", align="left"),
            Link("gallery", "/gallery", active=True, title="Gallery", align="left", count=35, dropdown=menu),
            Link("docs", "https://example.org/", title="Elsewhere", align="right"),
        ], align_priority="left", name="nav")
        for key in ("shake", "row", "greet", "alert", "progress", "modal", "close", "lazy", "segment"):
            self.register_ajax(getattr(self, key + "_ajax"), getattr(self, "on_" + key))
        self.register_ajax(self.lottie_ajax, self.on_lottie, "GET")
        self.register_ajax(self.markdown_ajax, self.on_markdown, "GET")

    async def emit(self, card, event):
        io = getattr(self, "io", None)
        if io is not None:
            await io.emit(f"quor{event['event']}_{card.name}", event)

    async def on_shake(self, **_):
        await self.emit(self.pane, self.pane.create_shake_event(duration=0.6, times=4, amplitude=6))
        return "The pane shook."

    async def on_row(self, **_):
        self.added += 1
        row: list[str | Card] = [f"Player {self.added}", str(10 * self.added)]
        await self.emit(self.table, self.table.create_add_row_event(row))
        self.table.rows.append(row)
        self.table.row_urls.append(None)
        return None

    async def on_greet(self, who="", **_):
        who = (who or "").strip() or "stranger"
        return {"card": "MarkupframeCard", "data": {"name": "greeting", "html": f"<p>Hello, <b>{escape(who)}</b>!</p>"}}

    async def on_alert(self, **_):
        await self.emit(self.feed, self.feed.create_alert_event("Saved.", "success", "slide"))
        await self.emit(self.feed, self.feed.create_toast_event("A toast from the server", "info", "zoom", "top-right"))
        return None

    async def on_progress(self, **_):
        self.progress = min(100, self.progress + 20)
        self.ring.progress = self.bar.progress = self.progress
        await self.emit(self.ring, self.ring.create_update_event(self.progress))
        await self.emit(self.bar, self.bar.create_update_event(self.progress))
        return None

    async def on_modal(self, **_):
        await self.emit(self.dialog, self.dialog.create_open_modal_event("about"))
        return None

    async def on_close(self, **_):
        await self.emit(self.dialog, self.dialog.create_close_modal_event())
        return None

    async def on_lazy(self, **_):
        await self.emit(self.lazy, self.lazy.create_update_event({"content": html("<p><b>Loaded</b> by a live event.</p>").generate()}))
        return None

    async def on_segment(self, **_):
        await self.emit(self.animation, self.animation.create_set_playing_segment_event(0, 30, True))
        return None

    async def on_lottie(self, **_):
        return LOTTIE

    async def on_markdown(self, **_):
        return MARKDOWN

    async def process(self, /, **data):
        try:
            return await super().process(**data)
        except ValueError:     # say, a pair whose first value is not a whole number
            # Shown beside the send button as an error; the form keeps what was typed.
            raise HTTPException(400, "Not received: the pair takes a whole number, then a text.") from None

    async def on_submit(self, values):
        upload = values.get("upload")
        what = "no file" if upload is None else f"{upload.filename} ({len(upload.read())} bytes)"
        self.received.message = (f"Received {what}, pair {values.get('pair')}, state {values.get('state')}, "
                                 f"button {values.get('send')}")
        return "/gallery"
