// GlidesheetCard: a button that slides a panel holding one card in from an
// edge of the page.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

// Importing the module runs this body once: it fetches the Card base, then builds the class in one
// chain of calls. dataclass() closes the chain because it works from the fields declared before
// it.
QV_MODULE(m) {
    m.doc() = "``GlidesheetCard``: a button that slides a panel in from an edge of the page.";
    // The four names are the typing names that the annotation strings below use; the returned base
    // class goes into Class().
    object Card = cards::import_card({"Any", "Dict", "Literal", "Optional"});

    // {"panel": {}, "panelContainer": {}, "button": {}}, new down to the parts
    object default_sx_map = function("default_sx_map", "", []() {
        // Each call makes four separate dicts, so a style written to one card's "panel" part
        // cannot show up in another card, as it would with one shared default.
        nb::dict parts;
        parts["panel"_s] = nb::dict();
        parts["panelContainer"_s] = nb::dict();
        parts["button"_s] = nb::dict();
        return parts;
    });

    // The two fields without a default, fields and button_title, stand before those that have one,
    // the order Python dataclasses require.
    Class("GlidesheetCard", {Card})
        .doc("A button (``button_title``, an optional icon) that slides in a panel holding one card,\n"
             "``fields``, from the ``sliding_type`` edge of the page, ``sliding_size`` wide (a share of\n"
             "the window in percent); ``sx`` and ``sxMap`` style it.")
        .field("fields", "Card")
        .field("button_title", "str")
        .field("button_icon_url", "Optional[str]", None)
        .field("button_icon_position", "Optional[Literal['start', 'end']]", nb::str("start"))
        .field("sliding_type", "Literal['left', 'right', 'top', 'bottom']", nb::str("left"))
        .field("sliding_size", "int", nb::int_(30))
        .field("sx", "Dict[str, str]", new_dict())
        .field("sxMap", "Dict[Literal['panel', 'panelContainer', 'button'], Dict[str, Any]]", factory(default_sx_map))
        .field("name", "Optional[str]", None)
        .def("generate", "self",
             [](object self) {
                 nb::dict out;
                 out["card"_s] = "GlidesheetCard"_s;
                 // The panel card renders itself, and its object goes beside "data", not into it.
                 // An exception from it ends this call with no result.
                 out["content"_s] = call_method(attr<"fields">(self), "generate"_s);
                 nb::dict data;
                 data["name"_s] = attr<"name">(self);
                 data["buttonTitle"_s] = attr<"button_title">(self);
                 data["buttonIconUrl"_s] = attr<"button_icon_url">(self);
                 data["buttonIconPosition"_s] = attr<"button_icon_position">(self);
                 data["slidingType"_s] = attr<"sliding_type">(self);
                 data["slidingSize"_s] = attr<"sliding_size">(self);
                 data["sx"_s] = attr<"sx">(self);
                 // The dict is stored by reference, as sx is: a change made to it in the result
                 // also changes the card.
                 data["sxMap"_s] = attr<"sxMap">(self);
                 out["data"_s] = data;
                 return out;
             }, {.doc = "The card JSON object: {\"card\": \"GlidesheetCard\", \"content\": the panel card's object,\n"
                        "\"data\": {\"name\", \"buttonTitle\", \"buttonIconUrl\", \"buttonIconPosition\",\n"
                        "\"slidingType\", \"slidingSize\", \"sx\", \"sxMap\"}}."})
        // The panel card is always listed, whatever its name.
        .def_list("children", [](handle self, handle out) {
            // The card goes in before what it holds, so a caller reads the list from the outside
            // in. There is no name test here, unlike in GlidetrayCard.
            cards::append(out, self);
            cards::children_of(out, attr<"fields">(self));
        }, {.doc = "The card itself, whatever its name, then the panel card's ``children()``."})
        .dataclass();
}
