// ClipboardCard: a text value offered for the browser's clipboard; rendered by
// the base card's default.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Optional"});
    Class("ClipboardCard", {Card})
        .field("name", "str")
        .field("value", "Optional[str]", None)
        .field("is_area", "bool", False)
        .field("sx", "dict", new_dict())
        .dataclass();
}
