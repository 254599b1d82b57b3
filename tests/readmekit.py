"""The README's Python blocks, as the tests run and type-check them (and its
other fenced blocks, as the tests read them).

Every ```python block of README.md is a program that runs as written, unless
the line before its fence is ``<!-- fragment -->``: a fragment shows a few
lines of a larger program and is neither run nor checked.  A program whose
first line names its file (``# quickstart.py: ...``) is saved under that
name, so that a later block can import it (``from quickstart import web``)
as it would beside a reader's copy; the others are named after their line.
"""

import dataclasses
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
FRAGMENT = "<!-- fragment -->"


@dataclasses.dataclass(frozen=True)
class Block:
    line: int  # of its opening fence, counted from 1
    text: str
    fragment: bool

    @property
    def name(self) -> str:
        named = re.match(r"# (\w+\.py): ", self.text)
        return named.group(1) if named else f"readme_{self.line}.py"


def blocks(text: str | None = None, languages: tuple[str, ...] = ("python", "py")) -> list[Block]:
    """The README's (or ``text``'s) fenced blocks in one of ``languages``."""
    lines = (README.read_text(encoding="utf-8") if text is None else text).splitlines(keepends=True)
    fences = {"```" + language for language in languages}
    found = []
    i = 0
    while i < len(lines):
        if lines[i].strip() in fences:
            indent = len(lines[i]) - len(lines[i].lstrip())  # a block inside a list item
            end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```")
            before = next((line.strip() for line in reversed(lines[:i]) if line.strip()), "")
            text = "".join(line[indent:] if line.strip() else line.lstrip(" ") for line in lines[i + 1:end])
            found.append(Block(i + 1, text, before == FRAGMENT))
            i = end
        i += 1
    return found


def programs() -> list[Block]:
    return [block for block in blocks() if not block.fragment]


def write_programs(folder: pathlib.Path) -> dict[str, pathlib.Path]:
    """Save every program in ``folder``: {file name: path}."""
    saved: dict[str, pathlib.Path] = {}
    for block in programs():
        assert block.name not in saved, f"two README programs are named {block.name}"
        saved[block.name] = folder / block.name
        saved[block.name].write_text(block.text, encoding="utf-8")
    return saved
