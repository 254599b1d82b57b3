"""The package as the type checkers see it: mypy and pyright read the stubs
of the compiled modules (and the ``py.typed`` marker) from the package under
test, in place or installed, as an author's project would.  The examples
check clean, the stubs themselves hold no error, and a file of deliberate
mistakes has every mistake reported on its own line."""

import importlib.machinery
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import readmekit

import quorvel

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = sorted((HERE.parent / "examples").glob("*.py"))
MISTAKES = HERE / "typing" / "mistakes.py"
PACKAGE = pathlib.Path(quorvel.__file__).resolve().parent
STUBS = sorted(PACKAGE.rglob("*.pyi"))


def _compiled_modules():
    """{dotted name: file} of the package's compiled modules for this interpreter."""
    found = {}
    for path in sorted(PACKAGE.rglob("*.so")):
        suffix = next(s for s in importlib.machinery.EXTENSION_SUFFIXES + [""] if path.name.endswith(s))
        stem = path.name[:-len(suffix)] if suffix else ""
        if stem and "." not in stem:  # not a module of another interpreter
            found[".".join(("quorvel", *path.relative_to(PACKAGE).parent.parts, stem))] = path
    return found


MODULES = _compiled_modules()

MYPY_INI = """\
[mypy]
check_untyped_defs = True
follow_imports = silent
ignore_missing_imports = True

[mypy-quorvel.*]
ignore_missing_imports = False
"""


def _env():
    # The checkers find the package where the tests import it from, on the
    # interpreter's own search path: mypy then demands py.typed, as it does
    # of an installed package.
    # An installed package is found there already; naming site-packages on
    # PYTHONPATH as well would make mypy take it for the author's own code.
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    installed = {pathlib.Path(p).resolve() for p in (sysconfig.get_path("purelib"), sysconfig.get_path("platlib"))}
    if PACKAGE.parent not in installed:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE.parent), env.get("PYTHONPATH")]))
    return env


def _mypy(files, tmp):
    ini = tmp / "mypy.ini"
    ini.write_text(MYPY_INI)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(ini), "--cache-dir", str(tmp / "cache"),
         "--python-executable", sys.executable, "-O", "json", *map(str, files)],
        capture_output=True, text=True, env=_env(), timeout=300)
    assert proc.returncode in (0, 1), proc.stderr or proc.stdout
    found = []
    for line in proc.stdout.splitlines():
        if not line.startswith("{"):
            continue  # the closing summary
        item = json.loads(line)
        if item["severity"] == "error":
            found.append((str(pathlib.Path(item["file"]).resolve()), item["line"], item["message"]))
    return found


def _pyright(files, tmp, paths):
    config = tmp / "pyrightconfig.json"
    config.write_text(json.dumps({"extraPaths": list(map(str, paths)),
                                  "pythonVersion": "%d.%d" % sys.version_info[:2]}))
    proc = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         "--project", str(config), *map(str, files)],
        capture_output=True, text=True, env=_env(), timeout=300)
    assert proc.returncode in (0, 1), proc.stderr or proc.stdout
    return [(str(pathlib.Path(d["file"]).resolve()), d["range"]["start"]["line"] + 1, d["message"])
            for d in json.loads(proc.stdout)["generalDiagnostics"] if d["severity"] == "error"]


@pytest.fixture(scope="module", params=["mypy", "pyright"])
def errors(request, tmp_path_factory):
    """The checker's errors over the examples, the mistakes, the README's
    programs and the stubs."""
    tmp = tmp_path_factory.mktemp("typing")
    # the README's programs, saved as a reader saves them, apart from the
    # examples (both hold a quickstart.py)
    readme = tmp / "readme"
    readme.mkdir()
    programs = list(readmekit.write_programs(readme).values())
    apart = tmp / "apart"
    apart.mkdir()
    if request.param == "pyright":
        return (_pyright([*EXAMPLES, MISTAKES, *STUBS], tmp, [HERE.parent / "examples"])
                + _pyright(programs, apart, [readme]))
    # Stubs named on mypy's command line would make the package part of the
    # checked sources: the authors' view, which needs py.typed, runs apart.
    # They are checked in a copy of the package, since files named from an
    # installed package would make all of site-packages the author's code.
    copy = tmp / "copy" / "quorvel"
    shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("*.so", "build", "__pycache__"))
    return (_mypy([*EXAMPLES, MISTAKES], tmp) + _mypy(programs, apart)
            + _mypy(sorted(copy.rglob("*.pyi")), tmp))


def test_every_compiled_module_has_its_stub():
    assert MODULES, "the package holds no compiled module"
    missing = [name for name, path in MODULES.items()
               if not path.with_name(name.rpartition(".")[2] + ".pyi").exists()]
    assert missing == []


def test_stubs_are_written_from_the_modules_with_the_standard_library_alone(tmp_path):
    # What the build does, without site-packages: the stubs shipped are the
    # ones the modules give, whatever the build environment holds.
    modules = tmp_path / "modules.txt"
    modules.write_text("".join(f"{name}={path}\n" for name, path in MODULES.items()))
    out = tmp_path / "stubs"
    # a stub this generator wrote for a module that is gone, and one it did not write
    header = STUBS[0].read_text().splitlines()[0]
    (out / "quorvel").mkdir(parents=True)
    (out / "quorvel" / "gone.pyi").write_text(header + "\nx: int\n")
    (out / "quorvel" / "own.pyi").write_text("x: int\n")
    proc = subprocess.run(
        [sys.executable, "-S", "-E", str(HERE.parent / "scripts" / "gen-stubs.py"),
         "--src", str(HERE.parent / "src"), "--native", str(HERE.parent / "native"),
         "--modules", str(modules), "--out", str(out)],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert not (out / "quorvel" / "gone.pyi").exists()
    (out / "quorvel" / "own.pyi").unlink()
    written = {p.relative_to(out / "quorvel"): p.read_text() for p in out.rglob("*.pyi")}
    shipped = {p.relative_to(PACKAGE): p.read_text() for p in STUBS}
    assert written.keys() == shipped.keys()
    assert [name for name in written if written[name] != shipped[name]] == []


@pytest.mark.parametrize("types, complaint", [
    # the parameter list of a module's function, renamed
    ("def __init__(self, name: str, kinds: list, optional: bool = ..., sx: dict | None = ...) -> None: ...",
     "TupleCard.__init__"),
    ("def parse(self, data=...) -> tuple: ...", "TupleCard.parse"),               # a default it has not
    ("def parse(self, data: object = None) -> tuple: ...", "write a default as ..."),  # a default of its own
    ("async def parse(self, data) -> tuple: ...", "async"),                        # a coroutine it is not
    ("def unparse(self, data) -> str: ...", "unparse"),                            # a method it has not
    ("def parse(self, data: Undefined) -> tuple: ...", "Undefined"),               # a name nothing supplies
])
def test_types_that_do_not_fit_the_module_fail_the_build(tmp_path, types, complaint):
    # the types file of quorvel.fields.common.tuple, whose TupleCard is
    # __init__(self, name, types, optional=False, sx=None) and parse(self, data)
    module = "quorvel.fields.common.tuple"
    native = tmp_path / "native"
    native.joinpath("quorvel", "fields", "common").mkdir(parents=True)
    native.joinpath("quorvel", "fields", "common", "tuple.pyi").write_text(
        "class TupleCard:\n    " + types + "\n")
    (tmp_path / "modules.txt").write_text("".join(f"{name}={path}\n" for name, path in MODULES.items()))
    proc = subprocess.run(
        [sys.executable, "-S", "-E", str(HERE.parent / "scripts" / "gen-stubs.py"),
         "--src", str(HERE.parent / "src"), "--native", str(native),
         "--modules", str(tmp_path / "modules.txt"), "--out", str(tmp_path / "stubs")],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode != 0 and complaint in proc.stderr, proc.stderr
    assert not tmp_path.joinpath("stubs", *module.split(".")).with_suffix(".pyi").exists()


def test_examples_and_stubs_check_clean(errors):
    assert [e for e in errors if e[0] != str(MISTAKES)] == []


def test_each_mistake_is_reported_on_its_line(errors):
    expected = {}
    for number, line in enumerate(MISTAKES.read_text().splitlines(), 1):
        mark = re.search(r"  # error: (.+)$", line)
        if mark:
            expected[number] = mark.group(1)
    reported = {}
    for file, line, message in errors:
        if file == str(MISTAKES):
            reported.setdefault(line, []).append(message)
    # no error on a correct line, and each mistake named where it is made
    assert sorted(reported) == sorted(expected), reported
    for line, word in expected.items():
        assert any(f'"{word}"' in message for message in reported[line]), (line, reported[line])
