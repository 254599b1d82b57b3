"""Linework operations: root transform and viewport, rotation and flips,
composition, path and stroke edits, rendering and export, drawing, and the
sample module."""

import base64
import glob
import io
import pathlib
import subprocess
import sys
import types
import xml.etree.ElementTree as ET

import pytest
from PIL import Image

from childenv import child_env
from quorvel.hub.svgpil import Linework as lw
from quorvel.hub.svgpil.Linework import Linework, LineworkDraw

OPEN = '<svg width="100" height="100" viewBox="0 0 100 100" fill="none">'


def blank():
    return lw.new((100, 100))


def group_of(image):
    root = image.to_etree()
    [g] = list(root)
    return g


# ------------------------------------------------------- root and viewport --


@pytest.mark.parametrize(
    "make, transform",
    [
        (lambda im: im.scale(2), "translate(0.0,0.0) scale(2.0,2.0) translate(-0.0,-0.0)"),
        (lambda im: im.scale(2, 3, anchor=(10, 20)), "translate(10,20) scale(2.0,3.0) translate(-10,-20)"),
        (lambda im: im.scale(2, kh=None), "translate(0.0,0.0) scale(2.0,2.0) translate(-0.0,-0.0)"),
        (lambda im: im.scale(2, 3.5), "translate(0.0,0.0) scale(2.0,3.5) translate(-0.0,-0.0)"),
        (lambda im: im.translate(5).scale(2),
         "translate(0.0,0.0) scale(2.0,2.0) translate(-0.0,-0.0) translate(5.0,0.0)"),
        (lambda im: im.set_size(50, 25), "translate(0.0,0.0) scale(0.5,0.25) translate(-0.0,-0.0)"),
        (lambda im: im.translate(), "translate(0.0,0.0)"),
        (lambda im: im.rotate(45, expand=False), "rotate(45 50.0 50.0)"),
        (lambda im: im.rotate(45.0, expand=False), "rotate(45.0 50.0 50.0)"),
        (lambda im: im.rotate("45", expand=False), "rotate(45 50.0 50.0)"),
        (lambda im: im.rotate(90.0, anchor=(0, 0), expand=False), "rotate(90.0 0 0)"),
        (lambda im: im.flip_horizontal(), "translate(50.0,0) scale(-1,1) translate(-50.0,0)"),
        (lambda im: im.flip_vertical(), "translate(0,50.0) scale(1,-1) translate(0,-50.0)"),
        (lambda im: im.flip_horizontal(0), "translate(0,0) scale(-1,1) translate(0,0)"),
        (lambda im: im.flip_horizontal(0.0), "translate(0.0,0) scale(-1,1) translate(-0.0,0)"),
        (lambda im: im.flip_horizontal().flip_horizontal(),
         "translate(50.0,0) scale(-1,1) translate(-50.0,0) translate(50.0,0) scale(-1,1) translate(-50.0,0)"),
        (lambda im: im.apply_transform("  scale(3) "), "  scale(3) "),
    ],
)
def test_group_transforms(make, transform):
    image = blank()
    result = make(image)
    assert type(result) is Linework and image.svg_content == blank().svg_content
    assert group_of(result).get("transform") == transform
    assert result.viewbox == [0.0, 0.0, 100.0, 100.0]


@pytest.mark.parametrize(
    "make, viewbox, transform",
    [
        (lambda im: im.rescale(2), "0.0 0.0 200.0 200.0", "translate(0.0,0.0) scale(2.0,2.0) translate(-0.0,-0.0)"),
        (lambda im: im.rescale(1), "0.0 0.0 100.0 100.0", "translate(0.0,0.0) scale(1.0,1.0) translate(-0.0,-0.0)"),
        (lambda im: im.rotate(45), "-20.710678118654755 -20.710678118654755 141.4213562373095 141.4213562373095",
         "rotate(45 50.0 50.0)"),
        (lambda im: im.rotate(-45), "-20.710678118654755 -20.710678118654755 141.4213562373095 141.4213562373095",
         "rotate(-45 50.0 50.0)"),
        (lambda im: im.rotate(90), "0.0 0.0 100.0 100.0", "rotate(90 50.0 50.0)"),
        (lambda im: im.rotate(0), "0.0 0.0 100.0 100.0", "rotate(0 50.0 50.0)"),
        (lambda im: im.rotate(180),
         "-7.105427357601002e-15 -7.105427357601002e-15 100.00000000000001 100.00000000000001",
         "rotate(180 50.0 50.0)"),
        # the view grows about its own centre whatever the anchor
        (lambda im: im.rotate(30, anchor=(0, 0)),
         "-18.30127018922194 -18.30127018922194 136.60254037844388 136.60254037844388", "rotate(30 0 0)"),
        (lambda im: im.rotate(30, expand=False), "0 0 100 100", "rotate(30 50.0 50.0)"),
    ],
)
def test_view_changing_transforms(make, viewbox, transform):
    result = make(blank())
    root = result.to_etree()
    if viewbox:
        assert root.get("viewBox") == viewbox
    assert (root.get("width"), root.get("height")) == ("100", "100")
    assert group_of(result).get("transform") == transform


def test_views_on_other_roots():
    wide = Linework('<svg viewBox="0 0 200 100"/>').rotate(90)
    assert wide.svg_content == '<svg viewBox="49.99999999999999 -50.0 100.00000000000001 200.0">' \
                               '<g transform="rotate(90 100.0 50.0)" /></svg>'
    moved = Linework('<svg viewBox="10 20 100 50"><rect/></svg>').retranslate()
    assert moved.svg_content == '<svg viewBox="0 0 100.0 50.0"><g transform="translate(-10.0,-20.0)"><rect /></g></svg>'
    assert group_of(Linework("<svg><rect/></svg>").scale(2)).get("transform") == \
        "translate(0,0) scale(2.0,2.0) translate(0,0)"
    assert group_of(Linework('<svg><g transform="scale(2)"/></svg>').translate(1, 2)).get("transform") == \
        "translate(1.0,2.0) scale(2)"
    # the default anchor is the view's centre, not the drawing's
    corner = Linework('<svg viewBox="0 0 100 100"><rect width="10" height="10"/></svg>')
    assert group_of(corner.rotate(90)).get("transform") == "rotate(90 50.0 50.0)"
    assert group_of(corner.flip_vertical()).get("transform") == "translate(0,50.0) scale(1,-1) translate(0,-50.0)"


@pytest.mark.parametrize(
    "text, transform, result",
    [
        # no element child: one empty group
        ("<svg>t</svg>", "T", '<svg>t<g transform="T" /></svg>'),
        # a sole g is edited in place, its other attributes stay
        ('<svg><g opacity=".5"><rect/></g></svg>', "T", '<svg><g opacity=".5" transform="T"><rect /></g></svg>'),
        ('<svg><g transform="scale(2)"/></svg>', "T", '<svg><g transform="T scale(2)" /></svg>'),
        # the joined text is stripped on a sole g, kept as passed on a new one
        ("<svg><g/></svg>", " T ", '<svg><g transform="T" /></svg>'),
        ("<svg><rect/></svg>", " T ", '<svg><g transform=" T "><rect /></g></svg>'),
        # anything else is wrapped, tails and all; the root's own text stays
        ("<svg>a<rect/>b<circle/>c</svg>", "T", '<svg>a<g transform="T"><rect />b<circle />c</g></svg>'),
        ('<svg xmlns:x="urn:x"><x:g/></svg>', "T", '<svg xmlns:ns0="urn:x"><g transform="T"><ns0:g /></g></svg>'),
    ],
)
def test_root_wrapping_rule(text, transform, result):
    image = Linework(text)
    assert image.apply_transform(transform).svg_content == result
    assert image.svg_content == Linework(text).svg_content


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda im: im.view(0, 0, 10.5, 20), '<svg width="100" height="100" viewBox="0 0 10.5 20" fill="none">\n</svg>'),
        (lambda im: im.view("0", "0", "10", "10"), '<svg width="100" height="100" viewBox="0 0 10 10" fill="none">\n</svg>'),
        (lambda im: im.crop("0", "0", "10", "10"), '<svg width="100" height="100" viewBox="0 0 10 10" fill="none">\n</svg>'),
        (lambda im: im.imresize(200, "50%"), '<svg width="200" height="50%" viewBox="0 0 100 100" fill="none">\n</svg>'),
        (lambda im: im.imresize(200.0, 1), '<svg width="200.0" height="1" viewBox="0 0 100 100" fill="none">\n</svg>'),
        (lambda im: im.imstyle("x: y"),
         '<svg width="100" height="100" viewBox="0 0 100 100" fill="none" style="x: y">\n</svg>'),
        (lambda im: im.pad([10, 20, 30, 40]),
         '<svg width="100" height="100" viewBox="-10.0 -20.0 140.0 160.0" fill="none">\n</svg>'),
        (lambda im: im.pad([0, 0, 0, 0]), '<svg width="100" height="100" viewBox="0.0 0.0 100.0 100.0" fill="none">\n</svg>'),
    ],
)
def test_root_attributes(make, text):
    assert make(blank()).svg_content == text


def test_crop_by_bounding_box():
    image = blank()
    image.set_svg_body_content('<rect x="10" y="20" width="30" height="40"/>')
    assert image.crop_by_bounding_box().to_etree().get("viewBox") == "10.0 20.0 30.0 40.0"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda im: im.scale("2"), TypeError),
        (lambda im: im.scale(None), TypeError),
        (lambda im: im.translate("1"), TypeError),
        (lambda im: Linework('<svg viewBox="0 0 0 10"/>').set_size(5, 5), ZeroDivisionError),
        (lambda im: im.rotate("45"), TypeError),
        (lambda im: im.flip_horizontal("x"), TypeError),
        (lambda im: Linework('<svg viewBox="1 2 3"/>').pad([1, 1, 1, 1]), ValueError),
        (lambda im: im.pad([1, 1, 1]), IndexError),
        (lambda im: Linework("<svg>").scale(2), ET.ParseError),
        # argument conversions come before the text is read
        (lambda im: Linework("<svg>").scale("2"), TypeError),
        (lambda im: Linework("<svg>").scale(2, "3"), TypeError),
        (lambda im: Linework("<svg>").translate(1, None), TypeError),
        (lambda im: Linework("<svg>").expand_stroke("2"), TypeError),
        (lambda im: Linework.blend(Linework("<svg>"), im, "x"), TypeError),
    ],
)
def test_operation_errors(call, error):
    image = blank()
    with pytest.raises(error):
        call(image)
    assert image.svg_content == blank().svg_content


@pytest.mark.parametrize("angle", [float("inf"), float("-inf")])
def test_rotate_refuses_an_infinite_angle(angle):
    image = blank()
    with pytest.raises(ValueError, match="^math domain error$"):
        image.rotate(angle)
    assert image.svg_content == blank().svg_content
    # without the expansion the angle is only written
    assert group_of(image.rotate(angle, expand=False)).get("transform") == f"rotate({angle!r} 50.0 50.0)"


def test_scale_refuses_kh_with_the_argument_error():
    with pytest.raises(TypeError, match=r"^Argument 'kh' has incorrect type \(expected float, got str\)$"):
        blank().scale(2, "3")


# ------------------------------------------------------------- composition --


def test_paste_and_join():
    other = Linework('<svg viewBox="10 10 50 50"><rect/></svg>')
    pasted = blank().paste(other)
    assert pasted.svg_content == OPEN + '\n\n<g transform="translate(0.0,0.0) translate(-10.0,-10.0)"><rect /></g></svg>'
    assert group_of(Linework(blank().paste(other, (30, 40)).svg_content.replace("\n", ""))).get(
        "transform").startswith("translate(30.0,40.0)")
    a, b = Linework("<svg><rect/></svg>"), Linework("<svg><circle/></svg>")
    assert blank().join_unsafe().svg_content == OPEN + "\n\n</svg>"
    assert blank().join_unsafe(a, b).svg_content == OPEN + "\n\n<rect/>\n<circle/></svg>"
    with pytest.raises(ValueError, match="Missing <svg> tag"):
        Linework("<!-- c --><svg/>").join_unsafe()


def test_split_and_iterate():
    image = Linework('<svg a="1">lead<rect/>\n<!-- no --><circle/>\n</svg>')
    parts = image.split_unsafe()
    assert [p.svg_content for p in parts] == ['<svg a="1"><rect />\n</svg>', '<svg a="1"><circle />\n</svg>']
    assert blank().split_unsafe() == []
    walk = Linework("<svg>").iter_recursive()  # nothing parsed yet
    with pytest.raises(ET.ParseError):
        next(walk)
    assert [p.svg_content for p in image.iter_recursive()] == [p.svg_content for p in parts]
    assert list(blank().iter_recursive()) == []


@pytest.mark.parametrize(
    "direction, rescale, viewbox, place",
    [
        ("horizontal", True, "0 0 200.0 100.0", "translate(100.0,0.0)"),
        ("horizontal", False, "0 0 150.0 100.0", "translate(100.0,0.0)"),
        ("horizontal", None, "0 0 150.0 100.0", "translate(100.0,0.0)"),
        ("vertical", True, "0 0 100.0 200.0", "translate(0.0,100.0)"),
    ],
)
def test_concat(direction, rescale, viewbox, place):
    result = Linework.concat(blank(), lw.new((50, 50)), direction, rescale)
    root = result.to_etree()
    assert root.get("viewBox") == viewbox and (root.get("width"), root.get("height")) == ("100", "100")
    second = root[-1].get("transform")
    assert second.startswith(place)
    assert ("scale(2.0,2.0)" in second) == bool(rescale)


def test_concat_refuses_other_directions():
    with pytest.raises(NotImplementedError, match="^No such direction$"):
        Linework.concat(blank(), blank(), "Horizontal")


@pytest.mark.parametrize("alpha, first, second", [(0.5, "0.5", "0.5"), (1, "1.0", "0.0"), (0.7, "0.7", "0.30000000000000004")])
def test_blend(alpha, first, second):
    root = Linework.blend(blank(), lw.new((50, 50)), alpha).to_etree()
    assert [g.get("opacity") for g in root] == [first, second]
    with pytest.raises(TypeError):
        Linework.blend(blank(), blank(), "x")


@pytest.mark.parametrize(
    "text, opacity, result",
    [
        ('<svg><g transform="t"/></svg>', 0.5, '<svg><g transform="t" opacity="0.5" /></svg>'),
        ("<svg><g/></svg>", 0.5, '<svg><g opacity="0.5" /></svg>'),
        ("<svg><rect/><circle/></svg>", "50%", '<svg><g opacity="50%"><rect /><circle /></g></svg>'),
    ],
)
def test_with_opacity(text, opacity, result):
    assert Linework(text).with_opacity(opacity).svg_content == result
    assert Linework(text).with_opacity(0.2).with_opacity(opacity).svg_content == result


# ----------------------------------------------------- path and stroke edits --


@pytest.mark.parametrize(
    "width, k, written",
    [("1.5", 2, "3.0"), ("2", 1.0, "2.0"), (" 1e1 ", 1, "10.0"), ("0.1", 3, "0.30000000000000004"), ("-2", 0, "-0.0")],
)
def test_expand_stroke(width, k, written):
    text = f'<svg stroke-width="{width}"><g stroke-width="2"><path stroke-width="1"/></g><rect style="stroke-width:3"/></svg>'
    result = Linework(text).expand_stroke(k).to_etree()
    assert result.get("stroke-width") == written
    assert result[0].get("stroke-width") == repr(2.0 * k) and result[0][0].get("stroke-width") == repr(1.0 * k)
    assert result[1].get("style") == "stroke-width:3"


def test_expand_stroke_errors():
    with pytest.raises(TypeError):
        blank().expand_stroke("2")
    with pytest.raises(ValueError, match="2px"):
        Linework('<svg><path stroke-width="2px"/></svg>').expand_stroke(2)


def test_apply_fn_to_paths():
    seen = []

    def fn(path):
        seen.append(path)
        return path

    text = '<svg><path d="M0 0 L1 1"/><g><path d="M2 2 h3"/><x:path xmlns:x="urn:x" d="M9 9 1 1"/></g></svg>'
    result = Linework(text).apply_fn_to_paths(fn)
    assert [p.d() for p in seen] == ["M 0.0,0.0 L 1.0,1.0", "M 2.0,2.0 L 5.0,2.0"]
    assert [e.get("d") for e in result.to_etree().iter() if e.tag == "path"] == [p.d() for p in seen]
    with pytest.raises(KeyError):
        Linework("<svg><path/></svg>").apply_fn_to_paths(fn)
    with pytest.raises(AttributeError):
        Linework(text).apply_fn_to_paths(lambda p: 1)
    assert Linework("<svg><rect/></svg>").apply_fn_to_paths(None).svg_content == "<svg><rect /></svg>"


# ------------------------------------------------------- rendering, export --


def test_base64_and_display():
    image = blank()
    uri = image.to_base64()
    assert uri.startswith("data:image/svg+xml;base64,")
    decoded = base64.b64decode(uri.split(",", 1)[1]).decode()
    assert decoded == '<?xml version="1.0" encoding="UTF-8"?>\n\n<svg xmlns="http://www.w3.org/2000/svg"' \
                      + image.svg_content[len('\n<svg'):]
    image.svg_content = '<svg xmlns="http://www.w3.org/2000/svg"/>'
    assert base64.b64decode(image.to_base64()[26:]).decode().count("xmlns=") == 1
    image.svg_content = '<svg><svg xmlns="urn:x"/></svg>'
    assert base64.b64decode(image.to_base64()[26:]).decode().endswith("\n<svg><svg xmlns=\"urn:x\"/></svg>")
    assert image._repr_svg_() is image.svg_content


def test_save_and_render(tmp_path):
    image = blank()
    image.set_svg_body_content('<rect x="0" y="0" width="50" height="100" fill="#ff0000"/>')
    image.save(str(tmp_path / "a.svg"), option="ignored")
    assert (tmp_path / "a.svg").read_text() == image.svg_content
    assert lw.open(str(tmp_path / "a.svg")).svg_content == image.svg_content
    image.save(tmp_path / "b.svg")  # a path object is written too
    assert (tmp_path / "b.svg").read_text() == image.svg_content
    writes = []
    assert image.save(types.SimpleNamespace(write=writes.append), option="ignored") is None
    assert writes == [image.svg_content]
    image.save(str(tmp_path / "a.png"), "PNG")
    with Image.open(tmp_path / "a.png") as png:
        assert png.size == (100, 100)
        assert png.convert("RGBA").getpixel((10, 50)) == (255, 0, 0, 255)
        assert png.convert("RGBA").getpixel((90, 50))[3] == 0
    assert image.to_pil(2).size == (200, 200)
    # a binary stream takes the raster; keyword options reach the image library
    info = __import__("PIL.PngImagePlugin", fromlist=["PngInfo"]).PngInfo()
    info.add_text("k", "v")
    stream = io.BytesIO()
    image.save(stream, "PNG", pnginfo=info)
    stream.seek(0)
    with Image.open(stream) as png:
        assert png.format == "PNG" and png.text == {"k": "v"}
    with pytest.raises((KeyError, ValueError)):
        image.save(str(tmp_path / "a.x"), "svg")


@pytest.mark.parametrize("call, scale", [(lambda im: im.to_pil(), 1), (lambda im: im.to_pil(2), 2),
                                         (lambda im: im.to_pil(scale=0.5), 0.5)])
def test_renderer_gets_the_text_as_held(monkeypatch, call, scale):
    seen = []

    def svg2png(*args, **kwargs):
        seen.append((args, kwargs))
        out = io.BytesIO()
        Image.new("RGB", (3, 2)).save(out, "PNG")
        return out.getvalue()

    monkeypatch.setitem(sys.modules, "cairosvg", types.SimpleNamespace(svg2png=svg2png))
    image = blank()
    assert call(image).size == (3, 2)
    # no declaration, no namespace, no unsafe switch
    [(args, kwargs)] = seen
    assert args == (image.svg_content,) and kwargs == {"scale": scale} and type(kwargs["scale"]) is type(scale)


def test_rendering_fetches_nothing(tmp_path):
    secret = tmp_path / "secret.png"
    Image.new("RGB", (4, 4), (0, 255, 0)).save(secret)
    image = Linework(f'<svg width="4" height="4"><image href="file://{secret}" width="4" height="4"/></svg>')
    assert image.to_pil().convert("RGBA").getpixel((2, 2))[3] == 0


def test_concat_of_real_icons():
    icons = sorted(glob.glob("/usr/share/icons/Adwaita/scalable/*/*.svg"))[:2]
    if len(icons) < 2:
        pytest.skip("no icon theme")
    a, b = lw.open(icons[0]), lw.open(icons[1])
    both = Linework.concat(a, b)
    assert both.size == [a.size[0] + a.size[1] / b.size[1] * b.size[0], a.size[1]]
    picture = both.to_pil()
    assert picture.size[0] > 0 and picture.convert("RGBA").getextrema()[3][1] > 0


# ----------------------------------------------------------------- drawing --


def test_drawing_calls_insert_shapes_in_order():
    image = blank()
    draw = LineworkDraw(image)
    assert draw.im is image
    draw.rectangle([0, 0, 10, 10], fill="black")
    draw.polygon([0, 0, 0, 100, 100, 0], fill="white")
    draw.line([[0, 0], [10, 10]])
    text = image.svg_content
    assert text.count("<svg") == 1 and text.count("</svg>") == 1 and "<?xml" not in text
    root = ET.fromstring(text)
    shapes = [e for e in root if e.tag != "defs"]
    assert [e.tag for e in shapes] == ["rect", "path", "path"]
    assert shapes[0].get("stroke-width") == "1" and shapes[1].get("d").endswith("Z")
    assert not shapes[2].get("d").endswith("Z") and shapes[2].get("stroke-width") == "0"


def test_drawing_lands_outside_wrapped_groups_and_refuses_bad_input():
    image = blank().translate(5)
    draw = LineworkDraw(image)
    draw.circle([1, 2, 3])
    assert [e.tag for e in ET.fromstring(image.svg_content)][-1] == "circle"
    before = image.svg_content
    with pytest.raises(TypeError):
        draw.line([(0, 0), (10, 10)])
    with pytest.raises(IndexError):
        draw.rectangle([0, 0, 1])
    assert image.svg_content == before
    image.svg_content = "<svg/>"
    with pytest.raises(ValueError):
        draw.ellipse([1, 2, 3, 4])
    assert image.svg_content == "<svg/>"


class _Shape:
    """Stands in for a drawing library's element: records how it was built."""

    def __init__(self, *args, **options):
        self.built = (type(self).__name__, args, list(options.items()))
        self.steps = []

    def __getattr__(self, name):
        if name not in ("M", "L", "Z"):
            raise AttributeError(name)
        return lambda *args: (self.steps.append((name, *args)), self)[1]


class _Drawing:
    def __init__(self, *args):
        self.size, self.shapes = args, []

    def append(self, shape):
        self.shapes.append(shape)

    def as_svg(self):
        names = " ".join(s.built[0] for s in self.shapes)
        return f'<?xml version="1.0"?>\n<svg a="{self.size}"\n  b="2">\n<{names}/>\n</svg>'


@pytest.fixture
def drawing_library(monkeypatch):
    shapes = []

    def kind(name):
        def make(*args, **options):
            shape = type(name, (_Shape,), {})(*args, **options)
            shapes.append(shape)
            return shape
        return make

    module = types.SimpleNamespace(Drawing=_Drawing, **{n: kind(n) for n in ("Lines", "Rectangle", "Ellipse", "Circle", "Path")})
    monkeypatch.setitem(sys.modules, "drawsvg", module)
    return shapes


N = None


@pytest.mark.parametrize(
    "call, built",
    [
        (lambda d: d.line([[0, 0], [10, 10]]), ("Lines", (0, 0, 10, 10), [("close", False), ("fill", N), ("stroke", N), ("stroke_width", 0)])),
        (lambda d: d.line([[0, 0], [10, 10]], closed=True), ("Lines", (0, 0, 10, 10), [("close", True), ("fill", N), ("stroke", N), ("stroke_width", 0)])),
        (lambda d: d.line([[0, 0], [10, 10]], "f", "s", 2, 1), ("Lines", (0, 0, 10, 10), [("close", True), ("fill", "f"), ("stroke", "s"), ("stroke_width", 2)])),
        (lambda d: d.line([[0, 0], [10, 10]], closed=0), ("Lines", (0, 0, 10, 10), [("close", False), ("fill", N), ("stroke", N), ("stroke_width", 0)])),
        (lambda d: d.rectangle([10, 10, 0, 0]), ("Rectangle", (10, 10, -10, -10), [("stroke", N), ("fill", N), ("outline", N), ("stroke_width", 1)])),
        (lambda d: d.rectangle([0, 0, 10, 10, 99], "f", "s", "o", 3), ("Rectangle", (0, 0, 10, 10), [("stroke", "s"), ("fill", "f"), ("outline", "o"), ("stroke_width", 3)])),
        (lambda d: d.ellipse([1, 2, 3, 4, 5]), ("Ellipse", (1, 2, 3, 4, 5), [("fill", N), ("stroke", N), ("stroke_width", N)])),
        (lambda d: d.circle([1, 2, 3, 4], "f", "s", 2), ("Circle", (1, 2, 3, 4), [("fill", "f"), ("stroke", "s"), ("stroke_width", 2)])),
        (lambda d: d.polygon([0, 0, 0, 100, 100, 0], fill="white"), ("Lines", (0, 0, 0, 100, 100, 0), [("close", True), ("stroke", N), ("fill", "white"), ("outline", N)])),
    ],
)
def test_drawing_calls_hand_the_library_their_arguments(drawing_library, call, built):
    image = blank()
    draw = LineworkDraw(image)
    assert draw.draw.size == (100.0, 100.0)
    assert call(draw) is None
    [shape] = drawing_library
    assert shape.built == built
    # the document's declaration, svg start tag (over two lines) and end tag are cut away
    assert image.svg_content == f"\n{OPEN}\n\n\n<{built[0]}/>\n</svg>\n"
    assert draw.draw.shapes == []


@pytest.mark.parametrize(
    "polygons, steps",
    [
        ([[0, 0, 10, 0, 10, 10]], [("M", 0, 0), ("L", 0, 0), ("L", 10, 0), ("L", 10, 10), ("Z",)]),
        ([[1, 2, 3, 4, 5, 6, 7]], [("M", 1, 2), ("L", 1, 2), ("L", 3, 4), ("L", 5, 6), ("Z",)]),
        ([[0, 0, 1, 1], [5, 5, 6, 6]], [("M", 0, 0), ("L", 0, 0), ("L", 1, 1), ("Z",), ("M", 5, 5), ("L", 5, 5), ("L", 6, 6), ("Z",)]),
        ([], []),
    ],
)
def test_from_polygons_builds_one_path(drawing_library, polygons, steps):
    image = lw.from_polygons(types.SimpleNamespace(polygons=polygons), (64, 48), "red", stroke_width=2)
    [path] = drawing_library
    assert path.built == ("Path", (), [("stroke", "red"), ("fill", N), ("stroke_width", 2)])
    assert path.steps == steps
    assert image.svg_content == '<svg a="(64, 48)"\n  b="2">\n<Path/>\n</svg>'


def test_from_polygons():
    class Set:
        polygons = [[0, 0, 10, 0, 10, 10], (20, 20, 30, 20, 30, 30, 99)]

    image = lw.from_polygons(Set, (64, 48), stroke="red", stroke_width=2)
    [path] = [e for e in image.to_etree() if e.tag == "path"]
    assert path.get("d") == "M0,0 L0,0 L10,0 L10,10 Z M20,20 L20,20 L30,20 L30,30 Z"
    assert list(path.attrib)[-2:] == ["stroke", "stroke-width"]
    with pytest.raises(TypeError, match=r"^Argument 'size' has incorrect type \(expected tuple, got list\)$"):
        lw.from_polygons(Set, [64, 48])


def test_sample_module_prints_its_drawing():
    code = "import quorvel.hub.svgpil.inkprobe; import quorvel.hub.svgpil.inkprobe"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=child_env(PYTHONPATH=str(pathlib.Path(lw.__file__).parents[3]))).stdout
    assert out.count("<svg") == 1 and out.count("</svg>") == 1 and "<?xml" not in out
    root = ET.fromstring(out)
    shapes = [e for e in root if e.tag != "defs"]
    assert [e.tag for e in shapes] == ["rect", "path"]
    assert shapes[0].get("fill") == "black" and shapes[1].get("fill") == "white"
    assert out.endswith("</svg>\n\n")


@pytest.mark.parametrize(
    "setup, outcome",
    [
        ("sys.modules['drawsvg'] = None", "ModuleNotFoundError|import of drawsvg halted; None in sys.modules"),
        ("import quorvel.hub.svgpil.Linework as L; L.new = lambda size: 1 / 0", "ZeroDivisionError|division by zero"),
    ],
)
def test_sample_module_import_ends_with_the_failing_step_s_error(setup, outcome):
    code = (f"import sys\n{setup}\n"
            "try:\n"
            "    import quorvel.hub.svgpil.inkprobe\n"
            "except Exception as e:\n"
            "    print(type(e).__name__, e, e.__cause__, 'quorvel.hub.svgpil.inkprobe' in sys.modules, sep='|')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=child_env(PYTHONPATH=str(pathlib.Path(lw.__file__).parents[3]))).stdout
    assert out == f"{outcome}|None|False\n"  # nothing printed before it
