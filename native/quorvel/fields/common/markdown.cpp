// MarkdownCard: a Markdown document named by its address; rendered by the base
// card's default. The document is fetched and sanitised by the browser.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``MarkdownCard``: a Markdown document shown on the page.";
    object Card = cards::import_card({"Optional"});
    Class("MarkdownCard", {Card})
        .doc("The Markdown document at the address ``github_url``, fetched, sanitised and shown by\n"
             "the browser, with the style ``sx``.")
        .field("name", "str")
        .field("github_url", "str")
        .field("sx", "dict", new_dict())
        .dataclass();
}
