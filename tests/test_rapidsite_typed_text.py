"""Typed pages written in a module with ``from __future__ import annotations``:
every annotation is text, and the module's own types (an Enum, a pydantic
model, ``Annotated`` aliases, a record, an aliased import) must resolve there,
through FastAPI's TestClient and under uvicorn."""

import importlib
import sys

import httpx
import pytest
from fastapi.testclient import TestClient

from browserkit import serve

AUTHOR = '''
from __future__ import annotations

import dataclasses
import enum
from typing import TYPE_CHECKING, Annotated

from fastapi import Form, Query, Request
from fastapi import UploadFile as Upload
from pydantic import BaseModel, Field

from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web

if TYPE_CHECKING:  # never imported at run time: the text stays as it was
    from fastapi import UploadFile


class Colour(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Size(enum.Enum):
    S = "S"
    L = "L"


class Item(BaseModel):
    name: str
    qty: int = Field(1, ge=1)


@dataclasses.dataclass
class Snap:
    file: str
    size: int


Count = Annotated[int, Query(ge=0, le=9)]
Label = Annotated[str, Form(min_length=2)]


class SizeCard:
    def parse(self, data: Size) -> Size:
        return data


class SnapCard:
    def parse(self, data: Upload) -> Snap:
        return Snap(data.filename, len(data.file.read()))


class Root:
    def __init__(self, **cards):
        self.child_loc = cards

    def children(self):
        return []


def kind(value):
    return f"{type(value).__name__}.{value.name}"


class Shop(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = Root(size=SizeCard(), snap=SnapCard())
        self.register_ajax("/add", self.add)
        self.register_ajax("/attach", self.attach)
        self.register_ajax("/quoted", self.quoted)
        self.register_ajax("/pick", self.pick, "GET")

    async def get_content(self, colour: Colour = Colour.RED, n: Count = 1):
        return {"colour": kind(colour), "n": n}

    async def pick(self, colour: Colour):
        return {"colour": kind(colour)}

    async def add(self, request: Request, item: Item, size: Size, snap: Snap):
        return {"item": item.model_dump(), "size": kind(size), "snap": snap, "request": type(request).__name__}

    async def attach(self, f: UploadFile):
        return {"file": f.filename}

    # quoted as well: text whose value is text again
    async def quoted(self, item: "Item", colour: "Colour" = Colour.RED) -> "Item":
        return Item(name=f"{item.name}-{colour.value}", qty=item.qty)

    async def process(self, label: Label, n: Count = 0, colour: Colour = Colour.RED):
        return f"/done?{label},{n},{kind(colour)}"


web = Web({"/": Shop()}, disable_serving=True)
'''

RUN = '''
if __name__ == "__main__":
    import sys
    web.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''


@pytest.fixture(scope="module")
def app(tmp_path_factory):
    folder = tmp_path_factory.mktemp("author")
    (folder / "text_annotated_shop.py").write_text(AUTHOR)
    sys.path.insert(0, str(folder))
    try:
        yield importlib.import_module("text_annotated_shop").web.get_app()
    finally:
        sys.path.remove(str(folder))
        sys.modules.pop("text_annotated_shop", None)


ADD = "/api/ajax_content//add"
SNAP = {"snap": ("a.txt", b"pixels", "text/plain")}


@pytest.mark.parametrize("method, url, sent, status, answer", [
    ("get", "/api/content//", {"params": {"colour": "blue", "n": "3"}}, 200, {"colour": "Colour.BLUE", "n": 3}),
    ("get", "/api/content//", {"params": {"n": "12"}}, 422, ["query", "n"]),
    ("get", "/api/ajax_content//pick", {"params": {"colour": "green"}}, 422, ["query", "colour"]),
    ("post", ADD, {"data": {"name": "pen", "qty": "2", "size": "L"}, "files": SNAP}, 200,
     {"item": {"name": "pen", "qty": 2}, "size": "Size.L", "snap": {"file": "a.txt", "size": 6},
      "request": "Request"}),
    ("post", ADD, {"data": {"name": "pen", "qty": "0", "size": "L"}, "files": SNAP}, 422, ["body", "qty"]),
    ("post", ADD, {"data": {"name": "pen", "size": "M"}, "files": SNAP}, 422, ["body", "size"]),
    # a name the module lacks at run time is looked up by FastAPI, as before
    ("post", "/api/ajax_content//attach", {"files": {"f": ("b.txt", b"x")}}, 200, {"file": "b.txt"}),
    ("post", "/api/ajax_content//quoted", {"data": {"name": "pen", "qty": "2", "colour": "blue"}}, 200,
     {"name": "pen-blue", "qty": 2}),
    ("post", "/api/ajax_content//quoted", {"data": {"name": "pen", "qty": "0"}}, 422, ["body", "qty"]),
    ("post", "/api/process//?n=2&colour=blue", {"data": {"label": "ab"}}, 303, "/done?ab,2,Colour.BLUE"),
    ("post", "/api/process//", {"data": {"label": "a"}}, 422, ["body", "label"]),
])
def test_requests_reach_the_page_as_its_own_types(app, method, url, sent, status, answer):
    r = getattr(TestClient(app), method)(url, follow_redirects=False, **sent)
    assert r.status_code == status
    if status == 422:
        assert [e["loc"] for e in r.json()["detail"]] == [answer]
    else:
        assert (r.headers["location"] if status == 303 else r.json()) == answer


def test_openapi_documents_the_resolved_types(app):
    spec = app.openapi()
    schemas, paths = spec["components"]["schemas"], spec["paths"]

    def body(path):
        (form,) = paths[path]["post"]["requestBody"]["content"].values()
        return schemas[form["schema"]["$ref"].rsplit("/", 1)[1]]

    def query(path, method="get"):
        return {p["name"]: p["schema"] for p in paths[path][method]["parameters"]}

    assert schemas["Colour"]["enum"] == ["red", "blue"] and schemas["Size"]["enum"] == ["S", "L"]
    content = query("/api/content//")
    assert content["colour"]["$ref"].endswith("/Colour") and (content["n"]["minimum"], content["n"]["maximum"]) == (0, 9)
    add = body(ADD)
    assert add["allOf"] == [{"$ref": "#/components/schemas/Item"}] and schemas["Item"]["required"] == ["name"]
    assert set(add["properties"]) == {"size", "snap"} and schemas["Item"]["properties"]["qty"]["minimum"] == 1
    assert add["properties"]["size"]["$ref"].endswith("/Size") and add["properties"]["snap"]["format"] == "binary"
    process = body("/api/process//")
    assert process["properties"]["label"]["minLength"] == 2 and process["required"] == ["label"]
    assert set(query("/api/process//", "post")) == {"n", "colour"}


def test_served_by_uvicorn_from_the_main_module(tmp_path):
    with serve(AUTHOR + RUN, tmp_path, ready="/api/support/socketio") as base, httpx.Client(base_url=base) as c:
        assert c.get("/api/content//", params={"colour": "blue"}).json() == {"colour": "Colour.BLUE", "n": 1}
        r = c.post(ADD, data={"name": "pen", "size": "S"}, files=SNAP)
        assert r.json()["item"] == {"name": "pen", "qty": 1} and r.json()["size"] == "Size.S"
