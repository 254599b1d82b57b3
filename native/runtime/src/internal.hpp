// Runtime internals shared by its source files.
#pragma once
#include "qv/qv.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace qv::detail {

void init_types();  // create the function and coroutine types of this module
void init_function_type();

// The async code object (CO_COROUTINE) that marks async functions for the
// interpreter's coroutine-function checks.
object coroutine_code(handle name, handle qualname);

}  // namespace qv::detail

// ---- C API differences between the supported interpreter versions

inline PyObject *PyErr_GetRaisedException_compat() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) return nullptr;
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
#endif
}

inline void PyErr_SetRaisedException_compat(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (!exc) {
        PyErr_Clear();
        return;
    }
    PyObject *t = Py_NewRef((PyObject *)Py_TYPE(exc));
    PyObject *tb = PyException_GetTraceback(exc);
    PyErr_Restore(t, exc, tb);
#endif
}

inline int PyObject_GetOptionalAttrString_compat(PyObject *o, const char *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttrString(o, name, result);
#else
    *result = PyObject_GetAttrString(o, name);
    if (*result) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
#endif
}
