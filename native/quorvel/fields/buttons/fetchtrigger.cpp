// FetchtriggerCard: a button that starts an AJAX action of the frontend: the
// route or action `pathname`, with `deps_names` as its context and `kwargs`
// as extra parameters.
#include <qv/qv.hpp>

#include "buttons.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = buttons::import_base("Card");
    auto card = Class("FetchtriggerCard", {Card}).field("name", "str").field("title", "str");
    buttons::icon_fields(card)
        .field("sx", "CSSProperties", new_dict())
        .field("pathname", "Optional[str]", None)
        .field("deps_names", "List[str]", new_list())
        .field("kwargs", "Dict[str, Any]", new_dict());
    card.dataclass();
}
