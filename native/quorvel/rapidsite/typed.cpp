// The endpoint factories of typed pages (`is_typed = True`). A typed route
// takes its parameters from the page method's own signature: the factory
// reads that signature once, at assembly, and gives the endpoint a public one
// (`__signature__`) from which FastAPI reads, validates and documents each
// field. The cards named in `fields.child_loc` parse their own fields through
// dependencies ("parse_" + name). An endpoint takes keywords only and hands
// them on, less the request and response objects the method did not ask for.
//
// Annotations written as text (`from __future__ import annotations` in the
// page's module, or quoted) are evaluated where they were written, in the
// globals of the method or card `parse` that carries them, before FastAPI
// sees them; FastAPI would look them up in this module instead.
//
// As on untyped pages, an endpoint guards only its awaited call of the page
// method or handler: a failure there is logged and raised again unchanged,
// and a posted value that an input card refused is answered 400, unlogged.
// The GET and AJAX endpoints answer through `json_reply` unless the framework
// validates their results against a model from their return annotation.
#include "rapidsite.hpp"

#include <memory>

namespace rapidsite {

namespace {

// What the typed factories use of FastAPI, pydantic and inspect, looked up
// once; never freed.
struct Typed {
    object module;
    object Form, File, Depends, UploadFile, Request, Response, CookieParam;
    object own_defaults;  // defaults that say where a parameter comes from: FieldInfo, Depends
    object Parameter, Signature, signature, unwrap, partial, eval, empty, Any, list_type, ellipsis,
        wrapper_assignments, isawaitable;
    object POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD, KEYWORD_ONLY, VAR_POSITIONAL, VAR_KEYWORD;
    object RawQuorField, ParsedQuorField;
    object sig_kwargs;
    object get_origin, get_args, Annotated, alias_types, marker_types;
};
Typed &typed() {
    static Typed *t = new Typed();
    return *t;
}

void load_typed(nb::module_ m) {
    Typed &t = typed();
    t.module = m;
    object fastapi = import("fastapi");
    t.Form = attr(fastapi, "Form"_s);
    t.File = attr(fastapi, "File"_s);
    t.Depends = attr(fastapi, "Depends"_s);
    t.UploadFile = attr(fastapi, "UploadFile"_s);
    t.Request = attr(fastapi, "Request"_s);
    t.Response = attr(fastapi, "Response"_s);
    t.CookieParam = attr(import("fastapi.params"), "Cookie"_s);
    // Every marker FastAPI reads from a default: the field descriptions
    // (Query, Header, Cookie, Body, Form, File, ... and pydantic's own) and
    // the dependencies (Depends, Security).
    t.own_defaults =
        nb::make_tuple(attr(import("pydantic.fields"), "FieldInfo"_s), attr(import("fastapi.params"), "Depends"_s));
    object inspect = import("inspect");
    t.Parameter = attr(inspect, "Parameter"_s);
    t.Signature = attr(inspect, "Signature"_s);
    t.signature = attr(inspect, "signature"_s);
    t.unwrap = attr(inspect, "unwrap"_s);
    t.isawaitable = attr(inspect, "isawaitable"_s);
    t.partial = attr(import("functools"), "partial"_s);
    t.eval = builtin("eval");
    t.empty = attr(t.Parameter, "empty"_s);
    for (auto [slot, name] : {std::pair{&t.POSITIONAL_ONLY, "POSITIONAL_ONLY"_s},
                              {&t.POSITIONAL_OR_KEYWORD, "POSITIONAL_OR_KEYWORD"_s},
                              {&t.KEYWORD_ONLY, "KEYWORD_ONLY"_s},
                              {&t.VAR_POSITIONAL, "VAR_POSITIONAL"_s},
                              {&t.VAR_KEYWORD, "VAR_KEYWORD"_s}})
        *slot = attr(t.Parameter, name);
    t.Any = attr(import("typing"), "Any"_s);
    t.list_type = builtin("list");
    t.ellipsis = nb::borrow<object>(Py_Ellipsis);
    t.wrapper_assignments = attr(import("functools"), "WRAPPER_ASSIGNMENTS"_s);
    object types = import("quorvel.types");
    t.RawQuorField = attr(types, "RawQuorField"_s);
    t.ParsedQuorField = attr(types, "ParsedQuorField"_s);
    t.sig_kwargs = detail::parse_signature("**kwargs");
    object typing = import("typing");
    t.get_origin = attr(typing, "get_origin"_s);
    t.get_args = attr(typing, "get_args"_s);
    t.Annotated = attr(typing, "Annotated"_s);
    object params = import("fastapi.params");
    t.marker_types = nb::make_tuple(attr(params, "Param"_s), attr(params, "Body"_s), attr(params, "Depends"_s));
    nb::list aliases;  // `type X = ...` (3.12) and its typing_extensions twin
    for (object module : {typing, import("typing_extensions")}) {
        object alias = getattr_or(module, "TypeAliasType"_s, None);
        if (!alias.is_none() && !contains(aliases, alias)) aliases.append(alias);
    }
    t.alias_types = nb::tuple(aliases);
}

bool is_instance(handle o, handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) raise_current();
    return r != 0;
}

// inspect.Parameter(name, kind, default=default, annotation=annotation)
object parameter(handle name, handle kind, handle annotation, handle dflt = handle()) {
    Typed &t = typed();
    if (!dflt.is_valid()) return t.Parameter(name, kind, nb::arg("annotation") = annotation);
    return t.Parameter(name, kind, nb::arg("default") = dflt, nb::arg("annotation") = annotation);
}

object copy_dict(handle d) {
    PyObject *r = PyDict_Copy(d.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// ------------------------------------------------------ text annotations --

// The globals in which the annotations of `fn` were written: those of the
// function behind functools.wraps and partial, where inspect.signature reads
// the parameters (a bound method shows its function's); invalid when there
// are none.
object written_namespace(handle fn) {
    Typed &t = typed();
    object f = t.unwrap(fn);
    while (is_instance(f, t.partial)) f = t.unwrap(attr(f, "func"_s));
    object ns = getattr_or(f, "__globals__"_s, None);
    return PyDict_Check(ns.ptr()) ? ns : object();
}

// eval(annotation, ns) for an annotation given as text, again while the
// value is a new text (`x: "Item"` under `from __future__ import annotations`
// is the text "'Item'"), as typing resolves a forward reference; anything
// else, or a text naming what `ns` does not hold (NameError), is returned as
// it is, and FastAPI looks such a text up as before. Other errors propagate.
object resolved(object annotation, handle ns) {
    if (!ns.is_valid()) return annotation;
    nb::set seen;
    while (PyUnicode_Check(annotation.ptr()) && !contains(seen, annotation)) {
        seen.add(annotation);
        PyObject *r = PyObject_CallFunctionObjArgs(typed().eval.ptr(), annotation.ptr(), ns.ptr(), nullptr);
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_NameError)) raise_current();
            PyErr_Clear();
            break;
        }
        annotation = nb::steal(r);
    }
    return annotation;
}

// inspect.signature(fn) with its text annotations resolved where `fn` was
// written, as inspect.signature(fn, eval_str=True) does, one at a time; the
// signature itself when none is text.
object resolved_signature(handle fn) {
    Typed &t = typed();
    object sig = t.signature(fn);
    object ns;
    bool changed = false;
    auto resolve = [&](object annotation) {
        if (!PyUnicode_Check(annotation.ptr())) return annotation;
        if (!ns.is_valid()) ns = written_namespace(fn);
        object r = resolved(annotation, ns);
        changed = changed || !r.is(annotation);
        return r;
    };
    nb::list params;
    for (handle p : call_method(attr(sig, "parameters"_s), "values"_s)) {
        object annotation = attr(p, "annotation"_s), r = resolve(annotation);
        params.append(r.is(annotation) ? nb::borrow<object>(p) : p.attr("replace"_s)(nb::arg("annotation") = r));
    }
    object return_annotation = resolve(attr(sig, "return_annotation"_s));
    if (!changed) return sig;
    return sig.attr("replace"_s)(nb::arg("parameters") = params, nb::arg("return_annotation") = return_annotation);
}

// Whether FastAPI takes where a parameter comes from out of its annotation:
// `Annotated[T, ..., Form(...)]` (a type alias of one too) whose metadata
// holds a parameter marker (Query, Form, File, Body, Depends, ...). FastAPI
// refuses such a parameter that also has a marker as its default, so the
// synthesis gives it none of its own.
bool marked_by_annotation(handle annotation) {
    Typed &t = typed();
    object a = nb::borrow<object>(annotation);
    if (is_instance(a, t.alias_types)) a = attr(a, "__value__"_s);
    if (!t.get_origin(a).is(t.Annotated)) return false;
    object args = t.get_args(a);
    for (size_t i = 1, n = nb::len(args); i < n; ++i)
        if (is_instance(args[i], t.marker_types)) return true;
    return false;
}

// ------------------------------------------------------------ card parsers --

bool is_upload_file_type(handle tp) {
    Typed &t = typed();
    if (tp.is(t.UploadFile)) return true;
    object origin = getattr_or(tp, "__origin__"_s, None);
    object args = getattr_or(tp, "__args__"_s, env().empty_tuple);
    return origin.is(t.list_type) && args.equal(nb::make_tuple(t.UploadFile));
}

// The dependency through which `card` parses the posted field `field_name`:
// a required uploaded file when the first parameter of `card.parse` is
// annotated UploadFile or a list of it, else a required form value. `parse`
// is looked up at each call and called on the loop; what it gives is the
// value, awaited first when it is awaitable (a `parse` written `async def`).
// A value that the card refuses (InvalidFormValue) is answered 400.
object make_parser(object card, object field_name) {
    Typed &t = typed();
    object parse = attr(card, "parse"_s);
    object sig = t.signature(parse);
    object params = t.list_type(call_method(attr(sig, "parameters"_s), "values"_s));
    object data_param = nb::steal(PySequence_GetItem(params.ptr(), 0));
    if (!data_param.is_valid()) raise_current();
    // Only the class itself (or a list of it) written as the annotation makes
    // an upload: a text never does, though once resolved FastAPI reads a
    // posted file into the form value all the same.
    object written = attr(data_param, "annotation"_s);
    bool upload = is_upload_file_type(written);
    object return_type = attr(sig, "return_annotation"_s);
    object ns = PyUnicode_Check(written.ptr()) || PyUnicode_Check(return_type.ptr()) ? written_namespace(parse)
                                                                                    : object();
    object data_type = written.is(t.empty) ? t.Any : resolved(written, ns);
    return_type = return_type.is(t.empty) ? t.Any : resolved(return_type, ns);
    // A field that `parse` describes with a marker in its annotation is read
    // as that marker says; it is required all the same.
    object param = upload ? parameter(field_name, t.KEYWORD_ONLY, data_type, t.File(t.ellipsis))
                   : marked_by_annotation(data_type)
                       ? parameter(field_name, t.POSITIONAL_OR_KEYWORD, data_type)
                       : parameter(field_name, t.POSITIONAL_OR_KEYWORD, data_type, t.Form(t.ellipsis));
    object parse_param = function_with_signature(
        "parse_param", t.sig_kwargs,
        [card, field_name](object kwargs) -> Co {
            object parsed;
            try {
                parsed = card.attr("parse"_s)(kwargs[field_name]);
                if (truth(typed().isawaitable(parsed))) parsed = co_await std::move(parsed);
            } catch (nb::python_error &e) {
                refuse_invalid_value(e, field_name);
                throw;
            }
            co_return parsed;
        },
        {.qualname = "make_parser.<locals>.parse_param"});
    nb::list one;
    one.append(param);
    nb::setattr(parse_param, "__signature__"_s, t.Signature(one, nb::arg("return_annotation") = return_type));
    return parse_param;
}

// --------------------------------------------------------------- synthesis --

// The public signature of a typed AJAX POST handler or of a typed `process`.
struct Synthesis {
    object signature;
    bool has_request = false, has_response = false;
    object request_name;   // the keyword that carries the request object
    object response_name;  // the one that carries the injected response (the framework fills the last)
};

// inspect.Signature(params, return_annotation=...). A list that breaks the
// order of kinds or of defaults (kept parameters keep theirs) is rebuilt with
// every entry keyword-only, which FastAPI, calling by keyword, reads alike. A
// name given twice is still refused, and so is a positional-only parameter:
// the method could never receive it by keyword.
object build_signature(nb::list params, handle return_annotation) {
    Typed &t = typed();
    nb::dict kw;
    kw["return_annotation"] = return_annotation;
    PyObject *sig = PyObject_Call(t.Signature.ptr(), nb::make_tuple(params).ptr(), kw.ptr());
    if (sig) return nb::steal(sig);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) raise_current();
    nb::python_error first;  // fetched: raised again when no rebuild helps
    nb::set names;
    for (handle p : params) {
        object name = attr(p, "name"_s);
        if (contains(names, name) || attr(p, "kind"_s).is(t.POSITIONAL_ONLY)) {
            first.restore();
            raise_current();
        }
        names.add(name);
    }
    nb::list kwonly;
    for (handle p : params) kwonly.append(p.attr("replace"_s)(nb::arg("kind") = t.KEYWORD_ONLY));
    return t.Signature(kwonly, nb::arg("return_annotation") = return_annotation);
}

// For an AJAX POST handler (`process` = false) every parameter becomes a form
// field unless it is parsed by a card or already describes itself (a FieldInfo
// such as Query(...), or a dependency); for `process` such parameters are kept
// as declared.
Synthesis synthesise(handle page, handle method, bool process) {
    Typed &t = typed();
    object method_sig = resolved_signature(method);
    nb::list new_params;
    object child_loc;  // page.fields.child_loc, read when first needed
    auto loc = [&]() -> object & {
        if (!child_loc.is_valid()) child_loc = attr(attr(page, "fields"_s), "child_loc"_s);
        return child_loc;
    };
    for (handle param : call_method(attr(method_sig, "parameters"_s), "values"_s)) {
        object name = attr(param, "name"_s), kind = attr(param, "kind"_s), dflt = attr(param, "default"_s),
               annotation = attr(param, "annotation"_s);
        if (name.equal(nb::str("self")) || kind.is(t.VAR_KEYWORD)) continue;
        if (kind.is(t.VAR_POSITIONAL))
            raise(PyExc_RuntimeError, process ? "Process function cannot have *args parameters."
                                              : "Ajax function cannot have *args parameters.");
        if (is_instance(dflt, t.RawQuorField)) {
            object alias = attr(dflt, "alias"_s);
            object form = truth(alias) ? t.Form(attr(dflt, "default"_s), nb::arg("alias") = alias)
                                       : t.Form(attr(dflt, "default"_s));
            new_params.append(parameter(name, t.POSITIONAL_OR_KEYWORD, annotation, form));
            continue;
        }
        bool should_parse = is_instance(dflt, t.ParsedQuorField) || contains(loc(), name);
        if (should_parse) {
            object parser = make_parser(loc()[name], name);
            nb::setattr(parser, "__name__"_s, add(nb::str("parse_"), name));
            new_params.append(parameter(name, t.POSITIONAL_OR_KEYWORD, annotation, t.Depends(parser)));
        } else if (process) {
            // Kept as declared: FastAPI reads it by its own rules.
            new_params.append(param);
        } else if (annotation.is(t.Request) || annotation.is(t.Response)) {
            // FastAPI fills the request or response object in (it refuses to
            // read one from a form); the default it ignores keeps the list in
            // order behind the entries before it.
            handle kept = dflt.is(t.empty) ? None : handle(dflt);
            new_params.append(parameter(name, t.POSITIONAL_OR_KEYWORD, annotation, kept));
        } else if (marked_by_annotation(annotation)) {
            // `Annotated[str, Form(min_length=2)] = "ab"`: FastAPI reads the
            // marker and takes the plain default (none: required), as on an
            // endpoint written by hand.
            new_params.append(parameter(name, t.POSITIONAL_OR_KEYWORD, annotation, dflt));
        } else {
            // A marker default is read as FastAPI reads it on an endpoint
            // written by hand; a parameter without a default is a required field.
            object form = is_instance(dflt, t.own_defaults) ? dflt : t.Form(dflt.is(t.empty) ? t.ellipsis : dflt);
            new_params.append(parameter(name, t.POSITIONAL_OR_KEYWORD, annotation, form));
        }
    }

    Synthesis s;
    for (handle p : new_params) {
        object annotation = attr(p, "annotation"_s);
        if (annotation.is(t.Response)) s.has_response = true;
        if (annotation.is(t.Request) && !s.has_request) {
            s.has_request = true;
            s.request_name = attr(p, "name"_s);
        }
    }
    if (!s.has_response) new_params.insert(0, parameter(nb::str("response"), t.POSITIONAL_OR_KEYWORD, t.Response));
    for (handle p : new_params) {
        object annotation = attr(p, "annotation"_s);
        if (PyType_Check(annotation.ptr()) && PyType_IsSubtype((PyTypeObject *)annotation.ptr(), (PyTypeObject *)t.Response.ptr()))
            s.response_name = attr(p, "name"_s);
    }
    if (!s.has_request) {
        new_params.insert(0, parameter(nb::str("request"), t.POSITIONAL_OR_KEYWORD, t.Request));
        s.request_name = nb::str("request");
    }
    s.signature = build_signature(new_params, attr(method_sig, "return_annotation"_s));
    return s;
}

// data[name], the response object the framework injected; none when `name`
// is none or missing (then the result goes to the framework unchanged).
object injected_response(handle data, handle name) {
    if (!name.is_valid() || name.is_none()) return object();
    PyObject *r = PyDict_GetItemWithError(data.ptr(), name.ptr());
    if (!r && PyErr_Occurred()) raise_current();
    return nb::borrow<object>(r);
}

// An endpoint over `**kwargs` that FastAPI reads through `signature`.
template <typename F>
object keyword_endpoint(const std::string &name, const char *qualname, handle signature, F body) {
    object endpoint = function_with_signature(name.c_str(), typed().sig_kwargs, std::move(body), {.qualname = qualname});
    nb::setattr(endpoint, "__signature__"_s, signature);
    return endpoint;
}

// ------------------------------------------------------- POST: AJAX, forms --

// CONTENT_PARAMS as written for typed content (the compiled events share
// the untyped list).
const char *const TYPED_CONTENT_PARAMS =
    "cls, page_path: str, page: AsyncPage, cookie_keys: list[str], aggregation_rule: AggregationRuleType = None, "
    "cookie_options: Optional[Dict[str, Any]] = None, error_logger: Optional[logging.Logger] = None, "
    "log_handler_errors: bool = True";

object make_send_ajax_post_content_typed(object, object ajax_post_path, object page, object handler, object,
                                         object error_logger, bool log_handler_errors) {
    Synthesis s = synthesise(page, handler, false);
    bool has_request = s.has_request, has_response = s.has_response;
    object response_name = s.response_name;
    auto native = std::make_shared<bool>(false);
    object endpoint = keyword_endpoint(
        route_name("send_ajax_post_content_typed__", ajax_post_path),
        "Web.make_send_ajax_post_content_typed.<locals>.send_ajax_post_content_typed", s.signature,
        [=](object data) -> Co {
            object response = injected_response(data, *native ? response_name : object());
            if (!has_request) del_item(data, "request");
            if (!has_response) del_item(data, "response");
            object result;
            try {
                result = co_await call_kw(handler, data);
            } catch (nb::python_error &e) {
                refuse_invalid_value(e);
                log_ajax_failure(e, error_logger, log_handler_errors, true, ajax_post_path, page, handler);
                throw;
            }
            co_return response.is_valid() ? json_reply(result, response) : result;
        });
    *native = !has_response_model(endpoint);
    return endpoint;
}

object make_process_page_form_typed(object, object page_path, object page, object, object admin_subdomain,
                                    bool disable_serving, object serving_url, object error_logger,
                                    bool log_handler_errors) {
    Synthesis s = synthesise(page, attr(page, "process"_s), true);
    object endpoint = make_form_endpoint(route_name("process_page_form__", page_path),
                                         "Web.make_process_page_form_typed.<locals>.process_page_form",
                                         typed().sig_kwargs,
                                         {.page_path = page_path,
                                          .page = page,
                                          .admin_subdomain = admin_subdomain,
                                          .serving_url = serving_url,
                                          .error_logger = error_logger,
                                          .disable_serving = disable_serving,
                                          .log_handler_errors = log_handler_errors,
                                          .typed = true,
                                          .has_request = s.has_request,
                                          .has_response = s.has_response,
                                          .request_name = s.request_name});
    nb::setattr(endpoint, "__signature__"_s, s.signature);
    return endpoint;
}

// ------------------------------------------------------- GET: pages, AJAX --

struct RichSignature {
    object signature, has_request, has_response;
    nb::list cookie_params;  // parameters FastAPI reads from cookies
};

// get_rich_signature(fn), looked up on the module at each assembly.
RichSignature rich_signature(handle fn) {
    auto [signature, has_request, has_response] = unpack<3>(typed().module.attr("get_rich_signature"_s)(fn));
    RichSignature r{signature, has_request, has_response, {}};
    for (handle p : call_method(attr(r.signature, "parameters"_s), "values"_s))
        if (is_instance(attr(p, "default"_s), typed().CookieParam)) r.cookie_params.append(attr(p, "name"_s));
    return r;
}

// The request and response objects the method did not ask for are dropped;
// cookie parameters are read back as the text that was set.
void prepare_keywords(handle kwargs, const RichSignature &sig) {
    if (!truth(sig.has_request)) del_item(kwargs, "request");
    if (!truth(sig.has_response)) del_item(kwargs, "response");
    for (handle name : sig.cookie_params) {
        PyObject *value = PyDict_GetItemWithError(kwargs.ptr(), name.ptr());
        if (value) set_item(kwargs, name, cookie_value_in(value));
        else if (PyErr_Occurred()) raise_current();
    }
}

// functools.wraps(fn)(endpoint) (written out: the endpoint's attributes are
// set one by one), then the public signature and the route name.
object wrapped(object endpoint, handle fn, handle signature, const std::string &name) {
    for (handle attr : typed().wrapper_assignments) {
        PyObject *value = PyObject_GetAttr(fn.ptr(), attr.ptr());
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
            PyErr_Clear();
            continue;
        }
        int r = PyObject_SetAttr(endpoint.ptr(), attr.ptr(), value);
        Py_DECREF(value);
        if (r < 0) raise_current();
    }
    object own = getattr_or(fn, "__dict__"_s, nb::dict());
    for (handle item : call_method(own, "items"_s)) nb::setattr(endpoint, item[0], item[1]);
    nb::setattr(endpoint, "__wrapped__"_s, fn);
    nb::setattr(endpoint, "__signature__"_s, signature);
    nb::setattr(endpoint, "__name__"_s, nb::str(name.c_str()));
    return endpoint;
}

// Page content (compiled = false) and compiled events (compiled = true).
object make_typed_page_endpoint(bool compiled, object page_path, object page, object cookie_keys,
                                object cookie_options, object error_logger, bool log_handler_errors) {
    cookie_options = checked_cookie_options(cookie_keys, cookie_options);
    std::string name = route_name(compiled ? "send_compiled_events_typed__" : "send_content_typed__", page_path);
    handle method = page_method(compiled);
    object fn = attr(page, method);
    RichSignature sig = rich_signature(fn);
    auto native = std::make_shared<bool>(false);
    object endpoint = function_with_signature(
        name.c_str(), typed().sig_kwargs,
        [=](object kwargs) -> Co {
            object response = kwargs["response"];
            prepare_keywords(kwargs, sig);
            object result;
            try {
                result = co_await call_kw(attr(page, method), copy_dict(kwargs));
            } catch (nb::python_error &e) {
                log_page_failure(e, error_logger, log_handler_errors, compiled, page_path, page);
                throw;
            }
            // Each selected cookie that the method took as a parameter, from
            // its bound value.
            set_cookies(response, cookie_keys, kwargs, cookie_options, true);
            co_return *native ? json_reply(result, response) : result;
        },
        {.qualname = compiled ? "Web.make_send_compiled_events_typed.<locals>.send_compiled_events_typed"
                              : "Web.make_send_content_typed.<locals>.send_content_typed"});
    wrapped(endpoint, fn, sig.signature, name);
    *native = !has_response_model(endpoint);
    return endpoint;
}

object make_send_content_typed(object, object page_path, object page, object cookie_keys, object,
                               object cookie_options, object error_logger, bool log_handler_errors) {
    return make_typed_page_endpoint(false, page_path, page, cookie_keys, cookie_options, error_logger,
                                    log_handler_errors);
}

object make_send_compiled_events_typed(object, object page_path, object page, object cookie_keys, object,
                                       object cookie_options, object error_logger, bool log_handler_errors) {
    return make_typed_page_endpoint(true, page_path, page, cookie_keys, cookie_options, error_logger,
                                    log_handler_errors);
}

object make_send_ajax_get_content_typed(object, object ajax_get_path, object page, object handler, object,
                                        object error_logger, bool log_handler_errors) {
    std::string name = route_name("send_ajax_get_content_typed__", ajax_get_path);
    RichSignature sig = rich_signature(handler);
    auto native = std::make_shared<bool>(false);
    object endpoint = function_with_signature(
        name.c_str(), typed().sig_kwargs,
        [=](object kwargs) -> Co {
            object response = injected_response(kwargs, "response"_s);
            prepare_keywords(kwargs, sig);
            object result;
            try {
                result = co_await call_kw(handler, copy_dict(kwargs));
            } catch (nb::python_error &e) {
                log_ajax_failure(e, error_logger, log_handler_errors, false, ajax_get_path, page, handler);
                throw;
            }
            co_return *native && response.is_valid() ? json_reply(result, response) : result;
        },
        {.qualname = "Web.make_send_ajax_get_content_typed.<locals>.send_ajax_get_content_typed"});
    wrapped(endpoint, handler, sig.signature, name);
    *native = !has_response_model(endpoint);
    return endpoint;
}

}  // namespace

void define_typed(nb::module_ m, Class &web) {
    load_typed(m);
    def("_is_upload_file_type", "tp", [](object tp) { return is_upload_file_type(tp); },
        {.doc = "Check if type is UploadFile or List[UploadFile].", .returns = "bool"});
    def("make_parser", "card, field_name: str", make_parser,
        {.doc = "The dependency through which ``card.parse`` reads the posted field\n"
                "``field_name``: an uploaded file when the first parameter of ``parse`` is\n"
                "annotated ``UploadFile`` (or a list of it), else a form value; both required."});
    web.classmethod("make_send_ajax_post_content_typed", AJAX_POST_PARAMS, make_send_ajax_post_content_typed,
                    {.doc = "The POST endpoint of an AJAX key of a typed page: each parameter of the\n"
                            "handler is a form field (a ``RawQuorField`` default reads it, optionally\n"
                            "under an alias), or is parsed by the card of that name in\n"
                            "``page.fields.child_loc`` (or marked ``ParsedQuorField``), or keeps its own\n"
                            "FastAPI parameter default, or the marker of its ``Annotated`` annotation."})
        .classmethod("make_process_page_form_typed", PROCESS_PARAMS, make_process_page_form_typed,
                     {.doc = "The POST endpoint of a typed page's form: ``page.process`` with the\n"
                             "parameters it declares (read as for a typed AJAX handler, plain parameters\n"
                             "kept as declared); its response, or a 303 redirect to the path it returns."})
        .classmethod("make_send_content_typed", TYPED_CONTENT_PARAMS, make_send_content_typed,
                     {.doc = "The GET endpoint of a typed page's content: ``page.get_content`` with the\n"
                             "parameters of ``get_rich_signature``; each selected cookie that it takes as\n"
                             "a parameter is set again from its value (when not None)."})
        .classmethod("make_send_compiled_events_typed", CONTENT_PARAMS, make_send_compiled_events_typed,
                     {.doc = "The GET endpoint of a typed compiled page's events (``page.get_compiled_events``)."})
        .classmethod("make_send_ajax_get_content_typed", AJAX_GET_PARAMS, make_send_ajax_get_content_typed,
                     {.doc = "The GET endpoint of an AJAX key of a typed page: the handler with the\n"
                             "parameters of ``get_rich_signature``."});
}

}  // namespace rapidsite
