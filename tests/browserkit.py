"""A real server and a real browser for the frontend tests and benchmark.

``serve(script, folder)`` runs an application script (which calls
``Web.run`` on the port given as its first argument) under uvicorn on
127.0.0.1 and yields its base address (the live-server tests and the
benchmarks start their servers through it too); ``chromium(playwright)`` launches
Debian's Chromium headless (no browser download).
"""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx

import quorvel

CHROMIUM = "/usr/bin/chromium"
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def serve(script: str, folder: Path, *args, ready="/api/support/socketio", ready_status=200, log="server.log",
          out=None, env=None, port=None):
    """Run `script` as app.py in `folder` with the port and `args` as its arguments until the block ends.

    Ready once `ready` answers with `ready_status` (None: with any answer).
    Its stderr goes to `folder / log`, its stdout there too or to `folder /
    out` (os.devnull discards it); `env` adds environment variables. The
    port is a free one unless `port` is given (to start a server again
    where one was stopped).
    """
    path = folder / "app.py"
    path.write_text(script)
    port = port or free_port()
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))
    env = dict(os.environ, **(env or {}),
               PYTHONPATH=os.pathsep.join(filter(None, [package_root, str(EXAMPLES), os.environ.get("PYTHONPATH")])))
    err = open(folder / log, "w+")
    stdout = err if out is None else open(folder / out, "w")
    proc = subprocess.Popen([sys.executable, str(path), str(port), *args], stdout=stdout, stderr=err, cwd=folder,
                            env=env)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, (folder / log).read_text()
            try:
                answer = httpx.get(base + ready, timeout=1)
                if ready_status is None or answer.status_code == ready_status:
                    break
            except httpx.TransportError:
                pass
            assert time.monotonic() < deadline, "the server did not answer in time"
            time.sleep(0.1)
        yield base
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        if stdout is not err:
            stdout.close()
        err.close()


def chromium(playwright):
    return playwright.chromium.launch(executable_path=CHROMIUM, headless=True)
