// The navigation cards (top bar, side menu, bottom bar) wrap one content card
// in `fields` and send their links beside it. This header holds what they
// share: the record mixin, the content link and drop-down records, the title rule of the link records, the
// `link` lookup, add_link, the content protocol passed on to the wrapped card
// and the text form "<Card>(<links>); <content>".
#pragma once
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

namespace navlinks {

using namespace qv;

// The record-to-JSON mixin of the link records, published on the module as
// DataClassJsonMixin (and its Json alias, with `json_alias`).
inline object record_mixin(nb::module_ &m, bool json_alias) {
    object Mixin = import("dataclasses_json").attr("DataClassJsonMixin");
    m.attr("DataClassJsonMixin") = Mixin;
    if (json_alias) m.attr("Json") = import("dataclasses_json.core").attr("Json");
    return Mixin;
}

// ContentLink: a whole card in place of an address (id, content, align),
// whose to_dict (replacing the mixin's, installed by its decorator) is
// `to_dict(self)` returning the record's mapping.
template <typename F>
object define_content_link(handle Mixin, F to_dict) {
    object ContentLink = Class("ContentLink", {nb::borrow(Mixin)})
                             .field("id", "str")
                             .field("content", "Card")
                             .field("align", "str", nb::str("center"))
                             .dataclass(JsonCase::Camel);
    nb::setattr(ContentLink, "to_dict",
                function(
                    "to_dict", "self, encode_json=False", [to_dict](handle self, handle) { return to_dict(self); },
                    {.qualname = "ContentLink.to_dict", .returns = "Dict[str, Json]"}));
    return ContentLink;
}

// DropDownOptions and DropDown, item records with camelCase keys.
inline void define_dropdowns(handle Mixin) {
    Class("DropDownOptions", {nb::borrow(Mixin)})
        .field("shift_x", "str")
        .field("shift_y", "str")
        .field("follow_cursor", "bool")
        .dataclass(JsonCase::Camel);
    Class("DropDown", {nb::borrow(Mixin)})
        .field("options", "DropDownOptions")
        .field("content", "dict")
        .dataclass(JsonCase::Camel);
}

// After construction a title of None becomes the id (an empty title stays).
inline Class &title_from_id(Class &link) {
    return link.def("__post_init__", "self", [](handle self) {
        if (attr(self, "title"_s).is_none()) nb::setattr(self, "title"_s, attr(self, "id"_s));
    });
}

// Python: [link.to_dict() for link in self.links]
inline nb::list links_dicts(handle self) {
    nb::list out;
    for (handle link : attr(self, "links"_s)) out.append(call_method(link, "to_dict"_s));
    return out;
}

// add_link, clear() and set_output(data), which act on the wrapped card.
inline void define_wrapping(Class &cls, const char *add_link_params) {
    cls.def("add_link", add_link_params, [](handle self, handle link) {
        object links = attr(self, "links"_s);
        if (PyList_CheckExact(links.ptr())) {
            if (PyList_Append(links.ptr(), link.ptr()) < 0) raise_current();
        } else {
            links.attr("append")(link);
        }
    });
    cls.def("clear", "self", [](handle self) { call_method(attr(self, "fields"_s), "clear"_s); });
    cls.def("set_output", "self, data", [](handle self, handle data) {
        attr(self, "fields"_s).attr("set_output"_s)(data);
    });
}

// The `link` lookup and the text form "<Card>(<links>); <content>" of the top
// bar and the side menu.
inline void define_lookup_and_text(Class &cls, const char *card_name) {
    cls.property(
        "link",
        [](handle self) {
            // {link.id: link for link in self.links}: a later equal id
            // replaces the value, the key keeps its first place
            nb::dict out;
            for (handle link : attr(self, "links"_s)) set_item(out, attr(link, "id"_s), link);
            return out;
        },
        "Links by id (a new mapping on every read).");
    cls.def("__repr__", "self", [head = nb::str(card_name) + nb::str("(")](handle self) {
        object links = nb::repr(attr(self, "links"_s));
        object content = nb::repr(attr(self, "fields"_s));
        return head + links + nb::str("); ") + content;
    });
}

}  // namespace navlinks
