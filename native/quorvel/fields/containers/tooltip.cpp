// TooltipCard: a card with a tooltip text over it.
#include <qv/qv.hpp>

#include "cards.hpp"
#include "wrapper.hpp"

using namespace qv;

// Builds TooltipCard as a subclass of the imported Card: the fields are declared here, while
// generate, children, clear and __repr__ come from wrapper::define and work through the instance's
// child.
QV_MODULE(m) {
    m.doc() = "``TooltipCard``: a card with a tooltip.";
    object Card = cards::import_card({"Dict", "Literal", "Optional"});
    auto tip = Class("TooltipCard", {Card})
                   .doc("One card, ``child``, with the tooltip text ``comment`` shown beside it at ``placement``\n"
                        "while it is hovered or focused; ``sxMap`` styles the \"content\" and the \"tooltip\".")
                   .field("child", "Card")
                   .field("comment", "str")
                   .field("placement",
                          "Literal['top-start', 'top', 'top-end', 'bottom-start', 'bottom', 'bottom-end', "
                          "'left-start', 'left', 'left-end', 'right-start', 'right', 'right-end']",
                          nb::str("bottom"))
                   .field("name", "Optional[str]", None)
                   .field("sxMap", "Optional[Dict[Literal['content', 'tooltip'], Dict[str, str]]]", new_dict());
    // child is not among the keys because generate() puts its object under "content", not "data".
    // A child whose repr is X prints as Tooltip(X); a format without exactly one %s raises
    // ValueError while the module loads.
    wrapper::define(tip, "TooltipCard", "Tooltip(%s)", {"name", "comment", "placement", "sxMap"});
    tip.dataclass();
}
