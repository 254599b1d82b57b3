// EitherpickCard: alternative cards under variant names, of which the selected
// one is shown; the card sends that card's own object and nothing of its own.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

// Builds a card that keeps several alternatives in a dictionary and a separate name for the
// current one. Rendering looks that name up at the time of the call, whereas listing and clearing
// go through the alternatives without regard to it. Values in hidden alternatives therefore take
// part in both.
QV_MODULE(m) {
    m.doc() = "``EitherpickCard``: one of several alternative cards, chosen by name.";
    object Card = cards::import_card({"Dict"});

    Class("EitherpickCard", {Card})
        .doc("Alternative cards under variant names (``fields``), of which the one named by\n"
             "``variant`` is shown; ``card[variant]`` reads and sets an alternative.")
        .field("fields", "Dict[str, Card]")
        .field("variant", "str")
        .def("choose_variant", "self, variant: str", [](object self, object variant) {
            // A wrong name is accepted here and shows up later, as the KeyError of generate. This
            // allows a variant to be chosen before its card is added through __setitem__.
            nb::setattr(self, "variant"_s, variant);
        }, {.doc = "Show the alternative named ``variant`` from now on (not checked against ``fields``)."})
        .def("__getitem__", "self, variant: str",
             [](object self, object variant) { return object(attr<"fields">(self)[variant]); },
             {.returns = "Card"})
        .def("__setitem__", "self, variant, new_field: Card",
             [](object self, object variant, object new_field) { attr<"fields">(self)[variant] = new_field; })
        .def("generate", "self",
             [](object self) {
                 object fields = attr<"fields">(self);
                 // With fields {"a": A, "b": B} and variant "b" this picks B, and the result is
                 // exactly what B.generate() returns, without the variant name.
                 object chosen = fields[attr<"variant">(self)];
                 return call_method(chosen, "generate"_s);
             }, {.doc = "The card JSON object of the chosen alternative itself; the card adds nothing of its own.\n\n"
                        "Raises KeyError when ``variant`` names no alternative."})
        // Every alternative's cards, shown or not; never the card itself.
        .def_list("children",
                  [](handle self, handle out) {
                      // values() of a dict is a view and not a list, so the helper iterates it
                      // directly. Adding or removing an alternative during the walk makes Python
                      // raise RuntimeError.
                      cards::children_of_each(out, call_method(attr<"fields">(self), "values"_s));
                  }, {.doc = "The ``children()`` of every alternative, shown or not, in ``fields`` order; never the\n"
                             "card itself."})
        .def("clear", "self",
             [](object self) {
                 // The selected variant stays as it is. If one card's clear raises, the loop ends
                 // there and the alternatives after it keep their values.
                 for (handle card : call_method(attr<"fields">(self), "values"_s)) call_method(card, "clear"_s);
             }, {.doc = "Clear the values of every alternative."})
        .dataclass();
}
