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
    // The finder sees the str's own code units, one per character whatever their width, so the
    // span it returns is already in character indices and slice can use it directly. Offsets taken
    // from the UTF-8 view would not fit here once the text holds a non-ASCII character.
    auto span = with_units(text, [&](auto units) { return find(units); });
    // With no match the same object comes back, not a copy. image_of relies on this: it remembers
    // the document only when the new image holds the very str it passed in.
    if (!span) return nb::borrow<object>(text);
    object head = slice(text, 0, span->begin);
    object tail = slice(text, span->end, static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    return nb::steal(PyUnicode_Concat(head.ptr(), tail.ptr()));
}

// Has to run before with_units, which reads the object through the unchecked PyUnicode macros and
// would misread anything that is not a str. Subclasses of str pass.
void check_pattern_text(handle value) {
    if (PyUnicode_Check(value.ptr())) return;
    // The buffer test also catches memoryview, array and the like, so they get the bytes-like
    // message and not the general one below.
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyObject_CheckBuffer(value.ptr()))
        raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    raise(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(value.ptr())->tp_name);
}

// The construction step: the first XML declaration (and the line feed right
// after it) and the first double-quoted default namespace declaration go.
object normalise(handle text) {
    check_pattern_text(text);
    object t = remove_first(text, [](auto u) { return svg::find_declaration(u); });
    // The second search runs on the result of the first, so its span counts characters in the
    // shortened text. Spans from the two searches must not be mixed.
    t = remove_first(t, [](auto u) { return svg::find_default_ns(u); });
    // When nothing matched, t can still be an instance of a str subclass. Slicing its full length
    // turns it into an exact str, the only kind whose documents cache_put keeps.
    if (!PyUnicode_CheckExact(t.ptr())) t = slice(t, 0, static_cast<size_t>(PyUnicode_GET_LENGTH(t.ptr())));
    return t;
}

// text between the root's opening tag and the last "</svg>"
object body_of(handle text) {
    // The text comes from a Python attribute, so its type is checked again here before with_units
    // reads its memory.
    check_pattern_text(text);
    // every <?xml ...?> goes
    auto spans = with_units(text, [](auto u) { return svg::find_declarations_closed(u); });
    object t = nb::borrow<object>(text);
    // Copies what lies between the declarations. The spans must be in ascending order and must not
    // overlap, since each piece starts where the last span ended. With spans 0-10 and 20-30 in a
    // text of 50 characters, the pieces are 0-0, 10-20 and 30-50.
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
    // Stripping comes after the declarations are gone, so the line feed that followed one goes too
    // and the root's tag can stand at index 0 for the match below. From here on all offsets refer
    // to t, no longer to text.
    auto strip = with_units(t, [](auto u) { return svg::strip_span(u); });
    t = slice(t, strip.begin, strip.end);
    // The opening tag is looked for at index 0 alone. If something else stands first, such as a
    // comment, nothing is cut from the front and the tag stays in the result.
    if (auto open = with_units(t, [](auto u) { return svg::match_svg_open(u, 0); }))
        t = slice(t, *open, static_cast<size_t>(PyUnicode_GET_LENGTH(t.ptr())));
    object closing = nb::str("</svg>");
    Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
    // Direction -1 searches from the end, so the closing tags of nested svg elements stay in the
    // body and whatever follows the root's closing tag is dropped. The result -1 means no closing
    // tag, and the text is then kept to its end; -2 means that Python has set an error.
    Py_ssize_t at = PyUnicode_Find(t.ptr(), closing.ptr(), 0, n, -1);
    if (at == -2) raise_current();
    if (at >= 0) t = slice(t, 0, static_cast<size_t>(at));
    return t;
}

// ------------------------------------------------------------ numbers ----

object float_list(const std::vector<std::string_view> &parts) {
    // The first part that is no number ends the loop with ValueError, so a partly filled list is
    // never returned.
    nb::list out;
    for (auto p : parts) out.append(nb::float_(engine([&] { return svg::read_float(p); })));
    return out;
}

nb::list viewbox_of(handle self) {
    // The pointers and views below lead into this document, so the shared pointer has to be held
    // until the numbers are read. The cache may drop its own reference at a later put.
    auto shared = read_document(content_of(self));
    const svg::Document &doc = *shared;
    const svg::Element &root = doc.root();
    const std::string_view *vb = doc.get(root, "viewBox");
    // An empty viewBox counts as an absent one and falls through to width and height.
    if (vb && !vb->empty()) {
        std::vector<std::string_view> parts;
        // A single comma anywhere makes the comma the only separator, as with Python's split(",").
        // "0,0,100,50" gives four parts, and "0,,5" gives an empty middle part that fails as a
        // number. The count of parts is not checked here; callers that need four check it
        // themselves.
        if (vb->find(',') != std::string::npos) {
            std::string_view rest = *vb;
            while (true) {
                size_t c = rest.find(',');
                parts.push_back(rest.substr(0, c));
                // For the last part c is npos, and substr has already taken all that was left. The
                // loop must end before remove_prefix, because npos + 1 wraps round to 0 and the
                // same part would be read for ever.
                if (c == std::string_view::npos) break;
                rest.remove_prefix(c + 1);
            }
        } else {
            parts = svg::split_py(*vb);
        }
        return nb::borrow<nb::list>(float_list(parts));
    }
    // The 100 stands in for a missing attribute only. One that is present but unreadable, such as
    // "50%", raises ValueError.
    auto side = [&](const char *name) {
        const std::string_view *v = doc.get(root, name);
        return v ? engine([&] { return svg::read_float(*v); }) : 100.0;
    };
    double w = side("width");
    double h = side("height");
    nb::list out;
    // The origin is made of ints and the sides of floats, so a root with width 120 and no height
    // gives [0, 0, 120.0, 100.0].
    out.append(nb::int_(0));
    out.append(nb::int_(0));
    out.append(nb::float_(w));
    out.append(nb::float_(h));
    return out;
}

// ------------------------------------------------------------- bounds ----

void import_path_library() { import("svgpathtools"); }

// Gives the coordinates as x0, y0, x1, y1 and so on: point i sits at 2i and 2i + 1. The bounding
// methods index by this layout, and an image without shapes gives an empty vector that they must
// test for.
std::vector<double> flat_points(handle self) {
    // The module object is not used; the import is there for its ImportError, which comes before
    // any error from parsing the text.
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

// Converts the whole vector with one numpy call and then pairs the scalars, so 1, 2, 3, 4 becomes
// [(1, 2), (3, 4)]. Testing i + 1 against the size, with no subtraction, keeps the empty case from
// wrapping round.
nb::list point_list(const std::vector<double> &flat) {
    auto scalars = float64s(flat);
    nb::list out;
    for (size_t i = 0; i + 1 < scalars.size(); i += 2) out.append(nb::make_tuple(scalars[i], scalars[i + 1]));
    return out;
}

// numpy's own failure for an empty point set
[[noreturn]] void empty_points(handle reduction) {
    // Runs the named reduction on an empty array so that the caller sees numpy's own message for
    // it, which differs between argmin and min.
    object P = imports().np.attr("array"_s)(nb::list());
    imports().np.attr(reduction)(P, nb::arg("axis") = 0);
    // Reached only if numpy returns without raising; the function is declared noreturn and must
    // not fall off its end.
    raise(PyExc_ValueError, "no points");
}

// get_extreme_points over ElementTree elements, pre-order with an explicit stack
nb::list element_points(handle element, const svg::Matrix &parent) {
    std::vector<double> flat;
    // Matrices are only ever appended, and the stack refers to them by index. A reference held
    // across iterations would dangle once push_back moved the storage. Index 0 is the caller's
    // matrix.
    std::vector<svg::Matrix> matrices{parent};
    std::vector<std::pair<object, size_t>> stack{{nb::borrow<object>(element), 0}};
    while (!stack.empty()) {
        object el = std::move(stack.back().first);
        size_t mi = stack.back().second;
        stack.pop_back();
        object t = el.attr("get"_s)("transform", "");
        // An element without a transform, or with an empty one, reuses its parent's index, so no
        // matrix is stored for it.
        size_t own = mi;
        if (PyObject_IsTrue(t.ptr())) {
            std::string_view text = utf8_view(t);
            // The parent's matrix is the left factor, so an element's own transform acts on a
            // point first. Under a parent translate(10, 0), an element with scale(2) takes (1, 0)
            // to (2, 0) and then to (12, 0). The order of the factors must not be swapped.
            svg::Matrix m = engine([&] { return svg::multiply(matrices[mi], svg::parse_transform(text)); });
            matrices.push_back(m);
            own = matrices.size() - 1;
        }
        // This reference, which emit captures too, stays valid because nothing is added to
        // matrices before the next round of the loop.
        const svg::Matrix &m = matrices[own];
        std::string tag = std::string(utf8_view(attr(el, "tag"_s)));
        // Tags are matched by their ending, because ElementTree writes a namespaced tag as
        // "{uri}rect". Case counts: clipPath does not end in "path", so it is treated as a
        // container and its children are walked.
        auto ends = [&](std::string_view s) { return tag.size() >= s.size() && tag.compare(tag.size() - s.size(), s.size(), s) == 0; };
        // A missing attribute gives the int 0, which to_float turns into 0.0. Text goes through
        // the engine's reader, so "10px" raises ValueError.
        auto f = [&](const char *name) { return to_float(el.attr("get"_s)(name, 0)); };
        auto emit = [&](double x, double y) {
            svg::Point p = svg::apply(m, x, y);
            flat.push_back(p.x);
            flat.push_back(p.y);
        };
        if (ends("rect")) {
            // All four corners are needed, since a rotation or skew can make any of them the
            // outermost. With x 1, y 2, width 3 and height 4 they are (1, 2), (4, 2), (1, 6) and
            // (4, 6), before m is applied.
            double x = f("x"), y = f("y"), w = f("width"), h = f("height");
            emit(x, y);
            emit(x + w, y);
            emit(x, y + h);
            emit(x + w, y + h);
        } else if (ends("circle")) {
            // The extremes are taken in the circle's own coordinates and mapped afterwards: centre
            // (5, 5) with radius 2 gives (3, 5), (7, 5), (5, 3) and (5, 7).
            double cx = f("cx"), cy = f("cy"), r = f("r");
            emit(cx - r, cy);
            emit(cx + r, cy);
            emit(cx, cy - r);
            emit(cx, cy + r);
        } else if (ends("path")) {
            // d must stay in scope while text is in use, because the view points into that str's
            // UTF-8 copy. A missing attribute is read as an empty path, which the engine is left
            // to judge.
            object d = el.attr("get"_s)("d", "");
            std::string_view text = utf8_view(d);
            for (auto p : engine([&] { return svg::path_points(text); })) emit(p.x, p.y);
        } else {
            // Only elements that are not shapes are descended into; children of a rect, circle or
            // path are not visited.
            object children = nb::steal(PySequence_List(el.ptr()));
            if (!children.is_valid()) raise_current();
            Py_ssize_t n = PyList_GET_SIZE(children.ptr());
            // Pushing in reverse makes the first child the next one popped, which keeps the points
            // in document order: children a, b, c are pushed as c, b, a. They get the index own,
            // so this element's transform reaches its whole subtree.
            for (Py_ssize_t i = n; i-- > 0;)
                stack.emplace_back(nb::borrow<object>(PyList_GET_ITEM(children.ptr(), i)), own);
        }
    }
    return point_list(flat);
}

// -------------------------------------------------------- module functions ----

// parse_transform(transform)
object parse_transform(object transform) {
    // Anything but a str raises TypeError here, before the engine is called.
    std::string_view text = utf8_view(transform);
    return matrix_array(engine([&] { return svg::parse_transform(text); }));
}

// np.dot(matrix, np.array([x, y, 1]))[:2]
object apply_transform(object x, object y, object matrix) {
    const auto &np = imports().np;
    // The appended 1 lets the third column act as the translation. A matrix with rows (2, 0, 10),
    // (0, 2, 5), (0, 0, 1) takes (3, 4) to (16, 13). The third component is dropped and not
    // divided by, so the matrix has to be affine.
    object q = np.attr("dot"_s)(matrix, np.attr("array"_s)(nb::make_tuple(x, y, 1)));
    return nb::make_tuple(q[nb::int_(0)], q[nb::int_(1)]);
}

object get_extreme_points(object element, object parent_matrix) {
    // Comes before matrix_of, so a missing library is reported ahead of a badly shaped matrix.
    import_path_library();
    return element_points(element, matrix_of(parent_matrix));
}

// ElementTree.tostring(ElementTree.fromstring(text), encoding="unicode")
object roundtrip(object text) {
    // Calls the engine directly, so a text that parses neither uses nor fills the kept documents,
    // and each call runs a full parse.
    svg::ParseResult r = svg::parse(utf8_view(text));
    if (r.error) return tostring(parse_document(text));  // raises its ParseError
    return tostring(*r.doc);
}

// with open(path) as f: Linework(f.read())
object open_image(object path) {
    // Asks for Python's builtin by name; the module registers this very function under the name
    // open.
    object f = builtin("open")(path);
    object text;
    try {
        text = call_method(f, "read"_s);
    } catch (...) {
        // Does the work of a with block: the file is closed before the read error goes on to the
        // caller.
        call_method(f, "close"_s);
        throw;
    }
    call_method(f, "close"_s);
    return make_linework(text);
}

// a blank image of `size`
object new_image(object size) {
    // Both values are written the way an f-string would write them, so the size (100, 2.5) gives
    // width "100", height "2.5" and viewBox "0 0 100 2.5".
    std::string w = format_text(size[nb::int_(0)]), h = format_text(size[nb::int_(1)]);
    std::string text = "\n<svg width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
                       "\" fill=\"none\" xmlns=\"" + SVG_NS + "\">\n</svg>\n";
    // The constructor normalises this text like any other, so the default namespace declaration
    // written above is no longer in the image's svg_content.
    return make_linework(nb::str(text.data(), text.size()));
}

// ---------------------------------------------------- Linework's members ----

void init(object self, object svg_content) { nb::setattr(self, "svg_content"_s, normalise(svg_content)); }

object get_svg_body_content(object self) { return body_of(content_of(self)); }

// the root's opening tag kept, the body replaced by str(body)
void set_svg_body_content(object self, object body) {
    object text = content_of(self);
    check_pattern_text(text);
    // Works out where the opening tag lies in the untouched text. Unlike body_of it does not
    // remove declarations first, so one still standing before the root leads to the ValueError
    // below.
    auto tag = with_units(text, [](auto u) -> std::optional<svg::Span> {
        size_t start = svg::strip_span(u).begin;
        auto end = svg::match_svg_open(u, start);
        if (!end) return std::nullopt;
        // The span starts after the leading whitespace, so that whitespace is lost when the body
        // is replaced.
        return svg::Span{start, *end};
    });
    if (!tag) raise(PyExc_ValueError, "Invalid SVG content: Missing <svg> tag");
    object open = slice(text, tag->begin, tag->end);
    // str() may run the caller's own code and fail. It is called before the attribute is set, so a
    // failure leaves the image as it was.
    object body_text = nb::steal(PyObject_Str(body.ptr()));
    if (!body_text.is_valid()) raise_current();
    object joined = nb::steal(PyUnicode_Concat(open.ptr(), body_text.ptr()));
    nb::setattr(self, "svg_content"_s, nb::steal(PyUnicode_Concat(joined.ptr(), nb::str("</svg>").ptr())));
}

// self.viewbox[2:]
object size_of(object self) {
    nb::list vb = viewbox_of(self);
    // The slice is clamped as in Python: a viewBox of three numbers gives a list of one, with no
    // error.
    return nb::steal(PyList_GetSlice(vb.ptr(), 2, PY_SSIZE_T_MAX));
}

// Linework(str(self.svg_content))
object copy(object self) {
    // For an exact str this returns the same object, so a copy costs no new text and its first
    // parse can find the kept document by pointer.
    object text = nb::steal(PyObject_Str(content_of(self).ptr()));
    if (!text.is_valid()) raise_current();
    return make_linework(text);
}

// Goes through the Python method and not the function above, so a subclass that overrides copy is
// respected. The same holds for deepcopy_of, which ignores its memo.
object copy_of(object self) { return call_method(self, "copy"_s); }
object deepcopy_of(object self, object) { return call_method(self, "copy"_s); }
object repr_svg(object self) { return content_of(self); }
// Uses Python's own parser rather than the engine, because the caller needs real Element objects.
object to_etree(object self) { return imports().ET.attr("fromstring"_s)(content_of(self)); }

object crop_by_bounding_box(object self) {
    // Looked up as a method, so an override in a subclass decides the crop. An image without
    // shapes raises ValueError here, before any view is made.
    object box = call_method(self, "get_bounding_box"_s);
    return view(self, box[nb::int_(0)], box[nb::int_(1)], box[nb::int_(2)], box[nb::int_(3)]);
}

object flip_horizontal(object self, object anchor) { return flip(self, anchor, true); }
object flip_vertical(object self, object anchor) { return flip(self, anchor, false); }

// x, y, w, h = self.viewbox; (x + w / 2, y + h / 2, w, h)
object get_svg_bounds(object self) {
    nb::list vb = viewbox_of(self);
    // viewbox_of returns as many numbers as the attribute holds, so the count is checked here,
    // with the messages Python gives when it unpacks into four names.
    if (nb::len(vb) != 4)
        raise(PyExc_ValueError, nb::len(vb) < 4 ? "not enough values to unpack (expected 4, got %zd)"
                                                : "too many values to unpack (expected 4)",
              static_cast<Py_ssize_t>(nb::len(vb)));
    object x = vb[0], y = vb[1], w = vb[2], h = vb[3];
    object two = nb::int_(2);
    // Takes ownership of the new reference from a number call, or raises if the call failed. The
    // inner results below live until the end of their full expression, long enough for the outer
    // addition.
    auto op = [](PyObject *r) {
        if (!r) raise_current();
        return nb::steal(r);
    };
    // A viewBox of "10 20 100 50" gives (60.0, 45.0, 100.0, 50.0): the centre first, then the
    // unchanged sides.
    object cx = op(PyNumber_Add(x.ptr(), op(PyNumber_TrueDivide(w.ptr(), two.ptr())).ptr()));
    object cy = op(PyNumber_Add(y.ptr(), op(PyNumber_TrueDivide(h.ptr(), two.ptr())).ptr()));
    return nb::make_tuple(cx, cy, w, h);
}

object get_svg_center(object self) {
    object b = call_method(self, "get_svg_bounds"_s);
    return nb::make_tuple(b[nb::int_(0)], b[nb::int_(1)]);
}

object get_image_extreme_points(object self) { return point_list(flat_points(self)); }

// P[argmin/argmax of each column], as numpy picks them: the first extreme, or the first nan
object get_bounding_points(object self) {
    std::vector<double> flat = flat_points(self);
    size_t n = flat.size() / 2;
    // Does not return, so the code below can count on at least one point.
    if (n == 0) empty_points("argmin"_s);
    // Finds the index of the lowest or highest value in one column, 0 for x and 1 for y. The
    // strict comparisons keep the earlier point on a tie: x values 3, 1, 1 give index 1 for the
    // minimum. A nan wins over any number, and the search stops once one is held.
    auto pick = [&](int col, bool less) {
        size_t best = 0;
        for (size_t i = 0; i < n; ++i) {
            double v = flat[2 * i + col], b = flat[2 * best + col];
            if (std::isnan(b)) break;
            if (std::isnan(v) || (less ? v < b : v > b)) best = i;
        }
        return best;
    };
    // The order is left, top, right, bottom. SVG's y axis points down, so the smallest y is the
    // top.
    size_t idx[4] = {pick(0, true), pick(1, true), pick(0, false), pick(1, false)};
    // The bytearray copies the numbers, so the array does not depend on the local vector. The rows
    // returned below are views of this one array: when a point is extreme in two directions, both
    // entries show the same memory.
    object bytes = nb::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(flat.data()),
                                                           static_cast<Py_ssize_t>(flat.size() * sizeof(double))));
    object P = imports().frombuffer(bytes, imports().float64).attr("reshape"_s)(static_cast<Py_ssize_t>(n), 2);
    return nb::make_tuple(P[nb::int_(idx[0])], P[nb::int_(idx[1])], P[nb::int_(idx[2])], P[nb::int_(idx[3])]);
}

// [left, top, right - left, bottom - top], with numpy's min and max: nan when any value is nan
object get_bounding_box(object self) {
    std::vector<double> flat = flat_points(self);
    size_t n = flat.size() / 2;
    if (n == 0) empty_points("min"_s);
    double lo[2], hi[2];
    for (int c = 0; c < 2; ++c) {
        // Seeds both limits from the first point, which the check above guarantees. Each column is
        // handled alone, so a nan among the x values leaves top and height as numbers.
        lo[c] = hi[c] = flat[c];
        for (size_t i = 0; i < n; ++i) {
            double v = flat[2 * i + c];
            // lo and hi turn nan together, so testing one of them is enough. This catches a nan in
            // the seed, which no later comparison would replace.
            if (std::isnan(lo[c])) break;
            if (std::isnan(v)) {
                lo[c] = hi[c] = v;
                break;
            }
            if (v < lo[c]) lo[c] = v;
            if (v > hi[c]) hi[c] = v;
        }
    }
    // Turns the corners into an origin and sides: the points (1, 2) and (4, 6) give [1, 2, 3, 4].
    // The values pass through float64s so that callers get numpy scalars and not Python floats.
    auto s = float64s({lo[0], lo[1], hi[0] - lo[0], hi[1] - lo[1]});
    nb::list out;
    for (auto &v : s) out.append(v);
    return out;
}

}  // namespace

QV_MODULE(m) {
    m.doc() = "SVG images held as text: ``Linework`` (transforms, views, bounds, composition,\n"
              "rendering), ``LineworkDraw`` for drawing shapes on one, and the transform and\n"
              "tree-walk functions they share.";
    // Has to come first: the functions registered below read the shared imports without checking
    // them. If one of these modules is missing, importing this module fails here.
    load_imports();
    object typing = import("typing");
    object Literal =
        qv::hasattr(typing, "Literal"_s) ? attr(typing, "Literal"_s) : attr(import("typing_extensions"), "Literal"_s);
    // Subscripting with a tuple is what Python does for Literal["horizontal", "vertical"], so the
    // result is the same type. typing_extensions is imported only when typing has no Literal.
    nb::setattr(m, "DirectionType"_s, Literal[nb::make_tuple("horizontal", "vertical")]);
    define_walks(m);

    def("iterate_xml_recursive", "element, depth=0", iterate_xml_recursive,
        {.doc = "Recursively iterate through all child elements of an XML node."});
    def("apply_xml_recursive", "element, fn: Callable[[ET.Element, int], Tuple[Any, bool]], depth=0",
        apply_xml_recursive,
        {.doc = "A generator of ``fn(e, depth)``'s values for ``element`` and its descendants, depth-first in\n"
                "document order; ``fn`` returns (descend, value), and a false descend skips ``e``'s children.\n\n"
                "Nothing runs before the first value is asked for. A result of ``fn`` that is not a pair\n"
                "raises TypeError or ValueError out of the walk."});
    def("parse_transform", "transform: str", parse_transform,
        {.doc = "Parses an SVG transform string into a transformation matrix."});
    def("apply_transform", "x, y, matrix", apply_transform,
        {.doc = "The point (x, y) mapped by the 3x3 affine ``matrix`` (as ``parse_transform`` gives it):\n"
                "a pair of numpy scalars."});
    def("get_extreme_points", "element, parent_matrix", get_extreme_points,
        {.doc = "The characteristic points of every rect, circle and path in ``element``'s subtree (the\n"
                "corners, the four extremes of a circle, the ends of the path's segments), each mapped\n"
                "through ``parent_matrix`` and every ``transform`` on the way down: a list of (x, y).\n\n"
                "Raises ImportError without svgpathtools, ValueError for a coordinate that is no number\n"
                "or a transform it cannot read, IndexError for a path without segments."});

    // The members are plain functions that take self first. view is registered twice, as view and
    // as crop, so a change to it affects both. The method apply_transform is bound to
    // apply_root_transform and is unrelated to the module function of that name.
    object linework_class = Class("Linework")
        .doc("An SVG image whose whole state is its document text, ``svg_content``.\n\n"
             "The constructor drops the text's first XML declaration and first double-quoted\n"
             "default namespace declaration. Only ``set_svg_body_content`` and ``LineworkDraw``\n"
             "change an image; every other operation returns a new one. A text that is no\n"
             "well-formed XML is kept, and the operations that parse it raise ParseError.")
        // members in the documented definition order
        .def("__init__", "self, svg_content", init)
        .def("get_svg_body_content", "self", get_svg_body_content,
             {.doc = "The text between the root's opening tag and the last ``</svg>``, XML declarations and\n"
                     "surrounding whitespace removed."})
        .def("set_svg_body_content", "self, svg_body_content", set_svg_body_content,
             {.doc = "Replace the body in place: the text becomes the root's opening tag, ``str(svg_body_content)``\n"
                     "and ``</svg>``; what stood after the old body goes.\n\n"
                     "Raises ValueError when the text does not begin (after whitespace) with an ``<svg`` tag."})
        .def("to_pil", "self, scale=1", to_pil,
             {.doc = "The image rendered to PNG by CairoSVG at ``scale`` and opened as a Pillow image.\n\n"
                     "Raises ImportError without CairoSVG."})
        .property("viewbox", viewbox_of,
                  "The root's viewBox as a list of floats; without one, [0, 0, width, height] with\n"
                  "the root's width and height (100 when absent).\n\n"
                  "Raises ValueError for a value that is no plain number (a unit, a percentage).")
        .property("size", size_of, "The view's width and height: ``viewbox[2:]``.")
        .def("to_base64", "self", to_base64,
             {.doc = "A ``data:image/svg+xml;base64,`` URI of the text, with an XML declaration in front and the\n"
                     "SVG namespace declared on the root when no svg tag declares it."})
        .def("save", "self, fp, format='SVG', **kwargs", save,
             {.doc = "Write the image to ``fp``, a path or a stream with ``write``: its SVG text for the format\n"
                     "\"SVG\", else the Pillow image of ``to_pil()`` saved with ``format`` and ``kwargs``."})
        .def("__copy__", "self", copy_of)
        .def("__deepcopy__", "self, memo", deepcopy_of)
        .def("_repr_svg_", "self", repr_svg)
        .def("copy", "self", copy,
             {.doc = "A new ``Linework`` of the same text (a plain ``Linework``, also for a subclass).",
              .returns = "Linework"})
        .def("to_etree", "self", to_etree,
             {.doc = "The root element of a fresh ElementTree parse of the text; changing it leaves the image\n"
                     "as it is."})
        .def("apply_fn_to_paths", "self, fn", apply_fn_to_paths,
             {.doc = "A new image in which the ``d`` of every path element is ``fn(path).d()``, ``path`` being\n"
                     "svgpathtools' parse of the old ``d``.\n\n"
                     "Raises ImportError without svgpathtools; errors of ``fn`` reach the caller."})
        .def("apply_transform", "self, transform", apply_root_transform,
             {.doc = "Apply a transformation matrix to the root SVG element."})
        .def("imstyle", "self, style", imstyle)
        .def("imresize", "self, width, height", imresize,
             {.doc = "Resize the SVG by setting width and height attributes."})
        .def("view", "self, x, y, width, height", view)
        .def("scale", "self, kw: float, kh: Optional[float] = None, anchor=None", scale)
        .def("rescale", "self, k", rescale)
        .def("set_size", "self, width, height", set_size)
        .def("translate", "self, x: float = 0, y: float = 0", translate)
        .def("retranslate", "self", retranslate)
        .def("crop", "self, x, y, width, height", view, {.doc = "Crop an SVG by setting a viewBox."})
        .def("crop_by_bounding_box", "self", crop_by_bounding_box)
        .def("rotate", "self, angle, anchor=None, expand=True", rotate,
             {.doc = "Rotate the SVG by applying a transform attribute with optional expansion."})
        .def("flip_horizontal", "self, anchor=None", flip_horizontal, {.doc = "Flip the SVG horizontally."})
        .def("flip_vertical", "self, anchor=None", flip_vertical, {.doc = "Flip the SVG vertically."})
        .def("get_svg_bounds", "self", get_svg_bounds,
             {.doc = "Calculate the bounds of the SVG viewBox or width/height."})
        .def("get_svg_center", "self", get_svg_center,
             {.doc = "The centre (cx, cy) of the view (``get_svg_bounds()``)."})
        .def("get_extreme_points", "self", get_image_extreme_points,
             {.doc = "The characteristic points of every rect, circle and path of the image in the root's\n"
                     "coordinates (see the module function ``get_extreme_points``)."})
        .def("get_bounding_points", "self", get_bounding_points,
             {.doc = "The leftmost, topmost, rightmost and bottommost of the extreme points, each an [x, y]\n"
                     "numpy array (the first one in document order on a tie).\n\n"
                     "Raises ValueError when the image draws no rect, circle or path."})
        .def("get_bounding_box", "self", get_bounding_box,
             {.doc = "[left, top, width, height] around the extreme points: an estimate that leaves out stroke\n"
                     "widths and the bulge of curves.\n\n"
                     "Raises ValueError when the image draws no rect, circle or path."})
        .def("with_opacity", "self, opacity", with_opacity,
             {.doc = "A new image whose drawing sits in one group carrying ``opacity`` (replacing the\n"
                     "group's earlier opacity)."})
        .def("paste", "self, other: Linework, anchor=None", paste, {.returns = "Linework"})
        .def("join_unsafe", "self, *ims: Linework", join_unsafe,
             {.doc = "A new image whose body is this image's body followed by the bodies of ``ims``, one per\n"
                     "line, copied as text: nothing is moved or scaled, and the other images' root attributes\n"
                     "are dropped."})
        .def("pad", "self, paddings", pad,
             {.doc = "A new image whose viewBox is widened by ``paddings`` (left, top, right, bottom); negative\n"
                     "paddings narrow it. The drawing, width and height stay."})
        .def("split_unsafe", "self", split_unsafe,
             {.doc = "One new image per element directly under the root, in document order, each holding that\n"
                     "element alone under this image's opening tag (so with its viewBox and size)."})
        .staticmethod("concat", "im1: Linework, im2: Linework, direction: DirectionType = 'horizontal', rescale: bool = True",
                      concat,
                      {.doc = "``im1`` and ``im2`` side by side (\"horizontal\") or one above the other\n"
                              "(\"vertical\") in a new image with ``im1``'s root; with ``rescale``, ``im2`` is\n"
                              "first scaled to ``im1``'s height (or width). ``im1``'s width and height stay.\n\n"
                              "Raises NotImplementedError for any other direction.",
                       .returns = "Linework"})
        .staticmethod("blend", "im1: Linework, im2: Linework, alpha: float = 0.5", blend,
                      {.doc = "``im2`` at opacity ``1 - alpha`` pasted over ``im1`` at opacity ``alpha``, in a\n"
                              "new image with ``im1``'s root."})
        .def("iter_recursive", "self", iter_recursive,
             {.doc = "A generator of the images of ``split_unsafe()``, which runs when the first is asked for."})
        .def("expand_stroke", "self, k: float = 1.0", expand_stroke,
             {.doc = "A new image in which every ``stroke-width`` attribute is multiplied by ``k`` (widths set\n"
                     "in ``style`` or inherited are left as they are).\n\n"
                     "Raises ValueError for a stroke width that is no number."})
        .build();
    // make_linework calls this class for each image it builds, so it must be set before any
    // operation can run. Results are therefore plain Linework objects even when self is of a
    // subclass.
    set_linework_class(linework_class);

    // These two underscored helpers show the engine's parse and serialise steps on their own, and
    // how much the document cache holds at the moment.
    def("_roundtrip", "text", roundtrip);
    def("_kept_documents", "", kept_documents);
    def("open", "path", open_image,
        {.doc = "A ``Linework`` of the text of the SVG file at ``path``."});
    def("new", "size", new_image,
        {.doc = "A blank image of ``size`` (width, height): a root with that width and height, the viewBox\n"
                "0 0 width height and fill none."});
    define_drawing(m);
}
