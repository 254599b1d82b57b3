// MarkdownCard: a Markdown document named by its address; rendered by the base
// card's default. The document is fetched and sanitised by the browser.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Optional"});
    Class("MarkdownCard", {Card})
        .field("name", "str")
        .field("github_url", "str")
        .field("sx", "dict", new_dict())
        .dataclass();
}
