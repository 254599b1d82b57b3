// FABCard: a floating action button at a corner of the page whose content
// area shows a list of cards.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

// Builds FABCard and the function that makes its default style map. The function is passed to the
// sx_map field as a factory, so it must be defined before the class. Rendering collects the
// objects of the held cards in a list and adds the button's settings under camelCase keys.
QV_MODULE(m) {
    m.doc() = "``FABCard``: a floating action button.";
    object Card = cards::import_card({"Any", "Dict", "List", "Optional", "Literal"});

    // A new style map per button, its three part dictionaries new as well.
    object default_sx_map = function("default_sx_map", "", [] {
        // Sharing one map, or one inner dictionary, would let a style set on one button appear on
        // others. A map given by the caller replaces this one whole: {"button": {}} has no
        // "content" or "container" key.
        nb::dict sx_map;
        sx_map["button"_s] = nb::dict();
        sx_map["content"_s] = nb::dict();
        sx_map["container"_s] = nb::dict();
        return sx_map;
    }, {.qualname = "FABCard.default_sx_map"});

    // fields has no default and comes first, so the cards have to be given when the button is
    // created, even if the list is empty.
    Class("FABCard", {Card})
        .doc("A floating action button at a corner of the page (``position``, ``position_padding`` from\n"
             "the edges, icon ``icon_url``) that opens an area showing the cards of ``fields``;\n"
             "``sx_map`` styles the \"button\", \"content\" and \"container\".")
        .field("fields", "List[Card]")
        .field("position", "Literal['top-left', 'top-right', 'bottom-left', 'bottom-right']", nb::str("bottom-left"))
        .field("position_padding", "int | str", nb::int_(16))
        .field("icon_url", "Optional[str]", None)
        .field("sx_map", "Dict[Literal['button', 'content', 'container'], Any]", factory(default_sx_map))
        .field("name", "Optional[str]", None)
        .def("generate", "self", [](object self) {
            nb::dict out;
            out["card"_s] = "FABCard"_s;
            nb::list content;
            // The objects keep the order of fields. No cards give an empty list, and an error from
            // one card ends the rendering.
            for (handle card : attr<"fields">(self)) content.append(call_method(card, "generate"_s));
            out["content"_s] = content;
            nb::dict data;
            data["name"_s] = attr<"name">(self);
            data["position"_s] = attr<"position">(self);
            // The value is passed on in the type it was given: 16 stays a number and "2rem" stays
            // a text.
            data["positionPadding"_s] = attr<"position_padding">(self);
            data["iconUrl"_s] = attr<"icon_url">(self);
            data["sxMap"_s] = attr<"sx_map">(self);
            out["data"_s] = data;
            return out;
        }, {.doc = "The card JSON object: {\"card\": \"FABCard\", \"content\": [the object of each card in\n"
                   "``fields``], \"data\": {\"name\", \"position\", \"positionPadding\", \"iconUrl\", \"sxMap\"}}."})
        .dataclass();
}
