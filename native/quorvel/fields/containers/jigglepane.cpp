// JigglepaneCard: a pane around one card that the frontend shakes on a
// "shake" event.
#include <qv/qv.hpp>

#include "cards.hpp"
#include "wrapper.hpp"

using namespace qv;

// The class is kept in a variable because it is built in stages: the fields, the shared wrapper
// methods, the two event methods, and dataclass() at the end.
QV_MODULE(m) {
    m.doc() = "``JigglepaneCard``: a pane that the page can shake.";
    object Card = cards::import_card({"Optional"});
    auto pane = Class("JigglepaneCard", {Card})
                    .doc("A pane around one card, ``child``, that the browser shakes on the \"shake\" event\n"
                         "(``create_shake_event``); ``sx`` styles it, the transport flags say how events reach it.")
                    .field("child", "Card")
                    .field("name", "Optional[str]", None)
                    .field("sx", "Optional[dict]", new_dict())
                    .field("use_socketio_support", "bool", False)
                    .field("use_centrifuge_support", "bool", False)
                    .field("centrifuge_channel", "Optional[str]", None);
    // No mitt transport for this card: no "useMittSupport" key.
    wrapper::define(pane, "JigglepaneCard", "JigglepaneCard(%s)",
                    {"name", "sx", "use_socketio_support", "use_centrifuge_support", "centrifuge_channel"});
    // The name listed here must stay equal to the one create_shake_event passes to create_event,
    // since the two strings are written separately.
    pane.def("get_supported_events", "self", [](object self) {
        nb::list events;
        events.append("shake"_s);
        return events;
    }, {.doc = "The events this card takes: [\"shake\"] (a new list)."});
    // The duration is given in seconds and sent in whole milliseconds (cut
    // toward zero); the other values are sent as given.
    pane.def(
        "create_shake_event", "self, duration: float = 1.0, delay: float = -0.3, times: int = 3, amplitude: float = 2.0",
        [](object self, object duration, object delay, object times, object amplitude) {
            // For example 1.0 becomes 1000, 0.25 becomes 250, and 0.0015 gives 1.5, which is cut
            // to 1. A duration under a millisecond therefore becomes 0.
            PyObject *ms = PyLong_FromDouble(PyFloat_AsDouble(duration.ptr()) * 1000.0);
            // Infinity gives OverflowError and NaN gives ValueError. A huge finite value can end
            // here too: 1e306 times 1000 is beyond the range of a double and becomes infinity.
            if (!ms) raise_current();  // not finite
            nb::dict payload;
            // PyLong_FromDouble returns a new reference, so it is stolen; borrowing it would leak
            // one integer per call.
            payload["duration"_s] = nb::steal(ms);
            payload["delay"_s] = delay;
            payload["times"_s] = times;
            payload["amplitude"_s] = amplitude;
            // create_event is looked up on the card itself, so a subclass that replaces it also
            // changes shake events.
            return self.attr("create_event"_s)("shake"_s, payload);
        },
        {.doc = "The \"shake\" event: {\"event\": \"shake\", \"data\": {\"duration\": whole milliseconds,\n"
                "\"delay\", \"times\", \"amplitude\"}}, ``duration`` given in seconds, the rest sent as given.\n\n"
                "Raises TypeError for a value that is no number, OverflowError or ValueError for a\n"
                "``duration`` that is not finite.",
         .native_float_errors = true});
    // Comes after wrapper::define and both event methods, so the class is finished with its
    // methods in place.
    pane.dataclass();
}
