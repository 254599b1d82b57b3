"""Uploads: UploadedFile.save replaces a file whole or not at all, and the
server holds every file part of a posted form to the per-part limit."""

import io
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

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
    real = folder / "data.bin"
    if kind != "new":
        real.write_bytes(OLD)
        real.chmod(0o640)
    if kind == "link":
        (folder / "link.bin").symlink_to(real)
        return folder / "link.bin", real
    return real, real


@pytest.mark.parametrize("kind", ["new", "replaced", "link"])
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
