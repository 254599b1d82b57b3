"""A plain-Python model of the Linework drawing (ElementTree, numpy and
svgpathtools), used as the reference that the native module is compared
against in tests and benchmarks. Slow and simple on purpose."""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET

import numpy as np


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
            c, s = np.cos(angle), np.sin(angle)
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
        result = result @ m
    return result


def apply_transform(x, y, matrix):
    q = matrix @ np.array([x, y, 1])
    return q[0], q[1]


def get_extreme_points(element, parent_matrix):
    import svgpathtools

    transform = element.get("transform", "")
    matrix = parent_matrix @ parse_transform(transform) if transform else parent_matrix
    tag = element.tag
    if tag.endswith("rect"):
        x, y = float(element.get("x", 0)), float(element.get("y", 0))
        w, h = float(element.get("width", 0)), float(element.get("height", 0))
        points = [(x, y), (x + w, y), (x, y + h), (x + w, y + h)]
    elif tag.endswith("circle"):
        cx, cy, r = float(element.get("cx", 0)), float(element.get("cy", 0)), float(element.get("r", 0))
        points = [(cx - r, cy), (cx + r, cy), (cx, cy - r), (cx, cy + r)]
    elif tag.endswith("path"):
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
