"""Display cards: embeds, lazy content, progress, URL modal, onboarding, stream output, page setup, plain cards."""

import base64
import dataclasses
import inspect
import io
import json
import re
import subprocess
import sys
import typing
from dataclasses import dataclass
from typing import Optional

import pytest
from PIL import Image

from clitools import env_for
from quorvel.fields.card import Card
from quorvel.fields.common.animslot import AnimslotCard, plottie
from quorvel.fields.common.clipboard import ClipboardCard
from quorvel.fields.common.custom import CustomCard
from quorvel.fields.common.empty import EmptyCard
from quorvel.fields.common.lazy import LazyCard
from quorvel.fields.common.leafstepper import Leafstepper
from quorvel.fields.common.linkdialog import LinkdialogCard
from quorvel.fields.common.markdown import MarkdownCard
from quorvel.fields.common.markupframe import MarkupframeCard, phtml, plink, ptext
from quorvel.fields.common.onboarding import OnboardingCard, OnboardingStep
from quorvel.fields.common.pictureslot import PictureslotCard, pimage
from quorvel.fields.common.progress import ProgressCard
from quorvel.fields.common.ringmeter import RingmeterCard
from quorvel.fields.common.rtsp import RTSPCard
from quorvel.fields.common.sitesetup import SitesetupCard
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.outputs.base import OutputField


@dataclass
class Leaf(Card):
    name: Optional[str] = None

    def generate(self):
        return {"card": "Leaf", "data": {"name": self.name}}

    def __repr__(self):
        return f"Leaf({self.name})"


class Text(str):
    def generate(self):  # never called: text is sent as text
        raise AssertionError("rendered")


LEAF = {"card": "Leaf", "data": {"name": "x"}}
FLAGS = {"useSocketioSupport": False, "useCentrifugeSupport": False, "useMittSupport": False,
         "centrifugeChannel": None}
FLAG_FIELDS = ["use_socketio_support", "use_centrifuge_support", "use_mitt_support", "centrifuge_channel"]


def same_json(out, expected):
    """Equal, and with every mapping's keys in the same order."""
    return json.dumps(out) == json.dumps(expected)


def event(name, payload):
    return {"event": name, "data": payload}


# ---------------------------------------------------------------- records --

@pytest.mark.parametrize(
    "cls, fields, required",
    [
        (MarkupframeCard, ["name", "html", *FLAG_FIELDS], 2),
        (PictureslotCard, ["name", "src", "sx", *FLAG_FIELDS], 1),
        (AnimslotCard, ["name", "src", "sx", "autoplay", "loop", "start_time", "end_time", *FLAG_FIELDS], 2),
        (LazyCard, ["child", "name", "default_loading", *FLAG_FIELDS], 1),
        (RingmeterCard, ["name", "progress", "max_progress", "label", "stroke_width", "sxMap", *FLAG_FIELDS], 1),
        (ProgressCard, ["name", "progress", "max_progress", "label", "sx", *FLAG_FIELDS], 1),
        (LinkdialogCard, ["name", "target_key", "content_map", "force_key", *FLAG_FIELDS], 2),
        (OnboardingStep, ["target", "content", "href", "show_progress", "show_skip_button", "placement", "title",
                          "sxMap"], 2),
        (OnboardingCard, ["name", "steps", "continuous", "run_now"], 2),
        (SitesetupCard, ["title", "favicon", "fonts", "preload_cards", "body_sx", "name"], 0),
        (ClipboardCard, ["name", "value", "is_area", "sx"], 1),
        (MarkdownCard, ["name", "github_url", "sx"], 2),
        (Leafstepper, ["name", "current_page", "total_pages", "url_constructor"], 3),
        (CustomCard, ["name", "fields"], 2),
        (EmptyCard, [], 0),
        (RTSPCard.Props, ["src"], 1),
    ],
)
def test_record_fields(cls, fields, required):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == list(inspect.signature(cls).parameters) == fields
    missing = dataclasses.MISSING
    assert sum(f.default is missing and f.default_factory is missing for f in dataclasses.fields(cls)) == required
    assert set(typing.get_type_hints(cls)) >= set(fields)  # the annotation texts resolve in the module
    assert issubclass(cls, Card) == (cls not in (OnboardingStep, RTSPCard.Props))
    with pytest.raises(TypeError):
        cls(*range(len(fields) + 1))
    with pytest.raises(TypeError):
        cls(nonsense=1)


def test_annotation_texts_and_signatures():
    def types(cls):
        return {f.name: f.type for f in dataclasses.fields(cls)}

    assert types(LazyCard)["child"] == "Card" and types(MarkupframeCard)["centrifuge_channel"] == "Optional[str]"
    assert types(RingmeterCard)["sxMap"] == "Dict[Literal['root', 'background', 'path', 'trail', 'text'], Dict[str, str]]"
    assert types(ProgressCard)["sx"] == \
        "Dict[Literal['background', 'color', 'margin', 'padding', 'height', 'width', 'borderRadius'], Any]"
    assert types(OnboardingStep)["content"] == "Card | str" and types(OnboardingCard)["steps"] == "List[OnboardingStep]"
    assert types(LinkdialogCard)["content_map"] == "Dict[str, Card]" and types(AnimslotCard)["sx"] == "Dict[str, str]"
    assert types(SitesetupCard)["fonts"] == "List[str]" and types(CustomCard)["fields"] == "Card"
    signatures = {
        MarkupframeCard.create_generate_using_ai_event:
            "(self, prompt: 'str', ephemeral_key: 'Optional[str]' = None)",
        AnimslotCard.create_set_playing_segment_event:
            "(self, start_time: 'int' = 0, end_time: 'Optional[int]' = None, loop: 'bool' = True)",
        LazyCard.create_update_event: "(self, data: 'Dict')",
        ptext: "(content, sx=None, name='', **kwargs)",
        plink: "(fields: 'Card', url: 'str', sx=None)",
        pimage: "(src, sx=None, name='')",
        plottie: "(src, sx=None)",
        phtml: "(content, name='')",
        RTSPCard: "(name: 'str', sx: 'Optional[dict]' = None)",
        OnboardingStep.to_dict: "(self, encode_json=False)",
    }
    for fn, text in signatures.items():
        assert str(inspect.signature(fn)).split(" -> ")[0] == text
    assert RTSPCard.Props.__qualname__ == "RTSPCard.Props" and not hasattr(sys.modules[RTSPCard.__module__], "Props")


def test_defaults_and_fresh_containers():
    assert ClipboardCard("c") == ClipboardCard("c", None, False, {}) and ClipboardCard("c").sx is not ClipboardCard("c").sx
    assert Leafstepper("l", 1, 3).url_constructor == "/?page={value}"
    assert Leafstepper("l", "2", 3).current_page == "2"  # nothing converts
    assert MarkdownCard("m", "https://x/README.md").github_url == "https://x/README.md"
    assert CustomCard("c", Leaf("x")).fields == Leaf("x")
    assert EmptyCard() == EmptyCard()
    first, second = SitesetupCard(), SitesetupCard()
    assert first == second and first.fonts is not second.fonts and first.body_sx is not second.body_sx
    assert (first.title, first.favicon, first.name, first.preload_cards) == (None, None, None, [])
    assert SitesetupCard("Title").title == "Title"
    ring, bar = RingmeterCard("r"), ProgressCard("p")
    assert (ring.progress, ring.max_progress, ring.label, ring.stroke_width) == (0, 100, "{value}%", 5)
    ring.sxMap["root"] = {"a": "b"}
    bar.sx["color"] = "red"
    assert RingmeterCard("r").sxMap == {} and ProgressCard("p").sx == {}
    for bad in (lambda: ProgressCard("p", stroke_width=1), lambda: ProgressCard("p", sxMap={}),
                lambda: RingmeterCard("r", sx={}), lambda: Leafstepper("l")):
        with pytest.raises(TypeError):
            bad()
    anim = AnimslotCard("a", "s.json")
    assert (anim.sx, anim.autoplay, anim.loop, anim.start_time, anim.end_time) == ({}, True, True, 0, None)
    assert PictureslotCard("p").sx is not PictureslotCard("p").sx and PictureslotCard("p").src is None


# ------------------------------------------------------------- card JSON --

@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: phtml("<b>hi</b>"),
         {"card": "MarkupframeCard", "data": {"name": "", "html": "<b>hi</b>", **FLAGS}}),
        (lambda: MarkupframeCard("m", "<p>", True, False, True, "ch"),
         {"card": "MarkupframeCard", "data": {"name": "m", "html": "<p>", "useSocketioSupport": True,
                                              "useCentrifugeSupport": False, "useMittSupport": True,
                                              "centrifugeChannel": "ch"}}),
        (lambda: pimage("/a.png"),
         {"card": "PictureslotCard", "data": {"name": "", "src": "/a.png", "sx": None, **FLAGS}}),
        (lambda: PictureslotCard("p", sx={"w": 1}),
         {"card": "PictureslotCard", "data": {"name": "p", "src": None, "sx": {"w": 1}, **FLAGS}}),
        (lambda: plottie("/a.json"),
         {"card": "AnimslotCard", "data": {"name": None, "src": "/a.json", "sx": {}, "autoplay": True, "loop": True,
                                           "startTime": 0, "endTime": None, **FLAGS}}),
        (lambda: LazyCard(Leaf("x"), "lazy"),
         {"card": "LazyCard", "data": {"name": "lazy", "defaultLoading": False, "useSocketioSupport": False,
                                       "useCentrifugeSupport": False, "useMittSupport": True,
                                       "centrifugeChannel": None}, "content": LEAF}),
        (lambda: RingmeterCard("r", 120, label="{value} of 100"),
         {"card": "RingmeterCard", "data": {"name": "r", "progress": 120, "maxProgress": 100,
                                            "label": "{value} of 100", "strokeWidth": 5, "sxMap": {}, **FLAGS}}),
        (lambda: ProgressCard("p", -3, sx={"height": 4}),
         {"card": "ProgressCard", "data": {"name": "p", "progress": -3, "maxProgress": 100, "label": "{value}%",
                                           "sx": {"height": 4}, **FLAGS}}),
        (lambda: LinkdialogCard("m", "modal", {"first_entry": Leaf("x"), "b": Leaf("y")}, "f"),
         {"card": "LinkdialogCard", "data": {"name": "m", "targetKey": "modal", "forceKey": "f",
                                             "contentMap": {"first_entry": LEAF,
                                                            "b": {"card": "Leaf", "data": {"name": "y"}}},
                                             **FLAGS}}),
        (lambda: LinkdialogCard(None, "k"),
         {"card": "LinkdialogCard", "data": {"name": None, "targetKey": "k", "forceKey": None, "contentMap": {},
                                             **FLAGS}}),
        (lambda: OnboardingCard("tour", []),
         {"card": "OnboardingCard", "data": {"name": "tour", "steps": [], "continuous": True, "runNow": True}}),
        (lambda: RTSPCard("cam"), {"card": "RTSPCard", "data": {"name": "cam", "src": None, "sx": {}}}),
        (lambda: SitesetupCard(fonts=["Inter"], body_sx={"margin": 0}),
         {"card": "SitesetupCard", "data": {"title": None, "favicon": None, "fonts": ["Inter"], "preloadCards": [],
                                            "bodySx": {"margin": 0}, "name": None}}),
        (lambda: ClipboardCard("c", "text", True),
         {"card": "ClipboardCard", "data": {"name": "c", "value": "text", "isArea": True, "sx": {}}}),
        (lambda: MarkdownCard("md", "https://x/README.md"),
         {"card": "MarkdownCard", "data": {"name": "md", "githubUrl": "https://x/README.md", "sx": {}}}),
        (lambda: Leafstepper("pages", 2, 9),
         {"card": "Leafstepper", "data": {"name": "pages", "currentPage": 2, "totalPages": 9,
                                          "urlConstructor": "/?page={value}"}}),
        (lambda: CustomCard("c", Leaf("x")), {"card": "CustomCard", "data": {"name": "c", "fields": LEAF}}),
        (lambda: EmptyCard(), {"card": "EmptyCard", "data": {}}),
    ],
)
def test_card_json_keys_and_order(make, expected):
    out = make().generate()
    assert same_json(out, expected)
    assert json.loads(json.dumps(out)) == expected


def test_markup_and_values_are_sent_as_stored():
    markup = '<p onclick="x()">hi<script>alert(1)</script></p>'
    card = phtml(markup, "m")
    assert card.generate()["data"]["html"] is markup  # the frontend sanitises
    style = {"w": 1}
    assert PictureslotCard("p", sx=style).generate()["data"]["sx"] is style
    fonts = ["Inter"]
    setup = SitesetupCard(fonts=fonts)
    fonts.append("Mono")
    assert setup.generate()["data"]["fonts"] == ["Inter", "Mono"]


@pytest.mark.parametrize("cls, card_name", [(LazyCard, "LazyCard"), (LinkdialogCard, "LinkdialogCard"),
                                            (MarkupframeCard, "MarkupframeCard"), (OnboardingCard, "OnboardingCard")])
def test_fixed_type_names_survive_subclassing(cls, card_name):
    @dataclass
    class Derived(cls):
        pass

    args = {LazyCard: (Leaf("x"),), LinkdialogCard: ("m", "k"), MarkupframeCard: ("m", "<p>"),
            OnboardingCard: ("t", [])}[cls]
    assert Derived(*args).generate()["card"] == card_name
    assert RingmeterCard("r").generate()["card"] == "RingmeterCard"  # the base's default names the class


# ---------------------------------------------------------------- events --

@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: phtml("x").create_update_event(None), event("update", {"value": None})),
        (lambda: phtml("x").create_initialize_ai_event("k"), event("initializeAI", {"token": "k"})),
        (lambda: phtml("x").create_generate_using_ai_event("draw"),
         event("generateUsingAI", {"token": None, "prompt": "draw"})),
        (lambda: phtml("x").create_generate_using_ai_event(ephemeral_key="k", prompt=""),
         event("generateUsingAI", {"token": "k", "prompt": ""})),
        (lambda: pimage("a").create_update_event(None), event("update", {"src": None})),
        (lambda: plottie("a").create_set_playing_segment_event(),
         event("setPlayingSegment", {"startTime": 0, "endTime": None, "loop": True})),
        (lambda: plottie("a").create_set_playing_segment_event(2.9, 10.5, None),
         event("setPlayingSegment", {"startTime": 2, "endTime": 10, "loop": False})),
        (lambda: plottie("a").create_set_playing_segment_event(True, -1.5, "yes"),
         event("setPlayingSegment", {"startTime": 1, "endTime": -1, "loop": True})),
        (lambda: plottie("a").create_set_playing_segment_event(0, None, 0),
         event("setPlayingSegment", {"startTime": 0, "endTime": None, "loop": False})),
        (lambda: LazyCard(Leaf()).create_update_event({}), event("update", {"data": {}})),
        (lambda: RingmeterCard("r").create_update_event(42), event("update", {"value": 42})),
        (lambda: ProgressCard("p").create_update_event("7.5"), event("update", {"value": "7.5"})),
        (lambda: ProgressCard("p").create_update_event(150.5), event("update", {"value": 150.5})),
        (lambda: LinkdialogCard("m", "k").create_open_modal_event(""), event("openModal", {"modalName": ""})),
        (lambda: LinkdialogCard("m", "k").create_close_modal_event(), event("closeModal", {})),
    ],
)
def test_event_builders(build, expected):
    out = build()
    assert same_json(out, expected)


@pytest.mark.parametrize(
    "call, arg, expected, got",
    [
        (lambda v: phtml("x").create_initialize_ai_event(v), "ephemeral_key", "str", None),
        (lambda v: phtml("x").create_initialize_ai_event(v), "ephemeral_key", "str", Text("k")),
        (lambda v: phtml("x").create_generate_using_ai_event(v), "prompt", "str", None),
        (lambda v: phtml("x").create_generate_using_ai_event(v, 5), "prompt", "str", 1),  # prompt tested first
        (lambda v: phtml("x").create_generate_using_ai_event("p", v), "ephemeral_key", "str", b"k"),
        (lambda v: plink(Leaf(), v), "url", "str", None),
        (lambda v: plottie("a").create_set_playing_segment_event(v), "start_time", "int", "1"),
        (lambda v: plottie("a").create_set_playing_segment_event(v), "start_time", "int", None),
        (lambda v: plottie("a").create_set_playing_segment_event(0, v), "end_time", "int", "2"),
        (lambda v: LazyCard(Leaf()).create_update_event(v), "data", "dict", None),
        (lambda v: LazyCard(Leaf()).create_update_event(v), "data", "dict", type("Sub", (dict,), {})()),
        (lambda v: LinkdialogCard("m", "k").create_open_modal_event(v), "modal_name", "str", None),
        (lambda v: LinkdialogCard("m", "k").create_open_modal_event(v), "modal_name", "str", Text("a")),
    ],
)
def test_event_builders_refuse(call, arg, expected, got):
    with pytest.raises(TypeError, match=rf"Argument '{arg}' has incorrect type \(expected {expected}, got "):
        call(got)


@pytest.mark.parametrize(
    "card, events",
    [(phtml("x"), ["update", "generateUsingAI", "initializeAI"]), (pimage("a"), ["update"]),
     (plottie("a"), ["setPlayingSegment"]), (LazyCard(Leaf()), ["update"]), (RingmeterCard("r"), ["update"]),
     (ProgressCard("p"), ["update"]), (LinkdialogCard("m", "k"), []), (OnboardingCard("o", []), [])],
)
def test_supported_events_are_new_lists(card, events):
    first = card.get_supported_events()
    assert first == events
    first.append("changed")
    assert card.get_supported_events() == events


def test_events_leave_the_card_unchanged():
    anim = AnimslotCard("a", "s", start_time=3, end_time=9, loop=False)
    before = anim.generate()
    anim.create_set_playing_segment_event(1, 2, True)
    ring = RingmeterCard("r")
    ring.create_update_event(42)
    card = phtml("<p>old</p>")
    card.create_update_event("<p>new</p>")
    assert anim.generate() == before and ring.progress == 0 and card.generate()["data"]["html"] == "<p>old</p>"
    payload = {"k": 1}
    assert LazyCard(Leaf()).create_update_event(payload)["data"]["data"] is payload


@pytest.mark.parametrize("cls", [RingmeterCard, ProgressCard])
def test_deprecated_update(cls, capsys):
    card = cls("c")
    assert card.update(5.5) == card.create_update_event(5.5)
    card.update(None)
    captured = capsys.readouterr()
    assert captured.err == "DEPRECATED\n" * 2 and captured.out == ""


# ------------------------------------------------------------- shorthands --

@pytest.mark.parametrize(
    "kwargs, box_name, card_name, socketio",
    [
        ({}, "_box", "", False),
        ({"name": "intro", "use_socketio_support": True}, "intro_box", "intro", True),
        ({"name": None}, None, None, False),
        ({"name": 7}, "7_box", 7, False),
    ],
)
def test_ptext(kwargs, box_name, card_name, socketio):
    box = ptext("<p>hi</p>", **kwargs)
    assert isinstance(box, BoxCard) and box.name == box_name and box.sx is None and box.url is None
    assert box.child == MarkupframeCard(card_name, "<p>hi</p>", use_socketio_support=socketio)
    assert box.generate()["data"]["sx"] is None
    styled = ptext("x", {"gap": 1})
    assert styled.sx == {"gap": 1}


def test_ptext_and_plink_refusals_and_boxes():
    with pytest.raises(TypeError, match="multiple values for argument 'html'"):
        ptext("x", html="y")
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        ptext("x", colour="y")
    leaf = Leaf("x")
    box = plink(leaf, "")
    assert isinstance(box, BoxCard) and box.child is leaf and (box.url, box.name, box.sx) == ("", None, None)
    assert plink(leaf, "/next", {"a": 1}).generate() == {"card": "BoxCard", "content": LEAF,
                                                         "data": {"name": None, "url": "/next", "sx": {"a": 1}}}


def test_markupframe_import_does_not_load_the_box_module():
    code = ("import sys, quorvel.fields.common.markupframe as m\n"
            "assert 'quorvel.fields.containers.box' not in sys.modules\n"
            "m.phtml('x')\n"
            "assert 'quorvel.fields.containers.box' not in sys.modules\n"
            "m.ptext('x')\n"
            "assert 'quorvel.fields.containers.box' in sys.modules\n")
    subprocess.run([sys.executable, "-c", code], check=True, env=env_for())


def test_pimage_and_plottie():
    card = pimage("/a.png")
    assert (card.name, card.src, card.sx) == ("", "/a.png", None)
    assert pimage("/b.png", {"w": 1}, "pic") == PictureslotCard("pic", "/b.png", {"w": 1})
    first, second = plottie("a"), plottie("a", None)
    assert first.name is None and first.sx == {} and first.sx is not second.sx
    style = {"w": "1px"}
    assert plottie("a", style).sx is style


@pytest.mark.parametrize("mode, size", [("RGB", (7, 5)), ("L", (1, 1)), ("RGB", (64, 48))])
def test_pil2src(mode, size):
    image = Image.new(mode, size, 128)
    src = PictureslotCard.pil2src(image)
    prefix = "data:image/jpeg;charset=utf-8;base64, "
    assert src.startswith(prefix) and "\n" not in src
    data = base64.b64decode(src[len(prefix):], validate=True)
    decoded = Image.open(io.BytesIO(data))
    assert decoded.format == "JPEG" and decoded.size == size and decoded.mode == mode
    assert data.startswith(b"\xff\xd8") and data.endswith(b"\xff\xd9")
    assert PictureslotCard("p").pil2src(image) == src


def test_pil2src_passes_save_errors():
    with pytest.raises(OSError):
        PictureslotCard.pil2src(Image.new("RGBA", (2, 2)))  # JPEG has no alpha
    with pytest.raises(AttributeError):
        PictureslotCard.pil2src("not an image")


# ------------------------------------------------------- lazy, modal, tree --

def test_lazy_card_names():
    leaf = Leaf("x")
    first, second = LazyCard(leaf), LazyCard(leaf)
    for card in (first, second):
        assert re.fullmatch(r"[0-9a-f]{12}4[0-9a-f]{19}", card.name)
    assert first.name != second.name and first != second
    assert LazyCard(leaf, None).name is None and LazyCard(leaf, "").name == ""


class Group(Leaf):
    """A container whose children() lists itself and two named cards, and
    which records the clear() calls that reach it."""

    def __init__(self, name, *inner):
        super().__init__(name)
        self.inner = list(inner)
        self.cleared = 0

    def children(self):
        return [self, *self.inner]

    def clear(self):
        self.cleared += 1


@pytest.mark.parametrize(
    "make, head, passes_clear",
    [
        (lambda c: LazyCard(c, None), True, False),
        (lambda c: LazyCard(c), True, False),
        (lambda c: CustomCard("custom", c), True, True),
        (lambda c: CustomCard(None, c), False, True),
        (lambda c: LinkdialogCard("m", "k", {"entry": c}), True, False),
        (lambda c: OnboardingCard("o", [OnboardingStep("#", c)]), True, False),
    ],
)
def test_children_and_clear_of_held_cards(make, head, passes_clear):
    group = Group("g", Leaf("a"), Leaf("b"))
    card = make(group)
    listed = [group, *group.inner] if not isinstance(card, OnboardingCard) else []
    assert card.children() == ([card] if head else []) + listed
    assert card.children()[-1] is ([card] + listed)[-1]
    assert card.clear() is None and group.cleared == passes_clear


def test_modal_children_and_failures():
    a, b = Group("A", Leaf("a1")), Group("B", Leaf("b1"), Leaf("b2"))
    modal = LinkdialogCard(None, "k", {"a": a, "b": b})
    kids = modal.children()
    assert kids[0] is modal and kids[1:] == [a, a.inner[0], b, *b.inner]
    assert LinkdialogCard("m", "k").children() == [LinkdialogCard("m", "k")]

    class Tuple(Leaf):
        def children(self):
            return (self,)

    with pytest.raises(TypeError):
        LinkdialogCard("m", "k", {"t": Tuple()}).children()
    with pytest.raises(TypeError):
        LazyCard(Tuple()).children()
    with pytest.raises(AttributeError):
        LinkdialogCard("m", "k", None).generate()
    with pytest.raises(AttributeError):
        LazyCard(None).generate()


@pytest.mark.parametrize(
    "card, listed",
    [(ClipboardCard("c"), True), (MarkdownCard("m", "u"), True), (Leafstepper("l", 1, 2), True),
     (RingmeterCard("r"), True), (phtml("x"), True), (SitesetupCard(), False), (EmptyCard(), False),
     (OnboardingCard("o", [OnboardingStep("t", Leaf("x"))]), True)],
)
def test_leaf_cards_list_themselves_when_named(card, listed):
    assert card.children() == ([card] if listed else [])


# ------------------------------------------------------------- onboarding --

def test_onboarding_steps():
    plain = OnboardingStep("#a", "Welcome")
    assert same_json(plain.to_dict(), {"target": "#a", "content": "Welcome", "showProgress": True,
                                       "showSkipButton": True, "placement": "auto", "title": None, "styles": {},
                                       "data": {"href": None}})
    assert plain.to_dict(True) == plain.to_dict(encode_json=False) == plain.to_dict()
    text = Text("Sub")
    assert OnboardingStep("#b", text).to_dict()["content"] is text
    styles = {"tooltip": {"color": "red"}}
    full = OnboardingStep("#c", Leaf("x"), "/help", False, False, "sideways", "Hi", styles)
    out = full.to_dict()
    assert same_json(out, {"target": "#c", "content": LEAF, "showProgress": False, "showSkipButton": False,
                           "placement": "sideways", "title": "Hi", "styles": styles, "data": {"href": "/help"}})
    assert out["styles"] is styles
    assert OnboardingStep("#a", "x").sxMap is not OnboardingStep("#a", "x").sxMap
    with pytest.raises(AttributeError):
        OnboardingStep("#d", None).to_dict()


def test_onboarding_card():
    leaf = Leaf("x")
    steps = [OnboardingStep("#1", leaf), OnboardingStep("#2", "two"), OnboardingStep("#3", leaf)]
    out = OnboardingCard("tour", steps, False, False).generate()
    assert [s["target"] for s in out["data"]["steps"]] == ["#1", "#2", "#3"]
    assert out["data"]["steps"][0]["content"] == out["data"]["steps"][2]["content"] == LEAF
    assert (out["data"]["continuous"], out["data"]["runNow"]) == (False, False)
    assert OnboardingCard("t", tuple(steps)).generate()["data"]["steps"] == out["data"]["steps"]
    with pytest.raises(TypeError):
        OnboardingCard("t", None).generate()


# ---------------------------------------------------------------- stream --

def test_stream_output():
    card = RTSPCard("cam")
    assert isinstance(card, OutputField) and not dataclasses.is_dataclass(card)
    assert card.sx == {} and card.sx is not RTSPCard("cam").sx
    style = {}
    styled = RTSPCard(name="cam", sx=style)
    assert styled.sx is style
    style["width"] = "100%"
    assert styled.generate()["data"]["sx"] == {"width": "100%"}
    assert card.set_output("rtsp://host/1") is None
    first, second = card.generate(), card.generate()
    assert first == second == {"card": "RTSPCard", "data": {"name": "cam", "src": "rtsp://host/1", "sx": {}}}
    assert first is not second and first["data"]["sx"] is second["data"]["sx"] is card.sx
    props = RTSPCard.Props("rtsp://x")
    card.set_output(props)
    assert card.src is props
    assert card.clear() is None
    assert card.generate() == {"card": "RTSPCard", "data": {"name": "cam", "src": None, "sx": {}}}
    assert card.children() == [card] and RTSPCard(None).children() == []
    with pytest.raises(TypeError):
        RTSPCard()
    with pytest.raises(TypeError):
        card.set_output(1, 2)


def test_every_card_json_encodes():
    leaf = Leaf("x")
    cards = [
        phtml("<p>"), ptext("t", name="n"), plink(leaf, "/"), pimage(PictureslotCard.pil2src(Image.new("RGB", (2, 2)))),
        plottie("a.json"), LazyCard(leaf), RingmeterCard("r"), ProgressCard("p"),
        LinkdialogCard("m", "k", {"a": leaf}), OnboardingCard("o", [OnboardingStep("#", leaf)]), RTSPCard("s"),
        SitesetupCard("T", "/f.ico", ["Inter"], ["LazyCard"], {"margin": 0}, "setup"), ClipboardCard("c", "v"),
        MarkdownCard("m", "u"), Leafstepper("l", 1, 2), CustomCard("c", leaf), EmptyCard(),
    ]
    for card in cards:
        assert json.loads(json.dumps(card.generate()))["card"]
