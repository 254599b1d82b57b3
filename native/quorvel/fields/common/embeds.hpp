// What the display cards of this package share: the four transport-flag
// fields, a card JSON object under a fixed type name with listed fields under
// "data" (sent as stored: neither copied nor converted), the list of event
// names, and event building through the card's own create_event.
#pragma once
#include <qv/qv.hpp>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../containers/cards.hpp"

namespace embeds {

using namespace qv;

// use_socketio_support, use_centrifuge_support, use_mitt_support,
// centrifuge_channel, in this order.
inline Class &transport_flags(Class &cls, handle mitt_default = False) {
    return cls.field("use_socketio_support", "bool", False)
        .field("use_centrifuge_support", "bool", False)
        .field("use_mitt_support", "bool", mitt_default)
        .field("centrifuge_channel", "Optional[str]", None);
}
inline const std::initializer_list<const char *> flag_fields = {
    "use_socketio_support", "use_centrifuge_support", "use_mitt_support", "centrifuge_channel"};

inline std::vector<const char *> with_flags(std::vector<const char *> fields) {
    fields.insert(fields.end(), flag_fields.begin(), flag_fields.end());
    return fields;
}

// The docstring of such a generate(): 'The card JSON object: {"card":
// "PictureslotCard", "data": {"name", "src", "sx" and the transport flags}}.'
inline std::string generate_doc(const char *card_name, const std::vector<const char *> &fields) {
    std::string doc = "The card JSON object: {\"card\": \"";
    doc += card_name;
    doc += "\", \"data\": {";
    bool flags = false, first = true;
    for (const char *f : fields) {
        if (std::find(flag_fields.begin(), flag_fields.end(), std::string_view(f)) != flag_fields.end()) {
            flags = true;
            continue;
        }
        if (!first) doc += ", ";
        first = false;
        doc += '"';
        doc += utf8(camel(nb::str(f)));
        doc += '"';
    }
    if (flags) doc += first ? "the transport flags" : " and the transport flags";
    doc += "}}, the values as they are.";
    return doc;
}

// generate(): {"card": card_name, "data": cards::data_of(self)}; the type name is
// fixed, so a derived class renders under the same name.
inline void generate_data(Class &cls, const char *card_name, std::vector<const char *> fields) {
    object card = nb::str(card_name);
    std::string doc = generate_doc(card_name, fields);
    cls.def("generate", "self", [card, keys = cards::data_keys(fields)](handle self) {
        nb::dict out;
        out["card"_s] = card;
        out["data"_s] = cards::data_of(self, keys);
        return out;
    }, {.doc = doc.c_str()});
}

// get_supported_events(): a new list of these names on every call.
inline void events(Class &cls, std::vector<const char *> names) {
    auto texts = std::make_shared<std::vector<object>>();
    std::string doc = "The names of the events this card lists: [";
    for (const char *n : names) {
        texts->push_back(nb::steal(PyUnicode_InternFromString(n)));
        if (texts->size() > 1) doc += ", ";
        doc += '"';
        doc += n;
        doc += '"';
    }
    doc += "], a new list.";
    cls.def("get_supported_events", "self", [texts](handle) {
        nb::list out;
        for (auto &t : *texts) out.append(t);
        return out;
    }, {.doc = doc.c_str()});
}

// self.create_event(name, payload)
inline object create_event(handle self, handle name, handle payload) {
    return self.attr("create_event"_s)(name, payload);
}

// {name: value}
inline nb::dict one(handle name, handle value) {
    nb::dict d;
    set_item(d, name, value);
    return d;
}

}  // namespace embeds
