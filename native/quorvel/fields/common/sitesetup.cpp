// SitesetupCard: page-wide settings for the frontend (title, favicon, fonts,
// cards to load in advance, body style); rendered by the base card's default.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``SitesetupCard``: page-wide settings for the frontend.";
    object Card = cards::import_card({"List", "Optional"});
    Class("SitesetupCard", {Card})
        .doc("Page-wide settings, shown nowhere themselves: the document ``title``, the ``favicon``\n"
             "address, the ``fonts`` to load, the card names the frontend loads in advance\n"
             "(``preload_cards``) and the style of the page's body (``body_sx``).")
        .field("title", "Optional[str]", None)
        .field("favicon", "Optional[str]", None)
        .field("fonts", "List[str]", new_list())
        .field("preload_cards", "List[str]", new_list())
        .field("body_sx", "dict", new_dict())
        .field("name", "Optional[str]", None)
        .dataclass();
}
