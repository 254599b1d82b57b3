// Helpers shared by the container cards: the names their field annotations
// use, and the flat children() list of a container.
#pragma once
#include <qv/qv.hpp>

#include <initializer_list>
#include <vector>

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

// `head` followed by the children() lists of `cards` (any iterable of cards),
// in order. The lists are collected first, then concatenated as `list + list`
// is: a card whose children() is not a list fails with the interpreter's
// type error for that concatenation.
inline object with_children(nb::list head, handle cards) {
    std::vector<object> lists;
    for (handle card : cards) lists.push_back(card.attr("children"_s)());
    object out = head;
    for (object &more : lists) {
        if (PyList_CheckExact(out.ptr()) && PyList_CheckExact(more.ptr())) {
            // `out` is a list made here: extend it in place
            if (PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, more.ptr()) < 0) raise_current();
        } else {
            out = out + more;
        }
    }
    return out;
}

// `head` followed by the children() list of one contained card.
inline object with_children_of(nb::list head, handle card) {
    object more = card.attr("children"_s)();
    return object(head) + more;
}

// The head list of the self-listing rules.
inline nb::list itself(handle self) {
    nb::list head;
    head.append(self);
    return head;
}
inline nb::list itself_if(handle self, bool listed) { return listed ? itself(self) : nb::list(); }

// Python's truth value of `value` (`bool(value)`).
inline bool truth(handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

}  // namespace cards
