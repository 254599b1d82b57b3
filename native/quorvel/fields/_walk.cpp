// The base card's default tree walks (quorvel.fields.card), written out in
// C++: the cards held in a card's fields, its children() list and clear().
//
// The rules stay in the Python module, which hands them over once with
// configure(): what a value's type holds (a card, a list or tuple, a mapping,
// nothing), decided and cached per type there, and the field names a card
// class is walked by (None: its public instance attributes). Each nesting
// level passes the recursion guard, so a tree that holds itself ends in
// RecursionError.
#include <qv/qv.hpp>

#include <unordered_set>
#include <vector>

using namespace qv;

namespace {

enum Kind { Nothing = 0, CardKind = 1, Sequence = 2, Mapping = 3 };

struct Rules {
    PyObject *kinds = nullptr;      // type -> kind (the Python module's cache)
    PyObject *kind_of = nullptr;    // kind_of(type) for a type not cached yet
    PyObject *fields = nullptr;     // class -> tuple of field names, or None
    PyObject *fields_of = nullptr;  // fields_of(class) for a class not cached yet
};
Rules g;  // set once by configure(); kept for the life of the process

// _KINDS.get(tp) or _kind_of(tp)
int kind_of(PyTypeObject *tp) {
    PyObject *k = PyDict_GetItemWithError(g.kinds, (PyObject *)tp);
    if (k) return (int)PyLong_AsLong(k);
    if (PyErr_Occurred()) raise_current();
    object made = nb::steal(PyObject_CallOneArg(g.kind_of, (PyObject *)tp));
    if (!made.is_valid()) raise_current();
    long v = PyLong_AsLong(made.ptr());
    if (v == -1 && PyErr_Occurred()) raise_current();
    return (int)v;
}

// _fields_of(cls): the names the class is walked by, None for its __dict__
object fields_of(PyTypeObject *cls) {
    PyObject *f = PyDict_GetItemWithError(g.fields, (PyObject *)cls);
    if (f) return nb::borrow(f);
    if (PyErr_Occurred()) raise_current();
    object made = nb::steal(PyObject_CallOneArg(g.fields_of, (PyObject *)cls));
    if (!made.is_valid()) raise_current();
    return made;
}

// The containers entered so far: a short list, a hash set once it grows.
class Seen {
public:
    bool insert(PyObject *o) {
        if (!many_.empty()) return many_.insert(o).second;
        for (PyObject *p : few_)
            if (p == o) return false;
        few_.push_back(o);
        if (few_.size() > 32) many_.insert(few_.begin(), few_.end());
        return true;
    }

private:
    std::vector<PyObject *> few_;
    std::unordered_set<PyObject *> many_;
};

void gather(PyObject *value, PyObject *found, Seen *seen);

inline bool scalar(PyObject *item) {
    PyTypeObject *tp = Py_TYPE(item);
    return tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type ||
           item == Py_None;
}

// One item of a container: scalars are skipped without a lookup.
inline void gather_item(PyObject *item, PyObject *found, Seen *seen) {
    if (!scalar(item)) gather(item, found, seen);
}

// An exact list, tuple or dict of scalars only (an `sx` style mapping, a row
// of text cells) holds no card: known without entering it.
bool only_scalars(PyObject *value) {
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        PyObject **items = PySequence_Fast_ITEMS(value);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!scalar(items[i])) return false;
        return true;
    }
    if (PyDict_CheckExact(value)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &pos, &key, &item))
            if (!scalar(item)) return false;
        return true;
    }
    return false;
}

// Append the cards held by `value` to `found`: the value itself when it is a
// card, else the cards inside lists, tuples and mapping values, depth first, in
// order. A container that holds itself is visited once.
void gather(PyObject *value, PyObject *found, Seen *seen) {
    int kind = kind_of(Py_TYPE(value));
    if (kind == CardKind) {
        if (PyList_Append(found, value) < 0) raise_current();
        return;
    }
    if (kind == Nothing || only_scalars(value)) return;
    Seen own;
    if (!seen) seen = &own;
    if (!seen->insert(value)) return;
    RecursionGuard guard;
    object keep = nb::borrow(value);
    if (kind == Sequence && (PyList_CheckExact(value) || PyTuple_CheckExact(value))) {
        bool is_list = PyList_CheckExact(value);
        for (Py_ssize_t i = 0;; ++i) {
            Py_ssize_t n = is_list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value);
            if (i >= n) break;
            object item = nb::borrow(is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
            gather_item(item.ptr(), found, seen);
        }
        return;
    }
    if (PyDict_CheckExact(value)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &pos, &key, &item)) {
            object held = nb::borrow(item);
            gather_item(item, found, seen);
        }
        return;
    }
    object items;
    if (kind == Sequence) items = nb::borrow(value);
    else items = call_method(value, "values"_s);
    object it = nb::steal(PyObject_GetIter(items.ptr()));
    if (!it.is_valid()) raise_current();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        object item = nb::steal(raw);
        gather_item(item.ptr(), found, seen);
    }
    if (PyErr_Occurred()) raise_current();
}

// The cards held in the fields of `self` (not `self` itself).
object nested(handle self) {
    object found = nb::steal(PyList_New(0));
    if (!found.is_valid()) raise_current();
    object names = fields_of(Py_TYPE(self.ptr()));
    if (PyTuple_Check(names.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            object value = attr(self, PyTuple_GET_ITEM(names.ptr(), i));
            gather_item(value.ptr(), found.ptr(), nullptr);
        }
        return found;
    }
    // Not a dataclass: the public instance attributes, in assignment order
    // (private names and a child_loc map set on the card are left out).
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return found;
    }
    object d = nb::steal(dict);
    object pairs = nb::steal(PyDict_Items(d.ptr()));
    if (!pairs.is_valid()) raise_current();
    Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(pairs.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0);
        if (PyUnicode_Check(key)) {
            if (PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_') continue;
            if (PyUnicode_Compare(key, "child_loc"_s.ptr()) == 0) continue;
        }
        gather_item(PyTuple_GET_ITEM(pair, 1), found.ptr(), nullptr);
    }
    return found;
}

// getattr(self, "name", None) is not None
bool named(handle self) {
    PyObject *name = PyObject_GetAttr(self.ptr(), "name"_s.ptr());
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        return false;
    }
    bool listed = name != Py_None;
    Py_DECREF(name);
    return listed;
}

}  // namespace

QV_MODULE(m) {
    def("configure", "kinds: dict, kind_of, fields: dict, fields_of",
        [](object kinds, object kind_of, object fields, object fields_of) {
            g.kinds = kinds.release().ptr();
            g.kind_of = kind_of.release().ptr();
            g.fields = fields.release().ptr();
            g.fields_of = fields_of.release().ptr();
        },
        {.doc = "Take the walk rules of the card base (type kinds, field names per class)."});

    def("nested_cards", "obj", [](handle obj) { return nested(obj); },
        {.doc = "The cards held in the fields of obj (not obj itself)."});

    def("children", "self",
        [](handle self) {
            object found = nested(self);
            object result = nb::steal(PyList_New(0));
            if (named(self) && PyList_Append(result.ptr(), self.ptr()) < 0) raise_current();
            Py_ssize_t n = PyList_GET_SIZE(found.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                object more = call_method(PyList_GET_ITEM(found.ptr(), i), "children"_s);
                if (PyList_CheckExact(more.ptr())) {
                    Py_ssize_t end = PyList_GET_SIZE(result.ptr());
                    if (PyList_SetSlice(result.ptr(), end, end, more.ptr()) < 0) raise_current();
                } else {
                    // result.extend(more)
                    object r = nb::steal(PySequence_InPlaceConcat(result.ptr(), more.ptr()));
                    if (!r.is_valid()) raise_current();
                }
            }
            return result;
        },
        {.qualname = "Card.children",
         .doc = "Return a new flat list of the addressable cards of this subtree.\n\n"
                "The card lists itself when its ``name`` is not None (an empty text counts); then "
                "follow the ``children()`` of every card held in its fields, including cards inside "
                "lists, tuples and mapping values."});

    def("clear", "self",
        [](handle self) {
            object found = nested(self);
            Py_ssize_t n = PyList_GET_SIZE(found.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) call_method(PyList_GET_ITEM(found.ptr(), i), "clear"_s);
        },
        {.qualname = "Card.clear", .doc = "Forget values: forwarded to every card held in the fields."});
}
