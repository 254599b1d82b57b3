// The family of single-child wrapper cards: one child under "content", a few
// properties under "data", listed when named, clear() passed to the child.
#pragma once
#include <qv/qv.hpp>

#include "cards.hpp"

#include <string>
#include <vector>

namespace wrapper {

using namespace qv;

inline void define(Class &cls, const char *card_name, const char *repr_format, std::vector<const char *> keys) {
    struct Key {
        object attr;  // field name
        object key;   // "data" key
        detail::AttrSite site;
    };
    auto data_keys = std::make_shared<std::vector<Key>>();
    for (const char *k : keys) {
        object attr = nb::steal(PyUnicode_InternFromString(k));
        data_keys->push_back({attr, camel(attr)});
    }
    object card = nb::str(card_name);
    std::string fmt = repr_format;

    cls.def("generate", "self", [card, data_keys](handle self) {
        nb::dict out;
        set_item(out, "card"_s, card);
        object child = attr<"child">(self);
        set_item(out, "content"_s, call_method(child, "generate"_s));
        nb::dict data = sized_dict(Py_ssize_t(data_keys->size()));
        for (auto &k : *data_keys) set_item(data, k.key, attr(self, k.attr, k.site));
        set_item(out, "data"_s, data);
        return out;
    });
    cls.def_list("children", [](handle self, handle out) {
        if (!attr<"name">(self).is_none()) cards::append(out, self);
        cards::children_of(out, attr<"child">(self));
    });
    cls.def("clear", "self", [](handle self) { call_method(attr(self, "child"_s), "clear"_s); });
    // The child's text is kept as a Python str: it may hold any code point.
    size_t at = fmt.find("%s");
    nb::str before(fmt.substr(0, at).c_str()), after(fmt.substr(at + 2).c_str());
    cls.def("__repr__", "self", [before, after](object self) {
        return before + nb::repr(self.attr("child"_s)) + after;
    });
}

}  // namespace wrapper
