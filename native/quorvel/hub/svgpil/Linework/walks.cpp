// The lazy walks of the drawing model: over ElementTree elements
// (iterate_xml_recursive, apply_xml_recursive) and over the top-level parts
// of an image (iter_recursive). Each behaves as the generator it stands for:
// nothing runs before the first item, the tree is read as a for loop over
// each element reads it (live), send/throw/close end it as they end a
// generator, and the walk takes part in cycle collection.
//
// A walk runs the caller's code as it goes (the function, an element's own
// iteration, a descend flag's truth, an image's split_unsafe), and that code
// may reach the walk again. As a running generator does, the walk then
// refuses next/send/throw/close with "generator already executing" and
// changes nothing; a walk that ends lets go of what it held only once it is
// no longer running, since the running step may still use it.
#include "linework.hpp"

namespace linework {

namespace {

// ET element walk: children of `element` through the sequence protocol, as a
// for loop over the element sees them (live).
struct Walk {
    object fn;  // None: every element is yielded as it is
    object root, depth0;
    std::vector<std::pair<object, object>> stack;  // (iterator over children, their depth)
    object pending, pending_depth, pending_flag;
    bool started = false, done = false, running = false;

    // an ended walk lets go of what it held (the function may refer back to it)
    void finish() {
        // moved out first: letting go may run code that reaches this walk again
        auto held_stack = std::move(stack);
        object held[] = {std::move(pending), std::move(pending_depth), std::move(pending_flag),
                         std::move(fn), std::move(root), std::move(depth0)};
        fn = nb::none();
    }

    int traverse(visitproc visit, void *arg) const {
        for (handle h : {fn, root, depth0, pending, pending_depth, pending_flag}) Py_VISIT(h.ptr());
        for (auto &[children, depth] : stack) {
            Py_VISIT(children.ptr());
            Py_VISIT(depth.ptr());
        }
        return 0;
    }

    object visit(handle element, handle depth) {
        object value;
        object flag = nb::borrow<object>(True);
        if (!fn.is_none()) {
            auto [descend, v] = unpack<2>(fn(element, depth));  // descend, value = fn(element, depth)
            flag = std::move(descend);
            value = std::move(v);
        } else {
            value = nb::borrow<object>(element);
        }
        pending = nb::borrow<object>(element);
        pending_depth = nb::borrow<object>(depth);
        pending_flag = flag;
        return value;
    }

    object next() {
        if (done) throw nb::stop_iteration();
        try {
            if (!started) {
                started = true;
                return visit(root, depth0);
            }
            if (pending.is_valid()) {
                object el = pending, d = pending_depth, flag = pending_flag;
                pending = object();
                int truth = PyObject_IsTrue(flag.ptr());
                if (truth < 0) raise_current();
                if (truth) {
                    object it = nb::steal(PyObject_GetIter(el.ptr()));
                    if (!it.is_valid()) raise_current();
                    object child_depth = nb::steal(PyNumber_Add(d.ptr(), nb::int_(1).ptr()));
                    if (!child_depth.is_valid()) raise_current();
                    stack.emplace_back(std::move(it), std::move(child_depth));
                }
            }
            while (!stack.empty()) {
                PyObject *child = PyIter_Next(stack.back().first.ptr());
                if (!child) {
                    if (PyErr_Occurred()) raise_current();
                    stack.pop_back();
                    continue;
                }
                object c = nb::steal(child);
                object d = stack.back().second;
                return visit(c, d);
            }
        } catch (...) {
            done = true;
            throw;
        }
        done = true;
        throw nb::stop_iteration();
    }
};

// What a walk W does for one call of its generator protocol: a call made
// while another runs is refused, and a walk that the call ends lets go of
// what it held when the call is over.
template <class W> class Running {
  public:
    explicit Running(W &w) : w_(w) {
        if (w.running) raise(PyExc_ValueError, "generator already executing");
        w.running = true;
    }
    ~Running() {
        w_.running = false;
        if (w_.done) w_.finish();
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

  private:
    W &w_;
};

// The generator protocol for the walks: next() advances, send() advances
// like next() (nothing may be sent before the first item), throw() ends the
// walk with the given exception, close() ends it.
template <class W> object advance(W &w) {
    Running running(w);
    return w.next();
}

template <class W> object send_to(W &w, handle value) {
    Running running(w);
    if (!w.started && !w.done && !value.is_none())
        raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return w.next();
}

template <class W> void close_walk(W &w) {
    Running running(w);
    w.done = true;
}

template <class W> object throw_into(W &w, handle typ, handle val, handle tb) {
    close_walk(w);
    object exc;
    if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = nb::borrow<object>(typ);
    } else if (PyExceptionClass_Check(typ.ptr())) {
        exc = PyExceptionInstance_Check(val.ptr()) ? nb::borrow<object>(val)
              : val.is_none()                      ? typ()
              : PyTuple_Check(val.ptr())           ? typ(*val)
                                                   : typ(val);
    } else {
        raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %.200s",
              Py_TYPE(typ.ptr())->tp_name);
    }
    if (!tb.is_none()) {
        if (!PyTraceBack_Check(tb.ptr())) raise(PyExc_TypeError, "throw() third argument must be a traceback object");
        PyException_SetTraceback(exc.ptr(), tb.ptr());
    }
    raise_exception(exc);
}

// Items of a list made on the first request.
struct Lazy {
    object make, items;
    size_t at = 0;
    bool started = false, done = false, running = false;
    void finish() {
        object held[] = {std::move(items), std::move(make)};
    }
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(make.ptr());
        Py_VISIT(items.ptr());
        return 0;
    }
    object next() {
        if (done) throw nb::stop_iteration();
        started = true;
        try {
            if (!items.is_valid()) items = make();
        } catch (...) {
            done = true;
            throw;
        }
        if (at >= nb::len(items)) {
            done = true;
            throw nb::stop_iteration();
        }
        return items[nb::int_(at++)];
    }
};

// The walks take part in cycle collection as generators do: a walk holds the
// caller's function and tree, which may refer back to it (a function that
// keeps its own walk), and an abandoned walk is then freed with them.
template <class W> int walk_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<W>(self)->traverse(visit, arg);
}
template <class W> int walk_clear(PyObject *self) {
    // never a running walk: its caller holds it
    if (!nb::inst_ready(self)) return 0;
    W &w = *nb::inst_ptr<W>(self);
    w.done = true;
    w.finish();
    return 0;
}
template <class W> PyType_Slot walk_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(walk_traverse<W>)},
    {Py_tp_clear, reinterpret_cast<void *>(walk_clear<W>)},
    {0, nullptr},
};

// The Python class of a generator-like walk W (iteration, send, throw,
// close); taken off the module again, only its instances are handed out.
template <class W> object generator_class(nb::module_ &m, const char *name) {
    nb::class_<W>(m, name, nb::type_slots(walk_slots<W>), nb::is_weak_referenceable())
        .def(nb::init<>())
        .def("__iter__", [](nb::handle self) { return nb::borrow<object>(self); })
        .def("__next__", [](W &w) { return advance(w); })
        .def("send", [](W &w, handle v) { return send_to(w, v); }, nb::arg("value").none())
        .def("throw", [](W &w, handle t, handle v, handle tb) { return throw_into(w, t, v, tb); }, nb::arg("typ"),
             nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none())
        .def("close", [](W &w) { close_walk(w); });
    object type = attr(m, nb::str(name));
    nb::delattr(m, name);
    return type;
}

object &walk_type = *new object;   // kept for the life of the process
object &parts_type = *new object;

// A walk of `element` and its descendants from `depth`; with `fn` (None:
// none), what fn(element, depth) gives for each.
object start_walk(object fn, object element, object depth) {
    object w = walk_type();
    Walk &walk = nb::cast<Walk &>(w);
    walk.fn = std::move(fn);
    walk.root = std::move(element);
    walk.depth0 = std::move(depth);
    return w;
}

}  // namespace

void define_walks(nb::module_ m) {
    walk_type = generator_class<Walk>(m, "_Walk");
    parts_type = generator_class<Lazy>(m, "_Parts");
    // both walks count as generators
    object generator_abc = attr(import("collections.abc"), "Generator"_s);
    generator_abc.attr("register"_s)(walk_type);
    generator_abc.attr("register"_s)(parts_type);
}

object iterate_xml_recursive(object element, object depth) {
    return start_walk(nb::borrow<object>(None), std::move(element), std::move(depth));
}

object apply_xml_recursive(object element, object fn, object depth) {
    return start_walk(std::move(fn), std::move(element), std::move(depth));
}

object iter_recursive(object self) {
    // the top-level parts, made when the first one is asked for
    object w = parts_type();
    nb::cast<Lazy &>(w).make = attr<"split_unsafe">(self);
    return w;
}

}  // namespace linework
