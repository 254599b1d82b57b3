// Form decoding and field grouping, and the bound on file parts.
//
// A posted form or query string is a flat list of named fields. form2dict
// turns it into a plain dict (one value, or the list of values of a repeated
// name); Web.aggregate regroups the fields named parent + QUORBREAK + child
// into one dict per parent, the parent's own value under "__value".
//
// The framework reads the forms of typed routes with its own limits, and its
// multipart parser holds text parts to `max_part_size` but spools a file part
// of any size to a temporary file before any page code runs. Every POST route
// of a Web (AJAX and form processing, typed or not) is therefore a FormRoute,
// whose requests read their form through the Web class's FORM_PARSING_OPTIONS
// (read at each request): each limit the lower of the option and the limit the
// reader was given (the framework's own, or its default), so that an option
// only ever lowers what the framework would take; and a multipart body with a
// parser that refuses a file part as well, as soon as it passes the option's
// "max_part_size" (the framework bounds no file part): a 400 that names the
// file, and the files spooled so far closed by the parser. The request's form
// reader is replaced through its public name, `form`, and its keywords.
#include "rapidsite.hpp"

#include <optional>

namespace rapidsite {

object form2dict(handle d) {
    nb::dict result;
    // (exact types: the framework's multi-dicts are ABCs, slow to test with
    // isinstance, and a subclass may redefine keys() or getlist())
    PyObject *t = (PyObject *)Py_TYPE(d.ptr());
    bool known = false;
    PyObject *types = env().multidict_types.ptr();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); ++i) known = known || PyTuple_GET_ITEM(types, i) == t;
    if (known) {
        // The framework's own multi-dicts: one pass over (name, value) pairs
        // gives what keys() + getlist() give (names in order of first
        // appearance, values in order received) without a scan per name.
        // A list is made only for a name that comes again.
        object items = call_method(d, "multi_items"_s);
        if (!PyList_CheckExact(items.ptr())) items = nb::list(items);
        nb::dict repeated;  // name -> list of all its values
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                raise(PyExc_TypeError, "multi_items() must give (name, value) pairs, got %R", pair);
            PyObject *key = PyTuple_GET_ITEM(pair, 0), *value = PyTuple_GET_ITEM(pair, 1);
            Py_ssize_t before = PyDict_GET_SIZE(result.ptr());
            PyObject *first = PyDict_SetDefault(result.ptr(), key, value);
            if (!first) raise_current();
            if (PyDict_GET_SIZE(result.ptr()) != before) continue;  // a new name
            PyObject *values = PyDict_GetItemWithError(repeated.ptr(), key);
            if (values) {
                if (PyList_Append(values, value) < 0) raise_current();
            } else {
                if (PyErr_Occurred()) raise_current();
                object both = nb::steal(PyList_New(2));
                if (!both.is_valid()) raise_current();
                PyList_SET_ITEM(both.ptr(), 0, Py_NewRef(first));
                PyList_SET_ITEM(both.ptr(), 1, Py_NewRef(value));
                set_item(repeated, key, both);
            }
        }
        PyObject *key, *values;
        Py_ssize_t pos = 0;
        while (PyDict_Next(repeated.ptr(), &pos, &key, &values)) set_item(result, key, values);
        return result;
    }
    object getlist = attr(d, "getlist"_s);
    for (handle key : call_method(d, "keys"_s)) {
        object values = getlist(key);
        set_item(result, key, nb::len(values) == 1 ? object(values[0]) : values);
    }
    return result;
}

namespace {

// Store `value` as the child `child` of the group of `parent` in `result`.
void add_child(handle result, handle parent, handle child, handle value) {
    PyObject *group = PyDict_GetItemWithError(result.ptr(), parent.ptr());
    if (!group && PyErr_Occurred()) raise_current();
    object g = nb::borrow<object>(group);
    if (!group || !PyDict_Check(group)) {
        nb::dict fresh;
        fresh["__value"_s] = group ? handle(group) : None;
        set_item(result, parent, fresh);  // an existing entry keeps its place
        g = fresh;
    }
    if (PyObject_SetItem(g.ptr(), child.ptr(), value.ptr()) < 0) raise_current();
}

object aggregate(object cls, object data, object aggregation_rule) {
    check_argument_type(data, &PyDict_Type, "data", "dict");
    if (aggregation_rule.is_none()) return data;
    int by_underscore = PyObject_RichCompareBool(aggregation_rule.ptr(), "by_underscore"_s.ptr(), Py_EQ);
    if (by_underscore < 0) raise_current();
    if (!by_underscore) {
        raise_exception(PyExc_NotImplementedError);
    }
    object sep = attr(cls, "QUORBREAK"_s);
    bool text_sep = PyUnicode_CheckExact(sep.ptr()) && PyUnicode_GET_LENGTH(sep.ptr()) > 0;
    Py_ssize_t sep_len = text_sep ? PyUnicode_GET_LENGTH(sep.ptr()) : 0;

    nb::dict result;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    Py_ssize_t size = PyDict_GET_SIZE(data.ptr());
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        object k = nb::borrow<object>(key), v = nb::borrow<object>(value);
        if (text_sep && PyUnicode_Check(key)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(key);
            Py_ssize_t at = PyUnicode_Find(key, sep.ptr(), 0, n, 1);
            if (at == -2) raise_current();
            if (at >= 0) {
                object parent = nb::steal(PyUnicode_Substring(key, 0, at));
                object child = nb::steal(PyUnicode_Substring(key, at + sep_len, n));
                if (!parent.is_valid() || !child.is_valid()) raise_current();
                add_child(result, parent, child, v);
            } else {
                Py_ssize_t before = PyDict_GET_SIZE(result.ptr());
                PyObject *known = PyDict_SetDefault(result.ptr(), key, value);
                if (!known) raise_current();
                // Already there: the group that an earlier child of this name created.
                if (PyDict_GET_SIZE(result.ptr()) == before && PyObject_SetItem(known, "__value"_s.ptr(), value) < 0)
                    raise_current();
            }
        } else if (contains(k, sep)) {
            // any other key or separator: the interpreter's own `in` and split()
            object parts = k.attr("split"_s)(sep, 1);
            add_child(result, parts[0], parts[1], v);
        } else {
            PyObject *group = PyDict_GetItemWithError(result.ptr(), key);
            if (group) {
                if (PyObject_SetItem(group, "__value"_s.ptr(), value) < 0) raise_current();
            } else {
                if (PyErr_Occurred()) raise_current();
                set_item(result, k, v);
            }
        }
        // A group can be `data` itself (a parent whose own value is `data`).
        if (PyDict_GET_SIZE(data.ptr()) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return result;
}

// ------------------------------------------------------------ file parts --

struct Multipart {
    object Parser, MultiPartException, parse_options_header, multipart_form_data;
    object form;      // Request.form, the framework's own reader
    object defaults;  // its limits when given none: {"max_files": 1000, ...}
    object partial, FormReading, read_multipart, bounded_form;
};
Multipart &multipart() {
    static Multipart *m = new Multipart();  // deliberately never freed
    return *m;
}

// class _FilePartParser(MultiPartParser): counts the bytes of each file part
// and refuses the part that passes self.max_file_size.
object define_file_part_parser() {
    object Parser = multipart().Parser;
    return Class("_FilePartParser", {Parser})
        .doc("The framework's multipart parser, holding file parts as well to ``max_file_size``\n"
             "bytes each (the framework bounds text parts only).")
        .attr("max_file_size", attr(Parser, "max_part_size"_s))
        .attr("file_part_size", nb::int_(0))
        .def("on_part_begin", "self",
             [Parser](object self) {
                 Parser.attr("on_part_begin"_s)(self);
                 nb::setattr(self, "file_part_size"_s, nb::int_(0));
             })
        .def("on_part_data", "self, data, start, end",
             [Parser](object self, object data, Py_ssize_t start, Py_ssize_t end) {
                 object part = attr<"_current_part">(self);
                 object file = attr(part, "file"_s);
                 if (!file.is_none()) {
                     object size = nb::int_(nb::cast<Py_ssize_t>(attr<"file_part_size">(self)) + (end - start));
                     nb::setattr(self, "file_part_size"_s, size);
                     object limit = attr<"max_file_size">(self);
                     if (size > limit) {
                         object message = nb::str("The file {!r} of the field {!r} is larger than {} bytes, "
                                                  "the limit of one part of a form.")
                                              .format(attr(file, "filename"_s), attr(part, "field_name"_s), limit);
                         raise_exception(multipart().MultiPartException(message));
                     }
                 }
                 Parser.attr("on_part_data"_s)(self, data, start, end);
             },
             {.check_types = false})
        .build();
}

// class _FormReading: what request.form() gives for a multipart body that
// _FilePartParser reads, as the framework's reader gives its own: awaited,
// the form; entered (`async with`), the form, closed on leaving.
object define_form_reading() {
    return Class("_FormReading", {})
        .doc("The reading of a request's form: awaited, the form; entered, the form, closed on exit.")
        .def("__init__", "self, reading", [](object self, object reading) { nb::setattr(self, "reading"_s, reading); })
        .def("__await__", "self", [](object self) { return call_method(attr<"reading">(self), "__await__"_s); })
        .def("__aenter__", "self",
             [](object self) -> Co {
                 object form = co_await attr<"reading">(self);
                 nb::setattr(self, "form"_s, form);
                 co_return form;
             })
        .def("__aexit__", "self, *exc_info",
             [](object self, nb::tuple) -> Co {
                 co_await call_method(attr<"form">(self), "close"_s);
                 co_return None;
             })
        .build();
}

// parse_options_header(request.headers.get("Content-Type"))[0] == b"multipart/form-data"
bool is_multipart(handle request) {
    Multipart &mp = multipart();
    if (mp.parse_options_header.is_none()) return false;  // no python-multipart: the framework says so
    object type = mp.parse_options_header(attr(request, "headers"_s).attr("get"_s)("Content-Type"))[0];
    return type.equal(mp.multipart_form_data);
}

// async def read_multipart(request, max_file_size, **limits): the multipart
// body of the request read by _FilePartParser with `limits`, each file part
// held to `max_file_size` bytes; kept as the request's form.
object define_read_multipart(object FilePartParser) {
    return function(
        "read_multipart", "request, max_file_size, **limits",
        [FilePartParser](object request, object max_file_size, nb::dict limits) -> Co {
            Multipart &mp = multipart();
            // async with aclosing(request.stream()) as stream:
            //     request._form = await _FilePartParser(request.headers, stream, **limits).parse()
            object stream = call_method(request, "stream"_s);
            PyObject *made =
                PyObject_Call(FilePartParser.ptr(), nb::make_tuple(attr(request, "headers"_s), stream).ptr(), limits.ptr());
            if (!made) raise_current();
            object parser = nb::steal(made);
            nb::setattr(parser, "max_file_size"_s, max_file_size);
            object form;
            std::optional<nb::python_error> failure;
            try {
                form = co_await call_method(parser, "parse"_s);
            } catch (nb::python_error &e) {
                failure.emplace(std::move(e));
            }
            co_await call_method(stream, "aclose"_s);
            if (failure) {
                if (!failure->matches(mp.MultiPartException)) {
                    failure->restore();
                    raise_current();
                }
                // as the framework answers a form beyond its limits
                object error = env().HTTPException(nb::arg("status_code") = 400,
                                                   nb::arg("detail") = attr(failure->value(), "message"_s));
                nb::setattr(error, "__cause__"_s, failure->value());
                raise_exception(error);
            }
            nb::setattr(request, "_form"_s, form);
            co_return form;
        },
        {.qualname = "read_multipart", .check_types = false});
}

// min(a, b), the first of equals
object lower(handle a, handle b) {
    int less = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_LT);
    if (less < 0) raise_current();
    return nb::borrow(less ? b : a);
}

// dict(d)
nb::dict copied(handle d) {
    PyObject *copy = PyDict_Copy(d.ptr());
    if (!copy) raise_current();
    return nb::steal<nb::dict>(copy);
}

// def bounded_form(request, options, **limits): request.form(**limits) with
// each limit lowered to the option of that name in `options` (the Web's), a
// limit not given taken as the reader's default. A multipart body not read
// yet is read by read_multipart, whose bound on file parts is the options'
// "max_part_size" (else the limit given, else the default); any other body
// (urlencoded), or a form read already, by the framework's own reader.
object define_bounded_form() {
    return function(
        "bounded_form", "request, options, **limits",
        [](object request, object options, nb::dict limits) -> object {
            Multipart &mp = multipart();
            nb::dict given = copied(limits), effective = copied(limits);
            if (PyDict_Merge(given.ptr(), mp.defaults.ptr(), 0) < 0) raise_current();
            object max_file_size;
            object option_items = nb::steal(PyMapping_Items(options.ptr()));
            if (!option_items.is_valid()) raise_current();
            for (handle item : option_items) {
                object name = item[0], option = item[1];
                PyObject *limit = PyDict_GetItemWithError(given.ptr(), name.ptr());
                if (!limit && PyErr_Occurred()) raise_current();
                // a name the reader does not know goes to it as it is, to be refused there
                set_item(effective, name, limit ? lower(limit, option) : option);
                if (name.equal("max_part_size"_s)) max_file_size = option;
            }
            if (!attr(request, "_form"_s).is_none() || !is_multipart(request)) {
                // Request.form(request, **effective)
                PyObject *reading = PyObject_Call(mp.form.ptr(), nb::make_tuple(request).ptr(), effective.ptr());
                if (!reading) raise_current();
                return nb::steal(reading);
            }
            if (!max_file_size.is_valid())
                max_file_size = given.attr("get"_s)("max_part_size", attr(mp.Parser, "max_part_size"_s));
            PyObject *reading =
                PyObject_Call(mp.read_multipart.ptr(), nb::make_tuple(request, max_file_size).ptr(), effective.ptr());
            if (!reading) raise_current();
            return mp.FormReading(nb::steal(reading));
        },
        {.qualname = "bounded_form", .check_types = false});
}

}  // namespace

// class FormRoute(route_class): each request reads its form, while the
// endpoint runs, through bounded_form with cls.FORM_PARSING_OPTIONS (read at
// each request), on typed routes too, where the framework reads it. The
// request stays what the framework made: its `form` is replaced on the
// instance, and removed again when the endpoint is done.
object form_route(object cls, object route_class) {
    object get_route_handler = function(
        "get_route_handler", "self",
        [cls, route_class](object self) {
            object handler = route_class.attr("get_route_handler"_s)(self);
            return function(
                "form_route_handler", "request",
                [cls, handler](object request) -> Co {
                    Multipart &mp = multipart();
                    object options = attr(cls, "FORM_PARSING_OPTIONS"_s);
                    // request.form = functools.partial(bounded_form, request, options)
                    nb::setattr(request, "form"_s, mp.partial(mp.bounded_form, request, options));
                    object response;
                    try {
                        response = co_await handler(request);
                    } catch (...) {
                        nb::delattr(request, "form");
                        throw;
                    }
                    nb::delattr(request, "form");
                    co_return response;
                },
                {.qualname = "Web.add_endpoints.<locals>.FormRoute.get_route_handler.<locals>.form_route_handler",
                 .check_types = false});
        },
        {.qualname = "Web.add_endpoints.<locals>.FormRoute.get_route_handler"});
    nb::dict ns;
    ns["get_route_handler"] = get_route_handler;
    ns["__module__"] = "quorvel.rapidsite";
    ns["__qualname__"] = "Web.add_endpoints.<locals>.FormRoute";
    ns["__doc__"] = "A POST route whose forms are read within the Web's limits, file parts held to its per-part limit.";
    return builtin("type")("FormRoute", nb::make_tuple(route_class), ns);
}

void define_forms(nb::module_ m, Class &web) {
    Multipart &mp = multipart();
    object formparsers = import("starlette.formparsers");
    mp.Parser = attr(formparsers, "MultiPartParser"_s);
    mp.MultiPartException = attr(formparsers, "MultiPartException"_s);
    mp.parse_options_header = attr(formparsers, "parse_options_header"_s);  // None without python-multipart
    mp.multipart_form_data = nb::bytes("multipart/form-data");
    mp.form = attr(env().Request, "form"_s);
    // {name: parameter.default for name, parameter in inspect.signature(Request.form).parameters.items()
    //  if parameter.default is not parameter.empty}
    mp.defaults = nb::dict();
    object parameters = attr(import("inspect").attr("signature"_s)(mp.form), "parameters"_s);
    for (handle item : call_method(parameters, "items"_s)) {
        object given = attr(item[1], "default"_s);
        if (!given.is(attr(item[1], "empty"_s))) set_item(mp.defaults, item[0], given);
    }
    mp.partial = attr(import("functools"), "partial"_s);
    mp.FormReading = define_form_reading();
    mp.read_multipart = define_read_multipart(define_file_part_parser());
    mp.bounded_form = define_bounded_form();

    // AggregationRuleType = Optional[Literal["by_underscore"]]
    nb::setattr(m, "AggregationRuleType"_s, attr(m, "Optional"_s)[attr(m, "Literal"_s)["by_underscore"]]);
    // FormParsingOptions = TypedDict("FormParsingOptions", {"max_files": int, ...}, total=False)
    nb::dict option_types;
    for (const char *option : {"max_files", "max_fields", "max_part_size"}) option_types[option] = builtin("int");
    object options_type = m.attr("TypedDict"_s)("FormParsingOptions", option_types, nb::arg("total") = false);
    nb::setattr(options_type, "__module__"_s, attr(m, "__name__"_s));
    nb::setattr(options_type, "__doc__"_s,
                nb::str("The limits of ``Web.FORM_PARSING_OPTIONS`` that the form-reading endpoints hand\n"
                        "to the form parser: how many files, how many fields, and how many bytes one part\n"
                        "of a multipart body may hold."));
    nb::setattr(m, "FormParsingOptions"_s, options_type);

    def("form2dict", "d: ImmutableMultiDict", [](object d) { return form2dict(d); },
        {.doc = "Turn the framework's multi-dict (a posted form, a query string) into a plain dict:\n"
                "a name given once maps to its value, a repeated name to the list of its values.",
         .returns = "Dict[str, Any]"});

    nb::dict limits;
    limits["max_files"] = 100000;
    limits["max_fields"] = 100000;
    limits["max_part_size"] = 104857600;  // 100 MiB
    nb::dict annotations;
    annotations["QUORBREAK"] = "str";
    annotations["FORM_PARSING_OPTIONS"] = "FormParsingOptions";
    web.attr("__annotations__", annotations)
        .attr("QUORBREAK", nb::str("__quorvel__"))
        .attr("FORM_PARSING_OPTIONS", limits)
        .classmethod("aggregate", "cls, data: Dict[str, Any], aggregation_rule: AggregationRuleType = None", aggregate,
                     {.doc = "Regroup the fields named parent + QUORBREAK + child under their parent\n"
                             "(rule \"by_underscore\"); with no rule, return ``data`` itself.",
                      .returns = "Dict[str, Any]"});
}

}  // namespace rapidsite
