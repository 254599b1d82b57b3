"""The web server's hot paths, in one run:

1. form decoding and field grouping (``form2dict`` + ``Web.aggregate``) on
   posted forms of 10, 1,000 and 10,000 fields, against plain Python
   implementations of the same rules kept here: the rules as written (names
   from ``keys()``, values from ``getlist()``) and a one-pass variant;
2. GET content requests per second for a page of 500 cards, against a bare
   FastAPI endpoint returning the same precomputed dict (and a plain Python
   endpoint that renders the same page), served in-process through the ASGI
   interface.

    PYTHONPATH=src python bench/bench_rapidsite.py
"""

import asyncio
import contextlib
import gc
import io
import time
import timeit
from dataclasses import dataclass, field
from typing import Optional

import httpx
from fastapi import FastAPI, Request, Response
from starlette.datastructures import FormData

from quorvel.async_page import AsyncPage
from quorvel.fields.card import Card
from quorvel.fields.containers.box import BoxCard
from quorvel.fields.containers.pinnedpane import PinnedpaneCard
from quorvel.fields.containers.tooltip import TooltipCard
from quorvel.rapidsite import Web, form2dict

SEP = "__quorvel__"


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


def best(fn, number, repeat):
    """Best time per call, with the cycle collector on as in a server."""
    return min(timeit.repeat(fn, setup=gc.enable, number=number, repeat=repeat)) / number


def bench_forms():
    print("form2dict + aggregate (\"by_underscore\"), per posted form")
    print(f"{'fields':>8} {'C++':>12} {'Python, keys/getlist':>22} {'ratio':>7} {'Python, one pass':>18} {'ratio':>7}")
    for n in (10, 1_000, 10_000):
        form = posted_form(n)
        expected = py_aggregate(py_form2dict(form), "by_underscore")
        assert Web.aggregate(form2dict(form), "by_underscore") == expected
        assert py_aggregate(py_form2dict_one_pass(form), "by_underscore") == expected
        runs = {10: 20_000, 1_000: 200, 10_000: 20}[n]
        cpp = best(lambda: Web.aggregate(form2dict(form), "by_underscore"), runs, 7)
        slow_runs = max(1, runs // {10: 1, 1_000: 10, 10_000: 20}[n])
        py = best(lambda: py_aggregate(py_form2dict(form), "by_underscore"), slow_runs, 3)
        py1 = best(lambda: py_aggregate(py_form2dict_one_pass(form), "by_underscore"), runs, 7)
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


async def requests_per_second(app, path, seconds=2.0):
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://bench") as client:
        for _ in range(20):
            (await client.get(path)).raise_for_status()
        count, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            for _ in range(20):
                (await client.get(path)).raise_for_status()
            count += 20
        return count / (time.perf_counter() - start)


def bench_content():
    page = BigPage()
    with contextlib.redirect_stderr(io.StringIO()):
        web = Web({"/": page}, disable_serving=True, serving_url="")
    served = web.get_app()
    precomputed = page.fields.generate()
    assert count_cards(precomputed) == 500

    bare = FastAPI()

    @bare.get("/content")
    async def content_precomputed():
        return precomputed

    @bare.get("/rendered")
    async def content_rendered(request: Request, response: Response):
        return await page.get_content(request=request, response=response, **request.query_params)

    async def main():
        # interleaved rounds, best round of each: the machine's noise hits all three alike
        rounds = {"ours": [], "plain": [], "rendered": []}
        for _ in range(5):
            rounds["ours"].append(await requests_per_second(served, "/api/content//", 1.0))
            rounds["plain"].append(await requests_per_second(bare, "/content", 1.0))
            rounds["rendered"].append(await requests_per_second(bare, "/rendered", 1.0))
        return max(rounds["ours"]), max(rounds["plain"]), max(rounds["rendered"])

    ours, plain, rendered = asyncio.run(main())
    print("\nGET content of a page of 500 cards (in-process ASGI, sequential requests, best of 5 rounds)")
    print(f"  Web content route (renders the page):     {ours:8.0f} req/s")
    print(f"  bare FastAPI endpoint, precomputed dict:  {plain:8.0f} req/s   ratio Web/bare {ours / plain:.2f}")
    print(f"  plain Python endpoint rendering the page: {rendered:8.0f} req/s   ratio Web/Python {ours / rendered:.2f}")


if __name__ == "__main__":
    bench_forms()
    bench_content()
