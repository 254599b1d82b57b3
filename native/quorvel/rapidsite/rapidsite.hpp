// quorvel.rapidsite: the web application server (class Web), shared by the
// source files of the module.
//
//   module.cpp     imports, module-level names, the Web class assembled
//   forms.cpp      QUORBREAK, FORM_PARSING_OPTIONS, form2dict, Web.aggregate, the
//                  form limits of the POST routes
//   construct.cpp  Web.__init__ and its registry helpers
//   endpoints.cpp  the endpoint factories (content, AJAX, form processing)
//   typed.cpp      their typed twins, over the page methods' own signatures
//   routes.cpp     add_endpoints, the support and token routes
//   serving.cpp    get_app, run, handle_cookies, the frontend folder, compile
//   realtime.cpp   Socket.IO and Centrifugo wiring, the page setters
#pragma once
#include <qv/qv.hpp>

#include <string>

namespace rapidsite {

using namespace qv;

// Collaborators looked up once when the module is imported. The struct is
// never freed: its objects live as long as the process.
struct Env {
    object os_path, sys, print, logging, json, hashlib, time, os;
    object FastAPI, Request, Response, RedirectResponse, HTTPException, CORSMiddleware, StaticFiles,
        Jinja2Templates, status_303;
    object AsyncPage;
    object InvalidFormValue;  // an input card's refusal of a posted value
    object multidict_types;  // the framework's multi-dicts whose items form2dict reads in one pass
    object module_logger;  // logging.getLogger("quorvel.rapidsite")
    // Parameter lists of the endpoints, parsed once.
    object sig_request_response, sig_request, sig_support, sig_serve, sig_sub_fn;
    object empty_tuple;
};
Env &env();

// Parts of the Web class, added by each source file.
void define_forms(nb::module_ m, Class &web);
void define_construction(Class &web);
void define_endpoints(Class &web);
void define_routes(Class &web);
void define_serving(Class &web);
void define_typed(nb::module_ m, Class &web);
void define_realtime(Class &web);

// The module function form2dict, called directly by the endpoints.
object form2dict(handle d);

// A subclass of the router's `route_class` for the POST routes of a Web of
// class `cls`: its forms are read within cls.FORM_PARSING_OPTIONS, typed
// routes included, and every file part is held, as the framework holds text
// parts, to their "max_part_size" (forms.cpp).
object form_route(object cls, object route_class);

// ---------------------------------------------------------------- helpers --

// The interpreter's refusal of `fn(**value)` when `value` is no mapping.
[[noreturn]] void raise_not_a_mapping(handle fn, handle value);

// fn(**kwargs)
inline object call_kw(handle fn, handle kwargs) {
    object d = nb::borrow<object>(kwargs);
    if (!PyDict_Check(kwargs.ptr())) {  // any other mapping, as `**` takes it
        d = nb::steal(PyDict_New());
        if (!d.is_valid()) raise_current();
        if (PyDict_Merge(d.ptr(), kwargs.ptr(), 1) < 0) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                raise_not_a_mapping(fn, kwargs);
            }
            raise_current();
        }
    }
    PyObject *r = PyObject_Call(fn.ptr(), env().empty_tuple.ptr(), d.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

inline object add(handle a, handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// type(o).__name__
inline object class_name(handle o) { return attr(attr(o, "__class__"_s), "__name__"_s); }

// print(*parts) or print(*parts, file=sys.stderr), sys.stderr read now
template <typename... T>
void print_out(T &&...parts) {
    env().print(std::forward<T>(parts)...);
}
template <typename... T>
void print_err(T &&...parts) {
    env().print(std::forward<T>(parts)..., nb::arg("file") = attr(env().sys, "stderr"_s));
}

// Cookie values travel in Latin-1 headers. A value with characters beyond
// ASCII is sent as its UTF-8 bytes, one Latin-1 character each (which the
// cookie quoting escapes); a received value is read back the same way, so
// that any text survives the round trip (and a browser's raw UTF-8 cookie
// reads as the text it holds). Values that are not str pass unchanged.
object cookie_value_out(handle value);
object cookie_value_in(handle value);

// response.set_cookie(key=key, value=value, **options)
void set_cookie(handle response, handle key, handle value, handle options);

// The name of a handler in failure logs: its __name__, else its repr.
object handler_name(handle handler);

// ------------------------------------------------- shared by the endpoints --
// (endpoints.cpp; used by the untyped factories and their typed twins)

// The parameter lists of the endpoint factories.
extern const char *const CONTENT_PARAMS;
extern const char *const AJAX_POST_PARAMS;
extern const char *const AJAX_GET_PARAMS;
extern const char *const PROCESS_PARAMS;

// The arguments of a page endpoint's cookies checked (cookie_keys a list,
// cookie_options a dict or None); the options, None read as no options.
object checked_cookie_options(handle cookie_keys, object cookie_options);

// The page method a page endpoint awaits: get_compiled_events or get_content.
handle page_method(bool compiled);

// response.set_cookie for every key of `cookie_keys` found in `values` (with
// `skip_none`, not for a value that is None).
void set_cookies(handle response, handle cookie_keys, handle values, handle options, bool skip_none);

// The guard of an endpoint's awaited call: its failure `e` logged (when
// should_log) with the route's path, the page's class name and, for a
// handler or `process`, the handler's name. The caller raises `e` again.
void log_page_failure(nb::python_error &e, handle logger, bool enabled, bool compiled, handle path, handle page);
void log_ajax_failure(nb::python_error &e, handle logger, bool enabled, bool post, handle path, handle page,
                      handle handler);
void log_process_failure(nb::python_error &e, handle logger, bool enabled, handle path, handle page);

// A failure `e` that is an input card's refusal of a posted value
// (InvalidFormValue) is the client's fault, not the handler's: raised again
// as the framework's 400 answer, whose detail is "field: message" (`field`
// when given, else the error's own), before anything is logged. Any other
// failure returns for the caller to log and raise.
void refuse_invalid_value(nb::python_error &e, handle field = handle());

// The reply the web framework makes of an endpoint's `result`, with its body
// written by the runtime's JSON writer: a JSON response with the status, the
// headers and the cookies set on `response` (the response object the
// framework injected). A result that is a response already, or that the
// writer declines, is returned unchanged for the framework to encode.
object json_reply(object result, handle response);

// Whether the framework validates and serialises the results of `endpoint`
// against a response model (read from its return annotation, as the
// framework reads it): such results must reach the framework unchanged.
bool has_response_model(handle endpoint);

// What a page's form-processing endpoint closes over. An untyped endpoint is
// called with the request, whose form it reads (limits through `cls`) and
// regroups; a typed one (`typed`) with the keywords FastAPI read for
// `process`, the request under `request_name`, less the request and response
// objects that `process` did not declare (`has_request`, `has_response`).
struct FormRoute {
    object cls, page_path, page, aggregation_rule, admin_subdomain, serving_url, error_logger;
    bool disable_serving = true, log_handler_errors = true;
    bool typed = false, has_request = false, has_response = false;
    object request_name;
};

// The form-processing endpoint named `name` over `signature`: `page.process`
// awaited with the form's keywords (only that call guarded by the failure
// log), answered with the page's own response or a 303 redirect to the path
// it returned (a leading "/" becomes the admin prefix; with serving
// disabled, the frontend's address goes in front).
object make_form_endpoint(const std::string &name, const char *qualname, handle signature, FormRoute route);

// del data[key]
inline void del_item(handle data, const char *key) {
    if (PyDict_DelItemString(data.ptr(), key) < 0) raise_current();
}

// prefix + path.replace("/", "_"): the endpoint's route-unique name
std::string route_name(const char *prefix, handle path);

// Whether a failure `e` of a page method or handler is logged: logging on,
// a logger set, and an ordinary exception (cancellation and interpreter exit
// are not failures of the handler).
inline bool should_log(nb::python_error &e, handle logger, bool enabled) {
    return enabled && !logger.is_none() && e.matches(PyExc_Exception);
}
// `logger.exception(fmt, *args)` with `e` as the exception being handled, so
// that its traceback is recorded. Errors of the logger itself propagate.
void log_exception(nb::python_error &e, handle logger, const char *fmt, std::initializer_list<handle> args);

}  // namespace rapidsite
