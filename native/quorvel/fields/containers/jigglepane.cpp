// JigglepaneCard: a pane around one card that the frontend shakes on a
// "shake" event.
#include <qv/qv.hpp>

#include "cards.hpp"
#include "wrapper.hpp"

using namespace qv;

QV_MODULE(m) {
    object Card = cards::import_card({"Optional"});
    auto pane = Class("JigglepaneCard", {Card})
                    .field("child", "Card")
                    .field("name", "Optional[str]", None)
                    .field("sx", "Optional[dict]", new_dict())
                    .field("use_socketio_support", "bool", False)
                    .field("use_centrifuge_support", "bool", False)
                    .field("centrifuge_channel", "Optional[str]", None);
    // No mitt transport for this card: no "useMittSupport" key.
    wrapper::define(pane, "JigglepaneCard", "JigglepaneCard(%s)",
                    {"name", "sx", "use_socketio_support", "use_centrifuge_support", "centrifuge_channel"});
    pane.def("get_supported_events", "self", [](object self) {
        nb::list events;
        events.append("shake"_s);
        return events;
    });
    // The duration is given in seconds and sent in whole milliseconds (cut
    // toward zero); the other values are sent as given.
    pane.def(
        "create_shake_event", "self, duration: float = 1.0, delay: float = -0.3, times: int = 3, amplitude: float = 2.0",
        [](object self, object duration, object delay, object times, object amplitude) {
            PyObject *ms = PyLong_FromDouble(PyFloat_AsDouble(duration.ptr()) * 1000.0);
            if (!ms) raise_current();  // not finite
            nb::dict payload;
            payload["duration"_s] = nb::steal(ms);
            payload["delay"_s] = delay;
            payload["times"_s] = times;
            payload["amplitude"_s] = amplitude;
            return self.attr("create_event"_s)("shake"_s, payload);
        },
        {.native_float_errors = true});
    pane.dataclass();
}
