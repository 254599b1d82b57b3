// Errors, names, module state and small helpers of the runtime.
#include <cstdarg>

#include "internal.hpp"

namespace qv {

namespace {
// Set by begin_module(). this_module() and eval() read it, so neither has a module to work with
// before that call.
PyObject *g_module = nullptr;  // borrowed: the module lives for the process
}

// Returns a new reference that the caller owns; a failure becomes a C++ exception, so the result
// is not null.
PyObject *detail::intern(const char *s) {
    PyObject *p = PyUnicode_InternFromString(s);
    if (!p) raise_current();
    return p;
}

handle this_module() { return g_module; }

// The module pointer is stored before the other steps, so that code they reach can already call
// this_module().
void detail::begin_module(nb::module_ m, const char *dotted) {
    g_module = m.ptr();
    // Classes built in the module body look their module up by name
    // (dataclasses resolves string annotations through sys.modules).
    object modules = attr(nb::module_::import_("sys"), "modules"_s);
    // An entry already present under this name is left in place; only a missing one is filled in.
    if (!PyMapping_HasKeyString(modules.ptr(), dotted)) modules[dotted] = m;
    init_types();
    check_layout_at_import();
}

// Never returns. The format is the one of PyErr_Format, not printf's. The error has to be pending
// before the throw, because nb::python_error takes it from the interpreter when constructed.
void raise(PyObject *exc_type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(exc_type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

// Follows the raise statement: an instance is raised under its own type, a class is raised without
// a value, and anything else turns into a TypeError.
void raise_exception(handle exc) {
    PyObject *e = exc.ptr();
    if (PyExceptionInstance_Check(e))
        PyErr_SetObject((PyObject *)Py_TYPE(e), e);
    else if (PyExceptionClass_Check(e))
        PyErr_SetNone(e);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw nb::python_error();
}

// For use after a C API call reported failure. The SystemError covers a call that failed without
// setting an error, since nb::python_error needs a pending one.
void raise_current() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

// Call only from within a catch block: the bare throw rethrows the exception in flight and would
// terminate without one. The specific handlers have to stand before std::exception, their base, or
// their Python types would collapse into RuntimeError.
void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise_argument_type(const char *arg, const char *expected, handle got) {
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg, expected,
          Py_TYPE(got.ptr())->tp_name);
}

// The match is exact, so True is refused where int is expected, although bool derives from int. In
// that case the error also gets a note, as the plain message could puzzle the caller.
void check_argument_type(handle value, PyTypeObject *type, const char *arg, const char *type_name,
                         bool allow_none) {
    PyTypeObject *got = Py_TYPE(value.ptr());
    if (got == type || (allow_none && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg,
                 type_name, got->tp_name);
    if (PyType_IsSubtype(got, type)) {
        // The error is taken out of the interpreter while add_note runs, because Python code must
        // not be called with an exception pending, and is put back afterwards.
        PyObject *exc = PyErr_GetRaisedException_compat();
        PyObject *r = PyObject_CallMethod(exc, "add_note", "s",
                                          "Subclasses of built-in types are refused here: pass an exact built-in value.");
        // Failing to add the note is dropped, so the TypeError itself still reaches the caller.
        if (r) Py_DECREF(r);
        else PyErr_Clear();
        PyErr_SetRaisedException_compat(exc);
    }
    throw nb::python_error();
}

void expect_type(handle value, PyTypeObject *type, const char *type_name, bool allow_none) {
    if (Py_IS_TYPE(value.ptr(), type)) return;
    if (allow_none && value.is_none()) return;
    raise(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(value.ptr())->tp_name);
}

object import(const char *module) { return nb::module_::import_(module); }

namespace {
// Gives 1 with a new reference in value, 0 with no error pending when the attribute is missing,
// and -1 with the error set for any other failure.
int lookup_attr(handle o, handle name, PyObject **value) {
    return PyObject_GetOptionalAttr_compat(o.ptr(), name.ptr(), value);
}
}  // namespace

// The default stands in only for a missing attribute; an error of another kind raised by a
// property propagates.
object getattr_or(handle o, handle name, handle default_value) {
    PyObject *value = nullptr;
    int found = lookup_attr(o, name, &value);
    if (found < 0) raise_current();
    if (found == 0) return nb::borrow(default_value);
    return nb::steal(value);
}

bool hasattr(handle o, handle name) {
    PyObject *value = nullptr;
    int found = lookup_attr(o, name, &value);
    if (found < 0) raise_current();
    Py_XDECREF(value);
    return found == 1;
}

// Fills out[0] to out[n-1] as items arrive, so a failure midway leaves the earlier slots
// overwritten. With n = 3 and two items, out[0] and out[1] are set and the error says "expected 3,
// got 2".
void unpack_into(handle value, object *out, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Reworded only when the type has no iteration support at all; a TypeError raised inside
        // an object's own __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        raise_current();
    }
    object iterator = nb::steal(it);
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            // PyIter_Next returns null both at the end and on an error, so only the pending error
            // tells them apart.
            if (PyErr_Occurred()) raise_current();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
        }
        out[i] = nb::steal(item);
    }
    // One item past n is requested to detect a surplus, so a longer iterator loses n + 1 items.
    PyObject *extra = PyIter_Next(it);
    if (!extra) {
        if (PyErr_Occurred()) raise_current();
        return;
    }
    Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
    // From 3.14 the interpreter counts what a list, tuple or dict holds.
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr()))
        raise(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", n, PyObject_Length(value.ptr()));
#endif
    raise(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
}

// The explicit length keeps embedded null characters. Text that UTF-8 cannot encode, such as a
// lone surrogate, raises.
std::string utf8(handle s) {
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) raise_current();
    return std::string(p, static_cast<size_t>(n));
}

object builtin(const char *n) {
    static PyObject *builtins = PyEval_GetBuiltins();
    PyObject *r = PyDict_GetItemString(builtins, n);
    if (!r) raise(PyExc_AttributeError, "no builtin %s", n);
    // The dictionary lookup returns a borrowed reference, so a new one is taken for the caller.
    return nb::borrow<object>(r);
}

const char *type_name_of(handle o) { return Py_TYPE(o.ptr())->tp_name; }

// The one camelCase rule of the package (card "data" keys, event payloads,
// item records' to_dict()): each underscore is dropped and the character
// after it upper-cased as str.upper() does it ("a_éb" -> "aÉb"); everything
// else stays as it is ("max_itemCount" -> "maxItemCount", "sxMap" stays).
// Underscores before the first other character are dropped with nothing
// upper-cased, so a key begins as its name's first letter does.
object camel(handle n) {
    if (!PyUnicode_Check(n.ptr())) raise(PyExc_TypeError, "field name must be str, not %s", type_name_of(n));
    object name = nb::steal(PyUnicode_FromObject(n.ptr()));  // an exact str
    if (!name) raise_current();
    Py_ssize_t at = PyUnicode_FindChar(name.ptr(), '_', 0, PyUnicode_GET_LENGTH(name.ptr()), 1);
    if (at == -2) raise_current();
    if (at == -1) return name;
    // "_max__count" splits into "", "max", "", "count". The empty parts are skipped, "max" is kept
    // as it is and "count" becomes "Count", giving "maxCount".
    object parts = nb::steal(PyUnicode_Split(name.ptr(), "_"_s.ptr(), -1));
    if (!parts) raise_current();
    nb::list out;
    for (handle part : parts) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(part.ptr());
        if (len == 0) continue;
        if (nb::len(out) == 0) {
            out.append(part);
            continue;
        }
        object head = nb::steal(PyUnicode_Substring(part.ptr(), 0, 1));
        object rest = nb::steal(PyUnicode_Substring(part.ptr(), 1, len));
        if (!head || !rest) raise_current();
        // str.upper() may return more than one character: "a_ßb" becomes "aSSb".
        out.append(call_method(head, "upper"_s));
        out.append(rest);
    }
    object joined = nb::steal(PyUnicode_Join(""_s.ptr(), out.ptr()));
    if (!joined) raise_current();
    return joined;
}

// Accepts a single expression, not statements. The module's dictionary serves as globals and
// locals, so names resolve to module attributes first, then builtins.
object eval(const char *expr) {
    object globals = nb::borrow<object>(PyModule_GetDict(g_module));
    object r = nb::steal(PyRun_String(expr, Py_eval_input, globals.ptr(), globals.ptr()));
    if (!r) raise_current();
    return r;
}

// Names and values are parallel, matched by index; the result refers to the stored value.
const object &Args::operator[](std::string_view n) const {
    for (size_t i = 0; i < names_->size(); ++i)
        if ((*names_)[i] == n) return values_[i];
    raise(PyExc_KeyError, "no parameter %.*s", (int)n.size(), n.data());
}

// Looks at the names alone, whatever value is stored beside them.
bool Args::has(std::string_view n) const {
    for (auto &s : *names_)
        if (s == n) return true;
    return false;
}

nb::dict Args::as_dict() const {
    nb::dict d;
    for (size_t i = 0; i < values_.size(); ++i) d[nb::str((*names_)[i].c_str())] = values_[i];
    return d;
}

// Both arguments are passed explicitly because the zero-argument form relies on the calling Python
// frame, which native code does not have.
object super(handle cls, handle self) { return builtin("super")(cls, self); }

}  // namespace qv
