// ProgressCard: progress drawn as a bar with a label and one style mapping;
// rendered by the base card's default.
#include <qv/qv.hpp>

#include "meters.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Any", "Dict", "Literal", "Optional"});
    auto card = Class("ProgressCard", {Card})
                    .field("name", "str")
                    .field("progress", "int", nb::int_(0))
                    .field("max_progress", "int", nb::int_(100))
                    .field("label", "str", nb::str("{value}%"))
                    .field("sx",
                           "Dict[Literal['background', 'color', 'margin', 'padding', 'height', 'width', "
                           "'borderRadius'], Any]",
                           new_dict());
    embeds::transport_flags(card);
    meters::define_events(card);
    card.dataclass();
}
