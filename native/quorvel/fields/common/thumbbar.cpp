// ThumbbarCard: a bottom navigation bar for small screens around one content
// card, with links of its own record type (fewer fields than the top bar's).
#include <qv/qv.hpp>

#include "../containers/cards.hpp"
#include "navlinks.hpp"

using namespace qv;

// Builds the link record first and then the card that holds a list of such links around one
// content card. Rendering nests the content card's own object beside the bar's data, while listing
// appends the bar and then the content's cards to one shared list. The navlinks helpers supply the
// link record and the forwarding methods, and they need the builder before dataclass() is called.
QV_MODULE(m) {
    m.doc() = "``ThumbbarCard``: a bottom navigation bar for small screens, and its link record.";
    object Card = cards::import_card({"Dict", "List", "Literal", "Optional"});
    // The mixin is handed to define_link just below, so it has to exist before the link record is
    // defined.
    object Mixin = navlinks::record_mixin(m, false);

    navlinks::define_link(Mixin, {.align = nullptr,
                                  .sx = "Dict[str, str]",
                                  .doc = "A link of the bottom bar to ``href``, shown as ``title`` (the id by\n"
                                         "default) with the image ``alt_image_url``, marked ``active`` for the\n"
                                         "current page; ``sx`` styles it."});

    auto card = Class("ThumbbarCard", {Card})
                    .doc("A navigation bar of ``links`` fixed at the bottom of small screens, below one\n"
                         "content card, ``fields``, to which ``clear`` and ``set_output`` are passed on;\n"
                         "``sx_map`` styles the \"page\", \"nav\", \"link\" and \"active\" parts.")
                    .field("fields", "Card")
                    .field("links", "List[Link]", new_list())
                    .field("sx_map", "Dict[Literal['page', 'nav', 'link', 'active'], Dict[str, str]]", new_dict())
                    .field("name", "Optional[str]", None);
    navlinks::define_wrapping(card, "self, link: Link");
    card.def("generate", "self", [](handle self) {
        nb::dict out;
        out["card"_s] = "ThumbbarCard"_s;
        // The content card renders itself first; an error it raises leaves through here, and no
        // partly filled object is returned.
        out["content"_s] = call_method(attr<"fields">(self), "generate"_s);
        nb::dict data;
        data["links"_s] = navlinks::links_dicts(self);
        // The field is snake_case in Python but goes out under a camelCase key, so renaming either
        // side means changing this line.
        data["sxMap"_s] = attr<"sx_map">(self);
        data["name"_s] = attr<"name">(self);
        out["data"_s] = data;
        return out;
    }, {.doc = "The card JSON object: {\"card\": \"ThumbbarCard\", \"content\": the content card's object,\n"
               "\"data\": {\"links\" (each link's ``to_dict()``), \"sxMap\", \"name\"}}."});
    // Always listed, whatever its name, then the content's cards.
    card.def_list("children", [](handle self, handle out) {
        // The bar goes in before its content: with content children [a, b] the list grows by [bar,
        // a, b].
        cards::append(out, self);
        cards::children_of(out, attr<"fields">(self));
    }, {.doc = "The card itself, whatever its name, then the content card's ``children()``."});
    card.dataclass();
}
