"""Fixtures shared by the test modules."""

from dataclasses import dataclass
from pathlib import Path

import pytest

from browserkit import serve


@dataclass
class LiveServer:
    base: str  # http://127.0.0.1:<port>
    log: Path  # what the server wrote to stderr and stdout
    tmp: Path  # its temporary folder (TMPDIR), empty at the start


@pytest.fixture(scope="module")
def live_server(request, tmp_path_factory):
    """The test module's application script `APP` (which calls Web.run on the
    port it is given) served under uvicorn on 127.0.0.1 for the module's tests."""
    folder = tmp_path_factory.mktemp("live")
    tmp = folder / "tmp"
    tmp.mkdir()
    with serve(request.module.APP, folder, ready="/", ready_status=None, env={"TMPDIR": str(tmp)}) as base:
        yield LiveServer(base, folder / "server.log", tmp)


@pytest.fixture(scope="module")
def browser():
    """Debian's Chromium, headless, for the test module's pages."""
    from playwright.sync_api import sync_playwright

    from browserkit import chromium

    with sync_playwright() as p:
        b = chromium(p)
        yield b
        b.close()
