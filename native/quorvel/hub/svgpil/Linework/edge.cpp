// The edge between Python values and the SVG engine.
#include "linework.hpp"

#include <algorithm>
#include <cstring>

namespace linework {

namespace {
// kept for the life of the process (never destroyed after the interpreter)
Imports &g_imports = *new Imports;
}

const Imports &imports() { return g_imports; }

void load_imports() {
    for (const char *name : {"base64", "io", "re", "math"}) import(name);
    g_imports.ET = import("xml.etree.ElementTree");
    g_imports.ParseError = attr(g_imports.ET, "ParseError"_s);
    g_imports.Element = attr(g_imports.ET, "Element"_s);
    g_imports.np = import("numpy");
    g_imports.float64 = attr(g_imports.np, "float64"_s);
    g_imports.frombuffer = attr(g_imports.np, "frombuffer"_s);
    g_imports.identity = attr(g_imports.np, "identity"_s);
    // the module needs Pillow's images to load, as it needs numpy
    import("PIL.Image");
    // Numbers that float() reads but the engine's ASCII reader does not
    // (other decimal digits), and the exact error for those it cannot read.
    svg::set_slow_float([](std::string_view text) -> double {
        object s = nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
        if (!s.is_valid()) raise_current();
        object f = nb::steal(PyFloat_FromString(s.ptr()));
        if (!f.is_valid()) raise_current();
        return PyFloat_AS_DOUBLE(f.ptr());
    });
}

std::string_view utf8_view(handle s) {
    if (!PyUnicode_Check(s.ptr())) raise(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(s.ptr())->tp_name);
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) raise_current();
    return {p, static_cast<size_t>(n)};
}

object slice(handle s, size_t a, size_t b) {
    PyObject *r = PyUnicode_Substring(s.ptr(), static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b));
    if (!r) raise_current();
    return nb::steal(r);
}

namespace {

// The documents of the last few texts parsed or written. Parsing is a pure
// function of the text, so a text met again (the same image asked twice, or
// the image an operation has just written) is not parsed again. Bounded by
// what the entries hold, texts and documents together: a document edited
// from another shares its unchanged texts, and shared text blocks count
// once. A text whose entry alone would pass the bound is not kept, so a
// drawing of many megabytes leaves nothing behind when it is dropped. Kept
// for the life of the process.
struct Cached {
    object text;
    Py_hash_t hash;
    std::shared_ptr<const svg::Document> doc;
};
constexpr size_t CACHE_ENTRIES = 4;
// room for a drawing of about ten megabytes with its document (three times
// the text), so that each step of a chain of operations on it finds the text
// the step before has written
constexpr size_t CACHE_BYTES = 64u << 20;
std::vector<Cached> &cache = *new std::vector<Cached>;

// the text's hash (kept by the str itself after the first time)
Py_hash_t hash_of(handle text) {
    Py_hash_t h = PyUnicode_CheckExact(text.ptr()) ? PyObject_Hash(text.ptr()) : -1;
    if (h == -1) PyErr_Clear();
    return h;
}

// text.__sizeof__(): its code units and the UTF-8 copy the engine reads
size_t text_size(handle text) {
    object n = call_method(text, "__sizeof__"_s);
    size_t size = PyLong_AsSize_t(n.ptr());
    if (size == static_cast<size_t>(-1) && PyErr_Occurred()) raise_current();
    return size;
}

std::shared_ptr<const svg::Document> cache_find(handle text) {
    if (cache.empty()) return nullptr;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_hash_t h = hash_of(text);
    for (size_t i = 0; i < cache.size(); ++i) {
        Cached &c = cache[i];
        bool same = c.text.ptr() == text.ptr() ||
                    (h != -1 && c.hash == h && PyUnicode_GET_LENGTH(c.text.ptr()) == n &&
                     PyUnicode_Compare(c.text.ptr(), text.ptr()) == 0);
        if (same) {
            auto doc = c.doc;
            if (i != 0) std::rotate(cache.begin(), cache.begin() + static_cast<long>(i), cache.begin() + static_cast<long>(i) + 1);
            return doc;
        }
    }
    return nullptr;
}

// What an entry holds: the text, and the blocks of its document not in `counted` yet.
size_t entry_size(const Cached &c, std::unordered_set<const void *> &counted) {
    return text_size(c.text) + c.doc->memory_size(counted);
}

void cache_put(handle text, std::shared_ptr<const svg::Document> doc) {
    if (!PyUnicode_CheckExact(text.ptr())) return;
    Cached entry{nb::borrow<object>(text), hash_of(text), std::move(doc)};
    std::unordered_set<const void *> counted;
    size_t total = entry_size(entry, counted);
    if (total > CACHE_BYTES) return;
    cache.insert(cache.begin(), std::move(entry));
    // the newest entries that fit
    size_t keep = 1;
    for (; keep < cache.size() && keep < CACHE_ENTRIES; ++keep) {
        size_t more = entry_size(cache[keep], counted);
        if (total + more > CACHE_BYTES) break;
        total += more;
    }
    cache.resize(keep);
}

}  // namespace

object kept_documents() {
    std::unordered_set<const void *> counted;
    size_t total = 0;
    for (auto &c : cache) total += entry_size(c, counted);
    nb::dict info;
    info["documents"] = cache.size();
    info["bytes"] = total;
    info["limit"] = CACHE_BYTES;
    return info;
}

namespace {

[[noreturn]] void raise_parse_error(const svg::ParseError &e) {
    object err = imports().ParseError(nb::str(e.message.data(), e.message.size()));
    nb::setattr(err, "code"_s, nb::int_(e.code));
    nb::setattr(err, "position"_s, nb::make_tuple(nb::int_(e.line), nb::int_(e.column)));
    raise_exception(err);
}

}  // namespace

std::shared_ptr<const svg::Document> read_document(handle text) {
    std::string_view utf8 = utf8_view(text);
    if (auto hit = cache_find(text)) return hit;
    svg::ParseResult r = svg::parse(utf8, true);
    if (r.error) raise_parse_error(*r.error);
    auto doc = std::make_shared<const svg::Document>(std::move(*r.doc));
    cache_put(text, doc);
    return doc;
}

void remember(handle text, svg::Document doc) { cache_put(text, std::make_shared<const svg::Document>(std::move(doc))); }

svg::Document parse_document(handle text, bool build) {
    if (build) return *read_document(text);
    std::string_view utf8 = utf8_view(text);
    if (auto hit = cache_find(text)) return *hit;
    svg::ParseResult r = svg::parse(utf8, build);
    if (r.error) raise_parse_error(*r.error);
    return std::move(*r.doc);
}

void raise_engine(const svg::Error &e) {
    switch (e.kind) {
        case svg::Error::Value: raise(PyExc_ValueError, "%s", e.message.c_str());
        case svg::Error::Index: raise(PyExc_IndexError, "%s", e.message.c_str());
        case svg::Error::Type: raise(PyExc_TypeError, "%s", e.message.c_str());
        case svg::Error::Attribute: raise(PyExc_AttributeError, "%s", e.message.c_str());
        case svg::Error::ZeroDivision: raise(PyExc_ZeroDivisionError, "%s", e.message.c_str());
        case svg::Error::Assertion:
            raise_exception(PyExc_AssertionError);
        case svg::Error::Number: {
            object s = nb::str(e.subject.data(), e.subject.size());
            object f = nb::steal(PyFloat_FromString(s.ptr()));
            if (!f.is_valid()) raise_current();
            raise(PyExc_ValueError, "could not convert string to float: %R", s.ptr());
        }
        case svg::Error::PathImplicit: {
            object d = nb::str(e.subject.data(), e.subject.size());
            raise(PyExc_ValueError, "Unallowed implicit command in %U, position %lld", d.ptr(), e.count);
        }
        case svg::Error::PathShort: {
            object d = nb::str(e.message.data(), e.message.size());
            raise(PyExc_ValueError, "Invalid path string: command '%s' expects %lld values but only %lld remain in %R",
                  e.subject.c_str(), e.expected, e.count, d.ptr());
        }
    }
    raise(PyExc_RuntimeError, "engine failure");
}

double to_float(handle value) {
    if (PyUnicode_Check(value.ptr())) return engine([&] { return svg::read_float(utf8_view(value)); });
    object f = nb::steal(PyNumber_Float(value.ptr()));
    if (!f.is_valid()) raise_current();
    return PyFloat_AS_DOUBLE(f.ptr());
}

std::vector<object> float64s(const std::vector<double> &values) {
    std::vector<object> out;
    if (values.empty()) return out;
    object bytes = nb::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(values.data()),
                                                           static_cast<Py_ssize_t>(values.size() * sizeof(double))));
    if (!bytes.is_valid()) raise_current();
    object arr = imports().frombuffer(bytes, imports().float64);
    object it = nb::steal(PyObject_GetIter(arr.ptr()));
    if (!it.is_valid()) raise_current();
    out.reserve(values.size());
    while (PyObject *item = PyIter_Next(it.ptr())) out.push_back(nb::steal(item));
    if (PyErr_Occurred()) raise_current();
    return out;
}

object matrix_array(const svg::Matrix &m) {
    object bytes = nb::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(m.data()),
                                                           static_cast<Py_ssize_t>(sizeof(double) * 9)));
    if (!bytes.is_valid()) raise_current();
    return imports().frombuffer(bytes, imports().float64).attr("reshape"_s)(3, 3);
}

svg::Matrix matrix_of(handle array) {
    object a = imports().np.attr("ascontiguousarray"_s)(array, imports().float64);
    Py_buffer view;
    if (PyObject_GetBuffer(a.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) raise_current();
    svg::Matrix m{};
    bool ok = view.len == static_cast<Py_ssize_t>(sizeof m);
    if (ok) std::memcpy(m.data(), view.buf, sizeof m);
    PyBuffer_Release(&view);
    if (!ok) raise(PyExc_ValueError, "a transform matrix has shape (3, 3)");
    return m;
}

std::string format_text(handle value) {
    object s = nb::steal(PyObject_Format(value.ptr(), nullptr));
    if (!s.is_valid()) raise_current();
    return std::string(utf8_view(s));
}

namespace {
handle g_class;  // Linework, kept for the life of the process
}

void set_linework_class(handle cls) { g_class = cls.inc_ref(); }
object make_linework(handle text) { return g_class(text); }

std::vector<std::pair<std::string, std::string>> known_prefixes() {
    std::vector<std::pair<std::string, std::string>> known;
    object registry = attr(imports().ET, "_namespace_map"_s);
    for (auto [uri, prefix] : nb::borrow<nb::dict>(registry))
        known.emplace_back(std::string(utf8_view(uri)), std::string(utf8_view(prefix)));
    return known;
}

object image_of(svg::Document doc) {
    object text = tostring(doc);
    object image = make_linework(text);
    if (content_of(image).ptr() == text.ptr()) remember(text, std::move(doc));
    return image;
}

object tostring(const svg::Document &doc) {
    std::string out = svg::serialise(doc, known_prefixes());
    object s = nb::steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass"));
    if (!s.is_valid()) raise_current();
    return s;
}

}  // namespace linework
