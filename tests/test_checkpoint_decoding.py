"""Encoded download bodies against reference decoders, on generated cases.

A case is a payload put through one to three encodings (gzip of one or more
members, a zlib or bare deflate stream, br), each perhaps followed by zero
padding, the outermost perhaps by other bytes, perhaps cut short, and sent
over loopback with its Content-Length, until the connection closes, or in
transfer chunks from one byte up. The download must write the bytes that the
reference decoders give for the same body, or refuse it where they refuse it.
A cut-short body is sent with its framing intact, so that only the decoder can
tell: it must end in "incomplete download" with nothing cached.

The downloads run in a child process whose files cannot grow past a few MiB
and whose every download is given a few seconds: a decoder that loops fails
its case instead of filling the disk or hanging the run.
"""

import gzip
import hashlib
import json
import os
import random
import subprocess
import sys
import types
import zlib
from dataclasses import dataclass

import pytest
import requests

from checkpoint_server import LoopbackServer, Served
from quorvel.hub.checkpoint import url as url_source

try:
    import brotli
except ImportError:
    brotli = None

PIECE = 1 << 18  # the decoder's bound on one call's output: sizes are chosen on both sides of it
FILE_LIMIT = 8 << 20  # RLIMIT_FSIZE of the child: four times the largest payload
SECONDS_PER_DOWNLOAD = 10


# The reference: what a layer of each encoding decodes to, or why it is not
# a whole body. Zero bytes after a compressed stream are padding (as
# gzip.decompress takes them after a member); any other byte after the last
# stream is refused; a layer holds at least one stream.
class Incomplete(Exception):
    pass


class Refused(Exception):
    pass


def _gunzip(data):
    if not data:
        raise Incomplete
    try:
        return gzip.decompress(data)
    except EOFError:
        raise Incomplete
    except (OSError, zlib.error):  # gzip.BadGzipFile is an OSError
        raise Refused


def _inflate(data):
    # "deflate" is a zlib stream when zlib takes its first two bytes for a
    # zlib header, else a bare deflate stream.
    if len(data) < 2:
        raise Incomplete
    try:
        zlib.decompressobj().decompress(data[:2])
        wbits = zlib.MAX_WBITS
    except zlib.error:
        wbits = -zlib.MAX_WBITS
    stream = zlib.decompressobj(wbits)
    try:
        out = stream.decompress(data)
    except zlib.error:
        raise Refused
    if not stream.eof:
        raise Incomplete
    if stream.unused_data.strip(b"\0"):
        raise Refused
    return out


def _unbrotli(data):
    # brotli.decompress takes one stream with nothing after it: try each end
    # that leaves only zero bytes after it.
    for end in range(max(len(data.rstrip(b"\0")), 1), len(data) + 1):
        try:
            return brotli.decompress(data[:end])
        except brotli.error:
            pass
    try:
        brotli.Decompressor().process(data)
    except brotli.error:
        raise Refused
    raise Incomplete


REFERENCE = {"gzip": _gunzip, "deflate": _inflate, "br": _unbrotli}


def reference(codings, body):
    """The file for a body that the server encoded with `codings` in order."""
    for coding in reversed(codings):
        body = REFERENCE[coding](body)
    return body


# The generator
def _payload(rng, size):
    # Compressible, so that a small body stands for a large file: runs of
    # zeros and of a repeated block, between short random stretches.
    block, parts, total = rng.randbytes(rng.randint(1, 300)), [], 0
    while total < size:
        kind, n = rng.randrange(3), min(size - total, rng.randint(1, 200_000))
        if kind == 0:
            parts.append(bytes(n))
        elif kind == 1:
            parts.append((block * (n // len(block) + 1))[:n])
        else:
            parts.append(rng.randbytes(min(n, 2000)))
        total += len(parts[-1])
    return b"".join(parts)


def _padding(rng):
    return bytes(rng.choice([0, 0, 0, 1, rng.randint(2, 40)]))


def _gzip(rng, data):
    cuts = sorted(rng.randint(0, len(data)) for _ in range(rng.choice([0, 0, 1, 2])))
    ends = [0, *cuts, len(data)]
    members = [gzip.compress(data[a:b], compresslevel=rng.choice([1, 6, 9])) for a, b in zip(ends, ends[1:])]
    return b"".join(member + _padding(rng) for member in members[:-1]) + members[-1]  # zero padding between members


def _zlib(rng, data):
    return zlib.compress(data, rng.choice([1, 6, 9]))


def _raw_deflate(rng, data):
    compressor = zlib.compressobj(rng.choice([1, 6, 9]), wbits=-zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


def _br(rng, data):
    return brotli.compress(data, quality=rng.choice([0, 1, 5]))


# (Content-Encoding token, encoder)
ENCODERS = [("gzip", _gzip), ("deflate", _zlib), ("deflate", _raw_deflate)]
if brotli is not None:
    ENCODERS.append(("br", _br))


@dataclass
class Case:
    label: str
    codings: list
    body: bytes
    framing: object = "length"
    payload: bytes = None  # what the body was made from, where it is whole

    @property
    def expected(self):
        try:
            return reference(self.codings, self.body)
        except (Incomplete, Refused) as refusal:
            return type(refusal)


def generated(seed, count):
    rng = random.Random(seed)
    cases = []
    for number in range(count):
        size = rng.choice([0, rng.randint(1, 3000), PIECE - rng.randint(1, 64), PIECE + rng.randint(0, 64),
                           rng.randint(PIECE, 4 * PIECE), 600_000])
        payload = body = _payload(rng, size)
        codings, label = [], [f"{size} bytes"]
        for _ in range(rng.choice([1, 1, 2, 3])):
            coding, encode = rng.choice(ENCODERS)
            body, padding = encode(rng, body), _padding(rng)
            body += padding
            codings.append(coding)
            label.append(f"{encode.__name__.strip('_')} to {len(body)}")
            if padding:
                label[-1] += f" with {len(padding)} zeros"
        if rng.random() < 0.15:
            body += _padding(rng) + bytes([rng.randint(1, 255)]) + rng.randbytes(rng.randint(0, 30))
            label.append(f"other bytes to {len(body)}")
            payload = None
        if rng.random() < 0.3:
            body = body[: rng.randrange(len(body))]
            label.append(f"cut at {len(body)}")
            payload = None
        small = len(body) <= 3000
        framing = rng.choice(["length", "close", (1, rng.randint(2, 20_000)),
                              (rng.randint(2, 9000), rng.randint(1, 9000)), (1, 1) if small else "length"])
        cases.append(Case(f"seed {seed} case {number}: {', '.join(label)}; framing {framing}", codings, body, framing,
                          payload))
    return cases


def known():
    # Bodies that each once broke the decoder.
    first, second = bytes(300_000), b"x" * 5000
    bare = lambda data: _raw_deflate(random.Random(0), data)  # noqa: E731
    compressor = zlib.compressobj()
    one_piece = compressor.compress(bytes(PIECE)) + compressor.flush(zlib.Z_SYNC_FLUSH)
    cases = [
        Case("gzip members, the first over a piece", ["gzip"], gzip.compress(first) + gzip.compress(second),
             payload=first + second),
        Case("zlib stream over a piece, then other bytes", ["deflate"], zlib.compress(first) + b"tail"),
        Case("zlib stream over a piece, then zero bytes", ["deflate"], zlib.compress(first) + bytes(3)),
        Case("bare deflate stream over a piece, then other bytes", ["deflate"], bare(first) + b"\1"),
        Case("small zlib stream, then other bytes", ["deflate"], zlib.compress(second) + b"tail", (1, 1)),
        Case("bare deflate, a first transfer chunk of one byte", ["deflate"], bare(second), (1, 8192), second),
        Case("gzip, then zero bytes", ["gzip"], gzip.compress(second) + bytes(10), payload=second),
        # a first transfer chunk that decodes to one piece exactly and leaves nothing pending
        Case("zlib stream, a first chunk of one piece", ["deflate"], one_piece + compressor.compress(b"end")
             + compressor.flush(), (len(one_piece), 8192), bytes(PIECE) + b"end"),
        Case("gzip, cut short", ["gzip"], gzip.compress(first)[:-1], "close"),
    ]
    if brotli is not None:
        cases += [
            Case("br of 600000 zero bytes", ["br"], brotli.compress(bytes(600_000)), payload=bytes(600_000)),
            # this stream's own last byte is a zero byte
            Case("br, then zero bytes", ["br"], brotli.compress(b"a" * 8, quality=5) + bytes(4), (1, 1), b"a" * 8),
        ]
    return cases


CASE_SETS = {"known bodies": known, **{f"seed {seed}": lambda seed=seed: generated(seed, 40) for seed in (1, 2, 3)}}


@pytest.fixture(scope="module")
def server():
    with LoopbackServer() as srv:
        yield srv


def _child():
    """Download each case given on stdin; print one JSON line as each starts and ends."""
    import resource
    import signal

    job = json.load(sys.stdin)
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
    for name, url, folder in job:
        print(json.dumps({"start": name}), flush=True)
        # SIGALRM's own action ends the process, even inside a loop that never
        # returns to the interpreter.
        signal.alarm(SECONDS_PER_DOWNLOAD)
        dst = os.path.join(folder, "out.pt")
        try:
            url_source.download_url_to_file(url, dst, progress=False)
            with open(dst, "rb") as file:
                data = file.read()
            result = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        except Exception as error:
            result = {"error": type(error).__name__, "message": str(error)}
        signal.alarm(0)
        result.update(name=name, files=sorted(os.listdir(folder)))
        print(json.dumps(result), flush=True)


def _outcome(expected, result):
    """What is wrong with a download's result, or None."""
    if isinstance(expected, bytes):
        if "error" in result:
            return f"refused ({result['error']}: {result['message']}), expected {len(expected)} bytes"
        if (result["size"], result["sha256"]) != (len(expected), hashlib.sha256(expected).hexdigest()):
            return f"wrote {result['size']} bytes unlike the reference's {len(expected)}"
        return None if result["files"] == ["out.pt"] else f"left {result['files']}"
    incomplete = result.get("error") == "RuntimeError" and result["message"].startswith("incomplete download: the ")
    if not (incomplete or (expected is Refused and result.get("error") == "ContentDecodingError")):
        return f"gave {result}, expected {expected.__name__}"
    return None if result["files"] == [] else f"left {result['files']}"


@pytest.mark.parametrize("case_set", CASE_SETS)
def test_download_decodes_as_the_reference_does(server, tmp_path, case_set):
    cases = CASE_SETS[case_set]()
    print(f"{case_set}: {len(cases)} cases")
    job = []
    for number, case in enumerate(cases):
        if case.payload is not None:  # the reference itself
            assert case.expected == case.payload, case.label
        served = f"{case_set.replace(' ', '-')}-{number}"
        server.served[served] = Served(", ".join(case.codings), case.body, case.framing)
        folder = tmp_path / str(number)
        folder.mkdir()
        job.append((case.label, server.url(f"/served/{served}"), str(folder)))
    results = {}
    while job:  # again after a download that did not end, with the cases after it
        try:
            run = subprocess.run([sys.executable, __file__], input=json.dumps(job), capture_output=True, text=True,
                                 timeout=SECONDS_PER_DOWNLOAD * len(job) + 30, cwd=os.path.dirname(__file__))
            lines, stderr = run.stdout.splitlines(), run.stderr
        except subprocess.TimeoutExpired as expired:
            lines, stderr = (expired.stdout or b"").decode().splitlines(), "timed out"
        entries = [json.loads(line) for line in lines]
        results.update((entry["name"], entry) for entry in entries if "name" in entry)
        started = [entry["start"] for entry in entries if "start" in entry]
        assert started, f"the child process failed:\n{stderr[-3000:]}"
        if started[-1] not in results:
            results[started[-1]] = {"error": f"no end within {SECONDS_PER_DOWNLOAD} s", "message": stderr[-300:]}
        job = job[len(started):]
    faults = [f"{case.label}: {fault}" for case in cases if (fault := _outcome(case.expected, results[case.label]))]
    assert not faults, "\n".join(faults)


class _StuckDecompressor:
    """A decompressor that takes no input and gives no output, as one handed
    back bytes that it has already taken would: the download must fail rather
    than loop. It stops the test itself after a thousand calls."""

    calls = 0

    def __init__(self, *args, **kwargs):
        self.eof, self.unused_data, self.unconsumed_tail = False, b"", b""

    def _call(self):
        type(self).calls += 1
        assert type(self).calls < 1000, "the decoder calls a stuck decompressor again and again"

    def decompress(self, data, max_length=0):  # zlib's
        self._call()
        self.unconsumed_tail = data
        return b""

    def process(self, data, output_buffer_limit=None):  # brotli's
        self._call()
        return b""

    def can_accept_more_data(self):
        return False

    def is_finished(self):
        return False


@pytest.mark.parametrize("coding", ["deflate", "br"])
def test_decoder_that_makes_no_progress_fails_the_download(server, tmp_path, monkeypatch, coding):
    if coding == "br":
        monkeypatch.setitem(sys.modules, "brotli", types.SimpleNamespace(Decompressor=_StuckDecompressor,
                                                                         error=type("error", (Exception,), {})))
    else:
        monkeypatch.setattr(zlib, "decompressobj", _StuckDecompressor)
    monkeypatch.setattr(_StuckDecompressor, "calls", 0)
    server.served["stuck"] = Served(coding, zlib.compress(b"weights" * 100))
    with pytest.raises(requests.exceptions.ContentDecodingError, match=f"^the {coding} decoder makes no progress$"):
        url_source.download_url_to_file(server.url("/served/stuck"), tmp_path / "out.pt", progress=False)
    assert os.listdir(tmp_path) == []


if __name__ == "__main__":
    _child()
