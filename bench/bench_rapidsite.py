"""The web server's hot paths, in one run, as medians of interleaved rounds:

1. form decoding and field grouping (``form2dict`` + ``Web.aggregate``) on
   posted forms of 10, 1,000 and 10,000 fields, against plain Python
   implementations of the same rules kept here: the rules as written (names
   from ``keys()``, values from ``getlist()``) and a one-pass variant;
2. GET content requests per second for a page of 500 cards under uvicorn on
   127.0.0.1 (one server process; a separate client process sends a fixed
   number of keep-alive requests per round over a few connections), against
   bare FastAPI endpoints in the same application: returning the same
   precomputed dict, returning the rendered page (FastAPI's encoder), and
   returning orjson bytes of the precomputed dict and of the rendered page.

    PYTHONPATH=src python bench/bench_rapidsite.py
"""

import asyncio
import contextlib
import gc
import io
import os
import socket
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Optional

import orjson
from fastapi import FastAPI, Request, Response
from starlette.datastructures import FormData

from quorvel.async_page import AsyncPage
from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.tooltip import TooltipCard
from quorvel.rapidsite import Web, form2dict

SEP = "__quorvel__"
ROUNDS = 7


# -- plain Python versions of the same rules -------------------------------------

def py_form2dict(d):
    result = {}
    for name in d.keys():
        values = d.getlist(name)
        result[name] = values[0] if len(values) == 1 else values
    return result


def py_form2dict_one_pass(d):
    lists = {}
    for name, value in d.multi_items():
        lists.setdefault(name, []).append(value)
    return {name: values[0] if len(values) == 1 else values for name, values in lists.items()}


def py_aggregate(data, aggregation_rule=None, sep=SEP):
    if type(data) is not dict:
        raise TypeError(f"Argument 'data' has incorrect type (expected dict, got {type(data).__name__})")
    if aggregation_rule is None:
        return data
    if aggregation_rule != "by_underscore":
        raise NotImplementedError
    result = {}
    for key, value in data.items():
        if sep in key:
            parent, child = key.split(sep, 1)
            if parent not in result or not isinstance(result[parent], dict):
                result[parent] = {"__value": result.get(parent)}
            result[parent][child] = value
        elif key in result:
            result[key]["__value"] = value
        else:
            result[key] = value
    return result


def posted_form(n):
    """n fields: a quarter grouped children, a quarter parents' own values,
    a quarter plain fields, a quarter repeated names (four values each)."""
    items = []
    for i in range(n):
        kind = i % 4
        if kind == 0:
            items.append((f"group{i // 8}{SEP}child{i}", f"v{i}"))
        elif kind == 1:
            items.append((f"group{i // 8}", f"own{i}"))
        elif kind == 2:
            items.append((f"field{i}", f"v{i}"))
        else:
            items.append((f"tag{i // 16}", f"t{i}"))
    return FormData(items)


def per_call(fn, number):
    """Time per call of one round, with the cycle collector on as in a server."""
    gc.enable()
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def interleaved(fns, numbers, rounds=ROUNDS):
    """Median time per call of each function over rounds that run each once in
    turn: the machine's noise hits them alike."""
    times = [[] for _ in fns]
    for fn, n in zip(fns, numbers):
        per_call(fn, max(1, n // 10))  # warm up
    for _ in range(rounds):
        for i, (fn, n) in enumerate(zip(fns, numbers)):
            times[i].append(per_call(fn, n))
    return [statistics.median(t) for t in times]


def bench_forms():
    print(f"form2dict + aggregate (\"by_underscore\"), per posted form (median of {ROUNDS} interleaved rounds)")
    print(f"{'fields':>8} {'C++':>12} {'Python, keys/getlist':>22} {'ratio':>7} {'Python, one pass':>18} {'ratio':>7}")
    for n in (10, 1_000, 10_000):
        form = posted_form(n)
        expected = py_aggregate(py_form2dict(form), "by_underscore")
        assert Web.aggregate(form2dict(form), "by_underscore") == expected
        assert py_aggregate(py_form2dict_one_pass(form), "by_underscore") == expected
        runs = {10: 5_000, 1_000: 50, 10_000: 5}[n]
        slow_runs = max(1, runs // {10: 1, 1_000: 10, 10_000: 5}[n])
        cpp, py, py1 = interleaved([lambda: Web.aggregate(form2dict(form), "by_underscore"),
                                    lambda: py_aggregate(py_form2dict(form), "by_underscore"),
                                    lambda: py_aggregate(py_form2dict_one_pass(form), "by_underscore")],
                                   [runs, slow_runs, runs])
        print(f"{n:>8} {cpp * 1e6:>9.1f} µs {py * 1e6:>19.1f} µs {py / cpp:>6.1f}x {py1 * 1e6:>15.1f} µs"
              f" {py1 / cpp:>6.1f}x")


# -- content requests ---------------------------------------------------------------

@dataclass
class TextCard(Card):
    text: str
    name: Optional[str] = None


@dataclass
class ColumnCard(Card):
    items: list = field(default_factory=list)
    name: Optional[str] = None


def count_cards(node):
    if isinstance(node, dict):
        return ("card" in node) + sum(count_cards(v) for v in node.values())
    if isinstance(node, list):
        return sum(count_cards(v) for v in node)
    return 0


class BigPage(AsyncPage):
    def __init__(self):
        super().__init__()
        # 1 pane + 1 column + 166 × (box + tooltip + text) = 500 cards
        self.fields = PinnedpaneCard(ColumnCard([
            BoxCard(TooltipCard(TextCard(f"card {i}", name=f"t{i}"), comment=f"tip {i}"), name=f"b{i}",
                    sx={"padding": 4})
            for i in range(166)
        ]))


def build_app():
    """The Web's routes and the reference endpoints in one application."""
    page = BigPage()
    with contextlib.redirect_stderr(io.StringIO()):
        web = Web({"/": page}, disable_serving=True, serving_url="")
    app = FastAPI()
    precomputed = page.fields.generate()
    assert count_cards(precomputed) == 500

    @app.get("/bare/dict")
    async def content_precomputed():
        return precomputed

    @app.get("/bare/rendered")
    async def content_rendered(request: Request, response: Response):
        return await page.get_content(request=request, response=response, **request.query_params)

    @app.get("/bare/orjson")
    async def orjson_precomputed():
        return Response(orjson.dumps(precomputed), media_type="application/json")

    @app.get("/bare/orjson-rendered")
    async def orjson_rendered(request: Request, response: Response):
        content = await page.get_content(request=request, response=response, **request.query_params)
        return Response(orjson.dumps(content), media_type="application/json")

    return web.get_app(app=app)


# (label, path, requests per round)
ROUTES = [
    ("Web content route (renders the page)", "/api/content//", 1500),
    ("bare FastAPI, precomputed dict", "/bare/dict", 150),
    ("bare FastAPI, rendered page", "/bare/rendered", 150),
    ("bare FastAPI, orjson bytes of the precomputed dict", "/bare/orjson", 3000),
    ("bare FastAPI, orjson bytes of the rendered page", "/bare/orjson-rendered", 1500),
]
CONNECTIONS = 4


async def fetch(reader, writer, path):
    """One keep-alive GET; the body."""
    writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    head = await reader.readuntil(b"\r\n\r\n")
    status = head.split(b" ", 2)[1]
    if status != b"200":
        raise RuntimeError(f"{path}: status {status.decode()}")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    return await reader.readexactly(length)


async def requests_per_second(port, path, count):
    """`count` requests over CONNECTIONS keep-alive connections."""
    conns = [await asyncio.open_connection("127.0.0.1", port) for _ in range(CONNECTIONS)]

    async def worker(conn, n):
        for _ in range(n):
            await fetch(*conn, path)

    start = time.perf_counter()
    share = count // CONNECTIONS
    await asyncio.gather(*(worker(conn, share) for conn in conns))
    elapsed = time.perf_counter() - start
    for _, writer in conns:
        writer.close()
    return share * CONNECTIONS / elapsed


async def measure(port):
    conn = await asyncio.open_connection("127.0.0.1", port)
    bodies = {path: await fetch(*conn, path) for _, path, _ in ROUTES}
    conn[1].close()
    assert bodies["/api/content//"] == bodies["/bare/dict"] == bodies["/bare/rendered"]
    for _, path, count in ROUTES:
        await requests_per_second(port, path, max(CONNECTIONS, count // 10))  # warm up
    rounds = {path: [] for _, path, _ in ROUTES}
    for _ in range(ROUNDS):
        for _, path, count in ROUTES:
            rounds[path].append(await requests_per_second(port, path, count))
    return {path: statistics.median(r) for path, r in rounds.items()}


def serve(port):
    import uvicorn

    uvicorn.run(build_app(), host="127.0.0.1", port=port, log_level="warning", access_log=False)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bench_content():
    port = free_port()
    server = subprocess.Popen([sys.executable, __file__, "serve", str(port)], env=os.environ.copy())
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if server.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the benchmark server did not start")
                time.sleep(0.1)
        rates = asyncio.run(measure(port))
    finally:
        server.terminate()
        server.wait(timeout=30)
    ours = rates["/api/content//"]
    print(f"\nGET content of a page of 500 cards (uvicorn on 127.0.0.1, {CONNECTIONS} keep-alive connections, "
          f"median of {ROUNDS} interleaved rounds)")
    for label, path, _ in ROUTES:
        ratio = "" if path == "/api/content//" else f"   Web / this {ours / rates[path]:.2f}"
        print(f"  {label + ':':<52} {rates[path]:8.0f} req/s{ratio}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve(int(sys.argv[2]))
    else:
        bench_forms()
        bench_content()
