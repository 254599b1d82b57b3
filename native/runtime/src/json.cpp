// The JSON writer (qv/json.hpp). The text of strings and numbers is plain
// C++ over code units; the walk over the Python objects follows the web
// framework's encoder (`jsonable_encoder`, then `json.dumps`) rule by rule and
// declines wherever that encoder would do anything but write the value as it
// stands.
#include "qv/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qv/qv.hpp"

namespace qv::json {

namespace {

// ---------------------------------------------- text of strings, numbers --

const char HEX[] = "0123456789abcdef";

// The ASCII characters a JSON string holds as they stand: not the controls,
// '"' or '\\' (nor DEL when the text is kept to ASCII, as the json module
// escapes it there).
struct PlainTable {
    bool utf8[128], ascii[128];
    constexpr PlainTable() : utf8(), ascii() {
        for (int c = 0; c < 128; ++c) {
            utf8[c] = c >= 0x20 && c != '"' && c != '\\';
            ascii[c] = utf8[c] && c != 0x7f;
        }
    }
};
constexpr PlainTable PLAIN;

void escape_unit(std::string &out, uint32_t u) {  // \uXXXX
    char b[6] = {'\\', 'u', HEX[(u >> 12) & 15], HEX[(u >> 8) & 15], HEX[(u >> 4) & 15], HEX[u & 15]};
    out.append(b, 6);
}

void escape_ascii(std::string &out, uint32_t c) {
    char short_form = 0;
    switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '\b': short_form = 'b'; break;
        case '\f': short_form = 'f'; break;
        case '\n': short_form = 'n'; break;
        case '\r': short_form = 'r'; break;
        case '\t': short_form = 't'; break;
    }
    if (short_form) {
        out.push_back('\\');
        out.push_back(short_form);
    } else {
        escape_unit(out, c);
    }
}

void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

// The quoted JSON string of `n` code points of width C. False for a lone
// surrogate when the text is written as UTF-8 (which has no form for it).
template <typename C>
bool append_string(std::string &out, const C *s, size_t n, bool ascii) {
    const bool *plain = ascii ? PLAIN.ascii : PLAIN.utf8;
    out.push_back('"');
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n && s[j] < 0x80 && plain[s[j]]) ++j;
        if constexpr (sizeof(C) == 1) {
            out.append(reinterpret_cast<const char *>(s) + i, j - i);
        } else {
            for (size_t k = i; k < j; ++k) out.push_back(static_cast<char>(s[k]));
        }
        if (j == n) break;
        uint32_t c = s[j];
        i = j + 1;
        if (c < 0x80) {
            escape_ascii(out, c);
        } else if (ascii) {
            if (c >= 0x10000) {
                c -= 0x10000;
                escape_unit(out, 0xD800 | (c >> 10));
                escape_unit(out, 0xDC00 | (c & 0x3FF));
            } else {
                escape_unit(out, c);
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        } else {
            append_utf8(out, c);
        }
    }
    out.push_back('"');
    return true;
}

void append_int(std::string &out, long long v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, static_cast<size_t>(r.ptr - b));
}

// ------------------------------------------------------- the object walk --

// Names and classes the walk compares against, looked up once per module
// that links the runtime; never freed.
struct Known {
    PyObject *dataclass_fields, *field_type, *name;
    PyObject *FIELD;  // dataclasses._FIELD: a field that asdict() writes (not a ClassVar or InitVar)
    PyTypeObject *Enum;
};

const Known &known() {
    static Known *k = [] {
        auto *k = new Known();
        k->dataclass_fields = detail::intern("__dataclass_fields__");
        k->field_type = detail::intern("_field_type");
        k->name = detail::intern("name");
        k->FIELD = attr(import("dataclasses"), name<"_FIELD">()).release().ptr();
        k->Enum = reinterpret_cast<PyTypeObject *>(attr(import("enum"), name<"Enum">()).release().ptr());
        return k;
    }();
    return *k;
}

// An ordinary exception raised by Python code that the walk ran declines the
// value: the caller's encoder runs that code again and meets it itself.
bool decline_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
    PyErr_Clear();
    return false;
}

// The Python frames in use on this thread: where the framework's encoder,
// called from here, would start counting towards the recursion limit.
int python_depth() {
    PyThreadState *ts = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return ts->py_recursion_limit - ts->py_recursion_remaining;
#else
    return ts->recursion_limit - ts->recursion_remaining;
#endif
}

// Frames the framework's encoder spends beyond one per level of nesting: the
// calls around the walk, a leaf's own checks and copy, json.dumps' entry.
constexpr int SPARE_FRAMES = 40;

// k.startswith("_sa"): keys that the framework's encoder drops.
bool starts_with_sa(PyObject *k) {
    if (PyUnicode_GET_LENGTH(k) < 3) return false;
    int kind = PyUnicode_KIND(k);
    const void *data = PyUnicode_DATA(k);
    return PyUnicode_READ(kind, data, 0) == '_' && PyUnicode_READ(kind, data, 1) == 's' &&
           PyUnicode_READ(kind, data, 2) == 'a';
}

class Writer {
public:
    Writer(std::string &out, const Style &style)
        : out_(out), style_(style), known_(known()),
          frames_left_(Py_GetRecursionLimit() - python_depth() - SPARE_FRAMES) {}

    bool value(PyObject *o) {
        PyTypeObject *t = Py_TYPE(o);
        if (t == &PyUnicode_Type) return text(o);
        if (t == &PyDict_Type) return dict(o);
        if (t == &PyList_Type) return sequence(o);
        if (t == &PyLong_Type) return integer(o);
        if (o == Py_None) return literal("null");
        if (o == Py_True) return literal("true");
        if (o == Py_False) return literal("false");
        if (t == &PyFloat_Type) return real(PyFloat_AS_DOUBLE(o));
        if (t == &PyTuple_Type) return sequence(o);
        return other(o);
    }

private:
    std::string &out_;
    const Style &style_;
    const Known &known_;
    // The frames the framework's encoder would have left at this point of the
    // walk. It spends one per container, and inside a record two (the copy
    // `dataclasses.asdict` makes recurses through a comprehension per level)
    // and three for the record. Where it would run out, and so raise
    // RecursionError, the value is declined, as it is where the interpreter's
    // own guard (which keeps the C stack) stops the walk.
    long frames_left_;
    // Inside a record: its dictionary form is a deep copy, and copying an
    // instance of a subclass of str, int or float runs that class's code
    // (its constructor, copy hooks, those of its attributes), so such values
    // and keys are declined there.
    int in_record_ = 0;

    struct Depth {
        Writer &w;
        long cost;
        bool entered = false;
        Depth(Writer &w, long outside, long inside) : w(w), cost(w.in_record_ ? inside : outside) {
            w.frames_left_ -= cost;
            if (w.frames_left_ >= 0) entered = Py_EnterRecursiveCall(" while encoding a JSON object") == 0;
        }
        ~Depth() {
            if (entered) Py_LeaveRecursiveCall();
            w.frames_left_ += cost;
        }
        // False: the walk stops here; the value is declined.
        bool ok() const { return entered; }
        // The reply for a walk stopped here (no error set: over the frame
        // budget; else the interpreter's guard raised).
        bool declined() const { return PyErr_Occurred() ? decline_error() : false; }
        Depth(const Depth &) = delete;
        Depth &operator=(const Depth &) = delete;
    };

    // The dictionary form of one record type: the JSON text of each written
    // field's key, read from the type's field table (the entry kept with it:
    // a type whose table is replaced is read again).
    struct Shape {
        PyTypeObject *type;
        object fields;
        std::vector<object> names;
        std::vector<std::string> keys;
        bool writable;
    };
    std::vector<Shape> shapes_;

    bool literal(const char *s) {
        out_ += s;
        return true;
    }

    void comma() { out_ += style_.compact ? "," : ", "; }
    void colon() { out_ += style_.compact ? ":" : ": "; }

    // A dict changed while it is written: the RuntimeError that iterating its
    // items raises, where the caller's encoder iterates them; else declined.
    bool changed(const char *message) {
        if (!style_.live_items) return false;
        PyErr_SetString(PyExc_RuntimeError, message);
        raise_current();
    }

    bool text(PyObject *s) {
        size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
        const void *data = PyUnicode_DATA(s);
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND:
                return append_string(out_, static_cast<const Py_UCS1 *>(data), n, style_.ascii);
            case PyUnicode_2BYTE_KIND:
                return append_string(out_, static_cast<const Py_UCS2 *>(data), n, style_.ascii);
            default:
                return append_string(out_, static_cast<const Py_UCS4 *>(data), n, style_.ascii);
        }
    }

    bool integer(PyObject *o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) return decline_error();
            append_int(out_, v);
            return true;
        }
        PyObject *digits = PyLong_Type.tp_repr(o);  // int.__repr__, limits on digits included
        if (!digits) return decline_error();
        Py_ssize_t size;
        const char *s = PyUnicode_AsUTF8AndSize(digits, &size);
        if (s) out_.append(s, static_cast<size_t>(size));
        Py_DECREF(digits);
        return s ? true : decline_error();
    }

    bool real(double v) {
        if (std::isfinite(v)) {
            out_ += text::float_repr(v);
            return true;
        }
        if (!style_.allow_nan) return false;
        out_ += std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity";
        return true;
    }

    bool dict(PyObject *d) {
        Depth depth(*this, 1, 2);
        if (!depth.ok()) return depth.declined();
        out_.push_back('{');
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d), count = 0;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            // Code the walk ran (a record's attribute) changed the dict: where
            // iterating its items fails, so does writing it.
            if (count == size) return changed("dictionary keys changed during iteration");
            object held_key = nb::borrow(k);  // the checks below may run code that drops it from the dict
            if (!is_plain_text(k, in_record_) || starts_with_sa(k)) return false;
            if (count++) comma();
            if (!text(k)) return false;
            colon();
            object held = nb::borrow(v);
            if (!value(v)) return false;
            if (PyDict_GET_SIZE(d) != size) return changed("dictionary changed size during iteration");
        }
        out_.push_back('}');
        return true;
    }

    // A list or a tuple: its items in order. A list's length is read again
    // on each turn and each item held while written, since writing can run
    // code that changes it.
    bool sequence(PyObject *seq) {
        Depth depth(*this, 1, 2);
        if (!depth.ok()) return depth.declined();
        out_.push_back('[');
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            if (i) comma();
            object item = nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
            if (!value(item.ptr())) return false;
        }
        out_.push_back(']');
        return true;
    }

    // type(o).__dataclass_fields__, or null (with no error) when o is no record.
    PyObject *record_fields(PyTypeObject *t) {
        PyObject *fields = PyObject_GetAttr(reinterpret_cast<PyObject *>(t), known_.dataclass_fields);
        if (!fields) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
        }
        return fields;
    }

    // A subclass of str, int or float that the framework's encoder passes
    // through as it stands: neither an Enum nor a record.
    bool is_plain_subclass(PyObject *o) {
        PyTypeObject *t = Py_TYPE(o);
        if (PyType_IsSubtype(t, known_.Enum)) return false;
        PyObject *fields = record_fields(t);
        if (fields) {
            Py_DECREF(fields);
            return false;
        }
        if (PyErr_Occurred()) return decline_error();
        return true;
    }

    // A key written as it stands: text, a subclass only where it is not copied.
    bool is_plain_text(PyObject *k, bool copied) {
        return PyUnicode_CheckExact(k) || (!copied && PyUnicode_Check(k) && is_plain_subclass(k));
    }

    bool other(PyObject *o) {
        if (PyType_Check(o)) return false;  // a class, a record class included
        PyTypeObject *t = Py_TYPE(o);
        PyObject *fields = record_fields(t);
        if (fields) {
            bool ok = record(o, t, fields);
            Py_DECREF(fields);
            return ok;
        }
        if (PyErr_Occurred()) return decline_error();
        if (PyType_IsSubtype(t, known_.Enum)) return false;
        if (in_record_) return false;  // a subclass, copied
        if (PyUnicode_Check(o)) return text(o);
        if (PyFloat_Check(o)) return real(PyFloat_AS_DOUBLE(o));
        if (PyLong_Check(o)) return integer(o);
        return false;
    }

    Shape *shape_of(PyTypeObject *t, PyObject *fields) {
        for (Shape &s : shapes_)
            if (s.type == t && s.fields.ptr() == fields) return &s;
        if (!PyDict_Check(fields)) return nullptr;
        Shape s{t, nb::borrow<object>(fields), {}, {}, true};
        Py_ssize_t pos = 0;
        PyObject *k, *f;
        while (PyDict_Next(fields, &pos, &k, &f)) {
            object held = nb::borrow(f);
            PyObject *kind = PyObject_GetAttr(f, known_.field_type);
            if (!kind) return nullptr;
            Py_DECREF(kind);  // compared by identity only; the sentinel lives on
            if (kind != known_.FIELD) continue;
            object name = nb::steal(PyObject_GetAttr(f, known_.name));
            if (!name.is_valid()) return nullptr;
            std::string key;
            std::swap(key, out_);
            // The field's name is the key as it stands (not a copy).
            bool ok = is_plain_text(name.ptr(), false) && !starts_with_sa(name.ptr()) && text(name.ptr());
            std::swap(key, out_);
            if (PyErr_Occurred()) return nullptr;
            if (!ok) s.writable = false;
            key += style_.compact ? ":" : ": ";
            s.names.push_back(std::move(name));
            s.keys.push_back(std::move(key));
        }
        shapes_.push_back(std::move(s));
        return &shapes_.back();
    }

    // dataclasses.asdict(o): {f.name: getattr(o, f.name) for f in fields(o)}
    bool record(PyObject *o, PyTypeObject *t, PyObject *fields) {
        Depth depth(*this, 3, 3);
        if (!depth.ok()) return depth.declined();
        Shape *shape = shape_of(t, fields);
        if (!shape) return PyErr_Occurred() ? decline_error() : false;
        if (!shape->writable) return false;
        // The shape stays put while its fields are written: a nested record
        // may add shapes, so it is reached by index.
        size_t index = static_cast<size_t>(shape - shapes_.data());
        size_t count = shape->names.size();
        struct Copied {
            int &n;
            explicit Copied(int &count) : n(count) { ++n; }
            ~Copied() { --n; }
        } copied(in_record_);
        out_.push_back('{');
        for (size_t i = 0; i < count; ++i) {
            if (i) comma();
            out_ += shapes_[index].keys[i];
            PyObject *v = PyObject_GetAttr(o, shapes_[index].names[i].ptr());
            if (!v) return decline_error();
            bool ok = value(v);
            Py_DECREF(v);
            if (!ok) return false;
        }
        out_.push_back('}');
        return true;
    }
};

}  // namespace

bool write(nb::handle value, std::string &out, const Style &style) {
    Writer w(out, style);
    return w.value(value.ptr());
}

nb::object dumps_bytes(nb::handle value, const Style &style) {
    std::string out;
    out.reserve(1 << 14);
    if (!write(value, out, style)) return nb::object();
    PyObject *r = PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) raise_current();
    return nb::steal(r);
}

nb::object dumps_str(nb::handle value, const Style &style) {
    std::string out;
    out.reserve(1 << 14);
    if (!write(value, out, style)) return nb::object();
    PyObject *r = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
    if (!r) raise_current();
    return nb::steal(r);
}

}  // namespace qv::json
