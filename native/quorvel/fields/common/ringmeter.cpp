// RingmeterCard: progress drawn as a ring with a stroke and a label, styled
// part by part; rendered by the base card's default.
#include <qv/qv.hpp>

#include "meters.hpp"

using namespace qv;

// Builds the RingmeterCard class when the module is imported. The fields are declared on a
// builder, two shared helpers extend it, and dataclass() closes the sequence.
QV_MODULE(m) {
    m.doc() = "``RingmeterCard``: progress shown as a ring.";
    // Also sets Card and these typing names on the module, where the annotation texts below, such
    // as the one of sxMap, are resolved.
    object Card = cards::import_card({"Dict", "Literal", "Optional"});
    auto card = Class("RingmeterCard", {Card})
                    .doc("Progress shown as a ring: ``progress`` out of ``max_progress``, drawn with a stroke\n"
                         "``stroke_width`` wide, with the label ``label`` (\"{value}\" stands for the\n"
                         "percentage); ``sxMap`` styles its parts. The \"update\" event shows new progress live.")
                    .field("name", "str")
                    .field("progress", "int", nb::int_(0))
                    .field("max_progress", "int", nb::int_(100))
                    .field("label", "str", nb::str("{value}%"))
                    .field("stroke_width", "int", nb::int_(5))
                    .field("sxMap", "Dict[Literal['root', 'background', 'path', 'trail', 'text'], Dict[str, str]]",
                           new_dict());
    // Both helpers work on the open builder, so they have to run before dataclass().
    embeds::transport_flags(card);
    meters::define_events(card);
    card.dataclass();
}
