"""Weightstore: locations, the cache, key rewriting, loading, and the local-path
and Yandex Disk sources."""

import functools
import io
import itertools
import os
import stat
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
from quorvel.hub.checkpoint import url as url_source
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


SYM, LNK, FIFO, CHR = tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.FIFOTYPE, tarfile.CHRTYPE


def _tar(path, members, mode="w:gz"):
    """A tar archive of {name: bytes | (member type, link target)}."""
    with tarfile.open(path, mode) as tf:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            if isinstance(data, bytes):
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
                continue
            info.type, info.linkname = data[0], data[1] if len(data) > 1 else ""
            if info.type == CHR:
                info.devmajor, info.devminor = 1, 3
            tf.addfile(info)
    return path


class WhereLinksExtract:
    """The load's result where tarfile has its extraction filter; without it,
    an archive holding a link is refused with ValueError."""

    def __init__(self, loaded):
        self.loaded = loaded


@pytest.fixture(params=["filter", "no-filter"])
def extraction_filter(request, monkeypatch):
    """This interpreter's tarfile as it is, and as on Python 3.11.0 to 3.11.3,
    whose tarfile has no extraction filter."""
    from quorvel.hub.checkpoint import archive

    if request.param == "no-filter":
        monkeypatch.setattr(archive, "_EXTRACTION_FILTER", None)
    elif archive._EXTRACTION_FILTER is None:
        pytest.skip("this Python's tarfile has no extraction filter")
    return request.param == "filter"


W = {"module.file": b"W"}


# "{outside}" stands for tmp_path/outside, an absolute path outside the
# extraction folder; "../../secret.txt" from the extraction folder is
# tmp_path/secret.txt, which the test writes first.
@pytest.mark.parametrize("make, members, rel_path, expected", [
    (_zip, {"w.bin": b"W"}, None, W),
    (_tar, {"w.bin": b"W"}, None, W),
    (_zip, {"model/a.bin": b"A", "model/b.bin": b"B"}, None, {"folder": ["a.bin", "b.bin"]}),
    (_tar, {"a.bin": b"A", "b.bin": b"B"}, "b.bin", {"module.file": b"B"}),
    (_zip, {"a.bin": b"A", "b.bin": b"B"}, None, RuntimeError),
    (_zip, {}, None, RuntimeError),
    (_zip, {"a.bin": b"A"}, "../../secret.txt", ValueError),
    (_zip, {"a.bin": b"A"}, "missing.bin", FileNotFoundError),
    # member paths
    (_zip, {"../evil.bin": b"E"}, None, ValueError),
    (_zip, {"\\evil.bin": b"E"}, None, ValueError),  # absolute where "\\" separates
    (_tar, {"ok.bin": b"O", "../evil.bin": b"E"}, "ok.bin", ValueError),
    (_tar, {"ok.bin": b"O", "{outside}/abs.bin": b"E"}, "ok.bin", ValueError),
    # links that lead outside
    (_tar, {"w.bin": b"W", "evil": (SYM, "../../secret.txt")}, "w.bin", ValueError),
    (_tar, {"w.bin": b"W", "evil": (SYM, "{outside}")}, "w.bin", ValueError),
    (_tar, {"h": (LNK, "../../secret.txt")}, "h", ValueError),
    (_tar, {"w.bin": b"W", "deep/h": (LNK, "../w.bin")}, "w.bin", ValueError),  # hard links start at the top
    # through a link, ".." leads elsewhere than it reads
    (_tar, {"y": (SYM, "."), "x": (SYM, "y/y/../../secret.txt")}, "x", ValueError),
    (_tar, {"ok.bin": b"O", "d": (SYM, "."), "d/../escape.txt": b"E"}, "ok.bin", ValueError),
    # devices and pipes
    (_tar, {"ok.bin": b"O", "pipe": (FIFO,)}, "ok.bin", ValueError),
    (_tar, {"ok.bin": b"O", "null": (CHR,)}, "ok.bin", ValueError),
    # links that stay inside
    (_tar, {"blobs/w.bin": b"W", "model/w.bin": (SYM, "../blobs/w.bin")}, "model/w.bin", WhereLinksExtract(W)),
    (_tar, {"w.bin": b"W", "deep/copy.bin": (LNK, "w.bin")}, "deep/copy.bin", WhereLinksExtract(W)),
    (_tar, {"w.bin": b"W", "a": (SYM, "b"), "b": (SYM, "w.bin")}, "a", WhereLinksExtract(W)),
], ids=["zip", "tar", "zip-folder", "tar-member", "zip-two-tops", "zip-empty", "rel-path-outside",
        "rel-path-missing", "zip-dotdot", "zip-backslash", "tar-dotdot", "tar-absolute", "symlink-up",
        "symlink-absolute", "hardlink-up", "hardlink-from-top", "symlink-through-link", "member-through-link",
        "fifo", "device", "symlink-inside", "hardlink-inside", "symlink-chain"])
@pytest.mark.filterwarnings("ignore:Python 3.14 will, by default, filter:DeprecationWarning")
def test_load_archives(tmp_path, monkeypatch, extraction_filter, make, members, rel_path, expected):
    extraction_root = tmp_path / "tmp"
    extraction_root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(extraction_root))
    (tmp_path / "secret.txt").write_bytes(b"SECRET")
    outside = str(tmp_path / "outside")
    members = {name.replace("{outside}", outside): data if isinstance(data, bytes)
               else (data[0], *(target.replace("{outside}", outside) for target in data[1:]))
               for name, data in members.items()}
    archive = make(tmp_path / "src.bin", members)
    loader = Loader()
    store = Weightstore("ckpt.bin", path=str(archive), archive_rel_path=rel_path, load_function=loader)
    cache = str(tmp_path / "cache")
    if isinstance(expected, WhereLinksExtract):
        expected = expected.loaded if extraction_filter else ValueError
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
    # Nothing landed beside the extraction folder or further out, and the
    # extraction is gone on every path.
    assert not (extraction_root / "evil.bin").exists()
    assert os.listdir(extraction_root) == []
    assert sorted(os.listdir(tmp_path)) == ["cache", "secret.txt", "src.bin", "tmp"]
    assert (tmp_path / "secret.txt").read_bytes() == b"SECRET"


def test_legacy_checkpoint_tar_is_loaded_as_it_is(tmp_path):
    # The tensor library's old tar format is a checkpoint, not an archive of
    # checkpoints: the load function reads the file itself.
    legacy = _tar(tmp_path / "old.pt", {name: b"x" for name in ("sys_info", "pickle", "storages", "tensors")}, "w")
    loader = Loader()
    cache = tmp_path / "cache"
    loaded = Weightstore("old.pt", path=str(legacy), load_function=loader).load(model_dir=str(cache))
    assert loaded == {"module.file": legacy.read_bytes()}
    assert loader.calls == [(cache / "old.pt", "cpu")]


@pytest.mark.skipif(not hasattr(tarfile, "data_filter"), reason="tarfile has no extraction filter")
def test_tar_extraction_drops_set_id_and_write_rights(tmp_path):
    archive = tmp_path / "modes.tar"
    with tarfile.open(archive, "w") as tf:
        info = tarfile.TarInfo("w.bin")
        info.size, info.mode = 1, 0o6777
        tf.addfile(info, io.BytesIO(b"W"))
    modes = []
    store = Weightstore("modes.tar", path=str(archive),
                        load_function=lambda target, map_location: modes.append(os.stat(target).st_mode))
    store.load(model_dir=str(tmp_path / "cache"))
    assert modes and modes[0] & 0o7777 == 0o755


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


@pytest.mark.parametrize("make", [_zip, _tar])
def test_archive_size_bound(tmp_path, monkeypatch, make):
    archive = make(tmp_path / "big.zip", {"a.bin": b"\0" * 5000})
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

    # torch.load keeps its safe default: pickled code is refused, and the
    # refusal says how a trusted file is read through a store.
    torch.save({"weight": torch.zeros(1), "hook": Recorder()}, tmp_path / "unsafe.pt")
    with pytest.raises(Exception, match="weights_only") as info:
        Weightstore("unsafe.pt", path=str(tmp_path / "unsafe.pt")).load(model_dir=str(tmp_path / "cache"))
    advice = "load_function=functools.partial(torch.load, weights_only=False)"
    assert any(advice in note for note in info.value.__notes__)
    trusted = Weightstore("unsafe.pt", path=str(tmp_path / "unsafe.pt"),
                          load_function=functools.partial(torch.load, weights_only=False))
    assert isinstance(trusted.load(model_dir=str(tmp_path / "cache"), pop=None)["hook"], Recorder)

    traced = torch.jit.trace(linear, torch.ones(1, 3))
    traced.save(str(tmp_path / "traced.pt"))
    model = Tracedweights("traced.pt", path=str(tmp_path / "traced.pt")).load(model_dir=str(tmp_path / "cache"))
    assert isinstance(model, torch.jit.ScriptModule)
    with pytest.raises(TypeError, match="load_function"):
        Tracedweights("x.pt", path="p", load_function=print)


def _archive_of(path, member, fmt):
    if fmt == "zip":
        with zipfile.ZipFile(path, "w") as zf:
            zf.write(member, member.name)
    else:
        with tarfile.open(path, "w:gz" if fmt == "tar.gz" else "w") as tf:
            tf.add(member, member.name)
    return path


# A checkpoint is itself a ZIP file: in a plain tar its end record sits near
# the tar's end, where a ZIP test looks for it.
@pytest.mark.parametrize("fmt", ["tar", "tar.gz", "zip"])
@pytest.mark.parametrize("kind", ["state dict", "traced"])
def test_torch_checkpoint_in_archives(tmp_path, fmt, kind):
    torch = pytest.importorskip("torch")
    from quorvel.hub.checkpoint.tracedweights import Tracedweights

    torch.manual_seed(0)
    linear = torch.nn.Linear(3, 2)
    member = tmp_path / "model.pt"
    if kind == "traced":
        torch.jit.trace(linear, torch.ones(1, 3)).save(str(member))
    else:
        torch.save(linear.state_dict(), member)
    name = f"model.{fmt}"
    _archive_of(tmp_path / name, member, fmt)
    assert GeneralArchiveMember.is_archive(tmp_path / name)
    assert not GeneralArchiveMember.is_archive(member)
    store = (Tracedweights if kind == "traced" else Weightstore)(name, path=str(tmp_path / name))
    loaded = store.load(model_dir=str(tmp_path / "cache"))
    if kind == "traced":
        assert isinstance(loaded, torch.jit.ScriptModule)
        assert torch.allclose(loaded(torch.ones(1, 3)), linear(torch.ones(1, 3)))
    else:
        assert loaded.keys() == linear.state_dict().keys() and torch.equal(loaded["weight"], linear.weight)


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

    def broken_copy(source, file):
        file.write(b"half")
        raise OSError("disk full")

    monkeypatch.setattr(shutil, "copyfileobj", broken_copy)
    store = Weightstore("copy.pt", path=str(src))
    with pytest.raises(OSError, match="disk full"):
        store.download(model_dir=str(tmp_path / "cache"))
    assert os.listdir(tmp_path / "cache") == []
    with pytest.raises(OSError, match="disk full"):
        path_source.host_file(src, dst)
    assert dst.read_bytes() == b"new" and sorted(os.listdir(tmp_path)) == ["cache", "dst.pt", "src.pt"]


def test_host_file_keeps_the_destination(tmp_path):
    """Publishing over a file keeps its mode; over a symbolic link (or a chain
    of them) it writes the file the link names, and the links stay."""
    src = tmp_path / "src.pt"
    real = tmp_path / "real.pt"
    real.write_bytes(b"old")
    real.chmod(0o600)
    (tmp_path / "link.pt").symlink_to(real)
    (tmp_path / "chain.pt").symlink_to(tmp_path / "link.pt")
    for name in ("real.pt", "link.pt", "chain.pt"):
        src.write_bytes(name.encode())
        path_source.host_file(src, tmp_path / name)
        assert real.read_bytes() == name.encode() and stat.S_IMODE(real.stat().st_mode) == 0o600
    assert (tmp_path / "link.pt").is_symlink() and (tmp_path / "chain.pt").is_symlink()
    assert sorted(os.listdir(tmp_path)) == ["chain.pt", "link.pt", "real.pt", "src.pt"]


# -- partial files -------------------------------------------------------------

def test_partial_file_taken_before_its_lock_is_made_anew(tmp_path, monkeypatch):
    """Between creating its partial file and locking it, a download may lose
    the still unlocked file to another download's removal of stale files: it
    then writes a new one rather than a file nobody can find."""
    fcntl = pytest.importorskip("fcntl")
    real_flock = fcntl.flock
    taken = []
    # An unnamed file is locked before it gets its name: only a file made
    # under its name from the start has that moment.
    monkeypatch.setenv("QUORVEL_NAMED_PARTIALS", "1")

    def flock(fd, operation):
        if operation == fcntl.LOCK_EX and not taken:  # the writer's lock: another removes the file first
            inode = os.fstat(fd).st_ino
            taken.extend(name for name in os.listdir(tmp_path) if os.stat(tmp_path / name).st_ino == inode)
            os.remove(tmp_path / taken[0])
        return real_flock(fd, operation)

    monkeypatch.setattr(fcntl, "flock", flock)
    with LoopbackServer() as server:
        server.files["m.pt"] = b"whole"
        url_source.download_url_to_file(server.url("/file/m.pt"), str(tmp_path / "m.pt"), progress=False)
    assert taken and os.listdir(tmp_path) == ["m.pt"]
    assert (tmp_path / "m.pt").read_bytes() == b"whole"


# -- the Yandex Disk source ----------------------------------------------------

# A link resolver standing in for the real one: it hands back $DIRECT_URL.
FAKE_RESOLVER = """
import os
calls = []
def get_real_direct_link(link):
    calls.append(link)
    return os.environ["DIRECT_URL"]
"""


@pytest.mark.parametrize("direct, outcome", [
    ("/file/y.pt", "[' https://disk.example/d/abc '] b'yandex'"),
    ("/truncated", "ChunkedEncodingError"),  # 100 of 100000 bytes, then the connection ends
    ("/stall", "ConnectionError"),  # headers, then nothing within the read time limit
    ("/status/404", "HTTPError"),
])
def test_yandex_disk_source(tmp_path, direct, outcome):
    fake = tmp_path / "fake" / "wldhx" / "yadisk_direct"
    fake.mkdir(parents=True)
    (fake.parent / "__init__.py").write_text("")
    (fake / "__init__.py").write_text("")
    (fake / "main.py").write_text(FAKE_RESOLVER)
    script = textwrap.dedent("""
        import os, sys
        import quorvel.hub.checkpoint
        from quorvel.hub.checkpoint import cloudgrab, url
        from quorvel.hub.checkpoint.weightstore import FileLocation, Weightstore
        from wldhx.yadisk_direct import main
        assert Weightstore.DOWNLOADERS[FileLocation.YANDEX_DISK] is cloudgrab.download_file
        url.READ_TIMEOUT = 0.5
        store = Weightstore("y.pt", cloudgrab=" https://disk.example/d/abc ")
        try:
            path = store.download(model_dir=sys.argv[1], progress=False)
        except Exception as error:
            print(type(error).__name__, os.listdir(sys.argv[1]))
        else:
            print(main.calls, open(path, "rb").read())
    """)
    with LoopbackServer() as server:
        server.files["y.pt"] = b"yandex"
        env = dict(os.environ, PYTHONPATH=f"{tmp_path / 'fake'}{os.pathsep}{SRC}", DIRECT_URL=server.url(direct))
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "cache")],
                              capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    # A failed download leaves the cache folder empty: nothing is taken for the checkpoint.
    assert done.stdout == (outcome if outcome.startswith("[") else f"{outcome} []") + "\n"


HALTED = "ModuleNotFoundError: import of {} halted; None in sys.modules"


@pytest.mark.parametrize("module, missing, error", [
    ("cloudgrab", "wldhx", "ImportError: The Yandex Disk source needs the link resolver package: "
                           "pip install 'wldhx.yadisk-direct' (the 'yandex' extra)"),
    ("vaultdir", "platform", HALTED.format("platform")),
    ("rclone", "parse", HALTED.format("parse")),
    # sources that the package cannot do without: its import fails with theirs
    ("url", "requests", "ModuleNotFoundError: No module named 'requests.exceptions'; 'requests' is not a package"),
    ("path", "quorvel.hub.checkpoint.archive", HALTED.format("quorvel.hub.checkpoint.archive")),
])
def test_source_import_ends_with_its_own_error(module, missing, error):
    # A source's import fails as a Python module's would, with the error that
    # stopped it; an optional source's locations get a stand-in that says so.
    script = textwrap.dedent("""
        import importlib, sys
        missing, module = sys.argv[1:]
        sys.modules[missing] = None  # not installed
        try:
            importlib.import_module(f"quorvel.hub.checkpoint.{module}")
        except Exception as error:
            print(f"{type(error).__name__}: {error}")
        if "quorvel.hub.checkpoint" in sys.modules:
            from quorvel.hub.checkpoint.weightstore import Weightstore
            for stand_in in [*Weightstore.DOWNLOADERS.values(), *Weightstore.UPLOADERS.values()]:
                if stand_in.__name__ == f"{module}_unavailable":
                    try:
                        stand_in()
                    except ImportError as error:
                        print(error)
                    break
    """)
    done = subprocess.run([sys.executable, "-c", script, missing, module], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(SRC)), timeout=120)
    optional = module in ("cloudgrab", "vaultdir", "rclone")
    assert done.stdout.splitlines() == [error, *[f"checkpoint source {module!r} is unavailable: {error}"] * optional]
    assert done.stderr == ""  # a package that is not installed is no news
