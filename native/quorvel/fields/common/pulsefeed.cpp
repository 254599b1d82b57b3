// PulsefeedCard: the invisible card through which a page pushes notices and
// commands to the browser (alerts, toasts, push and browser notifications,
// reloads, redirects, logged values). It renders and lists itself as the base
// does; each builder puts its arguments into a new payload, in the key order
// the frontend reads, and returns what the card's own create_event makes of
// the event name and that payload. No builder reads or changes the card.
#include <qv/qv.hpp>

#include <cstring>
#include <string>
#include <utility>

#include "../containers/cards.hpp"
#include "embeds.hpp"

using namespace qv;

namespace {

// Builds event payloads in free functions and binds them as methods of one card class. A call from
// Python reaches a builder, which fills a fresh dict and hands it with the event name to
// embeds::create_event; the shortcuts take one step more and go through the Python method of the
// builder. The annotation constants here are spliced into the parameter lists by params when the
// module is set up. The functions share no changing state, so they may be called in any order.
const char *const ALERT_KIND = "Optional[Literal['info', 'error', 'success', 'warn']]";
const char *const TRANSITION = "Optional[Literal['bounce', 'zoom', 'flip', 'slide']]";
// Unlike the other three sets this one is not Optional: None is not among its values, and the
// builders that take a position default to 'bottom-right'.
const char *const POSITION =
    "Literal['top-right', 'top-center', 'top-left', 'bottom-right', 'bottom-center', 'bottom-left']";
const char *const THEME = "Optional[Literal['light', 'darkblue', 'red']]";

// A builder's parameter list, with the value-set annotations put in place
// of their {placeholders}.
std::string params(std::string text) {
    // Each placeholder is written with its braces, so a parameter that is merely called transition
    // or position is left alone.
    const std::pair<const char *, const char *> sets[] = {
        {"{alert}", ALERT_KIND}, {"{transition}", TRANSITION}, {"{position}", POSITION}, {"{theme}", THEME}};
    // The search starts again from the front after each replacement and stops when the key is
    // gone, so repeated placeholders are all filled. "theme: {theme} = None" becomes "theme:
    // Optional[Literal['light', 'darkblue', 'red']] = None". No annotation may contain its own
    // placeholder, or the inner loop would never end.
    for (auto [key, value] : sets)
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, std::strlen(key), value);
    return text;
}

// `sx: Dict[str, str] = None` takes exactly a dict, or None.
const FunctionOptions SX_CHECKED = {.check_as = {{"sx", "Optional[dict]"}}};

// The shortcuts call the card's own builders, so a subclass's builder is the
// one used.
namespace shortcut {

// self.create_alert_event(message=message, alert_type=alert_type,
//                         auto_close_duration=auto_close_duration, sx=sx)
object alert(handle self, handle message, handle alert_type, handle auto_close_duration, handle sx) {
    // Passing by keyword keeps the call independent of the builder's parameter order, in which
    // transition stands between alert_type and auto_close_duration. Transition and position are
    // left out, so the builder's own defaults apply to them.
    nb::dict kwargs;
    kwargs["message"_s] = message;
    kwargs["alert_type"_s] = alert_type;
    // Always handed on, so the shortcut's default of 5000 wins over the builder's 3000:
    // alert("Saved") sends "autoClose": 5000, while create_alert_event("Saved") sends 3000.
    kwargs["auto_close_duration"_s] = auto_close_duration;
    kwargs["sx"_s] = sx;
    return self.attr("create_alert_event"_s)(**kwargs);
}

// self.create_reload_event()
object reload(handle self) { return call_method(self, "create_reload_event"_s); }

// self.create_log_event(data)
object log(handle self, handle data) { return self.attr("create_log_event"_s)(data); }

}  // namespace shortcut

// The kind travels under "type" here but under "alertType" in the alert event, so the two payloads
// are not interchangeable. An sx of None is sent as None, without the empty dict that the alert
// builder puts in its place.
object create_toast_event(handle self, handle message, handle alert_type, handle transition, handle position,
                          handle sx) {
    nb::dict payload;
    payload["message"_s] = message;
    payload["type"_s] = alert_type;
    payload["transition"_s] = transition;
    payload["position"_s] = position;
    payload["sx"_s] = sx;
    return embeds::create_event(self, "toast"_s, payload);
}

// The payload order differs from the parameter order: position comes before transition, and the
// closing time goes last. Python dicts keep insertion order, so moving these assignments changes
// the order of the keys sent.
object create_alert_event(handle self, handle message, handle alert_type, handle transition,
                          handle auto_close_duration, handle position, handle sx) {
    nb::dict payload;
    payload["message"_s] = message;
    payload["alertType"_s] = alert_type;
    payload["position"_s] = position;
    payload["transition"_s] = transition;
    // Both branches have to yield an object, hence the explicit conversion of the new dict. A dict
    // given by the caller is put in as it is, not copied, even when it is empty.
    payload["sx"_s] = sx.is_none() ? object(nb::dict()) : nb::borrow(sx);  // a new {} per event
    payload["autoClose"_s] = auto_close_duration;
    return embeds::create_event(self, "alert"_s, payload);
}

// The argument icon_url is sent under "icon" and moves up to stand right after the message.
// Optional values are not dropped when unset: a duration or theme of None stays in the payload as
// None.
object create_push_notification_event(handle self, handle title, handle subtitle, handle message, handle vibrate,
                                      handle silent, handle icon_url, handle duration, handle theme) {
    nb::dict payload;
    payload["title"_s] = title;
    payload["subtitle"_s] = subtitle;
    payload["message"_s] = message;
    payload["icon"_s] = icon_url;
    payload["vibrate"_s] = vibrate;
    payload["silent"_s] = silent;
    payload["duration"_s] = duration;
    payload["theme"_s] = theme;
    return embeds::create_event(self, "push"_s, payload);
}

// Both keys are present even with no arguments: the reload shortcut yields {"to": None,
// "forceReload": False}.
object create_reload_event(handle self, handle to, handle force_reload) {
    nb::dict payload;
    payload["to"_s] = to;
    payload["forceReload"_s] = force_reload;
    return embeds::create_event(self, "reload"_s, payload);
}

// A target of None is still sent, as {"to": None}, rather than left out.
object create_redirect_event(handle self, handle to) {
    return embeds::create_event(self, "redirect"_s, embeds::one("to"_s, to));
}

// The payload is the logged value itself.
object create_log_event(handle self, handle data) { return embeds::create_event(self, "log"_s, data); }

// Close to the push payload but not the same: the text is under "body" instead of "message", a
// "tag" is added, and there is no subtitle, vibrate, duration or theme.
object create_notify_event(handle self, handle title, handle body, handle icon_url, handle tag, handle silent) {
    nb::dict payload;
    payload["title"_s] = title;
    payload["body"_s] = body;
    payload["icon"_s] = icon_url;
    payload["tag"_s] = tag;
    payload["silent"_s] = silent;
    return embeds::create_event(self, "notify"_s, payload);
}

}  // namespace

QV_MODULE(m) {
    m.doc() = "``PulsefeedCard``: the card through which a page pushes notices and commands to the browser.";
    object Card = cards::import_card({"Dict", "Literal", "Optional"});
    // The parameter lists of log and create_log_event name Json as the type of data.
    nb::setattr(m, "Json"_s, attr(import("dataclasses_json.core"), "Json"_s));

    auto card = Class("PulsefeedCard", {Card})
                    .doc("The invisible card through which a page pushes notices and commands to the\n"
                         "browser: toasts, alerts, push and browser notifications, reloads, redirects and\n"
                         "logged values. Each ``create_*_event`` returns the event for ``io.emit``; none\n"
                         "reads or changes the card.\n\n"
                         "A builder raises TypeError, before anything is built, for an argument of the\n"
                         "wrong type (a ``message`` that is no str, an ``sx`` that is no dict).")
                    .field("name", "str");
    embeds::transport_flags(card);
    // The shortcuts have their own parameter lists, so a default changed in a builder does not
    // change here. The sx check is taken from the shared constant in each of the three methods
    // that accept a style, which keeps them in agreement although each has its own docstring.
    card.def("alert",
             params("self, message: str, alert_type: {alert} = None, auto_close_duration: int = 5000, "
                    "sx: Dict[str, str] = None"),
             shortcut::alert,
             {.doc = "``create_alert_event`` with these arguments (an alert closing after 5 seconds).",
              .check_as = SX_CHECKED.check_as})
        .def("reload", "self", shortcut::reload, {.doc = "``create_reload_event()``: the event that reloads the page."})
        .def("log", "self, data: Json", shortcut::log, {.doc = "``create_log_event(data)``."})
        .def("create_toast_event",
             params("self, message: str, alert_type: {alert} = None, transition: {transition} = None, "
                    "position: {position} = 'bottom-right', sx: Dict[str, str] = None"),
             create_toast_event,
             {.doc = "The \"toast\" event: a short notice of kind ``alert_type`` (\"info\", \"error\", \"success\",\n"
                     "\"warn\") at ``position`` that closes after 5 seconds: {\"event\": \"toast\", \"data\":\n"
                     "{\"message\", \"type\", \"transition\", \"position\", \"sx\"}}. Not listed by\n"
                     "``get_supported_events``.",
              .check_as = SX_CHECKED.check_as})
        .def("create_alert_event",
             params("self, message: str, alert_type: {alert} = None, transition: {transition} = None, "
                    "auto_close_duration: int = 3000, position: {position} = 'bottom-right', "
                    "sx: Dict[str, str] = None"),
             create_alert_event,
             {.doc = "The \"alert\" event: a notice of kind ``alert_type`` at ``position`` that closes after\n"
                     "``auto_close_duration`` milliseconds: {\"event\": \"alert\", \"data\": {\"message\",\n"
                     "\"alertType\", \"position\", \"transition\", \"sx\" (a new {} for None), \"autoClose\"}}.",
              .check_as = SX_CHECKED.check_as})
        .def("create_push_notification_event",
             params("self, title: str, subtitle: str, message: str, vibrate: bool = False, silent: bool = False, "
                    "icon_url: Optional[str] = None, duration: Optional[int] = 5000, theme: {theme} = None"),
             create_push_notification_event,
             {.doc = "The \"push\" event: a notification shown in the page for ``duration`` milliseconds\n"
                     "(None: until closed): {\"event\": \"push\", \"data\": {\"title\", \"subtitle\",\n"
                     "\"message\", \"icon\", \"vibrate\", \"silent\", \"duration\", \"theme\"}}."})
        .def("create_reload_event", "self, to=None, force_reload=False", create_reload_event,
             {.doc = "The \"reload\" event: {\"event\": \"reload\", \"data\": {\"to\", \"forceReload\"}}. The\n"
                     "browser loads the page again, or the page ``to``; with ``force_reload`` as a whole\n"
                     "new document rather than in place."})
        .def("create_redirect_event", "self, to=None", create_redirect_event,
             {.doc = "The \"redirect\" event that opens the page ``to`` (None: this page again):\n"
                     "{\"event\": \"redirect\", \"data\": {\"to\": to}}."})
        .def("create_log_event", "self, data: Json", create_log_event,
             {.doc = "The \"log\" event that writes ``data`` to the browser's console: {\"event\": \"log\",\n"
                     "\"data\": data}, the value itself as the payload."})
        .def("create_notify_event",
             "self, title: str, body: Optional[str] = None, icon_url: Optional[str] = None, "
             "tag: Optional[str] = None, silent: bool = False",
             create_notify_event,
             {.doc = "The \"notify\" event: a notification of the browser, where the user allows them, else\n"
                     "one in the page: {\"event\": \"notify\", \"data\": {\"title\", \"body\", \"icon\", \"tag\",\n"
                     "\"silent\"}}. Not listed by ``get_supported_events``."});
    // "toast" and "notify" are built but not listed.
    embeds::events(card, {"alert", "reload", "redirect", "log", "push"});
    // Comes last, once the field, the methods and the event list are in place. The returned class
    // is not kept, as nothing in this module creates a card.
    card.dataclass();
}
