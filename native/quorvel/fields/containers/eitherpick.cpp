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
            nb::setattr(self, "variant"_s, variant);
        })
        .def("__getitem__", "self, variant: str",
             [](object self, object variant) { return object(attr<"fields">(self)[variant]); },
             {.returns = "Card"})
        .def("__setitem__", "self, variant, new_field: Card",
             [](object self, object variant, object new_field) { attr<"fields">(self)[variant] = new_field; })
        .def("generate", "self",
             [](object self) {
                 object fields = attr<"fields">(self);
                 object chosen = fields[attr<"variant">(self)];
                 return call_method(chosen, "generate"_s);
             })
        // Every alternative's cards, shown or not; never the card itself.
        .def_list("children",
                  [](handle self, handle out) {
                      cards::children_of_each(out, call_method(attr<"fields">(self), "values"_s));
                  })
        .def("clear", "self",
             [](object self) {
                 for (handle card : call_method(attr<"fields">(self), "values"_s)) call_method(card, "clear"_s);
             })
        .dataclass();
}
