// Attribute reads of record fields without the generic lookup.
//
// Records keep their fields where any dataclass keeps them: as the instance's
// own attributes, which the interpreter keeps (while their names fit the
// type's shared key table) as an array of values in the table's order; or in
// object slots, where an author's class declares __slots__. For a type whose
// attribute lookup is the generic one, the place behind a field name is
// remembered per (type, name), together with the type's version tag:
// - a slot, when the first thing the MRO holds under that name is the slot's
//   own member descriptor (a data descriptor: it wins over everything);
// - the name's index in the shared key table, when the MRO holds no data
//   descriptor of that name (so that the instance's own value wins over a
//   class attribute, as the generic lookup has it) and the name is in the
//   table (names are only ever appended to it, so an index never moves).
// Any change to the type or its bases (an author subclass redeclaring the
// field as a property, a class attribute set later) gives it a new tag and
// the entry is found again. An unset attribute, an instance whose attributes
// moved into a __dict__ of its own, a name that is neither, or an untagged
// type goes the generic way, so the result is always what getattr() gives.
// So does everything while the fast paths are off (layout.cpp).
//
// The hottest reads (a card's own fields in its walks) also keep a copy at
// their read site: the type, its tag and the place, checked inline. Tags are
// never reused, so a site's (type, tag) pair names one unmodified type.
#include <cstdint>

#include "internal.hpp"

namespace qv::detail {

namespace {

// The first thing that `name` names on `tp` through its MRO (borrowed: the
// MRO holds the type and the type its dict), or nullptr.
PyObject *find_in_mro(PyTypeObject *tp, PyObject *name, bool &failed) {
    failed = false;
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) {
        failed = true;
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        // From 3.12 on, static built-in types keep their namespace outside
        // tp_dict; PyType_GetDict() reaches it for every type.
#if PY_VERSION_HEX >= 0x030C0000
        PyObject *dict = PyType_GetDict((PyTypeObject *)base);
#else
        PyObject *dict = Py_XNewRef(((PyTypeObject *)base)->tp_dict);
#endif
        if (!dict) {
            PyErr_Clear();
            failed = true;
            return nullptr;
        }
        PyObject *found = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict);
        if (found) return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            failed = true;
            return nullptr;
        }
    }
    return nullptr;
}

// The object slot that `descr` (found on tp's MRO) reads, or 0.
Py_ssize_t slot_offset(PyTypeObject *tp, PyObject *descr) {
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return 0;
    // A slot of another class's layout (a descriptor copied over) is
    // refused by its own __get__: leave it to the generic lookup.
    if (!PyType_IsSubtype(tp, PyDescr_TYPE(descr))) return 0;
    PyMemberDef *member = ((PyMemberDescrObject *)descr)->d_member;
    // an object slot, as __slots__ makes them (AttributeError when unset)
    if (member->type != Py_T_OBJECT_EX || member->offset <= 0) return 0;
    return member->offset;
}

// Where an instance of `tp` holds `name` for a direct read: a slot, an
// index into its values, or nothing (nkeys then says how many names the key
// table held without this one, when that may change).
AttrPlace find_place(PyTypeObject *tp, PyObject *name) {
    AttrPlace e{0, -1};
    bool failed;
    PyObject *descr = find_in_mro(tp, name, failed);
    if (failed) return e;
    if (descr && Py_TYPE(descr)->tp_descr_set) {  // a data descriptor decides
        e.place = slot_offset(tp, descr);
        return e;
    }
#ifdef QV_INSTANCE_LAYOUT
    if (!keeps_instance_values(tp)) return e;
    const SharedKeys *keys = shared_keys(tp);
    if (!keys) return e;
    Py_ssize_t index = keys->index_of(name);
    if (index >= 0)
        e.place = -1 - index;
    else
        e.nkeys = keys->nentries;
#endif
    return e;
}

// Whether `e`, remembered for the type as it is now, still holds: where it
// found nothing, the key table has not grown since.
bool still_holds(const AttrPlace &e, PyTypeObject *tp) {
#ifdef QV_INSTANCE_LAYOUT
    if (e.place == 0 && e.nkeys >= 0) {
        const SharedKeys *keys = shared_keys(tp);
        return keys && keys->nentries == e.nkeys;
    }
#endif
    return true;
}

}  // namespace

TypeCache<AttrPlace, 512> g_attrs;

PyObject *get_attr_slow(PyObject *o, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(o);
    if (layout_paths() && tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name)) {
        AttrPlace *e = g_attrs.find(tp, name);
        if (!e || !still_holds(*e, tp)) e = g_attrs.remember(tp, name, find_place(tp, name));
        if (e && e->place) {
            if (PyObject *value = value_at(o, e->place)) return Py_NewRef(value);
        }
    }
    return PyObject_GetAttr(o, name);
}

PyObject *get_attr_at_site(PyObject *o, PyObject *name, AttrSite &site) {
    PyObject *r = get_attr(o, name);
    if (!r) return nullptr;
    // Remember the place the shared entry now names for this exact type; a
    // site that reads other types too keeps the latest one.
    PyTypeObject *tp = Py_TYPE(o);
    if (Py_ssize_t place = remembered_place(tp, name)) site = {tp, tp->tp_version_tag, place};
    return r;
}

}  // namespace qv::detail

namespace qv::testing {

size_t attr_cache_slot(handle type, handle name) {
    auto &cache = detail::g_attrs;
    return &cache.slot((PyTypeObject *)type.ptr(), name.ptr()) - cache.entries;
}

}  // namespace qv::testing
