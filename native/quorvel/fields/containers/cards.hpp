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
// type error for that concatenation. The result is built in one step.
inline object with_children(nb::list head, handle cards) {
    std::vector<object> lists;
    Py_ssize_t total = PyList_GET_SIZE(head.ptr());
    bool all_lists = true;
    auto add = [&](handle card) {
        object more = call_method(card, "children"_s);
        if (all_lists && PyList_CheckExact(more.ptr())) total += PyList_GET_SIZE(more.ptr());
        else all_lists = false;
        lists.push_back(std::move(more));
    };
    if (PyList_CheckExact(cards.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cards.ptr()); ++i) add(nb::borrow(PyList_GET_ITEM(cards.ptr(), i)));
    } else {
        for (handle card : cards) add(card);
    }
    if (!all_lists) {
        object out = head;
        for (object &more : lists) out = out + more;
        return out;
    }
    object out = nb::steal(PyList_New(total));
    if (!out.is_valid()) raise_current();
    Py_ssize_t at = 0;
    auto copy = [&](PyObject *list) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list); i < n; ++i)
            PyList_SET_ITEM(out.ptr(), at++, Py_NewRef(PyList_GET_ITEM(list, i)));
    };
    copy(head.ptr());
    for (object &more : lists) copy(more.ptr());
    return out;
}

// `head` followed by the children() list of one contained card.
inline object with_children_of(nb::list head, handle card) {
    object more = call_method(card, "children"_s);
    if (!PyList_CheckExact(more.ptr())) return object(head) + more;
    Py_ssize_t n = PyList_GET_SIZE(head.ptr()), m = PyList_GET_SIZE(more.ptr());
    object out = nb::steal(PyList_New(n + m));
    if (!out.is_valid()) raise_current();
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, Py_NewRef(PyList_GET_ITEM(head.ptr(), i)));
    for (Py_ssize_t i = 0; i < m; ++i) PyList_SET_ITEM(out.ptr(), n + i, Py_NewRef(PyList_GET_ITEM(more.ptr(), i)));
    return out;
}

// `[self] + card.children()` when `listed`, else `[] + card.children()`: a
// new list, built in one step.
inline object listed_with_children_of(handle self, bool listed, handle card) {
    object more = call_method(card, "children"_s);
    if (!PyList_CheckExact(more.ptr())) {
        nb::list head;
        if (listed) head.append(self);
        return object(head) + more;
    }
    Py_ssize_t n = listed ? 1 : 0, m = PyList_GET_SIZE(more.ptr());
    object out = nb::steal(PyList_New(n + m));
    if (!out.is_valid()) raise_current();
    if (listed) PyList_SET_ITEM(out.ptr(), 0, Py_NewRef(self.ptr()));
    for (Py_ssize_t i = 0; i < m; ++i) PyList_SET_ITEM(out.ptr(), n + i, Py_NewRef(PyList_GET_ITEM(more.ptr(), i)));
    return out;
}

// The head list of the self-listing rules.
inline nb::list itself(handle self) {
    nb::list head;
    head.append(self);
    return head;
}
inline nb::list itself_if(handle self, bool listed) { return listed ? itself(self) : nb::list(); }

}  // namespace cards
