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

// `a, b = value`, with the interpreter's own unpacking errors.
inline std::pair<object, object> unpack2(handle value) {
    object items = builtin("tuple")(value);
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    return {nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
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
