"""Container cards: drawer, split pane, floating button, success badge, table
and node-graph board."""

import dataclasses
import inspect
import json
import subprocess
import sys
import typing
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np
import pandas as pd
import pytest

import quorvel
from childenv import child_env

from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.donebadge import Donebadge
from quorvel.fields.containers.drawer import DrawerCard
from quorvel.fields.containers.fab import FABCard
from quorvel.fields.containers.nodeboard import Edge, Handle, Node, NodeboardCard, NodeType, Position
from quorvel.fields.containers.splitpane import SplitpaneCard
from quorvel.fields.containers.table import TableCard, process_cell

# Where the package under test is imported from (src/ in development, the
# installed copy under the test command).
SRC = Path(quorvel.__file__).resolve().parents[1]


@dataclass
class Leaf(Card):
    name: Optional[str] = None
    cleared: int = 0
    renders: int = 0

    def generate(self):
        self.renders += 1
        return {"card": "Leaf", "data": {"name": self.name}}

    def clear(self):
        self.cleared += 1


def leaf_json(name=None):
    return {"card": "Leaf", "data": {"name": name}}


def assert_same_layout(out, expected):
    """Equal, with every dictionary's keys in the same order."""
    assert out == expected
    if isinstance(expected, dict):
        assert list(out) == list(expected)
        for key in expected:
            assert_same_layout(out[key], expected[key])
    elif isinstance(expected, list):
        for got, want in zip(out, expected):
            assert_same_layout(got, want)


# ------------------------------------------------------------- card objects --

FLAGS = {"useSocketioSupport": False, "useCentrifugeSupport": False, "useMittSupport": False,
         "centrifugeChannel": None}


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: DrawerCard("d", Leaf("x")),
         {"card": "DrawerCard", "content": leaf_json("x"),
          "data": {"name": "d", "title": None, "icon": None, "iconPosition": "start", "anchor": "left",
                   "size": "md", "sx": {}}}),
        (lambda: DrawerCard("d", Leaf(), "T", "menu", "end", "top", "huge", {"w": 1}),
         {"card": "DrawerCard", "content": leaf_json(),
          "data": {"name": "d", "title": "T", "icon": "menu", "iconPosition": "end", "anchor": "top",
                   "size": "huge", "sx": {"w": 1}}}),
        (lambda: SplitpaneCard("s", Leaf("u"), Leaf("b")),
         {"card": "SplitpaneCard",
          "data": {"name": "s", "upperContent": leaf_json("u"), "bottomContent": leaf_json("b"), "sx": {}}}),
        (lambda: FABCard([Leaf("a"), Leaf("b")]),
         {"card": "FABCard", "content": [leaf_json("a"), leaf_json("b")],
          "data": {"name": None, "position": "bottom-left", "positionPadding": 16, "iconUrl": None,
                   "sxMap": {"button": {}, "content": {}, "container": {}}}}),
        (lambda: FABCard((), "middle", "2em", "/i.png", {}, "f"),
         {"card": "FABCard", "content": [],
          "data": {"name": "f", "position": "middle", "positionPadding": "2em", "iconUrl": "/i.png", "sxMap": {}}}),
        (lambda: Donebadge("ok"), {"card": "Donebadge", "data": {"name": "ok", "message": None, "sx": {}}}),
        (lambda: Donebadge("ok", message=["not", "text"]),
         {"card": "Donebadge", "data": {"name": "ok", "message": ["not", "text"], "sx": {}}}),
        (lambda: TableCard("t"),
         {"card": "TableCard", "data": {"name": "t", "headers": [], "rows": [], "rowUrls": [], "sx": {}, "sxMap": {},
                                        **FLAGS}}),
        (lambda: TableCard("t", [["h", Leaf("c")]], [["a"], []], ["/a", None], {"x": 1}, {"row": {}},
                           True, False, True, "ch"),
         {"card": "TableCard",
          "data": {"name": "t", "headers": [["h", leaf_json("c")]], "rows": [["a"], []], "rowUrls": ["/a", None],
                   "sx": {"x": 1}, "sxMap": {"row": {}}, "useSocketioSupport": True,
                   "useCentrifugeSupport": False, "useMittSupport": True, "centrifugeChannel": "ch"}}),
        (lambda: NodeboardCard("b"),
         {"card": "NodeboardCard",
          "data": {"name": "b", "sx": {}, "nodePrefix": "b", "nodeTypes": {}, "nodes": [], "edges": [],
                   "preventCycles": False, "subtypeColors": {}, "snapGrid": (60, 60)}}),
    ],
)
def test_card_json_keys_and_order(make, expected):
    card = make()
    out = card.generate()
    assert_same_layout(out, expected)
    assert card.generate() is not out
    json.dumps(out)


@pytest.mark.parametrize(
    "cls, fields",
    [
        (DrawerCard, [("name", "str"), ("child", "Card"), ("title", "Optional[str]"), ("icon", "Optional[str]"),
                      ("iconPosition", "Literal['start', 'end']"),
                      ("anchor", "Literal['left', 'right', 'top', 'bottom']"),
                      ("size", "Literal['sm', 'md', 'lg']"), ("sx", "dict")]),
        (SplitpaneCard, [("name", "str"), ("upperContent", "Card"), ("bottomContent", "Card"), ("sx", "dict")]),
        (FABCard, [("fields", "List[Card]"),
                   ("position", "Literal['top-left', 'top-right', 'bottom-left', 'bottom-right']"),
                   ("position_padding", "int | str"), ("icon_url", "Optional[str]"),
                   ("sx_map", "Dict[Literal['button', 'content', 'container'], Any]"), ("name", "Optional[str]")]),
        (Donebadge, [("name", "str"), ("message", "str"), ("sx", "dict")]),
        (TableCard, [("name", "str"), ("headers", "List[List[str | Card]]"), ("rows", "List[List[str | Card]]"),
                     ("row_urls", "List[Optional[str]]"), ("sx", "Dict"),
                     ("sxMap", "Dict[Literal['row', 'cell', 'table'], Any]"), ("use_socketio_support", "bool"),
                     ("use_centrifuge_support", "bool"), ("use_mitt_support", "bool"),
                     ("centrifuge_channel", "Optional[str]")]),
        (NodeboardCard, [("name", "str"), ("node_prefix", "Optional[str]"), ("sx", "Dict"),
                         ("node_types", "Dict[str, NodeType]"), ("nodes", "List[Node]"), ("edges", "List[Edge]"),
                         ("prevent_cycles", "bool"), ("subtype_colors", "Dict[str, str]"),
                         ("span_grid", "Tuple[int, int]")]),
    ],
)
def test_record_fields_and_fresh_defaults(cls, fields):
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == fields
    assert typing.get_type_hints(cls)  # the annotation texts resolve in the card's module
    required = [f.name for f in dataclasses.fields(cls)
                if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING]
    with pytest.raises(TypeError, match="missing %d required positional argument" % len(required)):
        cls()
    args = [Leaf() if name != "name" else "n" for name in required]
    a, b = cls(*args), cls(*args)
    mutable = [f.name for f in dataclasses.fields(cls) if f.default_factory is not dataclasses.MISSING]
    assert mutable
    for name in mutable:
        assert getattr(a, name) is not getattr(b, name)
    assert a == b and cls.__hash__ is None
    assert repr(a).startswith(cls.__name__ + "(")


def test_fab_style_map_inner_dictionaries_are_fresh():
    a, b = FABCard([]), FABCard([])
    a.sx_map["button"]["color"] = "red"
    assert b.sx_map == {"button": {}, "content": {}, "container": {}}
    assert a.generate()["data"]["sxMap"] is a.sx_map


def test_donebadge_keeps_what_it_is_given():
    badge = Donebadge("b", message="done")
    assert (badge.name, badge.message, badge.sx) == ("b", "done", {})
    assert Donebadge("b").message is None


# ----------------------------------------------------- contained cards --

def test_fab_walks_its_fields_on_every_call():
    a, b = Leaf("a"), Leaf("b")
    fab = FABCard([a, b, a])
    assert fab.generate()["content"] == [leaf_json("a"), leaf_json("b"), leaf_json("a")]
    assert a.renders == 2
    fab.fields.append(Leaf("c"))
    assert len(fab.generate()["content"]) == 4

    once = FABCard(iter([a]))
    assert once.generate()["content"] == [leaf_json("a")]
    assert once.generate()["content"] == []
    with pytest.raises(TypeError, match="not iterable"):
        FABCard(5).generate()
    with pytest.raises(AttributeError, match="generate"):
        FABCard([a, object()]).generate()


def test_split_pane_renders_both_parts_in_order():
    leaf = Leaf("x")
    pane = SplitpaneCard("s", leaf, leaf)
    assert pane.generate()["data"]["upperContent"] == pane.generate()["data"]["bottomContent"]
    assert leaf.renders == 4

    class Broken(Card):
        def generate(self):
            raise ValueError("upper failed")

    lower = Leaf()
    with pytest.raises(ValueError, match="upper failed"):
        SplitpaneCard("s", Broken(), lower).generate()
    assert lower.renders == 0


def test_children_and_clear_follow_the_base():
    leaf, other = Leaf("x"), Leaf()
    drawer = DrawerCard("d", leaf)
    pane = SplitpaneCard("", leaf, other)
    fab = FABCard([leaf, drawer])
    badge = Donebadge("ok")
    board = NodeboardCard("b", node_types={"t": NodeType(Leaf("inside"))})
    assert drawer.children() == [drawer, leaf]
    assert pane.children() == [pane, leaf]  # an empty name is a name
    assert fab.children() == [leaf, drawer, leaf]
    named = FABCard([leaf], name="f")
    assert named.children() == [named, leaf]
    assert badge.children() == [badge]
    assert board.children() == [board]
    table = TableCard("t")
    assert table.children() == [table]
    for card in (drawer, pane, fab):
        assert card.clear() is None
    assert leaf.cleared == 4 and other.cleared == 1  # the button reaches it twice, once through the drawer
    assert drawer.child is leaf and fab.fields == [leaf, drawer]


# -------------------------------------------------------------------- table --

def test_table_renders_cells_each_time():
    cell = Leaf("c")
    table = TableCard("t", headers=[[type("Text", (str,), {})("h")]], rows=[["a", cell], [cell]])
    first = table.generate()["data"]
    cell.name = "changed"
    second = table.generate()["data"]
    assert first["rows"] == [["a", leaf_json("c")], [leaf_json("c")]]
    assert second["rows"] == [["a", leaf_json("changed")], [leaf_json("changed")]]
    assert second["headers"] == [["h"]] and second["rows"] is not table.rows
    assert second["rowUrls"] is table.row_urls and second["sxMap"] is table.sxMap
    with pytest.raises(AttributeError, match="generate"):
        TableCard("t", rows=[[1.5]]).generate()


class Recording(TableCard):
    """A table whose create_event records how it was called."""

    def create_event(self, *args):
        self.__dict__.setdefault("calls", []).append(args)
        return ("event",) + args


@pytest.mark.parametrize(
    "call, name, payload",
    [
        (lambda t: t.create_add_row_event(["a", Leaf("c")]), "addrow", {"row": ["a", leaf_json("c")], "url": None}),
        (lambda t: t.create_add_row_event([], url="/u"), "addrow", {"row": [], "url": "/u"}),
        (lambda t: t.create_insert_row_event(2, ["a"], "/u"), "insertrow", {"row": ["a"], "url": "/u", "idx": 2}),
        (lambda t: t.create_insert_row_event(2.9, []), "insertrow", {"row": [], "url": None, "idx": 2}),
        (lambda t: t.create_insert_row_event(-2.9, []), "insertrow", {"row": [], "url": None, "idx": -2}),
        (lambda t: t.create_del_row_event(2.9), "delrow", {"idx": 2}),
        (lambda t: t.create_del_row_event(True), "delrow", {"idx": 1}),
        (lambda t: t.create_del_row_event(np.int64(7)), "delrow", {"idx": 7}),
    ],
)
def test_table_event_payloads(call, name, payload):
    table = Recording("t", rows=[["r"]])
    event = call(table)
    assert event == ("event", name, payload)
    assert_same_layout(event[2], payload)
    if "idx" in payload:
        assert type(event[2]["idx"]) is int
    assert table.calls == [(name, payload)]
    assert table.rows == [["r"]] and table.row_urls == []
    # the base's envelope
    assert TableCard("t").create_del_row_event(1) == {"event": "delrow", "data": {"idx": 1}}


def test_table_clear_event_and_listed_events():
    table = Recording("t")
    assert table.create_clear_event() == ("event", "clear")
    assert table.calls == [("clear",)]
    events = table.get_supported_events()
    assert events == ["addrow", "insertrow", "delrow"] and events is not table.get_supported_events()


class Row(list):
    pass


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.create_del_row_event("2"), "Argument 'idx' has incorrect type (expected int, got str)"),
        (lambda t: t.create_add_row_event(("a",)), "Argument 'row' has incorrect type (expected list, got tuple)"),
        (lambda t: t.create_add_row_event(Row()), "Argument 'row' has incorrect type (expected list, got Row)"),
        (lambda t: t.create_add_row_event([], 3), "Argument 'url' has incorrect type (expected str, got int)"),
        (lambda t: t.create_add_row_event([], Text("/u")), "Argument 'url' has incorrect type (expected str, got Text)"),
        # tested in parameter order: idx, then row, then url
        (lambda t: t.create_insert_row_event("1", (), 3), "Argument 'idx' has incorrect type (expected int, got str)"),
        (lambda t: t.create_insert_row_event(1, (), 3), "Argument 'row' has incorrect type (expected list, got tuple)"),
        (lambda t: t.create_add_row_event((), 3), "Argument 'row' has incorrect type (expected list, got tuple)"),
        (lambda t: t.create_insert_row_event(None, []), "Argument 'idx' has incorrect type (expected int, got NoneType)"),
        (lambda t: t.set_df(pd.DataFrame(), 1), "Argument 'column_with_urls' has incorrect type (expected str, got int)"),
        (lambda t: t.set_df(pd.DataFrame({"u": []}), Text("u")),
         "Argument 'column_with_urls' has incorrect type (expected str, got Text)"),
    ],
)
def test_table_argument_types(call, message):
    table = Recording("t")
    with pytest.raises(TypeError) as error:
        call(table)
    assert str(error.value) == message
    assert "calls" not in table.__dict__ and table.headers == []


def test_table_method_signatures():
    assert str(inspect.signature(TableCard.set_df)) == (
        "(self, df: \"'pd.DataFrame'\", column_with_urls: 'Optional[str]' = None)")
    assert str(inspect.signature(TableCard.create_insert_row_event)) == (
        "(self, idx: 'int', row: 'List[str | Card]', url: 'Optional[str]' = None)")
    assert str(inspect.signature(process_cell)) == "(value)"


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, None, "a", [2]], ["1", "", "a", ["2"]]),
        (np.int32(5), "5"), (np.int64(-3), "-3"), (True, "True"), (30, "30"),
        (None, ""), (np.nan, ""), (pd.NaT, ""), (pd.NA, ""), (np.float32("nan"), ""),
        ("text", "text"), (1.5, 1.5), ([], []),
    ],
)
def test_process_cell(value, expected):
    got = process_cell(value)
    assert got == expected and type(got) is type(expected)


def test_process_cell_keeps_cards_and_array_likes():
    card, array = Leaf(), np.array([1.0, np.nan])
    assert process_cell(card) is card
    assert process_cell(array) is array  # not "missing": the test is for single values
    assert process_cell((None,)) == (None,)


def frame_with_everything():
    return pd.DataFrame(
        {
            "name": ["a", None, "c"],
            "age": np.array([30, 41, 52], dtype=np.int64),
            "small": np.array([1, 2, 3], dtype=np.int8),
            "ok": [True, False, True],
            "score": [0.5, np.nan, 2.0],
            "f32": np.array([0.1, 0.2, 0.3], dtype=np.float32),
            "when": pd.to_datetime(["2024-01-02 00:00:00", None, "2024-03-04 05:06:07"]),
            "nullable": pd.array([1, None, 3], dtype="Int64"),
            "bits": [np.array([1, 2]), [1, None], (1, 2)],
            7: ["x", "y", "z"],
            "url": ["/a", None, np.nan],
        }
    )


def test_set_df_converts_every_value_to_a_renderable_cell():
    df = frame_with_everything()
    before = df.copy(deep=True)
    table = TableCard("t")
    assert table.set_df(df) is None
    assert table.headers == [["name", "age", "small", "ok", "score", "f32", "when", "nullable", "bits", "7", "url"]]
    assert table.rows == [
        ["a", "30", "1", "True", "0.5", "0.1", "2024-01-02 00:00:00", "1", "[1 2]", "x", "/a"],
        ["", "41", "2", "False", "", "0.2", "", "", "[1, None]", "y", ""],
        ["c", "52", "3", "True", "2.0", "0.3", "2024-03-04 05:06:07", "3", "(1, 2)", "z", ""],
    ]
    assert table.row_urls == [None, None, None]
    assert df.equals(before) and list(df.columns) == list(before.columns)
    json.dumps(table.generate(), allow_nan=False)


def test_set_df_url_column_and_reindexed_frames():
    df = frame_with_everything()
    filtered = df[df["name"] != "a"]  # index 1, 2
    table = TableCard("t")
    table.set_df(filtered, column_with_urls="url")
    assert "url" not in table.headers[0] and len(table.headers[0]) == 10
    assert [row[0] for row in table.rows] == ["", "c"]
    assert all(len(row) == 10 for row in table.rows)
    assert table.row_urls == [None, None]  # a missing link is no link

    shuffled = pd.DataFrame({"v": [10, 20, 30], "u": ["/x", "/y", "/z"]}, index=[2, 0, 1])
    table.set_df(shuffled, "u")
    assert table.rows == [["10"], ["20"], ["30"]] and table.row_urls == ["/x", "/y", "/z"]

    labelled = pd.DataFrame({"v": [1, 2]}, index=["r1", "r2"])
    table.set_df(labelled)
    assert table.rows == [["1"], ["2"]] and table.row_urls == [None, None]

    repeated = pd.DataFrame([[1, 2]], columns=["a", "a"])
    table.set_df(repeated)
    assert table.headers == [["a", "a"]] and table.rows == [["1", "2"]]
    json.dumps(table.generate(), allow_nan=False)


def test_set_df_multiindex_and_empty_frames():
    columns = pd.MultiIndex.from_tuples([("A", "x"), ("A", "y"), ("B", "x"), (2024, 1.5)])
    table = TableCard("t")
    table.set_df(pd.DataFrame([[1, 2, 3, 4]], columns=columns))
    assert table.headers == [["A", "B", "2024"], ["x", "y", "1.5"]]
    assert table.rows == [["1", "2", "3", "4"]] and table.row_urls == [None]
    json.dumps(table.generate(), allow_nan=False)

    table.set_df(pd.DataFrame(columns=columns[:3]))
    assert (table.headers, table.rows, table.row_urls) == ([["A", "B"], ["x", "y"]], [], [])
    table.set_df(pd.DataFrame({"a": [], "u": []}), "u")
    assert (table.headers, table.rows, table.row_urls) == ([["a"]], [], [])


def test_set_df_keeps_cards_in_cells():
    card = Leaf("in-frame")
    table = TableCard("t")
    table.set_df(pd.DataFrame({"c": [card, "text"]}))
    assert table.rows == [[card], ["text"]] and table.rows[0][0] is card
    assert table.generate()["data"]["rows"][0] == [leaf_json("in-frame")]


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


@pytest.mark.parametrize(
    "df, column, error",
    [
        (pd.DataFrame({"a": [1]}), "missing", KeyError),
        (pd.DataFrame({"a": [1, Unprintable()]}), None, RuntimeError),
        (pd.DataFrame({"a": [1], "u": [Unprintable()]}), "u", RuntimeError),
        ("not a frame", None, AttributeError),
    ],
)
def test_set_df_failure_leaves_the_card_unchanged(df, column, error):
    table = TableCard("t", [["h"]], [["r"]], ["/r"])
    with pytest.raises(error):
        table.set_df(df, column)
    assert (table.headers, table.rows, table.row_urls) == ([["h"]], [["r"]], ["/r"])


def test_table_module_loads_without_numpy_and_pandas():
    code = """
import sys
sys.modules["numpy"] = None
sys.modules["pandas"] = None
import quorvel.fields.containers.table as t
assert not hasattr(t, "np") and not hasattr(t, "pd")
assert t.process_cell([]) == []
try:
    t.process_cell(1)
except NameError as e:
    assert "'pd'" in str(e)
else:
    raise AssertionError("no NameError")
card = t.TableCard("t", rows=[["a"]])
assert card.generate()["data"]["rows"] == [["a"]]
assert card.create_del_row_event(1) == {"event": "delrow", "data": {"idx": 1}}
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], env=child_env(PYTHONPATH=str(SRC)), capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


# --------------------------------------------------------------- node board --

GRAPH = {
    "nodes": [{"id": "n1", "type": "t", "position": {"x": 1.5, "y": 2}, "data": {"handles": [{"id": "h"}]},
               "selected": True}],
    "edges": [{"id": "e1", "source": "n1", "sourceHandle": "h", "target": "n2", "targetHandle": "g",
               "style": {"stroke": "red"}}],
}


def test_node_board_parse():
    board = NodeboardCard("b")
    assert str(inspect.signature(board.parse)) == "(data)"
    assert board.parse('{"nodes": [], "edges": []}') == {"nodes": [], "edges": []}
    posted = {"nodes": GRAPH["nodes"][0]["data"]}
    result = board.parse(json.dumps(GRAPH).encode())
    assert list(result) == ["nodes", "edges"]
    (node,), (edge,) = result["nodes"], result["edges"]
    assert node == Node("n1", "t", Position(1.5, 2), posted["nodes"])
    assert node.get_handles() == [{"id": "h"}]
    assert edge == Edge("e1", "n1", "h", "n2", "g") and edge.style == {}
    assert board.nodes == [] and board.edges == []


@pytest.mark.parametrize(
    "posted, error, message",
    [
        ({"nodes": [{"id": "n"}]}, KeyError, "'edges'"),  # looked up before any node is built
        ({"edges": []}, KeyError, "'nodes'"),
        ({"nodes": [{"id": "n", "type": "t", "position": {"x": 0, "y": 0}}], "edges": []}, KeyError, "'data'"),
        ({"nodes": [], "edges": [{"id": "e", "source": "a", "target": "b"}]}, KeyError, "'sourceHandle'"),
        ({"nodes": [{"id": "n", "type": "t", "position": None, "data": {}}], "edges": []}, TypeError,
         "quorvel.fields.containers.nodeboard.Position() argument after ** must be a mapping, not NoneType"),
        ({"nodes": [{"id": "n", "type": "t", "position": {"x": 0}, "data": {}}], "edges": []}, TypeError,
         "Position.__init__() missing 1 required positional argument: 'y'"),
    ],
)
def test_node_board_parse_errors(posted, error, message):
    with pytest.raises(error) as e:
        NodeboardCard("b").parse(json.dumps(posted))
    assert str(e.value) == message


def test_node_board_parse_refuses_non_json():
    board = NodeboardCard("b")
    with pytest.raises(json.JSONDecodeError):
        board.parse("{nodes")
    with pytest.raises(TypeError, match="must be str, bytes or bytearray, not dict"):
        board.parse({})


def test_node_board_generate_with_node_types_nodes_and_edges():
    handle = Handle("h1", "source")
    node_type = NodeType(BoxCard(Leaf("inner")), [handle], can_add_right_handles="only_target")
    node = Node("n1", "t", Position(3, 4))
    handles = [Handle("h2", "target", "data", "right", True)]
    assert node.set_handles(handles) is None and node.get_handles() is handles
    board = NodeboardCard("b", "pre", {"h": 1}, {"t": node_type}, [node], [Edge("e", "n1", "h1", "n2", "h2")],
                          True, {"data": "#f00"}, (10, 20))
    handle_json = {"id": "h1", "type": "source", "subtype": "default", "position": "left", "isEditable": False,
                   "isDeletable": False}
    type_json = {"content": BoxCard(Leaf("inner")).generate(), "handles": [handle_json],
                 "canAddLeftHandles": "none", "canAddRightHandles": "only_target", "canAddTopHandles": "none",
                 "canAddBottomHandles": "none"}
    expected = {
        "card": "NodeboardCard",
        "data": {
            "name": "b", "sx": {"h": 1}, "nodePrefix": "pre", "nodeTypes": {"t": type_json},
            "nodes": [{"id": "n1", "type": "t", "position": {"x": 3, "y": 4},
                       "data": {"handles": [{"id": "h2", "type": "target", "subtype": "data", "position": "right",
                                             "isEditable": True, "isDeletable": False}]}}],
            "edges": [{"id": "e", "source": "n1", "sourceHandle": "h1", "target": "n2", "targetHandle": "h2",
                       "style": {}}],
            "preventCycles": True, "subtypeColors": {"data": "#f00"}, "snapGrid": (10, 20),
        },
    }
    out = board.generate()
    assert_same_layout(out, expected)
    assert json.loads(json.dumps(out))["data"]["snapGrid"] == [10, 20]
    assert_same_layout(node_type.to_dict(), type_json)
    assert node_type.to_dict(encode_json=True) == node_type.to_dict()
    assert str(inspect.signature(NodeType.to_dict)) == "(self, encode_json=False) -> 'Dict[str, Json]'"
    with pytest.raises(AttributeError):
        NodeboardCard("b", node_types=None).generate()


def test_node_records():
    assert Position(12.5, "y").to_dict() == {"x": 12.5, "y": "y"}
    node = Node("n", "t", Position(0, 0))
    assert node.get_handles() is None and node.data == {} and node.data is not Node("n", "t", None).data
    for bad in ((), Row(), None):
        with pytest.raises(TypeError, match="Argument 'handles' has incorrect type"):
            node.set_handles(bad)
    assert node.data == {}
    assert Handle.from_dict({"id": "h", "type": "source", "isEditable": True}).is_editable is True


def test_node_prefix_is_settled_at_construction():
    board = NodeboardCard("b")
    board.name = "renamed"
    assert board.node_prefix == "b" and board.generate()["data"]["nodePrefix"] == "b"
    assert NodeboardCard("b", "").node_prefix == ""
    assert NodeboardCard(name="b", node_prefix="p").node_prefix == "p"
    assert NodeboardCard("a").span_grid is NodeboardCard("b").span_grid
