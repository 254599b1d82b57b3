// CustomCard: a named card that holds one other card; rendered, walked and
// cleared by the base card's defaults.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``CustomCard``: a named card that holds one other card.";
    object Card = cards::import_card({});
    Class("CustomCard", {Card})
        .doc("A card named ``name`` that holds one other card, ``fields``; rendered, listed and\n"
             "cleared as the base does.")
        .field("name", "str")
        .field("fields", "Card")
        .dataclass();
}
