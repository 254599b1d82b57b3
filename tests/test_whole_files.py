"""Files replaced whole: every writer of the package (an upload's save, a
download, a local copy, the page command's edit) writes a locked partial file
beside its target, puts it on disk and renames it into place; what a killed
writer left goes with the next write of that target, and a device or a pipe
at the target is written in place."""

import errno
import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import pytest

import quorvel.code.page as pg
from checkpoint_server import LoopbackServer
from childenv import NOBODY, as_nobody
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


@pytest.fixture(params=["unnamed", "named"])
def way(request, monkeypatch):
    """How the new content is made: as an unnamed file linked in once
    written, or under its partial name from the start (as on a file system
    without unnamed files)."""
    if request.param == "named":
        monkeypatch.setenv("QUORVEL_NAMED_PARTIALS", "1")
    else:
        monkeypatch.delenv("QUORVEL_NAMED_PARTIALS", raising=False)
    return request.param


# Each child dies (SIGKILL) partway through its write of sys.argv[1]: while
# it writes, or (for "rename") once its file has its partial name.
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
    "rename": """
        os.replace = lambda src, dst: os.kill(os.getpid(), signal.SIGKILL)
        UploadedFile(io.BytesIO(NEW), "new.bin").save(target)
        """,
}


@pytest.mark.parametrize("kind", list(KILLED))
def test_a_killed_writer_leaves_the_old_file_and_the_next_write_removes_its_leftovers(server, folder, capsys, way,
                                                                                      kind):
    target = folder / ("home.py" if kind == "page" else "data.bin")
    writer = Writer("save" if kind == "rename" else kind, target, server)
    target.write_bytes(writer.old())
    script = "import io, os, shutil, signal, sys\n" \
             "import quorvel.code.page as page\n" \
             "from quorvel.async_page import UploadedFile\n" \
             "from quorvel.hub.checkpoint import path, url\n" \
             "target, origin = sys.argv[1:]\nNEW = b'new\\n' * 50_000\n" + textwrap.dedent(KILLED[kind])
    done = subprocess.run([sys.executable, "-c", script, str(target), writer.origin], capture_output=True, text=True,
                          env=env_for(), timeout=120)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert target.read_bytes() == writer.old()
    left = [name for name in os.listdir(folder) if name != target.name]
    # an unnamed file goes with its writer; one with its name stays for the next write to remove
    assert len(left) == (1 if way == "named" or kind == "rename" else 0)
    for stale in left:
        assert stale.startswith(target.name + ".") and stale.endswith(".partial") and len(stale) == len(target.name) + 41

    other = folder / f"other.bin.{'1' * 32}.partial"  # another target's: not this one's to remove
    other.write_bytes(b"")
    writer.write()
    assert writer.wrote() and sorted(os.listdir(folder)) == sorted([target.name, other.name])


PAUSED = """if True:
    import io, os, sys
    from quorvel.async_page import UploadedFile
    real_replace = os.replace

    def replace(src, dst):
        print("paused", flush=True)
        sys.stdin.readline()
        real_replace(src, dst)

    os.replace = replace
    UploadedFile(io.BytesIO(b"first"), "f").save(sys.argv[1])
"""


def test_a_write_waits_for_one_of_the_same_target_that_is_still_running(folder, way):
    target = folder / "data.bin"
    target.write_bytes(OLD)
    first = subprocess.Popen([sys.executable, "-c", PAUSED, str(target)], env=env_for(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline() == "paused\n", first.stderr.read()
        second = threading.Thread(target=lambda: UploadedFile(io.BytesIO(NEW), "new.bin").save(target))
        second.start()
        second.join(0.5)
        assert second.is_alive() and target.read_bytes() == OLD  # waiting for the first, its file untouched
        first.stdin.write("\n")
        first.stdin.flush()
        assert first.wait(timeout=60) == 0, first.stderr.read()
        second.join(60)
    finally:
        first.kill()
        first.wait()
        first.stdin.close()
        first.stdout.close()
        first.stderr.close()
    assert target.read_bytes() == NEW and os.listdir(folder) == [target.name]


def partial_name_of(target):
    """The name a write of `target` gives its file before renaming it."""
    names = []
    real_replace = os.replace

    def replace(src, dst):
        names.append(os.fspath(src))
        real_replace(src, dst)

    os.replace = replace
    try:
        UploadedFile(io.BytesIO(OLD), "old.bin").save(target)
    finally:
        os.replace = real_replace
    return Path(names[0])


@pytest.mark.parametrize("thing", ["pipe", "symbolic link", "held then renamed"])
def test_what_holds_the_partial_name_gives_way(folder, monkeypatch, way, thing):
    """A pipe there is not waited on, a link there is not followed, and a
    writer that got the lock of a file only after it was renamed away does
    not remove the file that holds the name by then."""
    target = folder / "data.bin"
    partial = partial_name_of(target)
    outside = folder.parent / "outside.bin"
    outside.write_bytes(OLD)
    errors, others = [], []
    if thing == "pipe":
        os.mkfifo(partial)
    elif thing == "symbolic link":
        partial.symlink_to(outside)
    else:  # a file that the next write finds there and waits for; meanwhile another takes the name
        partial.write_bytes(b"left")
        left = partial.stat().st_ino
        real_flock = fcntl.flock

        def another_write():
            time.sleep(0.3)
            try:
                os.replace(partial, target)  # its file, in place
            except OSError as e:
                errors.append(e)
            finally:
                os.close(held)

        def flock(fd, operation):
            nonlocal held
            if os.fstat(fd).st_ino == left and held is None:
                os.remove(partial)  # the left file's lock went to another write first: it removed the file ...
                held = os.open(partial, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)  # ... and made its own
                os.write(held, b"another")
                real_flock(held, fcntl.LOCK_EX)
                others.append(threading.Thread(target=another_write))
                others[0].start()
            return real_flock(fd, operation)

        held = None
        monkeypatch.setattr(fcntl, "flock", flock)
    write = threading.Thread(target=lambda: UploadedFile(io.BytesIO(NEW), "new.bin").save(target))
    write.start()
    write.join(30)
    if write.is_alive():  # stuck opening the pipe: a writer at its other end lets it go
        os.close(os.open(partial, os.O_WRONLY | os.O_NONBLOCK))
        write.join(30)
        pytest.fail("the write waited on the pipe")
    for other in others:
        other.join(30)
    assert errors == [] and target.read_bytes() == NEW and outside.read_bytes() == OLD
    assert os.listdir(folder) == [target.name]


@pytest.mark.parametrize("kind", ["save", "download", "copy", "page"])
def test_the_new_content_is_on_disk_before_it_takes_the_target_s_place_and_its_name_after(server, folder, capsys,
                                                                                         monkeypatch, kind):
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
    assert events == [("fsync", inode), ("replace", inode, os.path.realpath(target)), ("fsync", folder.stat().st_ino)]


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


def partial_file_stat(folder, target):
    """os.fstat() of the file this process has open in `folder`, other than
    the target: the new content's file, named or not."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            name = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if os.path.dirname(name) == str(folder) and name != str(target):
            found.append(os.fstat(int(fd)))
    st, = found
    return st


class Watched(io.BytesIO):
    """An upload that looks at the new content's file as its first bytes are taken."""

    def __init__(self, data, look):
        super().__init__(data)
        self.look = look

    def read(self, size=-1):
        if not self.tell():
            self.look("write")
        return super().read(size)


@pytest.mark.parametrize("mask", [0o022, 0o000])
@pytest.mark.parametrize("old", ["new", "0600", "0640", "0644", "0640 of nobody", "4755"])
def test_the_new_content_is_never_open_to_more_users_than_the_target(folder, monkeypatch, way, mask, old):
    """From its creation to its rename, no one but its writer and those who
    may open the target may open the file of the new content; set-id bits
    come once it is whole."""
    target = folder / "data.bin"
    if old != "new":
        target.write_bytes(OLD)
        target.chmod(int(old.split()[0], 8))
        if old.endswith("nobody"):
            if os.geteuid() != 0:
                pytest.skip("giving a file away needs the superuser")
            os.chown(target, NOBODY, NOBODY)
    seen = []

    def look(step):
        st = partial_file_stat(folder, target)
        seen.append((step, st.st_gid, stat.S_IMODE(st.st_mode)))

    for step in ("fchown", "fchmod", "fsync", "replace"):
        def watched(*args, real=getattr(os, step), step=step):
            if step == "replace" or not stat.S_ISDIR(os.fstat(args[0]).st_mode):  # not the folder's fsync
                look(step)
            return real(*args)
        monkeypatch.setattr(os, step, watched)
    previous = os.umask(mask)
    try:
        UploadedFile(Watched(NEW, look), "new.bin").save(target)
    finally:
        os.umask(previous)
    monkeypatch.undo()
    st = target.stat()
    owner = (NOBODY, NOBODY) if old.endswith("nobody") else (os.geteuid(), os.getegid())
    final = owner + ((0o666 & ~mask) if old == "new" else int(old.split()[0], 8),)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == final and target.read_bytes() == NEW
    assert [step for step, _, _ in seen].count("write") == 1
    for step, gid, mode in seen:
        others = final[2] & 0o007
        group = final[2] & 0o070 if gid == final[1] else others << 3  # another group's members are others
        assert mode & 0o077 & ~(group | others) == 0, (step, oct(mode))
        assert step == "replace" or mode & 0o7000 == 0, (step, oct(mode))


def test_a_folder_that_may_be_written_but_not_read_is_written_as_open_writes_it(way):
    """A write never lists the folder: a save as a user who may make files
    in it but not list it works, the first and the next."""
    folder = Path(tempfile.mkdtemp())  # under the shared temporary folder, reachable by every user
    try:
        folder.chmod(0o333)
        target = folder / "data.bin"

        def save_both():
            for content in (OLD, NEW):
                UploadedFile(io.BytesIO(content), "new.bin").save(target)
            return 0, ""

        assert as_nobody(save_both) == (0, "")
        folder.chmod(0o755)
        assert target.read_bytes() == NEW and os.listdir(folder) == ["data.bin"]
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("error, copied", [(PermissionError(13, "Permission denied"), True),
                                           (KeyboardInterrupt(), False)])
def test_a_copy_goes_on_past_an_error_of_looking_at_its_source_only_if_it_is_an_os_error(folder, monkeypatch, error,
                                                                                          copied):
    source, target = folder / "source.bin", folder / "copy.bin"
    source.write_bytes(NEW)
    real_stat = os.stat

    def failing_stat(path, *args, **kwargs):
        if os.fspath(path) == str(source):
            raise error
        return real_stat(path, *args, **kwargs)

    monkeypatch.setattr(os, "stat", failing_stat)
    if copied:  # the source is opened all the same, and read
        path_source.host_file(str(source), str(target))
    else:
        with pytest.raises(KeyboardInterrupt):
            path_source.host_file(str(source), str(target))
    monkeypatch.undo()
    assert (target.read_bytes() == NEW) if copied else not target.exists()


SAVE = "import io, sys\nfrom quorvel.async_page import UploadedFile\n" \
       "UploadedFile(io.BytesIO(b'new'), 'new.bin').save(sys.argv[1])\n"


@pytest.mark.parametrize("lack", ["EOPNOTSUPP", "EISDIR", "EINVAL", "no /proc"])
def test_where_unnamed_files_are_not_to_be_had_the_file_is_named_from_the_start(folder, monkeypatch, lack):
    """A file system without unnamed files refuses to make one; without /proc
    one that is made cannot be given a name."""
    target = folder / "data.bin"
    target.write_bytes(OLD)
    monkeypatch.delenv("QUORVEL_NAMED_PARTIALS", raising=False)
    if lack == "no /proc":
        if subprocess.run(["unshare", "-m", "umount", "-l", "/proc"], capture_output=True).returncode:
            pytest.skip("needs a mount namespace of its own (the superuser)")
        if "asan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("the address sanitizer's runtime needs /proc")
        done = subprocess.run(["unshare", "-m", "sh", "-c", 'umount -l /proc && exec "$0" -c "$1" "$2"',
                               sys.executable, SAVE, str(target)], env=env_for(), capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
    else:
        real_open = os.open

        def open_(path, flags, *args, **kwargs):
            if flags & os.O_TMPFILE == os.O_TMPFILE:
                raise OSError(getattr(errno, lack), os.strerror(getattr(errno, lack)), path)
            return real_open(path, flags, *args, **kwargs)

        monkeypatch.setattr(os, "open", open_)
        UploadedFile(io.BytesIO(b"new"), "new.bin").save(target)
    assert target.read_bytes() == b"new" and os.listdir(folder) == [target.name]
