// Real-time transport wiring: the Socket.IO server or the Centrifugo client
// installed as every page's `io`, and the setters of the author's broker and
// cache.
//
// Socket.IO answers under /socket.io/ ahead of every other route, so the
// frontend's catch-all page never takes its polling requests. A browser may
// open a socket from the page's own origin and from the origins that the Web
// allows for CORS, from any origin only when "*" is listed; a new client is
// told its own session id ("quorinit") and nobody else's. Its replies carry
// one Access-Control-Allow-Origin header, however many layers allow the
// origin.
#include "rapidsite.hpp"

namespace rapidsite {

namespace {

// "scheme://host" of the request, as the browser names the page's origin,
// with the forwarded form when a proxy says so.
nb::list own_origins(handle environ) {
    nb::list origins;
    object get = attr(environ, "get"_s);
    object scheme = get("wsgi.url_scheme"), host = get("HTTP_HOST");
    if (scheme.is_none() || host.is_none()) return origins;
    origins.append(nb::str("{}://{}").format(scheme, host));
    object fwd_proto = get("HTTP_X_FORWARDED_PROTO"), fwd_host = get("HTTP_X_FORWARDED_HOST");
    if (!fwd_proto.is_none() || !fwd_host.is_none()) {
        auto first = [](handle value) { return call_method(value.attr("split"_s)(",")[0], "strip"_s); };
        origins.append(nb::str("{}://{}").format(fwd_proto.is_none() ? scheme : first(fwd_proto),
                                                 fwd_host.is_none() ? host : first(fwd_host)));
    }
    return origins;
}

// The Socket.IO server's `cors_allowed_origins`: None (its own same-origin
// check) when the Web lists no CORS origins, "*" when it lists "*", else a
// check that takes the request's own origin or a listed one.
object allowed_origins(handle self) {
    object listed = truth(attr<"enable_cors">(self)) ? attr<"cors_origins">(self) : object(nb::list());
    if (contains(listed, nb::str("*"))) return nb::str("*");
    if (nb::len(listed) == 0) return nb::borrow(None);
    return function(
        "origin_allowed", "origin, environ",
        [listed](object origin, object environ) {
            return contains(listed, origin) || contains(own_origins(environ), origin);
        },
        {.qualname = "Web.get_socketio.<locals>.origin_allowed", .check_types = false});
}

// The Socket.IO application with the header names of its HTTP replies in
// lower case, as ASGI asks. It writes them as spelt
// ("Access-Control-Allow-Origin"), and the CORS middleware around the
// application, which looks its own headers up in lower case, would then add
// a second Access-Control-Allow-Origin that browsers refuse ("contains
// multiple values"). In lower case the middleware's header replaces Socket.IO's,
// which names the same origin. WebSocket traffic, which the middleware leaves
// alone, passes unchanged.
object lower_case_headers(object asgi) {
    // The `send` that an HTTP request's replies go through:
    // functools.partial(lowered_send, send), made once.
    object lowered_send = function(
        "send", "send, message",
        [](object send, object message) -> Co {
            if (message["type"].equal("http.response.start"_s)) {
                nb::list headers;
                for (handle header : message.attr("get"_s)("headers", nb::list()))
                    headers.append(nb::make_tuple(call_method(header[0], "lower"_s), header[1]));
                message["headers"] = headers;
            }
            co_return co_await send(message);
        },
        {.qualname = "Web.get_socketio.<locals>.socketio_app.<locals>.send", .check_types = false});
    object partial = attr(import("functools"), "partial"_s);
    object app = function(
        "socketio_app", "scope, receive, send",
        [asgi, lowered_send, partial](object scope, object receive, object send) -> Co {
            if (!scope["type"].equal("http"_s)) co_return co_await asgi(scope, receive, send);
            co_return co_await asgi(scope, receive, partial(lowered_send, send));
        },
        {.qualname = "Web.get_socketio.<locals>.socketio_app", .check_types = false});
    nb::setattr(app, "__wrapped__"_s, asgi);
    return app;
}

object get_socketio(object self, object app, object async_mode, bool engineio_logger, nb::dict kwargs) {
    object socketio = import("socketio");
    kwargs["async_mode"] = async_mode;
    kwargs["engineio_logger"] = engineio_logger;
    // An author's own `cors_allowed_origins` stands; otherwise the Web's.
    if (!PyDict_GetItemString(kwargs.ptr(), "cors_allowed_origins"))
        kwargs["cors_allowed_origins"] = allowed_origins(self);
    object sio = call_kw(attr(socketio, "AsyncServer"_s), kwargs);
    object asgi = socketio.attr("ASGIApp"_s)(nb::arg("socketio_server") = sio, nb::arg("socketio_path") = "socket.io");
    // First among the routes: a route or mount registered earlier (the
    // frontend's catch-all page) must not take Socket.IO's requests.
    object mount = import("starlette.routing").attr("Mount"_s)(
        "/socket.io", nb::arg("app") = lower_case_headers(asgi), nb::arg("name") = "socket.io");
    attr(attr(app, "router"_s), "routes"_s).attr("insert"_s)(0, mount);
    nb::setattr(self, "sio"_s, sio);
    self.attr("setup_sio"_s)(sio);
    return sio;
}

void set_on_pages(handle self, handle name, handle value) {
    for (handle page : call_method(attr<"pages">(self), "values"_s)) nb::setattr(page, name, value);
}

void setup_sio(object self, object io) {
    set_on_pages(self, "io"_s, io);
    object ws_connect = function(
        "ws_connect", "sid, *args, **kwargs",
        [io](object sid, nb::tuple, nb::dict) -> Co {
            nb::dict payload;
            payload["sid"] = sid;
            co_await io.attr("emit"_s)("quorinit", payload, nb::arg("to") = sid);
            co_return None;
        },
        {.qualname = "Web.setup_sio.<locals>.ws_connect"});
    object ws_disconnect = function(
        "ws_disconnect", "sid, *args, **kwargs", [](object, nb::tuple, nb::dict) -> Co { co_return None; },
        {.qualname = "Web.setup_sio.<locals>.ws_disconnect"});
    io.attr("on"_s)("connect")(ws_connect);
    io.attr("on"_s)("disconnect")(ws_disconnect);
}

object get_centrifuge(object self, object) {
    object AsyncClient = attr(import("cent"), "AsyncClient"_s);
    object SIOLikeWrapper = attr(import("quorvel.hub.centrifuge_helpers.relaybridge"), "SIOLikeWrapper"_s);
    object LazyClientSession = attr(import("quorvel.hub.centrifuge_helpers.latebind"), "LazyClientSession"_s);
    object url = attr<"centrifuge_url">(self);
    object api_key = attr<"centrifuge_api_key">(self);
    object client = AsyncClient(url, nb::arg("api_key") = api_key, nb::arg("session") = LazyClientSession());
    object wrapper = SIOLikeWrapper(client);
    self.attr("setup_cio"_s)(wrapper);
    return wrapper;
}

}  // namespace

void define_realtime(Class &web) {
    web.def("get_socketio", "self, app, async_mode: str = 'asgi', engineio_logger: bool = True, **kwargs",
            get_socketio,
            {.doc = "Serve Socket.IO (path ``socket.io``) on ``app`` ahead of its other routes,\n"
                    "keep the server as ``sio`` and install it as every page's ``io``. Browsers\n"
                    "may connect from the page's own origin and from ``cors_origins`` (when CORS\n"
                    "is on); ``cors_allowed_origins`` given here replaces that rule. Further\n"
                    "keywords go to ``socketio.AsyncServer``."})
        .def("get_centrifuge", "self, app", get_centrifuge,
             {.doc = "Install a Centrifugo API client (``centrifuge_url``, ``centrifuge_api_key``)\n"
                     "behind a Socket.IO-like ``emit`` as every page's ``io``; returns it. ``app``\n"
                     "is not changed."})
        .def("setup_sio", "self, io", setup_sio,
             {.doc = "Set ``io`` on every page and tell each new connection its session id\n"
                     "(event \"quorinit\", sent to that connection only).",
              .returns = "None"})
        .def("setup_cio", "self, io", [](object self, object io) { set_on_pages(self, "io"_s, io); },
             {.doc = "Set ``io`` on every page.", .returns = "None"})
        .def("setup_broker", "self, broker", [](object self, object v) { set_on_pages(self, "broker"_s, v); },
             {.doc = "Set ``broker`` on every page.", .returns = "None"})
        .def("setup_cache", "self, cache", [](object self, object v) { set_on_pages(self, "cache"_s, v); },
             {.doc = "Set ``cache`` on every page.", .returns = "None"});
}

}  // namespace rapidsite
