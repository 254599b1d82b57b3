"""A plain-Python model of the Linework drawing (ElementTree, numpy and
svgpathtools), used as the reference that the native module is compared
against in tests and benchmarks. Slow and simple on purpose."""

from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import re
import xml.etree.ElementTree as ET

import numpy as np

# numpy picks its float64 kernels for the CPU it runs on: where the CPU has
# AVX-512, its arccos (and arcsin, exp, tan, ...) are SIMD kernels that now
# and then differ from the C library's by a unit in the last place; elsewhere
# they are the C library's. The path library takes the angles of an arc from
# numpy's arccos, so the points it gives for an arc would depend on the
# machine. The reference takes the transcendental functions it reaches (its
# rotations, the path library's arcs) from the C library instead: what numpy
# gives without those kernels, and what the engine calls.
_libm = ctypes.CDLL(ctypes.util.find_library("m"))


def _c_library(name):
    f = getattr(_libm, name)
    f.restype, f.argtypes = ctypes.c_double, [ctypes.c_double]
    return lambda x: np.float64(f(x))


_acos, _cos, _sin = _c_library("acos"), _c_library("cos"), _c_library("sin")


@contextlib.contextmanager
def _path_library_on_c_library():
    """svgpathtools, its arcs computed with the C library's acos, cos and sin."""
    import svgpathtools
    from svgpathtools import path

    numpy_functions = path.acos, path.cos, path.sin
    path.acos, path.cos, path.sin = _acos, _cos, _sin
    try:
        yield svgpathtools
    finally:
        path.acos, path.cos, path.sin = numpy_functions


def matmul(a, b):
    """a @ b with each entry summed left to right, one rounding per step.
    numpy's own @ goes through BLAS kernels that fuse multiply-adds in an
    order of their own, which moves results by a few units in the last place
    (more under cancellation); this order is the one the engine keeps."""
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    if b.ndim == 1:
        return a[:, 0] * b[0] + a[:, 1] * b[1] + a[:, 2] * b[2]
    return a[:, :1] * b[:1, :] + a[:, 1:2] * b[1:2, :] + a[:, 2:3] * b[2:3, :]


def parse_transform(transform: str) -> np.ndarray:
    if type(transform) is not str:
        raise TypeError("transform must be str")
    result = np.identity(3)
    for name, args in re.findall(r"([a-zA-Z]+)\(([^)]+)\)", transform):
        values = [float(v) for v in args.replace(",", " ").split()]
        if name == "translate":
            tx = values[0]
            ty = values[1] if len(values) > 1 else 0
            m = np.array([[1, 0, tx], [0, 1, ty], [0, 0, 1]], dtype=float)
        elif name == "scale":
            sx = values[0]
            sy = values[1] if len(values) > 1 else sx
            m = np.array([[sx, 0, 0], [0, sy, 0], [0, 0, 1]], dtype=float)
        elif name == "rotate":
            angle = np.deg2rad(values[0])
            c, s = _cos(angle), _sin(angle)
            if len(values) == 3:
                cx, cy = values[1], values[2]
                m = np.array([[c, -s, cx - cx * c + cy * s], [s, c, cy - cx * s - cy * c], [0, 0, 1]])
            else:
                m = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        elif name == "matrix":
            a, b, c, d, e, f = values
            m = np.array([[a, c, e], [b, d, f], [0, 0, 1]], dtype=float)
        else:
            raise ValueError(f"Unsupported transform command: {name}")
        result = matmul(result, m)
    return result


def apply_transform(x, y, matrix):
    q = matmul(matrix, np.array([x, y, 1]))
    return q[0], q[1]


def get_extreme_points(element, parent_matrix):
    import svgpathtools

    transform = element.get("transform", "")
    matrix = matmul(parent_matrix, parse_transform(transform)) if transform else parent_matrix
    tag = element.tag
    if tag.endswith("rect"):
        x, y = float(element.get("x", 0)), float(element.get("y", 0))
        w, h = float(element.get("width", 0)), float(element.get("height", 0))
        points = [(x, y), (x + w, y), (x, y + h), (x + w, y + h)]
    elif tag.endswith("circle"):
        cx, cy, r = float(element.get("cx", 0)), float(element.get("cy", 0)), float(element.get("r", 0))
        points = [(cx - r, cy), (cx + r, cy), (cx, cy - r), (cx, cy + r)]
    elif tag.endswith("path"):
        with _path_library_on_c_library():
            path = svgpathtools.parse_path(element.get("d", ""))
            points = [(float(s.point(0).real), float(s.point(0).imag)) for s in path]
            if len(path):
                end = path[-1].point(1)
                points.append((float(end.real), float(end.imag)))
    else:
        out = []
        for child in element:
            out.extend(get_extreme_points(child, matrix))
        return out
    return [apply_transform(x, y, matrix) for x, y in points]


class Linework:
    def __init__(self, svg_content):
        svg_content = re.sub(r"<\?xml[^>]+>\n?", "", svg_content, count=1)
        self.svg_content = re.sub(r'\sxmlns="[^"]+"', "", svg_content, count=1)

    def get_svg_body_content(self):
        text = re.sub(r"<\?xml[^>]+\?>", "", self.svg_content).strip()
        text = re.sub(r"^<svg[^>]*>", "", text, count=1)
        end = text.rfind("</svg>")
        return text[:end] if end >= 0 else text

    @property
    def viewbox(self):
        root = ET.fromstring(self.svg_content)
        vb = root.get("viewBox")
        if vb:
            parts = vb.split(",") if "," in vb else vb.split()
            return [float(p) for p in parts]
        return [0, 0, float(root.get("width", 100)), float(root.get("height", 100))]

    def get_extreme_points(self):
        return get_extreme_points(ET.fromstring(self.svg_content), np.identity(3))

    def get_bounding_box(self):
        P = np.array(self.get_extreme_points())
        left, top = P.min(axis=0)
        right, bottom = P.max(axis=0)
        return [left, top, right - left, bottom - top]

    def get_bounding_points(self):
        P = np.array(self.get_extreme_points())
        left, top = np.argmin(P, axis=0)
        right, bottom = np.argmax(P, axis=0)
        return P[left], P[top], P[right], P[bottom]


def reserialise(text: str) -> str:
    return ET.tostring(ET.fromstring(text), encoding="unicode")


# ------------------------------------------------------- generated drawings --


def _num(rng, lo=-500.0, hi=500.0):
    v = rng.uniform(lo, hi)
    form = rng.randrange(6)
    if form == 0:
        return str(int(v))
    if form == 1:
        return f"{v:.3f}"
    if form == 2:
        return f"{v:.2e}"
    if form == 3:
        return repr(v)
    if form == 4:
        return f"+{abs(v):.1f}"
    return f"{v:.4f}".replace("0.", ".", 1) if abs(v) < 1 else f"{v:.2f}"


def _path(rng, length):
    parts = [f"M{_num(rng)},{_num(rng)}"]
    for _ in range(length):
        c = rng.choice("LlHhVvCcSsQqTtAaMmZz")
        u = c.upper()
        if u in "LMT":
            args = [_num(rng), _num(rng)]
        elif u in "HV":
            args = [_num(rng)]
        elif u == "C":
            args = [_num(rng) for _ in range(6)]
        elif u in "SQ":
            args = [_num(rng) for _ in range(4)]
        elif u == "A":
            args = [_num(rng, 0.5, 300), _num(rng, 0.5, 300), _num(rng, -180, 180), rng.choice("01"), rng.choice("01"),
                    _num(rng), _num(rng)]
        else:
            args = []
        sep = rng.choice([" ", ",", ", "])
        parts.append(c + sep.join(args))
    return " ".join(parts)


_ARGS = {"M": 2, "L": 2, "T": 2, "H": 1, "V": 1, "C": 6, "S": 4, "Q": 4, "A": 7, "Z": 0}


def random_path_data(rng, length):
    """Path data of every shape the path reader meets, well-formed or not:
    runs that start with a close or a drawing command instead of a moveto
    (the current point is then undefined until an absolute command sets it
    again), relative commands from there, repeated argument groups, and now
    and then a number missing or one too many."""
    first = rng.random()
    parts = [rng.choice("zZ") if first < 0.4 else f"M{_num(rng)},{_num(rng)}" if first < 0.8 else ""]
    for _ in range(length):
        c = rng.choice("LlHhVvCcSsQqTtAaMmZz")
        count = _ARGS[c.upper()] * rng.choice([1, 1, 1, 2])
        slip = rng.random()
        if slip < 0.06 and count:
            count -= 1
        elif slip < 0.1:
            count += 1
        args = []
        for i in range(count):
            if c in "Aa" and i % 7 in (3, 4):
                args.append(rng.choice("01"))
            elif c in "Aa" and i % 7 in (0, 1):
                args.append(_num(rng, 0, 30) if rng.random() < 0.9 else "0")
            else:
                args.append(_num(rng, -50, 50))
        parts.append(c + rng.choice([" ", ",", ", "]).join(args))
    return " ".join(parts).strip()


def _transform(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return f"translate({_num(rng)},{_num(rng)})"
    if kind == 1:
        return f"scale({_num(rng, 0.1, 3)})"
    if kind == 2:
        return f"rotate({_num(rng, -180, 180)} {_num(rng)} {_num(rng)})"
    if kind == 3:
        return f"rotate({_num(rng, -180, 180)})"
    return "matrix(" + " ".join(_num(rng, -2, 2) for _ in range(4)) + f" {_num(rng)} {_num(rng)})"


def random_drawing(rng, elements, depth=6):
    """SVG text of a drawing with about `elements` shapes (rects, circles,
    paths with every command, other elements) in nested transformed groups."""
    out = ['<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
           f'width="{rng.randint(10, 900)}" height="{rng.randint(10, 900)}" viewBox="0 0 640 480">\n']
    open_groups = 0
    for i in range(elements):
        r = rng.random()
        if r < 0.12 and open_groups < depth:
            t = f' transform="{" ".join(_transform(rng) for _ in range(rng.randint(1, 2)))}"' if rng.random() < 0.8 else ""
            out.append(f'<g id="g{i}"{t}>')
            open_groups += 1
        elif r < 0.2 and open_groups:
            out.append("</g>\n")
            open_groups -= 1
        kind = rng.randrange(10)
        if kind < 3:
            attrs = " ".join(f'{a}="{_num(rng)}"' for a in ("x", "y", "width", "height") if rng.random() < 0.9)
            out.append(f"<rect {attrs} fill=\"#{rng.randrange(16**6):06x}\"/>")
        elif kind < 5:
            out.append(f'<circle cx="{_num(rng)}" cy="{_num(rng)}" r="{_num(rng, 0, 50)}"/>')
        elif kind < 9:
            t = f' transform="{_transform(rng)}"' if rng.random() < 0.3 else ""
            out.append(f'<path d="{_path(rng, rng.randint(1, 8))}"{t} stroke-width="{_num(rng, 0, 5)}"/>')
        else:
            out.append(rng.choice([
                '<ellipse rx="5" ry="3"/>',
                '<text x="1" y="2">a &amp; b &lt; c</text> tail &gt;',
                '<use xlink:href="#g1"/>',
                '<defs><rect width="3" height="4"/></defs>',
            ]))
        if rng.random() < 0.3:
            out.append("\n  ")
    out.append("</g>" * open_groups)
    out.append("\n</svg>\n")
    return "".join(out)


# ------------------------------------------------------------- operations --


def _image(root):
    return Linework(ET.tostring(root, encoding="unicode"))


def _wrap(image, name, value, prepend):
    root = ET.fromstring(image.svg_content)
    children = list(root)
    if len(children) == 1 and children[0].tag == "g":
        old = children[0].get(name, "")
        children[0].set(name, f"{value} {old}".strip() if prepend else value)
    else:
        g = ET.Element("g", {name: value})
        for child in children:
            g.append(child)
            root.remove(child)
        root.append(g)
    return _image(root)


def apply_root_transform(image, transform):
    return _wrap(image, "transform", transform, True)


def with_opacity(image, opacity):
    return _wrap(image, "opacity", opacity if isinstance(opacity, str) else str(opacity), False)


def view(image, x, y, width, height):
    root = ET.fromstring(image.svg_content)
    root.set("viewBox", f"{x} {y} {width} {height}")
    return _image(root)


def scale(image, kw, kh=None, anchor=None):
    kw = float(kw)
    kh = kw if kh is None else float(kh)
    if anchor is None:
        anchor = image.viewbox[:2]
    return apply_root_transform(
        image, f"translate({anchor[0]},{anchor[1]}) scale({kw},{kh}) translate({-anchor[0]},{-anchor[1]})")


def translate(image, x=0, y=0):
    return apply_root_transform(image, f"translate({float(x)},{float(y)})")


def rescale(image, k):
    vx, vy, vw, vh = image.viewbox
    return view(scale(image, k, anchor=(vx, vy)), vx, vy, k * vw, k * vh)


def retranslate(image):
    vx, vy, vw, vh = image.viewbox
    return view(translate(image, -vx, -vy), 0, 0, vw, vh)


def paste(image, other, anchor=None):
    if anchor is None:
        anchor = image.viewbox[:2]
    moved = translate(retranslate(other), anchor[0], anchor[1])
    result = Linework(str(image.svg_content))
    opening = re.match(r"\s*(<svg[^>]*>)", result.svg_content).group(1)
    result.svg_content = opening + image.get_svg_body_content() + "\n" + moved.get_svg_body_content() + "</svg>"
    return result


def concat(im1, im2, direction="horizontal", rescale_second=True):
    im1, im2 = retranslate(im1), retranslate(im2)
    size = lambda im: im.viewbox[2:]  # noqa: E731
    if direction == "horizontal":
        if rescale_second:
            im2 = rescale(im2, size(im1)[1] / size(im2)[1])
        w1, h1 = size(im1)
        return paste(view(im1, 0, 0, w1 + size(im2)[0], h1), im2, (w1, 0))
    if direction == "vertical":
        if rescale_second:
            im2 = rescale(im2, size(im1)[0] / size(im2)[0])
        w1, h1 = size(im1)
        return paste(view(im1, 0, 0, w1, h1 + size(im2)[1]), im2, (0, h1))
    raise NotImplementedError("No such direction")


def expand_stroke(image, k=1.0):
    root = ET.fromstring(image.svg_content)
    for element in root.iter():
        if "stroke-width" in element.attrib:
            element.set("stroke-width", str(float(element.get("stroke-width")) * k))
    return _image(root)
