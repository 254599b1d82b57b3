"""A gallery of quorvel cards: every container card, the table and the
node-graph board, a form with a file, a tuple and a hidden value, and AJAX
buttons whose handlers push live events (a shaking pane, new table rows).

    scripts/demo                 # then open http://127.0.0.1:8008/gallery

Cards whose Python classes this package does not ship yet are given as
their card JSON objects (``Raw``).
"""

from dataclasses import dataclass
from html import escape
from typing import Any

from quorvel.async_page import AsyncPage
from quorvel.fields.card import Card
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


@dataclass
class Raw(Card):
    """A card given as its card JSON object."""

    json: Any

    def generate(self):
        return self.json

    def children(self):
        return []


def html(markup, name=""):
    return Raw({"card": "MarkupframeCard", "data": {"name": name, "html": markup}})


def fetch_button(name, title, pathname, deps=()):
    return Raw({"card": "FetchtriggerCard", "data": {
        "name": name, "title": title, "iconUrl": None, "iconPosition": "start", "sx": {},
        "pathname": pathname, "depsNames": list(deps), "kwargs": {}}})


def section(title, *cards, note=""):
    head = f"<h2>{escape(title)}</h2>" + (f"<p>{escape(note)}</p>" if note else "")
    return BoxCard(SequenceCard([html(head), *cards]), sx={"marginBottom": "12px"})


class GalleryPage(AsyncPage):
    shake_ajax = "/gallery_shake"
    row_ajax = "/gallery_row"
    greet_ajax = "/gallery_greet"

    def __init__(self, live=True):
        super().__init__()
        flags = {"use_socketio_support": live}
        self.pane = JigglepaneCard(html("<p>I shake when the server says so.</p>"), name="jiggle", **flags)
        self.table = TableCard("scores", headers=[["Player", "Score"]],
                               rows=[["Ada", "31"], ["Grace", "27"], [html("<em>Linus</em>"), "12"]],
                               row_urls=["/gallery", None, None], use_mitt_support=True, **flags)
        self.received = Donebadge("received", message="Nothing sent yet")
        self.added = 0
        node_type = NodeType(html("<p>step</p>"), handles=[Handle("in", "target", position="left"),
                                                             Handle("out", "source", position="right")])
        board = NodeboardCard(
            "graph", node_types={"step": node_type},
            nodes=[Node("a", "step", Position(0, 0)), Node("b", "step", Position(240, 60))],
            edges=[Edge("a-b", "a", "out", "b", "in")], prevent_cycles=True, subtype_colors={"default": "#3558d6"})
        alternatives = EitherpickCard({"short": html("<p>The alternatives card shows one variant.</p>"),
                                       "long": html("<p>(the other variant)</p>")}, "short")
        self.fields = SequenceCard([
            PinnedpaneCard(html("<h1>quorvel card gallery</h1>"), offset_top=0, sx={"padding": "6px 0"}),
            section("Box", BoxCard(html("<p>A box with a url: click to open the guestbook.</p>"), url="/", name="box")),
            section("Tooltip", TooltipCard(html("<p><b>Hover me</b></p>"), "A tooltip text", placement="right")),
            section("Jiggle pane", self.pane, fetch_button("shake", "Shake it", self.shake_ajax),
                    note="The button's handler pushes a shake event to the pane."),
            section("Fetch cluster", FetchclusterCard(SequenceCard([
                Raw({"card": "TupleCard", "data": {"name": "who", "length": 1, "types": ["str"], "optional": False, "sx": {}}}),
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
            section("Floating action button", FABCard([html("<p>Floating content</p>")], position="bottom-right", name="fab"),
                    note="At the bottom right corner of the page."),
            section("Success badge", self.received),
            section("Table", self.table, fetch_button("addrow", "Add a row", self.row_ajax),
                    note="The first row links to this page; the button's handler pushes new rows."),
            section("Node-graph board", board, note="Drag nodes, draw edges from a right handle to a left one."),
            section("Form", Raw({"card": "FileCard", "data": {"name": "upload", "optional": True, "accept": ".txt,text/plain", "sx": {}}}),
                    Raw({"card": "TupleCard", "data": {"name": "pair", "length": 2, "types": ["int", "str"], "optional": False, "sx": {}}}),
                    Raw({"card": "HiddenCard", "data": {"name": "state", "value": "{\"step\": 1, \"ratio\": NaN}"}}),
                    Raw({"card": "SendtriggerCard", "data": {"name": "send", "title": "Send", "iconUrl": None,
                                                             "iconPosition": "start", "marker": "sent", "sx": {}}}),
                    note="Posts the form to the page; the badge above shows what arrived."),
        ])
        self.register_ajax(self.shake_ajax, self.on_shake)
        self.register_ajax(self.row_ajax, self.on_row)
        self.register_ajax(self.greet_ajax, self.on_greet)

    async def emit(self, card, event):
        io = getattr(self, "io", None)
        if io is not None:
            await io.emit(f"quor{event['event']}_{card.name}", event)

    async def on_shake(self, **_):
        await self.emit(self.pane, self.pane.create_shake_event(duration=0.6, times=4, amplitude=6))
        return "The pane shook."

    async def on_row(self, **_):
        self.added += 1
        row = [f"Player {self.added}", str(10 * self.added)]
        await self.emit(self.table, self.table.create_add_row_event(row))
        self.table.rows.append(row)
        self.table.row_urls.append(None)
        return None

    async def on_greet(self, who="", **_):
        who = (who or "").strip() or "stranger"
        return {"card": "MarkupframeCard", "data": {"name": "greeting", "html": f"<p>Hello, <b>{escape(who)}</b>!</p>"}}

    async def on_submit(self, values):
        upload = values.get("upload")
        switched_off = isinstance(values.get("upload"), dict) and values["upload"].get("disabled") == "on"
        if switched_off or upload is None or not getattr(upload, "filename", ""):
            what = "no file"
        else:
            what = f"{upload.filename} ({len(await upload.read())} bytes)"
        pair = values.get("pair", "").replace("\r", "").split("\n")
        self.received.message = f"Received {what}, pair {pair}, state {values.get('state')}, button {values.get('send')}"
        return "/gallery"
