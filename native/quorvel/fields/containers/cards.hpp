// Helpers shared by the card families: the names their field annotations
// use, the "data" of a card JSON object, the flat children() list of a
// container, and the input cards' refusal of a posted value.
#pragma once
#include <qv/qv.hpp>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace cards {

using namespace qv;

// from typing import <names>, into the module whose body runs: the names
// that its annotation texts use, so that they resolve there
// (typing.get_type_hints, the dataclass tooling).
inline void import_typing(std::initializer_list<const char *> names) {
    object typing = import("typing");
    handle m = this_module();
    for (const char *n : names) {
        object name = nb::str(n);
        nb::setattr(m, name, attr(typing, name));
    }
}

// The Card base, also set on the module, with the typing names of
// import_typing().
inline object import_card(std::initializer_list<const char *> typing_names) {
    object Card = attr(import("quorvel.fields.card"), "Card"_s);
    nb::setattr(this_module(), "Card"_s, Card);
    import_typing(typing_names);
    return Card;
}

// The "data" of a card JSON object: fields sent under their camelCase keys.
struct DataKey {
    object attr;  // field name
    object key;   // "data" key
    detail::AttrSite site;
};
using DataKeys = std::shared_ptr<std::vector<DataKey>>;

inline DataKeys data_keys(const std::vector<const char *> &fields) {
    auto out = std::make_shared<std::vector<DataKey>>();
    for (const char *f : fields) {
        object attr = nb::steal(PyUnicode_InternFromString(f));
        out->push_back({attr, camel(attr)});
    }
    return out;
}

// {camel(f): self.f for f in fields}, each read right before it is stored.
inline nb::dict data_of(handle self, const DataKeys &keys) {
    nb::dict data = sized_dict(Py_ssize_t(keys->size()));
    for (auto &k : *keys) set_item(data, k.key, attr(self, k.attr, k.site));
    return data;
}

// The keys as a docstring lists them: "name", "url", "sx".
inline std::string quoted(const DataKeys &keys) {
    std::string out;
    for (auto &k : *keys) {
        if (!out.empty()) out += ", ";
        out += '"';
        out += utf8(k.key);
        out += '"';
    }
    return out;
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

// An input card refuses a posted value that it cannot take (text where a file
// belongs, a line that is no number, JSON that does not decode) with its
// error marked as quorvel.fields.inputs.base.InvalidFormValue: the client's
// fault, which the server answers with status 400.

// raise InvalidFormValue.mark(error, card.name)
[[noreturn]] inline void refuse_value(handle card, handle error) {
    object mark = attr(attr(import("quorvel.fields.inputs.base"), "InvalidFormValue"_s), "mark"_s);
    raise_exception(mark(error, getattr_or(card, "name"_s, None)));
}

// body(), an error of one of `kinds` that it raises refused as the posted
// value's fault; any other error passes unchanged.
template <typename F>
decltype(auto) reading_value(handle card, std::initializer_list<handle> kinds, F &&body) {
    try {
        return body();
    } catch (nb::python_error &e) {
        for (handle kind : kinds)
            if (e.matches(kind)) refuse_value(card, e.value());
        throw;
    }
}

}  // namespace cards
