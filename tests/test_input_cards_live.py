"""Form posts through a real uvicorn server reaching the input cards' parse:
a multipart upload with a real file, a tuple, a hidden value and a button,
and the same fields switched off in the browser."""

import io

import httpx
import openpyxl
import pytest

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
