// Leafstepper: navigation over a numbered series of pages, each page's link
// made from a template; rendered by the base card's default.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``Leafstepper``: page navigation over a numbered series of pages.";
    object Card = cards::import_card({});
    Class("Leafstepper", {Card})
        .doc("Links to the pages of a numbered series: ``current_page`` of ``total_pages``, each\n"
             "page's link made from the template ``url_constructor`` (\"{value}\" stands for its number).")
        .field("name", "str")
        .field("current_page", "int")
        .field("total_pages", "int")
        .field("url_constructor", "str", nb::str("/?page={value}"))
        .dataclass();
}
