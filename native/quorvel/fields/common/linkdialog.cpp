// LinkdialogCard: a modal of the frontend driven by the page URL. Every entry
// of its content map is rendered at once; the page opens a named entry or
// closes the modal with the card's two events (which it does not list). It
// is no input: a clear of the page leaves its entries as they are.
#include <qv/qv.hpp>

#include "embeds.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``LinkdialogCard``: a modal driven by the page's address.";
    object Card = cards::import_card({"Dict", "Optional"});

    auto card = Class("LinkdialogCard", {Card})
                    .doc("A modal driven by the page's address: the query parameter ``target_key`` names the\n"
                         "entry of ``content_map`` it shows, and while the parameter ``force_key`` is in the\n"
                         "address the user cannot close it. The page opens or closes it with the \"openModal\"\n"
                         "and \"closeModal\" events.")
                    .field("name", "str")
                    .field("target_key", "str")
                    .field("content_map", "Dict[str, Card]", new_dict())
                    .field("force_key", "Optional[str]", None);
    embeds::transport_flags(card);
    card.def("generate", "self", [flags = cards::data_keys(embeds::flag_fields)](handle self) {
        nb::dict out;
        out["card"_s] = "LinkdialogCard"_s;
        nb::dict data;
        data["name"_s] = attr<"name">(self);
        data["targetKey"_s] = attr<"target_key">(self);
        data["forceKey"_s] = attr<"force_key">(self);
        // {key: card.generate() for key, card in self.content_map.items()}
        nb::dict content_map;
        object items = call_method(attr<"content_map">(self), "items"_s);
        for (handle pair : items) {
            object key = pair[0], entry = pair[1];
            set_item(content_map, key, call_method(entry, "generate"_s));
        }
        data["contentMap"_s] = content_map;
        for (auto &k : *flags) set_item(data, k.key, attr(self, k.attr, k.site));
        out["data"_s] = data;
        return out;
    }, {.doc = "The card JSON object: {\"card\": \"LinkdialogCard\", \"data\": {\"name\", \"targetKey\",\n"
               "\"forceKey\", \"contentMap\" (each entry's object), and the transport flags}}."});
    // Always listed first, then the entries' cards in map order.
    card.def_list("children", [](handle self, handle out) {
        object items = call_method(attr<"content_map">(self), "items"_s);
        nb::list entries;
        for (handle pair : items) entries.append(pair[1]);
        cards::append(out, self);
        cards::children_of_each(out, entries);
    }, {.doc = "The card itself, whatever its name, then the ``children()`` of every entry."});
    card.def("clear", "self", [](handle) {}, {.doc = "Nothing: the entries keep their values."});
    card.def("create_open_modal_event", "self, modal_name: str", [](handle self, handle modal_name) {
        return embeds::create_event(self, "openModal"_s, embeds::one("modalName"_s, modal_name));
    }, {.doc = "The \"openModal\" event that shows the entry ``modal_name``: {\"event\": \"openModal\",\n"
               "\"data\": {\"modalName\": modal_name}}.\n\n"
               "Raises TypeError when ``modal_name`` is no str."});
    card.def("create_close_modal_event", "self",
             [](handle self) { return embeds::create_event(self, "closeModal"_s, nb::dict()); },
             {.doc = "The \"closeModal\" event: {\"event\": \"closeModal\", \"data\": {}}."});
    card.dataclass();
}
