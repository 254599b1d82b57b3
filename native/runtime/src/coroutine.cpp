// Python coroutine objects driven by C++20 coroutine frames.
//
// The frame suspends at every `co_await` of a Python awaitable and hands that
// awaitable's iterator to its coroutine object; send/throw/close on the object
// are forwarded to the iterator, values it yields go up to the event loop, and
// its result (or error) resumes the frame.
#include "internal.hpp"

namespace qv::detail {

namespace {

struct CoroObject {
    PyObject_HEAD
    CoPromise *promise;
    void *frame;  // std::coroutine_handle address
    PyObject *owner;  // the function object (keeps its closure alive)
    PyObject *qualname;
    PyObject *weakreflist;
    bool started;
    bool finished;
    bool running;
};

PyTypeObject *g_coro_type = nullptr;

std::coroutine_handle<CoPromise> handle_of(CoroObject *c) {
    return std::coroutine_handle<CoPromise>::from_address(c->frame);
}

// Marks the coroutine as executing while it runs its frame or forwards to the
// awaitable it waits on: a send/throw/close that comes back into it from there
// fails with "coroutine already executing" instead of re-entering.
struct Running {
    CoroObject *c;
    explicit Running(CoroObject *co) : c(co) { c->running = true; }
    ~Running() { c->running = false; }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
};

void destroy_frame(CoroObject *c) {
    if (c->frame) {
        handle_of(c).destroy();
        c->frame = nullptr;
        c->promise = nullptr;
    }
    c->finished = true;
}

// Take the outcome of a finished frame: PYGEN_RETURN with the result, or
// PYGEN_ERROR with the Python error set.
PySendResult finish(CoroObject *c, PyObject **result) {
    CoPromise &p = *c->promise;
    PySendResult r;
    if (p.exception) {
        try {
            std::rethrow_exception(p.exception);
        } catch (...) {
            set_error_from_exception();
        }
        // A StopIteration leaving the body would read as a normal return.
        // (StopAsyncIteration passes, as from a Python coroutine: it ends an
        // `async for` over an __anext__ written as an async function.)
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject *exc = PyErr_GetRaisedException_compat();
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            PyObject *rt = PyErr_GetRaisedException_compat();
            PyException_SetCause(rt, Py_NewRef(exc));
            PyException_SetContext(rt, exc);
            PyErr_SetRaisedException_compat(rt);
        }
        *result = nullptr;
        r = PYGEN_ERROR;
    } else {
        *result = p.result ? p.result : Py_NewRef(Py_None);
        p.result = nullptr;
        r = PYGEN_RETURN;
    }
    destroy_frame(c);
    return r;
}

// Drive the inner iterator with `value` (or throw into the frame when the
// inner call failed) until something is yielded or the frame finishes.
// `pending` is the first outcome of the inner iterator: NEXT/RETURN/ERROR.
PySendResult drive(CoroObject *c, PySendResult pending, PyObject *out, PyObject **result) {
    for (;;) {
        CoPromise &p = *c->promise;
        if (pending == PYGEN_NEXT) {
            *result = out;
            return PYGEN_NEXT;
        }
        Py_CLEAR(p.awaiting);
        if (pending == PYGEN_RETURN) {
            p.resume_value = out;
        } else {
            p.resume_error = PyErr_GetRaisedException_compat();
        }
        handle_of(c).resume();
        if (handle_of(c).done()) return finish(c, result);
        // Suspended at a new await: start the new inner iterator.
        out = nullptr;
        pending = PyIter_Send(c->promise->awaiting, Py_None, &out);
    }
}

PySendResult start(CoroObject *c, PyObject **result) {
    c->started = true;
    handle_of(c).resume();
    if (handle_of(c).done()) return finish(c, result);
    PyObject *out = nullptr;
    PySendResult r = PyIter_Send(c->promise->awaiting, Py_None, &out);
    return drive(c, r, out, result);
}

PySendResult coro_send_impl(CoroObject *c, PyObject *value, PyObject **result) {
    if (c->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        *result = nullptr;
        return PYGEN_ERROR;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        *result = nullptr;
        return PYGEN_ERROR;
    }
    if (!c->started) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            *result = nullptr;
            return PYGEN_ERROR;
        }
        Running running(c);
        return start(c, result);
    }
    Running running(c);
    PyObject *out = nullptr;
    PySendResult r = PyIter_Send(c->promise->awaiting, value, &out);
    return drive(c, r, out, result);
}

PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **result) {
    // Coroutines awaiting coroutines nest their sends: guard each level.
    if (!enter_recursive_call(" while calling a Python object")) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    PySendResult r = coro_send_impl((CoroObject *)self, arg, result);
    leave_recursive_call();
    return r;
}

PyObject *stop_iteration(PyObject *value) {
    // Raise StopIteration carrying `value` (a tuple must not be unpacked).
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!e) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
    return nullptr;
}

PyObject *gen_result(PySendResult r, PyObject *result) {
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        if (result == Py_None) {
            Py_DECREF(result);
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        return stop_iteration(result);
    }
    return nullptr;
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *result;
    PySendResult r = coro_send_impl((CoroObject *)self, arg, &result);
    return gen_result(r, result);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *result;
    PySendResult r = coro_send_impl((CoroObject *)self, Py_None, &result);
    if (r == PYGEN_RETURN) {
        if (result == Py_None) {
            Py_DECREF(result);
            return nullptr;  // plain exhaustion
        }
        return stop_iteration(result);
    }
    return r == PYGEN_NEXT ? result : nullptr;
}

// The exception that throw(typ[, val[, tb]]) raises, normalised as the
// interpreter does; nullptr with the error set when the arguments are wrong.
PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc;
    if (PyExceptionClass_Check(typ)) {
        if (val && PyExceptionInstance_Check(val) && PyType_IsSubtype(Py_TYPE(val), (PyTypeObject *)typ))
            exc = Py_NewRef(val);
        else if (!val || val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

// throw(exc) / throw(type[, value[, tb]])
PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    auto *c = (CoroObject *)self;
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1)
            PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        else
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
#endif
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject *exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc && (c->finished || !c->started)) return nullptr;
    if (c->finished) {
        // Like send(): a finished coroutine cannot be resumed.
        Py_DECREF(exc);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (!c->started) {
        // Nothing has run: the error surfaces at once, as in a Python coroutine.
        destroy_frame(c);
        PyErr_SetRaisedException_compat(exc);
        return nullptr;
    }
    Running running(c);
    PyObject *result = nullptr;
    PySendResult r;
    if (!exc) {
        // Bad arguments to throw() raise where the frame waits, as they would
        // in the awaitable it waits on.
        r = drive(c, PYGEN_ERROR, nullptr, &result);
        return gen_result(r, result);
    }
    PyObject *inner = c->promise->awaiting;
    PyObject *meth = nullptr;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // Close the inner awaitable, then raise GeneratorExit in the frame.
        if (PyObject_GetOptionalAttr_compat(inner, "close"_s.ptr(), &meth) < 0) {
            Py_DECREF(exc);
            return nullptr;
        }
        if (meth) {
            PyObject *cr = PyObject_CallNoArgs(meth);
            Py_DECREF(meth);
            if (!cr) {
                Py_DECREF(exc);
                r = drive(c, PYGEN_ERROR, nullptr, &result);
                return gen_result(r, result);
            }
            Py_DECREF(cr);
        }
        PyErr_SetRaisedException_compat(exc);
        r = drive(c, PYGEN_ERROR, nullptr, &result);
        return gen_result(r, result);
    }
    if (PyObject_GetOptionalAttr_compat(inner, "throw"_s.ptr(), &meth) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    if (!meth) {
        PyErr_SetRaisedException_compat(exc);
        r = drive(c, PYGEN_ERROR, nullptr, &result);
        return gen_result(r, result);
    }
    PyObject *out = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    Py_DECREF(exc);
    if (out) {
        r = PYGEN_NEXT;
    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // The inner awaitable finished: its value resumes the frame.
        PyObject *e = PyErr_GetRaisedException_compat();
        PyObject *v = PyObject_GetAttr(e, "value"_s.ptr());
        Py_DECREF(e);
        if (!v) return nullptr;
        out = v;
        r = PYGEN_RETURN;
    } else {
        r = PYGEN_ERROR;
    }
    r = drive(c, r, out, &result);
    return gen_result(r, result);
}

PyObject *coro_close(PyObject *self, PyObject *) {
    auto *c = (CoroObject *)self;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->started && !c->finished && c->promise && c->promise->awaiting) {
        Running running(c);
        PyObject *meth = nullptr;
        if (PyObject_GetOptionalAttr_compat(c->promise->awaiting, "close"_s.ptr(), &meth) < 0) return nullptr;
        if (meth) {
            PyObject *r = PyObject_CallNoArgs(meth);
            Py_DECREF(meth);
            if (!r) {
                destroy_frame(c);
                return nullptr;
            }
            Py_DECREF(r);
        }
    }
    // Destroying the suspended frame runs the destructors of its locals.
    destroy_frame(c);
    Py_RETURN_NONE;
}

PyObject *coro_await(PyObject *self) {
    auto *c = (CoroObject *)self;
    // A started coroutine waits on an awaitable for the one that awaits it.
    if (c->started && !c->finished && !c->running) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return Py_NewRef(self);
}

PyObject *coro_repr(PyObject *self) {
    auto *c = (CoroObject *)self;
    return PyUnicode_FromFormat("<coroutine object %U at %p>", c->qualname, self);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *c = (CoroObject *)self;
    if (c->promise) {
        Py_VISIT(c->promise->awaiting);
        Py_VISIT(c->promise->resume_value);
        Py_VISIT(c->promise->result);
    }
    Py_VISIT(c->owner);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int coro_clear(PyObject *self) {
    auto *c = (CoroObject *)self;
    if (c->promise) Py_CLEAR(c->promise->awaiting);
    Py_CLEAR(c->owner);
    return 0;
}

// A coroutine dropped before it ever ran warns as a Python one does
// (through warnings._warn_unawaited_coroutine, which filters and tracemalloc
// see; a plain RuntimeWarning when that is unavailable).
void coro_finalize(PyObject *self) {
    auto *c = (CoroObject *)self;
    if (c->started || c->finished) return;
    PyObject *saved = PyErr_GetRaisedException_compat();
    bool warned = false;
    PyObject *name = PyUnicode_FromString("warnings");
    PyObject *warnings = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    PyObject *fn = nullptr;
    if (warnings && PyObject_GetOptionalAttr_compat(warnings, "_warn_unawaited_coroutine"_s.ptr(), &fn) > 0) {
        PyObject *r = PyObject_CallOneArg(fn, self);
        warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
        Py_DECREF(fn);
    }
    Py_XDECREF(warnings);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname) < 0)
        PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException_compat(saved);
}

void coro_dealloc(PyObject *self) {
    auto *c = (CoroObject *)self;
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    PyObject *saved = PyErr_GetRaisedException_compat();
    destroy_frame(c);
    PyErr_SetRaisedException_compat(saved);
    Py_CLEAR(c->owner);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *get_name(PyObject *self, void *) {
    PyObject *q = ((CoroObject *)self)->qualname;
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, PyUnicode_GET_LENGTH(q), -1);
    if (dot < 0) return Py_NewRef(q);
    return PyUnicode_Substring(q, dot + 1, PyUnicode_GET_LENGTH(q));
}
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(((CoroObject *)self)->qualname); }
PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(((CoroObject *)self)->running); }
PyObject *get_origin(PyObject *, void *) { Py_RETURN_NONE; }  // origins are not tracked
PyObject *get_await(PyObject *self, void *) {
    auto *c = (CoroObject *)self;
    return Py_NewRef(c->promise && c->promise->awaiting ? c->promise->awaiting : Py_None);
}

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, nullptr},
    {"close", (PyCFunction)coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, (void *)coro_dealloc},
    {Py_tp_repr, (void *)coro_repr},
    {Py_tp_traverse, (void *)coro_traverse},
    {Py_tp_clear, (void *)coro_clear},
    {Py_tp_finalize, (void *)coro_finalize},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)coro_iternext},
    {Py_tp_methods, (void *)coro_methods},
    {Py_tp_getset, (void *)coro_getset},
    {Py_tp_members, (void *)coro_members},
    {Py_am_await, (void *)coro_await},
    {Py_am_send, (void *)coro_am_send},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "quorvel.coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    coro_slots,
};

}  // namespace

void init_coroutine_type() {
    if (g_coro_type) return;
    g_coro_type = (PyTypeObject *)PyType_FromSpec(&coro_spec);
    if (!g_coro_type) raise_current();
    // asyncio.iscoroutine() and create_task() accept registered Coroutines.
    attr(nb::module_::import_("collections.abc"), "Coroutine"_s).attr("register"_s)(handle((PyObject *)g_coro_type));
}

void init_types() {
    init_function_type();
    init_coroutine_type();
}

// ---- the awaiter and promise

namespace {
// A generator decorated with types.coroutine.
bool iterable_coroutine(PyObject *gen) {
    PyObject *code = PyObject_GetAttr(gen, "gi_code"_s.ptr());
    if (!code) {
        PyErr_Clear();
        return false;
    }
    bool r = PyCode_Check(code) && (((PyCodeObject *)code)->co_flags & CO_ITERABLE_COROUTINE);
    Py_DECREF(code);
    return r;
}
}  // namespace

bool PyAwaiter::await_suspend(std::coroutine_handle<CoPromise> h) {
    promise = &h.promise();
    PyObject *o = awaitable.ptr();
    PyObject *it = nullptr;
    PyTypeObject *t = Py_TYPE(o);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        it = t->tp_as_async->am_await(o);
        if (it && PyCoro_CheckExact(it)) {
            Py_DECREF(it);
            it = nullptr;
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        } else if (it && !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
            Py_CLEAR(it);
        }
    } else if (PyGen_CheckExact(o) && iterable_coroutine(o)) {
        it = Py_NewRef(o);
    } else if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
    }
    if (!it) {
        // Not awaitable: do not suspend; await_resume raises the error.
        promise->resume_error = PyErr_GetRaisedException_compat();
        return false;
    }
    promise->awaiting = it;
    // Only the iterator (visible to the cycle collector) is kept while suspended.
    awaitable.reset();
    return true;
}

object PyAwaiter::await_resume() {
    CoPromise &p = *promise;
    if (p.resume_error) {
        PyErr_SetRaisedException_compat(p.resume_error);
        p.resume_error = nullptr;
        throw nb::python_error();
    }
    PyObject *v = p.resume_value;
    p.resume_value = nullptr;
    return nb::steal(v ? v : Py_NewRef(Py_None));
}

CoPromise::~CoPromise() {
    Py_XDECREF(awaiting);
    Py_XDECREF(resume_value);
    Py_XDECREF(resume_error);
    Py_XDECREF(result);
}

}  // namespace qv::detail

namespace qv {

object Co::to_python(handle owner, handle qualname) && {
    detail::init_types();
    auto *c = PyObject_GC_New(detail::CoroObject, detail::g_coro_type);
    if (!c) raise_current();
    c->promise = &h_.promise();
    c->frame = h_.address();
    h_ = {};
    c->owner = owner.is_valid() ? Py_NewRef(owner.ptr()) : nullptr;
    PyObject *q = nullptr;
    if (qualname.is_valid()) {
        q = Py_NewRef(qualname.ptr());
    } else if (owner.is_valid()) {
        q = PyObject_GetAttr(owner.ptr(), "__qualname__"_s.ptr());
        if (!q) PyErr_Clear();
    }
    c->qualname = q ? q : PyUnicode_FromString("coroutine");
    c->weakreflist = nullptr;
    c->started = c->finished = c->running = false;
    PyObject_GC_Track((PyObject *)c);
    return nb::steal((PyObject *)c);
}

}  // namespace qv
