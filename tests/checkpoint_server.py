"""A loopback HTTP server for the checkpoint download tests.

Paths: /file/<name> (a body from ``files``, with Content-Length),
/<encoding>/<name> (an encoded body with Content-Length: see ``ENCODED``;
sent whatever the request's Accept-Encoding), /status/<code>, /truncated
(announces more bytes than it sends), /stall (headers, then silence),
/served/<name> (a body from ``served``, sent exactly as given: see ``Served``).

A file or encoded body takes the query words ``half`` (only the first half of
the body is sent; a Content-Length still gives the whole) and ``nolength``
(no Content-Length: the body ends with the connection).
"""

import gzip
import threading
import time
import zlib
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    import brotli
except ImportError:
    brotli = None


def _raw_deflate(data):
    compressor = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


# path kind: (Content-Encoding, encoder)
ENCODED = {
    "gzip": ("gzip", gzip.compress),
    "gzipmembers": ("gzip", lambda data: gzip.compress(data[: len(data) // 3]) + gzip.compress(data[len(data) // 3:])),
    "deflate": ("deflate", zlib.compress),
    "rawdeflate": ("deflate", _raw_deflate),
    "gzip2": ("gzip, gzip", lambda data: gzip.compress(gzip.compress(data))),
    # an encoding that neither the HTTP client nor the download reads (the
    # bytes are sent as they are)
    "compress": ("compress", lambda data: data),
}
if brotli is not None:
    ENCODED["br"] = ("br", brotli.compress)


@dataclass
class Served:
    """A body sent as it is, with its Content-Encoding, framed as ``framing``
    says: "length" (with its Content-Length), "close" (without; it ends with
    the connection) or (first, rest): chunked, a first transfer chunk of
    ``first`` bytes, then chunks of ``rest`` bytes."""

    encoding: str
    body: bytes
    framing: object = "length"

    def send(self, handler):
        headers = [("Content-Encoding", self.encoding)]
        body = self.body
        if self.framing == "length":
            headers.append(("Content-Length", str(len(body))))
        elif self.framing == "close":
            handler.close_connection = True
            headers.append(("Connection", "close"))
        else:
            first, rest = self.framing
            headers.append(("Transfer-Encoding", "chunked"))
            pieces, at = [], 0
            while at < len(body):
                size = first if at == 0 else rest
                pieces.append(b"%x\r\n%s\r\n" % (len(body[at:at + size]), body[at:at + size]))
                at += size
            body = b"".join(pieces) + b"0\r\n\r\n"
        handler._send(200, body, headers)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, body, headers=()):
        self.send_response(code)
        for key, value in headers:
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(body)

    def _send_body(self, body, headers, query):
        if "nolength" in query:
            self.close_connection = True
            headers.append(("Connection", "close"))
        else:
            headers.append(("Content-Length", str(len(body))))
        if "half" in query:
            self.close_connection = True
            body = body[: len(body) // 2]
        self._send(200, body, headers)

    def do_GET(self):
        server = self.server
        server.requests.append((self.path, dict(self.headers)))
        path, _, query = self.path.partition("?")
        query = query.split("&")
        kind, _, rest = path.lstrip("/").partition("/")
        if kind == "file" and rest in server.files:
            self._send_body(server.files[rest], [], query)
        elif kind in ENCODED and rest in server.files:
            encoding, encode = ENCODED[kind]
            if (kind, rest) not in server.encoded:
                server.encoded[kind, rest] = encode(server.files[rest])
            self._send_body(server.encoded[kind, rest], [("Content-Encoding", encoding)], query)
        elif kind == "served" and rest in server.served:
            server.served[rest].send(self)
        elif kind == "status":
            body = b"<html>error page</html>"
            self._send(int(rest), body, [("Content-Length", str(len(body)))])
        elif kind == "truncated":
            self.close_connection = True
            self._send(200, b"x" * 100, [("Content-Length", "100000")])
        elif kind == "stall":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            time.sleep(3)
        else:
            self._send(404, b"", [("Content-Length", "0")])


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early (a refused download) is no error here


class LoopbackServer:
    def __init__(self):
        self.httpd = _Server(("127.0.0.1", 0), _Handler)
        self.httpd.files = {}
        self.httpd.encoded = {}  # (kind, name): the encoded body, made at the first request
        self.httpd.requests = []
        self.httpd.served = {}  # name: Served
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def files(self):
        return self.httpd.files

    @property
    def served(self):
        return self.httpd.served

    @property
    def requests(self):
        return self.httpd.requests

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
