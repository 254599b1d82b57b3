// EmptyCard: a card without content or fields.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({});
    Class("EmptyCard", {Card}).dataclass();
}
