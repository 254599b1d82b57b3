// Small helpers shared by the checkpoint modules: Python expressions that the
// modules use often, named after what they stand for.
#pragma once

#include <qv/qv.hpp>

namespace checkpoint {

using namespace qv;

// bool(o)
inline bool truth(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

// len(o)
inline Py_ssize_t length(handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) raise_current();
    return n;
}

// a == b
inline bool equal(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r != 0;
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

// print(*parts) on the interpreter's standard output
template <typename... T>
inline void print(T &&...parts) {
    builtin("print")(std::forward<T>(parts)...);
}

// A mutable cell that a method's lambda captures before its class exists;
// set once the class is built (for super(cls, self)).
using ClassCell = std::shared_ptr<object>;
inline ClassCell class_cell() { return std::make_shared<object>(); }

}  // namespace checkpoint
