// Small helpers shared by the checkpoint modules: Python expressions that the
// modules use often, named after what they stand for.
#pragma once

#include <qv/qv.hpp>

namespace checkpoint {

using namespace qv;

// value if isinstance(value, str) else format(value, ""): a path as text
inline object text_of(handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return builtin("format")(value, "");
}

// A path that a program would take for an option ("-...") is refused.
inline void refuse_option_like(handle text, const char *what) {
    if (truth(text.attr("startswith")("-")))
        raise(PyExc_ValueError, "%s %R starts with '-' and would be read as an option", what, text.ptr());
}

// `a, b = value`, with the interpreter's own unpacking errors (at most three
// items are taken, as the interpreter does).
inline std::pair<object, object> unpack2(handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        raise_current();
    }
    object iterator = nb::steal(it);
    object items[2];
    for (Py_ssize_t n = 0; n < 2; ++n) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) raise_current();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        }
        items[n] = nb::steal(item);
    }
    PyObject *extra = PyIter_Next(it);
    if (!extra) {
        if (PyErr_Occurred()) raise_current();
        return {items[0], items[1]};
    }
    Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr()))
        raise(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", PyObject_Length(value.ptr()));
#endif
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
}

// A mutable cell that a method's lambda captures before its class exists;
// set once the class is built (for super(cls, self)).
using ClassCell = std::shared_ptr<object>;
inline ClassCell class_cell() { return std::make_shared<object>(); }

}  // namespace checkpoint
