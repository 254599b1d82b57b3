// DrawerCard: a drawer that opens from an edge of the page, with a title and
// an icon, around one card.
#include <qv/qv.hpp>

using namespace qv;

QV_MODULE(m) {
    object typing = import("typing");
    object Card = import("quorvel.fields.card").attr("Card");
    m.attr("Card") = Card;
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Literal") = typing.attr("Literal");

    Class("DrawerCard", {Card})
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
            set_item(out, "content"_s, call_method(attr(self, "child"_s), "generate"_s));
            nb::dict data = sized_dict(7);
            for (handle key : {"name"_s, "title"_s, "icon"_s, "iconPosition"_s, "anchor"_s, "size"_s, "sx"_s})
                set_item(data, key, attr(self, key));
            set_item(out, "data"_s, data);
            return out;
        })
        .dataclass();
}
