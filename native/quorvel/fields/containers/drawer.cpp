// DrawerCard: a drawer that opens from an edge of the page, with a title and
// an icon, around one card.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

// Builds DrawerCard with a rendering method of its own. That method asks the child for its object,
// places it under "content", and puts the drawer's own settings beside it under "data". Nothing is
// stored on the card while rendering, so it can be repeated.
QV_MODULE(m) {
    m.doc() = "``DrawerCard``: a drawer that opens from an edge of the page.";
    object Card = cards::import_card({"Optional", "Literal"});

    // name and child have no default and therefore stand first: a dataclass refuses a field
    // without a default after one that has it.
    Class("DrawerCard", {Card})
        .doc("A drawer around one card, ``child``, opened from the ``anchor`` edge of the page by a\n"
             "button showing ``title`` and ``icon`` (at ``iconPosition``); ``size`` is \"sm\", \"md\" or\n"
             "\"lg\", ``sx`` styles it.")
        .field("name", "str")
        .field("child", "Card")
        .field("title", "Optional[str]", None)
        .field("icon", "Optional[str]", None)
        .field("iconPosition", "Literal['start', 'end']", nb::str("start"))
        .field("anchor", "Literal['left', 'right', 'top', 'bottom']", nb::str("left"))
        .field("size", "Literal['sm', 'md', 'lg']", nb::str("md"))
        .field("sx", "dict", new_dict())
        .def("generate", "self", [](handle self) {
            nb::dict out;
            set_item(out, "card"_s, "DrawerCard"_s);
            // The child's object is nested whole. A child without a generate method, None for
            // instance, raises AttributeError here.
            set_item(out, "content"_s, call_method(attr<"child">(self), "generate"_s));
            // Seven is the number of keys stored below; keep the two in step when a setting is
            // added or removed.
            nb::dict data = sized_dict(7);
            set_item(data, "name"_s, attr<"name">(self));
            set_item(data, "title"_s, attr<"title">(self));
            set_item(data, "icon"_s, attr<"icon">(self));
            // This field is already camelCase in Python, so attribute and key are spelled alike.
            set_item(data, "iconPosition"_s, attr<"iconPosition">(self));
            set_item(data, "anchor"_s, attr<"anchor">(self));
            set_item(data, "size"_s, attr<"size">(self));
            set_item(data, "sx"_s, attr<"sx">(self));
            set_item(out, "data"_s, data);
            return out;
        }, {.doc = "The card JSON object: {\"card\": \"DrawerCard\", \"content\": the child's object, \"data\":\n"
                   "{\"name\", \"title\", \"icon\", \"iconPosition\", \"anchor\", \"size\", \"sx\"}}."})
        .dataclass();
}
