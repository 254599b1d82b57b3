"""Checkpoint download throughput and memory, in one run.

A 200 MB file is served from 127.0.0.1 by a separate server process and
downloaded by ``download_url_to_file`` (with and without the progress bar)
and, as the reference, by ``requests`` with a plain write loop of the same
chunk size (also with the same connect/read timeouts, which cost a poll per
read). Wall-clock throughput is bounded by the one-threaded server; the
client's CPU time is the steadier figure on a busy machine. Each download runs in a fresh child process, so its peak resident
memory is its own; rounds are interleaved and the medians reported.

    PYTHONPATH=src python bench/bench_download.py [--size-mb 200] [--rounds 5]
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, resource, sys, time
method, url, dst = sys.argv[1:4]
import requests
from quorvel.hub.checkpoint.url import download_url_to_file
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start, cpu = time.perf_counter(), time.process_time()
if method.startswith("reference"):
    timeout = (10.0, 60.0) if method == "reference+timeouts" else None
    with requests.get(url, stream=True, headers={"User-Agent": "torch.hub"}, timeout=timeout) as r, \
            open(dst, "wb") as f:
        for chunk in r.iter_content(8192):
            f.write(chunk)
else:
    download_url_to_file(url, dst, progress=method == "quorvel+bar")
elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"elapsed": elapsed, "cpu": cpu, "rss_growth_kb": peak - base}))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    methods = ["reference", "reference+timeouts", "quorvel", "quorvel+bar"]
    with tempfile.TemporaryDirectory() as tmp:
        served = os.path.join(tmp, "served")
        os.mkdir(served)
        with open(os.path.join(served, "model.bin"), "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(args.size_mb):
                f.write(block)
        port = free_port()
        server = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", served],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            url = f"http://127.0.0.1:{port}/model.bin"
            results = {m: [] for m in methods}
            for _ in range(args.rounds):
                for method in methods:
                    dst = os.path.join(tmp, f"out-{method}.bin")
                    done = subprocess.run([sys.executable, "-c", CHILD, method, url, dst],
                                          capture_output=True, text=True, check=True)
                    results[method].append(json.loads(done.stdout))
                    assert os.path.getsize(dst) == args.size_mb << 20
                    os.remove(dst)
        finally:
            server.terminate()
            server.wait()

    ref = statistics.median(r["elapsed"] for r in results["reference"])
    ref_cpu = statistics.median(r["cpu"] for r in results["reference"])
    print(f"{args.size_mb} MB over loopback, median of {args.rounds} interleaved rounds")
    for method in methods:
        elapsed = statistics.median(r["elapsed"] for r in results[method])
        cpu = statistics.median(r["cpu"] for r in results[method])
        rss = statistics.median(r["rss_growth_kb"] for r in results[method]) / 1024
        print(f"  {method:18s} {args.size_mb / elapsed:7.1f} MB/s  throughput {ref / elapsed:5.2f}x reference"
              f"  CPU {cpu:5.2f} s ({cpu / ref_cpu:4.2f}x)  peak RSS growth {rss:5.1f} MB")


if __name__ == "__main__":
    main()
