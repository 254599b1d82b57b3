// Donebadge: a card that shows a success message; rendering, listing and
// clearing are the base card's.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``Donebadge``: a success message.";
    object Card = cards::import_card({});

    Class("Donebadge", {Card})
        .doc("A success badge showing ``message`` (with the style ``sx``); rendered, listed and cleared\n"
             "as the base does.")
        .field("name", "str")
        .field("message", "str", None)
        .field("sx", "dict", new_dict())
        .dataclass();
}
