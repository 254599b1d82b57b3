// The web-address checkpoint source: one HTTP(S) GET streamed to a file.
//
// The body goes into a locked "<dst>.<uuid4 hex>.partial" beside the
// destination (qv/files.hpp) and is renamed into place only once it is complete
// and checked, so the destination is either its old content or the whole new
// file, and no partial file outlives the call; partial files that a killed
// download left for the same destination are removed. An error answer is
// refused before anything is written, the answer is always closed, and
// connecting and reading are bounded by CONNECT_TIMEOUT and READ_TIMEOUT
// (seconds, read from the module at every call).
//
// The body is asked for unencoded. It is complete when as many bytes came
// off the wire as its Content-Length says and, when the server encoded it
// all the same (gzip, deflate, br, or several of them), when each of its
// compressed streams has ended: such bodies are read as sent and decoded
// here, since the HTTP client's own decoding takes a stream cut short for a
// whole one. A body in any other encoding is refused.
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

// One encoding undone chunk by chunk, each call's output bounded by PIECE
// bytes (a small body may stand for a huge one). Gzip streams may hold several
// members one after another; "deflate" is a zlib stream, or a bare deflate
// stream from servers that send one.
struct Decoding {
    static constexpr Py_ssize_t PIECE = 1 << 18;
    Layer layer;
    object brotli;  // the brotli module, for a br layer
    object stream;  // zlib decompressobj or brotli Decompressor
    bool started = false;

    explicit Decoding(Layer l) : layer(l) {
        if (layer == Layer::Brotli) brotli = brotli_or_none();
        stream = fresh();
    }

    object fresh(bool bare = false) const {
        if (layer == Layer::Brotli) return call_method(brotli, "Decompressor"_s);
        handle zlib = env().zlib;
        long wbits = nb::cast<long>(attr(zlib, "MAX_WBITS"_s));
        if (layer == Layer::Gzip) wbits += 16;
        else if (bare) wbits = -wbits;
        return zlib.attr("decompressobj"_s)(wbits);
    }

    // Feed `data`; emit(piece) for each piece of output.
    template <class Emit>
    void feed(handle data, Emit &emit) {
        try {
            if (layer == Layer::Brotli) feed_brotli(data, emit);
            else feed_zlib(data, emit);
        } catch (nb::python_error &e) {
            if (!e.matches(attr(layer == Layer::Brotli ? brotli : env().zlib, "error"_s).ptr())) throw;
            if (layer == Layer::Deflate && !started) {  // no zlib header: a bare deflate stream
                started = true;
                stream = fresh(true);
                return feed(data, emit);
            }
            raise_as("ContentDecodingError"_s, e);
        }
    }

    template <class Emit>
    void feed_zlib(handle data, Emit &emit) {
        object input = nb::borrow(data), decompress = attr(stream, "decompress"_s);
        while (true) {
            if (layer == Layer::Gzip && truth(attr(stream, "eof"_s))) {
                // The next gzip member starts right after the end of this one.
                object rest = attr(stream, "unused_data"_s) + input;
                if (length(rest) == 0) return;
                stream = fresh();
                decompress = attr(stream, "decompress"_s);
                input = rest;
            }
            object out = decompress(input, PIECE);
            started = true;
            if (length(out) > 0) emit(out);
            input = attr(stream, "unconsumed_tail"_s);
            // A full piece may leave output pending even when all input was taken.
            bool next_member = layer == Layer::Gzip && truth(attr(stream, "eof"_s)) &&
                               length(attr(stream, "unused_data"_s)) > 0;
            if (length(out) < PIECE && length(input) == 0 && !next_member) return;
        }
    }

    template <class Emit>
    void feed_brotli(handle data, Emit &emit) {
        object process = attr(stream, "process"_s), more = attr(stream, "can_accept_more_data"_s);
        object out = process(data, nb::arg("output_buffer_limit") = PIECE);
        while (true) {
            if (length(out) > 0) emit(out);
            if (truth(more())) return;
            out = process(nb::bytes("", 0), nb::arg("output_buffer_limit") = PIECE);
        }
    }

    // Raises when the compressed stream has not ended (the body was cut short).
    void check_end() const {
        bool ended = layer == Layer::Brotli ? truth(call_method(stream, "is_finished"_s)) : truth(attr(stream, "eof"_s));
        if (!ended)
            raise(PyExc_RuntimeError, "incomplete download: the %s-encoded body ends before its compressed data",
                  name_of(layer));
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

    void check_end() const {
        for (const Decoding &stage : stages) stage.check_end();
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
        decoder.check_end();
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
