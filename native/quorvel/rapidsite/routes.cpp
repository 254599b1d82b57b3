// The route table: which endpoint serves which path, in registration order
// (the first registered route that matches a request answers it), and the
// two real-time routes outside the admin prefix.
#include "rapidsite.hpp"

namespace rapidsite {

namespace {

// GET /api/support/{name}: whether the real-time transport `name` is on.
object make_check_support(object web) {
    // The flags are read from the Web at each request, so a change made after registration shows
    // in the next answer. The name is compared in lower case ("SocketIO" matches), and an unknown
    // name answers False rather than an error.
    return function_with_signature(
        "check_support", env().sig_support,
        [web](object name) -> Co {
            object lowered = call_method(name, "lower"_s);
            if (lowered.equal(nb::str("socketio"))) co_return object(attr(web, "use_socketio_support"_s));
            if (lowered.equal(nb::str("centrifuge"))) co_return object(attr(web, "use_centrifuge_support"_s));
            co_return False;
        },
        {.qualname = "Web.add_endpoints.<locals>.check_support"});
}

// GET /api/centrifuge/gen_token: an HS256 connection token whose subject is
// derived from the selected cookies.
object make_get_centrifuge_token(object web) {
    // The request's cookies are filtered by the Web's cookie_keys and passed to centrifuge_sub_fn,
    // whose result becomes the token's subject. The secret, the keys and that function are looked
    // up on the Web at each request, not captured at registration.
    return function_with_signature(
        "get_centrifuge_token", env().sig_request,
        [web](object request) -> Co {
            object secret = attr(web, "centrifuge_hmac_secret"_s);
            if (secret.is_none() || !truth(secret)) {
                // No key, no token: an empty or missing key would sign tokens
                // that anybody can forge.
                object logger = attr(web, "error_logger"_s);
                // With no logger set on the Web, the refusal goes to the module's logger, so it is
                // still recorded.
                if (logger.is_none()) logger = env().module_logger;
                logger.attr("error"_s)("Centrifugo connection token refused: the Web has no centrifuge_hmac_secret");
                object error = env().HTTPException(nb::arg("status_code") = 500,
                                                   nb::arg("detail") = "Centrifugo connection tokens are unavailable: "
                                                                       "the server has no signing key");
                raise_exception(error);
            }
            // A listed cookie that the request lacks is left out of the dict instead of being set
            // to None, so centrifuge_sub_fn has to cope with missing keys and with an empty dict.
            object cookie_keys = attr(web, "cookie_keys"_s);
            nb::dict cookies;
            for (handle item : call_method(attr(request, "cookies"_s), "items"_s)) {
                object key = item[0];
                // The value is decoded from its Latin-1 header form first, so that the subject is
                // computed from the text the cookie holds.
                if (contains(cookie_keys, key)) set_item(cookies, key, cookie_value_in(item[1]));
            }
            object sub = web.attr("centrifuge_sub_fn"_s)(cookies);
            object now = attr(env().time, "time"_s);
            nb::dict claims;
            claims["sub"] = sub;
            // JWT times are whole seconds, hence the integers: a clock reading of 1000.9 gives exp
            // 4600 and iat 1000, a token valid for one hour.
            claims["exp"] = add(nb::int_(now()), nb::int_(3600));
            claims["iat"] = nb::int_(now());
            object token = import("jwt").attr("encode"_s)(claims, secret, nb::arg("algorithm") = "HS256");
            nb::dict answer;
            answer["token"] = token;
            co_return answer;
        },
        {.qualname = "Web.add_endpoints.<locals>.get_centrifuge_token"});
}

// The factory `name` of the Web, or its typed twin for a typed page.
object factory(handle web, handle name, handle page) {
    // A typed page turns "make_send_content" into "make_send_content_typed". Both are called with
    // the same arguments below, so a parameter added to one must be added to its twin.
    if (!truth(attr(page, "is_typed"_s))) return attr(web, name);
    return attr(web, add(name, "_typed"_s));
}

// Works from the pages and handlers registered at the time of the call: one added to the Web later
// gets no route. A catch-all route on the app has to come after this call, or it would answer
// these paths first.
object add_endpoints(object self, object app) {
    object P = attr<"admin_subdomain">(self);
    // The prefix without its first character, repeated after the API segment by route(). With P
    // "/admin/", the segment "api/content/" and the tail "users" give
    // "/admin/api/content/admin/users"; with P "/" they give "/api/content/users".
    object P1 = nb::steal(PySequence_GetSlice(P.ptr(), 1, PY_SSIZE_T_MAX));
    if (!P1.is_valid()) raise_current();
    auto route = [&](const char *segment, handle tail) { return add(add(add(P, nb::str(segment)), P1), tail); };

    // Decided once, here: turning the flag on later changes the support route's answer but adds no
    // token route.
    if (truth(attr<"use_centrifuge_support">(self)))
        app.attr("get"_s)("/api/centrifuge/gen_token")(make_get_centrifuge_token(self));
    app.attr("get"_s)("/api/support/{name}", nb::arg("response_model") = builtin("bool"))(make_check_support(self));

    // Read once and handed to every factory call below, so assigning a new value to one of these
    // attributes afterwards does not reach the endpoints already built.
    object cookie_keys = attr<"cookie_keys">(self), cookie_options = attr<"cookie_options">(self),
           aggregation_rule = attr<"aggregation_rule">(self), error_logger = attr<"error_logger">(self),
           log_handler_errors = attr<"log_handler_errors">(self);
    object pages = attr<"pages">(self);
    // app.post(path)(endpoint), with a route class that reads the forms
    // posted there with the Web's limits
    object form_route_class = form_route(attr<"__class__">(self), attr(attr(app, "router"_s), "route_class"_s));
    // Goes through the router because app.post() takes no route_class_override. The override is
    // derived from the route class the router has now, so a custom one must be set on the app
    // before this call.
    auto post_route = [&](handle path, handle endpoint) {
        nb::list methods;
        methods.append("POST");
        attr(app, "router"_s).attr("add_api_route"_s)(path, endpoint, nb::arg("methods") = methods,
                                                 nb::arg("route_class_override") = form_route_class);
    };

    // Page content (or compiled events): one endpoint per page, served under
    // the page's own path and each of its aliases.
    for (handle item : call_method(pages, "items"_s)) {
        object page_path = item[0], page = item[1];
        bool compiled = truth(attr(page, "is_compiled"_s));
        object handler;
        if (compiled) {
            // The compiled-events factory is given no cookie_options, unlike the content factory
            // below.
            handler = factory(self, "make_send_compiled_events"_s, page)(
                page_path, page, cookie_keys, nb::arg("aggregation_rule") = aggregation_rule,
                nb::arg("error_logger") = error_logger, nb::arg("log_handler_errors") = log_handler_errors);
        } else {
            handler = factory(self, "make_send_content"_s, page)(
                page_path, page, cookie_keys, nb::arg("aggregation_rule") = aggregation_rule,
                nb::arg("cookie_options") = cookie_options, nb::arg("error_logger") = error_logger,
                nb::arg("log_handler_errors") = log_handler_errors);
        }
        // The endpoint is built once per page and shared by all its paths, so an alias behaves
        // exactly like the page's own path.
        for (handle path : self.attr("_page_paths"_s)(page_path))
            app.attr("get"_s)(route(compiled ? "api/compiled/events/" : "api/content/", path))(handler);
    }

    // AJAX handlers: one route per key, never aliased.
    for (const char *method : {"POST", "GET"}) {
        bool post = method[0] == 'P';
        // The same key may appear in both tables: the two routes then share a path and are told
        // apart by their HTTP method.
        for (handle item : call_method(post ? attr<"ajax_post">(self) : attr<"ajax_get">(self), "items"_s)) {
            object key = item[0], handler = item[1];
            // A handler must be a method bound to its page: the page is found only through it, and
            // decides between the plain and the typed factory.
            object page = attr(handler, "__self__"_s);
            object path = route("api/ajax_content/", key);
            handle kind = post ? "make_send_ajax_post_content"_s : "make_send_ajax_get_content"_s;
            object endpoint = factory(self, kind, page)(
                key, nb::arg("page") = page, nb::arg("handler") = handler,
                nb::arg("aggregation_rule") = aggregation_rule, nb::arg("error_logger") = error_logger,
                nb::arg("log_handler_errors") = log_handler_errors);
            // Only POST routes need the form-reading route class; a GET handler is registered the
            // ordinary way.
            if (post) post_route(path, endpoint);
            else app.attr("get"_s)(path)(endpoint);
        }
    }

    // Form submissions.
    for (handle item : call_method(pages, "items"_s)) {
        // Every page gets a form route, compiled or not, under its own path and its aliases.
        object page_path = item[0], page = item[1];
        object handler = factory(self, "make_process_page_form"_s, page)(
            page_path, page, nb::arg("aggregation_rule") = aggregation_rule,
            nb::arg("admin_subdomain") = attr<"admin_subdomain">(self),
            nb::arg("disable_serving") = attr<"disable_serving">(self),
            nb::arg("serving_url") = attr<"serving_url">(self),
            nb::arg("error_logger") = error_logger, nb::arg("log_handler_errors") = log_handler_errors);
        for (handle path : self.attr("_page_paths"_s)(page_path)) post_route(route("api/process/", path), handler);
    }
    // The same app that was passed in, changed in place.
    return app;
}

}  // namespace

void define_routes(Class &web) {
    web.def("add_endpoints", "self, app: FastAPI", add_endpoints,
            {.doc = "Register every route of this Web on ``app``, in order: the Centrifugo token\n"
                    "route (when on), the support route, page content, AJAX POST, AJAX GET and\n"
                    "form-processing routes; returns ``app``.",
             .returns = "FastAPI"});
}

}  // namespace rapidsite
