// BoxCard: a styled box around one card; clickable when it has a url.
#include <qv/qv.hpp>

#include "cards.hpp"
#include "wrapper.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Optional"});
    auto box = Class("BoxCard", {Card})
                   .field("child", "Card")
                   .field("name", "Optional[str]", None)
                   .field("url", "Optional[str]", None)
                   .field("sx", "Optional[dict]", new_dict());
    wrapper::define(box, "BoxCard", "Box(%s)", {"name", "url", "sx"});
    box.dataclass();
}
