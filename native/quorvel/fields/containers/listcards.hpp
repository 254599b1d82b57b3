// The list containers (sequence, carousel): an ordered list of cards in
// `fields`, sent as the "content" array, with the list operations of the list
// they hold.
#pragma once
#include <qv/qv.hpp>

#include <functional>

#include "cards.hpp"

namespace listcards {

using namespace qv;

// Adds insert/append/extend, indexing, generate(), children() (rule: listed
// when `name` is not None), clear() and the text form `label([...])`.
// `fill_data(self, data)` writes the card's "data" keys.
inline void define(Class &cls, const char *card_name, const char *label, std::function<void(handle, nb::dict &)> fill_data) {
    object card = nb::str(card_name);

    cls.def("insert", "self, i, f: Card", [](object self, object i, object f) {
        self.attr("fields"_s).attr("insert")(i, f);
    });
    cls.def("append", "self, f: Card", [](object self, object f) {
        object fields = self.attr("fields"_s);
        if (PyList_CheckExact(fields.ptr())) {
            if (PyList_Append(fields.ptr(), f.ptr()) < 0) raise_current();
        } else {
            fields.attr("append")(f);
        }
    });
    cls.def("extend", "self, fs: List[Card]", [](object self, object fs) { self.attr("fields"_s).attr("extend")(fs); });
    cls.def("__getitem__", "self, index", [](object self, object index) {
        return object(self.attr("fields"_s)[index]);
    });
    cls.def("__setitem__", "self, index, new_field: Card", [](object self, object index, object new_field) {
        self.attr("fields"_s)[index] = new_field;
    });

    cls.def("generate", "self", [card, fill_data](object self) {
        nb::dict out;
        out["card"_s] = card;
        nb::list content;
        for (handle f : self.attr("fields"_s)) content.append(f.attr("generate"_s)());
        out["content"_s] = content;
        nb::dict data;
        fill_data(self, data);
        out["data"_s] = data;
        return out;
    });
    cls.def("children", "self", [](object self) {
        nb::list head = cards::itself_if(self, !self.attr("name"_s).is_none());
        return cards::with_children(head, self.attr("fields"_s));
    });
    cls.def("clear", "self", [](object self) {
        for (handle f : self.attr("fields"_s)) f.attr("clear"_s)();
    });
    cls.def("__repr__", "self", [label = nb::str(label)](object self) {
        nb::list texts;
        for (handle f : self.attr("fields"_s)) texts.append(nb::repr(f));
        object inner = nb::str(",\n").attr("join")(texts);
        return nb::str("{}([{}])").format(label, inner);
    });
}

}  // namespace listcards
