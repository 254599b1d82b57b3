// The family of single-child wrapper cards: one child under "content", a few
// properties under "data", listed when named, clear() passed to the child.
#pragma once
#include <qv/qv.hpp>

#include "cards.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrapper {

using namespace qv;

// The text form "Box(%s)" around the child's repr, as the text before and
// after its one %s. A format without it (or with any other %) is refused with
// a ValueError, so a card class with a wrong text form is never made.
inline std::pair<nb::str, nb::str> repr_parts(const char *card_name, const char *repr_format) {
    std::string_view fmt(repr_format);
    size_t at = fmt.find("%s");
    if (at == fmt.npos || fmt.find('%') != at || fmt.find('%', at + 2) != fmt.npos)
        raise(PyExc_ValueError, "%s: the text form '%s' must hold one %%s, for the child's repr, and no other %%",
              card_name, repr_format);
    // The child's text is kept as a Python str: it may hold any code point.
    return {nb::str(fmt.data(), at), nb::str(fmt.data() + at + 2, fmt.size() - at - 2)};
}

inline void define(Class &cls, const char *card_name, const char *repr_format, std::vector<const char *> keys) {
    auto [before, after] = repr_parts(card_name, repr_format);
    cards::DataKeys data_keys = cards::data_keys(keys);
    object card = nb::str(card_name);

    // {"card": "BoxCard", "content": ..., "data": {"name", "url", "sx"}}
    std::string generate_doc = "The card JSON object: {\"card\": \"";
    generate_doc += card_name;
    generate_doc += "\", \"content\": the child's object,\n\"data\": {";
    generate_doc += cards::quoted(data_keys);
    generate_doc += "}}.";

    cls.def("generate", "self", [card, data_keys](handle self) {
        nb::dict out;
        set_item(out, "card"_s, card);
        object child = attr<"child">(self);
        set_item(out, "content"_s, call_method(child, "generate"_s));
        set_item(out, "data"_s, cards::data_of(self, data_keys));
        return out;
    }, {.doc = generate_doc.c_str()});
    cls.def_list("children", [](handle self, handle out) {
        if (!attr<"name">(self).is_none()) cards::append(out, self);
        cards::children_of(out, attr<"child">(self));
    }, {.doc = "The card itself when its ``name`` is not None, then the child's ``children()``."});
    cls.def("clear", "self", [](handle self) { call_method(attr<"child">(self), "clear"_s); },
            {.doc = "Clear the child's values."});
    cls.def("__repr__", "self", [before = before, after = after](object self) {
        return before + nb::repr(attr<"child">(self)) + after;
    });
}

}  // namespace wrapper
