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

// A modified type's tag is 0 until the next lookup assigns it a new one, on
// every version (remembered tags are never 0, so an inline check of a
// remembered tag fails for it); up to 3.12 the type also loses
// Py_TPFLAGS_VALID_VERSION_TAG, a flag that 3.13 no longer sets.
inline bool has_valid_tag(PyTypeObject *tp) {
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
    return tp->tp_version_tag != 0;
}

// ---- the interpreter's layout of instance attributes (3.11 to 3.13, GIL builds)
//
// Instances of a class without __slots__ keep their attributes as an array of
// values against their type's shared key table, until one of them needs a
// __dict__ of its own (instance_values() in qv.hpp reads that array). The
// remembered attribute reads (attrs.cpp) and method lookups (methods.cpp)
// read this layout; 3.14 and free-threaded builds take the generic lookups.
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define QV_INSTANCE_LAYOUT 1

// Whether instances of `tp` keep their attributes as such values.
inline bool keeps_instance_values(PyTypeObject *tp) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyType_HasFeature(tp, Py_TPFLAGS_INLINE_VALUES);
#else
    return PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) && PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE);
#endif
}

// The head of the interpreter's key table (the same from 3.11 to 3.13),
// followed by its index array and then its entries, which in a shared
// (split) table are (name, unused) pairs. A shared table only ever appends
// names, so a name keeps its index, which is also its index in the values.
struct SharedKeys {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[1];

    // The index of `name` among the table's names, -1 if it holds none.
    Py_ssize_t index_of(PyObject *name) const {
        auto *entries = reinterpret_cast<PyObject *const *>(indices + (size_t(1) << log2_index_bytes));
        for (Py_ssize_t i = 0; i < nentries; ++i) {
            PyObject *key = entries[2 * i];
            if (key == name || (key && PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0)) return i;
        }
        return -1;
    }
};

// The shared key table of the heap type `tp`, nullptr if it has none.
inline const SharedKeys *shared_keys(PyTypeObject *tp) {
    constexpr uint8_t kShared = 2;
    auto *keys = reinterpret_cast<const SharedKeys *>(reinterpret_cast<PyHeapTypeObject *>(tp)->ht_cached_keys);
    return keys && keys->kind == kShared ? keys : nullptr;
}
#endif

// The one-argument entry of `m` when it is a runtime function (of any
// module) that takes one plain parameter, else nullptr.
Invoker *one_arg_entry(PyObject *m);

// getattr(obj, name), as a method call finds it: a new reference, nullptr
// with the error set. `unbound` tells that the result is a function to be
// called with `obj` first (found on the class); otherwise it is called as it
// is. With `one_arg`, an unbound result's one_arg_entry() is set there too
// (methods.cpp).
PyObject *find_method(PyObject *obj, PyObject *name, bool &unbound, Invoker **one_arg = nullptr);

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
