"""MEGA sources and rclone publishing, against fake MEGAcmd/rclone programs on
PATH (and Debian's real rclone with a local remote)."""

import json
import os
import platform
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvel.hub.checkpoint  # noqa: F401  (registers the sources)
from quorvel.hub.checkpoint import rclone, vaultdir, vaultlink
from quorvel.hub.checkpoint.weightstore import FileLocation, Weightstore

SRC = Path(quorvel.__file__).resolve().parents[1]

# Logs [program, argv, stdin] and acts on a folder standing in for the cloud.
# FAKE_STATUS_<program> sets the exit status, FAKE_NOOP_<program> skips the act,
# FAKE_PARTIAL_<program> writes half of the file, then exits with that status;
# FAKE_FOLDER_mega_get fetches the file into a folder made at the local path.
FAKE = r'''#!{python}
import json, os, shlex, shutil, sys
name = os.path.basename(sys.argv[0])
args = sys.argv[1:]
stdin = None
if name == "MEGAcmdShell":
    stdin = sys.stdin.read()
    words = shlex.split(stdin)
    name, args = "mega-" + words[0], words[1:]
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(json.dumps([os.path.basename(sys.argv[0]), sys.argv[1:], stdin]) + "\n")
key = name.replace("-", "_")
status = int(os.environ.get("FAKE_STATUS_" + key, "0"))
cloud = os.environ["FAKE_CLOUD"]
def remote(path):
    return os.path.join(cloud, path.split(":", 1)[-1].lstrip("/"))
if os.environ.get("FAKE_PARTIAL_" + key):
    data = open(remote(args[0]), "rb").read()
    open(args[1], "wb").write(data[: len(data) // 2])
    sys.exit(int(os.environ["FAKE_PARTIAL_" + key]))
if status == 0 and not os.environ.get("FAKE_NOOP_" + key):
    if name == "mega-get" and os.environ.get("FAKE_FOLDER_mega_get"):
        os.makedirs(args[1])
        shutil.copy(remote(args[0]), args[1])
    elif name == "mega-get":
        shutil.copyfile(remote(args[0]), args[1])
    elif name == "mega-put":
        shutil.copyfile(args[0], remote(args[1]))
    elif name == "mega-mkdir" and len(args) > 1:
        os.makedirs(remote(args[1]), exist_ok=True)
    elif name == "rclone" and args[0] == "listremotes":
        print(os.environ.get("FAKE_REMOTES", "gdrive:"))
    elif name == "rclone" and args[0] == "copy":
        os.makedirs(remote(args[3]), exist_ok=True)
        shutil.copy(args[2], remote(args[3]))
    elif name == "rclone" and args[0] == "link":
        if not os.path.exists(remote(args[1])):
            sys.exit(3)
        print(os.environ.get("FAKE_LINK", "https://drive.google.com/open?id=ID" + args[1].split(":", 1)[1]))
sys.exit(status)
'''

PROGRAMS = ["mega-whoami", "mega-version", "mega-speedlimit", "mega-df", "mega-get", "mega-mkdir", "mega-put",
            "rclone", "MEGAcmdShell"]


class Fakes:
    def __init__(self, root, monkeypatch):
        self.bin = root / "bin"
        self.cloud = root / "cloud"
        self.log = root / "log.jsonl"
        self.bin.mkdir()
        self.cloud.mkdir()
        for name in PROGRAMS:
            program = self.bin / name
            program.write_text(FAKE.replace("{python}", sys.executable))
            program.chmod(0o755)
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("PATH", str(self.bin))
        monkeypatch.setenv("FAKE_LOG", str(self.log))
        monkeypatch.setenv("FAKE_CLOUD", str(self.cloud))
        monkeypatch.setattr(vaultdir, "MEGACMD_SHELL", str(self.bin / "MEGAcmdShell"))

    def env(self, name, value):
        self.monkeypatch.setenv(name, value)

    def runs(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def programs(self):
        return [run[0] for run in self.runs()]


@pytest.fixture
def fakes(tmp_path, monkeypatch):
    return Fakes(tmp_path, monkeypatch)


INFO = [["mega-version", [], None], ["mega-speedlimit", [], None], ["mega-df", [], None]]
SETUP = ("Download megacmd from https://mega.io/cmd\nAfter that mega-login email password\n"
         "Add mega to ENVIRONMENT PATH [PATH, /etc/paths]\n"
         "or for MacOS: /Applications/MEGAcmd.app/Contents/MacOS/MEGAcmdShell and login email password\n")


# -- MEGA cloud drive ----------------------------------------------------------

def test_vaultdir_download(fakes, tmp_path, capsys):
    assert Weightstore.DOWNLOADERS[FileLocation.VAULTDIR] is vaultdir.download_file
    assert Weightstore.UPLOADERS[FileLocation.VAULTDIR] is vaultdir.host_file
    (fakes.cloud / "models").mkdir()
    (fakes.cloud / "models" / "m.pt").write_bytes(b"mega")
    cache = tmp_path / "ca che 'q\""
    path = Weightstore("m.pt", vaultdir="models/m.pt").download(model_dir=str(cache), progress=False)
    assert Path(path).read_bytes() == b"mega"
    assert fakes.runs() == [["mega-whoami", [], None], *INFO, ["mega-get", ["models/m.pt", path], None]]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("setting, error", [
    ({"FAKE_STATUS_mega_whoami": "1"}, None),  # setup hints printed, download goes on
    ({"FAKE_STATUS_mega_get": "1"}, "exit status 1"),
    ({"FAKE_NOOP_mega_get": "1"}, "left no file"),
    ({"FAKE_PARTIAL_mega_get": "2"}, "exit status 2"),  # half a file is not kept
    ({"FAKE_FOLDER_mega_get": "1"}, "left a folder, not a file"),
    ({"missing": "mega-get"}, "could not be started"),
])
def test_vaultdir_download_failures(fakes, tmp_path, capsys, setting, error):
    (fakes.cloud / "m.pt").write_bytes(b"mega")
    for name, value in setting.items():
        if name == "missing":
            (fakes.bin / value).unlink()
        else:
            fakes.env(name, value)
    store = Weightstore("m.pt", vaultdir="m.pt")
    cache = tmp_path / "cache"
    if error is None:
        assert Path(store.download(model_dir=str(cache))).read_bytes() == b"mega"
        assert capsys.readouterr().out == SETUP
    else:
        with pytest.raises(RuntimeError, match=error):
            store.download(model_dir=str(cache))
        assert os.listdir(cache) == []  # nothing taken for a cached checkpoint
    assert "mega-get" in fakes.programs() or "missing" in setting


def test_vaultdir_host_file(fakes, tmp_path, monkeypatch):
    work = tmp_path / "work"
    (work / "ckpt").mkdir(parents=True)
    (work / "ckpt" / "m.pt").write_bytes(b"local")
    (work / "top.pt").write_bytes(b"top")
    monkeypatch.chdir(work)
    target = "remote/dir/m.pt"
    assert vaultdir.host_file(str(work / "ckpt" / "m.pt"), target, overwrite=True) is target
    assert (fakes.cloud / "remote" / "dir" / "m.pt").read_bytes() == b"local"
    assert fakes.runs()[-2:] == [["mega-mkdir", ["-p", "remote/dir"], None],
                                 ["mega-put", ["ckpt/m.pt", target], None]]

    vaultdir.host_file(work / "top.pt", "top.pt")
    assert fakes.runs()[-2:] == [["mega-mkdir", ["-p"], None], ["mega-put", ["top.pt", "top.pt"], None]]

    fakes.env("FAKE_STATUS_mega_put", "2")
    with pytest.raises(RuntimeError, match="'put' failed with exit status 2"):
        vaultdir.host_file("top.pt", "x/top.pt")

    before = len(fakes.runs())
    for args in (("-top.pt", "x"), ("top.pt", "-x")):
        with pytest.raises(ValueError, match="option"):
            vaultdir.host_file(*args)
    with pytest.raises(ValueError, match="option"):
        vaultdir.download_file("--help", str(tmp_path / "x.pt"))
    assert len(fakes.runs()) == before


def test_vaultdir_platforms(fakes, tmp_path, monkeypatch):
    (fakes.cloud / "m.pt").write_bytes(b"mac")
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    cached = str(tmp_path / "cache dir" / "m.pt")
    os.mkdir(tmp_path / "cache dir")
    vaultdir.download_file("m.pt", cached)
    assert Path(cached).read_bytes() == b"mac"
    shell = [(run[0], run[2]) for run in fakes.runs()[1:]]
    assert fakes.runs()[0] == ["mega-whoami", [], None]
    assert shell == [("MEGAcmdShell", "version\n"), ("MEGAcmdShell", "speedlimit\n"), ("MEGAcmdShell", "df\n"),
                     ("MEGAcmdShell", f'get "m.pt" "{cached}"\n')]
    monkeypatch.chdir(tmp_path)
    vaultdir.host_file(cached, "up/m.pt")
    assert [run[2] for run in fakes.runs()[-2:]] == ['mkdir -p "up"\n', 'put "cache dir/m.pt" "up/m.pt"\n']
    assert (fakes.cloud / "up" / "m.pt").read_bytes() == b"mac"
    before = len(fakes.runs())
    for bad in ('a"b.pt', "a\nb.pt", "a\0b.pt"):
        with pytest.raises(ValueError, match="MEGAcmd shell"):
            vaultdir.download_file(bad, cached)
    assert len(fakes.runs()) == before

    monkeypatch.setattr(platform, "system", lambda: "Windows")
    for call in (lambda: vaultdir.download_file("m.pt", cached), lambda: vaultdir.host_file(cached, "m.pt")):
        before = len(fakes.runs())
        with pytest.raises(NotImplementedError, match="^Unknow platform$"):
            call()
        assert fakes.programs()[before:] == ["mega-whoami"]


# -- public MEGA links ---------------------------------------------------------

def test_vaultlink_without_and_with_mega(tmp_path, monkeypatch):
    assert Weightstore.DOWNLOADERS[FileLocation.VAULTLINK] is vaultlink.download_file
    monkeypatch.delattr(vaultlink, "Mega", raising=False)
    with pytest.raises(RuntimeError, match="^Install mega.py!$"):
        vaultlink.download_file("https://mega.nz/file/x", str(tmp_path / "m.pt"))

    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "mega.py").write_text(textwrap.dedent("""
        import os
        calls = []
        class Mega:
            def login(self):
                calls.append("login")
                return self
            def download_url(self, url, dest_path=None, dest_filename=None):
                calls.append((url, dest_path, dest_filename))
                with open(os.path.join(dest_path, dest_filename), "wb") as f:
                    f.write(b"from mega")
    """))
    script = textwrap.dedent("""
        import os, sys
        import quorvel.hub.checkpoint
        import mega
        from quorvel.hub.checkpoint.weightstore import Weightstore
        os.chdir(sys.argv[1])
        path = Weightstore("m.pt", vaultlink="https://mega.nz/file/x#k").download(model_dir="cache", progress=False)
        print(mega.calls, open(path, "rb").read())
    """)
    env = dict(os.environ, PYTHONPATH=f"{fake}{os.pathsep}{SRC}")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    folder = tmp_path / "cache"
    assert done.stdout == f"['login', ('https://mega.nz/file/x#k', {str(folder)!r}, 'm.pt')] b'from mega'\n"


@pytest.mark.parametrize("mega_source, error", [
    ("raise ImportError('no mega here')", "RuntimeError: Install mega.py!"),
    ("VERSION = 1", "RuntimeError: Install mega.py!"),  # a mega without Mega: as if it were missing
    # Any other failure of the import leaves only this source unavailable.
    ("raise RuntimeError('broken mega')", "RuntimeError: broken mega"),
    ("import asyncio\n@asyncio.coroutine\ndef f(): pass",  # mega.py 1.0.8 with its pinned tenacity on 3.11+
     "AttributeError: module 'asyncio' has no attribute 'coroutine'"),
])
def test_vaultlink_import(tmp_path, mega_source, error):
    (tmp_path / "mega.py").write_text(mega_source + "\n")
    (tmp_path / "src.pt").write_bytes(b"local")
    script = textwrap.dedent("""
        import sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import quorvel.hub.checkpoint as checkpoint
        from quorvel.hub.checkpoint.weightstore import Weightstore
        for warning in caught:
            if "checkpoint source" in str(warning.message):
                print(warning.category.__name__, warning.message)
        try:
            Weightstore("m.pt", vaultlink="https://mega.nz/file/x#k").download(model_dir=sys.argv[1])
        except Exception as error:
            print(f"{type(error).__name__}: {error}")
        # The other sources work.
        print(open(Weightstore("m.pt", path=sys.argv[1] + "/src.pt").download(model_dir=sys.argv[1]), "rb").read(),
              checkpoint.url_download_file is checkpoint.url.download_file)
    """)
    env = dict(os.environ, PYTHONPATH=f"{tmp_path}{os.pathsep}{SRC}")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    if error.startswith("RuntimeError: Install"):
        expected = [error]
    else:
        unavailable = f"checkpoint source 'vaultlink' is unavailable: {error}"
        expected = [f"RuntimeWarning {unavailable}", f"ImportError: {unavailable}"]
    assert done.stdout.splitlines() == [*expected, "b'local' True"]


# -- rclone --------------------------------------------------------------------

INSTALL = rclone.host_file.__doc__.splitlines()[1].strip()


@pytest.mark.parametrize("setting, outcome", [
    ({}, "IDsub folder/m.pt"),
    ({"FAKE_REMOTES": "mygdrive:\nother:"}, "IDsub folder/m.pt"),  # a substring test
    ({"FAKE_REMOTES": ""}, ("install", "Configurate rclone:rclone config")),
    ({"FAKE_STATUS_rclone": "1"}, ("install", subprocess.CalledProcessError)),
    ({"FAKE_LINK": "https://drive.google.com/file/d/xyz"}, "url has bad format: https://drive.google.com/file/d/xyz"),
])
def test_rclone_host_file(fakes, tmp_path, setting, outcome):
    assert Weightstore.UPLOADERS[FileLocation.RCLONE] is rclone.host_file
    for name, value in setting.items():
        fakes.env(name, value)
    source = tmp_path / "m.pt"
    source.write_bytes(b"drive")
    if isinstance(outcome, str) and not outcome.startswith("url"):
        assert rclone.host_file(source, "sub folder") == outcome
        assert fakes.runs() == [["rclone", ["listremotes"], None],
                                ["rclone", ["copy", "-P", str(source), "gdrive:sub folder"], None],
                                ["rclone", ["link", "gdrive:sub folder/m.pt"], None]]
        assert (fakes.cloud / "sub folder" / "m.pt").read_bytes() == b"drive"
    elif isinstance(outcome, str):
        with pytest.raises(RuntimeError) as info:
            rclone.host_file(str(source))
        assert str(info.value) == outcome
    else:
        with pytest.raises(RuntimeError) as info:
            rclone.host_file(str(source))
        assert str(info.value) == f"Install rclone: \n{' ' * 24}{INSTALL}\n{' ' * 24}rclone config\n{' ' * 20}"
        context = info.value.__context__
        if isinstance(outcome[1], str):
            assert type(context) is RuntimeError and str(context) == outcome[1]
        else:
            assert isinstance(context, outcome[1])
        assert fakes.programs() == ["rclone"]


def test_rclone_refusals(fakes, tmp_path, monkeypatch):
    fakes.env("FAKE_STATUS_rclone", "0")
    source = tmp_path / "m.pt"
    source.write_bytes(b"drive")
    # A failed copy stops before the link: an older file of that name is not reported.
    (fakes.cloud / "host_models").mkdir()
    (fakes.cloud / "host_models" / "m.pt").write_bytes(b"older")
    fakes.env("FAKE_NOOP_rclone", "1")
    (fakes.bin / "rclone").write_text((fakes.bin / "rclone").read_text().replace(
        'if status == 0 and', 'if args[0] == "copy": sys.exit(5)\nif status == 0 and'))
    monkeypatch.delenv("FAKE_NOOP_rclone")
    with pytest.raises(subprocess.CalledProcessError) as info:
        rclone.host_file(source)
    assert info.value.returncode == 5
    assert [run[1][0] for run in fakes.runs()] == ["listremotes", "copy"]

    monkeypatch.chdir(tmp_path)
    before = len(fakes.runs())
    with pytest.raises(ValueError, match="option"):
        rclone.host_file("-m.pt")
    for bad in (None, 3, Path("x"), type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match="Argument 'folder_name' has incorrect type"):
            rclone.host_file(source, bad)
    assert len(fakes.runs()) == before


@pytest.mark.parametrize("local, given", [
    ("gdrive:m.pt", "./gdrive:m.pt"),  # rclone would read "gdrive:m.pt" as the remote's m.pt
    ("sub/m.pt", "./sub/m.pt"),
    ("{cwd}/m.pt", "{cwd}/m.pt"),
])
def test_rclone_local_file_is_never_a_remote(fakes, tmp_path, monkeypatch, local, given):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    for name in ("gdrive:m.pt", "sub/m.pt", "m.pt"):
        (tmp_path / name).write_bytes(name.encode())
    local, given = (text.replace("{cwd}", str(tmp_path)) for text in (local, given))
    assert rclone.host_file(local) == "IDhost_models/" + os.path.basename(local)
    assert fakes.runs()[1] == ["rclone", ["copy", "-P", given, "gdrive:host_models"], None]


def test_real_rclone_with_local_remote(tmp_path, monkeypatch):
    if shutil.which("rclone") is None:
        pytest.skip("rclone is not installed")
    config = tmp_path / "rclone.conf"
    config.write_text("[gdrive]\ntype = local\n")
    monkeypatch.setenv("RCLONE_CONFIG", str(config))
    monkeypatch.chdir(tmp_path)
    source = tmp_path / "m.pt"
    source.write_bytes(b"real")
    # The local remote copies, but cannot make public links.
    with pytest.raises(subprocess.CalledProcessError):
        rclone.host_file(str(source), "published")
    assert (tmp_path / "published" / "m.pt").read_bytes() == b"real"
    # A local file whose name reads as a file on the remote is still the
    # local file (the remote's m.pt here is another file).
    (tmp_path / "gdrive:m.pt").write_bytes(b"local")
    with pytest.raises(subprocess.CalledProcessError):
        rclone.host_file("gdrive:m.pt", "again")
    assert os.listdir(tmp_path / "again") == ["gdrive:m.pt"]
    assert (tmp_path / "again" / "gdrive:m.pt").read_bytes() == b"local"
