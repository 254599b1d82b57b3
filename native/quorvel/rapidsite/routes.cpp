// The route table: which endpoint serves which path, in registration order
// (the first registered route that matches a request answers it), and the
// two real-time routes outside the admin prefix.
#include "rapidsite.hpp"

namespace rapidsite {

namespace {

// GET /api/support/{name}: whether the real-time transport `name` is on.
object make_check_support(object web) {
    return function_with_signature(
        "check_support", env().sig_support,
        [web](object name) -> Co {
            object lowered = name.attr("lower")();
            if (lowered.equal(nb::str("socketio"))) co_return object(web.attr("use_socketio_support"));
            if (lowered.equal(nb::str("centrifuge"))) co_return object(web.attr("use_centrifuge_support"));
            co_return False;
        },
        {.qualname = "Web.add_endpoints.<locals>.check_support"});
}

// GET /api/centrifuge/gen_token: an HS256 connection token whose subject is
// derived from the selected cookies.
object make_get_centrifuge_token(object web) {
    return function_with_signature(
        "get_centrifuge_token", env().sig_request,
        [web](object request) -> Co {
            object secret = web.attr("centrifuge_hmac_secret");
            if (secret.is_none() || !truth(secret)) {
                // No key, no token: an empty or missing key would sign tokens
                // that anybody can forge.
                object logger = web.attr("error_logger");
                if (logger.is_none()) logger = env().module_logger;
                logger.attr("error")("Centrifugo connection token refused: the Web has no centrifuge_hmac_secret");
                object error = env().HTTPException(nb::arg("status_code") = 500,
                                                   nb::arg("detail") = "Centrifugo connection tokens are unavailable: "
                                                                       "the server has no signing key");
                raise_exception(error);
            }
            object cookie_keys = web.attr("cookie_keys");
            nb::dict cookies;
            for (handle item : request.attr("cookies").attr("items")()) {
                object key = item[0];
                if (contains(cookie_keys, key)) set_item(cookies, key, cookie_value_in(item[1]));
            }
            object sub = web.attr("centrifuge_sub_fn")(cookies);
            object now = env().time.attr("time");
            nb::dict claims;
            claims["sub"] = sub;
            claims["exp"] = add(nb::int_(now()), nb::int_(3600));
            claims["iat"] = nb::int_(now());
            object token = import("jwt").attr("encode")(claims, secret, nb::arg("algorithm") = "HS256");
            nb::dict answer;
            answer["token"] = token;
            co_return answer;
        },
        {.qualname = "Web.add_endpoints.<locals>.get_centrifuge_token"});
}

// The factory `name` of the Web, or its typed twin for a typed page.
object factory(handle web, const char *name, handle page) {
    if (!truth(page.attr("is_typed"))) return web.attr(name);
    return web.attr((std::string(name) + "_typed").c_str());
}

object add_endpoints(object self, object app) {
    object P = self.attr("admin_subdomain");
    object P1 = nb::steal(PySequence_GetSlice(P.ptr(), 1, PY_SSIZE_T_MAX));
    if (!P1.is_valid()) raise_current();
    auto route = [&](const char *segment, handle tail) { return add(add(add(P, nb::str(segment)), P1), tail); };

    if (truth(self.attr("use_centrifuge_support")))
        app.attr("get")("/api/centrifuge/gen_token")(make_get_centrifuge_token(self));
    app.attr("get")("/api/support/{name}", nb::arg("response_model") = builtin("bool"))(make_check_support(self));

    object cookie_keys = self.attr("cookie_keys"), cookie_options = self.attr("cookie_options"),
           aggregation_rule = self.attr("aggregation_rule"), error_logger = self.attr("error_logger"),
           log_handler_errors = self.attr("log_handler_errors");
    object pages = self.attr("pages");
    // app.post(path)(endpoint), with a route class that bounds the file parts
    // of the forms posted there
    object form_route_class = form_route(self.attr("__class__"), app.attr("router").attr("route_class"));
    auto post_route = [&](handle path, handle endpoint) {
        nb::list methods;
        methods.append("POST");
        app.attr("router").attr("add_api_route")(path, endpoint, nb::arg("methods") = methods,
                                                 nb::arg("route_class_override") = form_route_class);
    };

    // Page content (or compiled events): one endpoint per page, served under
    // the page's own path and each of its aliases.
    for (handle item : pages.attr("items")()) {
        object page_path = item[0], page = item[1];
        bool compiled = truth(page.attr("is_compiled"));
        object handler;
        if (compiled) {
            handler = factory(self, "make_send_compiled_events", page)(
                page_path, page, cookie_keys, nb::arg("aggregation_rule") = aggregation_rule,
                nb::arg("error_logger") = error_logger, nb::arg("log_handler_errors") = log_handler_errors);
        } else {
            handler = factory(self, "make_send_content", page)(
                page_path, page, cookie_keys, nb::arg("aggregation_rule") = aggregation_rule,
                nb::arg("cookie_options") = cookie_options, nb::arg("error_logger") = error_logger,
                nb::arg("log_handler_errors") = log_handler_errors);
        }
        for (handle path : self.attr("_page_paths")(page_path))
            app.attr("get")(route(compiled ? "api/compiled/events/" : "api/content/", path))(handler);
    }

    // AJAX handlers: one route per key, never aliased.
    for (const char *method : {"POST", "GET"}) {
        bool post = method[0] == 'P';
        for (handle item : self.attr(post ? "ajax_post" : "ajax_get").attr("items")()) {
            object key = item[0], handler = item[1];
            object page = handler.attr("__self__");
            object path = route("api/ajax_content/", key);
            object endpoint = factory(self, post ? "make_send_ajax_post_content" : "make_send_ajax_get_content", page)(
                key, nb::arg("page") = page, nb::arg("handler") = handler,
                nb::arg("aggregation_rule") = aggregation_rule, nb::arg("error_logger") = error_logger,
                nb::arg("log_handler_errors") = log_handler_errors);
            if (post) post_route(path, endpoint);
            else app.attr("get")(path)(endpoint);
        }
    }

    // Form submissions.
    for (handle item : pages.attr("items")()) {
        object page_path = item[0], page = item[1];
        object handler = factory(self, "make_process_page_form", page)(
            page_path, page, nb::arg("aggregation_rule") = aggregation_rule,
            nb::arg("admin_subdomain") = self.attr("admin_subdomain"),
            nb::arg("disable_serving") = self.attr("disable_serving"), nb::arg("serving_url") = self.attr("serving_url"),
            nb::arg("error_logger") = error_logger, nb::arg("log_handler_errors") = log_handler_errors);
        for (handle path : self.attr("_page_paths")(page_path)) post_route(route("api/process/", path), handler);
    }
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
