// Method lookups for calls the walks make on other objects (a child's
// generate(), children(), clear()): the interpreter's own lookup, with its
// answer remembered per (type, name).
//
// The interpreter finds a method in two steps: the function on the class
// (through the MRO), then a check that the instance holds no attribute of that
// name. The first step is remembered with the type's version tag, which any
// change to the type or its bases replaces. The second is asked of the
// instance on every call, in the interpreter's own layout of instance
// attributes, the way its specialised method loads ask it:
// - no attributes of its own (no __dict__, or an empty one): nothing shadows
//   the method;
// - attributes kept against the type's shared key table: when the lookup was
//   remembered the table held no such name, and it still holds as many names
//   (a shared table only ever appends names);
// - anything else (a __dict__ with entries, a layout not listed here): the
//   interpreter's lookup.
// 3.14 and free-threaded builds always take the generic lookup.
#include <cstdint>

#include "internal.hpp"

// The interpreter's own lookup: public up to 3.12, still exported (internal)
// in 3.13.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
#endif

#ifdef QV_INSTANCE_LAYOUT
#define QV_REMEMBER_METHODS 1
#endif

namespace qv::detail {

namespace {

// From 3.14 on, where the interpreter's lookup is not exported, the bound
// method that getattr() gives is taken apart instead.
PyObject *generic_find_method(PyObject *obj, PyObject *name, bool &unbound) {
#if PY_VERSION_HEX < 0x030E0000
    PyObject *m = nullptr;
    unbound = _PyObject_GetMethod(obj, name, &m) != 0;
    return m;
#else
    PyObject *m = PyObject_GetAttr(obj, name);
    unbound = false;
    if (m && PyMethod_Check(m) && PyMethod_GET_SELF(m) == obj) {
        PyObject *fn = Py_NewRef(PyMethod_GET_FUNCTION(m));
        Py_DECREF(m);
        unbound = true;
        return fn;
    }
    return m;
#endif
}

#ifdef QV_REMEMBER_METHODS

enum class Own { none, shared, other };

// Where `obj` (of the heap type `tp`) keeps attributes of its own.
Own own_attributes(PyObject *obj, PyTypeObject *tp) {
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) return tp->tp_dictoffset == 0 ? Own::none : Own::other;
    if (keeps_instance_values(tp) && instance_values(obj)) return Own::shared;
    // Otherwise the managed __dict__, three words before the object on every
    // version here, is a real dict or none.
    auto *dict = static_cast<PyObject *>(reinterpret_cast<void **>(obj)[-3]);
    return (!dict || PyDict_GET_SIZE(dict) == 0) ? Own::none : Own::other;
}

struct Remembered {
    PyTypeObject *tp = nullptr;  // with `tag`: one unmodified type (tags are never reused)
    unsigned int tag = 0;
    PyObject *name = nullptr;  // owned, so that no other string takes its address
    PyObject *method = nullptr;  // owned
    const SharedKeys *keys = nullptr;  // tp's shared table then, and how many names it held;
    Py_ssize_t nkeys = -1;     // -1 if it held the name (or was none): values never pass
    Invoker *one_arg = nullptr;  // the method's one_arg_entry()
};

constexpr size_t kRemembered = 256;
Remembered remembered[kRemembered];

Remembered &entry_for(PyTypeObject *tp, PyObject *name) {
    auto h = (reinterpret_cast<uintptr_t>(tp) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 3);
    return remembered[(h ^ (h >> 8)) % kRemembered];
}

// Whether `e` holds the class's answer for (tp, name) as tp is now.
bool answers(const Remembered &e, PyTypeObject *tp, PyObject *name) {
    return e.tp == tp && e.name == name && e.tag == tp->tp_version_tag;
}

bool unshadowed(const Remembered &e, PyObject *obj, PyTypeObject *tp) {
    switch (own_attributes(obj, tp)) {
        case Own::none: return true;
        case Own::shared: return e.nkeys >= 0 && shared_keys(tp) == e.keys && e.keys->nentries == e.nkeys;
        default: return false;
    }
}

#endif  // QV_REMEMBER_METHODS

}  // namespace

PyObject *find_method(PyObject *obj, PyObject *name, bool &unbound, Invoker **one_arg) {
#ifdef QV_REMEMBER_METHODS
    PyTypeObject *tp = Py_TYPE(obj);
    Remembered &e = entry_for(tp, name);
    if (answers(e, tp, name) && unshadowed(e, obj, tp)) {
        unbound = true;
        if (one_arg) *one_arg = e.one_arg;
        return Py_NewRef(e.method);
    }
#endif
    PyObject *m = generic_find_method(obj, name, unbound);
    if (!m || !unbound) return m;
    Invoker *entry = one_arg_entry(m);
    if (one_arg) *one_arg = entry;
#ifdef QV_REMEMBER_METHODS
    // An entry that already holds this answer is left as it is, so that an
    // instance with attributes of its own costs only the generic lookup; it
    // is made again when the shared table has grown since.
    bool held = answers(e, tp, name) && e.keys == shared_keys(tp) && (e.nkeys < 0 || e.keys->nentries == e.nkeys);
    if (!held && PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE) && PyUnicode_CheckExact(name) &&
        tp->tp_getattro == PyObject_GenericGetAttr && has_valid_tag(tp)) {
        const SharedKeys *keys = shared_keys(tp);
        Py_ssize_t nkeys = keys && keys->index_of(name) < 0 ? keys->nentries : -1;
        PyObject *old_name = e.name, *old_method = e.method;
        e = {tp, tp->tp_version_tag, Py_NewRef(name), Py_NewRef(m), keys, nkeys, entry};
        Py_XDECREF(old_name);
        Py_XDECREF(old_method);
    }
#endif
    return m;
}

PyObject *call_method_noargs(PyObject *o, PyObject *name) {
    // A runtime function found on the class takes the call through its own
    // entry point, without the generic call's dispatch and result check.
    bool unbound;
    Invoker *one_arg = nullptr;
    PyObject *m = find_method(o, name, unbound, &one_arg);
    if (!m) return nullptr;
    PyObject *r = !unbound ? PyObject_CallNoArgs(m)
                  : one_arg ? one_arg->call_one(one_arg, m, o)
                            : PyObject_Vectorcall(m, &o, 1, nullptr);
    Py_DECREF(m);
    return r;
}

}  // namespace qv::detail
