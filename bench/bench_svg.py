"""Linework's native engine against the plain-Python reference
(tests/svg_reference.py: ElementTree, numpy, svgpathtools), in one run, with
outputs asserted equal:

1. ``get_bounding_box`` of generated drawings of 1k, 10k and 100k elements
   (rects, circles, paths with every command, nested transformed groups);
2. parse + serialise (``ET.tostring(ET.fromstring(text))``) of 1 to 20 MB
   documents, and the peak memory of each side on the 20 MB one;
3. operations on drawings of 100k elements (``rescale``, ``expand_stroke``)
   and a chain of 50 ``concat`` calls;
4. the kept documents, native only: repeated work on one image of 1k to 100k
   elements, and what stays kept once every reference to a 20 MB drawing is
   dropped (``--kept`` runs this part alone, for comparing two builds).

Times are medians of interleaved rounds. The module keeps the documents of
the last few texts it parsed or wrote, so rounds on the same image after the
first do not parse again; the "new text each round" cases show the cost with
a parse every time.

    PYTHONPATH=src python bench/bench_svg.py [--quick] [--kept]
"""

import random
import statistics
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import numpy as np  # noqa: E402

import svg_reference as ref  # noqa: E402
from quorvel.hub.svgpil import Linework as lw  # noqa: E402


def interleaved(ops, rounds):
    times = {name: [] for name in ops}
    for _ in range(rounds):
        for name, op in ops.items():
            t0 = time.perf_counter()
            op()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(ts) for name, ts in times.items()}


def sized_document(rng, megabytes):
    parts, size = [], 0
    while size < megabytes * 1_000_000:
        chunk = ref.random_drawing(rng, 400)
        body = chunk[chunk.index(">") + 1: chunk.rindex("</svg>")]
        parts.append(f"<g>{body}</g>")
        size += len(parts[-1])
    return ('<svg xmlns:xlink="http://www.w3.org/1999/xlink" width="640" height="480">'
            + "".join(parts) + "</svg>")


# peak resident memory of this process (VmHWM: reset at exec, unlike ru_maxrss)
PEAK = """
import sys, xml.etree.ElementTree as ET
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
from quorvel.hub.svgpil import Linework as lw
text = open({path!r}, encoding="utf-8").read()
base = peak()
if {native}:
    out = lw._roundtrip(text)
else:
    out = ET.tostring(ET.fromstring(text), encoding="unicode")
print(peak() - base)
"""


def peak_mb(path, native):
    code = PEAK.format(path=str(path), native=native)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


# what stays kept once every reference to a large drawing is gone
KEPT = """
import ctypes, gc
from quorvel.hub.svgpil import Linework as lw
def resident():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
text = open({path!r}, encoding="utf-8").read()
lw.Linework('<svg><rect/></svg>').get_bounding_box()  # the path library loaded before the base line
ctypes.CDLL("libc.so.6").malloc_trim(0)
base = resident()
image = lw.Linework(text)
image.rescale(1.5).get_bounding_box()
image.get_bounding_box()
del image, text
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)  # freed memory back to the system, so the resident size tells
info = lw._kept_documents() if hasattr(lw, "_kept_documents") else None
print(resident() - base, info["bytes"] / 2**20 if info else "n/a", info["documents"] if info else "n/a")
"""


def kept_documents(rng, quick):
    print("kept documents (native only)")
    for n in ([1000, 10000] if quick else [1000, 10000, 100000]):
        image = lw.Linework(ref.random_drawing(rng, n))
        t = interleaved({
            "queries": lambda: (image.viewbox, image.get_bounding_box(), image.get_svg_center()),
            "rescale + bounds": lambda: image.rescale(1.5).get_bounding_box(),
            "rotate, pad, crop": lambda: image.rotate(30).pad([1, 2, 3, 4]).crop_by_bounding_box(),
        }, 7)
        print(f"  {n:>6} elements: " + ", ".join(f"{k} {v * 1e3:.2f} ms" for k, v in t.items()))
    path = Path("/tmp") / "bench_svg_kept.svg"
    path.write_text(sized_document(rng, 20), encoding="utf-8")
    code = KEPT.format(path=str(path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    path.unlink()
    print(f"  after dropping a 20 MB drawing: resident +{float(out[0]):.0f} MB; "
          f"kept by the module's own count: {out[1] if out[1] == 'n/a' else f'{float(out[1]):.1f}'} MB "
          f"in {out[2]} documents")


def main():
    quick = "--quick" in sys.argv
    rng = random.Random(2026)
    if "--kept" in sys.argv:
        kept_documents(rng, quick)
        return
    print("get_bounding_box (native vs reference)")
    for n in ([1000, 10000] if quick else [1000, 10000, 100000]):
        text = ref.random_drawing(rng, n)
        native, model = lw.Linework(text), ref.Linework(text)
        a, b = native.get_bounding_box(), model.get_bounding_box()
        assert np.array_equal(np.array(a), np.array(b)), (a, b)
        rounds = 3 if n >= 100000 else 5
        t = interleaved({"native": native.get_bounding_box, "reference": model.get_bounding_box}, rounds)
        print(f"  {n:>6} elements ({len(text) / 1e6:5.1f} MB): native {t['native'] * 1e3:8.2f} ms, "
              f"reference {t['reference'] * 1e3:9.1f} ms, x{t['reference'] / t['native']:.1f}")

    print("parse + serialise (native vs ElementTree)")
    tmp = Path("/tmp") / "bench_svg_20mb.svg"
    for mb in ([1, 5] if quick else [1, 5, 20]):
        text = sized_document(rng, mb)
        a = lw._roundtrip(text)
        b = ref.reserialise(text)
        assert a == b
        t = interleaved({"native": lambda: lw._roundtrip(text),
                         "ElementTree": lambda: ET.tostring(ET.fromstring(text), encoding="unicode")}, 5)
        print(f"  {len(text) / 1e6:5.1f} MB: native {t['native'] * 1e3:8.1f} ms, "
              f"ElementTree {t['ElementTree'] * 1e3:8.1f} ms, x{t['ElementTree'] / t['native']:.1f}")
        if mb == (5 if quick else 20):
            tmp.write_text(text, encoding="utf-8")
    print("operations (native vs reference)")
    n = 10000 if quick else 100000
    text = ref.random_drawing(rng, n)
    native, model = lw.Linework(text), ref.Linework(text)
    small = ref.random_drawing(rng, 30)

    def chain(concat, make):
        image = make(small)
        for i in range(50):
            image = concat(image, make(small), "horizontal" if i % 2 else "vertical")
        return image

    # texts never seen before: the engine parses them (no document kept from an earlier round)
    cold = iter(range(10**6))

    def fresh(make):
        return make(text + f"<!-- {next(cold)} -->")

    cases = {
        f"rescale, {n} elements, new text each round": (lambda: fresh(lw.Linework).rescale(1.5),
                                                        lambda: ref.rescale(fresh(ref.Linework), 1.5)),
        f"get_bounding_box, {n} elements, new text each round": (lambda: fresh(lw.Linework).get_bounding_box(),
                                                                 lambda: fresh(ref.Linework).get_bounding_box()),
        f"rescale, {n} elements": (lambda: native.rescale(1.5), lambda: ref.rescale(model, 1.5)),
        f"expand_stroke, {n} elements": (lambda: native.expand_stroke(2.5), lambda: ref.expand_stroke(model, 2.5)),
        "concat chain of 50": (lambda: chain(lw.Linework.concat, lw.Linework), lambda: chain(ref.concat, ref.Linework)),
    }
    for name, (fast, slow) in cases.items():
        a, b = fast(), slow()
        if isinstance(a, list):
            assert np.array_equal(np.array(a), np.array(b))
        else:
            assert a.svg_content.split("<!--")[0] == b.svg_content.split("<!--")[0]
        t = interleaved({"native": fast, "reference": slow}, 3)
        print(f"  {name}: native {t['native'] * 1e3:8.1f} ms, reference {t['reference'] * 1e3:8.1f} ms, "
              f"x{t['reference'] / t['native']:.1f}")
    print(f"  peak memory on {tmp.stat().st_size / 1e6:.1f} MB: native +{peak_mb(tmp, True):.0f} MB, "
          f"ElementTree +{peak_mb(tmp, False):.0f} MB")
    tmp.unlink()
    kept_documents(rng, quick)


if __name__ == "__main__":
    main()
