// The navigation cards (top bar, side menu, bottom bar) wrap one content card
// in `fields` and send their links beside it. This header holds what they
// share: the record mixin, the link, content link and drop-down records, the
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
    object Mixin = attr(import("dataclasses_json"), "DataClassJsonMixin"_s);
    nb::setattr(m, "DataClassJsonMixin"_s, Mixin);
    if (json_alias) nb::setattr(m, "Json"_s, attr(import("dataclasses_json.core"), "Json"_s));
    return Mixin;
}

// ContentLink: a whole card in place of an address (id, content, align),
// whose to_dict (replacing the mixin's, installed by its decorator) is
// `to_dict(self)` returning the record's mapping, as `to_dict_doc` says.
template <typename F>
object define_content_link(handle Mixin, F to_dict, const char *to_dict_doc) {
    object ContentLink = Class("ContentLink", {nb::borrow(Mixin)})
                             .doc("An entry that shows a whole card, ``content``, in place of a link to an\n"
                                  "address, placed by ``align``.")
                             .field("id", "str")
                             .field("content", "Card")
                             .field("align", "str", nb::str("center"))
                             .dataclass(JsonCase::Camel);
    nb::setattr(ContentLink, "to_dict"_s,
                function(
                    "to_dict", "self, encode_json=False", [to_dict](handle self, handle) { return to_dict(self); },
                    {.qualname = "ContentLink.to_dict", .doc = to_dict_doc, .returns = "Dict[str, Json]"}));
    return ContentLink;
}

// DropDownOptions and DropDown, item records with camelCase keys.
inline void define_dropdowns(handle Mixin) {
    Class("DropDownOptions", {nb::borrow(Mixin)})
        .doc("Where a link's drop-down opens: shifted by ``shift_x`` and ``shift_y`` (CSS lengths),\n"
             "or following the pointer (``follow_cursor``).")
        .field("shift_x", "str")
        .field("shift_y", "str")
        .field("follow_cursor", "bool")
        .dataclass(JsonCase::Camel);
    Class("DropDown", {nb::borrow(Mixin)})
        .doc("A drop-down under a link: its ``options`` and its ``content``, a mapping whose entries\n"
             "it lists (an address as a link, a card JSON object drawn, else \"key: value\").")
        .field("options", "DropDownOptions")
        .field("content", "dict")
        .dataclass(JsonCase::Camel);
}

// What a bar's Link record holds besides id, href, active, title and
// alt_image_url, which every bar's has.
struct LinkShape {
    // The annotation of `align`, which the top bar's and the side menu's
    // records have together with image_url, count and dropdown; nullptr for
    // the bottom bar's shorter record, which has none of the four.
    const char *align;
    const char *sx;  // the annotation of `sx`; nullptr: no style (the side menu's)
    const char *doc;  // the record's docstring
};

// Link: an address in a bar, as a record with camelCase keys of the given
// shape. Each bar's module makes its own class: a record made for one bar is
// no instance of another's. After construction a title of None becomes the
// id (an empty title stays).
inline object define_link(handle Mixin, LinkShape shape) {
    Class link("Link", {nb::borrow(Mixin)});
    link.doc(shape.doc);
    link.field("id", "str").field("href", "str").field("active", "bool", False);
    if (shape.align) link.field("align", shape.align, nb::str("center"));
    link.field("title", "Optional[str]", None);
    if (shape.align) link.field("image_url", "Optional[str]", None);
    link.field("alt_image_url", "Optional[str]", None);
    if (shape.align) link.field("count", "Optional[int]", None).field("dropdown", "Optional[DropDown]", None);
    if (shape.sx) link.field("sx", shape.sx, new_dict());
    link.def("__post_init__", "self", [](handle self) {
        if (attr<"title">(self).is_none()) nb::setattr(self, "title"_s, attr<"id">(self));
    });
    return link.dataclass(JsonCase::Camel);
}

// Python: [link.to_dict() for link in self.links]
inline nb::list links_dicts(handle self) {
    nb::list out;
    for (handle link : attr<"links">(self)) out.append(call_method(link, "to_dict"_s));
    return out;
}

// add_link, clear() and set_output(data), which act on the wrapped card.
inline void define_wrapping(Class &cls, const char *add_link_params) {
    cls.def("add_link", add_link_params, [](handle self, handle link) {
        object links = attr<"links">(self);
        if (PyList_CheckExact(links.ptr())) {
            if (PyList_Append(links.ptr(), link.ptr()) < 0) raise_current();
        } else {
            links.attr("append"_s)(link);
        }
    }, {.doc = "Add ``link`` at the end of the bar's links."});
    cls.def("clear", "self", [](handle self) { call_method(attr<"fields">(self), "clear"_s); },
            {.doc = "Clear the values of the content card."});
    cls.def("set_output", "self, data", [](handle self, handle data) {
        attr<"fields">(self).attr("set_output"_s)(data);
    }, {.doc = "Hand ``data`` to the content card's ``set_output``."});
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
            for (handle link : attr<"links">(self)) set_item(out, attr(link, "id"_s), link);
            return out;
        },
        "Links by id (a new mapping on every read).");
    cls.def("__repr__", "self", [head = nb::str(card_name) + nb::str("(")](handle self) {
        object links = nb::repr(attr<"links">(self));
        object content = nb::repr(attr<"fields">(self));
        return head + links + nb::str("); ") + content;
    });
}

}  // namespace navlinks
