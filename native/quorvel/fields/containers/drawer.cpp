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
        .def("generate", "self", [](object self) {
            nb::dict out;
            out["card"_s] = "DrawerCard"_s;
            out["content"_s] = self.attr("child"_s).attr("generate"_s)();
            nb::dict data;
            data["name"_s] = self.attr("name"_s);
            data["title"_s] = self.attr("title"_s);
            data["icon"_s] = self.attr("icon"_s);
            data["iconPosition"_s] = self.attr("iconPosition"_s);
            data["anchor"_s] = self.attr("anchor"_s);
            data["size"_s] = self.attr("size"_s);
            data["sx"_s] = self.attr("sx"_s);
            out["data"_s] = data;
            return out;
        })
        .dataclass();
}
