// Donebadge: a card that shows a success message; rendering, listing and
// clearing are the base card's.
#include <qv/qv.hpp>

using namespace qv;

QV_MODULE(m) {
    object Card = import("quorvel.fields.card").attr("Card");
    m.attr("Card") = Card;

    Class("Donebadge", {Card})
        .field("name", "str")
        .field("message", "str", None)
        .field("sx", "dict", new_dict())
        .dataclass();
}
