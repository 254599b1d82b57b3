"""The event card, the file, tuple and hidden-value inputs and the buttons,
and how the input cards refuse a posted value."""

from __future__ import annotations

import collections
import concurrent.futures
import csv
import dataclasses
import errno
import gc
import io
import json
import logging
import math
import multiprocessing
import os
import random
import tempfile
import time
import traceback
import weakref
import xml.etree.ElementTree as ET
import zipfile
import zlib

import openpyxl
import pandas as pd
import pytest
from fastapi.testclient import TestClient
from starlette.datastructures import UploadFile as StarletteUpload
from starlette.responses import JSONResponse

from quorvel.async_page import AsyncPage, UploadedFile
from quorvel.fields.buttons.copytrigger import CopytriggerCard
from quorvel.fields.buttons.fetchtrigger import FetchtriggerCard
from quorvel.fields.buttons.sendtrigger import SendtriggerCard
from quorvel.fields.common.file import FileCard
from quorvel.fields.common.hidden import HiddenCard
from quorvel.fields.common.pulsefeed import PulsefeedCard
from quorvel.fields.common.tuple import TupleCard
from quorvel.fields.containers.nodeboard import NodeboardCard
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.fields.inputs.base import InvalidFormValue
from quorvel.fields.style import CSSProperties
from quorvel.rapidsite import Web


class Recorder(PulsefeedCard):
    """Records what reaches create_event."""

    def create_event(self, event_name, payload=None):
        self.sent = (event_name, payload)
        return super().create_event(event_name, payload)


SX = {"color": "red"}

# (method, args, kwargs, event, [(key, value), ...]); values compared with their types
EVENTS = [
    ("alert", ("hi",), {}, "alert",
     [("message", "hi"), ("alertType", None), ("position", "bottom-right"), ("transition", None), ("sx", {}),
      ("autoClose", 5000)]),
    ("alert", ("hi", "warn", 2.9, SX), {}, "alert",
     [("message", "hi"), ("alertType", "warn"), ("position", "bottom-right"), ("transition", None), ("sx", SX),
      ("autoClose", 2)]),
    ("create_alert_event", ("hi",), {"auto_close_duration": True, "position": "middle", "alert_type": "odd"},
     "alert", [("message", "hi"), ("alertType", "odd"), ("position", "middle"), ("transition", None), ("sx", {}),
               ("autoClose", 1)]),
    ("create_alert_event", ("hi",), {"auto_close_duration": -0.5}, "alert",
     [("message", "hi"), ("alertType", None), ("position", "bottom-right"), ("transition", None), ("sx", {}),
      ("autoClose", 0)]),
    ("create_alert_event", ("hi",), {}, "alert",
     [("message", "hi"), ("alertType", None), ("position", "bottom-right"), ("transition", None), ("sx", {}),
      ("autoClose", 3000)]),
    ("create_toast_event", ("m",), {}, "toast",
     [("message", "m"), ("type", None), ("transition", None), ("position", "bottom-right"), ("sx", None)]),
    ("create_toast_event", ("m", "info", "zoom", "top-left", SX), {}, "toast",
     [("message", "m"), ("type", "info"), ("transition", "zoom"), ("position", "top-left"), ("sx", SX)]),
    ("create_push_notification_event", ("t", "s", "m"), {}, "push",
     [("title", "t"), ("subtitle", "s"), ("message", "m"), ("icon", None), ("vibrate", False), ("silent", False),
      ("duration", 5000), ("theme", None)]),
    ("create_push_notification_event", ("t", "s", "m", 1, ""), {"duration": 1.005, "icon_url": "i.png",
                                                                 "theme": "red"}, "push",
     [("title", "t"), ("subtitle", "s"), ("message", "m"), ("icon", "i.png"), ("vibrate", True), ("silent", False),
      ("duration", 1), ("theme", "red")]),
    ("create_push_notification_event", ("t", "s", "m"), {"duration": None}, "push",
     [("title", "t"), ("subtitle", "s"), ("message", "m"), ("icon", None), ("vibrate", False), ("silent", False),
      ("duration", None), ("theme", None)]),
    ("create_notify_event", ("t",), {}, "notify",
     [("title", "t"), ("body", None), ("icon", None), ("tag", None), ("silent", False)]),
    ("create_notify_event", ("t", "b", "i", "g", [0]), {}, "notify",
     [("title", "t"), ("body", "b"), ("icon", "i"), ("tag", "g"), ("silent", True)]),
    ("reload", (), {}, "reload", [("to", None), ("forceReload", False)]),
    ("create_reload_event", ("/x", 1), {}, "reload", [("to", "/x"), ("forceReload", 1)]),
    ("create_redirect_event", (), {}, "redirect", [("to", None)]),
]


def typed(items):
    return [(key, type(value), value) for key, value in items]


@pytest.mark.parametrize("method, args, kwargs, event, items", EVENTS)
def test_event_payloads(method, args, kwargs, event, items):
    card = Recorder("feed")
    result = getattr(card, method)(*args, **kwargs)
    name, payload = card.sent
    assert result == {"event": event, "data": payload} and name == event
    assert typed(payload.items()) == typed(items)
    if "sx" in payload and payload["sx"] is not None and payload["sx"] != {}:
        assert payload["sx"] is SX  # carried, not copied
    if payload.get("sx") == {}:
        assert getattr(card, method)(*args, **kwargs)["data"]["sx"] is not payload["sx"]  # a new {} each time


def test_log_payload_is_the_value_and_shortcuts_use_the_cards_own_builders():
    card = Recorder("feed")
    logged = [1, {"a": 2}]
    assert card.log(logged)["data"] is logged and card.log(None) == {"event": "log", "data": None}

    @dataclasses.dataclass
    class Loud(PulsefeedCard):
        def create_alert_event(self, message, **kwargs):
            return ("own", message.upper(), kwargs)

    assert Loud("x").alert("hi", auto_close_duration=7.5) == (
        "own", "HI", {"alert_type": None, "auto_close_duration": 7, "sx": None})
    assert card.get_supported_events() == ["alert", "reload", "redirect", "log", "push"]
    assert card.get_supported_events() is not card.get_supported_events()


class Text(str):
    pass


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("alert", (None,), {}, "Argument 'message' has incorrect type (expected str, got NoneType)"),
    ("alert", (Text("x"),), {}, "Argument 'message' has incorrect type (expected str, got Text)"),
    ("alert", ("x",), {"auto_close_duration": "3"}, "Argument 'auto_close_duration' has incorrect type (expected int, got str)"),
    ("create_alert_event", ("x",), {"auto_close_duration": None},
     "Argument 'auto_close_duration' has incorrect type (expected int, got NoneType)"),
    ("create_toast_event", ("x",), {"sx": [1]}, "Argument 'sx' has incorrect type (expected dict, got list)"),
    ("alert", ("x",), {"sx": type("Styles", (dict,), {})()}, "Argument 'sx' has incorrect type (expected dict, got Styles)"),
    ("create_push_notification_event", ("t", "s", "m"), {"icon_url": 5},
     "Argument 'icon_url' has incorrect type (expected str, got int)"),
    ("create_notify_event", ("t",), {"tag": 5}, "Argument 'tag' has incorrect type (expected str, got int)"),
    # a whole number that is no number fails in the conversions, before any verification
    ("create_push_notification_event", ("t", None, "m"), {"duration": "x"},
     "Argument 'duration' has incorrect type (expected int, got str)"),
])
def test_event_argument_refusals(method, args, kwargs, message):
    card = Recorder("feed")
    with pytest.raises(TypeError) as e:
        getattr(card, method)(*args, **kwargs)
    assert str(e.value) == message and not hasattr(card, "sent")
    with pytest.raises(ValueError, match="NaN"):  # conversions come before checks
        card.create_alert_event(None, auto_close_duration=math.nan)


# -- hidden value ------------------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    (None, "null"),
    ("ab", '"ab"'),
    ({"a": 1, "b": [2, 3]}, '{"a": 1, "b": [2, 3]}'),
    ({"b": 1, "a": (2,)}, '{"b": 1, "a": [2]}'),
    ("\u00e9\x7f/\n\x01", '"\\u00e9\\u007f/\\n\\u0001"'),
    ("\U0001f600", '"\\ud83d\\ude00"'),
    (1.0, "1.0"), (-0.0, "-0.0"), (1e16, "1e+16"), (1e-05, "1e-05"), (123456789.125, "123456789.125"),
    (math.nan, "NaN"), (-math.inf, "-Infinity"),
    (10 ** 30, "1000000000000000000000000000000"),
    ({1: True, None: False, 2.5: "x"}, '{"1": true, "null": false, "2.5": "x"}'),
])
def test_hidden_json_text(value, text):
    card = HiddenCard("state", value)
    data = card.generate()
    assert data["card"] == "HiddenCard" and data["data"]["value"] == text and data["data"]["name"] == "state"
    assert card.create_update_event(value) == {"event": "update", "data": {"value": text}}
    assert card.value is value


def test_hidden_parse_clear_update(capsys):
    card = HiddenCard("state", [1])
    for text, expected in [("null", None), ("5", 5), ("5.0", 5.0), (" [1, {\"a\": 1, \"a\": 2}] ", [1, {"a": 2}])]:
        parsed = card.parse(text)
        assert parsed == expected and type(parsed) is type(expected)
    assert math.isnan(card.parse("NaN")) and card.value == [1]
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected str, got NoneType\)$"):
        card.parse(None)
    with pytest.raises(ValueError, match="Expecting value: line 1 column 1"):
        card.parse("")
    assert card.update(7) == card.update(7) == {"event": "update", "data": {"value": "7"}}
    assert capsys.readouterr().err == "DEPRECATED, use create_update_event\n" * 2
    assert card.generate()["data"]["value"] == "[1]"
    card.clear()
    assert card.value is None and card.generate()["data"]["value"] == "null" and repr(card) == "HiddenCard(state)"
    loop = []
    loop.append(loop)
    for bad, error in [(loop, ValueError), (object(), TypeError)]:
        card.value = bad
        with pytest.raises(error):
            card.generate()
    assert card.get_supported_events() == ["update"] and card.get_supported_events() is not card.get_supported_events()


# -- file input ------------------------------------------------------------------------------

def Upload(filename, content=b"", disabled=None):
    """The page's upload object, as parse receives it."""
    return UploadedFile(io.BytesIO(content), filename, None, disabled)


def xlsx(rows=(("name", "score"), ("Zoë", 1.5), ("Bo", 2))):
    book = openpyxl.Workbook()
    for row in rows:
        book.active.append(row)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


@pytest.fixture
def staging(tmp_path, monkeypatch):
    """The temporary location parse stages its files in; checked empty afterwards."""
    folder = tmp_path / "staging"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder
    assert list(folder.iterdir()) == []


def test_file_card_fields_and_json():
    plain = FileCard("upload")
    assert (plain.name, plain.optional, plain.file_type, plain.accept, plain.sx) == ("upload", False, "*", "*", {})
    assert FileCard("upload").sx is not plain.sx and repr(plain) == "FileCard(upload)" and repr(FileCard(None)) == "FileCard(None)"
    sx = {"width": "10px"}
    assert FileCard("doc", True, "pdf", sx).generate() == {
        "card": "FileCard", "data": {"name": "doc", "optional": True, "accept": ".pdf", "sx": sx}}
    assert list(FileCard("doc", True, "pdf", sx).generate()["data"]) == ["name", "optional", "accept", "sx"]
    assert FileCard("doc", sx=sx).sx is sx
    table = FileCard("t", file_type="Table")
    assert (table.file_type, table.accept) == (
        "table", ".csv, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet, application/vnd.ms-excel")
    assert FileCard("z", file_type="application/zip").accept == "application/zip"
    assert FileCard("j", file_type=".JSON").accept == ".json" and plain.file_type2accept("Table") == "Table"
    for kind in ("image", "Image"):
        with pytest.raises(RuntimeWarning, match="^User ImageCard instead with preview$"):
            FileCard("pic", file_type=kind)


CSV_TEXT = 'name,city\r\n"M\u00fcller, J\u00f6rg",Z\u00fcrich\r\n\r\n"two\r\nlines", x \n'
CSV_ROWS = [["name", "city"], ["M\u00fcller, J\u00f6rg", "Z\u00fcrich"], [], ["two\nlines", " x "]]


@pytest.mark.parametrize("kind, upload, expected", [
    ("table", Upload("scores.csv", b"a,b\n1,2"), [["a", "b"], ["1", "2"]]),
    ("table", Upload("people.csv", CSV_TEXT.encode()), CSV_ROWS),
    ("table", Upload("people.csv", b"\xef\xbb\xbf" + CSV_TEXT.encode()), CSV_ROWS),  # as spreadsheet programs save it
    (".json", Upload("any.name", b' {"a": [1, 2.5], "a": {"\xc3\xa9": NaN}} '), {"a": {"\u00e9": math.nan}}),
    ("table", Upload("", b"a,b"), None),
    (".json", Upload(None, b"1"), None),
    ("table", Upload("x.csv", b"a", disabled="on"), "parsed"),  # not optional: disabled is not read
])
def test_file_parse_staged(staging, kind, upload, expected):
    parsed = FileCard("f", file_type=kind).parse(upload)
    if expected == "parsed":
        assert parsed == [["a"]]
    elif isinstance(expected, dict):
        assert json.dumps(parsed) == json.dumps(expected)
    else:
        assert parsed == expected


@pytest.mark.parametrize("kind, name", [("table", "scores.CSV"), ("table", "scores.xls"), ("table", "a.XLSX"),
                                        ("json", "a.json"), ("*", "a.csv"), ("application/zip", "a.zip")])
def test_file_parse_passes_other_uploads_through(staging, kind, name):
    upload = Upload(name, b"a,b")
    assert FileCard("f", file_type=kind).parse(upload) is upload


def test_file_parse_switched_off_and_spreadsheet(staging):
    card = FileCard("f", optional=True, file_type="table")
    assert card.parse(Upload("a.csv", b"a", disabled="on")) is None
    assert card.parse(Upload("a.csv", b"a", disabled="off")) == [["a"]]
    frame = card.parse(Upload("scores.xlsx", xlsx()))
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"name": ["Zo\u00eb", "Bo"], "score": [1.5, 2.0]}))


class NamedBytes(io.BytesIO):
    filename = "scores.xlsx"


class ReadOnly:
    """An upload that can only be read."""

    filename = "scores.xlsx"

    def __init__(self, content):
        self._content = io.BytesIO(content)

    def read(self, size=-1):
        return self._content.read(size)


@pytest.mark.parametrize("make", [
    lambda content: Upload("scores.xlsx", content),  # the page's upload object
    lambda content: StarletteUpload(io.BytesIO(content), filename="scores.xlsx"),  # as a typed page hands it on
    NamedBytes,
    ReadOnly,
], ids=["page upload", "framework upload", "binary file", "read only"])
def test_file_parse_reads_a_spreadsheet_from_any_readable_upload(staging, make):
    frame = FileCard("f", file_type="table").parse(make(xlsx()))
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"name": ["Zo\u00eb", "Bo"], "score": [1.5, 2.0]}))


def test_file_parse_failures_leave_no_staged_file(staging):
    for kind, upload, error in [(".json", Upload("a.json", b"{"), ValueError),
                                (".json", Upload("a.json", b"\xff"), UnicodeDecodeError),
                                ("table", Upload("a.csv", b'"a' + b"x" * 200_000 + b'"'), Exception)]:
        with pytest.raises(error):
            FileCard("f", file_type=kind).parse(upload)


def zip_bytes(members, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return out.getvalue()


class SmallFileCard(FileCard):
    max_unpacked_bytes = 100_000
    max_cells = 6


@pytest.mark.parametrize("card, upload, message", [
    (SmallFileCard, Upload("bomb.xlsx", zip_bytes({"xl/a.xml": b"\0" * 60_000, "xl/b.xml": b"\0" * 60_000})),
     "The spreadsheet 'bomb.xlsx' is larger than SmallFileCard accepts: more than 100000 bytes unpacked "
     "(max_unpacked_bytes)"),
    (FileCard, Upload("odd.xlsx", zip_bytes({"xl/a.xml": b"x"}, zipfile.ZIP_LZMA)),
     "The spreadsheet 'odd.xlsx' holds a member compressed with method 14, which spreadsheets do not use"),
    (SmallFileCard, Upload("wide.xlsx", xlsx([(1, 2, 3), (4, 5, 6), (7,)])),
     "The spreadsheet 'wide.xlsx' is larger than SmallFileCard accepts: more than 6 cells (max_cells)"),
    (SmallFileCard, Upload("rows.csv", b"a,b\n" * 3 + b"\n"),
     "The table 'rows.csv' is larger than SmallFileCard accepts: more than 6 cells (max_cells)"),
])
def test_file_parse_bounds(staging, card, upload, message):
    with pytest.raises(ValueError) as e:
        card("f", file_type="table").parse(upload)
    assert str(e.value) == message
    assert SmallFileCard("f", file_type="table").parse(Upload("ok.xlsx", xlsx([(1, 2, 3), (4, 5, 6)]))).shape == (1, 3)


def with_sheet(rows_xml):
    """A spreadsheet whose first worksheet holds the given rows."""
    members = {}
    with zipfile.ZipFile(io.BytesIO(xlsx())) as z:
        for name in z.namelist():
            members[name] = z.read(name)
    members["xl/worksheets/sheet1.xml"] = (
        '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>%s</sheetData>'
        '</worksheet>' % rows_xml).encode()
    return zip_bytes(members)


@pytest.mark.parametrize("rows_xml", [
    # one value in the last row and column: a frame of 17 billion cells
    '<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>',
    # an empty row far down: the reader walks every row before it
    '<row r="1"><c r="A1"><v>1</v></c></row><row r="50000000"/>',
    # rows as wide as their last cell, though it holds no value
    "".join('<row r="%d"><c r="XFD%d" s="0"/></row>' % (n, n) for n in range(1, 700)),
])
def test_file_parse_refuses_a_sheet_that_unpacks_into_a_huge_frame(staging, rows_xml):
    # a few kilobytes each
    with pytest.raises(ValueError, match=r"more than 10000000 cells \(max_cells\)"):
        FileCard("f", file_type="table").parse(Upload("bomb.xlsx", with_sheet(rows_xml)))



def members_of(content):
    with zipfile.ZipFile(io.BytesIO(content)) as z:
        return {name: z.read(name) for name in z.namelist()}


def changed(name, old, new):
    """A spreadsheet whose member `name` has `old` replaced by `new` (removed when `new` is None)."""
    members = members_of(xlsx())
    if new is None:
        del members[name]
    else:
        assert old in members[name]
        members[name] = members[name].replace(old, new)
    return zip_bytes(members)


def flagged_encrypted(content):
    """`content` with every member marked as encrypted."""
    data = bytearray(content)
    for signature, at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        start = 0
        while (start := data.find(signature, start) + 1) > 0:
            data[start - 1 + at] |= 1
    return bytes(data)


def undeflatable(name):
    """A spreadsheet whose member `name` starts with a deflate block of the one type that deflate reserves."""
    data = bytearray(zip_bytes(members_of(xlsx())))
    start = data.find(b"PK\x03\x04")
    while data[start + 30:start + 30 + int.from_bytes(data[start + 26:start + 28], "little")] != name.encode():
        start = data.find(b"PK\x03\x04", start + 1)
    data[start + 30 + len(name) + int.from_bytes(data[start + 28:start + 30], "little")] = 0xFF
    return bytes(data)


def overstated(name):
    """A spreadsheet stored unpacked whose member `name` claims more bytes than the archive holds."""
    data = bytearray(zip_bytes(members_of(xlsx()), zipfile.ZIP_STORED))
    start = data.find(b"PK\x01\x02")  # the central directory, whose sizes the reader takes
    while data[start + 46:start + 46 + int.from_bytes(data[start + 28:start + 30], "little")] != name.encode():
        start = data.find(b"PK\x01\x02", start + 1)
    data[start + 20:start + 28] = (1_000_000).to_bytes(4, "little") * 2  # packed, unpacked
    return bytes(data)


@pytest.mark.parametrize("content, kind", [
    (b"junk", zipfile.BadZipFile),
    (undeflatable("xl/styles.xml"), zlib.error),
    (changed("xl/workbook.xml", b"</workbook>", b""), ET.ParseError),
    (changed("xl/workbook.xml", b"", None), KeyError),
    (with_sheet('<row r="1"><c r="A1"><v>1r.5</v></c></row>'), ValueError),
    (changed("xl/workbook.xml", b'visibility="visible"', b'vi4ibility="visible"'), TypeError),
    (changed("[Content_Types].xml", b"sheet.main+xml", b"other+xml"), OSError),
    (flagged_encrypted(xlsx()), RuntimeError),
    # (from Python 3.12 on the zip reader finds the overlap before it reads)
    (overstated("[Content_Types].xml"), (EOFError, zipfile.BadZipFile)),
], ids=["no zip", "no deflate", "no XML", "no workbook", "no number", "unknown attribute", "no workbook part",
        "encrypted", "overstated"])
def test_a_spreadsheet_the_readers_cannot_read_is_the_clients_fault(staging, content, kind):
    with pytest.raises(kind) as e:
        FileCard("upload", file_type="table").parse(Upload("a.xlsx", content))
    assert isinstance(e.value, InvalidFormValue) and e.value.field == "upload"


def test_mangled_spreadsheets_are_read_or_refused_as_the_clients_fault(staging):
    """Spreadsheets changed at random, whole or member by member: each reads,
    or is refused as the posted value's fault, never as the server's."""
    seed = 20251218
    print("seed", seed)
    rng = random.Random(seed)
    members = members_of(xlsx([(n, n * 1.5, f"t{n}") for n in range(30)]))
    card, refused, deadline = FileCard("upload", file_type="table"), collections.Counter(), time.monotonic() + 20
    for case in range(400):
        changed_members = dict(members)
        name = rng.choice(sorted(members))
        data = bytearray(members[name])
        how = rng.randrange(4)
        if how == 0:
            del data[rng.randrange(len(data)):]
        elif how == 1:
            for _ in range(rng.randint(1, 5)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif how == 2:
            at = rng.randrange(len(data))
            data[at:at] = rng.choice([b'"', b"<", b">", b' x="1"', b' r="ZZZ1"', b' t="s"', b"99999999999999999999"])
        changed_members[name] = bytes(data)
        content = bytearray(zip_bytes(changed_members))
        if how == 3:  # the archive itself
            for _ in range(rng.randint(1, 8)):
                content[rng.randrange(len(content))] = rng.randrange(256)
        try:
            card.parse(Upload("a.xlsx", bytes(content)))
        except InvalidFormValue as e:
            refused[type(e).__qualname__] += 1
        except Exception as e:
            pytest.fail(f"case {case} (seed {seed}): {e!r} is no refusal of the value")
        assert time.monotonic() < deadline, f"case {case}"
    print(refused)
    assert len(refused) >= 4  # the changes reach several readers


def test_file_parse_on_a_typed_page(staging):
    """A typed page hands the web framework's own upload to parse."""
    from fastapi.testclient import TestClient

    from quorvel.fields.containers.sequence import SequenceCard
    from quorvel.rapidsite import Web
    from quorvel.types import ParsedQuorField

    class TypedPage(AsyncPage):
        is_typed = True

        def __init__(self):
            super().__init__()
            self.fields = SequenceCard([FileCard("upload", file_type="table")])

        async def process(self, upload=ParsedQuorField()):
            self.got = upload
            return "/done"

    page = TypedPage()
    client = TestClient(Web({"/": page}, disable_serving=True).get_app())
    for name, content, expected in [("a.csv", b"a,b\n1,2\n", [["a", "b"], ["1", "2"]]),
                                    ("a.xlsx", xlsx([("x",), (1,)]), {"x": {0: 1}})]:
        r = client.post("/api/process//", files={"upload": (name, content)}, follow_redirects=False)
        assert r.status_code == 303, r.text
        assert (page.got if isinstance(page.got, list) else page.got.to_dict()) == expected


# -- tuple input -------------------------------------------------------------------------------

@pytest.mark.parametrize("types, text, expected", [
    ([int, float], "3\n2.5", (3, 2.5)),
    ([int, float], "3\r\n2.5", (3, 2.5)),
    ([str], "", ("",)),
    ([str], "a\rb", ("ab",)),
    ([str, str], "a\rb\nc", ("ab", "c")),
    ([int, float], "3\n2.5\n", RuntimeError),
    ([int, float], "3", RuntimeError),
    ([], "", RuntimeError),
    ([int], "x", ValueError),
    ([int, int], "1\nx", ValueError),
])
def test_tuple_parse(types, text, expected):
    card = TupleCard("pair", types)
    if isinstance(expected, type):
        with pytest.raises(expected) as e:
            card.parse(text)
        if expected is RuntimeError:
            assert str(e.value) == "Input tuple didn't match frontend"
    else:
        parsed = card.parse(text)
        assert parsed == expected and [type(v) for v in parsed] == [type(v) for v in expected]


class Switched(str):
    disabled = "on"


def test_tuple_card_json_and_switch():
    types = [int, float]
    card = TupleCard("pair", types)
    assert card.generate() == {"card": "TupleCard", "data": {
        "name": "pair", "length": 2, "types": ["int", "float"], "optional": False, "sx": {}}}
    assert list(card.generate()["data"]) == ["name", "length", "types", "optional", "sx"]
    assert card.types is types and TupleCard("pair", types).sx is not card.sx and repr(card) == "TupleCard(pair)"
    assert TupleCard("e", [], optional=True).generate()["data"] == {
        "name": "e", "length": 0, "types": [], "optional": True, "sx": {}}
    assert TupleCard("pair", types, optional=True).parse(Switched("3")) is None
    assert card.parse(Switched("3\n4")) == (3, 4.0)
    assert card.children() == [card]


# -- refused values ---------------------------------------------------------------------

class NoNumber(ValueError):
    """A converter's own error, made otherwise than from its message."""

    def __init__(self, line, reason):
        super().__init__(f"{reason}: {line!r}")


def number(line):
    if not line.isdigit():
        raise NoNumber(line, "no number")
    return int(line)


@pytest.mark.parametrize("card, value, kind, message", [
    (TupleCard("pair", [int]), "1\n2", RuntimeError, "Input tuple didn't match frontend"),
    (TupleCard("pair", [number]), "x", ValueError, "no number: 'x'"),
    (TupleCard("pair", [HiddenCard("inner").parse]), "{x", json.JSONDecodeError,
     "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (TupleCard("pair", [int]), "x", ValueError, "invalid literal for int() with base 10: 'x'"),
    (TupleCard("pair", [int]), Upload("a.txt"), AttributeError, "'UploadedFile' object has no attribute 'split'"),
    (HiddenCard("state"), None, TypeError, "Argument 'data' has incorrect type (expected str, got NoneType)"),
    (HiddenCard("state"), "{x", json.JSONDecodeError,
     "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (NodeboardCard("board"), '{"nodes": []}', KeyError, "'edges'"),
    (NodeboardCard("board"), '{"nodes": [{"id": "n", "type": "t", "position": [], "data": {}}], "edges": []}',
     TypeError, "quorvel.fields.containers.nodeboard.Position() argument after ** must be a mapping, not list"),
    (NodeboardCard("board"), "[", json.JSONDecodeError, "Expecting value: line 1 column 2 (char 1)"),
    (FileCard("upload"), "abc", AttributeError, "'str' object has no attribute 'filename'"),
    (FileCard("upload", file_type="table"), Upload("a.xlsx", b"junk"), zipfile.BadZipFile, "File is not a zip file"),
    (FileCard("upload", file_type="table"), Upload("a.csv", b'"a' + b"x" * 200_000 + b'"'), csv.Error,
     "field larger than field limit (131072)"),
    (FileCard("upload", file_type="table"), Upload("a.csv", b"\xff"), UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    (FileCard("upload", file_type=".json"), Upload("a.json", b"{x"), json.JSONDecodeError,
     "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (SmallFileCard("upload", file_type="table"), Upload("rows.csv", b"a,b\n" * 4), ValueError,
     "The table 'rows.csv' is larger than SmallFileCard accepts: more than 6 cells (max_cells)"),
])
def test_a_refused_value_is_the_clients_fault(staging, card, value, kind, message):
    """What an input card cannot take is refused as an InvalidFormValue (the
    server answers it 400) that is still of the kind the card raised."""
    with pytest.raises(kind) as e:
        card.parse(value)
    assert isinstance(e.value, InvalidFormValue) and e.value.field == card.name and str(e.value) == message



class Unreadable(ValueError):
    """A converter's error with an attribute of its own, set after it is made."""


def unreadable(line):
    try:
        int(line)
    except ValueError as reason:
        error = Unreadable(f"unreadable: {line!r}")
        error.line = line
        raise error from reason


def test_a_refused_value_keeps_what_its_error_told():
    with pytest.raises(Unreadable) as e:
        TupleCard("pair", [unreadable]).parse("x")
    assert isinstance(e.value, InvalidFormValue) and e.value.field == "pair"
    assert e.value.line == "x" and "invalid literal" in str(e.value.__cause__)
    # where the converter raised it, for whoever reads the traceback
    assert "unreadable" in [frame.name for frame in traceback.extract_tb(e.value.__traceback__)]


def test_marked_classes_live_no_longer_than_their_errors():
    kinds = [type(f"Refusal{n}", (Exception,), {}) for n in range(100)]
    marked = [InvalidFormValue.mark(kind("no"), "f") for kind in kinds]
    assert all(isinstance(e, kind) and isinstance(e, InvalidFormValue) for e, kind in zip(marked, kinds))
    assert type(InvalidFormValue.mark(kinds[0]("again"), "f")) is type(marked[0])
    alive = [weakref.ref(kind) for kind in kinds] + [weakref.ref(type(e)) for e in marked]
    del kinds, marked
    gc.collect()  # the marked classes, whose going lets the cache drop their error classes
    gc.collect()  # the error classes
    assert [ref() for ref in alive if ref() is not None] == []


# module level, for the worker processes
REFUSED_IN_WORKER = [
    (TupleCard("pair", [int]), "1\n2"),
    (HiddenCard("state"), "{x"),
    (NodeboardCard("board"), '{"nodes": []}'),
]


def refuse_in_worker(case):
    card, value = REFUSED_IN_WORKER[case]
    card.parse(value)


def test_marked_errors_cross_process_pools():
    expected = []
    for card, value in REFUSED_IN_WORKER:
        with pytest.raises(InvalidFormValue) as e:
            card.parse(value)
        expected.append((type(e.value).__qualname__, type(e.value).__bases__, str(e.value), vars(e.value)))
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        errors = [future.exception(timeout=60) for future in
                  [pool.submit(refuse_in_worker, case) for case in range(len(REFUSED_IN_WORKER))]]
    assert [(type(e).__qualname__, type(e).__bases__, str(e), vars(e)) for e in errors] == expected
    assert all(isinstance(e, InvalidFormValue) for e in errors)


def fails_with(error):
    def fail(*args, **kwargs):
        raise error
    return fail


def recursing(*args, **kwargs):
    return recursing(*args, **kwargs)


def unset_attribute(*args, **kwargs):
    return args[0].no_such_attribute


# What the server itself may meet while it reads an upload (the machine's
# faults, and the code's own), as the spreadsheet reader in its place, and the
# error that comes of it.
SERVER_FAULTS = {
    "no reader": (fails_with(ImportError("Missing optional dependency 'openpyxl'")), ImportError),
    "no memory": (fails_with(MemoryError()), MemoryError),
    "full disk": (fails_with(OSError(errno.ENOSPC, "No space left on device")), OSError),
    "too deep": (recursing, RecursionError),
    "a bug": (fails_with(TypeError("unsupported operand type(s) for +: 'int' and 'str'")), TypeError),
    "another bug": (unset_attribute, AttributeError),
}


@pytest.mark.parametrize("card, value, patch, kind", [
    (TupleCard("pair", [fails_with(TypeError("a converter's own fault"))]), "1", None, TypeError),
    *[(FileCard("upload", file_type="table"), Upload("a.xlsx", xlsx()), *fault) for fault in SERVER_FAULTS.values()],
], ids=["converter", *SERVER_FAULTS])
def test_a_failure_of_the_server_stays_one(monkeypatch, card, value, patch, kind):
    if patch:
        monkeypatch.setattr(pd, "read_excel", patch)
    with pytest.raises(kind) as e:
        card.parse(value)
    assert not isinstance(e.value, InvalidFormValue)


class SheetPage(AsyncPage):
    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([FileCard("upload", file_type="table")])

    async def on_submit(self, values):
        return JSONResponse({"rows": len(values["upload"])})


@pytest.mark.parametrize("fault", [None, *SERVER_FAULTS], ids=["unreadable upload", *SERVER_FAULTS])
def test_reading_an_upload_the_server_answers_for_its_own_faults(monkeypatch, caplog, fault):
    """A server fault while an upload is read is answered 500 and logged; an
    upload the reader cannot read is answered 400, unlogged."""
    if fault:
        monkeypatch.setattr(pd, "read_excel", SERVER_FAULTS[fault][0])
    upload = xlsx() if fault else b"no spreadsheet"
    with caplog.at_level(logging.ERROR, logger="quorvel.rapidsite"), \
            TestClient(Web({"/": SheetPage()}).get_app(), raise_server_exceptions=False) as c:
        r = c.post("/api/process//", files={"upload": ("a.xlsx", upload)})
    logged = [r.exc_info[0] for r in caplog.records if r.name == "quorvel.rapidsite"]
    if fault:
        assert r.status_code == 500 and len(logged) == 1 and not issubclass(logged[0], InvalidFormValue), logged
    else:
        assert (r.status_code, r.json(), logged) == (400, {"detail": "upload: File is not a zip file"}, [])


# -- buttons -------------------------------------------------------------------------------

def test_send_button():
    save = SendtriggerCard("save")
    assert save.generate() == {"card": "SendtriggerCard", "data": {
        "name": "save", "title": "save", "iconUrl": None, "iconPosition": "start", "marker": "save", "sx": {}}}
    assert SendtriggerCard("save").sx is not save.sx and save.children() == [save]
    assert (SendtriggerCard("s", None, marker=None).title, SendtriggerCard("s", "").title) == ("s", "")
    assert SendtriggerCard("s", marker="").marker == ""
    save.name = "store"
    assert save.generate()["data"]["name"] == "store" and (save.title, save.marker) == ("save", "save")
    assert [save.parse(v) for v in ("x", 42, None)] == ["x", "42", "None"]
    text = Text("t")
    assert save.parse(text) is text


def test_fetch_and_copy_buttons():
    for cls in (FetchtriggerCard, CopytriggerCard):
        with pytest.raises(TypeError):
            cls("b")
    deps = ["a"]
    one, two = FetchtriggerCard("f", "Go", deps_names=deps), FetchtriggerCard("f", "Go")
    assert one.deps_names is deps and two.deps_names == [] and two.kwargs is not FetchtriggerCard("f", "Go").kwargs
    assert list(two.generate()["data"]) == ["name", "title", "iconUrl", "iconPosition", "sx", "pathname",
                                            "depsNames", "kwargs"]
    a, b = CopytriggerCard("c", "Copy"), CopytriggerCard("c", "Copy")
    assert a == b and a.sx is not b.sx and a.sx == CSSProperties() and a.value is None
    assert list(a.generate()["data"]) == ["name", "title", "value", "iconUrl", "iconPosition", "sx"]
    sx = {"color": "red"}
    assert CopytriggerCard("c", "Copy", "text", sx=sx).generate()["data"]["sx"] is sx
