"""A real server and a real browser for the frontend tests and benchmark.

``serve(script, folder)`` runs an application script (which calls
``Web.run`` on the port given as its first argument) under uvicorn on
127.0.0.1 and yields its base address; ``chromium(playwright)`` launches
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
def serve(script: str, folder: Path):
    path = folder / "app.py"
    path.write_text(script)
    port = free_port()
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, str(EXAMPLES), os.environ.get("PYTHONPATH")])))
    log = open(folder / "server.log", "w+")
    proc = subprocess.Popen([sys.executable, str(path), str(port)], stdout=log, stderr=subprocess.STDOUT, cwd=folder, env=env)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, (folder / "server.log").read_text()
            try:
                if httpx.get(base + "/api/support/socketio", timeout=1).status_code == 200:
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
        log.close()


def chromium(playwright):
    return playwright.chromium.launch(executable_path=CHROMIUM, headless=True)
