"""The frontend release archive: packed reproducibly from the shipped folder,
fetched only when the folder is missing, checked before anything is unpacked,
and unpacked whole or not at all."""

import hashlib
import http.server
import importlib.machinery
import importlib.util
import io
import os
import re
import shutil
import socket
import threading
import time
import zipfile
from pathlib import Path

import pytest
import requests

import quorvel
from quorvel.rapidsite import Web

SHIPPED = Path(quorvel.__file__).resolve().parent / "build"
PACKER_PATH = Path(__file__).resolve().parents[1] / "scripts" / "pack-frontend"


def load_packer():
    loader = importlib.machinery.SourceFileLoader("pack_frontend", str(PACKER_PATH))
    spec = importlib.util.spec_from_loader("pack_frontend", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


packer = load_packer()


def tree(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(Path(folder).rglob("*")) if p.is_file()}


def test_digest_setting_is_that_of_the_packed_frontend(tmp_path):
    assert Web.FRONTEND_ARCHIVE_SHA256 == packer.digest(str(SHIPPED)), (
        "the shipped frontend changed: run scripts/pack-frontend --update and rebuild")
    assert Web.FRONTEND_ARCHIVE_URL.startswith("https://")
    assert Web.FRONTEND_ARCHIVE_URL.endswith("releases/download/V2.0.6/static.zip")
    # The same files give the same bytes, whatever their time stamps.
    copy = tmp_path / "build"
    shutil.copytree(SHIPPED, copy)
    for path in copy.rglob("*"):
        os.utime(path, (1_000_000_000, 1_000_000_000))
    assert packer.pack(str(copy)) == packer.pack(str(SHIPPED))
    names = zipfile.ZipFile(io.BytesIO(packer.pack(str(copy)))).namelist()
    assert names == sorted(names) and all(name.startswith("build/") for name in names)


class Files(http.server.BaseHTTPRequestHandler):
    """Serves `files` (path -> bytes) and records the paths asked for."""
    files, asked = {}, []

    def do_GET(self):
        type(self).asked.append((self.path, self.headers.get("User-Agent")))
        body = self.files.get(self.path)
        self.send_response(404 if body is None else 200)
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()
        self.wfile.write(body or b"")

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def files_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def zip_of(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data in entries.items():
            archive.writestr(zipfile.ZipInfo(name), data)
    return out.getvalue()


def web_for(site, url, digest):
    class Mirror(Web):
        FRONTEND_ARCHIVE_URL = url
        FRONTEND_ARCHIVE_SHA256 = digest

    web = Mirror({}, disable_serving=True)
    web.static_path = str(site / "build")
    return web


PACKED = packer.pack(str(SHIPPED))
INDEX = b"<html>{{ request.url.path }}</html>"
MATCHING = object()  # the digest of the archive served


@pytest.mark.parametrize("archive, digest, error, unpacked", [
    (PACKED, Web.FRONTEND_ARCHIVE_SHA256, None, tree(SHIPPED)),
    # entries are kept below the folder: "..", leading slashes dropped
    (zip_of({"build/index.html": INDEX, "../outside.txt": b"x", "build/../../up.txt": b"y", "/abs.txt": b"z"}),
     MATCHING, None, {"index.html": INDEX, "up.txt": b"y"}),
    (PACKED, "0" * 64, (RuntimeError, "has SHA-256 .* expected 0{64}: nothing was unpacked"), None),
    (PACKED, "", (ValueError, "FRONTEND_ARCHIVE_SHA256 must be the archive's SHA-256 digest"), None),
    (PACKED, None, (ValueError, "FRONTEND_ARCHIVE_SHA256 must be"), None),
    (b"this is no zip archive", MATCHING, (zipfile.BadZipFile, None), None),
    # the unpack fails half-way: "build/a" is a file, "build/a/b" cannot be made
    (zip_of({"build/index.html": INDEX, "build/a": b"file", "build/a/b": b"under a file"}), MATCHING,
     (OSError, None), None),
    (zip_of({"front/index.html": INDEX}), MATCHING, (RuntimeError, "holds no top-level folder 'build'"), None),
    (None, "0" * 64, (requests.HTTPError, "404"), None),
], ids=["packed", "dotdot", "mismatch", "empty-digest", "no-digest", "bad-zip", "interrupted", "no-build",
        "not-found"])
def test_download(files_server, tmp_path, capsys, archive, digest, error, unpacked):
    site = tmp_path / "site"
    site.mkdir()
    name = f"/releases/download/V2.0.6/{tmp_path.name}/static.zip"
    Files.files[name] = archive
    Files.asked.clear()
    if digest is MATCHING:
        digest = hashlib.sha256(archive).hexdigest()
    url = files_server + name
    web = web_for(site, url, digest)
    capsys.readouterr()
    if error is None:
        web.download_static_files()
        assert tree(site / "build") == unpacked
    else:
        with pytest.raises(error[0], match=error[1]) as caught:
            web.download_static_files()
        if error[0] is RuntimeError:
            assert url in str(caught.value)
    fetched = [] if error and error[0] is ValueError else [(name, "torch.hub")]
    assert Files.asked == fetched
    if fetched:
        assert capsys.readouterr().out.startswith(f"Downloading {url} -> {site / 'static.zip'}\n")
    # the frontend whole or nothing; no archive, no half-unpacked folder left
    assert os.listdir(site) == (["build"] if error is None else [])
    assert list(tmp_path.rglob("outside.txt")) == [] and not os.path.exists("/abs.txt")


def test_download_only_when_missing(files_server, tmp_path, capsys):
    web = web_for(tmp_path, files_server + "/none", "0" * 64)
    Files.asked.clear()
    capsys.readouterr()
    (tmp_path / "build").mkdir()  # even empty
    web.download_static_files()
    web.static_path = str(tmp_path / "plain")
    (tmp_path / "plain").write_text("")  # even a plain file
    web.download_static_files()
    web.static_path = str(tmp_path / "link")
    (tmp_path / "link").symlink_to(tmp_path / "nowhere")  # even a dangling link
    web.download_static_files()
    assert Files.asked == [] and capsys.readouterr().out == ""


def test_download_gives_up_on_a_silent_server(tmp_path, monkeypatch, capsys):
    import quorvel.hub.checkpoint.url as source

    monkeypatch.setattr(source, "READ_TIMEOUT", 0.5)
    with socket.socket() as silent:  # accepts connections, never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        web = web_for(tmp_path, f"http://127.0.0.1:{silent.getsockname()[1]}/static.zip", "0" * 64)
        started = time.monotonic()
        with pytest.raises(requests.Timeout):
            web.download_static_files()
    assert time.monotonic() - started < 10 and os.listdir(tmp_path) == []


def test_assets_directories(capsys):
    web = Web({}, disable_serving=True)
    web.add_assets_directory("models", "/srv/models")
    web.add_assets_directory("images", "relative/img")
    web.add_assets_directory("models", "/srv/other")
    assert web.storage == {"models": "/srv/other", "images": "relative/img"}
    routes = [route.path for route in web.get_app().routes]
    assert not any("srv" in path or "img" in path for path in routes)
    for args, message in ((("x", Path("/p")), "Argument 'assets_path' has incorrect type (expected str, got PosixPath)"),
                          ((None, "/p"), "Argument 'storage_name' has incorrect type (expected str, got NoneType)")):
        with pytest.raises(TypeError, match=re.escape(message)):
            web.add_assets_directory(*args)
    assert web.storage == {"models": "/srv/other", "images": "relative/img"}


@pytest.mark.parametrize("archive_left", [True, False], ids=["archive-left", "archive-removed"])
def test_download_while_another_process_installs(tmp_path, monkeypatch, capsys, archive_left):
    # Two servers started together on one installation both find `build`
    # missing and both fetch the archive; the one that finishes second finds
    # the frontend in place (and the shared archive perhaps already removed)
    # and goes on with it.
    import quorvel.hub.checkpoint as checkpoint

    archive = zip_of({"build/index.html": INDEX})
    other = {"index.html": b"<html>the other's</html>"}

    def download_while_the_other_installs(url, cached_path):
        Path(cached_path).write_bytes(archive)
        (tmp_path / "build").mkdir()
        (tmp_path / "build" / "index.html").write_bytes(other["index.html"])
        if not archive_left:
            os.remove(cached_path)

    monkeypatch.setattr(checkpoint, "url_download_file", download_while_the_other_installs)
    web = web_for(tmp_path, "http://127.0.0.1:9/static.zip", hashlib.sha256(archive).hexdigest())
    web.download_static_files()
    assert os.listdir(tmp_path) == ["build"] and tree(tmp_path / "build") == other
