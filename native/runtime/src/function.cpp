// Python function objects backed by C++ callables: real signatures, method
// binding, the interpreter's own call errors, annotated argument checks.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal.hpp"


namespace qv::detail {

namespace {

// Every module links its own copy of this runtime, so every module has its
// own function type. Callers in any module use a function's direct entries
// (direct_entries()) when its type has this type's size, vectorcall offset
// and name, and the function carries this magic and this layout: the fields
// up to `one_plain` and the Invoker and ListInto they point to are read
// across modules.
constexpr uint64_t kFunctionMagic = 0x32762d6e662d7671ULL;  // "qv-fn-v2"

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    uint64_t magic;
    uint32_t layout;  // kFunctionLayout of the runtime that made it
    ListInto *into;  // owned; nullptr unless the function returns a list it can append in place
    Invoker *invoker;
    bool one_plain;  // takes exactly one plain positional parameter: invoker->call_one may be used
    PyObject *dict;
    PyObject *weakreflist;
    std::vector<ParamInfo> *params;
    PyObject *qualname;  // owned, for error messages
    Py_ssize_t n_positional;  // params of kind 0/1
    Py_ssize_t n_defaults_pos;  // positional params that have defaults
    Py_ssize_t varargs;  // index or -1
    Py_ssize_t varkw;  // index or -1
    bool check_types;
    bool native_float_errors;  // float parameters fail with the conversion's own error
    bool simple;  // only positional-or-keyword params, no checks
};

// The layout that callers compare: the runtime's revision and the sizes
// that a change of the shared structures changes.
constexpr uint32_t kFunctionLayout = kRuntimeRevision << 24 ^ uint32_t(sizeof(FunctionObject)) << 12 ^
                                     uint32_t(sizeof(Invoker)) << 6 ^ uint32_t(sizeof(ListInto));

PyTypeObject *g_function_type = nullptr;

// ---- call errors, worded as the interpreter words them

std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void too_many_positional(FunctionObject *f, Py_ssize_t given, Py_ssize_t kwonly_given) {
    std::string sig;
    bool plural;
    if (f->n_defaults_pos > 0) {
        sig = "from " + std::to_string(f->n_positional - f->n_defaults_pos) + " to " +
              std::to_string(f->n_positional);
        plural = true;
    } else {
        sig = std::to_string(f->n_positional);
        plural = f->n_positional != 1;
    }
    std::string kwonly_sig;
    if (kwonly_given)
        kwonly_sig = " positional argument" + std::string(given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    raise(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", f->qualname, sig.c_str(),
          plural ? "s" : "", given, kwonly_sig.c_str(), (given == 1 && !kwonly_given) ? "was" : "were");
}

[[noreturn]] void missing(FunctionObject *f, const std::vector<std::string> &names, const char *kind) {
    raise(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", f->qualname, (Py_ssize_t)names.size(), kind,
          names.size() == 1 ? "" : "s", quoted_list(names).c_str());
}

// ---- annotated argument checks

const char *check_name(Check c) {
    switch (c) {
        case Check::Str: return "str";
        case Check::List: return "list";
        case Check::Dict: return "dict";
        case Check::Int: return "int";
        case Check::Float: return "float";
        default: return "object";
    }
}

// Conversions first (int, float, bool), then exact-type verifications (str,
// list, dict), each in parameter order; the first failure is raised. A value
// that does not convert fails in the conversions: an int parameter given no
// number is refused before any verification runs.
void check_arguments(FunctionObject *f, PyObject **slots, std::vector<object> &owned) {
    auto &ps = *f->params;
    for (size_t i = 0; i < ps.size(); ++i) {
        const ParamInfo &p = ps[i];
        PyObject *v = slots[i];
        if (p.check == Check::None || v == nullptr) continue;
        if (p.allow_none && v == Py_None) continue;
        switch (p.check) {
            case Check::Int: {
                if (PyLong_CheckExact(v)) break;
                PyNumberMethods *nm = Py_TYPE(v)->tp_as_number;
                if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || !nm ||
                    !(nm->nb_int || nm->nb_index || nm->nb_float))
                    raise_argument_type(p.name.c_str(), "int", v);
                PyObject *r;
                if (nm->nb_int || nm->nb_index) {
                    r = PyNumber_Long(v);
                } else {
                    double d = PyFloat_AsDouble(v);
                    if (d == -1.0 && PyErr_Occurred()) raise_current();
                    r = PyLong_FromDouble(d);
                }
                if (!r) raise_current();
                owned.push_back(nb::steal<object>(r));
                slots[i] = r;
                break;
            }
            case Check::Float: {
                if (PyFloat_CheckExact(v)) break;
                if (!f->native_float_errors && (PyUnicode_Check(v) || PyBytes_Check(v)))
                    raise_argument_type(p.name.c_str(), "float", v);
                double d = PyFloat_AsDouble(v);
                if (d == -1.0 && PyErr_Occurred()) {
                    if (!f->native_float_errors && PyErr_ExceptionMatches(PyExc_TypeError)) {
                        PyErr_Clear();
                        raise_argument_type(p.name.c_str(), "float", v);
                    }
                    raise_current();
                }
                PyObject *r = PyFloat_FromDouble(d);
                owned.push_back(nb::steal<object>(r));
                slots[i] = r;
                break;
            }
            case Check::Bool: {
                int t = PyObject_IsTrue(v);
                if (t < 0) raise_current();
                slots[i] = t ? Py_True : Py_False;
                break;
            }
            default: break;
        }
    }
    for (size_t i = 0; i < ps.size(); ++i) {
        const ParamInfo &p = ps[i];
        PyObject *v = slots[i];
        if (v == nullptr || (p.allow_none && v == Py_None)) continue;
        PyTypeObject *t = nullptr;
        switch (p.check) {
            case Check::Str: t = &PyUnicode_Type; break;
            case Check::List: t = &PyList_Type; break;
            case Check::Dict: t = &PyDict_Type; break;
            default: continue;
        }
        if (Py_TYPE(v) != t) check_argument_type(v, t, p.name.c_str(), check_name(p.check));
    }
}

// The parameter a keyword names: only those that take keywords
// (positional-or-keyword and keyword-only), as the interpreter matches them.
Py_ssize_t find_keyword(FunctionObject *f, PyObject *key) {
    auto &ps = *f->params;
    for (size_t i = 0; i < ps.size(); ++i)
        if (ps[i].interned == key && takes_keyword(ps[i].kind)) return (Py_ssize_t)i;
    for (size_t i = 0; i < ps.size(); ++i) {
        if (!takes_keyword(ps[i].kind)) continue;
        int eq = PyUnicode_Compare(ps[i].interned, key);
        if (eq == 0) return (Py_ssize_t)i;
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

// Raised at the first keyword that no parameter takes, when any keyword
// names a positional-only parameter (listed in parameter order).
void positional_only_as_keyword(FunctionObject *f, PyObject *kwnames) {
    std::string joined;
    for (auto &p : *f->params) {
        if (p.kind != ParamKind::PositionalOnly) continue;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int eq = key == p.interned ? 0 : PyUnicode_Compare(p.interned, key);
            if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
            if (eq == 0) joined += (joined.empty() ? "" : ", ") + p.name;
        }
    }
    if (!joined.empty())
        raise(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%s'",
              f->qualname, joined.c_str());
}

PyObject *call_impl(FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    auto &ps = *f->params;
    size_t n = ps.size();
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    // Fast path: exact positional call of a plain signature.
    if (f->simple && nkw == 0 && (size_t)nargs == n) return f->invoker->call((PyObject *)f, args);

    PyObject *inline_slots[16];
    std::vector<PyObject *> heap_slots;
    PyObject **slots = inline_slots;
    if (n > 16) {
        heap_slots.resize(n);
        slots = heap_slots.data();
    }
    for (size_t i = 0; i < n; ++i) slots[i] = nullptr;
    std::vector<object> owned;

    // The interpreter's order: positional arguments, then keywords (each
    // error at the keyword that causes it), then the count of positionals.
    Py_ssize_t npos = f->n_positional;
    Py_ssize_t take = nargs < npos ? nargs : npos;
    for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
    if (f->varargs >= 0) {
        Py_ssize_t extra = nargs > npos ? nargs - npos : 0;
        PyObject *t = PyTuple_New(extra);
        if (!t) raise_current();
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(args[npos + i]));
        owned.push_back(nb::steal<object>(t));
        slots[f->varargs] = t;
    }
    PyObject *kwdict = nullptr;
    if (f->varkw >= 0) {
        kwdict = PyDict_New();
        if (!kwdict) raise_current();
        owned.push_back(nb::steal<object>(kwdict));
        slots[f->varkw] = kwdict;
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *val = args[nargs + k];
        Py_ssize_t idx = find_keyword(f, key);
        if (idx >= 0) {
            if (slots[idx]) raise(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            slots[idx] = val;
        } else if (kwdict) {
            if (PyDict_SetItem(kwdict, key, val) < 0) raise_current();
        } else {
            positional_only_as_keyword(f, kwnames);
            raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
        }
    }
    if (nargs > npos && f->varargs < 0) {
        Py_ssize_t kwonly_given = 0;
        for (size_t i = 0; i < n; ++i)
            if (ps[i].kind == ParamKind::KeywordOnly && slots[i]) ++kwonly_given;
        too_many_positional(f, nargs, kwonly_given);
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < n; ++i) {
        if (slots[i]) continue;
        if (ps[i].default_value) {
            slots[i] = ps[i].default_value;
        } else if (ps[i].kind == ParamKind::KeywordOnly) {
            missing_kw.push_back(ps[i].name);
        } else {
            missing_pos.push_back(ps[i].name);
        }
    }
    if (!missing_pos.empty()) missing(f, missing_pos, "positional");
    if (!missing_kw.empty()) missing(f, missing_kw, "keyword-only");
    if (f->check_types) check_arguments(f, slots, owned);
    return f->invoker->call((PyObject *)f, slots);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // A C++ body may call back into Python (a card's generate() calls its
    // children's): each call counts against the recursion limit.
    return guarded_call<PyObject *>(nullptr, [&] { return call_impl((FunctionObject *)self, args, nargsf, kwnames); });
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    auto *f = (FunctionObject *)self;
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FunctionObject *)self;
    Py_VISIT(f->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = (FunctionObject *)self;
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = (FunctionObject *)self;
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->qualname);
    delete f->invoker;
    delete f->into;
    if (f->params) {
        for (auto &p : *f->params) {
            Py_XDECREF(p.default_value);
            Py_XDECREF(p.interned);
        }
        delete f->params;
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, (void *)function_dealloc},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)function_descr_get},
    {Py_tp_repr, (void *)function_repr},
    {Py_tp_traverse, (void *)function_traverse},
    {Py_tp_clear, (void *)function_clear},
    {Py_tp_members, (void *)function_members},
    {Py_tp_getattro, (void *)PyObject_GenericGetAttr},
    {Py_tp_setattro, (void *)PyObject_GenericSetAttr},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "quorvel.function",
    sizeof(FunctionObject),
    0,
    // Immutable, so that the interpreter may specialise its calls.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// ---- annotation text -> check
Check check_of(handle annotation, bool &allow_none) {
    allow_none = false;
    std::string a;
    if (PyUnicode_Check(annotation.ptr())) {
        a = utf8(annotation);
    } else if (annotation.ptr() == (PyObject *)&PyUnicode_Type) {
        return Check::Str;
    } else if (annotation.ptr() == (PyObject *)&PyList_Type) {
        return Check::List;
    } else if (annotation.ptr() == (PyObject *)&PyDict_Type) {
        return Check::Dict;
    } else if (annotation.ptr() == (PyObject *)&PyLong_Type) {
        return Check::Int;
    } else if (annotation.ptr() == (PyObject *)&PyFloat_Type) {
        return Check::Float;
    } else if (annotation.ptr() == (PyObject *)&PyBool_Type) {
        return Check::Bool;
    } else {
        return Check::None;
    }
    std::string inner = a;
    if (a.rfind("Optional[", 0) == 0 && a.back() == ']') {
        inner = a.substr(9, a.size() - 10);
        allow_none = true;
    } else if (a.size() > 7 && a.compare(a.size() - 7, 7, " | None") == 0) {
        inner = a.substr(0, a.size() - 7);
        allow_none = true;
    }
    if (inner == "str") return Check::Str;
    if (inner == "list") return Check::List;
    if (inner == "dict") return Check::Dict;
    if (inner == "int") return Check::Int;
    if (inner == "float") return Check::Float;
    if (inner == "bool") return Check::Bool;
    allow_none = false;
    return Check::None;
}

PyObject *g_async_code = nullptr;  // kept for the life of the process

}  // namespace

void init_function_type() {
    if (g_function_type) return;
    g_function_type = (PyTypeObject *)PyType_FromSpec(&function_spec);
    if (!g_function_type) raise_current();
}

object coroutine_code(handle name, handle qualname) {
    if (!g_async_code) {
        // An empty code object with the flags of `async def _(): pass`,
        // which are all that those checks read; it never runs.
        object empty = nb::steal((PyObject *)PyCode_NewEmpty("<quorvel>", "_", 1));
        if (!empty.is_valid()) raise_current();
        g_async_code = object(empty.attr("replace"_s)(nb::arg("co_flags") = CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE))
                           .release()
                           .ptr();
    }
    return nb::handle(g_async_code).attr("replace"_s)(nb::arg("co_name") = name, nb::arg("co_qualname") = qualname);
}

object parse_signature(std::string_view params, const char *return_annotation) {
    static PyObject *cache_compile_flags = nullptr;
    if (!cache_compile_flags) {
        object fut = nb::module_::import_("__future__");
        cache_compile_flags = attr(attr(fut, "annotations"_s), "compiler_flag"_s).release().ptr();
    }
    std::string src = "def _(";
    src.append(params.data(), params.size());
    src += ")";
    if (return_annotation) {
        src += " -> ";
        src += return_annotation;
    }
    src += ": pass\n";
    PyCompilerFlags flags{};
    flags.cf_flags = (int)PyLong_AsLong(cache_compile_flags);
    flags.cf_feature_version = PY_MINOR_VERSION;
    object code = nb::steal(Py_CompileStringExFlags(src.c_str(), "<signature>", Py_file_input, &flags, -1));
    if (!code) raise_current();
    PyObject *mod = this_module().ptr();
    object globals = nb::borrow<object>(mod ? PyModule_GetDict(mod) : PyEval_GetBuiltins());
    nb::dict locals;
    object r = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr()));
    if (!r) raise_current();
    static PyObject *signature_fn = attr(nb::module_::import_("inspect"), "signature"_s).release().ptr();
    return nb::borrow<object>(signature_fn)(locals["_"]);
}

object make_function(const char *name, const char *qualname, handle signature, std::unique_ptr<Invoker> invoker,
                     bool check_types, const char *doc, bool native_float_errors, const CheckAs &check_as) {
    init_function_type();
    auto *f = PyObject_GC_New(FunctionObject, g_function_type);
    if (!f) raise_current();
    f->vectorcall = function_vectorcall;
    f->magic = kFunctionMagic;
    f->layout = kFunctionLayout;
    f->into = nullptr;
    f->one_plain = false;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->invoker = nullptr;
    f->params = new std::vector<ParamInfo>();
    f->qualname = PyUnicode_FromString(qualname);
    f->n_positional = 0;
    f->n_defaults_pos = 0;
    f->varargs = -1;
    f->varkw = -1;
    f->check_types = check_types;
    f->native_float_errors = native_float_errors;
    f->simple = true;
    object self = nb::steal((PyObject *)f);
    PyObject_GC_Track((PyObject *)f);

    static PyObject *empty = attr(attr(nb::module_::import_("inspect"), "Parameter"_s), "empty"_s).release().ptr();
    object params = call_method(attr(signature, "parameters"_s), "values"_s);
    auto names = std::make_shared<std::vector<std::string>>();
    nb::dict annotations;
    for (handle p : params) {
        ParamInfo info;
        info.name = utf8(attr(p, "name"_s));
        info.interned = PyUnicode_InternFromString(info.name.c_str());
        long kind = PyLong_AsLong(attr(p, "kind"_s).ptr());
        if (kind < 0 || kind > (long)ParamKind::VarKeyword) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unknown parameter kind");
            raise_current();
        }
        info.kind = static_cast<ParamKind>(kind);
        object dflt = attr(p, "default"_s);
        if (dflt.ptr() != empty) info.default_value = dflt.release().ptr();
        object ann = attr(p, "annotation"_s);
        if (ann.ptr() != empty) annotations[info.interned] = ann;
        object checked = ann;
        for (auto &[param, text] : check_as)
            if (info.name == param) checked = nb::str(text);
        // `*args: int` annotates each extra argument, not the tuple: not checked.
        bool variadic = info.kind == ParamKind::VarPositional || info.kind == ParamKind::VarKeyword;
        if (check_types && checked.ptr() != empty && !variadic) {
            info.check = check_of(checked, info.allow_none);
            if (info.default_value == Py_None) info.allow_none = true;
        }
        if (info.kind == ParamKind::PositionalOnly || info.kind == ParamKind::PositionalOrKeyword) {
            f->n_positional++;
            if (info.default_value) f->n_defaults_pos++;
        }
        if (info.kind == ParamKind::VarPositional) f->varargs = (Py_ssize_t)f->params->size();
        if (info.kind == ParamKind::VarKeyword) f->varkw = (Py_ssize_t)f->params->size();
        if (info.kind != ParamKind::PositionalOrKeyword || info.check != Check::None) f->simple = false;
        names->push_back(info.name);
        f->params->push_back(std::move(info));
    }
    for (auto &[param, text] : check_as) {
        bool known = false;
        for (auto &p : *f->params) known = known || p.name == param;
        if (!known) raise(PyExc_ValueError, "%s(): check_as names no parameter '%s'", qualname, param);
    }
    // The invoker sees the parameter names (for the qv::Args form).
    f->invoker = invoker.release();
    f->invoker->names = names;
    f->one_plain = f->simple && f->params->size() == 1 && f->invoker->call_one;

    object ret = attr(signature, "return_annotation"_s);
    if (ret.ptr() != empty) annotations["return"] = ret;

    nb::dict d;
    object modname = this_module().is_valid() ? attr(this_module(), "__name__"_s) : nb::none();
    d["__name__"] = nb::str(name);
    d["__qualname__"] = nb::borrow<object>(f->qualname);
    d["__module__"] = modname;
    d["__doc__"] = doc ? object(nb::str(doc)) : object(nb::none());
    d["__signature__"] = signature;
    d["__annotations__"] = annotations;
    d["__defaults__"] = nb::none();
    d["__kwdefaults__"] = nb::none();
    d["__globals__"] = this_module().is_valid() ? nb::borrow<object>(PyModule_GetDict(this_module().ptr()))
                                                : object(nb::dict());
    f->dict = d.release().ptr();
    if (f->invoker->is_async) {
        // What asyncio, inspect and the web framework check to tell a
        // coroutine function from a plain callable, on every supported version.
        d = nb::borrow<nb::dict>(f->dict);
        d["__code__"] = coroutine_code(d["__name__"], d["__qualname__"]);
        object coroutines = nb::module_::import_("asyncio.coroutines");
        if (qv::hasattr(coroutines, "_is_coroutine"_s)) d["_is_coroutine"] = attr(coroutines, "_is_coroutine"_s);
        object inspect = nb::module_::import_("inspect");
        if (qv::hasattr(inspect, "markcoroutinefunction"_s)) inspect.attr("markcoroutinefunction"_s)(self);
    }
    return self;
}

void set_list_into(handle fn, ListInto *entry) {
    if (Py_TYPE(fn.ptr()) != g_function_type) {
        delete entry;
        raise(PyExc_TypeError, "set_list_into() takes a function of this module");
    }
    auto *f = (FunctionObject *)fn.ptr();
    delete f->into;
    f->into = entry;
}

namespace {

// `m` as a runtime function of any module whose layout is this one's, or
// nullptr. A function type of another module is recognised by its size,
// vectorcall offset and name; its functions carry the magic and the layout
// of the runtime that made them (a module built against an older runtime
// gives another layout: its functions take the generic call).
FunctionObject *runtime_function(PyObject *m) {
    PyTypeObject *tp = Py_TYPE(m);
    if (tp != g_function_type &&
        (tp->tp_basicsize != (Py_ssize_t)sizeof(FunctionObject) ||
         tp->tp_vectorcall_offset != (Py_ssize_t)offsetof(FunctionObject, vectorcall) ||
         std::strcmp(tp->tp_name, function_spec.name) != 0))
        return nullptr;
    auto *f = (FunctionObject *)m;
    return f->magic == kFunctionMagic && f->layout == kFunctionLayout ? f : nullptr;
}

}  // namespace

DirectEntries direct_entries(PyObject *m) {
    FunctionObject *f = runtime_function(m);
    if (!f) return {};
    return {f->one_plain ? f->invoker : nullptr, f->into};
}

}  // namespace qv::detail

namespace qv::testing {

std::vector<std::string> direct_entries(handle fn) {
    detail::DirectEntries entries = detail::direct_entries(fn.ptr());
    std::vector<std::string> out;
    if (entries.one_arg) out.push_back("one-arg");
    if (entries.into) out.push_back("list");
    return out;
}

namespace {
PyObject *entered_directly(detail::Invoker *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_AssertionError, "entered through the one-arg entry");
    return nullptr;
}
int appended_directly(const detail::ListInto *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_AssertionError, "entered through the list entry");
    return -1;
}
}  // namespace

void poison_direct_entries(handle fn, bool other_layout) {
    if (Py_TYPE(fn.ptr()) != detail::g_function_type) raise(PyExc_TypeError, "not a function of this module");
    auto *f = (detail::FunctionObject *)fn.ptr();
    if (other_layout) f->layout = detail::kFunctionLayout - 1;
    if (f->invoker->call_one) f->invoker->call_one = entered_directly;
    if (f->into) f->into->append = appended_directly;
}

}  // namespace qv::testing
