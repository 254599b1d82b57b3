"""Typed pages whose parameters say where they come from in their annotation
(``Annotated[str, Form(min_length=2)]``, FastAPI's recommended style): the
application builds, FastAPI reads and validates each one by its marker and
the plain default, and documents it; through FastAPI's TestClient."""

import inspect
from typing import Annotated

import pytest
from fastapi import File, Form, Query, UploadFile
from fastapi.testclient import TestClient
from typing_extensions import TypeAliasType

from quorvel.async_page import AsyncPage
from quorvel.rapidsite import Web

Label = Annotated[str, Form(min_length=2)]
Code = TypeAliasType("Code", Annotated[str, Form(pattern="^[a-z][0-9]$")])


class NameCard:
    """Parses a posted text that its own annotation constrains."""

    def parse(self, data: Annotated[str, Form(max_length=3)]) -> str:
        return data.upper()


class ScanCard:
    """Parses an uploaded file declared the Annotated way."""

    def parse(self, data: Annotated[UploadFile, File()]) -> str:
        return f"{data.filename}:{data.file.read().decode()}"


class Root:
    def __init__(self, **cards):
        self.child_loc = cards

    def children(self):
        return []


class Annotations(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = Root(name=NameCard(), scan=ScanCard())
        self.register_ajax("/save", self.save)

    async def save(self, title: Annotated[str, Form(min_length=2)], count: Annotated[int, Form()] = 3,
                   note: str = "n", page_no: Annotated[int, Query(ge=1)] = 1, tag: "Label" = "zz", code: Code = "c1", name=None):
        return {"title": title, "count": count, "note": note, "page_no": page_no, "tag": tag, "code": code,
                "name": name}

    async def process(self, scan, title: Label, name):
        return f"/done?{scan},{title},{name}"


@pytest.fixture(scope="module")
def app():
    return Web({"/": Annotations()}, disable_serving=True).get_app()


SAVE = "/api/ajax_content//save"
FILLED = {"title": "ab", "count": "5", "note": "x", "tag": "yy", "code": "d2", "name": "bob"}


@pytest.mark.parametrize("url, data, status, answer", [
    (SAVE + "?page_no=2", FILLED, 200,
     {"title": "ab", "count": 5, "note": "x", "page_no": 2, "tag": "yy", "code": "d2", "name": "BOB"}),
    # absent fields take the handler's own defaults
    (SAVE, {"title": "ab", "name": "al"}, 200,
     {"title": "ab", "count": 3, "note": "n", "page_no": 1, "tag": "zz", "code": "c1", "name": "AL"}),
    # each marker's constraint: the resolved text annotation's, the type alias's, the card's own
    (SAVE, {**FILLED, "title": "a"}, 422, [["body", "title"]]),
    (SAVE, {"name": "al"}, 422, [["body", "title"]]),
    (SAVE + "?page_no=0", FILLED, 422, [["query", "page_no"]]),
    (SAVE, {**FILLED, "tag": "y"}, 422, [["body", "tag"]]),
    (SAVE, {**FILLED, "code": "22"}, 422, [["body", "code"]]),
    (SAVE, {**FILLED, "name": "carol"}, 422, [["body", "name"]]),
    (SAVE, {**FILLED, "count": "many"}, 422, [["body", "count"]]),
    # process: a card whose parse takes an Annotated upload, a kept Annotated field
    ("/api/process//", {"title": "ab", "name": "al", "scan": b"pic"}, 303, "/done?s.png:pic,ab,AL"),
    ("/api/process//", {"title": "ab", "name": "al"}, 422, [["body", "scan"]]),
])
def test_annotated_parameters_are_read_by_their_markers(app, url, data, status, answer):
    data = dict(data)
    files = {"scan": ("s.png", data.pop("scan"))} if "scan" in data else None
    r = TestClient(app).post(url, data=data, files=files, follow_redirects=False)
    assert r.status_code == status
    if status == 422:
        assert [e["loc"] for e in r.json()["detail"]] == answer
    else:
        assert (r.headers["location"] if status == 303 else r.json()) == answer


def test_signature_keeps_the_marker_and_the_plain_default():
    page = Annotations()
    params = inspect.signature(Web.make_send_ajax_post_content_typed("/save", page, page.save)).parameters
    annotations = inspect.signature(page.save).parameters
    assert [(name, params[name].default, params[name].annotation is annotations[name].annotation)
            for name in ("title", "count", "page_no")] == [("title", inspect.Parameter.empty, True),
                                                            ("count", 3, True), ("page_no", 1, True)]
    # the resolved text annotation, and a plain parameter as before
    assert (params["tag"].annotation, params["tag"].default) == (Label, "zz")
    assert type(params["note"].default).__name__ == "Form" and params["note"].default.default == "n"


def test_openapi_shows_the_constraints(app):
    spec = app.openapi()
    schemas = spec["components"]["schemas"]

    def body(path):
        (form,) = spec["paths"][path]["post"]["requestBody"]["content"].values()
        return schemas[form["schema"]["$ref"].rsplit("/", 1)[1]]

    save = body(SAVE)
    assert sorted(save["required"]) == ["name", "title"]
    props = save["properties"]
    assert (props["title"]["minLength"], props["tag"]["minLength"], props["name"]["maxLength"]) == (2, 2, 3)
    assert (props["count"]["default"], props["note"]["default"], props["tag"]["default"]) == (3, "n", "zz")
    assert props["code"]["pattern"] == "^[a-z][0-9]$"
    (page_no,) = spec["paths"][SAVE]["post"]["parameters"]
    assert (page_no["in"], page_no["schema"]["minimum"], page_no["schema"]["default"]) == ("query", 1, 1)
    process = body("/api/process//")
    assert sorted(process["required"]) == ["name", "scan", "title"]
    assert process["properties"]["scan"]["format"] == "binary"
