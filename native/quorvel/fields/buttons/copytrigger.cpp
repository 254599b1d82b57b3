// CopytriggerCard: a button that copies `value` to the browser's clipboard.
// Its style defaults to an empty CSSProperties record.
#include <qv/qv.hpp>

#include "buttons.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``CopytriggerCard``: a button that copies a text to the browser's clipboard.";
    object Card = buttons::import_base("Card");
    auto card = Class("CopytriggerCard", {Card})
                    .doc("A button labelled ``title`` that copies ``value`` to the browser's clipboard (nothing\n"
                         "when it is None or empty), with an optional icon (``icon_url``) before (\"start\") or\n"
                         "after (\"end\") the label and the style ``sx``. Rendered as the base renders a record.")
                    .field("name", "str")
                    .field("title", "str")
                    .field("value", "Optional[str]", None);
    buttons::icon_fields(card).field("sx", "CSSProperties", factory(buttons::css_properties()));
    card.dataclass();
}
