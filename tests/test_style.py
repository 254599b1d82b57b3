"""The card style vocabulary: the CSSProperties record and the QuorStyle theme registry."""

import collections
import dataclasses
import json
import typing

import pytest

from quorvel.fields import style
from quorvel.fields.style import CSSProperties, QuorStyle, QuorStyleComponent

PROPERTIES = [
    "display", "position", "top", "right", "bottom", "left", "width", "height", "maxWidth", "maxHeight",
    "minWidth", "minHeight", "margin", "padding", "flexDirection", "flexWrap", "justifyContent", "alignItems",
    "alignSelf", "gap", "rowGap", "columnGap", "overflow", "overflowX", "overflowY", "backgroundColor", "color",
    "fontSize", "fontWeight", "lineHeight", "textAlign", "border", "borderRadius", "boxShadow", "cursor", "zIndex",
]


# ------------------------------------------------------------ CSSProperties --

def test_css_record_fields_and_annotations():
    fields = dataclasses.fields(CSSProperties)
    assert [f.name for f in fields] == PROPERTIES
    assert all(f.default is None for f in fields)
    assert fields[0].type == "Optional[Literal['none', 'block', 'inline', 'inline-block', 'flex', 'grid']]"
    assert fields[28].type == "Optional[Union[int, Literal['normal', 'bold', 'lighter', 'bolder']]]"
    assert fields[35].type == "Optional[int]"
    # every annotation text resolves against the module's own names
    hints = typing.get_type_hints(CSSProperties)
    assert hints["zIndex"] == typing.Optional[int] and set(PROPERTIES) <= set(hints)
    assert issubclass(CSSProperties, style.DataClassJsonMixin)


def test_css_record_to_dict_and_json():
    empty = CSSProperties()
    assert empty.to_dict() == dict.fromkeys(PROPERTIES) and list(empty.to_dict()) == PROPERTIES

    one = CSSProperties(backgroundColor="#f8f8f8")
    out = one.to_dict()
    assert out["backgroundColor"] == "#f8f8f8" and list(out) == PROPERTIES
    assert [k for k, v in out.items() if v is not None] == ["backgroundColor"]
    assert json.loads(one.to_json()) == out

    # nothing enforces the literal sets or the types
    odd = CSSProperties(display="sticky", fontWeight=700, zIndex="top")
    assert odd.to_dict()["display"] == "sticky" and odd.to_dict()["fontWeight"] == 700
    assert odd.to_dict()["zIndex"] == "top"

    assert CSSProperties("flex").display == "flex"
    assert CSSProperties.from_dict({"display": "grid", "zIndex": 3}) == CSSProperties("grid", zIndex=3)
    assert CSSProperties.from_json(one.to_json()) == one


def test_css_record_equality_and_hashing():
    assert CSSProperties(color="red", gap="1px") == CSSProperties(color="red", gap="1px")
    assert CSSProperties(color="red") != CSSProperties(color="blue")
    with pytest.raises(TypeError, match="unhashable"):
        hash(CSSProperties())
    assert repr(CSSProperties(color="red")).startswith("CSSProperties(display=None, ")


# --------------------------------------------------------------- QuorStyle --

@pytest.fixture
def cards():
    """Two card classes with markers, registered, and a subclass that is not."""

    class Nav:
        cardName = "Nav"
        root = QuorStyleComponent()
        title = QuorStyleComponent()
        _private = QuorStyleComponent()
        other = {"not": "a marker"}

        def method(self):
            pass

    class Footer:
        cardName = "Footer"
        body = QuorStyleComponent()

    QuorStyle.register(Nav)
    QuorStyle.register(Footer)
    return Nav, Footer


def test_marker_class():
    marker = QuorStyleComponent()
    assert QuorStyleComponent.__annotations__ == {"name": "str", "cardName": "str"}
    assert not hasattr(marker, "name") and not hasattr(marker, "cardName")
    assert QuorStyleComponent.__doc__ is None and QuorStyle.__doc__ is None
    # identity equality: distinct markers are distinct keys
    assert marker != QuorStyleComponent() and len({marker: 1, QuorStyleComponent(): 2}) == 2


def test_style_components_listing(cards):
    Nav, _ = cards
    nav = Nav()
    nav.extra = QuorStyleComponent()
    nav.bound = nav.method  # a bound method is left out like the plain function
    setattr(nav, "\udc80", QuorStyleComponent())  # any text names an attribute
    setattr(nav, "_\udc80", QuorStyleComponent())

    class Wide(Nav):
        a_first = QuorStyleComponent()

    assert QuorStyle.get_style_components(Nav) == [("root", Nav.root), ("title", Nav.title)]
    assert [n for n, _ in QuorStyle.get_style_components(nav)] == ["extra", "root", "title", "\udc80"]
    # inherited markers are listed, sorted by attribute name
    assert [n for n, _ in QuorStyle.get_style_components(Wide)] == ["a_first", "root", "title"]
    assert QuorStyle.get_style_components(object()) == []


def test_register_labels_markers(cards):
    Nav, Footer = cards
    assert (Nav.root.cardName, Nav.root.name, Nav.title.name) == ("Nav", "root", "title")
    assert not hasattr(Nav._private, "name")
    assert QuorStyle.register(Footer) is None

    # registering a subclass relabels the inherited (shared) markers
    class Sub(Nav):
        cardName = "Sub"

    QuorStyle.register(Sub)
    assert Nav.root.cardName == "Sub"
    theme = QuorStyle({Nav.root: {"color": "red"}}).to_dict()
    assert dict(theme) == {"Sub": {"root": {"color": "red"}}}

    # an object without cardName fails at its first marker, before any change
    class Nameless:
        a = QuorStyleComponent()
        b = QuorStyleComponent()

    with pytest.raises(AttributeError, match="cardName"):
        QuorStyle.register(Nameless)
    assert not hasattr(Nameless.a, "cardName") and not hasattr(Nameless.b, "cardName")

    class Plain:  # no markers: nothing is read
        pass

    assert QuorStyle.register(Plain) is None


def test_register_uses_the_subclass_listing(cards):
    Nav, _ = cards
    seen = []

    class OnlyTitles(QuorStyle):
        @staticmethod
        def get_style_components(field):
            seen.append(field)
            return [("heading", field.title)]

    OnlyTitles.register(Nav)
    assert seen == [Nav] and Nav.title.name == "heading" and Nav.root.name == "root"


def test_theme_is_built_by_card_and_part(cards):
    Nav, Footer = cards
    red, bold, later = {"color": "red"}, {"fontWeight": "bold"}, {"color": "blue"}
    twin = QuorStyleComponent()
    twin.cardName, twin.name = "Nav", "root"

    q = QuorStyle({Nav.root: red, Nav.title: bold, Footer.body: {}, twin: later})
    theme = q.to_dict()
    assert theme is q.theme and isinstance(theme, collections.defaultdict)
    # one entry per card; the later of two equal labels wins; styles not copied
    assert dict(theme) == {"Nav": {"root": later, "title": bold}, "Footer": {"body": {}}}
    assert theme["Nav"]["title"] is bold
    assert list(theme) == ["Nav", "Footer"] and list(theme["Nav"]) == ["root", "title"]

    # reading an absent card adds an empty entry
    assert theme["Missing"] == {} and "Missing" in q.to_dict()

    empty = QuorStyle({})
    assert empty.to_dict() == {} and empty.theme is not QuorStyle({}).theme


@pytest.mark.parametrize(
    "styles, got, note",
    [
        (None, "NoneType", False),
        ([], "list", False),
        (collections.OrderedDict(), "collections.OrderedDict", True),
        (collections.defaultdict(dict), "collections.defaultdict", True),
    ],
)
def test_theme_takes_exactly_a_dict(styles, got, note):
    with pytest.raises(TypeError) as e:
        QuorStyle(styles)
    assert str(e.value) == f"Argument 'styles' has incorrect type (expected dict, got {got})"
    assert bool(getattr(e.value, "__notes__", None)) is note


def test_unregistered_marker_fails_the_theme():
    with pytest.raises(AttributeError, match="cardName"):
        QuorStyle({QuorStyleComponent(): {}})
