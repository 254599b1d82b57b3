// quorvel.rapidsite: the web application server.
//
// `Web` takes a map of URL paths to pages (or to another path, which makes an
// alias), checks it once, and builds FastAPI applications whose routes call
// the pages' methods: content, compiled events, AJAX handlers and form
// submissions, plus the real-time support and token routes and the frontend.
#include "rapidsite.hpp"

namespace rapidsite {

Env &env() {
    static Env *e = new Env();  // deliberately never freed
    return *e;
}

std::string route_name(const char *prefix, handle path) {
    std::string out = prefix;
    for (char c : utf8(path)) out += (c == '/') ? '_' : c;
    return out;
}

object cookie_value_out(handle value) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_IS_ASCII(value.ptr())) return nb::borrow<object>(value);
    object bytes = nb::steal(PyUnicode_AsUTF8String(value.ptr()));  // value.encode("utf-8")
    if (!bytes.is_valid()) raise_current();
    PyObject *r = PyUnicode_DecodeLatin1(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()), nullptr);
    if (!r) raise_current();
    return nb::steal(r);
}

object cookie_value_in(handle value) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_IS_ASCII(value.ptr()) || PyUnicode_MAX_CHAR_VALUE(value.ptr()) > 0xff)
        return nb::borrow<object>(value);
    // value.encode("latin-1").decode("utf-8"), or the value itself when its
    // bytes are no UTF-8
    object bytes = nb::steal(PyUnicode_AsLatin1String(value.ptr()));
    if (!bytes.is_valid()) raise_current();
    PyObject *r = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()), nullptr);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) raise_current();
    PyErr_Clear();
    return nb::borrow<object>(value);
}

void raise_not_a_mapping(handle fn, handle value) {
    // Named as the interpreter names a function in its call errors:
    // "module.qualname()", the module left out for built-ins.
    object qualname = getattr_or(fn, "__qualname__"_s, None);
    object label = nb::str("{}()").format(qualname.is_none() ? object(nb::str(type_name_of(fn))) : qualname);
    object module = getattr_or(fn, "__module__"_s, None);
    if (PyUnicode_Check(module.ptr()) && !module.equal(nb::str("builtins")))
        label = nb::str("{}.{}").format(module, label);
    raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", label.ptr(),
          Py_TYPE(value.ptr())->tp_name);
}

void log_exception(nb::python_error &e, handle logger, const char *fmt, std::initializer_list<handle> args) {
    // logger.exception() reads the exception being handled (sys.exc_info()).
    struct Handled {
        PyObject *previous;
        explicit Handled(PyObject *now) : previous(PyErr_GetHandledException()) { PyErr_SetHandledException(now); }
        ~Handled() {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
        }
    } handled(e.value().ptr());
    nb::list call;
    call.append(nb::str(fmt));
    for (handle a : args) call.append(a);
    PyObject *r = PyObject_Call(attr(logger, "exception"_s).ptr(), nb::tuple(call).ptr(), nullptr);
    if (!r) raise_current();
    Py_DECREF(r);
}

namespace {

void load_env(nb::module_ m) {
    Env &e = env();
    e.empty_tuple = nb::tuple();
    e.os = import("os");
    e.os_path = import("os.path");
    e.sys = import("sys");
    e.print = builtin("print");
    e.logging = import("logging");
    e.json = import("json");
    e.hashlib = import("hashlib");
    e.time = import("time");

    object fastapi = import("fastapi");
    e.FastAPI = attr(fastapi, "FastAPI"_s);
    e.Request = attr(fastapi, "Request"_s);
    e.Response = attr(fastapi, "Response"_s);
    e.HTTPException = attr(fastapi, "HTTPException"_s);
    e.RedirectResponse = attr(import("fastapi.responses"), "RedirectResponse"_s);
    e.CORSMiddleware = attr(import("fastapi.middleware.cors"), "CORSMiddleware"_s);
    e.StaticFiles = attr(import("fastapi.staticfiles"), "StaticFiles"_s);
    e.Jinja2Templates = attr(import("fastapi.templating"), "Jinja2Templates"_s);
    e.status_303 = attr(attr(import("fastapi"), "status"_s), "HTTP_303_SEE_OTHER"_s);
    object datastructures = import("starlette.datastructures");
    e.multidict_types = nb::make_tuple(attr(datastructures, "ImmutableMultiDict"_s), attr(datastructures, "FormData"_s),
                                       attr(datastructures, "QueryParams"_s));

    e.AsyncPage = attr(import("quorvel.async_page"), "AsyncPage"_s);
    e.InvalidFormValue = attr(import("quorvel.fields.inputs.base"), "InvalidFormValue"_s);
    object types = import("quorvel.types");
    e.module_logger = e.logging.attr("getLogger"_s)("quorvel.rapidsite");

    // Names that the annotations of the module's functions use; the web
    // framework resolves an endpoint's annotation texts in this namespace.
    object typing = import("typing");
    for (handle n : {"Any"_s, "Awaitable"_s, "Callable"_s, "Collection"_s, "Dict"_s, "List"_s, "Literal"_s,
                     "Optional"_s, "TypedDict"_s})
        nb::setattr(m, n, attr(typing, n));
    nb::setattr(m, "logging"_s, e.logging);
    nb::setattr(m, "Path"_s, attr(import("pathlib"), "Path"_s));
    nb::setattr(m, "FastAPI"_s, e.FastAPI);
    nb::setattr(m, "Request"_s, e.Request);
    nb::setattr(m, "Response"_s, e.Response);
    nb::setattr(m, "UploadFile"_s, attr(fastapi, "UploadFile"_s));
    nb::setattr(m, "ImmutableMultiDict"_s, attr(datastructures, "ImmutableMultiDict"_s));
    nb::setattr(m, "AsyncPage"_s, e.AsyncPage);
    for (handle n : {"RawQuorField"_s, "ParsedQuorField"_s, "get_rich_signature"_s}) nb::setattr(m, n, attr(types, n));

    e.sig_request_response = detail::parse_signature("request: Request, response: Response");
    e.sig_request = detail::parse_signature("request: Request");
    e.sig_support = detail::parse_signature("name");
    e.sig_serve = detail::parse_signature("request: Request, full_path: str");
    e.sig_sub_fn = detail::parse_signature("cookies: dict", "str");
}

}  // namespace

}  // namespace rapidsite

using namespace rapidsite;

QV_MODULE(m) {
    m.doc() = "The web application server: ``Web`` serves a set of pages (their content, events,\n"
              "AJAX handlers and forms), the real-time transports and the frontend over FastAPI.";
    // Libraries that bundle their own OpenMP runtime (the tensor library
    // among them) must be allowed to load side by side in one process.
    attr(import("os"), "environ"_s)["KMP_DUPLICATE_LIB_OK"] = nb::str("TRUE");
    load_env(m);

    Class web("Web", {});
    web.doc("A web application over a set of pages.\n\n"
            "``Web(pages)`` takes a map from URL path to page (an ``AsyncPage``), or to\n"
            "the path of another entry, which makes the key an alias of that page.\n"
            "``get_app()`` builds a FastAPI application with every page, AJAX and\n"
            "form route and the frontend; ``run()`` serves it with uvicorn.");
    define_forms(m, web);
    define_construction(web);
    define_endpoints(web);
    define_typed(m, web);
    define_routes(web);
    define_serving(web);
    define_realtime(web);
    web.build();
}
