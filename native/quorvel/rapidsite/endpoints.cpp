// The endpoint factories of untyped pages. Each returns a new coroutine
// function over one page path or AJAX key, named uniquely per route, whose
// parameters FastAPI reads from its signature: (request, response), or
// (request) for form processing.
//
// Every endpoint guards only its awaited call of the page method or handler:
// a failure there is logged through `error_logger.exception(...)` (unless
// switched off) and raised again unchanged. A posted value (form or AJAX
// POST) that an input card refused (InvalidFormValue) is no failure of the
// handler but the client's: it is answered with status 400 and not logged.
//
// The content, compiled-events and AJAX endpoints answer with the reply the
// framework would make of the result (`json_reply`): the body written by the
// runtime's JSON writer, byte for byte what the framework's encoder writes.
//
// The typed twins (typed.cpp) share the parameter lists, the cookie handling
// and the failure logging defined here (declared in rapidsite.hpp), and the
// form-processing endpoint itself: only how it gets the keywords of
// `process` differs between the two.
#include "rapidsite.hpp"

#include <qv/json.hpp>

namespace rapidsite {

// response.set_cookie(key=key, value=value, **options)
void set_cookie(handle response, handle key, handle value, handle options) {
    nb::dict kw;
    kw["key"] = key;
    kw["value"] = cookie_value_out(value);
    for (auto [name, option] : nb::borrow<nb::dict>(options)) {
        int repeated = PyDict_Contains(kw.ptr(), name.ptr());
        if (repeated < 0) raise_current();
        if (repeated)
            raise(PyExc_TypeError, "set_cookie() got multiple values for keyword argument '%S'", name.ptr());
        set_item(kw, name, option);
    }
    call_kw(attr(response, "set_cookie"_s), kw);
}

// The name of a handler in failure logs: its __name__, else its repr (made
// only then: a bound handler's repr is its page's, which may be costly or fail).
object handler_name(handle handler) {
    object name = getattr_or(handler, "__name__"_s, nb::handle());
    if (name.is_valid()) return name;
    object text = nb::steal(PyObject_Repr(handler.ptr()));
    if (!text.is_valid()) raise_current();
    return text;
}

const char *const CONTENT_PARAMS =
    "cls, page_path: str, page: AsyncPage, cookie_keys: List[str], aggregation_rule: AggregationRuleType = None, "
    "cookie_options: Optional[Dict[str, Any]] = None, error_logger: Optional[logging.Logger] = None, "
    "log_handler_errors: bool = True";
const char *const AJAX_POST_PARAMS =
    "cls, ajax_post_path: str, page: AsyncPage, handler: Callable[..., Awaitable[Any]], "
    "aggregation_rule: AggregationRuleType = None, error_logger: Optional[logging.Logger] = None, "
    "log_handler_errors: bool = True";
const char *const AJAX_GET_PARAMS =
    "cls, ajax_get_path: str, page: AsyncPage, handler: Callable[..., Awaitable[Any]], "
    "aggregation_rule: AggregationRuleType = None, error_logger: Optional[logging.Logger] = None, "
    "log_handler_errors: bool = True";
const char *const PROCESS_PARAMS =
    "cls, page_path: str, page: AsyncPage, aggregation_rule: AggregationRuleType = None, "
    "admin_subdomain: str = '/', disable_serving: bool = True, serving_url: Optional[str] = None, "
    "error_logger: Optional[logging.Logger] = None, log_handler_errors: bool = True";

object checked_cookie_options(handle cookie_keys, object cookie_options) {
    check_argument_type(cookie_keys, &PyList_Type, "cookie_keys", "list");
    check_argument_type(cookie_options, &PyDict_Type, "cookie_options", "dict", true);
    return cookie_options.is_none() ? nb::dict() : cookie_options;
}

handle page_method(bool compiled) { return compiled ? "get_compiled_events"_s : "get_content"_s; }

void set_cookies(handle response, handle cookie_keys, handle values, handle options, bool skip_none) {
    for (handle key : cookie_keys) {
        PyObject *value = PyDict_GetItemWithError(values.ptr(), key.ptr());
        if (value && !(skip_none && value == Py_None)) set_cookie(response, key, value, options);
        else if (!value && PyErr_Occurred()) raise_current();
    }
}

void log_page_failure(nb::python_error &e, handle logger, bool enabled, bool compiled, handle path, handle page) {
    if (should_log(e, logger, enabled))
        log_exception(e, logger,
                      compiled ? "GET compiled events error: path=%s page=%s" : "GET content error: path=%s page=%s",
                      {path, class_name(page)});
}

void log_ajax_failure(nb::python_error &e, handle logger, bool enabled, bool post, handle path, handle page,
                      handle handler) {
    if (should_log(e, logger, enabled))
        log_exception(e, logger,
                      post ? "Ajax POST handler error: path=%s page=%s handler=%s"
                           : "Ajax GET handler error: path=%s page=%s handler=%s",
                      {path, class_name(page), handler_name(handler)});
}

void log_process_failure(nb::python_error &e, handle logger, bool enabled, handle path, handle page) {
    if (should_log(e, logger, enabled))
        log_exception(e, logger, "Form process error: path=%s page=%s handler=%s",
                      {path, class_name(page), getattr_or(attr(page, "process"_s), "__name__"_s, nb::str("process"))});
}

void refuse_invalid_value(nb::python_error &e, handle field) {
    if (!e.matches(env().InvalidFormValue)) return;
    object error = nb::borrow(e.value());
    object message = nb::str(error);
    object name = field.is_valid() ? nb::borrow(field) : getattr_or(error, "field"_s, None);
    object detail = name.is_none() ? message : nb::str("{}: {}").format(name, message);
    object refusal = env().HTTPException(nb::arg("status_code") = 400, nb::arg("detail") = detail);
    nb::setattr(refusal, "__cause__"_s, error);
    raise_exception(refusal);
}

namespace {

// What json_reply and has_response_model use of the framework; never freed.
struct Replies {
    object body_allowed;       // fastapi.utils.is_body_allowed_for_status_code
    object return_annotation;  // fastapi.dependencies.utils.get_typed_return_annotation
    object media_type, status_200, no_body;
};
Replies &replies() {
    static Replies *r = [] {
        auto *r = new Replies();
        r->body_allowed = attr(import("fastapi.utils"), name<"is_body_allowed_for_status_code">());
        r->return_annotation = attr(import("fastapi.dependencies.utils"), name<"get_typed_return_annotation">());
        r->media_type = nb::str("application/json");
        r->status_200 = nb::int_(200);
        r->no_body = nb::bytes("", 0);
        return r;
    }();
    return *r;
}

}  // namespace

object json_reply(object result, handle response) {
    if (nb::isinstance(result, env().Response)) return result;
    object body = qv::json::dumps_bytes(result);
    if (!body.is_valid()) return result;
    // As the framework's serialising path does: the status set on the injected
    // response (else the JSON response's 200), no body where the status allows
    // none, and the injected response's headers (its cookies) after the
    // reply's own. Background tasks the framework adds to the returned reply.
    Replies &r = replies();
    object status = attr(response, "status_code"_s);
    if (status.is_none()) status = r.status_200;
    object reply = env().Response(body, status, None, r.media_type);
    if (!truth(r.body_allowed(status))) nb::setattr(reply, "body"_s, r.no_body);
    attr(attr(reply, "headers"_s), "raw"_s).attr("extend"_s)(attr(attr(response, "headers"_s), "raw"_s));
    return reply;
}

bool has_response_model(handle endpoint) {
    PyObject *annotation = PyObject_CallOneArg(replies().return_annotation.ptr(), endpoint.ptr());
    if (!annotation) {
        // The framework meets the same error when the route is added.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
        PyErr_Clear();
        return true;
    }
    object a = nb::steal(annotation);
    if (a.is_none()) return false;
    // A response class as return annotation sets no model.
    if (PyType_Check(a.ptr())) {
        int sub = PyObject_IsSubclass(a.ptr(), env().Response.ptr());
        if (sub < 0) raise_current();
        if (sub) return false;
    }
    return truth(a);
}

namespace {

// The answer to a submitted form: the page's own response, or a 303 redirect
// to the path that `process` returned.
object form_answer(handle request, object redirect_url, const FormRoute &route) {
    // The page's own response goes out as it is; a path is redirected to.
    if (nb::isinstance(redirect_url, env().Response)) return redirect_url;
    if (truth(redirect_url.attr("startswith"_s)("/"))) {
        object rest = nb::steal(PySequence_GetSlice(redirect_url.ptr(), 1, PY_SSIZE_T_MAX));
        if (!rest.is_valid()) raise_current();
        redirect_url = add(route.admin_subdomain, rest);
        if (route.disable_serving) {
            // The frontend is served elsewhere: go back to it.
            auto try_get_referrer = [&request]() -> object {
                object url = attr(request, "headers"_s).attr("get"_s)("Referer", "");
                if (truth(url.attr("endswith"_s)("/"))) {
                    url = nb::steal(PySequence_GetSlice(url.ptr(), 0, PySequence_Size(url.ptr()) - 1));
                    if (!url.is_valid()) raise_current();
                }
                return url;
            };
            object prefix = route.serving_url.is_none() ? try_get_referrer() : route.serving_url;
            redirect_url = add(prefix, redirect_url);
        }
    }
    return env().RedirectResponse(redirect_url, nb::arg("status_code") = env().status_303);
}

// The fields of a posted form, flattened and regrouped through `cls`. The
// result must be a dict, or None, which then fails the guarded handler call
// (None is no mapping of keywords) and is logged like any handler failure.
object grouped(handle cls, handle fields, handle aggregation_rule) {
    nb::dict kw;
    kw["aggregation_rule"] = aggregation_rule;
    object data = nb::steal(PyObject_Call(attr(cls, "aggregate"_s).ptr(), nb::make_tuple(fields).ptr(), kw.ptr()));
    if (!data.is_valid()) raise_current();
    expect_type(data, &PyDict_Type, "dict", true);
    return data;
}

// Page content (compiled = false) and compiled events (compiled = true).
object make_page_endpoint(bool compiled, object page_path, object page, object cookie_keys, object cookie_options,
                          object error_logger, bool log_handler_errors) {
    cookie_options = checked_cookie_options(cookie_keys, cookie_options);
    std::string name = route_name(compiled ? "send_compiled_events__" : "send_content__", page_path);
    const char *qualname = compiled ? "Web.make_send_compiled_events.<locals>.send_compiled_events"
                                    : "Web.make_send_content.<locals>.send_content";
    handle method = page_method(compiled);

    return function_with_signature(
        name.c_str(), env().sig_request_response,
        [=](object request, object response) -> Co {
            // Selected cookies, then the query, then (content) the request objects.
            nb::dict data;
            if (nb::len(cookie_keys) > 0) {
                for (handle item : call_method(attr(request, "cookies"_s), "items"_s)) {
                    object key = item[0];
                    if (contains(cookie_keys, key)) set_item(data, key, cookie_value_in(item[1]));
                }
            }
            if (PyDict_Update(data.ptr(), attr(request, "query_params"_s).ptr()) < 0) raise_current();
            if (!compiled) {
                data["request"] = request;
                data["response"] = response;
            }
            object result;
            try {
                object own = nb::steal(PyDict_Copy(data.ptr()));  // the page's own keyword mapping
                if (!own.is_valid()) raise_current();
                result = co_await call_kw(attr(page, method), own);
            } catch (nb::python_error &e) {
                log_page_failure(e, error_logger, log_handler_errors, compiled, page_path, page);
                throw;
            }
            // Set every selected cookie again: the one that came with the
            // request, or the query parameter of that name.
            set_cookies(response, cookie_keys, data, cookie_options, false);
            co_return json_reply(result, response);
        },
        {.qualname = qualname});
}

object make_send_content(object, object page_path, object page, object cookie_keys, object, object cookie_options,
                         object error_logger, bool log_handler_errors) {
    return make_page_endpoint(false, page_path, page, cookie_keys, cookie_options, error_logger, log_handler_errors);
}

object make_send_compiled_events(object, object page_path, object page, object cookie_keys, object,
                                 object cookie_options, object error_logger, bool log_handler_errors) {
    return make_page_endpoint(true, page_path, page, cookie_keys, cookie_options, error_logger, log_handler_errors);
}

object make_send_ajax_post_content(object cls, object ajax_post_path, object page, object handler,
                                   object aggregation_rule, object error_logger, bool log_handler_errors) {
    std::string name = route_name("send_ajax_post_content__", ajax_post_path);
    return function_with_signature(
        name.c_str(), env().sig_request_response,
        [=](object request, object response) -> Co {
            object form = co_await call_kw(attr(request, "form"_s), attr(cls, "FORM_PARSING_OPTIONS"_s));
            object data = grouped(cls, form2dict(form), aggregation_rule);
            object result;
            try {
                result = co_await call_kw(handler, data);
            } catch (nb::python_error &e) {
                refuse_invalid_value(e);
                log_ajax_failure(e, error_logger, log_handler_errors, true, ajax_post_path, page, handler);
                throw;
            }
            co_return json_reply(result, response);
        },
        {.qualname = "Web.make_send_ajax_post_content.<locals>.send_ajax_post_content"});
}

object make_send_ajax_get_content(object cls, object ajax_get_path, object page, object handler,
                                  object aggregation_rule, object error_logger, bool log_handler_errors) {
    std::string name = route_name("send_ajax_get_content__", ajax_get_path);
    return function_with_signature(
        name.c_str(), env().sig_request_response,
        [=](object request, object response) -> Co {
            nb::dict fields;
            if (PyDict_Update(fields.ptr(), attr(request, "query_params"_s).ptr()) < 0) raise_current();
            object data = grouped(cls, fields, aggregation_rule);
            object result;
            try {
                result = co_await call_kw(handler, data);
            } catch (nb::python_error &e) {
                log_ajax_failure(e, error_logger, log_handler_errors, false, ajax_get_path, page, handler);
                throw;
            }
            co_return json_reply(result, response);
        },
        {.qualname = "Web.make_send_ajax_get_content.<locals>.send_ajax_get_content"});
}

object make_process_page_form(object cls, object page_path, object page, object aggregation_rule,
                              object admin_subdomain, bool disable_serving, object serving_url, object error_logger,
                              bool log_handler_errors) {
    return make_form_endpoint(route_name("process_page_form__", page_path),
                              "Web.make_process_page_form.<locals>.process_page_form", env().sig_request,
                              {.cls = cls,
                               .page_path = page_path,
                               .page = page,
                               .aggregation_rule = aggregation_rule,
                               .admin_subdomain = admin_subdomain,
                               .serving_url = serving_url,
                               .error_logger = error_logger,
                               .disable_serving = disable_serving,
                               .log_handler_errors = log_handler_errors});
}

}  // namespace

object make_form_endpoint(const std::string &name, const char *qualname, handle signature, FormRoute route) {
    return function_with_signature(
        name.c_str(), signature,
        [route](object arg) -> Co {
            object request, data;
            if (route.typed) {
                request = arg[route.request_name];
                data = arg;
                if (!route.has_request) del_item(data, "request");
                if (!route.has_response) del_item(data, "response");
            } else {
                request = arg;
                object form = co_await call_kw(attr(request, "form"_s), attr(route.cls, "FORM_PARSING_OPTIONS"_s));
                data = grouped(route.cls, form2dict(form), route.aggregation_rule);
            }
            object redirect_url;
            try {
                redirect_url = co_await call_kw(attr(route.page, "process"_s), data);
            } catch (nb::python_error &e) {
                refuse_invalid_value(e);
                log_process_failure(e, route.error_logger, route.log_handler_errors, route.page_path, route.page);
                throw;
            }
            co_return form_answer(request, redirect_url, route);
        },
        {.qualname = qualname});
}

void define_endpoints(Class &web) {
    web.classmethod("make_send_content", CONTENT_PARAMS, make_send_content,
                    {.doc = "The GET endpoint of a page's content: passes the selected cookies, the\n"
                            "query parameters, ``request`` and ``response`` to ``page.get_content``\n"
                            "and sets the selected cookies again on the reply."})
        .classmethod("make_send_compiled_events", CONTENT_PARAMS, make_send_compiled_events,
                     {.doc = "The GET endpoint of a compiled page's events (``page.get_compiled_events``)."})
        .classmethod("make_send_ajax_post_content", AJAX_POST_PARAMS, make_send_ajax_post_content,
                     {.doc = "The POST endpoint of an AJAX key: the posted form, regrouped, as keywords\n"
                             "of the handler."})
        .classmethod("make_send_ajax_get_content", AJAX_GET_PARAMS, make_send_ajax_get_content,
                     {.doc = "The GET endpoint of an AJAX key: the query parameters, regrouped, as\n"
                             "keywords of the handler."})
        .classmethod("make_process_page_form", PROCESS_PARAMS, make_process_page_form,
                     {.doc = "The POST endpoint of a page's form: ``page.process`` with the regrouped\n"
                             "fields; its response, or a 303 redirect to the path it returns."});
}

}  // namespace rapidsite
