// BoxCard: a styled box around one card; clickable when it has a url.
#include <qv/qv.hpp>

#include "cards.hpp"
#include "wrapper.hpp"

using namespace qv;

// Declares the fields of BoxCard, lets the shared wrapper helper add to the builder, and then
// makes the dataclass.
QV_MODULE(m) {
    m.doc() = "``BoxCard``: a styled box around one card.";
    object Card = cards::import_card({"Optional"});
    auto box = Class("BoxCard", {Card})
                   .doc("A styled box (``sx``) around one card, ``child``; a link to ``url`` when it has one.")
                   .field("child", "Card")
                   .field("name", "Optional[str]", None)
                   .field("url", "Optional[str]", None)
                   .field("sx", "Optional[dict]", new_dict());
    // The held card, child, is not in this list of names. The call must come before dataclass(),
    // which ends the building.
    wrapper::define(box, "BoxCard", "Box(%s)", {"name", "url", "sx"});
    box.dataclass();
}
