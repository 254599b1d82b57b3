"""The example gallery's form and the README's typed page, served as a reader
would serve them (the README's other programs: test_readme.py)."""

import httpx
import pytest

import readmekit
from browserkit import serve

# the gallery's page and, at "/", the page of the README program given by its path
APP = r'''
import runpy, sys

from quorvel.rapidsite import Web
from gallery import GalleryPage

web = Web({"/gallery": GalleryPage(live=False), "/": runpy.run_path(sys.argv[2])["SearchPage"]()})
web.run(host="127.0.0.1", port=int(sys.argv[1]), debug=False)
'''


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    folder = tmp_path_factory.mktemp("examples")
    search = folder / "search_page.py"
    search.write_text(next(b.text for b in readmekit.programs() if "class SearchPage(" in b.text), encoding="utf-8")
    with serve(APP, folder, str(search), ready="/api/content//gallery") as url:
        yield url


REFUSED = {"detail": "Not received: the pair takes a whole number, then a text."}


@pytest.mark.parametrize("pair, refused", [
    ("7\nseven", False),
    ("\n", True),          # sent as the page first shows it
    ("seven\n7", True),
])
def test_gallery_form_redirects_or_refuses_in_words(base, pair, refused):
    before = httpx.get(base + "/api/content//gallery").text
    reply = httpx.post(base + "/api/process//gallery", files={"pair": (None, pair), "send": (None, "sent")})
    after = httpx.get(base + "/api/content//gallery").text
    if refused:
        # an error answer, not a success: the badge still shows what it showed
        assert (reply.status_code, reply.json()) == (400, REFUSED)
        assert after == before and "Not received" not in after
    else:
        assert (reply.status_code, reply.headers["location"]) == (303, "/gallery")
        assert "Received no file, pair (7, 'seven')" in after


def test_readme_typed_page_serves_its_search(base):
    reply = httpx.post(base + "/api/ajax_content//search", data={"q": "cats", "note_text": "n"},
                       files={"photo": ("a.txt", b"hi")})
    assert reply.json() == {"q": "cats", "limit": 10, "note": "n"}
    assert httpx.post(base + "/api/ajax_content//search", data={"q": "cats"}).status_code == 422
