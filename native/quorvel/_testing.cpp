// A small module that exercises the runtime from Python (used by the tests).
#include <qv/qv.hpp>
#include <qv/testing.hpp>

#include "fields/containers/wrapper.hpp"

using namespace qv;

namespace {
// sys.intern(text): names as the runtime's fast paths take them
object interned(object text) {
    PyObject *s = Py_NewRef(text.ptr());
    PyUnicode_InternInPlace(&s);
    return nb::steal(s);
}

struct Guard {
    object log;
    ~Guard() {
        if (log.is_valid()) log.attr("append"_s)("released");
    }
};
}  // namespace

QV_MODULE(m) {
    object fastapi = import("fastapi");
    nb::setattr(m, "Request"_s, attr(fastapi, "Request"_s));
    nb::setattr(m, "Query"_s, attr(fastapi, "Query"_s));
    nb::setattr(m, "Depends"_s, attr(fastapi, "Depends"_s));
    object asyncio = import("asyncio");

    def("echo", "a, /, b: int = 2, *args, c: str = 'x', d: Optional[list] = None, **kw",
        [](object a, object b, object args, object c, object d, object kw) {
            return nb::make_tuple(a, b, args, c, d, kw);
        },
        {.doc = "Return the bound arguments."});
    def("kinds", "s: str, i: int, f: float, b: bool, l: list, d: dict, o: Optional[str] = None",
        [](object s, object i, object f, object b, object l, object d, object o) {
            return nb::make_tuple(s, i, f, b, l, d, o);
        });
    def("strict", "a, b, /, c: int = 1, *rest: str, d",
        [](object a, object b, object c, object rest, object d) { return nb::make_tuple(a, b, c, rest, d); });
    def("expect_text", "value", [](object v) {
        expect_type(v, &PyUnicode_Type, "str");
        return v;
    });
    def("camel", "name: str", [](object n) { return camel(n); });
    def("float_text", "value: float", [](double v) { return float_text(v); });

    def("raise_exception", "exc", [](object exc) { raise_exception(exc); });
    def("hasattr", "obj, name: str", [](object obj, object name) { return hasattr(obj, utf8(name).c_str()); });
    def("getattr_or", "obj, name: str, default", [](object obj, object name, object dflt) {
        return getattr_or(obj, interned(name), dflt);
    });

    def("sleep_then", "value, delay: float = 0.0", [asyncio](object value, object delay) -> Co {
        co_await asyncio.attr("sleep"_s)(delay);
        co_return value;
    });
    def("add_later", "a: int, b: int", [asyncio](object a, object b) -> Co {
        object x = co_await asyncio.attr("sleep"_s)(0, a);
        object y = co_await asyncio.attr("sleep"_s)(0, b);
        co_return x + y;
    });
    def("fail_later", "message: str", [asyncio](object message) -> Co {
        co_await asyncio.attr("sleep"_s)(0);
        raise(PyExc_ValueError, "%U", message.ptr());
        co_return None;
    });
    def("stop_iteration_inside", "", [asyncio]() -> Co {
        co_await asyncio.attr("sleep"_s)(0);
        raise(PyExc_StopIteration, "leak");
        co_return None;
    });
    def("guarded_wait", "awaitable, log: list", [](object aw, object log) -> Co {
        Guard g{log};
        log.attr("append"_s)("acquired");
        object r = co_await aw;
        log.attr("append"_s)("finished");
        co_return r;
    });
    def("catch_value_error", "awaitable", [](object aw) -> Co {
        try {
            co_await aw;
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ValueError)) co_return nb::str("caught");
            throw;
        }
        co_return nb::str("no error");
    });
    def("await_each", "awaitables: list", [](object aws) -> Co {
        nb::list out;
        for (size_t i = 0; i < nb::len(aws); ++i) {
            object item = aws[i];
            out.append(co_await item);
        }
        co_return out;
    });
    object sig = import("inspect").attr("signature"_s)(eval("lambda request, q='d': None"));
    nb::setattr(m, "dynamic"_s,
                function_with_signature("dynamic", sig, [](Args a) -> Co {
                    co_return nb::make_tuple(a.names().size(), a["q"]);
                }));

    // FastAPI reads these by signature.
    def("dependency", "x: int = 5", [asyncio](object x) -> Co {
        co_await asyncio.attr("sleep"_s)(0);
        co_return x + nb::int_(1);
    });
    def("endpoint", "request: Request, q: str = Query('none'), dep = Depends(dependency)", [](Args a) -> Co {
        nb::dict out;
        out["q"] = a["q"];
        out["dep"] = a["dep"];
        out["path"] = attr(attr(a["request"], "url"_s), "path"_s);
        co_return out;
    });

    Class("Record", {})
        .field("name", "str")
        .field("count", "int", nb::int_(0))
        .field("tags", "list", new_list())
        .field("extra", "dict", new_dict())
        .def("describe", "self", [](object self) {
            return nb::str("{}:{}").format(attr<"name">(self), attr<"count">(self));
        })
        .def("bump", "self, by: int = 1", [](object self, object by) {
            nb::setattr(self, "count"_s, attr<"count">(self) + by);
            return attr<"count">(self);
        })
        .classmethod("make", "cls, name: str", [](object cls, object name) { return cls(name); })
        .staticmethod("twice", "x: int", [](object x) { return x + x; })
        .property("label", [](object self) { return attr<"name">(self); })
        .def("fetch", "self, delay: float = 0.0", [asyncio](object self, object delay) -> Co {
            co_await asyncio.attr("sleep"_s)(delay);
            co_return attr<"name">(self);
        })
        .dataclass();

    // A class built at run time on any bases (metaclasses honoured).
    def("build_class", "name: str, bases: tuple", [](object name, object bases) {
        std::vector<object> b;
        for (handle x : bases) b.push_back(nb::borrow<object>(x));
        std::string n = utf8(name);
        return Class(n.c_str(), b)
            .attr("KIND", nb::str("built"))
            .def("hello", "self", [](object self) { return nb::str("hello from ") + nb::str(type_name_of(self)); })
            .build();
    });

    // An async iterator whose __anext__ is an async function.
    Class("Countdown", {})
        .field("n", "int")
        .def("__aiter__", "self", [](object self) { return self; })
        .def("__anext__", "self", [asyncio](object self) -> Co {
            co_await asyncio.attr("sleep"_s)(0);
            if (!truth(attr<"n">(self))) raise(PyExc_StopAsyncIteration, "");
            nb::setattr(self, "n"_s, attr<"n">(self) - nb::int_(1));
            co_return attr<"n">(self);
        })
        .dataclass();

    // The runtime's cross-module entries: callers here, and functions of each
    // kind made fresh for each test (their direct entries may be poisoned).
    def("call_method", "obj, name: str", [](object obj, object name) {
        return call_method(obj, interned(name));
    });
    def("extend_with_call", "obj, name: str", [](object obj, object name) {
        nb::list out;
        extend_with_call(obj, interned(name), out);
        return out;
    });
    def("entry_function", "kind: str", [](std::string kind) -> object {
        if (kind == "one-arg") return function("one_arg", "self", [](object self) {
            nb::list out;
            out.append("called");
            out.append(self);
            return out;
        });
        if (kind == "list") return list_function("listed", [](handle self, handle out) {
            nb::borrow<nb::list>(out).append(self);
            nb::borrow<nb::list>(out).append("listed");
        });
        if (kind == "with default") return function("with_default", "self, extra=1", [](object self, object extra) {
            nb::list out;
            out.append(extra);
            out.append(self);
            return out;
        });
        raise(PyExc_ValueError, "no kind %s", kind.c_str());
    });
    def("direct_entries", "fn", [](object fn) {
        nb::list out;
        for (auto &e : testing::direct_entries(fn)) out.append(nb::str(e.c_str()));
        return out;
    });
    def("poison_direct_entries", "fn, other_layout: bool",
        [](object fn, bool other) { testing::poison_direct_entries(fn, other); });
    def("remembers", "obj, attribute: str, method: str", [](object obj, object attribute, object method) {
        auto [place, found] = testing::remembers(obj, interned(attribute), interned(method));
        return nb::make_tuple(place, found);
    });
    def("attr_cache_slot", "cls: type, name: str",
        [](object cls, object name) { return testing::attr_cache_slot(cls, interned(name)); });
    def("recheck_layout", "assumption: str", [](std::string a) { return testing::recheck_layout(a); });
    def("remembered_names", "", [] {
        nb::list out;
        for (auto &name : testing::remembered_names()) out.append(nb::str(name.c_str()));
        return out;
    });

    Class("CamelRecord", {})
        .field("icon_url", "Optional[str]", None)
        .field("use_loader", "bool", False)
        .dataclass(JsonCase::Camel);

    // A single-child wrapper card class made as the wrapper family makes its
    // cards, with the given text form.
    def("wrapper_card", "name: str, repr_format: str", [](std::string name, std::string repr_format) {
        Class cls(name.c_str(), {attr(import("quorvel.fields.card"), "Card"_s)});
        cls.field("child", "Card").field("name", "Optional[str]", None);
        wrapper::define(cls, name.c_str(), repr_format.c_str(), {"name"});
        return cls.dataclass();
    });
}
