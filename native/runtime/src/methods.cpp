// Method lookups for calls the walks make on other objects (a child's
// generate(), children(), clear()): the interpreter's own lookup, with its
// answer remembered per (type, name); and those calls, call_method() and
// extend_with_call(), which look a remembered answer up inline.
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
// 3.14 and free-threaded builds always take the generic lookup, and so does
// every version while the fast paths are off (layout.cpp): getattr(), taken
// apart when it gives a method bound to the object.
#include <cstdint>
#include <string>
#include <vector>

#include "internal.hpp"

// The interpreter's own lookup: public up to 3.12, still exported (internal)
// in 3.13; the check at import compares its answers with getattr()'s.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
#endif

#ifdef QV_INSTANCE_LAYOUT
#define QV_REMEMBER_METHODS 1
#endif

namespace qv::detail {

namespace {

// getattr(obj, name), or the function of a method it gives bound to `obj`.
PyObject *find_method_by_getattr(PyObject *obj, PyObject *name, bool &unbound) {
    PyObject *m = PyObject_GetAttr(obj, name);
    unbound = false;
    if (m && PyMethod_Check(m) && PyMethod_GET_SELF(m) == obj) {
        PyObject *fn = Py_NewRef(PyMethod_GET_FUNCTION(m));
        Py_DECREF(m);
        unbound = true;
        return fn;
    }
    return m;
}

PyObject *generic_find_method(PyObject *obj, PyObject *name, bool &unbound) {
#if PY_VERSION_HEX < 0x030E0000
    if (layout_paths()) {
        PyObject *m = nullptr;
        unbound = _PyObject_GetMethod(obj, name, &m) != 0;
        return m;
    }
#endif
    return find_method_by_getattr(obj, name, unbound);
}

#ifdef QV_REMEMBER_METHODS

enum class Own { none, shared, other };

// Where `obj` (of the heap type `tp`) keeps attributes of its own.
Own own_attributes(PyObject *obj, PyTypeObject *tp) {
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) return tp->tp_dictoffset == 0 ? Own::none : Own::other;
    if (keeps_instance_values(tp) && instance_values(obj)) return Own::shared;
    PyObject *dict = managed_dict(obj);
    return (!dict || PyDict_GET_SIZE(dict) == 0) ? Own::none : Own::other;
}

// The class's answer for (type, name). The method is borrowed, as in the
// interpreter's own lookup cache: it is the object that a class on the MRO
// holds under that name (_PyObject_GetMethod gives it so), and any change
// there, or to the MRO, gives the type a new tag, retiring the entry before
// the method can go. Holding it would also hold its class (a method that
// calls super() keeps it in a cell) long after the class is dropped.
struct Remembered {
    PyObject *method = nullptr;  // borrowed, see above
    const SharedKeys *keys = nullptr;  // the type's shared table then, and how many names it held;
    Py_ssize_t nkeys = 0;              // -1 if it held the name (or was none): values never pass
    DirectEntries entries;             // the method's direct_entries()

    // Whether the table has not grown since, so that it still lacks the name.
    bool table_unchanged(PyTypeObject *tp) const {
        return nkeys >= 0 && shared_keys(tp) == keys && keys->nentries == nkeys;
    }
};

TypeCache<Remembered, 256> g_methods;

bool unshadowed(const Remembered &e, PyObject *obj, PyTypeObject *tp) {
    switch (own_attributes(obj, tp)) {
        case Own::none: return true;
        case Own::shared: return e.table_unchanged(tp);
        default: return false;
    }
}

#endif  // QV_REMEMBER_METHODS

}  // namespace

void forget_layout_answers() {
    g_attrs.clear();
#ifdef QV_REMEMBER_METHODS
    g_methods.clear();
#endif
}

namespace {

// The lookup of a method that is not remembered for obj as it is now: the
// interpreter's, then remembered for the type where it can be.
PyObject *find_method_slow(PyObject *obj, PyObject *name, bool &unbound, DirectEntries &entries) {
    PyObject *m = generic_find_method(obj, name, unbound);
    if (!m || !unbound) return m;
    entries = direct_entries(m);
#ifdef QV_REMEMBER_METHODS
    // An entry that already holds this answer is left as it is, so that an
    // instance with attributes of its own costs only the generic lookup; it
    // is made again when the shared table has grown since.
    PyTypeObject *tp = Py_TYPE(obj);
    Remembered *e = g_methods.find(tp, name);
    bool held = e && e->keys == shared_keys(tp) && (e->nkeys < 0 || e->keys->nentries == e->nkeys);
    if (!held && layout_paths() && PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE) && PyUnicode_CheckExact(name) &&
        tp->tp_getattro == PyObject_GenericGetAttr) {
        const SharedKeys *keys = shared_keys(tp);
        Py_ssize_t nkeys = keys && keys->index_of(name) < 0 ? keys->nentries : -1;
        g_methods.remember(tp, name, {m, keys, nkeys, entries});
    }
#endif
    return m;
}

// find_method() with the remembered answer looked up inline: the calls of
// the walks below take it without a call of their own.
inline PyObject *lookup(PyObject *obj, PyObject *name, bool &unbound, DirectEntries &entries) {
#ifdef QV_REMEMBER_METHODS
    PyTypeObject *tp = Py_TYPE(obj);
    if (const Remembered *e = g_methods.find(tp, name); e && unshadowed(*e, obj, tp)) {
        unbound = true;
        entries = e->entries;
        return Py_NewRef(e->method);
    }
#endif
    return find_method_slow(obj, name, unbound, entries);
}

// The items `list` holds (a list subclass's own __iter__ is not asked)
// appended to `out`.
void append_items(PyObject *out, PyObject *list) {
    object exact;
    if (!PyList_CheckExact(list)) {
        exact = nb::steal(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX));
        if (!exact.is_valid()) raise_current();
        list = exact.ptr();
    }
    Py_ssize_t n = PyList_GET_SIZE(out);
    if (PyList_SetSlice(out, n, n, list) < 0) raise_current();
}

// out + more (or out.extend(more)) into `out`. Only an exact list is spliced
// directly: a list subclass goes the way `+` (its __radd__) or list.extend
// (its __iter__) takes it.
void extend(PyObject *out, PyObject *more, bool any_iterable) {
    if (PyList_CheckExact(more)) {
        append_items(out, more);
        return;
    }
    if (any_iterable) {
        object r = nb::steal(PySequence_InPlaceConcat(out, more));
        if (!r.is_valid()) raise_current();
        return;
    }
    // What `[] + more` says of it (a type with its own __radd__ may answer
    // with a list).
    object empty = nb::steal(PyList_New(0));
    object sum = nb::steal(PyNumber_Add(empty.ptr(), more));
    if (!sum.is_valid()) raise_current();
    if (!PyList_Check(sum.ptr()))
        raise(PyExc_TypeError, "can only concatenate list (not \"%.200s\") to list", Py_TYPE(more)->tp_name);
    append_items(out, sum.ptr());
}

}  // namespace

PyObject *find_method(PyObject *obj, PyObject *name, bool &unbound) {
    DirectEntries entries;
    return lookup(obj, name, unbound, entries);
}

PyObject *call_method_noargs(PyObject *o, PyObject *name) {
    // A runtime function found on the class takes the call through its own
    // entry point, without the generic call's dispatch and result check.
    bool unbound;
    DirectEntries entries;
    PyObject *m = lookup(o, name, unbound, entries);
    if (!m) return nullptr;
    PyObject *r = !unbound          ? PyObject_CallNoArgs(m)
                  : entries.one_arg ? entries.one_arg->call_one(entries.one_arg, m, o)
                                    : PyObject_Vectorcall(m, &o, 1, nullptr);
    Py_DECREF(m);
    return r;
}

}  // namespace qv::detail

namespace qv {

void extend_with_call(handle obj, handle name, handle out, bool any_iterable) {
    bool unbound;
    detail::DirectEntries entries;
    PyObject *m = detail::lookup(obj.ptr(), name.ptr(), unbound, entries);
    if (!m) raise_current();
    object method = nb::steal(m);
    object more;
    if (unbound) {
        if (const detail::ListInto *entry = entries.into) {
            if (entry->append(entry, obj.ptr(), out.ptr()) < 0) raise_current();
            return;
        }
        more = nb::steal(PyObject_CallOneArg(m, obj.ptr()));
    } else {
        more = nb::steal(PyObject_CallNoArgs(m));
    }
    if (!more.is_valid()) raise_current();
    detail::extend(out.ptr(), more.ptr(), any_iterable);
}

}  // namespace qv

namespace qv::testing {

std::pair<bool, bool> remembers(handle obj, handle attribute, handle method) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    for (int i = 0; i < 2; ++i) {
        nb::steal(detail::get_attr(obj.ptr(), attribute.ptr()));
        bool unbound;
        nb::steal(detail::find_method(obj.ptr(), method.ptr(), unbound));
        PyErr_Clear();
    }
    bool place = detail::remembered_place(tp, attribute.ptr()) != 0;
#ifdef QV_REMEMBER_METHODS
    return {place, detail::g_methods.find(tp, method.ptr()) != nullptr};
#else
    return {place, false};
#endif
}

std::vector<std::string> remembered_names() {
    std::vector<std::string> names;
    auto add = [&](const auto &cache) {
        for (const auto &e : cache.entries)
            if (e.name) names.push_back(utf8(e.name));
    };
    add(detail::g_attrs);
#ifdef QV_REMEMBER_METHODS
    add(detail::g_methods);
#endif
    return names;
}

}  // namespace qv::testing
