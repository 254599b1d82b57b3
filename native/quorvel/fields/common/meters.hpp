// The two progress cards (ring and bar) share their events: "update" pushes
// new progress to the browser without changing the card, and the old
// update(value) still works behind a deprecation notice.
#pragma once
#include <qv/qv.hpp>

#include "embeds.hpp"

namespace meters {

using namespace qv;

inline void define_events(Class &cls) {
    // sys.stderr.write("DEPRECATED\n"), then the event
    cls.def("update", "self, value", [](handle self, handle value) {
        attr(import("sys"), "stderr"_s).attr("write"_s)("DEPRECATED\n");
        return self.attr("create_update_event"_s)(value);
    }, {.doc = "Deprecated: writes DEPRECATED to stderr and returns ``create_update_event(value)``."});
    cls.def("create_update_event", "self, value", [](handle self, handle value) {
        return embeds::create_event(self, "update"_s, embeds::one("value"_s, value));
    }, {.doc = "The \"update\" event that shows new progress: {\"event\": \"update\", \"data\": {\"value\":\n"
               "value}}. The card's own ``progress`` stays as it is."});
    embeds::events(cls, {"update"});
}

}  // namespace meters
