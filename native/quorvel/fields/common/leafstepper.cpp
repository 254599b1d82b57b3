// Leafstepper: navigation over a numbered series of pages, each page's link
// made from a template; rendered by the base card's default.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({});
    Class("Leafstepper", {Card})
        .field("name", "str")
        .field("current_page", "int")
        .field("total_pages", "int")
        .field("url_constructor", "str", nb::str("/?page={value}"))
        .dataclass();
}
