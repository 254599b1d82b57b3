"""Linework: the document (construction, body, viewport, copies, trees, files),
transform parsing, the lazy tree walks and the content bounds."""

import copy
import gc
import json
import pathlib
import subprocess
import sys
import weakref
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from childenv import child_env
from quorvel.hub.svgpil import Linework as lw
from quorvel.hub.svgpil.Linework import Linework

NS = 'xmlns="http://www.w3.org/2000/svg"'
BLANK = '\n<svg width="100" height="100" viewBox="0 0 100 100" fill="none">\n</svg>\n'


def drawing(body, size=(100, 100)):
    image = lw.new(size)
    image.set_svg_body_content(body)
    return image


# ---------------------------------------------------------------- document --


@pytest.mark.parametrize(
    "text, held",
    [
        (f'<?xml version="1.0" encoding="UTF-8"?>\n<svg {NS} width="1"/>', '<svg width="1"/>'),
        # two declarations: the second stays
        ('<?xml version="1.0"?><?xml version="1.0"?><svg/>', '<?xml version="1.0"?><svg/>'),
        # a CR LF after the declaration stays whole
        ('<?xml version="1.0"?>\r\n<svg/>', "\r\n<svg/>"),
        # a prefixed declaration stays; the first double-quoted default one further down goes
        (f'<svg xmlns:x="urn:x"><svg {NS}/></svg>', '<svg xmlns:x="urn:x"><svg/></svg>'),
        ("<svg xmlns='http://www.w3.org/2000/svg'/>", "<svg xmlns='http://www.w3.org/2000/svg'/>"),
        (f'  <!-- c --><svg\t{NS}/>', "  <!-- c --><svg/>"),
        # any whitespace before xmlns, as the interpreter sees whitespace
        (f"<svg\u3000{NS}/>", "<svg/>"),
        ("<?xml>", "<?xml>"),
        ("not xml at all", "not xml at all"),
    ],
)
def test_construction_normalises_the_text(text, held):
    assert Linework(text).svg_content == held
    assert Linework(svg_content=text).svg_content == held


@pytest.mark.parametrize("value", [b"<svg/>", 12, None])
def test_construction_needs_text(value):
    with pytest.raises(TypeError):
        Linework(value)


@pytest.mark.parametrize(
    "size, text",
    [
        ((100, 100), BLANK),
        ((100.0, 50), '\n<svg width="100.0" height="50" viewBox="0 0 100.0 50" fill="none">\n</svg>\n'),
        (("10mm", "5mm"), '\n<svg width="10mm" height="5mm" viewBox="0 0 10mm 5mm" fill="none">\n</svg>\n'),
        ([1e-05, np.float64(2.5)], '\n<svg width="1e-05" height="2.5" viewBox="0 0 1e-05 2.5" fill="none">\n</svg>\n'),
    ],
)
def test_new_writes_number_text(size, text):
    image = lw.new(size)
    assert type(image) is Linework and image.svg_content == text


def test_new_needs_two_items():
    with pytest.raises(IndexError):
        lw.new((1,))


@pytest.mark.parametrize(
    "text, body",
    [
        (BLANK, "\n"),
        ('<?xml version="1.0"?>\n<?xml a?>  <svg a="1">x<g/>y</svg> tail', "x<g/>y"),
        ("<svg><svg>in</svg></svg>", "<svg>in</svg>"),
        ("<g>no root tag</g>", "<g>no root tag</g>"),
        ("<svg>never closed", "never closed"),
    ],
)
def test_body(text, body):
    image = Linework("")
    image.svg_content = text
    assert image.get_svg_body_content() == body


def test_set_body_replaces_in_place():
    image = lw.new((100, 100))
    assert image.set_svg_body_content("<rect/>") is None
    assert image.svg_content == '<svg width="100" height="100" viewBox="0 0 100 100" fill="none"><rect/></svg>'
    image.set_svg_body_content(12)
    assert image.svg_content.endswith(">12</svg>")


@pytest.mark.parametrize("text", ["<g><svg/></g>", "", "  <!-- c --><svg/>", "<svgx"])
def test_set_body_refuses_a_text_without_an_svg_start_tag(text):
    image = Linework("")
    image.svg_content = text
    with pytest.raises(ValueError, match=r"^Invalid SVG content: Missing <svg> tag$"):
        image.set_svg_body_content("<rect/>")
    assert image.svg_content == text


@pytest.mark.parametrize(
    "root, viewbox",
    [
        ('viewBox="0 0 100 50"', [0.0, 0.0, 100.0, 50.0]),
        ('viewBox="0,0,100,50"', [0.0, 0.0, 100.0, 50.0]),
        ('viewBox=" 0, 0, 100, 50"', [0.0, 0.0, 100.0, 50.0]),
        ('viewBox="1 2 3"', [1.0, 2.0, 3.0]),
        ('width="200"', [0, 0, 200.0, 100.0]),
        ('viewBox="" height="7"', [0, 0, 100.0, 7.0]),
        ('viewBox="0\u00a00\t1e3\n+2"', [0.0, 0.0, 1000.0, 2.0]),
    ],
)
def test_viewbox_and_size(root, viewbox):
    image = Linework(f"<svg {root}/>")
    got = image.viewbox
    assert got == viewbox and [type(v) for v in got] == [type(v) for v in viewbox]
    assert image.size == viewbox[2:]


@pytest.mark.parametrize("root", ['viewBox="0 0,100 50"', 'width="100px"', 'height="50%"'])
def test_viewbox_refuses_units(root):
    with pytest.raises(ValueError, match="could not convert string to float"):
        Linework(f"<svg {root}/>").viewbox


def test_copies_are_plain_images_of_the_same_text():
    class Sub(Linework):
        pass

    image = Sub(BLANK)
    for twin in (image.copy(), copy.copy(image), copy.deepcopy(image)):
        assert type(twin) is Linework and twin is not image and twin.svg_content == image.svg_content
    # a copy runs the construction step again
    image.svg_content = f'<svg {NS}/>'
    assert image.copy().svg_content == "<svg/>"


def test_copy_protocol_uses_an_overridden_copy():
    class Sub(Linework):
        def copy(self):
            return "mine"

    assert copy.copy(Sub("<svg/>")) == "mine" and copy.deepcopy(Sub("<svg/>")) == "mine"


def test_kept_documents_are_bounded_by_what_they_hold():
    # The documents of recent texts are kept (an image asked twice is parsed
    # once), texts and documents together within a few tens of MB.
    kept = lw._kept_documents
    limit = kept()["limit"]
    assert limit <= 64 * 2**20
    rect = '<rect x="1" y="2" width="3" height="4"/>'
    images = [Linework(f'<svg id="{i}">' + rect * 70_000 + "</svg>") for i in range(3)]
    for image in images:
        image.viewbox
        assert 2 * len(image.svg_content) < kept()["bytes"] <= limit  # the document counts, not only its text
    assert kept()["documents"] == 2
    # a drawing whose entry alone would pass the bound is not kept and pushes nothing out
    before = kept()
    Linework("<svg>" + rect * 300_000 + "</svg>").viewbox
    assert kept() == before


def test_to_etree_is_a_fresh_tree():
    image = drawing('<rect x="1"/><!-- gone --><?pi gone?>')
    root = image.to_etree()
    assert isinstance(root, ET.Element) and [c.tag for c in root] == ["rect"]
    root[0].set("x", "9")
    root.append(ET.Element("g"))
    again = image.to_etree()
    assert again[0].get("x") == "1" and len(again) == 1


def test_open_reads_text_with_universal_newlines(tmp_path):
    path = tmp_path / "a.svg"
    path.write_bytes(b'<?xml version="1.0"?>\r\n<svg xmlns="http://www.w3.org/2000/svg">\r\n<g/></svg>')
    assert lw.open(str(path)).svg_content == "<svg>\n<g/></svg>"
    assert lw.open(path).svg_content == "<svg>\n<g/></svg>"
    with pytest.raises(FileNotFoundError):
        lw.open(str(tmp_path / "missing.svg"))


@pytest.mark.parametrize(
    "text",
    [
        "<svg><g></svg>",
        "",
        "<svg>&nbsp;</svg>",
        "<svg a='1' a='2'/>",
        "<svg><x:g/></svg>",
        "<svg/>junk",
        '<!DOCTYPE svg [<!ENTITY e SYSTEM "file:///etc/passwd">]><svg>&e;</svg>',
        "<svg>\n  <g>\u00e9\u4e2d\U0001f600</h></svg>",
    ],
)
def test_parse_errors_are_elementtree_errors(text):
    with pytest.raises(ET.ParseError) as expected:
        ET.fromstring(text)
    image = Linework(text)
    for op in (lambda: image.viewbox, image.to_etree, image.get_bounding_box, image.get_extreme_points,
               image.get_svg_bounds):
        with pytest.raises(ET.ParseError) as got:
            op()
        assert str(got.value) == str(expected.value)
        assert (got.value.code, got.value.position) == (expected.value.code, expected.value.position)
    assert image.svg_content == Linework(text).svg_content


# --------------------------------------------------------------- transforms --


@pytest.mark.parametrize(
    "text, point, mapped",
    [
        ("", (3, 4), (3, 4)),
        ("   ", (3, 4), (3, 4)),
        ("translate(10)", (1, 1), (11, 1)),
        ("translate(10,20) scale(2)", (1, 1), (12, 22)),
        ("scale(2) translate(10,20)", (1, 1), (22, 42)),
        ("scale(2 3 4)", (1, 1), (2, 3)),
        ("scale(2)", (1, 3), (2, 6)),
        ("rotate(90)", (1, 0), (6.123233995736766e-17, 1.0)),
        ("rotate(90 10)", (1, 0), (6.123233995736766e-17, 1.0)),
        ("matrix(1 0 0 1 5 5)", (0, 0), (5, 5)),
        ("translate (10,20)", (1, 1), (1, 1)),
        ("rotate()", (1, 1), (1, 1)),
        ("translate(10 ,20),scale(1e0 +1)", (0, 0), (10, 20)),
        ("translate(.5\u00a01e3)", (0, 0), (0.5, 1000.0)),
    ],
)
def test_parse_transform(text, point, mapped):
    matrix = lw.parse_transform(text)
    assert matrix.shape == (3, 3) and matrix.dtype == np.float64
    assert list(matrix[2]) == [0, 0, 1]
    x, y = lw.apply_transform(*point, matrix)
    assert (x, y) == mapped and type(x) is np.float64


def test_rotation_about_a_point():
    x, y = lw.apply_transform(10, 10, lw.parse_transform("rotate(90 10 10)"))
    assert (x, y) == pytest.approx((10, 10))
    x, y = lw.apply_transform(20, 10, lw.parse_transform("rotate(90 10 10)"))
    assert (x, y) == pytest.approx((10, 20))


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("skewX(30)", ValueError, "^Unsupported transform command: skewX$"),
        ("Rotate(30)", ValueError, "^Unsupported transform command: Rotate$"),
        ("translate(5,5)foo(1)", ValueError, "^Unsupported transform command: foo$"),
        ("matrix(1,0,0,1)", ValueError, "unpack"),
        ("translate(10px)", ValueError, "^could not convert string to float: '10px'$"),
        ("rotate(45deg)", ValueError, "^could not convert string to float: '45deg'$"),
        ("scale( , )", IndexError, "list index out of range"),
    ],
)
def test_parse_transform_errors(text, error, message):
    with pytest.raises(error, match=message):
        lw.parse_transform(text)


@pytest.mark.parametrize("value", [None, b"scale(2)", type("S", (str,), {})("scale(2)")])
def test_parse_transform_takes_exactly_text(value):
    with pytest.raises(TypeError, match="transform"):
        lw.parse_transform(value)


# ------------------------------------------------------------------- walks --

TREE = "<svg><g><rect/><circle/></g><path/></svg>"


def test_walks_in_pre_order():
    root = ET.fromstring(TREE)
    assert [e.tag for e in lw.iterate_xml_recursive(root)] == ["svg", "g", "rect", "circle", "path"]
    assert list(lw.apply_xml_recursive(root, lambda e, d: (e.tag != "g", e.tag))) == ["svg", "g", "path"]
    assert list(lw.apply_xml_recursive(root, lambda e, d: (1, True))) == [True] * 5
    assert list(lw.apply_xml_recursive(root, lambda e, d: (0, "x"))) == ["x"]
    depths = list(lw.apply_xml_recursive(root, lambda e, d: (True, d), depth=3))
    assert depths == [3, 4, 5, 5, 4]


def test_walks_are_lazy_and_see_changes():
    root = ET.fromstring(TREE)
    calls = []

    def fn(element, depth):
        calls.append(element.tag)
        if element.tag == "g":
            element.append(ET.Element("added"))
        return True, element.tag

    walk = lw.apply_xml_recursive(root, fn)
    assert calls == []
    assert next(walk) == "svg" and calls == ["svg"]
    assert list(walk) == ["g", "rect", "circle", "added", "path"]
    walk = lw.iterate_xml_recursive(root)
    assert next(walk) is root
    root.append(ET.Element("late"))
    assert [e.tag for e in walk][-1] == "late"


class FailingIter:
    def __iter__(self):
        raise TypeError("no items today")


class IterGivesNoIterator:
    def __iter__(self):
        return 5


# What a walk function returns, made afresh for each use (an iterator is used up).
RESULTS = {
    "None": lambda: None,
    "int": lambda: 1,
    "one item": lambda: (1,),
    "three items": lambda: (1, 2, 3),
    "list of three": lambda: [1, 2, 3],
    "dict of three": lambda: {1: 2, 3: 4, 5: 6},
    "text": lambda: "abc",
    "short iterator": lambda: iter([1]),
    "long iterator": lambda: iter(range(5)),
    "failing __iter__": FailingIter,
    "__iter__ gives no iterator": IterGivesNoIterator,
    "function raises": lambda: 1 / 0,
}


def unpacking_error(make):
    """What `descend, value = make()` raises."""
    try:
        descend, value = make()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("unpacked")


@pytest.mark.parametrize("make", RESULTS.values(), ids=RESULTS)
def test_walk_function_results_unpack_as_in_the_interpreter(make):
    walk = lw.apply_xml_recursive(ET.fromstring(TREE), lambda e, d: make())
    with pytest.raises(Exception) as raised:
        next(walk)
    assert (type(raised.value), str(raised.value)) == unpacking_error(make)
    assert list(walk) == []  # the error ended it


@pytest.mark.parametrize(
    "make, first",
    [
        (lambda: lw.iterate_xml_recursive(ET.fromstring(TREE)), lambda item: item.tag == "svg"),
        (lambda: lw.apply_xml_recursive(ET.fromstring(TREE), lambda e, d: (True, e.tag)), lambda item: item == "svg"),
        (lambda: Linework(TREE).iter_recursive(), lambda item: item.svg_content == "<svg><g><rect /><circle /></g></svg>"),
    ],
)
def test_walks_are_generators(make, first):
    import collections.abc

    walk = make()
    assert isinstance(walk, collections.abc.Generator)
    with pytest.raises(TypeError, match="just-started"):
        walk.send(1)
    assert first(walk.send(None))
    walk.close()
    assert list(walk) == []
    walk = make()
    next(walk)
    with pytest.raises(KeyError):
        walk.throw(KeyError("k"))
    assert list(walk) == []
    with pytest.raises(ValueError, match="^v$"):
        make().throw(ValueError, "v")


# Walks that their own function, tree or image keeps: each makes a cycle
# through the walk.
def kept_by_its_function():
    held = {}
    held["walk"] = lw.apply_xml_recursive(ET.fromstring(TREE), lambda e, d: (held, e))
    return held["walk"]


def kept_by_its_descend_flag():
    # a tuple holds the walk: only the walk itself can break that cycle
    held = []
    held.append(lw.apply_xml_recursive(ET.fromstring(TREE), lambda e, d: ((held[0],), e)))
    return held[0]


def kept_by_its_tree():
    root = ET.fromstring(TREE)
    root.attrib["walk"] = lw.iterate_xml_recursive(root)
    return root.attrib["walk"]


def kept_by_its_image():
    image = Linework(TREE)
    image.parts = image.iter_recursive()
    return image.parts


SELF_KEPT_WALKS = [kept_by_its_function, kept_by_its_descend_flag, kept_by_its_tree, kept_by_its_image]


@pytest.mark.parametrize("make", SELF_KEPT_WALKS)
@pytest.mark.parametrize("steps", [0, 2])
def test_abandoned_walks_are_collected(make, steps):
    walk = make()
    for _ in range(steps):
        next(walk)
    gone = weakref.ref(walk)
    del walk
    gc.collect()
    assert gone() is None


# Walks whose own code reaches them again on every step, through next(),
# send(), throw() or close(): apply_xml_recursive's function, the iteration of
# the elements iterate_xml_recursive reads, an image's split_unsafe. Each
# prints what it yielded and what each inner call raised.
REENTERED = """
import json, xml.etree.ElementTree as ET
from quorvel.hub.svgpil import Linework as lw

class Element(ET.Element):
    def __iter__(self):
        reenter()
        return iter(self[:])

class Image(lw.Linework):
    def split_unsafe(self):
        reenter()
        return super().split_unsafe()

def fn(element, depth):
    reenter()
    return True, element.tag

def abc(kind):
    root = kind("a")
    root.extend([kind("b"), kind("c")])
    return root

WALKS = {
    "apply_xml_recursive": lambda: lw.apply_xml_recursive(ET.fromstring("<a><b/><c/></a>"), fn),
    "iterate_xml_recursive": lambda: lw.iterate_xml_recursive(abc(Element)),
    "iter_recursive": lambda: Image("<svg><a/><b/><c/></svg>").iter_recursive(),
}
CALLS = {"next": next, "send": lambda w: w.send(None), "throw": lambda w: w.throw(KeyError("k")),
         "close": lambda w: w.close()}

def reenter():
    try:
        CALLS[call](walk)
        raised.append(None)
    except Exception as e:
        raised.append(f"{type(e).__name__}: {e}")

for name, make in WALKS.items():
    for call in CALLS:
        raised = []
        walk = make()
        items = [item.tag if isinstance(item, ET.Element) else getattr(item, "svg_content", item) for item in walk]
        print(json.dumps([name, call, items, raised]), flush=True)
"""

# What a running generator does: the inner call is refused, and the walk goes
# on to its end with everything it holds.
REENTERED_WALKS = {
    "apply_xml_recursive": (["a", "b", "c"], 3),
    "iterate_xml_recursive": (["a", "b", "c"], 3),
    "iter_recursive": (["<svg><a /></svg>", "<svg><b /></svg>", "<svg><c /></svg>"], 1),
}


@pytest.fixture(scope="module")
def reentered():
    path = str(pathlib.Path(lw.__file__).parents[3])
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", REENTERED], capture_output=True, text=True,
                          env=child_env(PYTHONPATH=path), timeout=120)


@pytest.mark.parametrize("call", ["next", "send", "throw", "close"])
@pytest.mark.parametrize("walk", REENTERED_WALKS)
def test_a_walk_reached_from_its_own_code_refuses_as_a_running_generator(reentered, walk, call):
    assert reentered.returncode == 0, reentered.stderr[-3000:]
    seen = {(w, c): [items, raised] for w, c, items, raised in map(json.loads, reentered.stdout.splitlines())}
    items, inner_calls = REENTERED_WALKS[walk]
    assert seen[walk, call] == [items, ["ValueError: generator already executing"] * inner_calls]


def throw_into(walk):
    with pytest.raises(KeyError):
        walk.throw(KeyError("k"))


@pytest.mark.parametrize("end", [list, lambda walk: walk.close(), throw_into], ids=["used up", "closed", "thrown into"])
def test_what_an_ended_walk_lets_go_of_finds_it_ended(end):
    # as a generator's frame is cleared once it has ended: no longer running
    seen = []

    class Held:
        def __del__(self):
            try:
                next(walk)
            except Exception as e:
                seen.append(type(e).__name__)

    held = Held()
    walk = lw.apply_xml_recursive(ET.fromstring(TREE), lambda e, d, held=held: (True, e.tag))
    del held
    end(walk)
    assert seen == ["StopIteration"]


def test_no_walk_outlives_the_interpreter():
    code = ("from test_linework import SELF_KEPT_WALKS\n"
            "for make in SELF_KEPT_WALKS:\n"
            "    for steps in range(3):\n"
            "        walk = make()\n"
            "        for _ in range(steps):\n"
            "            next(walk)\n")
    here = pathlib.Path(__file__).parent
    path = f"{pathlib.Path(lw.__file__).parents[3]}:{here}"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env(PYTHONPATH=path))
    assert done.returncode == 0 and "leaked" not in done.stderr, done.stderr


def test_walks_have_no_recursion_limit():
    depth = sys.getrecursionlimit() * 3
    root = ET.Element("g")
    node = root
    for _ in range(depth):
        node = ET.SubElement(node, "g")
    assert sum(1 for _ in lw.iterate_xml_recursive(root)) == depth + 1
    assert sum(1 for _ in lw.apply_xml_recursive(root, lambda e, d: (True, d))) == depth + 1


# ------------------------------------------------------------------ bounds --

RECT = '<rect x="10" y="20" width="30" height="40"/>'


@pytest.mark.parametrize(
    "body, points",
    [
        (RECT, [(10, 20), (40, 20), (10, 60), (40, 60)]),
        (f'<g transform="translate(5,0) scale(2)">{RECT}</g>', [(25, 40), (85, 40), (25, 120), (85, 120)]),
        ('<rect width="2" height="3"/>', [(0, 0), (2, 0), (0, 3), (2, 3)]),
        ('<rect x="1" y="2"/>', [(1, 2)] * 4),
        ('<circle cx="50" cy="50"/>', [(50, 50)] * 4),
        ('<circle cx="50" cy="50" r="10"/>', [(40, 50), (60, 50), (50, 40), (50, 60)]),
        ('<path d="M0,0 L10,0 L10,10"/>', [(0, 0), (10, 0), (10, 10)]),
        ('<path d="M0,0 L1,1 M5,5 L6,6"/>', [(0, 0), (5, 5), (6, 6)]),
        # shapes inside defs, symbol, clipPath and mask count; other elements do not
        ('<defs><rect/></defs><symbol><circle/></symbol><clipPath><path d="M1 1 2 2"/></clipPath>'
         '<mask><rect x="3" y="3"/></mask><ellipse rx="5"/><line x2="9"/><polygon points="0,0 9,9"/>'
         '<text>t</text><use href="#a"/>',
         [(0, 0)] * 4 + [(0, 0)] * 4 + [(1, 1), (2, 2)] + [(3, 3)] * 4),
        # a nested svg's x, y and viewBox are not applied, its transform is
        ('<svg x="50" y="50" viewBox="0 0 1 1" transform="translate(1 1)"><rect/></svg>', [(1, 1)] * 4),
        # the tag's ending decides, case-sensitively
        ('<x:rect xmlns:x="urn:x" width="1"/><textPath d="M9 9 8 8"/>', [(0, 0), (1, 0), (0, 0), (1, 0)]),
        # an empty or absent path contributes nothing
        ('<path d=""/><path/><path d="  "/><rect/>', [(0, 0)] * 4),
    ],
)
def test_extreme_points(body, points):
    got = drawing(body).get_extreme_points()
    assert got == points
    assert all(type(c) is np.float64 for p in got for c in p)


def test_arc_points_are_its_ends_only():
    [start, end] = drawing('<path d="M0,0 A10,10 0 0 1 20,0"/>').get_extreme_points()
    # both from the arc's centre parameterisation, as the path library computes them
    assert start == pytest.approx((0, 0), abs=1e-12) and end == pytest.approx((20, 0), abs=1e-12)


def test_bounding_box_and_points():
    image = drawing(RECT)
    box = image.get_bounding_box()
    assert box == [10.0, 20.0, 30.0, 40.0] and all(type(v) is np.float64 for v in box)
    two = drawing('<rect x="5" y="9" width="1" height="1"/><rect x="5" y="0" width="3" height="3"/>')
    left, top, right, bottom = two.get_bounding_points()
    assert [list(p) for p in (left, top, right, bottom)] == [[5, 9], [5, 0], [8, 0], [5, 10]]
    assert all(isinstance(p, np.ndarray) and p.shape == (2,) for p in (left, top, right, bottom))
    assert two.get_bounding_box() == [5.0, 0.0, 3.0, 10.0]


def test_view_bounds():
    assert Linework('<svg viewBox="0 0 100 50"><rect width="500"/></svg>').get_svg_bounds() == (50.0, 25.0, 100.0, 50.0)
    assert Linework("<svg/>").get_svg_bounds() == (50.0, 50.0, 100.0, 100.0)
    assert Linework('<svg viewBox="2 4 6 8"/>').get_svg_center() == (5.0, 8.0)
    with pytest.raises(ValueError):
        Linework('<svg viewBox="1 2 3"/>').get_svg_bounds()
    with pytest.raises(ValueError):
        Linework('<svg viewBox="1 2 3 4 5"/>').get_svg_center()
    assert Linework.get_svg_bounds.__doc__ == "Calculate the bounds of the SVG viewBox or width/height."


@pytest.mark.parametrize(
    "body, error, message",
    [
        ("", ValueError, "zero-size array"),
        ("<g><text>t</text></g>", ValueError, "zero-size array"),
        ('<rect x="50%"/>', ValueError, "could not convert string to float: '50%'"),
        ('<circle r="auto"/>', ValueError, "could not convert string to float: 'auto'"),
        ('<g transform="skewX(30)"><rect/></g>', ValueError, "^Unsupported transform command: skewX$"),
        ('<path d="10 10"/>', ValueError, r"^Unallowed implicit command in 10 10, position 0$"),
        ('<path d="M 0 0 L"/>', ValueError, r"^Invalid path string: command 'L' expects 2 values but only 0 remain in 'M 0 0 L'$"),
        ('<path d="M1 1 A5 5 0 0 1 1 1"/>', AssertionError, None),
    ],
)
def test_bounds_errors(body, error, message):
    image = drawing(body)
    with pytest.raises(error, match=message):
        image.get_bounding_box()
    with pytest.raises(error):
        image.get_bounding_points()


def test_bounds_need_the_path_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "svgpathtools", None)
    image = drawing(RECT)
    for op in (image.get_extreme_points, image.get_bounding_box, image.get_bounding_points,
               lambda: lw.get_extreme_points(image.to_etree(), np.identity(3))):
        with pytest.raises(ImportError):
            op()


def test_module_function_walks_elements_from_a_parent_matrix():
    image = drawing(f'<g transform="scale(2)">{RECT}<path d="M1 1 l2 2"/></g>')
    root = image.to_etree()
    assert lw.get_extreme_points(root, np.identity(3)) == image.get_extreme_points()
    shifted = lw.get_extreme_points(root[0][0], lw.parse_transform("translate(1 1)"))
    assert shifted == [(11, 21), (41, 21), (11, 61), (41, 61)]
    # attribute values that are numbers already (a tree edited in code)
    root[0][0].set("x", 1)
    assert lw.get_extreme_points(root[0][0], np.identity(3))[0] == (1, 20)


@pytest.mark.parametrize(
    "owner, name, text",
    [
        (lw, "iterate_xml_recursive", "(element, depth=0)"),
        (lw, "apply_xml_recursive", "(element, fn: 'Callable[[ET.Element, int], Tuple[Any, bool]]', depth=0)"),
        (lw, "parse_transform", "(transform: 'str')"),
        (lw, "apply_transform", "(x, y, matrix)"),
        (lw, "get_extreme_points", "(element, parent_matrix)"),
        (lw, "new", "(size)"),
        (lw, "from_polygons", "(poly: 'Polygons', size: 'tuple', stroke=None, fill=None, **kwargs)"),
        (Linework, "to_pil", "(self, scale=1)"),
        (Linework, "save", "(self, fp, format='SVG', **kwargs)"),
        (Linework, "scale", "(self, kw: 'float', kh: 'Optional[float]' = None, anchor=None)"),
        (Linework, "translate", "(self, x: 'float' = 0, y: 'float' = 0)"),
        (Linework, "rotate", "(self, angle, anchor=None, expand=True)"),
        (Linework, "paste", "(self, other: 'Linework', anchor=None) -> 'Linework'"),
        (Linework, "join_unsafe", "(self, *ims: 'Linework')"),
        (Linework, "concat",
         "(im1: 'Linework', im2: 'Linework', direction: 'DirectionType' = 'horizontal', rescale: 'bool' = True) -> 'Linework'"),
        (Linework, "blend", "(im1: 'Linework', im2: 'Linework', alpha: 'float' = 0.5)"),
        (Linework, "expand_stroke", "(self, k: 'float' = 1.0)"),
        (lw.LineworkDraw, "line", "(self, xy, fill=None, stroke=None, width=0, closed=False)"),
        (lw.LineworkDraw, "rectangle", "(self, xy, fill=None, stroke=None, outline=None, width=1)"),
        (lw.LineworkDraw, "ellipse", "(self, xy, fill=None, stroke=None, stroke_width=None)"),
        (lw.LineworkDraw, "circle", "(self, xy, fill=None, stroke=None, stroke_width=None)"),
        (lw.LineworkDraw, "polygon", "(self, xy, fill=None, stroke=None, outline=None)"),
    ],
)
def test_signatures(owner, name, text):
    import inspect

    assert str(inspect.signature(getattr(owner, name))) == text


@pytest.mark.parametrize(
    "name, doc",
    [
        ("apply_transform", "Apply a transformation matrix to the root SVG element."),
        ("imresize", "Resize the SVG by setting width and height attributes."),
        ("crop", "Crop an SVG by setting a viewBox."),
        ("rotate", "Rotate the SVG by applying a transform attribute with optional expansion."),
        ("flip_horizontal", "Flip the SVG horizontally."),
        ("flip_vertical", "Flip the SVG vertically."),
        ("get_svg_bounds", "Calculate the bounds of the SVG viewBox or width/height."),
        ("scale", None),
        ("view", None),
        ("paste", None),
    ],
)
def test_member_docs(name, doc):
    assert getattr(Linework, name).__doc__ == doc


def test_members_in_definition_order():
    members = [n for n in vars(Linework) if not n.startswith("__") or n in ("__init__", "__copy__", "__deepcopy__")]
    assert members == (
        "__init__ get_svg_body_content set_svg_body_content to_pil viewbox size to_base64 save __copy__ __deepcopy__ "
        "_repr_svg_ copy to_etree apply_fn_to_paths apply_transform imstyle imresize view scale rescale set_size "
        "translate retranslate crop crop_by_bounding_box rotate flip_horizontal flip_vertical get_svg_bounds "
        "get_svg_center get_extreme_points get_bounding_points get_bounding_box with_opacity paste join_unsafe pad "
        "split_unsafe concat blend iter_recursive expand_stroke").split()
    assert isinstance(vars(Linework)["concat"], staticmethod) and isinstance(vars(Linework)["blend"], staticmethod)


@pytest.mark.parametrize(
    "blocked, outcome",
    [
        (None, "numpy PIL.Image"),
        ("PIL", "ModuleNotFoundError"),
        ("numpy", "ModuleNotFoundError"),
    ],
)
def test_import_needs_numpy_and_pillow_only(blocked, outcome):
    import subprocess

    code = (
        "import sys\n"
        f"if {blocked!r}: sys.modules[{blocked!r}] = None\n"
        "try:\n"
        "    import quorvel.hub.svgpil.Linework\n"
        "except ImportError as e:\n"
        "    print(type(e.__cause__ or e).__name__); raise SystemExit\n"
        "names = 'numpy PIL.Image cairosvg svgpathtools drawsvg'.split()\n"
        "print(' '.join(n for n in names if n in sys.modules))\n"
    )
    root = str(__import__("pathlib").Path(lw.__file__).parents[3])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=child_env(PYTHONPATH=root)).stdout
    assert out.strip() == outcome


def test_module_names():
    assert lw.DirectionType.__args__ == ("horizontal", "vertical")
    assert lw.parse_transform.__doc__ == "Parses an SVG transform string into a transformation matrix."
    assert lw.iterate_xml_recursive.__doc__ == "Recursively iterate through all child elements of an XML node."
    image = lw.new((3, 4))
    assert image.svg_content == '\n<svg width="3" height="4" viewBox="0 0 3 4" fill="none">\n</svg>\n'
