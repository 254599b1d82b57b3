// Form decoding and field grouping.
//
// A posted form or query string is a flat list of named fields. form2dict
// turns it into a plain dict (one value, or the list of values of a repeated
// name); Web.aggregate regroups the fields named parent + QUORBREAK + child
// into one dict per parent, the parent's own value under "__value".
#include "rapidsite.hpp"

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
    object getlist = d.attr("getlist");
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
        PyErr_SetNone(PyExc_NotImplementedError);
        raise_current();
    }
    object sep = cls.attr("QUORBREAK");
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
            object parts = k.attr("split")(sep, 1);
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

}  // namespace

void define_forms(nb::module_ m, Class &web) {
    m.attr("AggregationRuleType") = eval("Optional[Literal['by_underscore']]");
    object options_type = eval(
        "TypedDict('FormParsingOptions', {'max_files': int, 'max_fields': int, 'max_part_size': int}, total=False)");
    options_type.attr("__module__") = m.attr("__name__");
    m.attr("FormParsingOptions") = options_type;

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
