// FetchclusterCard: a group around one card whose AJAX requests the frontend
// handles with the group's options; a "changeContent" event replaces what it
// shows.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Literal", "Optional"});
    m.attr("CSSProperties") = import("quorvel.fields.style").attr("CSSProperties");

    Class("FetchclusterCard", {Card})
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
                 out["content"_s] = self.attr("fields"_s).attr("generate"_s)();
                 nb::dict data;
                 data["name"_s] = self.attr("name"_s);
                 data["useLoader"_s] = self.attr("use_loader"_s);
                 data["noReturn"_s] = self.attr("no_return"_s);
                 data["returnType"_s] = self.attr("return_type"_s);
                 data["sx"_s] = self.attr("sx"_s);
                 data["useSocketioSupport"_s] = self.attr("use_socketio_support"_s);
                 data["useCentrifugeSupport"_s] = self.attr("use_centrifuge_support"_s);
                 data["useMittSupport"_s] = self.attr("use_mitt_support"_s);
                 data["centrifugeChannel"_s] = self.attr("centrifuge_channel"_s);
                 out["data"_s] = data;
                 return out;
             })
        // The group is always listed, whatever its name.
        .def_list("children", [](handle self, handle out) {
            cards::append(out, self);
            cards::children_of(out, self.attr("fields"_s));
        })
        .def("get_supported_events", "self",
             [](object self) {
                 nb::list events;
                 events.append("changeContent"_s);
                 return events;
             })
        // The new card travels in the event only; the group keeps its own.
        .def("create_change_content_event", "self, fields: Card",
             [](object self, object fields) {
                 nb::dict payload;
                 payload["content"_s] = fields.attr("generate"_s)();
                 return self.attr("create_event")("changeContent"_s, payload);
             })
        .dataclass();
}
