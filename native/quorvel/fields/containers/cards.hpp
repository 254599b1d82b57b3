// Helpers shared by the container cards: the names their field annotations
// use, and the flat children() list of a container.
#pragma once
#include <qv/qv.hpp>

#include <initializer_list>

namespace cards {

using namespace qv;

// The Card base, also set on the module together with the typing names that
// the module's annotation texts use, so that they resolve there
// (typing.get_type_hints, the dataclass tooling).
inline object import_card(std::initializer_list<const char *> typing_names) {
    object Card = import("quorvel.fields.card").attr("Card");
    object typing = import("typing");
    handle m = this_module();
    nb::setattr(m, "Card", Card);
    for (const char *n : typing_names) nb::setattr(m, n, typing.attr(n));
    return Card;
}

// children() of container cards, written as `into(self, out)` bodies (see
// Class::def_list): each appends to the one list of the whole walk.

// out.append(self)
inline void append(handle out, handle self) {
    if (PyList_Append(out.ptr(), self.ptr()) < 0) raise_current();
}

// The children() list of `card` appended to `out`, as `out + card.children()`
// reads it.
inline void children_of(handle out, handle card) { extend_with_call(card, "children"_s, out); }

// The children() lists of `cards` (any iterable of cards) appended in order.
inline void children_of_each(handle out, handle cards) {
    if (PyList_CheckExact(cards.ptr())) {
        // the list's own length, read again on each turn
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cards.ptr()); ++i) {
            object card = nb::borrow(PyList_GET_ITEM(cards.ptr(), i));
            children_of(out, card);
        }
    } else {
        for (handle card : cards) children_of(out, card);
    }
}

}  // namespace cards
