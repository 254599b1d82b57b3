"""Linework against the plain-Python reference (tests/svg_reference.py):
generated drawings and a sample of the system's icon themes give the same
serialised text, the same errors and bit-identical points and bounds."""

import glob
import math
import random

import numpy as np
import pytest

import svg_reference as ref
from quorvel.hub.svgpil import Linework as lw

ICON_SAMPLE = 1500


def outcome(op):
    try:
        return "ok", op()
    except Exception as e:  # the error is part of what is compared
        return type(e).__name__, str(e)


def same_floats(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


def compare(text):
    got, want = outcome(lambda: lw._roundtrip(text)), outcome(lambda: ref.reserialise(text))
    assert got == want
    image, model = lw.Linework(text), ref.Linework(text)
    assert image.svg_content == model.svg_content
    assert image.get_svg_body_content() == model.get_svg_body_content()
    assert outcome(lambda: image.viewbox) == outcome(lambda: model.viewbox)
    got, want = outcome(image.get_extreme_points), outcome(model.get_extreme_points)
    assert got[0] == want[0]
    if got[0] != "ok":
        assert got == want
        return
    assert same_floats(got[1], want[1])
    if want[1]:
        assert same_floats(image.get_bounding_box(), model.get_bounding_box())
        assert same_floats(image.get_bounding_points(), model.get_bounding_points())


@pytest.mark.parametrize("seed", range(40))
def test_generated_drawings(seed):
    rng = random.Random(seed)
    compare(ref.random_drawing(rng, rng.choice([5, 50, 300])))


@pytest.mark.filterwarnings("ignore:Replacing degenerate")  # the path library's note on zero-radius arcs
def test_generated_path_data():
    # well-formed and broken path data alike, closes before any moveto among them
    rng = random.Random(3)
    for _ in range(2000):
        d = ref.random_path_data(rng, rng.randint(1, 8))
        try:
            compare(f'<svg><path d="{d}"/></svg>')
        except AssertionError as e:
            raise AssertionError(f"{d!r}: {e}") from None


def test_icon_themes():
    files = sorted(glob.glob("/usr/share/icons/Adwaita/**/*.svg", recursive=True)
                   + glob.glob("/usr/share/icons/breeze*/**/*.svg", recursive=True))
    if not files:
        pytest.skip("no icon themes installed")
    for path in random.Random(14).sample(files, min(ICON_SAMPLE, len(files))):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (UnicodeDecodeError, OSError):
            continue
        try:
            compare(text)
        except AssertionError as e:
            raise AssertionError(f"{path}: {e}") from None


OPERATIONS = [
    ("scale", lambda m, im: m.scale(im, 1.5, 0.5, (3, 4)), lambda im: im.scale(1.5, 0.5, (3, 4))),
    ("rescale", lambda m, im: m.rescale(im, 3), lambda im: im.rescale(3)),
    ("retranslate", lambda m, im: m.retranslate(im), lambda im: im.retranslate()),
    ("opacity", lambda m, im: m.with_opacity(im, 0.25), lambda im: im.with_opacity(0.25)),
    ("stroke", lambda m, im: m.expand_stroke(im, 1.7), lambda im: im.expand_stroke(1.7)),
    ("concat", lambda m, im: m.concat(im, m.rescale(im, 2), "vertical"),
     lambda im: lw.Linework.concat(im, im.rescale(2), "vertical")),
]


@pytest.mark.parametrize("name, model, native", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_operations_on_generated_drawings(name, model, native):
    for seed in range(5):
        rng = random.Random(100 + seed)
        text = ref.random_drawing(rng, 60)
        assert native(lw.Linework(text)).svg_content == model(ref, ref.Linework(text)).svg_content
