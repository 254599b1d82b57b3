// SplitpaneCard: a box divided into an upper and a lower part, one card each;
// both parts travel inside "data".
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

// The import list is empty because the annotations below use just str, dict and Card, none of them
// a typing name.
QV_MODULE(m) {
    m.doc() = "``SplitpaneCard``: a box divided into an upper and a lower part.";
    object Card = cards::import_card({});

    // The two part fields are camelCase in Python as well, so each is sent under its own name. sx
    // is the only field with a default; the name and both parts must be given.
    Class("SplitpaneCard", {Card})
        .doc("A box divided into an upper and a lower part, showing ``upperContent`` and\n"
             "``bottomContent``, with a divider the user can move; ``sx`` styles it.")
        .field("name", "str")
        .field("upperContent", "Card")
        .field("bottomContent", "Card")
        .field("sx", "dict", new_dict())
        .def("generate", "self", [](object self) {
            nb::dict out;
            out["card"_s] = "SplitpaneCard"_s;
            nb::dict data;
            data["name"_s] = attr<"name">(self);
            // The upper part is rendered before the lower one, and an exception from either ends
            // the call without a result.
            data["upperContent"_s] = call_method(attr<"upperContent">(self), "generate"_s);
            data["bottomContent"_s] = call_method(attr<"bottomContent">(self), "generate"_s);
            data["sx"_s] = attr<"sx">(self);
            out["data"_s] = data;
            return out;
        }, {.doc = "The card JSON object: {\"card\": \"SplitpaneCard\", \"data\": {\"name\", \"upperContent\",\n"
                   "\"bottomContent\", \"sx\"}}, both parts as their own objects inside \"data\"."})
        .dataclass();
}
