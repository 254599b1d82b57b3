// The base card's default tree walks (quorvel.fields.card), written out in
// C++: the cards held in a card's fields, its children() list and clear().
//
// The rules stay in the Python module, which hands them over once with
// configure(): what a value's type holds (a card, a list or tuple, a mapping,
// nothing) and the field names a card class is walked by (None: its public
// instance attributes). It answers afresh on each call; the memo below is
// the one place that remembers the answers, each under its type's version
// tag, so that a class changed in place is walked as it is now. Each nesting
// level passes the recursion guard, so a tree that holds itself ends in
// RecursionError.
#include <qv/qv.hpp>

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

using namespace qv;

namespace {

enum Kind { Nothing = 0, CardKind = 1, Sequence = 2, Mapping = 3 };

struct Rules {
    PyObject *kind_of = nullptr;       // kind_of(type): what values of the type hold
    PyObject *fields_of = nullptr;     // fields_of(class): the field names it is walked by, or None
    PyObject *generator_of = nullptr;  // generator_of(class): its (field, key) pairs, or the generate() body
    PyObject *render = nullptr;        // render(value, seen): a field value holding cards, rebuilt
};
Rules g;  // set once by configure(); kept for the life of the process

// A memo of the per-type facts, the one place that remembers the Python
// rules' answers. An entry names its type by address and version tag, as
// the runtime's caches do: tags are never reused and any change to the type
// gives it a new one, so the entry of a changed type, of a freed type (or of
// a type at the same address since) never matches. It holds the facts, never
// the type, so that classes made at run time are let go once nothing else
// holds them. A type without a valid tag is not remembered: a type that has
// run out of tags keeps tag 0 through every later change.
//
// Two entries per set, so that two types a walk meets in turn that fall in
// one set do not put each other out, which would send every visit of either
// to the rules.
struct TypeFacts {
    PyTypeObject *type = nullptr;   // borrowed: with `tag`, one unmodified type
    unsigned int tag = 0;
    int kind = -1;                  // -1: not known yet
    PyObject *fields = nullptr;     // owned; nullptr: not known yet
    PyObject *generate = nullptr;   // owned; nullptr: not known yet
};
constexpr size_t kSets = 512;
TypeFacts g_facts[kSets][2];  // leaked at exit with the process

inline TypeFacts *set_of(PyTypeObject *tp) { return g_facts[(reinterpret_cast<uintptr_t>(tp) >> 4) & (kSets - 1)]; }

// The entry remembering `tp` as it is now, or nullptr.
inline TypeFacts *find(PyTypeObject *tp) {
    TypeFacts *set = set_of(tp);
    if (detail::unmodified(tp, set[0].type, set[0].tag)) return &set[0];
    if (detail::unmodified(tp, set[1].type, set[1].tag)) return &set[1];
    return nullptr;
}

// The memo entry of `tp` as it is now, made empty when there is none: in
// place of tp's own entry from before a change, else first in its set, the
// set's newer entry moving second in place of the older one. nullptr when tp
// has no tag to remember it by.
TypeFacts *facts(PyTypeObject *tp) {
    if (TypeFacts *f = find(tp)) return f;
    if (!detail::has_valid_tag(tp)) return nullptr;
    TypeFacts *set = set_of(tp);
    TypeFacts *f = &set[0];
    if (set[1].type == tp) f = &set[1];
    else if (set[0].type != tp) std::swap(set[0], set[1]);
    TypeFacts old = *f;
    *f = TypeFacts{tp, tp->tp_version_tag};
    Py_XDECREF(old.fields);
    Py_XDECREF(old.generate);
    return f;
}

// maker(tp), a new reference
object ask(PyObject *maker, PyTypeObject *tp) {
    object made = nb::steal(PyObject_CallOneArg(maker, (PyObject *)tp));
    if (!made.is_valid()) raise_current();
    return made;
}

// _kind_of(tp), remembered
int ask_kind(PyTypeObject *tp) {
    long v = PyLong_AsLong(ask(g.kind_of, tp).ptr());
    if (v == -1 && PyErr_Occurred()) raise_current();
    if (TypeFacts *f = facts(tp)) f->kind = (int)v;  // looked up after the maker, which may reuse the slot
    return (int)v;
}

// maker(tp), remembered as the fact `member`
object ask_fact(PyObject *TypeFacts::*member, PyObject *maker, PyTypeObject *tp) {
    object made = ask(maker, tp);
    TypeFacts *f = facts(tp);
    if (f && !(f->*member)) f->*member = Py_NewRef(made.ptr());
    return made;
}

// What a value of type `tp` holds: a card, a list or tuple, a mapping, nothing.
inline int kind_of(PyTypeObject *tp) {
    const TypeFacts *f = find(tp);
    if (f && f->kind >= 0) return f->kind;
    return ask_kind(tp);
}

// _fields_of(cls): the names the class is walked by, None for its __dict__
inline object fields_of(PyTypeObject *cls) {
    const TypeFacts *f = find(cls);
    if (f && f->fields) return nb::borrow(f->fields);
    return ask_fact(&TypeFacts::fields, g.fields_of, cls);
}

// _generator_of(cls): the (field, key) pairs of a dataclass card class, or
// the generate() body of any other class
inline object generator_of(PyTypeObject *cls) {
    const TypeFacts *f = find(cls);
    if (f && f->generate) return nb::borrow(f->generate);
    return ask_fact(&TypeFacts::generate, g.generator_of, cls);
}

// The cards found in a card's fields, in order (owned references); a few
// are kept inline.
class Found {
public:
    Found() = default;
    Found(const Found &) = delete;
    ~Found() {
        for (size_t i = 0; i < size_; ++i) Py_DECREF((*this)[i]);
    }
    void append(PyObject *o) {
        Py_INCREF(o);
        if (size_ < kInline) inline_[size_] = o;
        else more_.push_back(o);
        ++size_;
    }
    size_t size() const { return size_; }
    PyObject *operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

private:
    static constexpr size_t kInline = 8;
    PyObject *inline_[kInline];
    std::vector<PyObject *> more_;
    size_t size_ = 0;
};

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

void gather(PyObject *value, Found &found, Seen *seen);

inline bool scalar(PyObject *item) {
    PyTypeObject *tp = Py_TYPE(item);
    return tp == &PyUnicode_Type || tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyBool_Type ||
           item == Py_None;
}

// One item of a container: scalars are skipped without a lookup.
inline void gather_item(PyObject *item, Found &found, Seen *seen) {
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
void gather(PyObject *value, Found &found, Seen *seen) {
    int kind = kind_of(Py_TYPE(value));
    if (kind == CardKind) {
        found.append(value);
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

// The cards held in the public fields of `self` (not `self` itself), into `found`.
// Returns the value of a `name` field when the walk read one (borrowed from
// `name_value`), so that the caller need not read it again.
void nested(handle self, Found &found, object *name_value = nullptr) {
    object names = fields_of(Py_TYPE(self.ptr()));
    if (PyTuple_Check(names.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *key = PyTuple_GET_ITEM(names.ptr(), i);
            object value = attr(self, key);
            if (name_value && key == "name"_s.ptr()) *name_value = value;
            gather_item(value.ptr(), found, nullptr);
        }
        return;
    }
    // Not a dataclass: the public instance attributes, in assignment order
    // (private names and a child_loc map set on the card are left out).
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return;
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
        gather_item(PyTuple_GET_ITEM(pair, 1), found, nullptr);
    }
}

// The base's generate() of a dataclass card: every public field's value
// under its key, the very object, except that a card is sent as its own
// generate(), and a list, tuple or mapping holding anything but plain values
// is rebuilt by the Python module's render().
object generate_fields(handle self, PyTypeObject *tp, PyObject *pairs) {
    Py_ssize_t n = PyTuple_GET_SIZE(pairs);
    nb::dict data = sized_dict(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyTuple_GET_ITEM(pairs, i);
        object value = attr(self, PyTuple_GET_ITEM(pair, 0));
        if (!scalar(value.ptr())) {
            if (kind_of(Py_TYPE(value.ptr())) == CardKind) {
                value = call_method(value, "generate"_s);
            } else if (!only_scalars(value.ptr())) {
                object seen = nb::steal(PySet_New(nullptr));
                if (!seen.is_valid()) raise_current();
                PyObject *r = PyObject_CallFunctionObjArgs(g.render, value.ptr(), seen.ptr(), nullptr);
                if (!r) raise_current();
                value = nb::steal(r);
            }
        }
        set_item(data, PyTuple_GET_ITEM(pair, 1), value);
    }
    nb::dict out;
    object card = nb::steal(PyType_GetName(tp));
    if (!card.is_valid()) raise_current();
    set_item(out, "card"_s, card);
    set_item(out, "data"_s, data);
    return out;
}

// getattr(o, name, None)
inline object getattr_or_none(handle o, handle name) { return getattr_or(o, name, None); }

// getattr(self, "name", None) is not None
bool named(handle self) { return !getattr_or_none(self, "name"_s).is_none(); }

}  // namespace

QV_MODULE(m) {
    def("configure", "kind_of, fields_of, generator_of, render",
        [](object kind_of, object fields_of, object generator_of, object render) {
            g.kind_of = kind_of.release().ptr();
            g.fields_of = fields_of.release().ptr();
            g.generator_of = generator_of.release().ptr();
            g.render = render.release().ptr();
        },
        {.doc = "Take the walk rules of the card base (what a type's values hold, the field names a class "
                "is walked by, what a class is rendered by, and the renderer of field values holding cards)."});

    def("kind_of", "tp",
        [](handle tp) {
            if (!PyType_Check(tp.ptr())) raise(PyExc_TypeError, "expected a type, got %.200s", Py_TYPE(tp.ptr())->tp_name);
            return kind_of((PyTypeObject *)tp.ptr());
        },
        {.doc = "What values of the type tp may hold, by the card base's rules, remembered per type: "
                "0 nothing to look into, 1 a card, 2 a list or tuple, 3 a mapping.",
         .returns = "int"});

    def("camel_case", "name", [](handle name) { return camel(name); },
        {.doc = "Return the JSON key of a field or argument name: each underscore is dropped and the "
                "character after it upper-cased (use_loader -> useLoader, a_éb -> aÉb); "
                "the rest stays as it is (max_itemCount -> maxItemCount, sxMap -> sxMap), and "
                "underscores in front are dropped with nothing upper-cased (_private -> private).",
         .returns = "str"});

    def("generate", "self",
        [](handle self) {
            PyTypeObject *tp = Py_TYPE(self.ptr());
            object how = generator_of(tp);
            if (PyTuple_Check(how.ptr())) return generate_fields(self, tp, how.ptr());
            PyObject *r = PyObject_CallOneArg(how.ptr(), self.ptr());
            if (!r) raise_current();
            return nb::steal(r);
        },
        {.qualname = "Card.generate",
         .doc = "Return the card JSON object {\"card\": <class name>, \"data\": {...}}: every public "
                "dataclass field (not those named with a leading \"_\") under its camelCase key with the "
                "value it holds now (the very object), except that "
                "a card held in a field, also inside a list, tuple or mapping value, is sent as its own "
                "card JSON object. A card that is not a dataclass sends its public instance attributes.",
         .returns = "dict"});

    def("nested_cards", "obj",
        [](handle obj) {
            Found found;
            nested(obj, found);
            object out = nb::steal(PyList_New((Py_ssize_t)found.size()));
            if (!out.is_valid()) raise_current();
            for (size_t i = 0; i < found.size(); ++i) PyList_SET_ITEM(out.ptr(), i, Py_NewRef(found[i]));
            return out;
        },
        {.doc = "The cards held in the public fields of obj (not obj itself)."});

    nb::setattr(m, "children"_s, list_function("children",
        [](handle self, handle out) {
            Found found;
            object name;
            nested(self, found, &name);
            bool listed = name.is_valid() ? !name.is_none() : named(self);
            if (listed && PyList_Append(out.ptr(), self.ptr()) < 0) raise_current();
            // out.extend(card.children()) for each held card
            for (size_t i = 0; i < found.size(); ++i) extend_with_call(found[i], "children"_s, out, true);
        },
        {.qualname = "Card.children",
         .doc = "Return a new flat list of the addressable cards of this subtree.\n\n"
                "The card lists itself when its ``name`` is not None (an empty text counts); then "
                "follow the ``children()`` of every card held in its public fields, including cards inside "
                "lists, tuples and mapping values."}));

    def("child_loc", "root",
        [](handle root) {
            nb::dict loc;
            if (root.is_none()) return loc;
            nb::list cards;
            extend_with_call(root, "children"_s, cards, true);
            object it = nb::steal(PyObject_GetIter(cards.ptr()));
            if (!it.is_valid()) raise_current();
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                object card = nb::steal(raw);
                object name = getattr_or_none(card, "name"_s);
                if (name.is_none()) continue;
                object parse = getattr_or_none(card, "parse"_s);
                if (PyCallable_Check(parse.ptr())) set_item(loc, name, card);
            }
            if (PyErr_Occurred()) raise_current();
            return loc;
        },
        {.doc = "Form field name -> input card: the cards of root.children() with a name "
                "(not None) and a callable parse; a later card replaces an earlier one of the same name."});

    def("clear", "self",
        [](handle self) {
            Found found;
            nested(self, found);
            for (size_t i = 0; i < found.size(); ++i) call_method(found[i], "clear"_s);
        },
        {.qualname = "Card.clear", .doc = "Forget values: forwarded to every card held in the public fields."});
}
