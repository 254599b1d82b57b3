// SitesetupCard: page-wide settings for the frontend (title, favicon, fonts,
// cards to load in advance, body style); rendered by the base card's default.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"List", "Optional"});
    Class("SitesetupCard", {Card})
        .field("title", "Optional[str]", None)
        .field("favicon", "Optional[str]", None)
        .field("fonts", "List[str]", new_list())
        .field("preload_cards", "List[str]", new_list())
        .field("body_sx", "dict", new_dict())
        .field("name", "Optional[str]", None)
        .dataclass();
}
