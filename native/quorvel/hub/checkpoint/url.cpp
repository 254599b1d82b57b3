// The web-address checkpoint source: one HTTP(S) GET streamed to a file.
//
// The body goes into "<dst>.<uuid4 hex>.partial" beside the destination and is
// renamed into place only once it is complete and checked, so the destination
// is either its old content or the whole new file, and no partial file
// outlives the call. An error answer is refused before anything is written, a
// body shorter than its Content-Length is refused, the answer is always
// closed, and connecting and reading are bounded by CONNECT_TIMEOUT and
// READ_TIMEOUT (seconds, read from the module at every call).
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

constexpr Py_ssize_t CHUNK_SIZE = 8192;
// The bar is moved on per 64 KiB read and at the end: it redraws at most ten
// times a second, and a call per 8 KiB chunk costs a tenth of the CPU time.
constexpr Py_ssize_t BAR_STEP = 65536;

// Call `close()` while another error is on its way: an error of the close
// itself is dropped so that the first one reaches the caller.
void close_quietly(handle o) {
    PyObject *r = PyObject_CallMethodNoArgs(o.ptr(), "close"_s.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// f(arg) through the vectorcall fast path
inline object call1(handle f, handle arg) {
    PyObject *r = PyObject_CallOneArg(f.ptr(), arg.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// The modules the download uses; their functions are looked up at every call,
// as the Python it stands for does (so requests.get or the module's tqdm can
// be replaced, e.g. in an author's tests).
struct Env {
    object mod, os, os_path, requests, hashlib, uuid, tempfile;
};

// The first "<dst>.<hex>.partial" that can be created new, opened "w+b":
// (name, file object).
std::pair<object, object> create_partial(const Env &env, handle dst) {
    object open = builtin("open");
    long attempts = nb::cast<long>(attr(env.tempfile, "TMP_MAX"_s));
    for (long i = 0; i < attempts; ++i) {
        object name = nb::str("{}.{}.partial").format(dst, attr(call_method(env.uuid, "uuid4"_s), "hex"_s));
        PyObject *f = PyObject_CallFunction(open.ptr(), "Os", name.ptr(), "x+b");
        if (f) return {name, nb::steal(f)};
        if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) raise_current();
        PyErr_Clear();
    }
    object error = builtin("FileExistsError")(import("errno").attr("EEXIST"), "No usable temporary file name found");
    PyErr_SetObject(PyExc_FileExistsError, error.ptr());
    raise_current();
}

// Stream the answer's body into `file`; returns the number of body bytes.
Py_ssize_t copy_body(const Env &env, handle response, handle file, handle digest, handle size, bool progress) {
    object bar = attr(env.mod, "tqdm"_s)(nb::arg("total") = size, nb::arg("disable") = !progress, nb::arg("unit") = "B",
                          nb::arg("unit_scale") = true, nb::arg("unit_divisor") = 1024);
    Py_ssize_t received = 0, pending = 0;  // bytes read, bytes not yet counted on the bar
    try {
        object write = attr(file, "write"_s), update = attr(bar, "update"_s);
        object update_digest = digest.is_none() ? object() : attr(digest, "update"_s);
        object chunks = builtin("iter")(response.attr("iter_content")(nb::arg("chunk_size") = CHUNK_SIZE));
        while (PyObject *raw = PyIter_Next(chunks.ptr())) {
            object chunk = nb::steal(raw);
            Py_ssize_t n = length(chunk);
            if (n == 0) break;
            call1(write, chunk);
            if (update_digest) call1(update_digest, chunk);
            received += n;
            pending += n;
            if (pending >= BAR_STEP) {
                call1(update, nb::int_(pending));
                pending = 0;
            }
        }
        if (PyErr_Occurred()) raise_current();
        if (pending) call1(update, nb::int_(pending));
    } catch (...) {
        close_quietly(bar);
        throw;
    }
    call_method(bar, "close"_s);
    return received;
}

void fetch_to_partial(const Env &env, handle response, handle dst, handle hash_prefix, bool progress) {
    response.attr("raise_for_status")();  // an error answer is never written anywhere
    object headers = attr(response, "headers"_s);
    object size = nb::borrow(None);
    object content_length = headers.attr("get")("Content-Length");
    if (!content_length.is_none() && truth(content_length)) size = builtin("int")(content_length);
    // Content-Length counts the bytes on the wire; the body we read is decoded.
    object encoding = headers.attr("get")("Content-Encoding", "identity");
    bool plain_body = !truth(encoding) || truth(encoding.attr("lower")().attr("__eq__")("identity"));

    object target = env.os_path.attr("expanduser")(dst);
    auto [partial, file] = create_partial(env, target);
    try {
        object digest = hash_prefix.is_none() ? nb::borrow(None) : env.hashlib.attr("sha256")();
        Py_ssize_t received = copy_body(env, response, file, digest, size, progress);
        call_method(file, "close"_s);
        if (plain_body && !size.is_none() && nb::cast<long long>(size) != received)
            raise(PyExc_RuntimeError, "incomplete download: received %zd of %S bytes", received, size.ptr());
        if (!hash_prefix.is_none()) {
            object hex = call_method(digest, "hexdigest"_s);
            object head = hex[nb::slice(nb::int_(0), nb::int_(length(hash_prefix)), None)];
            if (!equal(head, hash_prefix))
                raise(PyExc_RuntimeError, "invalid hash value (expected \"%U\", got \"%U\")", hash_prefix.ptr(),
                      hex.ptr());
        }
        // A rename within one folder: the destination changes in one step. A
        // folder standing at the destination is refused, not filled.
        env.os.attr("replace")(partial, target);
    } catch (...) {
        close_quietly(file);
        PyObject *r = PyObject_CallMethod(env.os.ptr(), "remove", "O", partial.ptr());
        if (r) Py_DECREF(r);
        else PyErr_Clear();  // already moved or never written: nothing to remove
        throw;
    }
    call_method(file, "close"_s);
}

}  // namespace

QV_MODULE(m) {
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = weightstore.attr("FileLocation"), Weightstore = weightstore.attr("Weightstore");
    object requests = import("requests");
    object tqdm = import("tqdm").attr("tqdm");
    m.attr("FileLocation") = FileLocation;
    m.attr("Weightstore") = Weightstore;
    m.attr("requests") = requests;
    m.attr("tqdm") = tqdm;
    m.attr("Optional") = import("typing").attr("Optional");
    m.attr("CONNECT_TIMEOUT") = 10.0;
    m.attr("READ_TIMEOUT") = 60.0;

    object os = import("os");
    auto env = std::make_shared<Env>(
        Env{nb::borrow(m), os, os.attr("path"), requests, import("hashlib"), import("uuid"), import("tempfile")});

    def(
        "download_url_to_file", "url, dst, hash_prefix: Optional[str] = None, progress=True",
        [env](object url, object dst, object hash_prefix, bool progress) {
            object headers = nb::dict();
            headers["User-Agent"] = "torch.hub";
            object timeout = nb::make_tuple(attr(env->mod, "CONNECT_TIMEOUT"_s), attr(env->mod, "READ_TIMEOUT"_s));
            object response = attr(env->requests, "get"_s)(url, nb::arg("headers") = headers,
                                                           nb::arg("stream") = true, nb::arg("timeout") = timeout);
            try {
                fetch_to_partial(*env, response, dst, hash_prefix, progress);
            } catch (...) {
                close_quietly(response);
                throw;
            }
            call_method(response, "close"_s);
        },
        {.doc = "Download url to the file dst (a leading ~ is expanded; its folder must exist).\n\n"
                "The body is streamed into a .partial file beside dst and moved into place once\n"
                "complete; with hash_prefix, the SHA-256 hex digest must start with it. An HTTP\n"
                "error status, a short body or a timeout raises and leaves dst as it was."});

    object download_file = def(
        "download_file", "url, cached_path, progress=True",
        [mod = nb::borrow<object>(m)](object url, object cached_path, object progress) {
            print(nb::str("Downloading {!s} -> {!s}").format(url, cached_path));
            attr(mod, "download_url_to_file"_s)(url, cached_path, nb::arg("progress") = progress);
        },
        {.doc = "The web-address downloader: prints the 'Downloading' line, then download_url_to_file."});

    Weightstore.attr("DOWNLOADERS")[FileLocation.attr("URL")] = download_file;
}
