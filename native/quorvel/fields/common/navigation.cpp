// NavigationCard: a navigation bar around one content card. Its entries are
// Link records (an address, with images, a count and an optional drop-down)
// and ContentLink records (a whole card in place of an address); both render
// themselves, the links through the record-to-JSON mixin's camelCase keys.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"
#include "navlinks.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``NavigationCard``: a navigation bar around one content card, and its link records.";
    object Card = cards::import_card({"Dict", "List", "Literal", "Optional", "Union"});
    object Mixin = navlinks::record_mixin(m, true);

    navlinks::define_dropdowns(Mixin);

    navlinks::define_link(Mixin, {.align = "str",
                                  .sx = "dict",
                                  .doc = "A link of the bar to ``href``, shown as ``title`` (the id by default) with\n"
                                         "the image ``image_url`` (``alt_image_url`` while ``active``, the mark of\n"
                                         "the current page), an optional ``count`` badge and an optional drop-down."});

    // The content card travels as its card JSON object, made anew on every call.
    navlinks::define_content_link(Mixin, [](handle self) {
        nb::dict out;
        out["id"_s] = attr<"id">(self);
        out["content"_s] = call_method(attr<"content">(self), "generate"_s);
        out["align"_s] = attr<"align">(self);
        return out;
    }, "The entry as the frontend reads it: {\"id\", \"content\": the card JSON object of the\n"
       "content, \"align\"}.");

    auto card = Class("NavigationCard", {Card})
                    .doc("A navigation bar of ``links`` (``Link`` and ``ContentLink`` entries, aligned by\n"
                         "``align_priority``) above one content card, ``fields``, to which ``clear`` and\n"
                         "``set_output`` are passed on; ``link[id]`` finds a link by id.")
                    .field("fields", "Card")
                    .field("links", "List[Union[Link, ContentLink]]", new_list())
                    .field("align_priority", "Literal['left', 'right', 'center']", nb::str("center"))
                    .field("sx", "dict", new_dict())
                    .field("sxMap", "Dict[Literal['nav', 'root'], Dict[str, str]]", new_dict())
                    .field("name", "Optional[str]", None);
    navlinks::define_wrapping(card, "self, link: Union[Link, ContentLink]");
    navlinks::define_lookup_and_text(card, "NavigationCard");
    card.def("insert_link", "self, idx: int, link: Union[Link, ContentLink]", [](handle self, handle idx, handle link) {
        attr<"links">(self).attr("insert"_s)(idx, link);
    }, {.doc = "Insert ``link`` into the bar's links before position ``idx``.\n\n"
               "Raises TypeError when ``idx`` is no whole number."});
    card.def("generate", "self", [](handle self) {
        object content = call_method(attr<"fields">(self), "generate"_s);  // before any link
        nb::dict out;
        out["card"_s] = "NavigationCard"_s;
        out["content"_s] = content;
        nb::dict data;
        data["links"_s] = navlinks::links_dicts(self);
        data["alignPriority"_s] = attr<"align_priority">(self);
        data["sx"_s] = attr<"sx">(self);
        data["sxMap"_s] = attr<"sxMap">(self);
        data["name"_s] = attr<"name">(self);
        out["data"_s] = data;
        return out;
    }, {.doc = "The card JSON object: {\"card\": \"NavigationCard\", \"content\": the content card's object,\n"
               "\"data\": {\"links\" (each link's ``to_dict()``), \"alignPriority\", \"sx\", \"sxMap\", \"name\"}}."});
    // Listed first when named (an empty name counts), then the content's cards.
    card.def_list("children", [](handle self, handle out) {
        if (!attr<"name">(self).is_none()) cards::append(out, self);
        cards::children_of(out, attr<"fields">(self));
    }, {.doc = "The card itself when its ``name`` is not None, then the content card's ``children()``."});
    card.dataclass();
}
