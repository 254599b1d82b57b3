// NavigationCard: a navigation bar around one content card. Its entries are
// Link records (an address, with images, a count and an optional drop-down)
// and ContentLink records (a whole card in place of an address); both render
// themselves, the links through the record-to-JSON mixin's camelCase keys.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"
#include "navlinks.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Dict", "List", "Literal", "Optional", "Union"});
    object Mixin = navlinks::record_mixin(m, true);

    navlinks::define_dropdowns(Mixin);

    auto link = Class("Link", {Mixin})
                    .field("id", "str")
                    .field("href", "str")
                    .field("active", "bool", False)
                    .field("align", "str", nb::str("center"))
                    .field("title", "Optional[str]", None)
                    .field("image_url", "Optional[str]", None)
                    .field("alt_image_url", "Optional[str]", None)
                    .field("count", "Optional[int]", None)
                    .field("dropdown", "Optional[DropDown]", None)
                    .field("sx", "dict", new_dict());
    navlinks::title_from_id(link).dataclass(JsonCase::Camel);

    // The content card travels as its card JSON object, made anew on every call.
    navlinks::define_content_link(Mixin, [](handle self) {
        nb::dict out;
        out["id"_s] = attr(self, "id"_s);
        out["content"_s] = call_method(attr(self, "content"_s), "generate"_s);
        out["align"_s] = attr(self, "align"_s);
        return out;
    });

    auto card = Class("NavigationCard", {Card})
                    .field("fields", "Card")
                    .field("links", "List[Union[Link, ContentLink]]", new_list())
                    .field("align_priority", "Literal['left', 'right', 'center']", nb::str("center"))
                    .field("sx", "dict", new_dict())
                    .field("sxMap", "Dict[Literal['nav', 'root'], Dict[str, str]]", new_dict())
                    .field("name", "Optional[str]", None);
    navlinks::define_wrapping(card, "self, link: Union[Link, ContentLink]");
    navlinks::define_lookup_and_text(card, "NavigationCard");
    card.def("insert_link", "self, idx: int, link: Union[Link, ContentLink]", [](handle self, handle idx, handle link) {
        attr(self, "links"_s).attr("insert")(idx, link);
    });
    card.def("generate", "self", [](handle self) {
        object content = call_method(attr(self, "fields"_s), "generate"_s);  // before any link
        nb::dict out;
        out["card"_s] = "NavigationCard"_s;
        out["content"_s] = content;
        nb::dict data;
        data["links"_s] = navlinks::links_dicts(self);
        data["alignPriority"_s] = attr(self, "align_priority"_s);
        data["sx"_s] = attr(self, "sx"_s);
        data["sxMap"_s] = attr(self, "sxMap"_s);
        data["name"_s] = attr(self, "name"_s);
        out["data"_s] = data;
        return out;
    });
    // Listed first when named (an empty name counts), then the content's cards.
    card.def_list("children", [](handle self, handle out) {
        if (!attr(self, "name"_s).is_none()) cards::append(out, self);
        cards::children_of(out, attr(self, "fields"_s));
    });
    card.dataclass();
}
