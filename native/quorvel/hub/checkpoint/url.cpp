// The web-address checkpoint source: one HTTP(S) GET streamed to a file.
//
// The body goes into a private file beside the destination (qv/files.hpp,
// write_whole) and is renamed into place only once it is complete and
// checked, so the destination is either its old content or the whole new
// file, and no partial file outlives the call; a partial file that a killed
// download left for the same destination is removed. An error answer is
// refused before anything is written, the answer is always closed, and
// connecting and reading are bounded by CONNECT_TIMEOUT and READ_TIMEOUT
// (seconds, read from the module at every call).
//
// The body is asked for unencoded. It is complete when as many bytes came
// off the wire as its Content-Length says and, when the server encoded it
// all the same (gzip, deflate, br, or several of them), when each of its
// compressed streams has ended: such bodies are read as sent and decoded
// here, since the HTTP client's own decoding takes a stream cut short for a
// whole one. A body in any other encoding is refused. After a compressed
// stream, zero bytes are padding, as gzip.decompress takes them after a
// member; after a gzip member any other byte starts the next member, and
// after the last stream of any encoding it refuses the body.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

constexpr Py_ssize_t CHUNK_SIZE = 8192;
// The bar is moved on per 64 KiB read and at the end: it redraws at most ten
// times a second, and a call per 8 KiB chunk costs a tenth of the CPU time.
constexpr Py_ssize_t BAR_STEP = 65536;

// f(arg) through the vectorcall fast path
inline object call1(handle f, handle arg) {
    PyObject *r = PyObject_CallOneArg(f.ptr(), arg.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// The modules the download uses; their functions are looked up at every call,
// as the Python it stands for does (so requests.get or the module's tqdm can
// be replaced, e.g. in an author's tests). Never freed.
struct Env {
    object mod, os, os_path, hashlib, zlib, requests_exceptions, urllib3_exceptions;
};

Env &env() {
    static Env *e = new Env();
    return *e;
}

// raise requests.exceptions.<kind>(error) from error
[[noreturn]] void raise_as(handle kind, nb::python_error &error) {
    object cause = nb::borrow(error.value());
    object replacement = env().requests_exceptions.attr(kind)(cause);
    PyException_SetCause(replacement.ptr(), cause.release().ptr());
    raise_exception(replacement);
}

// A failure while reading the body as sent (urllib3's stream) becomes the
// error that the client's own reading raises for it (Response.iter_content).
[[noreturn]] void raise_read_error(nb::python_error &e) {
    handle u = env().urllib3_exceptions;
    if (e.matches(attr(u, "ProtocolError"_s).ptr())) raise_as("ChunkedEncodingError"_s, e);
    if (e.matches(attr(u, "ReadTimeoutError"_s).ptr())) raise_as("ConnectionError"_s, e);
    if (e.matches(attr(u, "SSLError"_s).ptr())) raise_as("SSLError"_s, e);
    throw;
}

// The encodings this module decodes itself and whose end it can see.
enum class Layer { Gzip, Deflate, Brotli };

const char *name_of(Layer layer) {
    return layer == Layer::Gzip ? "gzip" : layer == Layer::Deflate ? "deflate" : "br";
}

// import brotli, or None where it is missing or older than 1.2 (whose
// decompressor bounds its output).
object brotli_or_none() {
    try {
        object brotli = import("brotli");
        if (qv::hasattr(attr(brotli, "Decompressor"_s), "can_accept_more_data"_s)) return brotli;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return nb::borrow(None);
}

// How the body's bytes become the file's bytes: read as sent and decoded here,
// one layer per encoding that the answer's Content-Encoding lists ("identity"
// left out), or, for an answer that is not urllib3's, through the client's
// own reading. An encoding this module cannot decode is refused before
// anything is written.
struct Reading {
    bool client = false;
    std::vector<Layer> layers;  // in the order the server applied them
};

Reading reading_of(handle response, handle headers) {
    Reading reading;
    if (!qv::hasattr(attr(response, "raw"_s), "stream"_s)) {  // not urllib3's answer
        reading.client = true;
        return reading;
    }
    object listed = headers.attr("get"_s)("Content-Encoding", "");
    for (handle token : listed.attr("split"_s)(",")) {
        object coding = call_method(call_method(token, "strip"_s), "lower"_s);
        if (!truth(coding) || equal(coding, nb::str("identity"))) continue;
        if (equal(coding, nb::str("gzip")) || equal(coding, nb::str("x-gzip"))) reading.layers.push_back(Layer::Gzip);
        else if (equal(coding, nb::str("deflate"))) reading.layers.push_back(Layer::Deflate);
        else if (equal(coding, nb::str("br")) && !brotli_or_none().is_none()) reading.layers.push_back(Layer::Brotli);
        else
            raise(PyExc_RuntimeError,
                  "cannot read a body with Content-Encoding %R: gzip, deflate and br (with the brotli package, "
                  "1.2 or later) are read",
                  listed.ptr());
    }
    return reading;
}

// What follows a compressed stream, in every encoding: zero bytes are
// padding and skipped (gzip.decompress skips them after a member); after a
// gzip member any other byte starts the next member, and after a zlib, bare
// deflate or brotli stream it is refused. A layer holds at least one stream.
//
// Each call into a decompressor must take input or give output: one that can
// do neither fails the download, since calling it again would loop forever.

// raise requests.exceptions.ContentDecodingError(message)
template <class... Args>
[[noreturn]] void refuse_encoding(const char *format, Args... args) {
    raise(attr(env().requests_exceptions, "ContentDecodingError"_s).ptr(), format, args...);
}

// the bytes of `data` (bytes(data) where it is not bytes)
nb::bytes bytes_of(handle data) {
    if (nb::isinstance<nb::bytes>(data)) return nb::borrow<nb::bytes>(data);
    return nb::borrow<nb::bytes>(builtin("bytes")(data));
}

std::string_view view(const nb::bytes &data) { return {data.c_str(), data.size()}; }

// len(data) - len(data.lstrip(b"\0"))
size_t leading_zeros(std::string_view data) {
    size_t n = 0;
    while (n < data.size() && data[n] == '\0') ++n;
    return n;
}

// len(data) - len(data.rstrip(b"\0"))
size_t trailing_zeros(std::string_view data) {
    size_t n = 0;
    while (n < data.size() && data[data.size() - 1 - n] == '\0') ++n;
    return n;
}

// Whether two bytes open a zlib stream as zlib.decompressobj() reads them:
// method 8 (deflate), a window of at most 32 KiB, and the check bits.
bool zlib_header(unsigned char cmf, unsigned char flg) {
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// Each decompressor call's output is bounded by PIECE bytes: a small body may
// stand for a huge file.
constexpr Py_ssize_t PIECE = 1 << 18;

[[noreturn]] void refuse_incomplete(Layer layer) {
    raise(PyExc_RuntimeError, "incomplete download: the %s-encoded body ends before its compressed data",
          name_of(layer));
}

// Gzip members one after another, or one "deflate" stream: a zlib stream, or
// a bare deflate stream from servers that send one (told apart by the first
// two bytes), undone through zlib.decompressobj.
struct ZlibDecoding {
    Layer layer;
    object stream;      // the decompressobj of the current stream; None until a deflate layer's first two bytes came
    bool ended = false;  // the current stream has ended, its trailer read
    std::string head;    // a deflate layer's first byte, until the second comes

    explicit ZlibDecoding(Layer l) : layer(l), stream(l == Layer::Gzip ? fresh(31) : nb::borrow(None)) {}

    // zlib.decompressobj(wbits): 31 reads a gzip member, 15 a zlib stream, -15 a bare deflate stream
    static object fresh(long wbits) { return env().zlib.attr("decompressobj"_s)(wbits); }

    template <class Emit>
    void feed(handle data, Emit &emit) {
        object input = nb::borrow(data);
        if (stream.is_none()) {
            head += view(bytes_of(data));
            if (head.size() < 2) return;
            stream = fresh(zlib_header(head[0], head[1]) ? 15 : -15);
            input = nb::bytes(head.data(), head.size());
            head.clear();
        }
        bool draining = false;  // the last call filled its piece: more output may be pending without input
        while (true) {
            if (ended) {
                nb::bytes rest = bytes_of(input);
                size_t zeros = leading_zeros(view(rest));
                if (zeros == rest.size()) return;
                if (layer != Layer::Gzip)
                    refuse_encoding("the %s-encoded body goes on after the end of its compressed data",
                                    name_of(layer));
                stream = fresh(31);  // the next gzip member
                ended = false;
                input = nb::bytes(rest.c_str() + zeros, rest.size() - zeros);
            }
            Py_ssize_t given = length(input);
            if (given == 0 && !draining) return;
            object out = stream.attr("decompress"_s)(input, PIECE);
            ended = truth(attr(stream, "eof"_s));
            // What followed the end of a stream is in unused_data; a call that
            // also stopped at its output bound leaves the same bytes in
            // unconsumed_tail, which must not be read again.
            object rest = ended ? attr(stream, "unused_data"_s) : attr(stream, "unconsumed_tail"_s);
            Py_ssize_t made = length(out);
            if (made == 0 && !ended) {
                if (given == 0) return;  // nothing was pending
                if (length(rest) >= given) refuse_encoding("the %s decoder makes no progress", name_of(layer));
            }
            if (made > 0) emit(out);
            draining = !ended && made == PIECE;
            input = rest;
        }
    }

    template <class Emit>
    void finish(Emit &) const {
        if (!ended) refuse_incomplete(layer);
    }
};

// One brotli stream, undone through brotli.Decompressor (1.2 or later).
// brotli refuses any byte after the end of a stream, and cannot say where in
// its input the end was: zero bytes at the end of the input are kept back
// until a later byte shows whether they belong to the stream or pad it.
struct BrotliDecoding {
    object stream;
    size_t held_zeros = 0;
    bool ended = false;

    BrotliDecoding() : stream(call_method(brotli_or_none(), "Decompressor"_s)) {}

    template <class Emit>
    void feed(handle data, Emit &emit) {
        nb::bytes input = bytes_of(data);
        std::string_view text = view(input);
        size_t zeros = trailing_zeros(text);
        if (zeros == text.size()) {
            held_zeros += zeros;
            return;
        }
        std::string given(held_zeros, '\0');
        given.append(text.substr(0, text.size() - zeros));
        give(nb::bytes(given.data(), given.size()), emit);
        held_zeros = zeros;
    }

    template <class Emit>
    void finish(Emit &emit) {
        // The stream's own last bytes may be zeros: they go in one at a time
        // until it ends, and the rest is padding.
        for (; held_zeros > 0 && !ended; --held_zeros) give(nb::bytes("\0", 1), emit);
        if (!ended) refuse_incomplete(Layer::Brotli);
    }

    // Decompress `data` and everything it leaves pending.
    template <class Emit>
    void give(handle data, Emit &emit) {
        object process = attr(stream, "process"_s);
        object out = process(data, nb::arg("output_buffer_limit") = PIECE);
        // brotli may say it can take more input while output is still
        // pending: it is drained until it gives nothing.
        while (length(out) > 0) {
            emit(out);
            out = process(nb::bytes("", 0), nb::arg("output_buffer_limit") = PIECE);
        }
        if (!truth(call_method(stream, "can_accept_more_data"_s)))
            refuse_encoding("the br decoder makes no progress");
        ended = truth(call_method(stream, "is_finished"_s));
    }
};

// One encoding undone chunk by chunk; a decompressor's error refuses the body.
struct Decoding {
    Layer layer;
    std::variant<ZlibDecoding, BrotliDecoding> state;

    explicit Decoding(Layer l)
        : layer(l), state(l == Layer::Brotli ? decltype(state)(BrotliDecoding()) : ZlibDecoding(l)) {}

    template <class Emit>
    void feed(handle data, Emit &emit) {
        guarded([&](auto &s) { s.feed(data, emit); });
    }

    template <class Emit>
    void finish(Emit &emit) {
        guarded([&](auto &s) { s.finish(emit); });
    }

    template <class F>
    void guarded(F f) {
        try {
            std::visit(f, state);
        } catch (nb::python_error &e) {
            object module = layer == Layer::Brotli ? brotli_or_none() : env().zlib;
            if (!e.matches(attr(module, "error"_s).ptr())) throw;
            raise_as("ContentDecodingError"_s, e);
        }
    }
};

// The answer's encodings undone in the reverse of the order they were applied.
struct Decoder {
    std::vector<Decoding> stages;

    explicit Decoder(const std::vector<Layer> &layers) {
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) stages.emplace_back(*it);
    }

    template <class Keep>
    void feed(handle data, Keep &keep, size_t stage = 0) {
        if (stage == stages.size()) return keep(data);
        auto next = [&](handle piece) { feed(piece, keep, stage + 1); };
        stages[stage].feed(data, next);
    }

    // At the end of the body: each layer gives what it kept back to the next
    // and raises when its compressed data has not ended (the body was cut short).
    template <class Keep>
    void finish(Keep &keep, size_t stage = 0) {
        if (stage == stages.size()) return;
        auto next = [&](handle piece) { feed(piece, keep, stage + 1); };
        stages[stage].finish(next);
        finish(keep, stage + 1);
    }
};

// Stream the answer's body into `file` (and the digest); returns the number
// of bytes taken off the wire, or -1 when an answer that is not urllib3's
// does not tell.
Py_ssize_t copy_body(handle response, const Reading &reading, handle file, handle digest, handle size,
                     bool progress) {
    object bar = env().mod.attr("tqdm"_s)(nb::arg("total") = size, nb::arg("disable") = !progress,
                                           nb::arg("unit") = "B", nb::arg("unit_scale") = true,
                                           nb::arg("unit_divisor") = 1024);
    Py_ssize_t received = 0, pending = 0;  // wire bytes read, wire bytes not yet counted on the bar
    try {
        object write = attr(file, "write"_s), update = attr(bar, "update"_s);
        object update_digest = digest.is_none() ? object() : attr(digest, "update"_s);
        auto keep = [&](handle data) {
            call1(write, data);
            if (update_digest) call1(update_digest, data);
        };
        object raw = attr(response, "raw"_s);
        object chunks = reading.client
                            ? builtin("iter")(response.attr("iter_content"_s)(nb::arg("chunk_size") = CHUNK_SIZE))
                            : builtin("iter")(raw.attr("stream"_s)(CHUNK_SIZE, nb::arg("decode_content") = false));
        Decoder decoder(reading.layers);
        while (true) {
            PyObject *next = PyIter_Next(chunks.ptr());
            if (!next) {
                if (!PyErr_Occurred()) break;
                try {
                    raise_current();
                } catch (nb::python_error &e) {
                    if (reading.client) throw;
                    raise_read_error(e);
                }
            }
            object chunk = nb::steal(next);
            Py_ssize_t n = length(chunk);
            if (n == 0) break;
            decoder.feed(chunk, keep);
            received += n;
            pending += n;
            if (pending >= BAR_STEP) {
                call1(update, nb::int_(pending));
                pending = 0;
            }
        }
        decoder.finish(keep);
        if (pending) call1(update, nb::int_(pending));
        // Bytes that the client decoded itself are counted as they came off the wire.
        if (reading.client)
            received = qv::hasattr(raw, "tell"_s) ? nb::cast<Py_ssize_t>(call_method(raw, "tell"_s)) : -1;
    } catch (...) {
        close_quietly(bar);
        throw;
    }
    call_method(bar, "close"_s);
    return received;
}

void fetch_to_partial(handle response, handle dst, handle hash_prefix, bool progress) {
    call_method(response, "raise_for_status"_s);  // an error answer is never written anywhere
    object headers = attr(response, "headers"_s);
    object size = nb::borrow(None);
    object content_length = headers.attr("get"_s)("Content-Length");
    if (!content_length.is_none() && truth(content_length)) size = builtin("int")(content_length);
    Reading reading = reading_of(response, headers);

    object target = env().os_path.attr("expanduser"_s)(dst);
    write_whole(target, [&](handle file) {
        object digest = hash_prefix.is_none() ? nb::borrow(None) : call_method(env().hashlib, "sha256"_s);
        Py_ssize_t received = copy_body(response, reading, file, digest, size, progress);
        call_method(file, "flush"_s);
        if (!size.is_none() && received >= 0 && nb::cast<long long>(size) != received)
            raise(PyExc_RuntimeError, "incomplete download: received %zd of %S bytes", received, size.ptr());
        if (!hash_prefix.is_none()) {
            object hex = call_method(digest, "hexdigest"_s);
            object head = hex[nb::slice(nb::int_(0), nb::int_(length(hash_prefix)), None)];
            if (!equal(head, hash_prefix))
                raise(PyExc_RuntimeError, "invalid hash value (expected \"%U\", got \"%U\")", hash_prefix.ptr(),
                      hex.ptr());
        }
    });
}

void download_url_to_file(object url, object dst, object hash_prefix, bool progress) {
    object headers = nb::dict();
    headers["User-Agent"] = "torch.hub";
    // Weights do not compress: the body is asked for as it is stored, so that
    // its Content-Length counts the file's own bytes.
    headers["Accept-Encoding"] = "identity";
    object timeout = nb::make_tuple(attr(env().mod, "CONNECT_TIMEOUT"_s), attr(env().mod, "READ_TIMEOUT"_s));
    object response = attr(env().mod, "requests"_s).attr("get"_s)(
        url, nb::arg("headers") = headers, nb::arg("stream") = true, nb::arg("timeout") = timeout);
    try {
        fetch_to_partial(response, dst, hash_prefix, progress);
    } catch (...) {
        close_quietly(response);
        throw;
    }
    call_method(response, "close"_s);
}

void download_file(object url, object cached_path, object progress) {
    print(nb::str("Downloading {!s} -> {!s}").format(url, cached_path));
    env().mod.attr("download_url_to_file"_s)(url, cached_path, nb::arg("progress") = progress);
}

}  // namespace

QV_MODULE_OWN_ERRORS(m) {
    m.doc() = "The web-address checkpoint source: one HTTP(S) download streamed to a partial file\n"
              "and renamed into place once it is complete and checked.";
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = attr(weightstore, "FileLocation"_s), Weightstore = attr(weightstore, "Weightstore"_s);
    Env &e = env();
    e.mod = nb::borrow(m);
    e.os = import("os");
    e.os_path = attr(e.os, "path"_s);
    e.hashlib = import("hashlib");
    e.zlib = import("zlib");
    e.requests_exceptions = import("requests.exceptions");
    e.urllib3_exceptions = import("urllib3.exceptions");
    nb::setattr(m, "FileLocation"_s, FileLocation);
    nb::setattr(m, "Weightstore"_s, Weightstore);
    nb::setattr(m, "requests"_s, import("requests"));
    nb::setattr(m, "tqdm"_s, attr(import("tqdm"), "tqdm"_s));
    nb::setattr(m, "Optional"_s, attr(import("typing"), "Optional"_s));
    nb::setattr(m, "CONNECT_TIMEOUT"_s, nb::float_(10.0));
    nb::setattr(m, "READ_TIMEOUT"_s, nb::float_(60.0));

    def("download_url_to_file", "url, dst, hash_prefix: Optional[str] = None, progress=True", download_url_to_file,
        {.doc = "Download url to the file dst (a leading ~ is expanded; its folder must exist).\n\n"
                "The body is streamed into a .partial file beside dst and moved into place once\n"
                "complete; with hash_prefix, the SHA-256 hex digest must start with it. An HTTP\n"
                "error status, a short or cut-off body or a timeout raises and leaves dst as it was."});
    object registered = def(
        "download_file", "url, cached_path, progress=True", download_file,
        {.doc = "The web-address downloader: prints the 'Downloading' line, then download_url_to_file."});

    attr(Weightstore, "DOWNLOADERS"_s)[attr(FileLocation, "URL"_s)] = registered;
}
