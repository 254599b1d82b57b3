"""Live events, in one run (loopback only, bounded):

1. 200 Socket.IO clients (websocket) connect one batch of 20 after another to
   ``Web.run``: the "quorinit" frames they receive in total (N: each client is
   told its own session id) and the time to connect them all, against the same
   server with "quorinit" broadcast to everyone (N(N+1)/2 frames);
2. 10,000 events emitted by a page's AJAX handler to one client: events per
   second from the request to the last event received, against a bare
   python-socketio server on uvicorn running the same loop;
3. ``SIOLikeWrapper.emit`` over a client that records the request, against a
   plain Python class doing the same.

Medians of interleaved rounds.

    PYTHONPATH=src python bench/bench_realtime.py
"""

import asyncio
import contextlib
import os
import statistics
import sys
import tempfile
import time
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import httpx  # noqa: E402
import socketio  # noqa: E402

import browserkit  # noqa: E402

CLIENTS, BATCH, EVENTS, ROUNDS = 200, 20, 10_000, 3

QUORVEL_APP = '''
import sys
from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web


class Live(AsyncPage):
    def __init__(self):
        super().__init__()
        self.register_ajax("/burst", self.burst)

    async def get_content(self, /, **params):
        return {}

    async def burst(self, **data):
        sid, emit = data["sid"], self.io.emit
        for i in range(int(data["n"])):
            await emit("tick", i, to=sid)
        return {"sent": data["n"]}


class Quiet(Web):
    def get_socketio(self, app, **kwargs):
        return super().get_socketio(app, engineio_logger=False)


class Broadcast(Quiet):
    """quorinit sent to every client on each connection."""
    def setup_sio(self, io):
        super().setup_sio(io)

        async def ws_connect(sid, *args, **kwargs):
            await io.emit("quorinit", {"sid": sid})
        io.on("connect")(ws_connect)


kind = Broadcast if sys.argv[2] == "broadcast" else Quiet
kind({"/": Live()}, use_socketio_support=True).run(host="127.0.0.1", port=int(sys.argv[1]), debug=False,
                                                     log_level="error", timeout_graceful_shutdown=1)
'''

BARE_APP = '''
import sys
import socketio
import uvicorn
from starlette.applications import Starlette
from starlette.responses import JSONResponse
from starlette.routing import Mount, Route

sio = socketio.AsyncServer(async_mode="asgi")


@sio.on("connect")
async def connect(sid, *args):
    await sio.emit("quorinit", {"sid": sid}, to=sid)


async def burst(request):
    data = await request.form()
    sid = data["sid"]
    for i in range(int(data["n"])):
        await sio.emit("tick", i, to=sid)
    return JSONResponse({"sent": data["n"]})


async def support(request):
    return JSONResponse(True)

app = Starlette(routes=[Mount("/socket.io", socketio.ASGIApp(sio, socketio_path="socket.io")),
                        Route("/api/ajax_content//burst", burst, methods=["POST"]),
                        Route("/api/support/{name}", support)])
uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="error", timeout_graceful_shutdown=1)
'''


@contextlib.contextmanager
def serve(script, *args):
    with tempfile.TemporaryDirectory() as folder:
        with browserkit.serve(script, Path(folder), *args, ready="/api/support/x", log=os.devnull) as base:
            yield base


async def settle(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)


async def connect_storm(base):
    """(quorinit frames received in total, seconds to connect every client)."""
    frames = [0]
    clients = []

    def count(data):
        frames[0] += 1

    started = time.perf_counter()
    for first in range(0, CLIENTS, BATCH):
        batch = [socketio.AsyncClient(reconnection=False) for _ in range(BATCH)]
        for client in batch:
            client.on("quorinit", count)
        await asyncio.gather(*(c.connect(base, transports=["websocket"], wait_timeout=10) for c in batch))
        clients += batch
    elapsed = time.perf_counter() - started
    await settle(lambda: frames[0] >= CLIENTS * (CLIENTS + 1) // 2, timeout=2.0)
    await asyncio.gather(*(c.disconnect() for c in clients))
    return frames[0], elapsed


async def burst(base):
    """Events per second from the request to the last of EVENTS received."""
    client = socketio.AsyncClient(reconnection=False)
    got = [0]
    done = asyncio.Event()

    def tick(i):
        got[0] += 1
        if got[0] == EVENTS:
            done.set()

    client.on("tick", tick)
    await client.connect(base, transports=["websocket"], wait_timeout=10)
    async with httpx.AsyncClient(base_url=base, timeout=60) as http:
        started = time.perf_counter()
        answer = await http.post("/api/ajax_content//burst", data={"sid": client.get_sid(), "n": str(EVENTS)})
        await asyncio.wait_for(done.wait(), 60)
        elapsed = time.perf_counter() - started
    assert answer.status_code == 200 and got[0] == EVENTS
    await client.disconnect()
    return EVENTS / elapsed


# -- the emitter, in process -------------------------------------------------------

class Recorder:
    async def publish(self, request):
        return request


class PyWrapper:
    def __init__(self, cio):
        self.cio = cio

    async def emit(self, name, data, to=None):
        if type(name) is not str:
            raise TypeError(f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})")
        if to is not None and type(to) is not str:
            raise TypeError(f"Argument 'to' has incorrect type (expected str, got {type(to).__name__})")
        from cent import PublishRequest
        return await self.cio.publish(PublishRequest(channel=f"{name}_{to}", data=data))


def emit_rate(wrapper, n=10_000):
    async def run():
        emit = wrapper.emit
        for i in range(n):
            await emit("tick", i, "room")

    return n / timeit.timeit(lambda: asyncio.run(run()), number=1)


def main():
    from quorvel.hub.centrifuge_helpers.relaybridge import SIOLikeWrapper

    print(f"1. {CLIENTS} Socket.IO clients connecting in batches of {BATCH} (websocket)")
    storm = {"quorvel": [], "broadcast": []}
    with serve(QUORVEL_APP, "own") as own, serve(QUORVEL_APP, "broadcast") as everyone:
        for _ in range(ROUNDS):
            for name, base in (("quorvel", own), ("broadcast", everyone)):
                storm[name].append(asyncio.run(connect_storm(base)))
    for name, runs in storm.items():
        frames = {f for f, _ in runs}
        print(f"   {name:10s} quorinit frames {sorted(frames)}  connect {statistics.median(t for _, t in runs):.2f} s")
    ratio = statistics.median(t for _, t in storm["quorvel"]) / statistics.median(t for _, t in storm["broadcast"])
    print(f"   connect time quorvel / broadcast: {ratio:.2f}")

    print(f"2. {EVENTS} events from an AJAX handler to one client")
    rates = {"quorvel": [], "bare": []}
    with serve(QUORVEL_APP, "own") as own, serve(BARE_APP) as bare:
        for _ in range(ROUNDS):
            for name, base in (("quorvel", own), ("bare", bare)):
                rates[name].append(asyncio.run(burst(base)))
    for name, runs in rates.items():
        print(f"   {name:10s} {statistics.median(runs):9.0f} events/s")
    print(f"   quorvel / bare python-socketio: {statistics.median(rates['quorvel']) / statistics.median(rates['bare']):.2f}")

    print("3. SIOLikeWrapper.emit over a recording client")
    emits = {"quorvel": [], "python": []}
    for _ in range(3 * ROUNDS):
        emits["quorvel"].append(emit_rate(SIOLikeWrapper(Recorder())))
        emits["python"].append(emit_rate(PyWrapper(Recorder())))
    for name, runs in emits.items():
        print(f"   {name:10s} {statistics.median(runs):9.0f} emits/s")
    print(f"   quorvel / plain Python: {statistics.median(emits['quorvel']) / statistics.median(emits['python']):.2f}")


if __name__ == "__main__":
    main()
