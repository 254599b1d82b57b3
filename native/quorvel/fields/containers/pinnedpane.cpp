// PinnedpaneCard: a pane kept in view while the page scrolls.
#include <qv/qv.hpp>

#include "cards.hpp"
#include "wrapper.hpp"

using namespace qv;

// The class gets its fields here and its shared methods from wrapper::define, before dataclass()
// finishes it.
QV_MODULE(m) {
    m.doc() = "``PinnedpaneCard``: a pane kept in view while the page scrolls.";
    object Card = cards::import_card({"Optional"});
    auto pane = Class("PinnedpaneCard", {Card})
                    .doc("A pane around one card, ``child``, that stays in view while the page scrolls, kept\n"
                         "``offset_top`` and ``offset_bottom`` pixels from the window's edges; ``sx`` styles it.")
                    .field("child", "Card")
                    .field("name", "Optional[str]", None)
                    .field("offset_top", "int", nb::int_(10))
                    .field("offset_bottom", "int", nb::int_(10))
                    .field("sx", "Optional[dict]", new_dict());
    // The names are Python field names and must match the fields declared above. The text form
    // says Pinnedpane, without the Card ending that the JSON name has.
    wrapper::define(pane, "PinnedpaneCard", "Pinnedpane(%s)", {"name", "offset_top", "offset_bottom", "sx"});
    // Last, once fields and methods are in place.
    pane.dataclass();
}
