// EitherpickCard: alternative cards under variant names, of which the selected
// one is shown; the card sends that card's own object and nothing of its own.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Dict"});

    Class("EitherpickCard", {Card})
        .field("fields", "Dict[str, Card]")
        .field("variant", "str")
        .def("choose_variant", "self, variant: str", [](object self, object variant) {
            self.attr("variant"_s) = variant;
        })
        .def("__getitem__", "self, variant: str",
             [](object self, object variant) { return object(self.attr("fields"_s)[variant]); },
             {.returns = "Card"})
        .def("__setitem__", "self, variant, new_field: Card",
             [](object self, object variant, object new_field) { self.attr("fields"_s)[variant] = new_field; })
        .def("generate", "self",
             [](object self) {
                 object fields = self.attr("fields"_s);
                 object chosen = fields[self.attr("variant"_s)];
                 return chosen.attr("generate"_s)();
             })
        // Every alternative's cards, shown or not; never the card itself.
        .def_list("children",
                  [](handle self, handle out) { cards::children_of_each(out, self.attr("fields"_s).attr("values")()); })
        .def("clear", "self",
             [](object self) {
                 for (handle card : self.attr("fields"_s).attr("values")()) card.attr("clear"_s)();
             })
        .dataclass();
}
