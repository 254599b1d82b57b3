"""Files replaced whole: every writer of the package (an upload's save, a
download, a local copy, the page command's edit) writes a locked partial file
beside its target, puts it on disk and renames it into place; what a killed
writer left goes with the next write of that target, and a device or a pipe
at the target is written in place."""

import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvel.code.page as pg
from checkpoint_server import LoopbackServer
from clitools import env_for
from quorvel.async_page import UploadedFile
from quorvel.hub.checkpoint import path as path_source
from quorvel.hub.checkpoint import url as url_source

fcntl = pytest.importorskip("fcntl")

OLD = b"old\n" * 1000
NEW = b"new\n" * 50_000  # 200 KB: past the download's first 64 KiB step of its progress bar
PAGE = "from quorvel.async_page import AsyncPage\n\n\nclass Home(AsyncPage):\n    pass\n"


@pytest.fixture(scope="module")
def server():
    with LoopbackServer() as srv:
        srv.files["new.bin"] = NEW
        yield srv


class Writer:
    """One writer aimed at `target`; `origin` is where a download or a copy
    takes NEW from."""

    def __init__(self, kind, target: Path, server):
        self.kind, self.target = kind, target
        self.origin = server.url("/file/new.bin") if kind == "download" else str(target.parent.parent / "new.bin")
        if kind == "copy":
            Path(self.origin).write_bytes(NEW)

    def old(self):
        """What the target holds before the write."""
        return PAGE.encode() if self.kind == "page" else OLD

    def write(self):
        if self.kind == "save":
            UploadedFile(io.BytesIO(NEW), "new.bin").save(self.target)
        elif self.kind == "download":
            url_source.download_url_to_file(self.origin, self.target, progress=False)
        elif self.kind == "copy":
            path_source.host_file(self.origin, self.target)
        else:
            pg._handle_add_ajax(str(self.target), "Home", "on_y_ajax", "POST")

    def wrote(self):
        """Whether the target holds what write() writes."""
        data = self.target.read_bytes()
        return 'on_y_ajax = "/on_y"' in data.decode() if self.kind == "page" else data == NEW


@pytest.fixture
def folder(tmp_path):
    folder = tmp_path / "target"
    folder.mkdir()
    return folder


# Each child dies (SIGKILL) partway through its write of sys.argv[1].
KILLED = {
    "save": """
        class Dying(io.BytesIO):  # the upload breaks off after its first 64 KiB
            def read(self, size=-1):
                if self.tell():
                    os.kill(os.getpid(), signal.SIGKILL)
                return super().read(65536)

        UploadedFile(Dying(NEW), "new.bin").save(target)
        """,
    "download": """
        class Bar:  # moved on once the first 64 KiB of the body are written
            def update(self, n):
                os.kill(os.getpid(), signal.SIGKILL)

            def close(self):
                pass

        url.tqdm = lambda **kw: Bar()
        url.download_url_to_file(origin, target)
        """,
    "copy": """
        def dying(source, file):
            file.write(source.read(100))
            os.kill(os.getpid(), signal.SIGKILL)

        shutil.copyfileobj = dying
        path.host_file(origin, target)
        """,
    "page": """
        os.fsync = lambda fd: os.kill(os.getpid(), signal.SIGKILL)  # the edit written, not yet in place
        page._handle_add_ajax(target, "Home", "on_x_ajax", "POST")
        """,
}


@pytest.mark.parametrize("kind", list(KILLED))
def test_a_killed_writer_leaves_the_old_file_and_the_next_write_removes_its_leftovers(server, folder, capsys, kind):
    target = folder / ("home.py" if kind == "page" else "data.bin")
    writer = Writer(kind, target, server)
    target.write_bytes(writer.old())
    script = "import io, os, shutil, signal, sys\n" \
             "import quorvel.code.page as page\n" \
             "from quorvel.async_page import UploadedFile\n" \
             "from quorvel.hub.checkpoint import path, url\n" \
             "target, origin = sys.argv[1:]\nNEW = b'new\\n' * 50_000\n" + textwrap.dedent(KILLED[kind])
    done = subprocess.run([sys.executable, "-c", script, str(target), writer.origin], capture_output=True, text=True,
                          env=env_for(), timeout=120)
    assert done.returncode == -signal.SIGKILL, done.stderr
    stale, = (name for name in os.listdir(folder) if name != target.name)
    assert stale.startswith(target.name + ".") and stale.endswith(".partial") and len(stale) == len(target.name) + 41
    assert target.read_bytes() == writer.old()

    # A write of the same target that is still running holds its partial
    # file locked; a partial file of another target is not this one's.
    running = folder / f"{target.name}.{'0' * 32}.partial"
    other = folder / f"other.bin.{'1' * 32}.partial"
    other.write_bytes(b"")
    with open(running, "wb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        writer.write()
        assert sorted(os.listdir(folder)) == sorted([target.name, running.name, other.name])
    assert writer.wrote()


@pytest.mark.parametrize("kind", ["save", "download", "copy", "page"])
def test_the_new_content_is_on_disk_before_it_takes_the_target_s_place(server, folder, capsys, monkeypatch, kind):
    target = folder / ("home.py" if kind == "page" else "data.bin")
    writer = Writer(kind, target, server)
    target.write_bytes(writer.old())
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append(("fsync", os.fstat(fd).st_ino))
        real_fsync(fd)

    def replace(src, dst):
        events.append(("replace", os.stat(src).st_ino, os.fspath(dst)))
        real_replace(src, dst)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    writer.write()
    assert writer.wrote()
    inode = target.stat().st_ino
    assert events == [("fsync", inode), ("replace", inode, os.path.realpath(target))]


@pytest.mark.parametrize("kind", ["save", "download", "copy"])
@pytest.mark.parametrize("node", ["pipe", "device"])
def test_a_device_or_a_pipe_is_written_in_place(server, folder, kind, node):
    target = folder / "node"
    writer = Writer(kind, target, server)
    received = folder.parent / "received"
    if node == "pipe":
        os.mkfifo(target)
        with open(received, "wb") as out:
            reader = subprocess.Popen(["cat", str(target)], stdout=out)
    else:
        try:  # the null device's numbers: what is written goes nowhere
            os.mknod(target, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs the superuser")
    try:
        writer.write()
        if node == "pipe":
            assert reader.wait(timeout=30) == 0 and received.read_bytes() == NEW
    finally:
        if node == "pipe" and reader.poll() is None:
            reader.kill()
            reader.wait()
    st = target.stat()
    assert stat.S_ISFIFO(st.st_mode) if node == "pipe" else (stat.S_ISCHR(st.st_mode) and
                                                             st.st_rdev == os.makedev(1, 3))
    assert os.listdir(folder) == ["node"]


def test_a_copy_from_a_pipe_is_refused_as_shutil_copyfile_refuses_it(folder):
    source = folder / "pipe"
    os.mkfifo(source)
    # a writer waiting on the pipe: a copy that read it would take its bytes
    writer = subprocess.Popen([sys.executable, "-c", "import sys; open(sys.argv[1], 'wb').write(b'x')", str(source)])
    try:
        with pytest.raises(shutil.SpecialFileError, match="is a named pipe"):
            path_source.host_file(str(source), str(folder / "copy.bin"))
    finally:
        fd = os.open(source, os.O_RDONLY | os.O_NONBLOCK)  # lets the waiting writer go
        writer.wait(timeout=30)
        os.close(fd)
    assert sorted(os.listdir(folder)) == ["pipe"]
