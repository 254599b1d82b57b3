"""Archived checkpoints: recognise an archive and extract it for one load."""

from __future__ import annotations

import contextlib
import os
import tarfile
import tempfile
import zipfile
from pathlib import Path
from typing import Iterator

__all__ = ["GeneralArchiveMember"]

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


def _inside(root: Path, rel: str) -> Path:
    """``root / rel``, refused when ``rel`` is absolute or leaves ``root``."""
    if os.path.isabs(rel) or rel.startswith(("/", "\\")):
        raise ValueError(f"archive path {rel!r} is absolute")
    base = root.resolve()
    target = (base / rel).resolve()
    if target != base and base not in target.parents:
        raise ValueError(f"archive path {rel!r} leads outside the extraction folder")
    return target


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
        path = os.fspath(path)
        if not os.path.isfile(path):
            return False
        if zipfile.is_zipfile(path):
            with zipfile.ZipFile(path) as zf:
                return not _is_checkpoint_zip(zf.namelist())
        try:
            if not tarfile.is_tarfile(path):
                return False
            with tarfile.open(path) as tf:
                names = set(tf.getnames())
        except (OSError, tarfile.TarError):
            return False
        # A block of zero bytes reads as an empty tar: not an archive.
        return bool(names) and not names <= _LEGACY_CHECKPOINT_TAR

    @contextlib.contextmanager
    def temporary_extract(self) -> Iterator[Path]:
        """Extract the archive into a new temporary folder for the ``with`` block.

        Yields the folder itself for ``rel_path`` "all", else the path of the
        member inside it.  The folder is removed when the block ends, also on
        an error.  Members whose paths leave the folder, links that point
        outside it, and devices or pipes are refused with ``ValueError`` before
        anything is written; a member that the archive lacks raises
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
        if zipfile.is_zipfile(self.path):
            with zipfile.ZipFile(self.path) as zf:
                for name in zf.namelist():
                    _inside(root, name)
                # The reader stops each member at its recorded size.
                self._check_size(sum(info.file_size for info in zf.infolist()))
                zf.extractall(root)
            return
        with tarfile.open(self.path) as tf:
            members = tf.getmembers()
            self._check_size(sum(member.size for member in members if member.isfile()))
            safe_filter = hasattr(tarfile, "data_filter")
            for member in members:
                _inside(root, member.name)
                if safe_filter and (member.issym() or member.islnk()):
                    # A symbolic link is read from its own folder, a hard
                    # link from the top of the archive.
                    base = os.path.dirname(member.name) if member.issym() else ""
                    try:
                        _inside(root, os.path.join(base, member.linkname))
                    except ValueError:
                        raise ValueError(
                            f"archive link {member.name!r} -> {member.linkname!r} "
                            "points outside the extraction folder"
                        ) from None
                elif not (member.isfile() or member.isdir()):
                    raise ValueError(f"archive member {member.name!r} is not a plain file or folder")
            if safe_filter:
                tf.extractall(root, filter="data")
            else:
                tf.extractall(root)

    def _check_size(self, total: int) -> None:
        if total > self.max_extract_size:
            raise ValueError(
                f"archive {self.path!r} unpacks to {total} bytes, more than the limit of "
                f"{self.max_extract_size} bytes (GeneralArchiveMember.max_extract_size)"
            )

    def __repr__(self) -> str:
        return f"GeneralArchiveMember({self.path!r}, rel_path={self.rel_path!r})"
