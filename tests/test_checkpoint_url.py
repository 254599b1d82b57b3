"""The web-address checkpoint source against a loopback HTTP server."""

import hashlib
import os
import sys
import tracemalloc
import types

import pytest
import requests

import quorvel.hub.checkpoint as checkpoint
from quorvel.hub.checkpoint import url as url_source
from quorvel.hub.checkpoint.weightstore import FileLocation, Weightstore
from checkpoint_server import ENCODED, LoopbackServer

BODY = bytes(range(256)) * 100  # 25600 bytes: several 8192-byte chunks
DIGEST = hashlib.sha256(BODY).hexdigest()


@pytest.fixture(scope="module")
def server():
    with LoopbackServer() as srv:
        srv.files.update({"model.pt": BODY, "empty.pt": b""})
        yield srv


def _partials(folder):
    return [name for name in os.listdir(folder) if name.endswith(".partial")]


@pytest.mark.parametrize("path, hash_prefix, progress", [
    ("/file/model.pt", None, True),
    ("/file/model.pt", DIGEST[:1], False),
    ("/file/model.pt", DIGEST, True),
    ("/file/model.pt", "", True),  # an empty prefix accepts anything
    ("/file/model.pt?nolength", DIGEST[:10], True),
    ("/gzip/model.pt", None, True),  # Content-Length counts the encoded bytes
    ("/gzipmembers/model.pt", DIGEST[:4], False),
    ("/deflate/model.pt", None, False),
    ("/rawdeflate/model.pt", DIGEST[:4], False),
    ("/gzip2/model.pt", None, False),  # decoded by the client, counted off the wire
    ("/file/empty.pt", hashlib.sha256(b"").hexdigest()[:8], True),
])
def test_download_writes_the_whole_body(server, tmp_path, capsys, path, hash_prefix, progress):
    dst = tmp_path / "out.pt"
    dst.write_bytes(b"old")  # replaced by a complete download
    url_source.download_url_to_file(server.url(path), dst, hash_prefix, progress)
    expected = b"" if "empty" in path else BODY
    assert dst.read_bytes() == expected
    assert _partials(tmp_path) == []
    assert ("B/s" in capsys.readouterr().err) == progress
    assert server.requests[-1][1]["User-Agent"] == "torch.hub"


@pytest.mark.parametrize("path, hash_prefix, error, message", [
    ("/status/404", None, requests.HTTPError, "404"),
    ("/status/500", None, requests.HTTPError, "500"),
    ("/truncated", None, (requests.exceptions.ChunkedEncodingError, RuntimeError), None),
    ("/file/model.pt", DIGEST[:8].upper(), RuntimeError, f'got "{DIGEST}"'),
    ("/file/model.pt", DIGEST + "0", RuntimeError, "invalid hash value"),
])
def test_failed_download_keeps_destination(server, tmp_path, path, hash_prefix, error, message):
    dst = tmp_path / "out.pt"
    dst.write_bytes(b"old")
    with pytest.raises(error, match=message):
        url_source.download_url_to_file(server.url(path), str(dst), hash_prefix=hash_prefix)
    assert dst.read_bytes() == b"old"
    assert _partials(tmp_path) == []


def _br(*case):
    return pytest.param(*case, marks=pytest.mark.skipif("br" not in ENCODED, reason="needs the brotli package"))


@pytest.mark.parametrize("kind, query, error, message", [
    # The server sends its encoding whatever the request asked for. A body
    # with a Content-Length ends too early; one without ends with the
    # connection before its compressed data does (a plain body without one
    # ends where the connection does: nothing tells it from a whole one).
    ("file", "", requests.exceptions.ChunkedEncodingError, "IncompleteRead"),
    ("gzip", "", requests.exceptions.ChunkedEncodingError, "IncompleteRead"),
    ("gzip", "nolength", RuntimeError, "^incomplete download: the gzip-encoded body ends before its compressed data$"),
    ("gzip2", "", requests.exceptions.ChunkedEncodingError, "IncompleteRead"),
    ("gzip2", "nolength", RuntimeError, "^incomplete download: the gzip-encoded body ends before its compressed data$"),
    _br("br", "", requests.exceptions.ChunkedEncodingError, "IncompleteRead"),
    _br("br", "nolength", RuntimeError, "^incomplete download: the br-encoded body ends before its compressed data$"),
])
def test_body_cut_short_is_never_cached(server, tmp_path, kind, query, error, message):
    whole = Weightstore("whole.pt", url=server.url(f"/{kind}/model.pt?{query}"))
    assert open(whole.download(model_dir=str(tmp_path), progress=False), "rb").read() == BODY
    cut = Weightstore("cut.pt", url=server.url(f"/{kind}/model.pt?{query}&half"))
    with pytest.raises(error, match=message):
        cut.download(model_dir=str(tmp_path), progress=False)
    assert os.listdir(tmp_path) == ["whole.pt"]


# brotli before 1.2: its decompressor cannot bound its output
OLD_BROTLI = types.SimpleNamespace(Decompressor=type("Decompressor", (), {"process": lambda self, data: data}))


@pytest.mark.parametrize("kind, brotli", [
    ("compress", "installed"),
    _br("br", None),
    _br("br", OLD_BROTLI),
], ids=["compress", "br without brotli", "br with brotli before 1.2"])
def test_body_in_an_encoding_not_read_here_is_refused(server, tmp_path, monkeypatch, kind, brotli):
    if brotli != "installed":
        monkeypatch.setitem(sys.modules, "brotli", brotli)
    with pytest.raises(RuntimeError, match=f"^cannot read a body with Content-Encoding '{kind}'"):
        url_source.download_url_to_file(server.url(f"/{kind}/model.pt?nolength&half"), tmp_path / "out.pt")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind, size", [
    ("gzip", 32 << 20), ("gzip2", 32 << 20), ("deflate", 32 << 20), _br("br", 32 << 20),
    # A bare deflate stream has no trailer: when its last match runs past a
    # piece of output, its end shows only once the rest is asked for.
    *[("rawdeflate", (1 << k) + 21) for k in range(16, 21)],
])
def test_encoded_body_is_decoded_a_piece_at_a_time(server, tmp_path, kind, size):
    # Each 8 KiB read of these zeros stands for up to megabytes of the file.
    server.files[f"{size}.pt"] = zeros = bytes(size)
    url = server.url(f"/{kind}/{size}.pt")
    url_source.download_url_to_file(url, tmp_path / "first.pt", progress=False)  # the server encodes it once
    tracemalloc.start()
    try:
        url_source.download_url_to_file(url, tmp_path / "out.pt", progress=False)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (tmp_path / "out.pt").read_bytes() == zeros
    assert peak < 4 << 20


def test_short_body_fails_where_the_client_does_not_check(server, tmp_path, monkeypatch):
    # urllib3 before 2.0 reads a body shorter than its Content-Length without complaint.
    real_get = requests.get

    def lenient_get(url, **kwargs):
        response = real_get(url, **kwargs)
        response.raw.enforce_content_length = False
        return response

    monkeypatch.setattr(requests, "get", lenient_get)
    dst = tmp_path / "out.pt"
    with pytest.raises(RuntimeError, match="^incomplete download: received 100 of 100000 bytes$"):
        url_source.download_url_to_file(server.url("/truncated"), str(dst))
    assert os.listdir(tmp_path) == []


def test_error_answer_is_never_cached(server, tmp_path):
    store = Weightstore("page.pt", url=server.url("/status/404"))
    with pytest.raises(requests.HTTPError):
        store.download(model_dir=str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_read_timeout(server, tmp_path, monkeypatch):
    monkeypatch.setattr(url_source, "READ_TIMEOUT", 0.3)
    with pytest.raises(requests.exceptions.ConnectionError):
        url_source.download_url_to_file(server.url("/stall"), tmp_path / "out.pt")
    assert os.listdir(tmp_path) == []


def test_destination_rules(server, tmp_path, monkeypatch):
    with pytest.raises(TypeError, match="Argument 'hash_prefix' has incorrect type"):
        url_source.download_url_to_file(server.url("/file/model.pt"), tmp_path / "x", hash_prefix=b"ab")
    with pytest.raises(FileNotFoundError):
        url_source.download_url_to_file(server.url("/file/model.pt"), tmp_path / "missing" / "x")
    assert os.listdir(tmp_path) == []
    (tmp_path / "folder").mkdir()
    with pytest.raises(IsADirectoryError):
        url_source.download_url_to_file(server.url("/file/model.pt"), tmp_path / "folder")
    assert os.listdir(tmp_path / "folder") == [] and _partials(tmp_path) == []

    monkeypatch.setenv("HOME", str(tmp_path))
    url_source.download_url_to_file(server.url("/file/model.pt"), "~/home.pt", progress=False)
    assert (tmp_path / "home.pt").read_bytes() == BODY


def test_registered_downloader_and_package_name(server, tmp_path, capsys):
    assert checkpoint.url_download_file is url_source.download_file
    assert Weightstore.DOWNLOADERS[FileLocation.URL] is url_source.download_file
    target = str(tmp_path / "static.zip")
    checkpoint.url_download_file(url=server.url("/file/model.pt"), cached_path=target)
    out = capsys.readouterr().out
    assert out == f"Downloading {server.url('/file/model.pt')} -> {target}\n"

    store = Weightstore("m.pt", url=server.url("/file/model.pt"))
    before = len(server.requests)
    first = store.download(model_dir=str(tmp_path / "cache"), progress=False)
    again = Weightstore("m.pt", url=server.url("/status/500")).download(model_dir=str(tmp_path / "cache"))
    assert first == again == str(tmp_path / "cache" / "m.pt")
    assert len(server.requests) == before + 1  # the second store hit the cache
    assert open(first, "rb").read() == BODY


def test_collaborators_are_looked_up_at_call_time(server, tmp_path, monkeypatch, capsys):
    import tqdm

    gets, bars, delegated = [], [], []
    real_get = requests.get
    monkeypatch.setattr(requests, "get", lambda url, **kw: gets.append((url, kw["headers"])) or real_get(url, **kw))
    monkeypatch.setattr(url_source, "tqdm", lambda **kw: bars.append(kw) or tqdm.tqdm(**kw))
    url_source.download_url_to_file(server.url("/file/model.pt"), tmp_path / "a.pt", progress=False)
    url_source.download_url_to_file(server.url("/file/model.pt?nolength"), tmp_path / "b.pt")
    headers = {"User-Agent": "torch.hub", "Accept-Encoding": "identity"}
    assert gets == [(server.url("/file/model.pt"), headers), (server.url("/file/model.pt?nolength"), headers)]
    assert bars == [{"total": len(BODY), "disable": True, "unit": "B", "unit_scale": True, "unit_divisor": 1024},
                    {"total": None, "disable": False, "unit": "B", "unit_scale": True, "unit_divisor": 1024}]

    monkeypatch.setattr(url_source, "download_url_to_file", lambda *a, **kw: delegated.append((a, kw)))
    url_source.download_file("http://x/m.pt", "/c/m.pt", False)
    assert delegated == [(("http://x/m.pt", "/c/m.pt"), {"progress": False})]
    assert capsys.readouterr().out == "Downloading http://x/m.pt -> /c/m.pt\n"
