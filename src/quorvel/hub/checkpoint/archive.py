"""Archived checkpoints: recognise an archive and extract it for one load.

Nothing in an archive reaches outside the folder it is extracted into. Every
member is checked before anything is written, and whatever the checks refuse
raises ``ValueError``: a path that is absolute or leaves the folder, a member
placed through one of the archive's own symbolic links, a link whose target
lies outside, a device or a pipe. Tar archives are then extracted through
tarfile's "data" filter as a second line, which also drops set-id bits and
write rights for others. Interpreters without that filter (before 3.11.4)
extract no links at all: an archive holding one is refused.
"""

from __future__ import annotations

import contextlib
import os
import posixpath
import tarfile
import tempfile
import zipfile
from pathlib import Path
from typing import Iterator

__all__ = ["GeneralArchiveMember"]

# tarfile's extraction filters came with 3.11.4 (and 3.12).
_EXTRACTION_FILTER = "data" if hasattr(tarfile, "data_filter") else None

# Members of the tensor library's own legacy tar format: such a file is a
# checkpoint, not an archive of checkpoints.
_LEGACY_CHECKPOINT_TAR = {"sys_info", "pickle", "storages", "tensors"}


def _is_checkpoint_zip(names: list[str]) -> bool:
    """The tensor library saves checkpoints and traced models as ZIP files
    with one top folder holding "data.pkl" and a "version" record."""
    tops = {name.split("/", 1)[0] for name in names}
    return any(
        f"{top}/data.pkl" in names and (f"{top}/version" in names or f"{top}/.data/version" in names)
        for top in tops
    )


def _archive_kind(path: str) -> str | None:
    """"tar" or "zip" for an archive that GeneralArchiveMember opens, else None.

    Tar is asked first: a checkpoint of the tensor library is a ZIP file, and
    in a plain tar holding one, that file's ZIP end record sits close enough
    to the tar's end for the ZIP test to find it. A tar header carries a
    checksum, so a ZIP file is never taken for a tar.
    """
    if not os.path.isfile(path):
        return None
    try:
        with tarfile.open(path) as tf:
            names = set(tf.getnames())
    except (OSError, EOFError, tarfile.TarError):
        names = None
    if names is not None:
        # A block of zero bytes reads as an empty tar: not an archive.
        return "tar" if names and not names <= _LEGACY_CHECKPOINT_TAR else None
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as zf:
            return None if _is_checkpoint_zip(zf.namelist()) else "zip"
    return None


def _walk(start: list[str], rel: str, links: set[str], what: str) -> list[str]:
    """The components of the path ``rel`` taken from the folder ``start``,
    with "." and ".." applied.

    Refused with ValueError: an absolute ``rel``, a path that leaves the
    extraction folder, and one that goes through one of the archive's
    symbolic links ``links`` (there ".." would lead elsewhere than it reads).
    As no link is gone through, the components are where the file system puts
    the path; a link as the last component is checked as a member itself.
    """
    if os.path.isabs(rel) or rel.startswith(("/", "\\")):
        raise ValueError(f"{what} is absolute")
    parts = list(start)
    for component in rel.split("/"):
        if component in ("", "."):
            continue
        if parts and "/".join(parts) in links:
            raise ValueError(f"{what} goes through the archive link {'/'.join(parts)!r}")
        if component != "..":
            parts.append(component)
        elif parts:
            parts.pop()
        else:
            raise ValueError(f"{what} leads outside the extraction folder")
    return parts


def _inside(root: Path, rel: str) -> Path:
    """``root / rel`` on disk (links followed, an absolute ``rel`` taken as
    it is), refused when it is not ``root`` or inside it."""
    base = root.resolve()
    target = (base / rel).resolve()
    if target != base and base not in target.parents:
        raise ValueError(f"archive path {rel!r} leads outside the extraction folder")
    return target


def _check_tar_members(members: list[tarfile.TarInfo]) -> None:
    links = {posixpath.normpath(m.name) for m in members if m.issym()}
    for member in members:
        parts = _walk([], member.name, links, f"archive path {member.name!r}")
        if member.issym() or member.islnk():
            if _EXTRACTION_FILTER is None:
                raise ValueError(
                    f"archive link {member.name!r}: this Python's tarfile has no extraction "
                    "filter (3.11.4 and later have one), so archives holding links are refused"
                )
            # A symbolic link is read from its own folder, a hard link from
            # the top of the archive.
            start = parts[:-1] if member.issym() else []
            _walk(start, member.linkname, links, f"archive link {member.name!r} -> {member.linkname!r}")
        elif not (member.isfile() or member.isdir()):
            raise ValueError(f"archive member {member.name!r} is not a plain file or folder")


class GeneralArchiveMember:
    """A member of a ZIP or tar archive (plain, gzip, bzip2 or xz compressed).

    ``rel_path`` is "all" (the archive's whole content) or the path of one
    member inside it (a file or a folder). An archive whose members add up to
    more than ``max_extract_size`` bytes is refused before anything is written.
    """

    max_extract_size = 32 * 1024**3

    def __init__(self, path, rel_path: str = "all"):
        if not isinstance(rel_path, str):
            raise TypeError(f"rel_path must be str, not {type(rel_path).__name__}")
        self.path = os.fspath(path)
        self.rel_path = rel_path

    @classmethod
    def is_archive(cls, path) -> bool:
        """Whether ``path`` is a ZIP or tar archive that this class opens.

        Checkpoint files of the tensor library that happen to be ZIP or tar
        containers are not archives here: they are loaded as they are.
        """
        return _archive_kind(os.fspath(path)) is not None

    @contextlib.contextmanager
    def temporary_extract(self) -> Iterator[Path]:
        """Extract the archive into a new temporary folder for the ``with`` block.

        Yields the folder itself for ``rel_path`` "all", else the path of the
        member inside it.  The folder is removed when the block ends, also on
        an error.  What the module's checks refuse raises ``ValueError``
        before anything is written, as does a ``rel_path`` that leads outside
        the folder; a member that the archive lacks raises
        ``FileNotFoundError``.
        """
        with tempfile.TemporaryDirectory(prefix="quorvel-archive-") as tmp:
            root = Path(tmp)
            self._extract(root)
            if self.rel_path == "all":
                yield root
                return
            target = _inside(root, self.rel_path)
            if not target.exists():
                raise FileNotFoundError(f"archive {self.path!r} has no member {self.rel_path!r}")
            yield target

    def _extract(self, root: Path) -> None:
        # Tar first, as _archive_kind asks.
        try:
            tf = tarfile.open(self.path)
        except (OSError, EOFError, tarfile.TarError):
            if not zipfile.is_zipfile(self.path):
                raise
            with zipfile.ZipFile(self.path) as zf:
                # ZIP members are written as plain files (a link's target
                # becomes its content), so only their paths need checking.
                for name in zf.namelist():
                    _walk([], name, set(), f"archive path {name!r}")
                # The reader stops each member at its recorded size.
                self._check_size(sum(info.file_size for info in zf.infolist()))
                zf.extractall(root)
            return
        with tf:
            members = tf.getmembers()
            self._check_size(sum(member.size for member in members if member.isfile()))
            _check_tar_members(members)
            if _EXTRACTION_FILTER is None:
                tf.extractall(root, members)
            else:
                tf.extractall(root, members, filter=_EXTRACTION_FILTER)

    def _check_size(self, total: int) -> None:
        if total > self.max_extract_size:
            raise ValueError(
                f"archive {self.path!r} unpacks to {total} bytes, more than the limit of "
                f"{self.max_extract_size} bytes (GeneralArchiveMember.max_extract_size)"
            )

    def __repr__(self) -> str:
        return f"GeneralArchiveMember({self.path!r}, rel_path={self.rel_path!r})"
