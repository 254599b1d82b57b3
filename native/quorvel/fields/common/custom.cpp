// CustomCard: a named card that holds one other card; rendered, walked and
// cleared by the base card's defaults.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({});
    Class("CustomCard", {Card}).field("name", "str").field("fields", "Card").dataclass();
}
