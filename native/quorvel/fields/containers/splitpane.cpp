// SplitpaneCard: a box divided into an upper and a lower part, one card each;
// both parts travel inside "data".
#include <qv/qv.hpp>

using namespace qv;

QV_MODULE(m) {
    object Card = import("quorvel.fields.card").attr("Card");
    m.attr("Card") = Card;

    Class("SplitpaneCard", {Card})
        .field("name", "str")
        .field("upperContent", "Card")
        .field("bottomContent", "Card")
        .field("sx", "dict", new_dict())
        .def("generate", "self", [](object self) {
            nb::dict out;
            out["card"_s] = "SplitpaneCard"_s;
            nb::dict data;
            data["name"_s] = self.attr("name"_s);
            data["upperContent"_s] = self.attr("upperContent"_s).attr("generate"_s)();
            data["bottomContent"_s] = self.attr("bottomContent"_s).attr("generate"_s)();
            data["sx"_s] = self.attr("sx"_s);
            out["data"_s] = data;
            return out;
        })
        .dataclass();
}
