"""Form posts through a real uvicorn server reaching the input cards' parse:
a multipart upload with a real file, a tuple, a hidden value and a button,
and the same fields switched off in the browser."""

import io
import os
import signal
import socket
import subprocess
import sys
import time

import httpx
import openpyxl
import pytest

import quorvel

APP = '''
import sys

import pandas as pd
from starlette.responses import JSONResponse

from quorvel.async_page import AsyncPage
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.common.file import FileCard
from quorvel.fields.common.hidden import HiddenCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.rapidsite import Web


class FormPage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([
            FileCard("upload", optional=True, file_type="table"),
            TupleCard("pair", [int, float], optional=True),
            HiddenCard("state"),
            SendtriggerCard("send"),
        ])

    async def on_submit(self, values):
        shown = {}
        for key, value in values.items():
            if isinstance(value, pd.DataFrame):
                value = {"columns": list(value.columns), "rows": value.values.tolist()}
            elif isinstance(value, tuple):
                value = {"tuple": list(value)}
            shown[key] = value
        return JSONResponse(shown)


web = Web({"/": FormPage()})
web.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("forms")
    staging = folder / "tmp"
    staging.mkdir()
    (folder / "form_app.py").write_text(APP)
    port = free_port()
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))
    env = dict(os.environ, TMPDIR=str(staging),
               PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    err = open(folder / "err.txt", "w+")
    proc = subprocess.Popen([sys.executable, str(folder / "form_app.py"), str(port)],
                            stdout=subprocess.DEVNULL, stderr=err, cwd=folder, env=env)
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, (folder / "err.txt").read_text()
            try:
                httpx.get(base + "/api/support/x", timeout=1)
                break
            except httpx.TransportError:
                pass
            assert time.monotonic() < deadline, "the server did not answer in time"
            time.sleep(0.1)
        yield base, staging
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        err.close()


def spreadsheet():
    book = openpyxl.Workbook()
    for row in (("name", "score"), ("Zo\u00eb", 1.5)):
        book.active.append(row)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


OFF = {"upload__quorvel__disabled": "on", "pair__quorvel__disabled": "on"}


@pytest.mark.parametrize("upload, extra, expected", [
    (("scores.csv", "a,b\r\nM\u00fcller,2\r\n".encode(), "text/csv"), {},
     {"upload": [["a", "b"], ["M\u00fcller", "2"]], "pair": {"tuple": [3, 2.5]}}),
    (("scores.xlsx", spreadsheet(), "application/octet-stream"), {},
     {"upload": {"columns": ["name", "score"], "rows": [["Zo\u00eb", 1.5]]}, "pair": {"tuple": [3, 2.5]}}),
    (("scores.csv", b"a,b\n", "text/csv"), OFF, {"upload": None, "pair": None}),
])
def test_form_post_reaches_the_cards(server, upload, extra, expected):
    base, staging = server
    r = httpx.post(base + "/api/process//", files={"upload": upload},
                   data={"pair": "3\r\n2.5", "state": '{"k": [1, null]}', "send": "send", **extra}, timeout=30)
    assert r.status_code == 200, r.text
    assert r.json() == {**expected, "state": {"k": [1, None]}, "send": "send"}
    assert list(staging.iterdir()) == []  # nothing staged is left behind
