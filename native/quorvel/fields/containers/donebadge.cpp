// Donebadge: a card that shows a success message; rendering, listing and
// clearing are the base card's.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({});

    Class("Donebadge", {Card})
        .field("name", "str")
        .field("message", "str", None)
        .field("sx", "dict", new_dict())
        .dataclass();
}
