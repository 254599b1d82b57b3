"""Uploads: UploadedFile.save replaces a file whole or not at all, and the
server holds every posted form to its Web's limits, file parts included."""

import contextlib
import inspect
import io
import os
import select
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
from urllib.parse import urlsplit

import httpx
import pytest
from fastapi import Request

from browserkit import serve
from quorvel.async_page import UploadedFile

OLD = b"old content\n" * 1000
NEW = b"new content\n" * 50_000


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Failing(io.BytesIO):
    """Content whose reading fails partway, as a dropped connection would."""

    def read(self, size=-1):
        if self.tell() >= len(self.getvalue()) // 2:
            raise OSError("the upload broke off")
        return super().read(min(size, 4096) if size > 0 else 4096)


def run_python(code, *args, **options):
    """Run `code` in a new interpreter that imports the package from this tree."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", code, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **options)


def target_file(folder, kind):
    """The file that save() writes to, holding OLD (mode 0640) unless `kind` is "new"."""
    # a name as long as a file system takes leaves no room to spell it twice
    real = folder / ("d" * 246 + ".bin" if kind == "long name" else "data.bin")
    if kind != "new":
        real.write_bytes(OLD)
        real.chmod(0o640)
    if kind == "link":
        (folder / "link.bin").symlink_to(real)
        return folder / "link.bin", real
    return real, real


@pytest.mark.parametrize("kind", ["new", "replaced", "link", "long name"])
def test_save_writes_the_whole_file_with_its_mode(tmp_path, kind):
    path, real = target_file(tmp_path, kind)
    upload = UploadedFile(io.BytesIO(NEW), "data.bin")
    upload.read(5)
    upload.save(path)
    assert real.read_bytes() == NEW and upload.tell() == 5
    # a replaced file keeps its mode, a new one gets what open() gives; a link stays a link to it
    assert stat.S_IMODE(real.stat().st_mode) == (0o666 & ~umask() if kind == "new" else 0o640)
    assert path.is_symlink() == (kind == "link")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({path.name, real.name})


def test_save_that_fails_partway_leaves_the_old_file(tmp_path):
    path, _ = target_file(tmp_path, "replaced")
    with pytest.raises(OSError, match="broke off"):
        UploadedFile(Failing(NEW), "data.bin").save(path)
    assert path.read_bytes() == OLD
    assert [p.name for p in tmp_path.iterdir()] == ["data.bin"]  # no temporary file left


def test_save_killed_midway_leaves_the_old_file(tmp_path):
    path, _ = target_file(tmp_path, "replaced")
    saver = run_python("""if True:
        import io, sys, time
        from quorvel.async_page import UploadedFile

        class Stalling(io.BytesIO):
            def read(self, size=-1):
                if self.tell() >= 300_000:
                    print("stalled", flush=True)
                    time.sleep(60)
                return super().read(min(size, 65536) if size > 0 else 65536)

        UploadedFile(Stalling(b"n" * 600_000), "data.bin").save(sys.argv[1])
        """, str(path))
    try:
        assert saver.stdout.readline() == "stalled\n", saver.stderr.read()
    finally:
        saver.send_signal(signal.SIGKILL)
        saver.wait()
    assert path.read_bytes() == OLD


def test_save_writes_through_a_pipe(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    UploadedFile(io.BytesIO(NEW), "x").save(fifo)
    reader.join(5)
    assert received == [NEW] and stat.S_ISFIFO(fifo.stat().st_mode)


def test_save_refuses_a_read_only_file_as_open_does():
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o777)
        path = os.path.join(folder, "kept.bin")
        with open(path, "wb") as f:
            f.write(OLD)
        os.chmod(path, 0o444)
        # as a user who may not write the file (root may write any file)
        saver = run_python("""if True:
            import io, os, sys
            from quorvel.async_page import UploadedFile
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            UploadedFile(io.BytesIO(b"new"), "kept.bin").save(sys.argv[1])
            """, path)
        _, err = saver.communicate(timeout=30)
        assert saver.returncode == 1 and "PermissionError" in err, err
        assert open(path, "rb").read() == OLD and os.listdir(folder) == ["kept.bin"]


# -- file parts of posted forms ---------------------------------------------------------

LIMIT = 2 * 1024 * 1024  # past the framework's 1 MiB in memory: a spooled part is on disk

FORMS_APP = r'''
import os
import sys

from fastapi import UploadFile

from quorvel.async_page import AsyncPage
from quorvel.fields.containers.sequence import SequenceCard
from quorvel.rapidsite import Web


class Untyped(AsyncPage):
    def __init__(self):
        super().__init__()
        self.register_ajax("/untyped", self.take)

    async def take(self, **data):
        return {"size": len(data["upload"].file.read())}

    async def process(self, **data):
        return "/"


class Typed(AsyncPage):
    is_typed = True

    def __init__(self):
        super().__init__()
        self.fields = SequenceCard([])
        self.register_ajax("/typed", self.take)

    async def take(self, upload: UploadFile):
        return {"size": len(await upload.read())}

    async def process(self, upload: UploadFile):
        return "/"


class SmallForms(Web):
    FORM_PARSING_OPTIONS = {"max_files": 2, "max_fields": 3, "max_part_size": int(sys.argv[2])}


with open("pid", "w") as f:
    f.write(str(os.getpid()))
SmallForms({"/": Untyped(), "/typed": Typed()}, disable_serving=True).run(
    host="127.0.0.1", port=int(sys.argv[1]), debug=False, log_level="warning")
'''


@pytest.fixture(scope="module")
def forms_server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("forms")
    spool = folder / "spool"
    spool.mkdir()
    with serve(FORMS_APP, folder, str(LIMIT), env={"TMPDIR": str(spool)}) as base:
        yield base, int((folder / "pid").read_text()), spool


def post_file(base, path, size, past_limit=32 * 1024 * 1024):
    """POST a form whose one file part of `size` bytes is streamed as it is made
    (chunked, no length given), until it is sent or the server answers.

    Returns the status and body of the answer and how much of the part was
    sent; a server still reading `past_limit` bytes beyond LIMIT fails the test.
    """
    url = urlsplit(base)
    head = (b"--b0undary\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"big.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n")
    block = b"x" * 65536
    chunk = lambda data: b"%x\r\n%s\r\n" % (len(data), data)  # noqa: E731
    sent = 0
    with socket.create_connection((url.hostname, url.port), timeout=10) as sock:
        sock.sendall(f"POST {path} HTTP/1.1\r\nHost: {url.netloc}\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Type: multipart/form-data; boundary=b0undary\r\nConnection: close\r\n\r\n"
                     .encode() + chunk(head))
        try:
            while sent < size and not select.select([sock], [], [], 0)[0]:
                assert sent < LIMIT + past_limit, "the server kept reading the part past the limit"
                part = block[:size - sent]
                sock.sendall(chunk(part))
                sent += len(part)
            if sent == size:
                sock.sendall(chunk(b"\r\n--b0undary--\r\n") + b"0\r\n\r\n")
        except (ConnectionResetError, BrokenPipeError):
            pass  # closed on a part it did not read to its end: its answer came first
        answer = b""
        with contextlib.suppress(ConnectionResetError):
            while data := sock.recv(65536):
                answer += data
    status = int(answer.split(b" ", 2)[1])
    return status, answer.partition(b"\r\n\r\n")[2], sent


def spooled(pid, spool):
    """The files in the spool folder, and those the server still holds open there (deleted or not)."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):  # closed meanwhile (a connection)
            held.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
    return os.listdir(spool) + [name for name in held if name.startswith(str(spool))]


def post_form(base, path, data=None, files=None):
    """POST a form as a client library sends it (multipart with files, else urlencoded)."""
    answer = httpx.post(base + path, data=data, files=files, follow_redirects=False, timeout=60)
    return answer.status_code, answer.content


SPOOLED = 3 * 1024 * 1024 // 2  # past the framework's 1 MiB in memory, within LIMIT
SMALL = {"upload": ("small.bin", b"x")}

# The framework's own limit on a text part (what its reader takes when given
# none), which a typed route keeps below LIMIT.
TEXT_LIMIT = inspect.signature(Request.form).parameters["max_part_size"].default

# What each route is sent, given the limit on its text parts, and how it is
# refused (None: accepted), under the limits of SmallForms: 2 files, 3 fields,
# LIMIT bytes a part (a file part on every route, a text part on the untyped
# routes).
FORMS = {
    "file part at the limit": (lambda base, path, text: post_file(base, path, LIMIT)[:2], None),
    # a part streamed on and on is refused once past the limit, not read to its end
    "file part without end": (lambda base, path, text: post_file(base, path, 1024 ** 3)[:2],
                              "The file 'big.bin' of the field 'upload' is larger than 2097152 bytes"),
    "text part at the limit": (lambda base, path, text: post_form(base, path, {"note": "n" * text}, SMALL), None),
    "text part past the limit": (lambda base, path, text: post_form(base, path, {"note": "n" * (text + 1)}, SMALL),
                                 "Part exceeded maximum size of {}KB."),
    "a field too many": (lambda base, path, text: post_form(base, path, dict.fromkeys("abcd", "x"), SMALL),
                         "Too many fields. Maximum number of fields is 3."),
    "a field too many, urlencoded": (lambda base, path, text: post_form(base, path, dict.fromkeys("abcd", "x")),
                                     "Too many fields. Maximum number of fields is 3."),
    "a file too many": (lambda base, path, text: post_form(base, path, files=[
                            ("upload", (f"{n}.bin", b"s" * SPOOLED)) for n in range(3)]),
                        "Too many files. Maximum number of files is 2."),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("path, accepted, text", [
    ("/api/ajax_content//untyped", 200, LIMIT),
    ("/api/process//", 303, LIMIT),
    ("/api/ajax_content//typed", 200, TEXT_LIMIT),
    ("/api/process//typed", 303, TEXT_LIMIT),
])
def test_forms_are_held_to_the_web_limits(forms_server, path, accepted, text, form):
    base, pid, spool = forms_server
    send, refusal = FORMS[form]
    status, body = send(base, path, text)
    if refusal is None:
        assert status == accepted, body
        if accepted == 200:
            assert body.endswith(b'{"size":%d}' % (LIMIT if form.startswith("file") else 1))
    else:
        assert status == 400 and refusal.format(text // 1024).encode() in body, body
        assert spooled(pid, spool) == []  # what was spooled of the refused form is gone
