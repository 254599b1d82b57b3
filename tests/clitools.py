"""Running the command line `quorvel` on temporary module trees (shared by the
command-line tests)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quorvel

# The directory that holds the package under test (src/ during development,
# site-packages when installed): subprocesses import quorvel from there.
PKG_PARENT = str(Path(quorvel.__file__).resolve().parent.parent)


def console_script():
    here = Path(sys.executable).parent / "quorvel"
    return str(here) if here.exists() else shutil.which("quorvel")


def env_for(*paths):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "FORCE_COLOR", "PYTHON_COLORS", "PYTHONSTARTUP")}
    env["PYTHONPATH"] = os.pathsep.join([*map(str, paths), PKG_PARENT])
    env["NO_COLOR"] = "1"
    return env


def run_cli(*args, cwd=None, paths=(), console=False, env=None):
    """Run the program with `args`; modules in `paths` (and `cwd`) importable,
    `env` added to its environment."""
    if console:
        script = console_script()
        if script is None:
            pytest.skip("the quorvel console script is not installed")
        command = [script, *args]
    else:
        command = [sys.executable, "-m", "quorvel", *args]
    return subprocess.run(command, cwd=cwd, env={**env_for(*paths), **(env or {})}, capture_output=True, text=True,
                          timeout=60)


def write_tree(root: Path, files: dict) -> Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root
