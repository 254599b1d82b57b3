"""Weightstore: locations, the cache, key rewriting, loading, and the local-path
and Yandex Disk sources."""

import io
import itertools
import os
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import zipfile
from pathlib import Path

import pytest

import quorvel.hub.checkpoint  # noqa: F401  (registers the sources)
from quorvel.hub.checkpoint import path as path_source
from quorvel.hub.checkpoint.archive import GeneralArchiveMember
from quorvel.hub.checkpoint.weightstore import FileLocation, Weightstore, _get_torch_home
from checkpoint_server import LoopbackServer

SRC = Path(quorvel.__file__).resolve().parents[1]


class Recorder:
    """A downloader that records its calls and writes the file."""

    def __init__(self, content=b"ckpt"):
        self.calls = []
        self.content = content

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        Path(args[1]).write_bytes(self.content)


@pytest.fixture
def recorder(monkeypatch):
    rec = Recorder()
    monkeypatch.setitem(Weightstore.DOWNLOADERS, FileLocation.PATH, rec)
    return rec


# -- locations and the cache ---------------------------------------------------

def test_file_location_members():
    assert [(m.name, m.value) for m in FileLocation] == [
        ("PATH", "path"), ("GOOGLE_DRIVE", "google_drive"), ("YANDEX_DISK", "yandex_disk"), ("URL", "url"),
        ("VAULTDIR", "vaultdir"), ("VAULTLINK", "vaultlink"), ("RCLONE", "rclone")]
    assert FileLocation("url") is FileLocation.URL


@pytest.mark.parametrize("kwargs, location, value", [
    ({"url": "", "path": "/x"}, FileLocation.URL, ""),
    ({"cloudgrab": "y", "gdrive": "g"}, FileLocation.GOOGLE_DRIVE, "g"),
    ({"path": 0, "cloudgrab": "y"}, FileLocation.PATH, 0),
    ({"vaultlink": "l", "vaultdir": "d"}, FileLocation.VAULTDIR, "d"),
    ({"vaultlink": False}, FileLocation.VAULTLINK, False),
])
def test_location_precedence(kwargs, location, value):
    store = Weightstore("m.pt", **kwargs)
    assert (store.file_location, store.location_path) == (location, value)
    assert store.archive_rel_path == "all"
    assert Weightstore("m.pt", archive_rel_path="", **kwargs).archive_rel_path == ""


def test_no_location():
    with pytest.raises(NotImplementedError) as info:
        Weightstore("m.pt")
    assert str(info.value) == ""


@pytest.mark.parametrize("torch_home, xdg, expected", [
    (None, None, "{home}/.cache/torch"),
    (None, "/c", "/c/torch"),
    ("~/t", "/c", "{home}/t"),
    ("", None, ""),
])
def test_cache_root(monkeypatch, tmp_path, torch_home, xdg, expected):
    monkeypatch.setenv("HOME", str(tmp_path))
    for name, value in (("TORCH_HOME", torch_home), ("XDG_CACHE_HOME", xdg)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert _get_torch_home() == expected.format(home=tmp_path)


def test_download_once_into_the_cache(monkeypatch, tmp_path, recorder):
    monkeypatch.setenv("TORCH_HOME", str(tmp_path / "th"))
    store = Weightstore("m.pt", path="/somewhere/m.pt")
    cached = store.download(progress=False)
    assert cached == str(tmp_path / "th" / "checkpoints" / "m.pt")
    assert recorder.calls == [(("/somewhere/m.pt", cached, False), {})]
    # A second store of the same name, from any location, hits the cache.
    assert Weightstore("m.pt", url="http://127.0.0.1:9/").download() == cached
    assert len(recorder.calls) == 1

    # A folder at the cache path counts as cached; ~ in model_dir is literal.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "~" / "ckpt" / "dir.pt").mkdir(parents=True)
    assert Weightstore("dir.pt", path="p").download(model_dir="~/ckpt") == "~/ckpt/dir.pt"
    assert len(recorder.calls) == 1

    # Replacing a registration reaches every store.
    other = Recorder(b"other")
    monkeypatch.setitem(Weightstore.DOWNLOADERS, FileLocation.PATH, other)
    Weightstore("n.pt", path="p").download(model_dir=str(tmp_path / "d"))
    assert other.calls and (tmp_path / "d" / "n.pt").read_bytes() == b"other"


def test_unregistered_location(tmp_path):
    store = Weightstore("m.pt", gdrive="id", cloudgrab="link")
    with pytest.raises(KeyError) as info:
        store.download(model_dir=str(tmp_path / "cache"))
    assert info.value.args == (FileLocation.GOOGLE_DRIVE,)
    assert os.listdir(tmp_path / "cache") == []


# -- key rewriting -------------------------------------------------------------

@pytest.mark.parametrize("options, before, after", [
    ({"remove_prefix": "module"}, "module.fc.weight", "fc.weight"),
    ({"remove_prefix": "module"}, "module", "module"),
    ({"remove_prefix": "module"}, "modules.fc", "modules.fc"),
    ({"remove_prefix": "module"}, "module.module.fc", "module.fc"),
    ({"add_prefix": "backbone"}, "fc.weight", "backbone.fc.weight"),
    ({"replaces": [("enc", "encoder")], "remove_prefix": "module", "add_prefix": "net"},
     "module.enc.enc1", "net.encoder.encoder1"),
])
def test_postprocess_names(options, before, after):
    assert list(Weightstore.postprocess_state_dict({before: 1}, **options)) == [after]


@pytest.mark.parametrize("pairs, force, before, after", [
    ([("a", "b"), ("b", "c")], False, "ab", "cc"),
    ([("module.", ""), ("enc", "x")], True, "module.enc", "x"),
    ([("enc", "x")], True, "module.enc", "module.enc"),
    ([("enc", "x")], False, "module.enc", "module.x"),
])
def test_replace_prefix(pairs, force, before, after):
    assert Weightstore.to_replace_prefix({before: 1}, pairs, force) == {after: 1}


def test_postprocess_dictionaries():
    inner = {"module.fc": 1, "fc": 2, "module.bn": 3}
    wrapped = {"state_dict": inner, "epoch": 7}
    assert Weightstore.postprocess_state_dict(wrapped) is inner
    assert Weightstore.postprocess_state_dict(wrapped, pop=None) is wrapped
    assert Weightstore.postprocess_state_dict(inner) is inner

    class Lazy(dict):  # a dict subclass is unwrapped through its own lookup
        def __getitem__(self, key):
            return {"loaded": dict.__getitem__(self, key)}

    assert Weightstore.postprocess_state_dict(Lazy(state_dict=1)) == {"loaded": 1}
    copy = Weightstore.postprocess_state_dict(inner, replaces=[])
    assert copy == inner and copy is not inner
    removed = Weightstore.to_remove_prefix(inner, "module.")
    assert list(removed.items()) == [("fc", 2), ("bn", 3)]  # position of the first, value of the last
    assert inner == {"module.fc": 1, "fc": 2, "module.bn": 3}
    with pytest.raises(ValueError, match="empty separator"):
        Weightstore.to_remove_prefix({"a": 1}, "")
    with pytest.raises(AttributeError):
        Weightstore.postprocess_state_dict(None, add_prefix="x")


def test_postprocess_uses_the_base_class_rewriting(monkeypatch):
    class Renamed(Weightstore):
        to_add_prefix = staticmethod(lambda state_dict, prefix: "subclass")

    assert Renamed.postprocess_state_dict({"a": 1}, add_prefix="n") == {"n.a": 1}
    monkeypatch.setattr(Weightstore, "to_add_prefix", staticmethod(lambda state_dict, prefix: {"patched": prefix}))
    assert Renamed.postprocess_state_dict({"a": 1}, add_prefix="n") == {"patched": "n."}


@pytest.mark.parametrize("make_pair", [
    lambda: ("a", "b", "c"),
    lambda: ["a", "b", "c"],
    lambda: ("a",),
    lambda: (),
    lambda: 5,
    lambda: None,
    lambda: "abc",
    lambda: itertools.count(),
], ids=["tuple3", "list3", "tuple1", "empty", "int", "None", "str3", "endless"])
def test_replacement_pairs_unpack_like_the_interpreter(make_pair):
    with pytest.raises(Exception) as expected:
        a, b = make_pair()
    with pytest.raises(type(expected.value)) as info:
        Weightstore.to_replace_prefix({"a": 1}, [make_pair()])
    assert str(info.value) == str(expected.value)


# -- loading -------------------------------------------------------------------

class Loader:
    def __init__(self):
        self.calls = []

    def __call__(self, target, map_location):
        target = Path(target)
        self.calls.append((target, map_location))
        if target.is_dir():
            return {"folder": sorted(p.name for p in target.iterdir())}
        return {"module.file": target.read_bytes()}


def _zip(path, members):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return path


def _tar(path, members):
    with tarfile.open(path, "w:gz") as tf:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tf.addfile(info, io.BytesIO(data))
    return path


@pytest.mark.parametrize("make, members, rel_path, expected", [
    (_zip, {"w.bin": b"W"}, None, {"module.file": b"W"}),
    (_tar, {"w.bin": b"W"}, None, {"module.file": b"W"}),
    (_zip, {"model/a.bin": b"A", "model/b.bin": b"B"}, None, {"folder": ["a.bin", "b.bin"]}),
    (_tar, {"a.bin": b"A", "b.bin": b"B"}, "b.bin", {"module.file": b"B"}),
    (_zip, {"a.bin": b"A", "b.bin": b"B"}, None, RuntimeError),
    (_zip, {}, None, RuntimeError),
    (_zip, {"../evil.bin": b"E"}, None, ValueError),
    (_tar, {"ok.bin": b"O", "/abs.bin": b"E"}, None, ValueError),
    (_zip, {"a.bin": b"A"}, "../../etc/passwd", ValueError),
    (_zip, {"a.bin": b"A"}, "missing.bin", FileNotFoundError),
])
def test_load_archives(tmp_path, monkeypatch, make, members, rel_path, expected):
    extraction_root = tmp_path / "tmp"
    extraction_root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(extraction_root))
    archive = make(tmp_path / "src.bin", members)
    loader = Loader()
    store = Weightstore("ckpt.bin", path=str(archive), archive_rel_path=rel_path, load_function=loader)
    cache = str(tmp_path / "cache")
    if isinstance(expected, type):
        with pytest.raises(expected) as info:
            store.load(model_dir=cache)
        if expected is RuntimeError:
            assert str(info.value) == "Please provide archive_rel_path, can't determine which file load"
        assert loader.calls == []
    else:
        assert store.load(model_dir=cache) == expected
        (target, map_location), = loader.calls
        assert map_location == "cpu" and not target.exists()  # extraction removed after reading
    assert not (tmp_path / "evil.bin").exists()
    assert os.listdir(extraction_root) == []  # the extraction is gone on every path


def test_load_plain_file_and_options(tmp_path):
    source = tmp_path / "plain.bin"
    source.write_bytes(b"P")
    loader = Loader()
    store = Weightstore("plain.bin", path=source, load_function=loader)
    cache = str(tmp_path / "cache")
    path = store.load(return_path=True, model_dir=cache)
    assert path == store.download(model_dir=cache) == os.path.join(cache, "plain.bin") and loader.calls == []
    assert store.load("meta", False, cache, remove_prefix="module") == {"file": b"P"}
    assert loader.calls == [(Path(path), "meta")]
    with pytest.raises(TypeError, match="bogus"):
        store.load(model_dir=cache, bogus=1)
    with pytest.raises(TypeError, match="map_location"):
        Weightstore("plain.bin", path=source, load_function=lambda p: p).load(model_dir=cache)


class FakeArchive:
    """An archive reader that records how load uses it; its extraction is a
    prepared folder, and its context may report an error as handled."""

    calls = []
    swallow = False
    folder = None

    def __init__(self, path, rel_path):
        self.calls.append(("open", path, rel_path))

    @classmethod
    def is_archive(cls, path):
        cls.calls.append(("is_archive", path))
        return 1

    def temporary_extract(self):
        archive = self

        class Extraction:
            def __enter__(self):
                return archive.folder

            def __exit__(self, kind, value, tb):
                archive.calls.append(("exit", kind))
                return archive.swallow

        return Extraction()


@pytest.mark.parametrize("entries, rel_path, swallow, loaded, exit_kind", [
    (["only"], "all", False, {"module.file": b"only"}, None),
    (["a", "b"], "all", True, {}, RuntimeError),  # the handled error leaves the empty result
    (["a", "b"], "all", False, RuntimeError, RuntimeError),
    (["a", "b"], "a", False, {"folder": ["a", "b"]}, None),  # a member: the entered value itself
])
def test_load_archive_reader_contract(tmp_path, monkeypatch, entries, rel_path, swallow, loaded, exit_kind):
    from quorvel.hub.checkpoint import weightstore

    folder = tmp_path / "extracted"
    folder.mkdir()
    for name in entries:
        (folder / name).write_bytes(name.encode())
    monkeypatch.setattr(FakeArchive, "calls", [])
    monkeypatch.setattr(FakeArchive, "swallow", swallow)
    monkeypatch.setattr(FakeArchive, "folder", folder)
    monkeypatch.setattr(weightstore, "GeneralArchiveMember", FakeArchive)
    (tmp_path / "a.zip").write_bytes(b"zip")
    loader = Loader()
    store = Weightstore("a.zip", path=str(tmp_path / "a.zip"), archive_rel_path=rel_path, load_function=loader)
    cache = str(tmp_path / "cache")
    if loaded is RuntimeError:
        with pytest.raises(RuntimeError, match="^Please provide archive_rel_path"):
            store.load(model_dir=cache)
    else:
        assert store.load(model_dir=cache, map_location="meta") == loaded
    cached = os.path.join(cache, "a.zip")
    assert FakeArchive.calls == [("is_archive", cached), ("open", cached, rel_path), ("exit", exit_kind)]


def test_archive_size_bound(tmp_path, monkeypatch):
    archive = _zip(tmp_path / "big.zip", {"a.bin": b"\0" * 5000})
    monkeypatch.setattr(GeneralArchiveMember, "max_extract_size", 4096)
    store = Weightstore("big.zip", path=str(archive), load_function=Loader())
    with pytest.raises(ValueError, match="limit"):
        store.load(model_dir=str(tmp_path / "cache"))


# -- the tensor library --------------------------------------------------------

def test_torch_checkpoints(tmp_path):
    torch = pytest.importorskip("torch")
    from quorvel.hub.checkpoint.tracedweights import Tracedweights

    torch.manual_seed(0)
    linear = torch.nn.Linear(3, 2)
    state = linear.state_dict()
    torch.save({"state_dict": {f"module.{k}": v for k, v in state.items()}, "epoch": 3}, tmp_path / "wrapped.pt")
    loaded = Weightstore("wrapped.pt", path=str(tmp_path / "wrapped.pt")).load(
        model_dir=str(tmp_path / "cache"), remove_prefix="module")
    fresh = torch.nn.Linear(3, 2)
    fresh.load_state_dict(loaded)
    assert torch.equal(fresh.weight, linear.weight)

    # torch.load keeps its safe default: pickled code is refused.
    torch.save({"weight": torch.zeros(1), "hook": Recorder()}, tmp_path / "unsafe.pt")
    with pytest.raises(Exception, match="weights_only"):
        Weightstore("unsafe.pt", path=str(tmp_path / "unsafe.pt")).load(model_dir=str(tmp_path / "cache"))

    # A traced model inside a zip archive comes back as the model.
    traced = torch.jit.trace(linear, torch.ones(1, 3))
    traced.save(str(tmp_path / "traced.pt"))
    with zipfile.ZipFile(tmp_path / "traced.zip", "w") as zf:
        zf.write(tmp_path / "traced.pt", "traced.pt")
    for name in ("traced.pt", "traced.zip"):
        model = Tracedweights(name, path=str(tmp_path / name)).load(model_dir=str(tmp_path / "cache"))
        assert isinstance(model, torch.jit.ScriptModule)
        assert torch.allclose(model(torch.ones(1, 3)), linear(torch.ones(1, 3)))
    with pytest.raises(TypeError, match="load_function"):
        Tracedweights("x.pt", path="p", load_function=print)


# -- the local-path source -----------------------------------------------------

def test_path_source(tmp_path, monkeypatch):
    assert Weightstore.DOWNLOADERS[FileLocation.PATH] is path_source.download_file
    assert Weightstore.UPLOADERS[FileLocation.PATH] is path_source.host_file
    src = tmp_path / "src.pt"
    src.write_bytes(b"new")
    dst = tmp_path / "dst.pt"
    dst.write_bytes(b"old")
    assert path_source.host_file(src, dst, progress=False) is dst
    assert dst.read_bytes() == b"new"
    with pytest.raises(FileNotFoundError):
        path_source.host_file(src, tmp_path / "missing" / "x.pt")
    with pytest.raises(FileNotFoundError):
        path_source.download_file("~/nowhere.pt", tmp_path / "y.pt")
    with pytest.raises(Exception, match="same file"):
        path_source.download_file(src, src)
    assert src.read_bytes() == b"new"

    # An interrupted copy leaves neither a partial file nor a cached checkpoint.
    import shutil

    def broken_copy(a, b):
        Path(b).write_bytes(b"half")
        raise OSError("disk full")

    monkeypatch.setattr(shutil, "copyfile", broken_copy)
    store = Weightstore("copy.pt", path=str(src))
    with pytest.raises(OSError, match="disk full"):
        store.download(model_dir=str(tmp_path / "cache"))
    assert os.listdir(tmp_path / "cache") == []
    with pytest.raises(OSError, match="disk full"):
        path_source.host_file(src, dst)
    assert dst.read_bytes() == b"new" and sorted(os.listdir(tmp_path)) == ["cache", "dst.pt", "src.pt"]


# -- the Yandex Disk source ----------------------------------------------------

def test_yandex_disk_source(tmp_path):
    pytest.importorskip("torch")
    fake = tmp_path / "fake" / "wldhx" / "yadisk_direct"
    fake.mkdir(parents=True)
    (fake.parent / "__init__.py").write_text("")
    (fake / "__init__.py").write_text("")
    (fake / "main.py").write_text(textwrap.dedent("""
        import os
        calls = []
        def get_real_direct_link(link):
            calls.append(link)
            return os.environ["DIRECT_URL"]
    """))
    script = textwrap.dedent("""
        import sys
        import quorvel.hub.checkpoint
        from quorvel.hub.checkpoint import cloudgrab
        from quorvel.hub.checkpoint.weightstore import FileLocation, Weightstore
        from wldhx.yadisk_direct import main
        assert Weightstore.DOWNLOADERS[FileLocation.YANDEX_DISK] is cloudgrab.download_file
        store = Weightstore("y.pt", cloudgrab=" https://disk.example/d/abc ")
        path = store.download(model_dir=sys.argv[1], progress=False)
        print(main.calls, open(path, "rb").read())
    """)
    with LoopbackServer() as server:
        server.files["y.pt"] = b"yandex"
        env = dict(os.environ, PYTHONPATH=f"{tmp_path / 'fake'}{os.pathsep}{SRC}",
                   DIRECT_URL=server.url("/file/y.pt"))
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "cache")],
                              capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[' https://disk.example/d/abc '] b'yandex'\n"

    # Without the resolver the import names the package to install.
    missing = subprocess.run([sys.executable, "-c", "import quorvel.hub.checkpoint.cloudgrab"],
                             capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=str(SRC)), timeout=120)
    if missing.returncode:
        assert "wldhx.yadisk-direct" in missing.stderr
