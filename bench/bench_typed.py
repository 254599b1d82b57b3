"""Typed AJAX POST: requests per second of a typed page's route with three form
fields against a hand-written FastAPI endpoint with the same signature (the
same handler body), in one run, served in-process through the ASGI interface.
Medians of interleaved rounds; the typed route should cost at most 10% more.

    PYTHONPATH=src python bench/bench_typed.py
"""

import asyncio
import contextlib
import io
import statistics
import time

import httpx
from fastapi import FastAPI, Form

from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web

ROUNDS = 15
FORM = {"title": "a title", "count": "7", "note": "a note"}


class Root:
    child_loc = {}

    def children(self):
        return []


class TypedPage(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = Root()
        self.register_ajax("/save", self.save)

    async def save(self, title: str, count: int = 1, note: str = "") -> dict:
        return {"title": title, "count": count, "note": note}


async def requests_per_second(client, path, seconds):
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(20):
            (await client.post(path, data=FORM)).raise_for_status()
        count += 20
    return count / (time.perf_counter() - start)


def main():
    page = TypedPage()
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        typed = Web({"/": page}, disable_serving=True).get_app()

    bare = FastAPI()

    @bare.post("/save")
    async def save(title: str = Form(...), count: int = Form(1), note: str = Form("")) -> dict:
        return {"title": title, "count": count, "note": note}

    async def run():
        clients = {
            "typed": (httpx.AsyncClient(transport=httpx.ASGITransport(app=typed), base_url="http://b"),
                      "/api/ajax_content//save"),
            "bare": (httpx.AsyncClient(transport=httpx.ASGITransport(app=bare), base_url="http://b"), "/save"),
        }
        expected = {"title": "a title", "count": 7, "note": "a note"}
        for client, path in clients.values():
            assert (await client.post(path, data=FORM)).json() == expected
            await requests_per_second(client, path, 0.3)  # warm up
        rounds = {name: [] for name in clients}
        for _ in range(ROUNDS):  # interleaved: the machine's noise hits both alike
            for name, (client, path) in clients.items():
                rounds[name].append(await requests_per_second(client, path, 0.4))
        for client, _ in clients.values():
            await client.aclose()
        return rounds

    rounds = asyncio.run(run())
    typed_rps, bare_rps = statistics.median(rounds["typed"]), statistics.median(rounds["bare"])
    # the added time of each round against its neighbour, then the median
    overhead = statistics.median(b / t - 1 for t, b in zip(rounds["typed"], rounds["bare"]))
    print(f"AJAX POST with three form fields (in-process ASGI, sequential requests, medians of {ROUNDS} "
          "interleaved rounds)")
    print(f"  typed page route:           {typed_rps:8.0f} req/s")
    print(f"  hand-written FastAPI route: {bare_rps:8.0f} req/s")
    print(f"  added time per request: {overhead * 100:+.1f}% (target: at most +10%)")


if __name__ == "__main__":
    main()
