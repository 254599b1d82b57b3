// CopytriggerCard: a button that copies `value` to the browser's clipboard.
// Its style defaults to an empty CSSProperties record.
#include <qv/qv.hpp>

#include "buttons.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = buttons::import_base("Card");
    auto card = Class("CopytriggerCard", {Card})
                    .field("name", "str")
                    .field("title", "str")
                    .field("value", "Optional[str]", None);
    buttons::icon_fields(card).field("sx", "CSSProperties", factory(buttons::css_properties()));
    card.dataclass();
}
