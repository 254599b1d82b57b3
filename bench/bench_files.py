"""The cost of replacing a file whole, against what its folder holds.

A small upload is saved (``UploadedFile.save``) over and over into an empty
folder and into one of 100,000 files; a save must cost the same in both.
Rounds are interleaved and the medians of the per-save CPU and wall times
reported, with their ratio (full over empty). Wall time is mostly the two
fsyncs of each save and follows the disk; CPU time is the steadier figure.

    PYTHONPATH=src python bench/bench_files.py [--files 100000] [--saves 200] [--rounds 7]
"""

import argparse
import io
import os
import statistics
import tempfile
import time

from quorvel.async_page import UploadedFile


def saves(folder, count, data):
    """Per-save (CPU, wall) seconds of `count` saves into `folder`."""
    target = os.path.join(folder, "upload.bin")
    upload = UploadedFile(io.BytesIO(data), "upload.bin")
    start, cpu = time.perf_counter(), time.process_time()
    for _ in range(count):
        upload.save(target)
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
        results = {"empty": [], "full": []}
        saves(empty, 10, data)  # warm up
        saves(full, 10, data)
        for _ in range(args.rounds):
            for name, folder in (("empty", empty), ("full", full)):
                results[name].append(saves(folder, args.saves, data))
    medians = {name: [statistics.median(r[i] for r in rounds) for i in (0, 1)] for name, rounds in results.items()}
    print(f"{'folder':10s} {'CPU us/save':>12s} {'wall us/save':>13s}")
    for name, (cpu, wall) in medians.items():
        label = f"{args.files} files" if name == "full" else "empty"
        print(f"{label:10s} {cpu * 1e6:12.1f} {wall * 1e6:13.1f}")
    print(f"ratio full/empty: CPU {medians['full'][0] / medians['empty'][0]:.2f}x, "
          f"wall {medians['full'][1] / medians['empty'][1]:.2f}x")


if __name__ == "__main__":
    main()
