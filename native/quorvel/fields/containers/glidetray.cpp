// GlidetrayCard: a box docked at a side of the page that opens and closes,
// holding one card.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Any", "Dict", "Literal", "Optional"});

    // {"start": "50%"}, new for each card
    object default_anchor = function("default_anchor", "", []() {
        nb::dict anchor;
        anchor["start"_s] = nb::str("50%");
        return anchor;
    });

    Class("GlidetrayCard", {Card})
        .field("fields", "Card")
        .field("default_side", "Literal['left', 'right', 'top', 'bottom']", nb::str("left"))
        .field("default_anchor", "Dict[Literal['start', 'end'], Any]", factory(default_anchor))
        .field("padding", "Optional[str | int]", nb::int_(0))
        .field("closed_icon_url", "Optional[str]", None)
        .field("opened_icon_url", "Optional[str]", None)
        .field("sx", "Dict[str, Any]", new_dict())
        .field("name", "Optional[str]", None)
        .def("generate", "self",
             [](object self) {
                 nb::dict out;
                 out["card"_s] = "GlidetrayCard"_s;
                 out["content"_s] = self.attr("fields"_s).attr("generate"_s)();
                 nb::dict data;
                 data["name"_s] = self.attr("name"_s);
                 data["padding"_s] = self.attr("padding"_s);
                 data["closedIconUrl"_s] = self.attr("closed_icon_url"_s);
                 data["openedIconUrl"_s] = self.attr("opened_icon_url"_s);
                 data["defaultSide"_s] = self.attr("default_side"_s);
                 data["defaultAnchor"_s] = self.attr("default_anchor"_s);
                 data["sx"_s] = self.attr("sx"_s);
                 out["data"_s] = data;
                 return out;
             })
        // Listed only under a non-empty name.
        .def_list("children",
             [](handle self, handle out) {
                 if (truth(self.attr("name"_s))) cards::append(out, self);
                 cards::children_of(out, self.attr("fields"_s));
             })
        .dataclass();
}
