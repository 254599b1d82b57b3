// GlidetrayCard: a box docked at a side of the page that opens and closes,
// holding one card.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

// The default anchor function has to exist before the class chain, which passes it to factory().
// As in the other containers, dataclass() comes after the fields and methods.
QV_MODULE(m) {
    m.doc() = "``GlidetrayCard``: a box docked at a side of the page that opens and closes.";
    object Card = cards::import_card({"Any", "Dict", "Literal", "Optional"});

    // {"start": "50%"}, new for each card
    object default_anchor = function("default_anchor", "", []() {
        // A dict default is mutable, so it is built anew on each call; moving one tray's anchor
        // then leaves the others at "50%".
        nb::dict anchor;
        anchor["start"_s] = nb::str("50%");
        return anchor;
    });

    // Only the held card is required: a tray made with just fields sits on the left side, anchored
    // at {"start": "50%"}, with padding 0 and no icons.
    Class("GlidetrayCard", {Card})
        .doc("A box docked at the ``default_side`` of the page, placed along it by ``default_anchor``,\n"
             "that opens to show one card, ``fields``, and closes again; ``closed_icon_url`` and\n"
             "``opened_icon_url`` are its icons, ``padding`` and ``sx`` style it.")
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
                 // Rendering goes through the held card's own generate(), so this method needs no
                 // knowledge of the kind of card inside.
                 out["content"_s] = call_method(attr<"fields">(self), "generate"_s);
                 nb::dict data;
                 data["name"_s] = attr<"name">(self);
                 // Sent as held, with no unit added: the default goes out as the number 0, a text
                 // value stays text, and None stays None.
                 data["padding"_s] = attr<"padding">(self);
                 data["closedIconUrl"_s] = attr<"closed_icon_url">(self);
                 data["openedIconUrl"_s] = attr<"opened_icon_url">(self);
                 data["defaultSide"_s] = attr<"default_side">(self);
                 data["defaultAnchor"_s] = attr<"default_anchor">(self);
                 data["sx"_s] = attr<"sx">(self);
                 out["data"_s] = data;
                 return out;
             }, {.doc = "The card JSON object: {\"card\": \"GlidetrayCard\", \"content\": the held card's object,\n"
                        "\"data\": {\"name\", \"padding\", \"closedIconUrl\", \"openedIconUrl\", \"defaultSide\",\n"
                        "\"defaultAnchor\", \"sx\"}}."})
        // Listed only under a non-empty name.
        .def_list("children",
             [](handle self, handle out) {
                 // Both None and "" count as unnamed here. The list containers differ: they test
                 // for None, so a card named "" is still listed there.
                 if (truth(attr<"name">(self))) cards::append(out, self);
                 // This runs whatever the name is, so cards inside an unnamed tray are still
                 // found. If the held card's children() gives [a, b], an unnamed tray gives [a, b]
                 // and a named one gives [tray, a, b].
                 cards::children_of(out, attr<"fields">(self));
             }, {.doc = "The card itself when its ``name`` is not empty, then the held card's ``children()``."})
        .dataclass();
}
