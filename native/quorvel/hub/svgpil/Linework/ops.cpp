// The operations on a drawing: root transform and viewport, rotation and
// flips, composition, path and stroke edits, rendering and export. Every one
// returns new images and leaves its receiver as it was; those that edit a
// tree parse the receiver, edit the engine's document and build the result
// from its serialised root.
#include <cmath>

#include "linework.hpp"

namespace linework {

namespace {

// Takes ownership of a new reference from the C API. Null means a Python error is already set, and
// that error is rethrown here, so calls can be nested without checking each one.
object op(PyObject *r) {
    if (!r) raise_current();
    return nb::steal(r);
}

// The number text of a value: a float by repr, text unchanged, anything
// else by its own text form (as an f-string writes it).
std::string num(handle v) {
    // The exact check sends subclasses of float to format_text, where their own formatting
    // applies. An int keeps its short form: 3 gives "3", while 3.0 gives "3.0".
    if (PyFloat_CheckExact(v.ptr())) return svg::float_repr(PyFloat_AS_DOUBLE(v.ptr()));
    return format_text(v);
}
std::string num(double v) { return svg::float_repr(v); }

// Negation keeps the Python type, so an int anchor stays an int in the transform text; 0.0 becomes
// "-0.0", whereas int 0 stays "0".
object neg(handle v) { return op(PyNumber_Negative(v.ptr())); }
object item(handle seq, Py_ssize_t i) { return op(PySequence_GetItem(seq.ptr(), i)); }

// An attribute value as ElementTree would write it: text only.
std::string attr_text(handle v) {
    if (PyUnicode_Check(v.ptr())) return std::string(utf8_view(v));
    object r = op(PyObject_Repr(v.ptr()));
    raise(PyExc_TypeError, "cannot serialize %U (type %.200s)", r.ptr(), Py_TYPE(v.ptr())->tp_name);
}

// The document is local to the call. If the edit throws, no image is built and the exception
// reaches the caller.
template <class F>
object edited(handle self, F &&edit) {
    svg::Document doc = parse_document(content_of(self));
    edit(doc);
    return image_of(std::move(doc));
}

nb::list viewbox(handle self) { return nb::borrow<nb::list>(attr<"viewbox">(self)); }

// vx, vy, vw, vh = self.viewbox
std::array<object, 4> unpack4(handle self) {
    nb::list vb = viewbox(self);
    size_t n = nb::len(vb);
    if (n < 4) raise(PyExc_ValueError, "not enough values to unpack (expected 4, got %zd)", static_cast<Py_ssize_t>(n));
    if (n > 4) raise(PyExc_ValueError, "too many values to unpack (expected 4)");
    return {vb[0], vb[1], vb[2], vb[3]};
}

// float(v) as a float parameter converts: numbers only, text refused
double as_double(handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a legal value and the error signal of PyFloat_AsDouble, so only a pending
    // Python error tells the two apart.
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return d;
}

}  // namespace

// ---------------------------------------------------- root and viewport ----

object apply_root_transform(handle self, handle transform) {
    return edited(self, [&](svg::Document &doc) {
        // Node 0 is the root element. If its one child is a "g", the transform is formatted like
        // an f-string, so the number 5 is accepted as "5"; in any other case attr_text raises
        // TypeError for anything that is not text.
        uint32_t only = doc.nodes[0].first_child;
        bool sole_g = only != svg::NONE && doc.nodes[only].next == svg::NONE && doc.nodes[only].tag == "g";
        std::string text = sole_g ? format_text(transform) : attr_text(transform);
        svg::wrap_root(doc, "transform", text, true);
    });
}

object set_root_attr(handle self, const char *name, const std::string &value) {
    return edited(self, [&](svg::Document &doc) { svg::set_attr(doc, 0, name, value); });
}

object imstyle(handle self, handle style) { return set_root_attr(self, "style", attr_text(style)); }

// width and height set to str(width), str(height)
object imresize(handle self, handle width, handle height) {
    // Both texts are made before the parse, so a failing str() ends the call before any document
    // work.
    std::string w(utf8_view(op(PyObject_Str(width.ptr())))), h(utf8_view(op(PyObject_Str(height.ptr()))));
    return edited(self, [&](svg::Document &doc) {
        svg::set_attr(doc, 0, "width", w);
        svg::set_attr(doc, 0, "height", h);
    });
}

// Changes the viewBox alone; the content keeps its coordinates. Values pass through num, so ints
// and floats may mix, as in "0 0 10 20.0".
object view(handle self, handle x, handle y, handle w, handle h) {
    return set_root_attr(self, "viewBox", num(x) + " " + num(y) + " " + num(w) + " " + num(h));
}

object scale(handle self, double kw, handle kh, handle anchor) {
    // Without kh the scaling is uniform.
    double kh_value = kh.is_none() ? kw : as_double(kh);
    object a = nb::borrow<object>(anchor);
    // The default anchor is the viewBox corner. A given anchor may be any sequence; only its first
    // two items are read.
    if (a.is_none()) {
        nb::list vb = viewbox(self);
        a = op(PyList_GetSlice(vb.ptr(), 0, 2));
    }
    object a0 = item(a, 0), a1 = item(a, 1);
    // SVG applies a transform list from right to left: the anchor moves to the origin, the scale
    // acts, then the anchor moves back and so stays fixed. With anchor x 10 and kw 2, x = 15 goes
    // to 5, then 10, then 20.
    std::string t = "translate(" + num(a0) + "," + num(a1) + ") scale(" + num(kw) + "," + num(kh_value) +
                    ") translate(" + num(neg(a0)) + "," + num(neg(a1)) + ")";
    return apply_root_transform(self, nb::str(t.data(), t.size()));
}

// The parameters are doubles, so whole numbers are written as floats: 5 becomes "5.0".
object translate(handle self, double x, double y) {
    std::string t = "translate(" + num(x) + "," + num(y) + ")";
    return apply_root_transform(self, nb::str(t.data(), t.size()));
}

// Scales the content about the viewBox corner and the viewBox extent by the same k, so the content
// keeps its place within the frame. With k = 2, a viewBox of 10 20 100 50 becomes 10 20 200 100.
// The extent is multiplied by the original Python object, so int times int stays an int.
object rescale(handle self, handle k) {
    nb::list vb = viewbox(self);
    object vx = item(vb, 0), vy = item(vb, 1), vw = item(vb, 2), vh = item(vb, 3);
    object scaled = scale(self, as_double(k), None, nb::make_tuple(vx, vy));
    return view(scaled, vx, vy, op(PyNumber_Multiply(k.ptr(), vw.ptr())), op(PyNumber_Multiply(k.ptr(), vh.ptr())));
}

object set_size(handle self, handle width, handle height) {
    nb::list vb = viewbox(self);
    // The factors are the requested size over the viewBox extent: 200 by 200 on an extent of 100
    // by 50 gives 2.0 and 4.0. A zero extent raises ZeroDivisionError.
    object kw = op(PyNumber_TrueDivide(width.ptr(), item(vb, 2).ptr()));
    object kh = op(PyNumber_TrueDivide(height.ptr(), item(vb, 3).ptr()));
    return scale(self, as_double(kw), kh, None);
}

// Moves the viewBox corner to the origin. The content shifts by (-vx, -vy) and the viewBox becomes
// 0 0 vw vh, so the same region stays in view. paste and concat rely on this to place images by
// plain offsets.
object retranslate(handle self) {
    auto [vx, vy, vw, vh] = unpack4(self);
    object moved = translate(self, as_double(neg(vx)),
                             as_double(neg(vy)));
    return view(moved, nb::int_(0), nb::int_(0), vw, vh);
}

// ------------------------------------------------------ rotation, flips ----

object rotate(handle self, handle angle, handle anchor, handle expand) {
    object bounds = call_method(self, "get_svg_bounds"_s);
    object a = nb::borrow<object>(anchor);
    // The default anchor is the first two items of the bounds, not the viewBox corner or the
    // centre.
    if (a.is_none()) a = nb::make_tuple(item(bounds, 0), item(bounds, 1));
    object working = nb::borrow<object>(self);
    int truth = PyObject_IsTrue(expand.ptr());
    if (truth < 0) raise_current();
    if (truth) {
        // The angle is in degrees, as SVG's rotate expects; radians are needed only for the
        // trigonometry here. Without expand the angle is never converted, just written as text.
        double r = as_double(angle) * (M_PI / 180.0);
        double w = as_double(item(bounds, 2)), h = as_double(item(bounds, 3));
        // as math.cos and math.sin: an infinite angle is a domain error, not nan
        if (std::isinf(r)) raise(PyExc_ValueError, "math domain error");
        double cos_r = std::cos(r), sin_r = std::sin(r);
        // Width of the upright box around a w by h rectangle turned by r. Half the change goes to
        // each side, and it can be negative: 100 by 50 at 90 degrees gives about 50 by 100, so
        // pad_x is about -25 and pad_y about 25.
        double new_w = std::fabs(w * cos_r) + std::fabs(h * sin_r);
        double pad_x = (new_w - w) / 2;
        double new_h = std::fabs(w * sin_r) + std::fabs(h * cos_r);
        double pad_y = (new_h - h) / 2;
        auto [vx, vy, vw, vh] = unpack4(self);
        // The pads come from the drawing's bounds but are applied to the viewBox, whose margins
        // around the drawing are kept in the sum.
        working = view(self, nb::float_(as_double(vx) - pad_x), nb::float_(as_double(vy) - pad_y),
                       nb::float_(as_double(vw) + 2 * pad_x), nb::float_(as_double(vh) + 2 * pad_y));
    }
    std::string t = "rotate(" + num(angle) + " " + num(item(a, 0)) + " " + num(item(a, 1)) + ")";
    return apply_root_transform(working, nb::str(t.data(), t.size()));
}

object flip(handle self, handle anchor, bool horizontal) {
    object a = nb::borrow<object>(anchor);
    // The anchor is a single coordinate, not a pair: x for a horizontal flip, y for a vertical
    // one.
    if (a.is_none()) a = item(call_method(self, "get_svg_center"_s), horizontal ? 0 : 1);
    // Mirrors about the anchor, sending x to 2a - x. With a = 30, x = 10 goes to -20, then 20,
    // then 50. The other axis is untouched.
    std::string t = horizontal
                        ? "translate(" + num(a) + ",0) scale(-1,1) translate(" + num(neg(a)) + ",0)"
                        : "translate(0," + num(a) + ") scale(1,-1) translate(0," + num(neg(a)) + ")";
    return apply_root_transform(self, nb::str(t.data(), t.size()));
}

// ---------------------------------------------------------- composition ----

object with_opacity(handle self, handle opacity) {
    std::string text = PyUnicode_Check(opacity.ptr()) ? std::string(utf8_view(opacity))
                                                      : std::string(utf8_view(op(PyObject_Str(opacity.ptr()))));
    return edited(self, [&](svg::Document &doc) { svg::wrap_root(doc, "opacity", text, false); });
}

namespace {
// Newlines go between the parts only, and no parts give "". PyUnicode_Concat raises TypeError for
// a part that is not text.
object join_lines(std::initializer_list<handle> parts) {
    object out = nb::str("");
    bool first = true;
    for (handle p : parts) {
        if (!first) out = op(PyUnicode_Concat(out.ptr(), nb::str("\n").ptr()));
        out = op(PyUnicode_Concat(out.ptr(), p.ptr()));
        first = false;
    }
    return out;
}
// Works on a copy, so the receiver keeps its own body.
object with_body(handle self, handle body) {
    object result = call_method(self, "copy"_s);
    result.attr("set_svg_body_content"_s)(body);
    return result;
}
}  // namespace

object paste(handle self, handle other, handle anchor) {
    object a = nb::borrow<object>(anchor);
    if (a.is_none()) {
        nb::list vb = viewbox(self);
        a = op(PyList_GetSlice(vb.ptr(), 0, 2));
    }
    // The other image's viewBox corner goes to the origin first, so the next shift puts that
    // corner exactly on the anchor.
    object moved = retranslate(other);
    moved = translate(moved, as_double(item(a, 0)),
                      as_double(item(a, 1)));
    // Only the body of the moved image is taken, so its viewBox is dropped and the result keeps
    // the receiver's frame. Its body comes second, and SVG paints later elements on top.
    object body =
        join_lines({call_method(self, "get_svg_body_content"_s), call_method(moved, "get_svg_body_content"_s)});
    return with_body(self, body);
}

object join_unsafe(handle self, nb::tuple ims) {
    // Bodies are joined as they stand, with no shift or rescale. The newline after the receiver's
    // body is added even when no images follow.
    object body = op(PyUnicode_Concat(object(call_method(self, "get_svg_body_content"_s)).ptr(), nb::str("\n").ptr()));
    bool first = true;
    for (handle im : ims) {
        if (!first) body = op(PyUnicode_Concat(body.ptr(), nb::str("\n").ptr()));
        body = op(PyUnicode_Concat(body.ptr(), object(call_method(im, "get_svg_body_content"_s)).ptr()));
        first = false;
    }
    return with_body(self, body);
}

nb::list split_unsafe(handle self) {
    // This document is only read, never edited, and the local handle keeps it alive while
    // with_body runs Python code in the loop.
    auto shared = read_document(content_of(self));
    const svg::Document &doc = *shared;
    nb::list parts;
    for (uint32_t child : doc.children(0)) {
        std::string text = svg::serialise_element(doc, child, known_prefixes());
        // Each part is a copy of the receiver holding one top-level child. "surrogatepass" lets
        // lone surrogates in the text decode where strict UTF-8 would raise.
        parts.append(with_body(self, nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                                      "surrogatepass"))));
    }
    return parts;
}

// Paddings are in the order left, top, right, bottom. Moving the corner out by p0 must also widen
// the frame by p0, or the right edge would move. A viewBox of 0 0 100 50 with paddings (1, 2, 3,
// 4) becomes -1 -2 104 56.
object pad(handle self, handle paddings) {
    auto [x, y, w, h] = unpack4(self);
    object p0 = item(paddings, 0), p1 = item(paddings, 1), p2 = item(paddings, 2), p3 = item(paddings, 3);
    auto sub = [](handle a, handle b) { return op(PyNumber_Subtract(a.ptr(), b.ptr())); };
    auto add = [](handle a, handle b) { return op(PyNumber_Add(a.ptr(), b.ptr())); };
    return view(self, sub(x, p0), sub(y, p1), add(add(w, p0), p2), add(add(h, p1), p3));
}

object concat(handle im1_in, handle im2_in, handle direction, bool rescale_second) {
    object im1 = retranslate(im1_in), im2 = retranslate(im2_in);
    auto size_of = [](handle im, Py_ssize_t i) { return item(attr(im, "size"_s), i); };
    auto div = [](handle a, handle b) { return op(PyNumber_TrueDivide(a.ptr(), b.ptr())); };
    auto add = [](handle a, handle b) { return op(PyNumber_Add(a.ptr(), b.ptr())); };
    auto is = [&](const char *text) {
        // Compares by Python equality, so a direction that is not text simply fails to match,
        // while an error raised by its comparison is passed on.
        int r = PyObject_RichCompareBool(direction.ptr(), nb::str(text).ptr(), Py_EQ);
        if (r < 0) raise_current();
        return r == 1;
    };
    if (is("horizontal")) {
        // Matches the second image's height to the first's. With sizes 100 by 50 and 30 by 25, k
        // is 2.0. The width w2 must be read after this step, so that the frame is widened by the
        // scaled width.
        if (rescale_second) im2 = rescale(im2, div(size_of(im1, 1), size_of(im2, 1)));
        object w1 = size_of(im1, 0), h1 = size_of(im1, 1), w2 = size_of(im2, 0);
        object framed = view(im1, nb::int_(0), nb::int_(0), add(w1, w2), h1);
        return paste(framed, im2, nb::make_tuple(w1, nb::int_(0)));
    }
    if (is("vertical")) {
        // The same steps with the axes swapped: widths are matched and heights are added.
        if (rescale_second) im2 = rescale(im2, div(size_of(im1, 0), size_of(im2, 0)));
        object w1 = size_of(im1, 0), h1 = size_of(im1, 1), h2 = size_of(im2, 1);
        object framed = view(im1, nb::int_(0), nb::int_(0), w1, add(h1, h2));
        return paste(framed, im2, nb::make_tuple(nb::int_(0), h1));
    }
    raise(PyExc_NotImplementedError, "No such direction");
}

// The second image is drawn over the first at the first's viewBox corner, within the first's
// frame. An alpha of 0.25 gives the opacities 0.25 and 0.75.
object blend(handle im1, handle im2, double alpha) {
    object a = with_opacity(im1, nb::float_(alpha));
    object b = with_opacity(im2, nb::float_(1 - alpha));
    return paste(a, b, None);
}

// ------------------------------------------------------ path and strokes ----

object apply_fn_to_paths(handle self, handle fn) {
    object parse_path = attr(import("svgpathtools"), "parse_path"_s);
    return edited(self, [&](svg::Document &doc) {
        // document order is pre-order: the nodes stand in the order they were read
        for (uint32_t id = 0; id < doc.nodes.size(); ++id) {
            if (doc.nodes[id].tag != "path") continue;
            // The pointer is used only to make the Python string, before fn runs and before
            // set_attr changes the attributes.
            const std::string_view *d = doc.get(doc.nodes[id], "d");
            if (!d) {
                raise_exception(builtin("KeyError")("d"));
            }
            object path = parse_path(nb::str(d->data(), d->size()));
            object result = fn(path);
            // fn must return an object whose d() gives text; attr_text raises TypeError for
            // anything else, and then no image is built.
            object text = call_method(result, "d"_s);
            svg::set_attr(doc, id, "d", attr_text(text));
        }
    });
}

// Multiplies stroke-width attributes on all elements; widths set inside a style attribute are not
// touched. With k = 1.5, "2" becomes "3.0".
object expand_stroke(handle self, double k) {
    return edited(self, [&](svg::Document &doc) {
        for (auto &e : doc.nodes)
            for (uint32_t i = e.attr_begin; i < e.attr_begin + e.attr_count; ++i) {
                svg::Attr &a = doc.attrs[i];
                if (a.name != "stroke-width") continue;
                double w = engine([&] { return svg::read_float(a.value); });
                a.value = doc.keep(svg::float_repr(w * k));
                // An XML element cannot repeat an attribute name, so the first match ends the
                // scan.
                break;
            }
    });
}

// -------------------------------------------------------------- export ----

object to_pil(handle self, handle scale_factor) {
    object cairosvg = import("cairosvg");
    object png = cairosvg.attr("svg2png"_s)(content_of(self), nb::arg("scale") = scale_factor);
    object stream = import("io").attr("BytesIO"_s)(png);
    // PIL opens images lazily and reads pixels later, so it works from an in-memory stream that
    // the image can keep.
    return import("PIL.Image").attr("open"_s)(stream);
}

object to_base64(handle self) {
    object text = content_of(self);
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "expected string or bytes-like object");
    // An SVG loaded on its own from a data URI is parsed as XML and needs its namespace declared.
    // When the root lacks it, only the first "<svg" is replaced, which leaves nested svg elements
    // alone.
    bool has_ns = with_units(text, [](auto u) { return svg::has_root_ns(u); });
    if (!has_ns) {
        std::string tag = std::string("<svg xmlns=\"") + SVG_NS + "\"";
        text = op(PyUnicode_Replace(text.ptr(), nb::str("<svg").ptr(), nb::str(tag.data(), tag.size()).ptr(), 1));
    }
    object full = op(PyUnicode_Concat(nb::str("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").ptr(), text.ptr()));
    object data = op(PyUnicode_AsUTF8String(full.ptr()));
    object encoded = import("base64").attr("b64encode"_s)(data).attr("decode"_s)("ascii");
    return op(PyUnicode_Concat(nb::str("data:image/svg+xml;base64,").ptr(), encoded.ptr()));
}

void save(handle self, handle fp, handle format, nb::dict kwargs) {
    // Only the exact text "SVG" writes the markup. Any other format, including "svg", is rendered
    // through to_pil and saved by PIL.
    int svg = PyUnicode_Check(format.ptr()) ? PyUnicode_CompareWithASCIIString(format.ptr(), "SVG") == 0 : 0;
    if (!svg) {
        object image = call_method(self, "to_pil"_s);
        object save_fn = attr(image, "save"_s);
        nb::dict kw;
        kw["format"] = format;
        // Copied after format is set, so an entry with the same key would replace it. These
        // options reach PIL only; the SVG branch does not use them.
        for (auto [key, value] : kwargs) kw[key] = value;
        op(PyObject_Call(save_fn.ptr(), nb::make_tuple(fp).ptr(), kw.ptr()));
        return;
    }
    object text = content_of(self);
    // a path as text or as a path object is written; a stream gets one write call
    if (PyUnicode_Check(fp.ptr()) || qv::hasattr(fp, "__fspath__"_s)) {
        object f = builtin("open")(fp, "w");
        try {
            f.attr("write"_s)(text);
        } catch (...) {
            // Closes the file before the write error is passed on; the normal path closes it
            // below, where a failure to flush is raised to the caller.
            call_method(f, "close"_s);
            throw;
        }
        call_method(f, "close"_s);
    }
    if (qv::hasattr(fp, "write"_s)) fp.attr("write"_s)(text);
}

}  // namespace linework
