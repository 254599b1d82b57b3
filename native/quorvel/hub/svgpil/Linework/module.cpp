// Linework: an SVG document held as text. Every operation works on a parse
// of the text or on the text itself; the documents of the last few texts are
// kept, found by their whole text, so results are those of a fresh parse. Parsing,
// serialising, transforms, path geometry and bounds run in the SVG engine;
// this module converts at the edge and keeps the Python-visible rules
// (ElementTree's errors, numpy results, lazy tree walks).
#include "linework.hpp"

using namespace qv;
using namespace linework;

namespace {

// ------------------------------------------------------------ the text ----

// re.sub(pattern, "", text, count=1) for one of the construction patterns;
// the text itself when nothing matches.
template <class Find>
object remove_first(handle text, Find find) {
    auto span = with_units(text, [&](auto units) { return find(units); });
    if (!span) return nb::borrow<object>(text);
    object head = slice(text, 0, span->begin);
    object tail = slice(text, span->end, static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    return nb::steal(PyUnicode_Concat(head.ptr(), tail.ptr()));
}

void check_pattern_text(handle value) {
    if (PyUnicode_Check(value.ptr())) return;
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyObject_CheckBuffer(value.ptr()))
        raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    raise(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(value.ptr())->tp_name);
}

// The construction step: the first XML declaration (and the line feed right
// after it) and the first double-quoted default namespace declaration go.
object normalise(handle text) {
    check_pattern_text(text);
    object t = remove_first(text, [](auto u) { return svg::find_declaration(u); });
    t = remove_first(t, [](auto u) { return svg::find_default_ns(u); });
    if (!PyUnicode_CheckExact(t.ptr())) t = slice(t, 0, static_cast<size_t>(PyUnicode_GET_LENGTH(t.ptr())));
    return t;
}

// text between the root's opening tag and the last "</svg>"
object body_of(handle text) {
    check_pattern_text(text);
    // every <?xml ...?> goes
    auto spans = with_units(text, [](auto u) { return svg::find_declarations_closed(u); });
    object t = nb::borrow<object>(text);
    if (!spans.empty()) {
        nb::list parts;
        size_t from = 0;
        for (auto &s : spans) {
            parts.append(slice(text, from, s.begin));
            from = s.end;
        }
        parts.append(slice(text, from, static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))));
        t = nb::steal(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
    }
    auto strip = with_units(t, [](auto u) { return svg::strip_span(u); });
    t = slice(t, strip.begin, strip.end);
    if (auto open = with_units(t, [](auto u) { return svg::match_svg_open(u, 0); }))
        t = slice(t, *open, static_cast<size_t>(PyUnicode_GET_LENGTH(t.ptr())));
    object closing = nb::str("</svg>");
    Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
    Py_ssize_t at = PyUnicode_Find(t.ptr(), closing.ptr(), 0, n, -1);
    if (at == -2) raise_current();
    if (at >= 0) t = slice(t, 0, static_cast<size_t>(at));
    return t;
}

// ------------------------------------------------------------ numbers ----

object float_list(const std::vector<std::string_view> &parts) {
    nb::list out;
    for (auto p : parts) out.append(nb::float_(engine([&] { return svg::read_float(p); })));
    return out;
}

nb::list viewbox_of(handle self) {
    auto shared = read_document(content_of(self));
    const svg::Document &doc = *shared;
    const svg::Element &root = doc.root();
    const std::string_view *vb = doc.get(root, "viewBox");
    if (vb && !vb->empty()) {
        std::vector<std::string_view> parts;
        if (vb->find(',') != std::string::npos) {
            std::string_view rest = *vb;
            while (true) {
                size_t c = rest.find(',');
                parts.push_back(rest.substr(0, c));
                if (c == std::string_view::npos) break;
                rest.remove_prefix(c + 1);
            }
        } else {
            parts = svg::split_py(*vb);
        }
        return nb::borrow<nb::list>(float_list(parts));
    }
    auto side = [&](const char *name) {
        const std::string_view *v = doc.get(root, name);
        return v ? engine([&] { return svg::read_float(*v); }) : 100.0;
    };
    double w = side("width");
    double h = side("height");
    nb::list out;
    out.append(nb::int_(0));
    out.append(nb::int_(0));
    out.append(nb::float_(w));
    out.append(nb::float_(h));
    return out;
}

// ------------------------------------------------------------- bounds ----

void import_path_library() { import("svgpathtools"); }

std::vector<double> flat_points(handle self) {
    import_path_library();
    auto doc = read_document(content_of(self));
    auto pts = engine([&] { return svg::extreme_points(*doc); });
    std::vector<double> flat;
    flat.reserve(pts.size() * 2);
    for (auto p : pts) {
        flat.push_back(p.x);
        flat.push_back(p.y);
    }
    return flat;
}

nb::list point_list(const std::vector<double> &flat) {
    auto scalars = float64s(flat);
    nb::list out;
    for (size_t i = 0; i + 1 < scalars.size(); i += 2) out.append(nb::make_tuple(scalars[i], scalars[i + 1]));
    return out;
}

// numpy's own failure for an empty point set
[[noreturn]] void empty_points(const char *reduction) {
    object P = imports().np.attr("array")(nb::list());
    imports().np.attr(reduction)(P, nb::arg("axis") = 0);
    raise(PyExc_ValueError, "no points");
}

// -------------------------------------------------------- module functions ----

// ET element walk: children of `element` through the sequence protocol, as a
// for loop over the element sees them (live).
struct Walk {
    object fn;  // None: every element is yielded as it is
    object root, depth0;
    std::vector<std::pair<object, object>> stack;  // (iterator over children, their depth)
    object pending, pending_depth, pending_flag;
    bool started = false, done = false;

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
            object r = fn(element, depth);
            // descend, value = r
            object it = nb::steal(PyObject_GetIter(r.ptr()));
            if (!it.is_valid()) {
                PyErr_Clear();
                raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(r.ptr())->tp_name);
            }
            object items[2];
            for (int i = 0; i < 2; ++i) {
                PyObject *x = PyIter_Next(it.ptr());
                if (!x) {
                    if (PyErr_Occurred()) raise_current();
                    raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
                }
                items[i] = nb::steal(x);
            }
            PyObject *extra = PyIter_Next(it.ptr());
            if (extra) {
                Py_DECREF(extra);
                raise(PyExc_ValueError, "too many values to unpack (expected 2)");
            }
            if (PyErr_Occurred()) raise_current();
            flag = items[0];
            value = items[1];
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
            finish();
            throw;
        }
        done = true;
        finish();
        throw nb::stop_iteration();
    }
};

// The rest of a generator's protocol for the walks: send() advances like
// next() (nothing may be sent before the first item), throw() ends the walk
// with the given exception, close() ends it.
template <class W> object send_to(W &w, handle value) {
    if (!w.started && !w.done && !value.is_none())
        raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return w.next();
}

template <class W> object throw_into(W &w, handle typ, handle val, handle tb) {
    w.done = true;
    w.finish();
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
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    raise_current();
}

template <class W> void close_walk(W &w) {
    w.done = true;
    w.finish();
}

// Items of a list made on the first request.
struct Lazy {
    object make, items;
    size_t at = 0;
    bool started = false, done = false;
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

// root attributes set in order, the image built from the tree
object edited_root(handle self, std::initializer_list<std::pair<const char *, std::string>> values) {
    svg::Document doc = parse_document(content_of(self));
    for (auto &[name, value] : values) svg::set_attr(doc, 0, name, value);
    return image_of(std::move(doc));
}

std::string attr_text(handle v) {
    if (PyUnicode_Check(v.ptr())) return std::string(utf8_view(v));
    object r = nb::steal(PyObject_Repr(v.ptr()));
    if (!r.is_valid()) raise_current();
    raise(PyExc_TypeError, "cannot serialize %U (type %.200s)", r.ptr(), Py_TYPE(v.ptr())->tp_name);
}

// get_extreme_points over ElementTree elements, pre-order with an explicit stack
nb::list element_points(handle element, const svg::Matrix &parent) {
    std::vector<double> flat;
    std::vector<svg::Matrix> matrices{parent};
    std::vector<std::pair<object, size_t>> stack{{nb::borrow<object>(element), 0}};
    while (!stack.empty()) {
        auto [el, mi] = std::move(stack.back());
        stack.pop_back();
        object t = el.attr("get")("transform", "");
        size_t own = mi;
        if (PyObject_IsTrue(t.ptr())) {
            std::string_view text = utf8_view(t);
            svg::Matrix m = engine([&] { return svg::multiply(matrices[mi], svg::parse_transform(text)); });
            matrices.push_back(m);
            own = matrices.size() - 1;
        }
        const svg::Matrix &m = matrices[own];
        std::string tag = std::string(utf8_view(attr(el, "tag"_s)));
        auto ends = [&](std::string_view s) { return tag.size() >= s.size() && tag.compare(tag.size() - s.size(), s.size(), s) == 0; };
        auto f = [&](const char *name) { return to_float(el.attr("get")(name, 0)); };
        auto emit = [&](double x, double y) {
            svg::Point p = svg::apply(m, x, y);
            flat.push_back(p.x);
            flat.push_back(p.y);
        };
        if (ends("rect")) {
            double x = f("x"), y = f("y"), w = f("width"), h = f("height");
            emit(x, y);
            emit(x + w, y);
            emit(x, y + h);
            emit(x + w, y + h);
        } else if (ends("circle")) {
            double cx = f("cx"), cy = f("cy"), r = f("r");
            emit(cx - r, cy);
            emit(cx + r, cy);
            emit(cx, cy - r);
            emit(cx, cy + r);
        } else if (ends("path")) {
            object d = el.attr("get")("d", "");
            std::string_view text = utf8_view(d);
            for (auto p : engine([&] { return svg::path_points(text); })) emit(p.x, p.y);
        } else {
            object children = nb::steal(PySequence_List(el.ptr()));
            if (!children.is_valid()) raise_current();
            Py_ssize_t n = PyList_GET_SIZE(children.ptr());
            for (Py_ssize_t i = n; i-- > 0;)
                stack.emplace_back(nb::borrow<object>(PyList_GET_ITEM(children.ptr(), i)), own);
        }
    }
    return point_list(flat);
}

// The walks take part in cycle collection as generators do: a walk holds the
// caller's function and tree, which may refer back to it (a function that
// keeps its own walk), and an abandoned walk is then freed with them.
template <class W> int walk_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<W>(self)->traverse(visit, arg);
}
template <class W> int walk_clear(PyObject *self) {
    if (nb::inst_ready(self)) close_walk(*nb::inst_ptr<W>(self));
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
        .def("__next__", [](W &w) { return w.next(); })
        .def("send", [](W &w, handle v) { return send_to(w, v); }, nb::arg("value").none())
        .def("throw", [](W &w, handle t, handle v, handle tb) { return throw_into(w, t, v, tb); }, nb::arg("typ"),
             nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none())
        .def("close", [](W &w) { close_walk(w); });
    object type = m.attr(name);
    nb::delattr(m, name);
    return type;
}

}  // namespace

QV_MODULE(m) {
    load_imports();
    object typing = import("typing");
    object Literal = nb::hasattr(typing, "Literal") ? typing.attr("Literal") : import("typing_extensions").attr("Literal");
    m.attr("DirectionType") = Literal[nb::make_tuple("horizontal", "vertical")];

    object walk_type = generator_class<Walk>(m, "_Walk");
    object lazy_type = generator_class<Lazy>(m, "_Parts");
    // both walks count as generators
    object generator_abc = import("collections.abc").attr("Generator");
    generator_abc.attr("register")(walk_type);
    generator_abc.attr("register")(lazy_type);
    auto start_walk = [walk_type](object fn, object element, object depth) {
        object w = walk_type();
        Walk &walk = nb::cast<Walk &>(w);
        walk.fn = std::move(fn);
        walk.root = std::move(element);
        walk.depth0 = std::move(depth);
        return w;
    };

    def("iterate_xml_recursive", "element, depth=0",
        [start_walk](object element, object depth) { return start_walk(nb::borrow<object>(None), element, depth); },
        {.doc = "Recursively iterate through all child elements of an XML node."});
    def("apply_xml_recursive", "element, fn: Callable[[ET.Element, int], Tuple[Any, bool]], depth=0",
        [start_walk](object element, object fn, object depth) { return start_walk(fn, element, depth); });
    def("parse_transform", "transform: str",
        [](object transform) {
            std::string_view text = utf8_view(transform);
            return matrix_array(engine([&] { return svg::parse_transform(text); }));
        },
        {.doc = "Parses an SVG transform string into a transformation matrix."});
    def("apply_transform", "x, y, matrix", [](object x, object y, object matrix) {
        const auto &np = imports().np;
        object q = np.attr("dot")(matrix, np.attr("array")(nb::make_tuple(x, y, 1)));
        return nb::make_tuple(q[nb::int_(0)], q[nb::int_(1)]);
    });
    def("get_extreme_points", "element, parent_matrix", [](object element, object parent_matrix) {
        import_path_library();
        return element_points(element, matrix_of(parent_matrix));
    });

    object linework_class = Class("Linework")
        // members in the documented definition order
        .def("__init__", "self, svg_content",
             [](object self, object svg_content) { nb::setattr(self, "svg_content", normalise(svg_content)); })
        .def("get_svg_body_content", "self", [](object self) { return body_of(content_of(self)); })
        .def("set_svg_body_content", "self, svg_body_content",
             [](object self, object body) {
                 object text = content_of(self);
                 check_pattern_text(text);
                 auto tag = with_units(text, [](auto u) -> std::optional<svg::Span> {
                     size_t start = svg::strip_span(u).begin;
                     auto end = svg::match_svg_open(u, start);
                     if (!end) return std::nullopt;
                     return svg::Span{start, *end};
                 });
                 if (!tag) raise(PyExc_ValueError, "Invalid SVG content: Missing <svg> tag");
                 object open = slice(text, tag->begin, tag->end);
                 object body_text = nb::steal(PyObject_Str(body.ptr()));
                 if (!body_text.is_valid()) raise_current();
                 object joined = nb::steal(PyUnicode_Concat(open.ptr(), body_text.ptr()));
                 nb::setattr(self, "svg_content", nb::steal(PyUnicode_Concat(joined.ptr(), nb::str("</svg>").ptr())));
             })
        .def("to_pil", "self, scale=1", [](object self, object s) { return to_pil(self, s); })
        .property("viewbox", [](object self) { return viewbox_of(self); })
        .property("size", [](object self) {
            nb::list vb = viewbox_of(self);
            return nb::steal(PyList_GetSlice(vb.ptr(), 2, PY_SSIZE_T_MAX));
        })
        .def("to_base64", "self", [](object self) { return to_base64(self); })
        .def("save", "self, fp, format='SVG', **kwargs",
             [](object self, object fp, object format, nb::dict kwargs) { save(self, fp, format, kwargs); })
        .def("__copy__", "self", [](object self) { return self.attr("copy")(); })
        .def("__deepcopy__", "self, memo", [](object self, object) { return self.attr("copy")(); })
        .def("_repr_svg_", "self", [](object self) { return content_of(self); })
        .def("copy", "self", [](object self) {
            object text = nb::steal(PyObject_Str(content_of(self).ptr()));
            if (!text.is_valid()) raise_current();
            return make_linework(text);
        }, {.returns = "Linework"})
        .def("to_etree", "self", [](object self) { return imports().ET.attr("fromstring")(content_of(self)); })
        .def("apply_fn_to_paths", "self, fn", [](object self, object fn) { return apply_fn_to_paths(self, fn); })
        .def("apply_transform", "self, transform", [](object self, object t) { return apply_root_transform(self, t); },
             {.doc = "Apply a transformation matrix to the root SVG element."})
        .def("imstyle", "self, style", [](object self, object style) {
            return set_root_attr(self, "style", attr_text(style));
        })
        .def("imresize", "self, width, height", [](object self, object width, object height) {
            object w = nb::steal(PyObject_Str(width.ptr()));
            if (!w.is_valid()) raise_current();
            object h = nb::steal(PyObject_Str(height.ptr()));
            if (!h.is_valid()) raise_current();
            return edited_root(self, {{"width", std::string(utf8_view(w))}, {"height", std::string(utf8_view(h))}});
        }, {.doc = "Resize the SVG by setting width and height attributes."})
        .def("view", "self, x, y, width, height",
             [](object self, object x, object y, object w, object h) { return view(self, x, y, w, h); })
        .def("scale", "self, kw: float, kh: Optional[float] = None, anchor=None",
             [](object self, double kw, object kh, object anchor) { return scale(self, kw, kh, anchor); })
        .def("rescale", "self, k", [](object self, object k) { return rescale(self, k); })
        .def("set_size", "self, width, height", [](object self, object w, object h) { return set_size(self, w, h); })
        .def("translate", "self, x: float = 0, y: float = 0",
             [](object self, double x, double y) { return translate(self, x, y); })
        .def("retranslate", "self", [](object self) { return retranslate(self); })
        .def("crop", "self, x, y, width, height",
             [](object self, object x, object y, object w, object h) { return view(self, x, y, w, h); },
             {.doc = "Crop an SVG by setting a viewBox."})
        .def("crop_by_bounding_box", "self", [](object self) {
            object box = self.attr("get_bounding_box")();
            return view(self, box[nb::int_(0)], box[nb::int_(1)], box[nb::int_(2)], box[nb::int_(3)]);
        })
        .def("rotate", "self, angle, anchor=None, expand=True",
             [](object self, object angle, object anchor, object expand) { return rotate(self, angle, anchor, expand); },
             {.doc = "Rotate the SVG by applying a transform attribute with optional expansion."})
        .def("flip_horizontal", "self, anchor=None", [](object self, object a) { return flip(self, a, true); },
             {.doc = "Flip the SVG horizontally."})
        .def("flip_vertical", "self, anchor=None", [](object self, object a) { return flip(self, a, false); },
             {.doc = "Flip the SVG vertically."})
        .def("get_svg_bounds", "self", [](object self) {
            nb::list vb = viewbox_of(self);
            if (nb::len(vb) != 4)
                raise(PyExc_ValueError, nb::len(vb) < 4 ? "not enough values to unpack (expected 4, got %zd)"
                                                        : "too many values to unpack (expected 4)",
                      static_cast<Py_ssize_t>(nb::len(vb)));
            object x = vb[0], y = vb[1], w = vb[2], h = vb[3];
            object two = nb::int_(2);
            auto op = [](PyObject *r) { if (!r) raise_current(); return nb::steal(r); };
            object cx = op(PyNumber_Add(x.ptr(), op(PyNumber_TrueDivide(w.ptr(), two.ptr())).ptr()));
            object cy = op(PyNumber_Add(y.ptr(), op(PyNumber_TrueDivide(h.ptr(), two.ptr())).ptr()));
            return nb::make_tuple(cx, cy, w, h);
        }, {.doc = "Calculate the bounds of the SVG viewBox or width/height."})
        .def("get_svg_center", "self", [](object self) {
            object b = self.attr("get_svg_bounds")();
            return nb::make_tuple(b[nb::int_(0)], b[nb::int_(1)]);
        })
        .def("get_extreme_points", "self", [](object self) { return point_list(flat_points(self)); })
        .def("get_bounding_points", "self", [](object self) {
            std::vector<double> flat = flat_points(self);
            size_t n = flat.size() / 2;
            if (n == 0) empty_points("argmin");
            // numpy's argmin/argmax: the first extreme, or the first nan
            auto pick = [&](int col, bool less) {
                size_t best = 0;
                for (size_t i = 0; i < n; ++i) {
                    double v = flat[2 * i + col], b = flat[2 * best + col];
                    if (std::isnan(b)) break;
                    if (std::isnan(v) || (less ? v < b : v > b)) best = i;
                }
                return best;
            };
            size_t idx[4] = {pick(0, true), pick(1, true), pick(0, false), pick(1, false)};
            object bytes = nb::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(flat.data()),
                                                                   static_cast<Py_ssize_t>(flat.size() * sizeof(double))));
            object P = imports().frombuffer(bytes, imports().float64).attr("reshape")(static_cast<Py_ssize_t>(n), 2);
            return nb::make_tuple(P[nb::int_(idx[0])], P[nb::int_(idx[1])], P[nb::int_(idx[2])], P[nb::int_(idx[3])]);
        })
        .def("get_bounding_box", "self", [](object self) {
            std::vector<double> flat = flat_points(self);
            size_t n = flat.size() / 2;
            if (n == 0) empty_points("min");
            // numpy's min/max: nan when any value is nan
            double lo[2], hi[2];
            for (int c = 0; c < 2; ++c) {
                lo[c] = hi[c] = flat[c];
                for (size_t i = 0; i < n; ++i) {
                    double v = flat[2 * i + c];
                    if (std::isnan(lo[c])) break;
                    if (std::isnan(v)) {
                        lo[c] = hi[c] = v;
                        break;
                    }
                    if (v < lo[c]) lo[c] = v;
                    if (v > hi[c]) hi[c] = v;
                }
            }
            auto s = float64s({lo[0], lo[1], hi[0] - lo[0], hi[1] - lo[1]});
            nb::list out;
            for (auto &v : s) out.append(v);
            return out;
        })
        .def("with_opacity", "self, opacity", [](object self, object o) { return with_opacity(self, o); })
        .def("paste", "self, other: Linework, anchor=None",
             [](object self, object other, object anchor) { return paste(self, other, anchor); }, {.returns = "Linework"})
        .def("join_unsafe", "self, *ims: Linework", [](object self, nb::tuple ims) { return join_unsafe(self, ims); })
        .def("pad", "self, paddings", [](object self, object p) { return pad(self, p); })
        .def("split_unsafe", "self", [](object self) { return split_unsafe(self); })
        .staticmethod("concat", "im1: Linework, im2: Linework, direction: DirectionType = 'horizontal', rescale: bool = True",
                      [](object im1, object im2, object direction, bool r) { return concat(im1, im2, direction, r); },
                      {.returns = "Linework"})
        .staticmethod("blend", "im1: Linework, im2: Linework, alpha: float = 0.5",
                      [](object im1, object im2, double alpha) { return blend(im1, im2, alpha); })
        .def("iter_recursive", "self", [lazy_type](object self) {
            // the top-level parts, made when the first one is asked for
            object w = lazy_type();
            nb::cast<Lazy &>(w).make = self.attr("split_unsafe");
            return w;
        })
        .def("expand_stroke", "self, k: float = 1.0", [](object self, double k) { return expand_stroke(self, k); })
        .build();
    set_linework_class(linework_class);

    // ElementTree.tostring(ElementTree.fromstring(text), encoding="unicode")
    def("_roundtrip", "text", [](object text) {
        svg::ParseResult r = svg::parse(utf8_view(text));
        if (r.error) return tostring(parse_document(text));  // raises its ParseError
        return tostring(*r.doc);
    });

    def("_kept_documents", "", [] { return kept_documents(); });

    def("open", "path", [](object path) {
        object f = builtin("open")(path);
        object text;
        try {
            text = f.attr("read")();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        return make_linework(text);
    });
    def("new", "size", [](object size) {
        std::string w = format_text(size[nb::int_(0)]), h = format_text(size[nb::int_(1)]);
        std::string text = "\n<svg width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
                           "\" fill=\"none\" xmlns=\"" + SVG_NS + "\">\n</svg>\n";
        return make_linework(nb::str(text.data(), text.size()));
    });
    define_drawing(m);
}
