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
    if (member->type != 16 /* object, AttributeError when unset */ || member->offset <= 0) return 0;
    return member->offset;
}

// Where an instance of `tp` holds `name` for a direct read, as `e` records
// it: a slot, an index into its values, or nothing (e.nkeys then says how
// many names the key table held without this one, when that may change).
void find_place(AttrEntry &e, PyTypeObject *tp, PyObject *name) {
    e.place = 0;
    e.nkeys = -1;
    bool failed;
    PyObject *descr = find_in_mro(tp, name, failed);
    if (failed) return;
    if (descr && Py_TYPE(descr)->tp_descr_set) {  // a data descriptor decides
        e.place = slot_offset(tp, descr);
        return;
    }
#ifdef QV_INSTANCE_LAYOUT
    if (!keeps_instance_values(tp)) return;
    const SharedKeys *keys = shared_keys(tp);
    if (!keys) return;
    Py_ssize_t index = keys->index_of(name);
    if (index >= 0)
        e.place = -1 - index;
    else
        e.nkeys = keys->nentries;
#endif
}

// Whether `e` still answers for (tp, name): same type, same tag, and, where
// it found nothing, a key table that has not grown since.
bool still_holds(const AttrEntry &e, PyTypeObject *tp, PyObject *name) {
    if (e.type != tp || e.name != name || e.tag != tp->tp_version_tag) return false;
#ifdef QV_INSTANCE_LAYOUT
    if (e.place == 0 && e.nkeys >= 0) {
        const SharedKeys *keys = shared_keys(tp);
        return keys && keys->nentries == e.nkeys;
    }
#endif
    return true;
}

}  // namespace

AttrEntry g_attrs[512];  // leaked at exit with the process

PyObject *get_attr_slow(PyObject *o, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name) && has_valid_tag(tp)) {
        AttrEntry &e = attr_entry(tp, name);
        if (!still_holds(e, tp, name)) {
            Py_XSETREF(e.name, Py_NewRef(name));
            e.type = tp;
            e.tag = tp->tp_version_tag;
            find_place(e, tp, name);
        }
        if (e.place) {
            if (PyObject *value = value_at(o, e.place)) return Py_NewRef(value);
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
    Py_ssize_t place = remembered_place(attr_entry(tp, name), tp, name);
    if (place && has_valid_tag(tp)) site = {tp, tp->tp_version_tag, place};
    return r;
}

}  // namespace qv::detail
