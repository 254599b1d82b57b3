// ClipboardCard: a text value offered for the browser's clipboard; rendered by
// the base card's default.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``ClipboardCard``: a text offered for the browser's clipboard.";
    object Card = cards::import_card({"Optional"});
    Class("ClipboardCard", {Card})
        .doc("A text, ``value``, shown with a button that copies it to the browser's clipboard; in a\n"
             "text area when ``is_area`` is true. ``sx`` styles it.")
        .field("name", "str")
        .field("value", "Optional[str]", None)
        .field("is_area", "bool", False)
        .field("sx", "dict", new_dict())
        .dataclass();
}
