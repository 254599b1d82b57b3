// EmptyCard: a card without content or fields.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``EmptyCard``: a card without content.";
    object Card = cards::import_card({});
    Class("EmptyCard", {Card}).doc("A card without content or fields: it shows nothing.").dataclass();
}
