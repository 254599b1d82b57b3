// quorvel.hub.centrifuge_helpers.latebind: an aiohttp session made on first use.
//
// `LazyClientSession` can be built before any event loop runs (the server
// builds the Centrifugo client while it wires real-time transport). The real
// `aiohttp.ClientSession` is created by the first coroutine that needs it,
// bound to the loop running then, and the pending default headers are copied
// into it at that moment only. The base class's initialiser never runs: what
// the base would hold lives on the real session, and the base's read-only
// state (`closed`, `connector`, `timeout`, ...) is answered from there.
//
// `post(...)` returns a `LazyPostWrapper` at once; entering it with
// `async with` makes the request on the real session. Any other name that
// neither class defines becomes an awaitable call on the real session.
#include <qv/qv.hpp>

using namespace qv;

namespace {

// The instance's own attribute, never the `__getattr__` fallback (which
// would answer a missing `_session` with a delegating function).
object own(handle self, handle name) {
    PyObject *r = PyObject_GenericGetAttr(self.ptr(), name.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}
// object.__setattr__(self, name, value): past aiohttp's debug-mode guard.
void set_own(handle self, handle name, handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) raise_current();
}

// fn(*args, **kwargs)
object call(handle fn, handle args, handle kwargs) {
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// (first, *rest)
nb::tuple prepend(handle first, nb::tuple rest) {
    nb::list all;
    all.append(first);
    for (handle item : rest) all.append(item);
    return nb::tuple(all);
}

// The base's read-only state answered for the real session. Without one the
// lazy session is as closed as a detached session: `closed` is True and
// `connector` None; the rest exists only once the real session does.
object session_state(handle self, handle name) {
    object session = own(self, "_session"_s);
    if (!session.is_none()) return attr(session, name);
    std::string n = utf8(name);
    if (n == "closed") return nb::borrow(True);
    if (n == "connector") return nb::borrow(None);
    raise(PyExc_RuntimeError,
          "LazyClientSession.%U: there is no session yet; it is created on first use inside the running "
          "event loop (await ensure_session())",
          name.ptr());
}

}  // namespace

QV_MODULE(m) {
    object asyncio = import("asyncio");
    object aiohttp = import("aiohttp");
    object ClientSession = aiohttp.attr("ClientSession");
    m.attr("asyncio") = asyncio;
    m.attr("aiohttp") = aiohttp;
    m.attr("ClientSession") = ClientSession;
    object get_running_loop = asyncio.attr("get_running_loop");
    object module = nb::borrow(m);

    Class lazy("LazyClientSession", {ClientSession});
    lazy.doc("Wrapper for aiohttp.ClientSession with lazy initialization.")
        .def("__init__", "self",
             [](object self) {
                 set_own(self, "_session"_s, None);
                 set_own(self, "_headers"_s, nb::dict());
             })
        .def("__aenter__", "self",
             [](object self) -> Co {
                 co_await call_method(self, "ensure_session"_s);
                 co_return self;
             },
             {.doc = "Support async with syntax."})
        .def("__aexit__", "self, exc_type, exc_val, exc_tb",
             [](object self, object, object, object) -> Co {
                 co_await call_method(self, "close"_s);
                 co_return None;
             },
             {.doc = "Ensure session is closed on exit."})
        .def("post", "self, *args, **kwargs",
             [module](object self, nb::tuple args, nb::dict kwargs) {
                 return call(attr(module, "LazyPostWrapper"_s), prepend(self, args), kwargs);
             })
        .def("ensure_session", "self",
             [get_running_loop, ClientSession](object self) -> Co {
                 object session = own(self, "_session"_s);
                 if (session.is_none()) {
                     // No suspension between the test and the store: first
                     // uses racing on one loop share one session.
                     session = ClientSession(nb::arg("loop") = get_running_loop());
                     set_own(self, "_session"_s, session);
                     attr(session, "headers"_s).attr("update")(own(self, "_headers"_s));
                 }
                 co_return session;
             },
             {.doc = "Ensure the session is initialized before use."})
        .def("close", "self",
             [](object self) -> Co {
                 object session = own(self, "_session"_s);
                 if (!session.is_none()) {
                     co_await call_method(session, "close"_s);
                     set_own(self, "_session"_s, None);
                 }
                 co_return None;
             },
             {.doc = "Close the session if it exists."})
        .property("headers", [](object self) { return own(self, "_headers"_s); })
        .def("__getattr__", "self, name",
             [](object self, object name) {
                 return function(
                     "wrapper", "*args, **kwargs",
                     [self, name](nb::tuple args, nb::dict kwargs) -> Co {
                         object session = co_await call_method(self, "ensure_session"_s);
                         object result = co_await call(attr(session, name), args, kwargs);
                         co_return result;
                     },
                     {.qualname = "LazyClientSession.__getattr__.<locals>.wrapper"});
             },
             {.doc = "Dynamically delegate methods to the wrapped session."});

    // Every property of the base but `headers` reads (and, where the base
    // allows it, writes) the real session.
    object property = builtin("property");
    for (auto [key, value] : nb::borrow<nb::dict>(ClientSession.attr("__dict__").attr("copy")())) {
        if (!nb::isinstance(value, property) || nb::str(key).equal(nb::str("headers"))) continue;
        object name = nb::borrow(key);
        std::string qualname = lazy.qualname(utf8(name).c_str());
        object getter = function(
            utf8(name).c_str(), "self", [name](object self) { return session_state(self, name); },
            {.qualname = qualname.c_str()});
        object setter = nb::borrow(None);
        if (!value.attr("fset").is_none()) {
            setter = function(
                utf8(name).c_str(), "self, value",
                [name](object self, object v) {
                    object session = own(self, "_session"_s);
                    if (session.is_none()) session_state(self, name);  // refused: no session yet
                    nb::setattr(session, name, v);
                },
                {.qualname = qualname.c_str()});
        }
        lazy.attr(utf8(name).c_str(), property(getter, setter, None, value.attr("__doc__")));
    }
    // The real session reports itself if it is collected unclosed; the lazy
    // one holds nothing of its own to report.
    lazy.def("__del__", "self", [](object) {});
    // The base discourages subclasses with a warning; this one is deliberate
    // (the Centrifugo client takes only a ClientSession).
    object warnings = import("warnings");
    object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    try {
        warnings.attr("simplefilter")("ignore", builtin("DeprecationWarning"));
        lazy.build();
    } catch (...) {
        guard.attr("__exit__")(None, None, None);
        throw;
    }
    guard.attr("__exit__")(None, None, None);

    Class("LazyPostWrapper", {})
        .def("__init__", "self, session, *args, **kwargs",
             [](object self, object session, nb::tuple args, nb::dict kwargs) {
                 self.attr("session") = session;
                 self.attr("args") = args;
                 self.attr("kwargs") = kwargs;
                 self.attr("context") = None;
             })
        .def("__aenter__", "self",
             [](object self) -> Co {
                 object session = co_await call_method(attr(self, "session"_s), "ensure_session"_s);
                 object context = call(attr(session, "post"_s), attr(self, "args"_s), attr(self, "kwargs"_s));
                 self.attr("context") = context;
                 object response = co_await call_method(context, "__aenter__"_s);
                 co_return response;
             })
        .def("__aexit__", "self, exc_type, exc, tb",
             [](object self, object exc_type, object exc, object tb) -> Co {
                 co_await attr(attr(self, "context"_s), "__aexit__"_s)(exc_type, exc, tb);
                 co_return None;
             })
        .build();
}
