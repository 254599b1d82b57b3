// LazyCard: lazily loaded content around one child card. Each card made
// without a name gets a fresh uuid4 hex name, so it is addressable at once;
// an "update" event hands the frontend new data for it. A clear of the page
// stops here and leaves the child as it is.
#include <qv/qv.hpp>

#include "embeds.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``LazyCard``: content loaded when it is needed.";
    object Card = cards::import_card({"Dict", "Optional"});
    object uuid = import("uuid");
    nb::setattr(m, "uuid"_s, uuid);
    // uuid.uuid4().hex, made anew for every card
    object fresh_name = function("fresh_name", "", [uuid]() { return attr(call_method(uuid, "uuid4"_s), "hex"_s); });

    auto card = Class("LazyCard", {Card})
                    .doc("Content loaded when it is needed, around one card, ``child``: it shows a loader while\n"
                         "``default_loading`` is true, and the \"update\" event hands it new data. A card made\n"
                         "without a name gets a fresh random one.")
                    .field("child", "Card")
                    .field("name", "str", factory(fresh_name))
                    .field("default_loading", "bool", False);
    embeds::transport_flags(card, True);
    // "content" comes last here, after "data".
    card.def("generate", "self", [keys = cards::data_keys(embeds::with_flags({"name", "default_loading"}))](handle self) {
        nb::dict out;
        out["card"_s] = "LazyCard"_s;
        out["data"_s] = cards::data_of(self, keys);
        out["content"_s] = call_method(attr<"child">(self), "generate"_s);
        return out;
    }, {.doc = "The card JSON object: {\"card\": \"LazyCard\", \"data\": {\"name\", \"defaultLoading\" and the\n"
               "transport flags}, \"content\": the child's object}."});
    // Always listed first, whatever its name.
    card.def_list("children", [](handle self, handle out) {
        cards::append(out, self);
        cards::children_of(out, attr<"child">(self));
    }, {.doc = "The card itself, whatever its name, then the child's ``children()``."});
    card.def("clear", "self", [](handle) {},
             {.doc = "Nothing: a clear stops here and leaves the child's values."});
    embeds::events(card, {"update"});
    card.def("create_update_event", "self, data: Dict",
             [](handle self, handle data) { return embeds::create_event(self, "update"_s, embeds::one("data"_s, data)); },
             {.doc = "The \"update\" event: {\"event\": \"update\", \"data\": {\"data\": data}}. In the browser a\n"
                     "card JSON object in ``data`` (or under its \"content\") replaces the content, and\n"
                     "``data[\"loading\"]`` switches the loader.\n\n"
                     "Raises TypeError when ``data`` is no dict.",
              .check_as = {{"data", "dict"}}});
    card.dataclass();
}
