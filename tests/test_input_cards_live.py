"""Form posts through a real uvicorn server reaching the input cards' parse:
a multipart upload with a real file, a tuple, a hidden value and a button,
the same fields switched off in the browser, and values that the browser
would not have sent, refused on every kind of route."""

import io
import time

import httpx
import openpyxl
import pytest

APP = '''
import sys
from dataclasses import dataclass

import pandas as pd
from starlette.responses import JSONResponse

from quorvel.async_page import AsyncPage
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.card import InputCard
from quorvel.fields.common.file import FileCard
from quorvel.fields.common.hidden import HiddenCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.nodeboard import NodeboardCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.rapidsite import Web
from quorvel.types import ParsedQuorField, RawQuorField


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


@dataclass
class Whole(InputCard):
    """An author's own card, whose parse fails on what is no number."""
    name: str

    def parse(self, data):
        return int(data)


def checked_fields():
    return SequenceCard([FileCard("upload", file_type="table"), TupleCard("pair", [int, float]),
                         HiddenCard("state"), NodeboardCard("board"), Whole("whole")])


class Checked(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = checked_fields()
        self.register_ajax("/checked", self.check)

    async def check(self, **data):
        for key, value in data.items():
            self.child_loc[key].parse(value)
        return sorted(data)

    async def on_submit(self, values):
        return JSONResponse(sorted(values))


class TypedChecked(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = checked_fields()
        self.register_ajax("/typed_checked", self.check)

    async def check(self, upload=ParsedQuorField(), pair=ParsedQuorField(), state=ParsedQuorField(),
                    board: str = RawQuorField(), whole=ParsedQuorField()):
        self.child_loc["board"].parse(board)  # a handler may parse a field itself
        return sorted(locals().keys() - {"self"})

    async def process(self, upload=ParsedQuorField(), pair=ParsedQuorField(), state=ParsedQuorField(),
                      board=ParsedQuorField(), whole=ParsedQuorField()):
        return JSONResponse(sorted(locals().keys() - {"self"}))


web = Web({"/": FormPage(), "/checked": Checked(), "/typed": TypedChecked()})
web.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''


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
def test_form_post_reaches_the_cards(live_server, upload, extra, expected):
    base, staging = live_server.base, live_server.tmp
    r = httpx.post(base + "/api/process//", files={"upload": upload},
                   data={"pair": "3\r\n2.5", "state": '{"k": [1, null]}', "send": "send", **extra}, timeout=30)
    assert r.status_code == 200, r.text
    assert r.json() == {**expected, "state": {"k": [1, None]}, "send": "send"}
    assert list(staging.iterdir()) == []  # nothing staged is left behind


# -- values the browser would not have sent ----------------------------------------------

VALID = {"pair": "3\n2.5", "state": "[1]", "board": '{"nodes": [], "edges": []}', "whole": "7"}
CSV = ("a.csv", b"a,b\n", "text/csv")

# field, what is posted for it (text, or a file), and the answer's detail
MALFORMED = [
    ("pair", "3\n2.5\n1", "pair: Input tuple didn't match frontend"),
    ("pair", "x\n2.5", "pair: invalid literal for int() with base 10: 'x'"),
    ("state", "{oops", "state: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ("board", '{"nodes": []}', "board: 'edges'"),
    ("upload", "abc", "upload: 'str' object has no attribute 'filename'"),
    ("upload", ("a.xlsx", b"no spreadsheet", "application/octet-stream"), "upload: File is not a zip file"),
    ("upload", ("a.csv", b"\xff,b\n", "text/csv"),
     "upload: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
]


def post_fields(base, route, **changed):
    """POST the valid fields of the checked pages to `route`, with `changed` in place of some."""
    data, files = dict(VALID), {"upload": CSV}
    for name, value in changed.items():
        data.pop(name, None)
        files.pop(name, None)
        (files if isinstance(value, tuple) else data)[name] = value
    return httpx.post(base + route, data=data, files=files, timeout=30)


@pytest.mark.parametrize("route", ["/api/process//checked", "/api/ajax_content//checked",
                                   "/api/process//typed", "/api/ajax_content//typed_checked"])
def test_malformed_values_are_refused_as_the_clients_fault(live_server, route):
    base, log = live_server.base, live_server.log
    start = log.stat().st_size
    answer = post_fields(base, route)
    assert answer.status_code == 200 and answer.json() == ["board", "pair", "state", "upload", "whole"]
    for field, value, detail in MALFORMED:
        answer = post_fields(base, route, **{field: value})
        assert answer.status_code == 400 and answer.json() == {"detail": detail}, (field, value, answer.text)
    # an author's parse that fails is still the server's fault, and logged
    assert post_fields(base, route, whole="abc").status_code == 500
    deadline = time.monotonic() + 10
    while "invalid literal for int() with base 10: 'abc'" not in (logged := log.read_text()[start:]):
        assert time.monotonic() < deadline, logged
        time.sleep(0.05)
    assert logged.count("Traceback") >= 1
    for _, _, detail in MALFORMED:
        assert detail.partition(": ")[2] not in logged
