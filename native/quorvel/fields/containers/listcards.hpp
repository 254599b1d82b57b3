// The list containers (sequence, carousel): an ordered list of cards in
// `fields`, sent as the "content" array, with the list operations of the list
// they hold.
#pragma once
#include <qv/qv.hpp>

#include "cards.hpp"

namespace listcards {

using namespace qv;

// Adds insert/append/extend, indexing, generate() (the fields `data` sent
// under their camelCase keys), children() (rule: listed when `name` is not
// None), clear() and the text form `label([...])`.
inline void define(Class &cls, const char *card_name, const char *label, const std::vector<const char *> &data) {
    // Made once per container class and captured by the generate lambda, so each rendering reuses
    // the same Python string.
    object card = nb::str(card_name);
    // Worked out once, then used for both the documentation text and the rendering, so the two
    // name the same keys.
    cards::DataKeys data_keys = cards::data_keys(data);
    std::string generate_doc = "The card JSON object: {\"card\": \"";
    generate_doc += card_name;
    generate_doc += "\", \"content\": [the object of each card\nin ``fields``], \"data\": {";
    generate_doc += cards::quoted(data_keys);
    generate_doc += "}}.";

    // With a plain list the usual list rules hold: a negative position counts from the end, and
    // one past the end appends. Inserting at 99 into two cards puts the new one last.
    cls.def("insert", "self, i, f: Card", [](object self, object i, object f) {
        attr<"fields">(self).attr("insert"_s)(i, f);
    }, {.doc = "Insert the card ``f`` into ``fields`` before position ``i``."});
    cls.def("append", "self, f: Card", [](object self, object f) {
        object fields = attr<"fields">(self);
        // The exact check limits the direct C call to plain lists. A list subclass goes through
        // its own append method, which it may have overridden.
        if (PyList_CheckExact(fields.ptr())) {
            if (PyList_Append(fields.ptr(), f.ptr()) < 0) raise_current();
        } else {
            fields.attr("append"_s)(f);
        }
    }, {.doc = "Add the card ``f`` at the end of ``fields``."});
    cls.def("extend", "self, fs: List[Card]",
            [](object self, object fs) { attr<"fields">(self).attr("extend"_s)(fs); },
            {.doc = "Add the cards ``fs`` at the end of ``fields``, in order."});
    // The index goes to the held list unchanged, so -1 gives the last card, a slice gives a list,
    // and a position out of range raises IndexError.
    cls.def("__getitem__", "self, index", [](object self, object index) {
        return object(attr<"fields">(self)[index]);
    });
    cls.def("__setitem__", "self, index, new_field: Card", [](object self, object index, object new_field) {
        attr<"fields">(self)[index] = new_field;
    });

    cls.def("generate", "self", [card, data_keys](object self) {
        nb::dict out;
        set_item(out, "card"_s, card);
        object fields = attr<"fields">(self);
        nb::list content;
        if (PyList_CheckExact(fields.ptr())) {
            // one step: the list's own length, read again on each turn
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()); ++i) {
                // Holds its own reference while generate() runs. That call may run Python code
                // that takes the card out of the list, which could otherwise free it in mid-use.
                object f = nb::borrow(PyList_GET_ITEM(fields.ptr(), i));
                object rendered = call_method(f, "generate"_s);
                // PyList_Append takes its own reference, so rendered can release its one at the
                // end of the turn.
                if (PyList_Append(content.ptr(), rendered.ptr()) < 0) raise_current();
            }
        } else {
            // Anything other than an exact list is walked by the iterator protocol, so a subclass
            // with its own iteration is respected.
            for (handle f : fields) content.append(call_method(f, "generate"_s));
        }
        set_item(out, "content"_s, content);
        set_item(out, "data"_s, cards::data_of(self, data_keys));
        return out;
    }, {.doc = generate_doc.c_str()});
    cls.def_list("children", [](handle self, handle out) {
        // A card named "" is listed, since only None counts as unnamed. The held cards follow in
        // either case.
        if (!attr<"name">(self).is_none()) cards::append(out, self);
        cards::children_of_each(out, attr<"fields">(self));
    }, {.doc = "The card itself when its ``name`` is not None, then the ``children()`` of each card in\n"
               "``fields``, in order."});
    cls.def("clear", "self", [](handle self) {
        // The cards stay in the list; only their own clear() is called, so a container nested in
        // this one clears its cards in turn.
        for (handle f : attr<"fields">(self)) call_method(f, "clear"_s);
    }, {.doc = "Clear the values of every card in ``fields``."});
    cls.def("__repr__", "self", [label = nb::str(label)](object self) {
        nb::list texts;
        for (handle f : attr<"fields">(self)) texts.append(nb::repr(f));
        // Two cards with the texts A and B under the label Sequence give "Sequence([A,", a line
        // break, then "B])". An empty list gives "Sequence([])".
        object inner = nb::str(",\n").attr("join"_s)(texts);
        return nb::str("{}([{}])").format(label, inner);
    });
}

}  // namespace listcards
