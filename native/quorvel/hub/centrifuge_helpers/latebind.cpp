// quorvel.hub.centrifuge_helpers.latebind: an aiohttp session made on first use.
//
// `LazyClientSession` can be built before any event loop runs (the server
// builds the Centrifugo client while it wires real-time transport). The real
// `aiohttp.ClientSession` is created by the first coroutine that needs it,
// bound to the loop running then, and the pending default headers are copied
// into it at that moment only. A session belongs to its loop: used from
// another one (a host that runs each request on a new loop), it is replaced
// by a new session on the running loop. The base class's initialiser never
// runs: what the base would hold lives on the real session, and the base's
// read-only state (`closed`, `connector`, `timeout`, ...) is answered from
// there.
//
// `post(...)` returns a `LazyPostWrapper` at once; entering it with
// `async with` makes the request on the real session. Any other name that
// neither class defines becomes an awaitable call on the real session.
#include <qv/qv.hpp>

using namespace qv;

namespace {

// What the module uses of asyncio and aiohttp, looked up once; never freed.
struct Aio {
    object module, get_running_loop, ClientSession;
};
Aio &aio() {
    static Aio *a = new Aio();
    return *a;
}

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

// ---------------------------------------------------- LazyClientSession --

void lazy_init(object self) {
    set_own(self, "_session"_s, None);
    set_own(self, "_session_loop"_s, None);  // the loop the real session belongs to
    set_own(self, "_headers"_s, nb::dict());
}

// The real session of the running loop. A session made on another loop is
// of no use here (its connections and timers belong to that loop) and is
// replaced. When that loop is closed the old session is closed as well,
// which then needs no loop (its connections went with their loop), so that
// it does not report itself unclosed when collected; while that loop lives
// the old session is left to it: closing it from here would cut off what
// that loop may still have in flight.
Co ensure_session(object self) {
    object loop = aio().get_running_loop();
    object session = own(self, "_session"_s);
    if (!session.is_none() && own(self, "_session_loop"_s).is(loop)) co_return session;
    object stale = session, stale_loop = own(self, "_session_loop"_s);
    // No suspension between the test and the store: first uses racing on one
    // loop share one session.
    session = aio().ClientSession(nb::arg("loop") = loop);
    set_own(self, "_session"_s, session);
    set_own(self, "_session_loop"_s, loop);
    attr(session, "headers"_s).attr("update"_s)(own(self, "_headers"_s));
    if (!stale.is_none() && truth(call_method(stale_loop, "is_closed"_s))) co_await call_method(stale, "close"_s);
    co_return session;
}

Co lazy_close(object self) {
    object session = own(self, "_session"_s);
    if (!session.is_none()) {
        co_await call_method(session, "close"_s);
        set_own(self, "_session"_s, None);
        set_own(self, "_session_loop"_s, None);
    }
    co_return None;
}

// async with lazy: the real session is made on entry and closed on exit.
Co lazy_enter(object self) {
    co_await call_method(self, "ensure_session"_s);
    co_return self;
}
Co lazy_exit(object self, object, object, object) {
    co_await call_method(self, "close"_s);
    co_return None;
}

// LazyPostWrapper(self, *args, **kwargs): nothing is sent until it is entered.
object lazy_post(object self, nb::tuple args, nb::dict kwargs) {
    return call(attr(aio().module, "LazyPostWrapper"_s), prepend(self, args), kwargs);
}

// A name that neither class defines: `await lazy.name(*args, **kwargs)` calls
// the real session's `name` and awaits what it gives.
object delegate(object self, object name) {
    return function(
        "wrapper", "*args, **kwargs",
        [self, name](nb::tuple args, nb::dict kwargs) -> Co {
            object session = co_await call_method(self, "ensure_session"_s);
            object result = co_await call(attr(session, name), args, kwargs);
            co_return result;
        },
        {.qualname = "LazyClientSession.__getattr__.<locals>.wrapper"});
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

// Every property of the base but `headers` reads (and, where the base allows
// it, writes) the real session.
void forward_session_properties(Class &lazy) {
    object property = builtin("property");
    for (auto [key, value] : nb::borrow<nb::dict>(call_method(attr(aio().ClientSession, "__dict__"_s), "copy"_s))) {
        if (!nb::isinstance(value, property) || nb::str(key).equal(nb::str("headers"))) continue;
        object name = nb::borrow(key);
        std::string qualname = lazy.qualname(utf8(name).c_str());
        object getter = function(
            utf8(name).c_str(), "self", [name](object self) { return session_state(self, name); },
            {.qualname = qualname.c_str()});
        object setter = nb::borrow(None);
        if (!attr(value, "fset"_s).is_none()) {
            setter = function(
                utf8(name).c_str(), "self, value",
                [name](object self, object v) {
                    object session = own(self, "_session"_s);
                    if (session.is_none()) session_state(self, name);  // refused: no session yet
                    nb::setattr(session, name, v);
                },
                {.qualname = qualname.c_str()});
        }
        lazy.attr(utf8(name).c_str(), property(getter, setter, None, attr(value, "__doc__"_s)));
    }
}

// The base discourages subclasses with a warning; this one is deliberate
// (the Centrifugo client takes only a ClientSession).
void build_quietly(Class &lazy) {
    object warnings = import("warnings");
    object guard = call_method(warnings, "catch_warnings"_s);
    call_method(guard, "__enter__"_s);
    try {
        warnings.attr("simplefilter"_s)("ignore", builtin("DeprecationWarning"));
        lazy.build();
    } catch (...) {
        guard.attr("__exit__"_s)(None, None, None);
        throw;
    }
    guard.attr("__exit__"_s)(None, None, None);
}

// ------------------------------------------------------ LazyPostWrapper --

void wrapper_init(object self, object session, nb::tuple args, nb::dict kwargs) {
    nb::setattr(self, "session"_s, session);
    nb::setattr(self, "args"_s, args);
    nb::setattr(self, "kwargs"_s, kwargs);
    nb::setattr(self, "context"_s, None);
}

// The real session's post(*args, **kwargs), entered: its answer.
Co wrapper_enter(object self) {
    object session = co_await call_method(attr<"session">(self), "ensure_session"_s);
    object context = call(attr(session, "post"_s), attr<"args">(self), attr<"kwargs">(self));
    nb::setattr(self, "context"_s, context);
    object response = co_await call_method(context, "__aenter__"_s);
    co_return response;
}

Co wrapper_exit(object self, object exc_type, object exc, object tb) {
    co_await attr<"context">(self).attr("__aexit__"_s)(exc_type, exc, tb);
    co_return None;
}

}  // namespace

QV_MODULE(m) {
    m.doc() = "An aiohttp client session that can be made before any event loop runs: the real\n"
              "session is created by its first use, on the loop running then.";
    Aio &a = aio();
    a.module = nb::borrow(m);
    object asyncio = import("asyncio"), aiohttp = import("aiohttp");
    a.get_running_loop = attr(asyncio, "get_running_loop"_s);
    a.ClientSession = attr(aiohttp, "ClientSession"_s);
    nb::setattr(m, "asyncio"_s, asyncio);
    nb::setattr(m, "aiohttp"_s, aiohttp);
    nb::setattr(m, "ClientSession"_s, a.ClientSession);

    Class lazy("LazyClientSession", {a.ClientSession});
    lazy.doc("Wrapper for aiohttp.ClientSession with lazy initialization.")
        .def("__init__", "self", lazy_init)
        .def("__aenter__", "self", lazy_enter, {.doc = "Support async with syntax."})
        .def("__aexit__", "self, exc_type, exc_val, exc_tb", lazy_exit, {.doc = "Ensure session is closed on exit."})
        .def("post", "self, *args, **kwargs", lazy_post)
        .def("ensure_session", "self", ensure_session, {.doc = "Ensure the session is initialized before use."})
        .def("close", "self", lazy_close, {.doc = "Close the session if it exists."})
        .property("headers", [](object self) { return own(self, "_headers"_s); })
        .def("__getattr__", "self, name", delegate, {.doc = "Dynamically delegate methods to the wrapped session."});
    forward_session_properties(lazy);
    // The real session reports itself if it is collected unclosed; the lazy
    // one holds nothing of its own to report.
    lazy.def("__del__", "self", [](object) {});
    build_quietly(lazy);

    Class("LazyPostWrapper", {})
        .def("__init__", "self, session, *args, **kwargs", wrapper_init)
        .def("__aenter__", "self", wrapper_enter)
        .def("__aexit__", "self, exc_type, exc, tb", wrapper_exit)
        .build();
}
