// FetchtriggerCard: a button that starts an AJAX action of the frontend: the
// route or action `pathname`, with `deps_names` as its context and `kwargs`
// as extra parameters.
#include <qv/qv.hpp>

#include "buttons.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``FetchtriggerCard``: a button that starts an AJAX action of the frontend.";
    object Card = buttons::import_base("Card");
    auto card = Class("FetchtriggerCard", {Card})
                    .doc("A button labelled ``title`` that calls the page's AJAX route ``pathname`` with the\n"
                         "form values named in ``deps_names`` (without any: those of its fetch cluster, else\n"
                         "the whole form) and the extra parameters ``kwargs``; ``icon_url``, ``icon_position``\n"
                         "and ``sx`` as on the other buttons. Rendered as the base renders a record.")
                    .field("name", "str")
                    .field("title", "str");
    buttons::icon_fields(card)
        .field("sx", "CSSProperties", new_dict())
        .field("pathname", "Optional[str]", None)
        .field("deps_names", "List[str]", new_list())
        .field("kwargs", "Dict[str, Any]", new_dict());
    card.dataclass();
}
