// HiddenCard: a hidden form value. It holds one JSON value and sends it as
// JSON text (json.dumps with its defaults: ASCII only, ", " and ": ", NaN and
// Infinity as written), takes it back from the posted text with json.loads
// (refusing what is no JSON text as the posted value's fault), and pushes a
// new value with the "update" event. The card keeps the decoded value; the
// text is made anew for every object and event.
#include <qv/qv.hpp>

#include <memory>

#include "../containers/cards.hpp"
#include "embeds.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``HiddenCard``: a hidden form value.";
    cards::import_card({"Any", "Optional"});
    object InputCard = attr(import("quorvel.fields.card"), "InputCard"_s);
    nb::setattr(m, "InputCard"_s, InputCard);
    nb::setattr(m, "Json"_s, attr(import("dataclasses_json.core"), "Json"_s));
    object json = import("json");
    object dumps = attr(json, "dumps"_s), loads = attr(json, "loads"_s);

    auto self_class = std::make_shared<object>();  // HiddenCard, once built
    auto card = Class("HiddenCard", {InputCard})
                    .doc("A hidden form value: any JSON ``value``, sent to the browser as JSON text and\n"
                         "posted back with the form, where ``parse`` decodes it.")
                    .field("name", "str")
                    .field("value", "Json", None);
    embeds::transport_flags(card);
    // The base's object, its "data" holding the value as JSON text.
    card.def("generate", "self", [self_class, dumps](handle self) {
        object out = call_method(super(*self_class, self), "generate"_s);
        object data = out["data"_s];
        set_item(data, "value"_s, dumps(attr<"value">(self)));
        return out;
    }, {.doc = "The card JSON object: {\"card\": \"HiddenCard\", \"data\": {\"name\", \"value\" as JSON text,\n"
               "and the transport flags}}.\n\n"
               "Raises TypeError (ValueError for a circular value) when JSON cannot hold the value."});
    // A value that is no text or no JSON is refused as the posted value's fault.
    card.def("parse", "self, data: str", [loads](handle self, handle data) {
        cards::reading_value(self, {PyExc_TypeError}, [&] { check_argument_type(data, &PyUnicode_Type, "data", "str"); });
        return cards::reading_value(self, {PyExc_ValueError}, [&] { return loads(data); });
    }, {.doc = "The posted JSON text, decoded.\n\n"
               "Raises the argument-type error (TypeError) for a value that is no text and the\n"
               "decoder's ValueError for text that is no JSON, marked as ``InvalidFormValue``\n"
               "(quorvel.fields.inputs.base).",
        .returns = "Any", .check_types = false});
    card.def("__repr__", "self", [](handle self) {
        object r = nb::steal(PyUnicode_Format(nb::str("HiddenCard(%s)").ptr(),
                                              nb::make_tuple(attr<"name">(self)).ptr()));
        if (!r.is_valid()) raise_current();
        return r;
    });
    card.def("clear", "self", [](handle self) { nb::setattr(self, "value"_s, None); },
             {.doc = "Forget the value: ``value`` becomes None."});
    card.def("update", "self, value: Json", [](handle self, handle value) {
        builtin("print")("DEPRECATED, use create_update_event", nb::arg("file") = attr(import("sys"), "stderr"_s));
        return self.attr("create_update_event"_s)(value);
    }, {.doc = "Deprecated: prints a notice to stderr and returns ``create_update_event(value)``."});
    card.def("create_update_event", "self, value: Json", [dumps](handle self, handle value) {
        return embeds::create_event(self, "update"_s, embeds::one("value"_s, dumps(value)));
    }, {.doc = "The \"update\" event that sets a new value in the browser: {\"event\": \"update\",\n"
               "\"data\": {\"value\": value as JSON text}}. The card's own ``value`` stays as it is.\n\n"
               "Raises TypeError (ValueError for a circular value) when JSON cannot hold the value."});
    embeds::events(card, {"update"});
    *self_class = card.dataclass();
}
