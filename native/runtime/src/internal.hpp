// Runtime internals shared by its source files.
#pragma once
#include "qv/qv.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

namespace qv::detail {

// The revision of what the runtimes of different modules share in one
// process: the layout of a runtime function and its direct entries, which
// they read across modules (function.cpp), and the verdict of the layout
// check (layout.cpp). Bump it whenever either changes meaning.
constexpr uint32_t kRuntimeRevision = 3;

void init_types();  // create the function and coroutine types of this module
void init_function_type();

// The async code object (CO_COROUTINE) that marks async functions for the
// interpreter's coroutine-function checks.
object coroutine_code(handle name, handle qualname);

// ---- the fast paths that read the interpreter's private layouts
//
// On once the check at import (layout.cpp) found every assumption true and
// QUORVEL_GENERIC_PATHS=1 does not ask for the generic lookups; off, no
// attribute place and no method lookup is remembered.
extern bool g_layout_paths;
inline bool layout_paths() { return g_layout_paths; }
void check_layout_at_import();  // in the module's import, before its body
// Drops every remembered attribute place and method lookup.
void forget_layout_answers();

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

// The managed __dict__ of `obj` (a real dict, or null until it needs one):
// three words before the object on every version here. From 3.12 on the word
// holds the values pointer instead (3.12: tagged) while they are in use: ask
// instance_values() first.
inline PyObject *managed_dict(PyObject *obj) { return static_cast<PyObject *>(reinterpret_cast<void **>(obj)[-3]); }

// The shared key table of the heap type `tp`, nullptr if it has none.
inline const SharedKeys *shared_keys(PyTypeObject *tp) {
    constexpr uint8_t kShared = 2;
    auto *keys = reinterpret_cast<const SharedKeys *>(reinterpret_cast<PyHeapTypeObject *>(tp)->ht_cached_keys);
    return keys && keys->kind == kShared ? keys : nullptr;
}
#endif

// The entries of a runtime function (of any module) that callers use instead
// of the generic call: the one-argument entry, where it takes one plain
// parameter, and the list entry, where it returns a list it can append in
// place. Both nullptr for anything else, or a function of a runtime whose
// layout differs from this one's (function.cpp).
struct DirectEntries {
    Invoker *one_arg = nullptr;
    const ListInto *into = nullptr;
};
DirectEntries direct_entries(PyObject *m);

// getattr(obj, name), as a method call finds it: a new reference, nullptr
// with the error set. `unbound` tells that the result is a function to be
// called with `obj` first (found on the class); otherwise it is called as it
// is (methods.cpp).
PyObject *find_method(PyObject *obj, PyObject *name, bool &unbound);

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

// getattr(o, name) as getattr() with a default and hasattr() ask it: 1 with
// a new reference in *result, 0 when the attribute is missing (no exception
// made where the type's lookup can avoid one), -1 with the error set.
inline int PyObject_GetOptionalAttr_compat(PyObject *o, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, result);
#else
    return _PyObject_LookupAttr(o, name, result);
#endif
}
