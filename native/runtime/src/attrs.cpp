// Attribute reads of record fields without the generic lookup.
//
// Records built by Class::dataclass() keep their fields in slots. For a type
// whose attribute lookup is the generic one, the slot offset behind a field
// name is remembered per (type, name), together with the type's version tag:
// any change to the type or its bases (an author subclass redeclaring the
// field, a class attribute set later) gives it a new tag and the entry is
// found again. A name that is no slot there, an empty slot or an untagged type
// goes the generic way, so the result is always what getattr() gives.
//
// The hottest reads (a card's own fields in its walks) also keep a copy at
// their read site: the type, its tag and the offset, checked inline. Tags are
// never reused, so a site's (type, tag) pair names one unmodified type.
#include <cstdint>

#include "internal.hpp"

namespace qv::detail {

namespace {

// The object slot that `name` names on `tp` (through its MRO), or 0.
Py_ssize_t slot_offset(PyTypeObject *tp, PyObject *name) {
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return 0;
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
            return 0;
        }
        // The MRO holds the type and the type its dict: the borrowed
        // descriptor outlives this reference.
        PyObject *descr = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict);
        if (!descr) {
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return 0;
            }
            continue;
        }
        if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return 0;
        // A slot of another class's layout (a descriptor copied over) is
        // refused by its own __get__: leave it to the generic lookup.
        if (!PyType_IsSubtype(tp, PyDescr_TYPE(descr))) return 0;
        PyMemberDef *member = ((PyMemberDescrObject *)descr)->d_member;
        if (member->type != 16 /* object, AttributeError when unset */ || member->offset <= 0) return 0;
        return member->offset;
    }
    return 0;
}

}  // namespace

AttrEntry g_attrs[512];  // leaked at exit with the process

PyObject *get_attr_slow(PyObject *o, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(o);
    if (tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name) && has_valid_tag(tp)) {
        AttrEntry &e = attr_entry(tp, name);
        if (e.type != tp || e.name != name || e.tag != tp->tp_version_tag) {
            Py_XSETREF(e.name, Py_NewRef(name));
            e.type = tp;
            e.tag = tp->tp_version_tag;
            e.offset = slot_offset(tp, name);
        }
        if (e.offset) {
            PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + e.offset);
            if (value) return Py_NewRef(value);
        }
    }
    return PyObject_GetAttr(o, name);
}

PyObject *get_attr_at_site(PyObject *o, PyObject *name, AttrSite &site) {
    PyObject *r = get_attr(o, name);
    if (!r) return nullptr;
    // Remember the slot the shared entry now names for this exact type; a
    // site that reads other types too keeps the latest one.
    PyTypeObject *tp = Py_TYPE(o);
    Py_ssize_t offset = remembered_slot(attr_entry(tp, name), tp, name);
    if (offset && has_valid_tag(tp)) site = {tp, tp->tp_version_tag, offset};
    return r;
}

}  // namespace qv::detail
