"""The cost of replacing a file whole, against what its folder holds.

A small upload is saved (``UploadedFile.save``) over and over into an empty
folder and into one of 100,000 files; a save must cost the same in both.  The
reference beside it makes the same system calls bare (an unnamed file
written, synced, linked in under a partial name, renamed over the target, the
folder synced), so that what the file system itself charges for a crowded
folder is told apart from what the save adds.  Rounds are interleaved and the
medians of the per-save CPU and wall times reported, with their ratios (full
over empty), and the CPU the save adds to the bare calls in each folder.  Wall
time is mostly the two fsyncs of each save and follows the disk; CPU time is
the steadier figure, though a busy file system (a large folder just deleted,
say) moves both writers' figures alike.

    PYTHONPATH=src python bench/bench_files.py [--files 100000] [--saves 200] [--rounds 7]
"""

import argparse
import io
import os
import statistics
import tempfile
import time

from quorvel.async_page import UploadedFile


def ours(target, data):
    upload = UploadedFile(io.BytesIO(data), os.path.basename(target))
    return lambda: upload.save(target)


def bare(target, data):
    folder = os.path.dirname(target)
    partial = target + ".partial"
    root = os.open("/", os.O_RDONLY)  # a dir fd makes os.link call linkat(), which follows /proc's link

    def save():
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600)
        try:
            os.write(fd, data)
            os.fsync(fd)
            os.link(f"/proc/self/fd/{fd}", partial, src_dir_fd=root, follow_symlinks=True)
        finally:
            os.close(fd)
        os.replace(partial, target)
        dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)

    return save


def timed(save, count):
    """Per-save (CPU, wall) seconds of `count` saves."""
    start, cpu = time.perf_counter(), time.process_time()
    for _ in range(count):
        save()
    return (time.process_time() - cpu) / count, (time.perf_counter() - start) / count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--saves", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    data = os.urandom(4096)
    with tempfile.TemporaryDirectory() as tmp:
        empty, full = os.path.join(tmp, "empty"), os.path.join(tmp, "full")
        os.mkdir(empty)
        os.mkdir(full)
        for i in range(args.files):
            os.close(os.open(os.path.join(full, f"file{i:06d}.bin"), os.O_WRONLY | os.O_CREAT, 0o644))
        os.sync()  # the folder's own making is not charged to the first saves' fsyncs
        writers = {(writer, name): make(os.path.join(folder, "upload.bin"), data)
                   for writer, make in (("save", ours), ("bare calls", bare))
                   for name, folder in (("empty", empty), ("full", full))}
        for save in writers.values():  # warm up
            timed(save, 10)
        results = {key: [] for key in writers}
        for _ in range(args.rounds):
            for key, save in writers.items():
                results[key].append(timed(save, args.saves))
    medians = {key: [statistics.median(r[i] for r in rounds) for i in (0, 1)] for key, rounds in results.items()}
    print(f"{'writer':10s} {'folder':13s} {'CPU us/save':>12s} {'wall us/save':>13s}")
    for (writer, name), (cpu, wall) in medians.items():
        label = f"{args.files} files" if name == "full" else "empty"
        print(f"{writer:10s} {label:13s} {cpu * 1e6:12.1f} {wall * 1e6:13.1f}")
    for writer in ("save", "bare calls"):
        full, empty = medians[(writer, "full")], medians[(writer, "empty")]
        print(f"{writer}: ratio full/empty: CPU {full[0] / empty[0]:.2f}x, wall {full[1] / empty[1]:.2f}x")
    added = {name: medians[("save", name)][0] - medians[("bare calls", name)][0] for name in ("empty", "full")}
    print(f"CPU the save adds to the bare calls: empty {added['empty'] * 1e6:.1f} us, full {added['full'] * 1e6:.1f} us "
          f"({added['full'] / added['empty']:.2f}x)")


if __name__ == "__main__":
    main()
