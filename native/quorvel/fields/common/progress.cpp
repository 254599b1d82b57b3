// ProgressCard: progress drawn as a bar with a label and one style mapping;
// rendered by the base card's default.
#include <qv/qv.hpp>

#include "meters.hpp"

using namespace qv;

// Declares a bar card from fields alone and takes its update events from the helper shared with
// the ring card, so no generate is written here.
QV_MODULE(m) {
    m.doc() = "``ProgressCard``: progress shown as a bar.";
    object Card = cards::import_card({"Any", "Dict", "Literal", "Optional"});
    auto card = Class("ProgressCard", {Card})
                    .doc("Progress shown as a bar: ``progress`` out of ``max_progress``, with the label\n"
                         "``label`` (\"{value}\" stands for the percentage) and the style ``sx``. The \"update\"\n"
                         "event shows new progress live.")
                    .field("name", "str")
                    .field("progress", "int", nb::int_(0))
                    .field("max_progress", "int", nb::int_(100))
                    .field("label", "str", nb::str("{value}%"))
                    .field("sx",
                           "Dict[Literal['background', 'color', 'margin', 'padding', 'height', 'width', "
                           "'borderRadius'], Any]",
                           new_dict());
    embeds::transport_flags(card);
    // This also lists "update" as a supported event, so no separate embeds::events call is needed,
    // and a change to the event belongs in the shared header, where it reaches both progress
    // cards.
    meters::define_events(card);
    card.dataclass();
}
