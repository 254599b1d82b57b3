// FetchclusterCard: a group around one card whose AJAX requests the frontend
// handles with the group's options; a "changeContent" event replaces what it
// shows.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

// Builds a group around one card with two ways to deliver content. generate renders the group with
// the card it holds, while create_change_content_event wraps another card's object in an event and
// leaves the group untouched. The remaining methods list the group with its content and name the
// event it takes.
QV_MODULE(m) {
    m.doc() = "``FetchclusterCard``: a group whose AJAX requests the frontend handles with its options.";
    object Card = cards::import_card({"Literal", "Optional"});
    // The annotation text of sx names CSSProperties, so the name must be on this module to be
    // resolved, just like the typing names above.
    nb::setattr(m, "CSSProperties"_s, attr(import("quorvel.fields.style"), "CSSProperties"_s));

    // fields is the one field without a default and must stay first. The transport switches start
    // off, so a new group uses none of them until one is set.
    Class("FetchclusterCard", {Card})
        .doc("A group around one card, ``fields``, whose fetch buttons send the group's values: while\n"
             "a request runs a loader shows (``use_loader``); the answer is ignored (``no_return``) or\n"
             "read as new content or as events (``return_type``). The \"changeContent\" event replaces\n"
             "what it shows.")
        .field("fields", "Card")
        .field("use_loader", "bool", True)
        .field("no_return", "bool", False)
        .field("return_type", "Literal['content', 'events']", nb::str("content"))
        .field("sx", "CSSProperties", new_dict())
        .field("name", "str", nb::str(""))
        .field("use_socketio_support", "bool", False)
        .field("use_centrifuge_support", "bool", False)
        .field("use_mitt_support", "bool", False)
        .field("centrifuge_channel", "Optional[str]", None)
        .def("generate", "self",
             [](object self) {
                 nb::dict out;
                 out["card"_s] = "FetchclusterCard"_s;
                 // The held card is rendered anew on each call, so changes made to it since the
                 // last rendering are included.
                 out["content"_s] = call_method(attr<"fields">(self), "generate"_s);
                 nb::dict data;
                 // The default name is an empty text and not None, so the key carries a string
                 // even for an unnamed group.
                 data["name"_s] = attr<"name">(self);
                 data["useLoader"_s] = attr<"use_loader">(self);
                 data["noReturn"_s] = attr<"no_return">(self);
                 data["returnType"_s] = attr<"return_type">(self);
                 data["sx"_s] = attr<"sx">(self);
                 data["useSocketioSupport"_s] = attr<"use_socketio_support">(self);
                 data["useCentrifugeSupport"_s] = attr<"use_centrifuge_support">(self);
                 data["useMittSupport"_s] = attr<"use_mitt_support">(self);
                 // The key is present even when no channel was set; its value is then None, which
                 // JSON writes as null.
                 data["centrifugeChannel"_s] = attr<"centrifuge_channel">(self);
                 out["data"_s] = data;
                 return out;
             }, {.doc = "The card JSON object: {\"card\": \"FetchclusterCard\", \"content\": the held card's\n"
                        "object, \"data\": {\"name\", \"useLoader\", \"noReturn\", \"returnType\", \"sx\" and the\n"
                        "transport flags}}."})
        // The group is always listed, whatever its name.
        .def_list("children", [](handle self, handle out) {
            // The group precedes its content in the shared list: a held card with children [x, y]
            // adds [group, x, y].
            cards::append(out, self);
            cards::children_of(out, attr<"fields">(self));
        }, {.doc = "The card itself, whatever its name, then the held card's ``children()``."})
        .def("get_supported_events", "self",
             [](object self) {
                 nb::list events;
                 // This text must match the event name passed to create_event below, or the group
                 // would announce a different event from the one it creates.
                 events.append("changeContent"_s);
                 return events;
             }, {.doc = "The events this card takes: [\"changeContent\"] (a new list)."})
        // The new card travels in the event only; the group keeps its own.
        .def("create_change_content_event", "self, fields: Card",
             [](object self, object fields) {
                 nb::dict payload;
                 // The new card is rendered before the event is created, so a card that fails to
                 // render produces no event. Later calls of generate and children on the group
                 // still use the old card; assign fields as well if they should follow the change.
                 payload["content"_s] = call_method(fields, "generate"_s);
                 // create_event is not defined in this class but looked up on self, so an override
                 // in a subclass takes effect here too.
                 return self.attr("create_event"_s)("changeContent"_s, payload);
             }, {.doc = "The \"changeContent\" event that shows another card in the group:\n"
                        "{\"event\": \"changeContent\", \"data\": {\"content\": the card JSON object of ``fields``}}.\n"
                        "The group keeps its own card; errors of ``fields.generate()`` reach the caller."})
        .dataclass();
}
