// LineworkDraw draws shapes with drawsvg onto an image in place: each call
// builds its element, appends it to the pending drawing and flushes, which
// splices the drawing's shapes in front of the image's first "</svg>".
// from_polygons makes a new image of one path holding a set of polygons.
#include "linework.hpp"

namespace linework {

namespace {

// Imports on use, so loading this module does not need drawsvg; repeated imports come from
// Python's module cache.
object drawsvg(handle name) { return attr(import("drawsvg"), name); }

// The canvas takes its width and height from the image, so that shapes drawn on it use the image's
// own dimensions.
object new_drawing(handle im) {
    object size = attr(im, "size"_s);
    return drawsvg("Drawing"_s)(size[nb::int_(0)], size[nb::int_(1)]);
}

// The element joins the pending drawing first, because flush serialises that drawing. If flush
// raises, the element stays pending and goes in with the next flush that succeeds.
void add(handle self, handle element) {
    attr<"draw">(self).attr("append"_s)(element);
    call_method(self, "flush"_s);
}

// Keywords whose value is None are passed on as None, not left out, so it is drawsvg that decides
// what an unset fill or stroke means.
object call(handle f, nb::tuple args, std::initializer_list<std::pair<const char *, handle>> kw) {
    nb::dict d;
    for (auto &[k, v] : kw) d[k] = v;
    PyObject *r = PyObject_Call(f.ptr(), args.ptr(), d.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}

// Works on any sequence, not only lists; an index past the end raises IndexError.
object item(handle seq, Py_ssize_t i) {
    PyObject *r = PySequence_GetItem(seq.ptr(), i);
    if (!r) raise_current();
    return nb::steal(r);
}

nb::tuple as_tuple(handle seq) {
    PyObject *r = PySequence_Tuple(seq.ptr());
    if (!r) raise_current();
    return nb::steal<nb::tuple>(r);
}

// from_polygons(poly, size, stroke, fill, **kwargs): one path of every polygon, closed
object from_polygons(object poly, object size, object stroke, object fill, nb::dict kwargs) {
    // Checked by hand because the function is registered with check_types off, and before drawsvg
    // is imported.
    check_argument_type(size, &PyTuple_Type, "size", "tuple");
    object Drawing = drawsvg("Drawing"_s), Path = drawsvg("Path"_s);
    nb::dict kw;
    kw["stroke"] = stroke;
    kw["fill"] = fill;
    for (auto [k, v] : kwargs) kw[k] = v;
    PyObject *made = PyObject_Call(Path.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!made) raise_current();
    object path = nb::steal(made);
    object polygons = nb::steal(PyObject_GetIter(object(attr(poly, "polygons"_s)).ptr()));
    if (!polygons.is_valid()) raise_current();
    // These are the Python slices [::2] and [1::2], which separate a flat coordinate sequence into
    // its x and y values. Each polygon must therefore support slicing.
    object evens = nb::steal(PySlice_New(nullptr, nullptr, nb::int_(2).ptr()));
    object odds = nb::steal(PySlice_New(nb::int_(1).ptr(), nullptr, nb::int_(2).ptr()));
    while (PyObject *raw = PyIter_Next(polygons.ptr())) {
        object p = nb::steal(raw);
        // Moves to the first point, which the loop below then visits again: [0, 0, 4, 0, 4, 3]
        // gives M 0,0, L 0,0, L 4,0, L 4,3 and Z. The repeated point adds a segment of no length.
        // An empty polygon raises IndexError here.
        path = path.attr("M"_s)(p[nb::int_(0)], p[nb::int_(1)]);
        object xs = p[evens], ys = p[odds];
        // zip stops at the shorter side, so an unpaired last x is ignored.
        object pairs = builtin("zip")(xs, ys);
        for (auto pair : pairs) path = path.attr("L"_s)(pair[nb::int_(0)], pair[nb::int_(1)]);
        path = call_method(path, "Z"_s);
    }
    // PyIter_Next returns null both at the end and on an error; only this check tells them apart.
    // Without it a failing iterator would yield an image with part of the polygons.
    if (PyErr_Occurred()) raise_current();
    object drawing = Drawing(*nb::borrow<nb::tuple>(size));
    drawing.attr("append"_s)(path);
    return make_linework(call_method(drawing, "as_svg"_s));
}

// ------------------------------------------------------- LineworkDraw ----

void init(object self, object im) {
    object drawing = new_drawing(im);
    nb::setattr(self, "im"_s, im);
    nb::setattr(self, "draw"_s, drawing);
}

void line(object self, object xy, object fill, object stroke, object width, object closed) {
    // Evaluated first, so an object whose truth test raises stops the call before anything is
    // drawn.
    int truth = PyObject_IsTrue(closed.ptr());
    if (truth < 0) raise_current();
    object Lines = drawsvg("Lines"_s);
    // points joined by list concatenation: each point must be a list
    object points = nb::list();
    object it = nb::steal(PyObject_GetIter(xy.ptr()));
    if (!it.is_valid()) raise_current();
    while (PyObject *p = PyIter_Next(it.ptr())) {
        object point = nb::steal(p);
        // Flattens the points one by one: [[0, 0], [5, 8]] grows to [0, 0, 5, 8], which then
        // become the positional arguments of Lines. A tuple as a point raises TypeError, since a
        // list adds only to a list.
        PyObject *joined = PyNumber_Add(points.ptr(), point.ptr());
        if (!joined) raise_current();
        points = nb::steal(joined);
    }
    if (PyErr_Occurred()) raise_current();
    add(self, call(Lines, as_tuple(points),
                   {{"close", truth ? True : False}, {"fill", fill}, {"stroke", stroke}, {"stroke_width", width}}));
}

// xy = [x0, y0, x1, y1]
void rectangle(object self, object xy, object fill, object stroke, object outline, object width) {
    object Rectangle = drawsvg("Rectangle"_s);
    object x0 = item(xy, 0), y0 = item(xy, 1), x1 = item(xy, 2), y1 = item(xy, 3);
    // drawsvg takes a corner and a size, not two corners: [10, 20, 40, 60] becomes x 10, y 20,
    // width 30, height 40. The corners are not reordered, so the first must hold the smaller
    // coordinates for the size to be positive.
    object w = nb::steal(PyNumber_Subtract(x1.ptr(), x0.ptr()));
    if (!w.is_valid()) raise_current();
    object h = nb::steal(PyNumber_Subtract(y1.ptr(), y0.ptr()));
    if (!h.is_valid()) raise_current();
    add(self, call(Rectangle, nb::make_tuple(x0, y0, w, h),
                   {{"stroke", stroke}, {"fill", fill}, {"outline", outline}, {"stroke_width", width}}));
}

void ellipse(object self, object xy, object fill, object stroke, object stroke_width) {
    object Ellipse = drawsvg("Ellipse"_s);
    // All of xy is spread into positional arguments, so its length has to match what the drawsvg
    // shape accepts.
    add(self, call(Ellipse, as_tuple(xy), {{"fill", fill}, {"stroke", stroke}, {"stroke_width", stroke_width}}));
}

void circle(object self, object xy, object fill, object stroke, object stroke_width) {
    object Circle = drawsvg("Circle"_s);
    add(self, call(Circle, as_tuple(xy), {{"fill", fill}, {"stroke", stroke}, {"stroke_width", stroke_width}}));
}

void polygon(object self, object xy, object fill, object stroke, object outline) {
    object Lines = drawsvg("Lines"_s);
    // Takes flat coordinates, unlike line, which takes a list of points, and is closed in every
    // case.
    add(self, call(Lines, as_tuple(xy), {{"close", True}, {"stroke", stroke}, {"fill", fill}, {"outline", outline}}));
}

// the pending drawing's shapes spliced in front of the image's first "</svg>"; a new drawing pending
void flush(object self) {
    object im = attr<"im">(self);
    object text = content_of(im);
    object end_tag = nb::str("</svg>");
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) raise_current();
    // Searches forward through the whole text and returns a position in code points, -1 when the
    // tag is absent and -2 on an error, hence the two separate checks.
    Py_ssize_t at = PyUnicode_Find(text.ptr(), end_tag.ptr(), 0, n, 1);
    if (at == -2) raise_current();
    if (at < 0) raise(PyExc_ValueError, "Cannot draw on an image whose text holds no </svg>");
    object document = call_method(attr<"draw">(self), "as_svg"_s);
    // as_svg renders a whole document; its outer tags must go, or the image would receive a second
    // document inside its own.
    std::string shapes = svg::strip_document_tags(utf8_view(document));
    // surrogatepass lets lone surrogates through, which strict UTF-8 decoding would refuse.
    object inserted = nb::steal(PyUnicode_DecodeUTF8(shapes.data(), static_cast<Py_ssize_t>(shapes.size()), "surrogatepass"));
    if (!inserted.is_valid()) raise_current();
    // For "<svg>A</svg>", at is 6 and n is 12: head is "<svg>A" and tail is "</svg>". The new
    // shapes land between them, after the earlier ones, and SVG paints later elements on top.
    object head = slice(text, 0, static_cast<size_t>(at));
    object tail = slice(text, static_cast<size_t>(at), static_cast<size_t>(n));
    object joined = nb::steal(PyUnicode_Concat(head.ptr(), inserted.ptr()));
    if (!joined.is_valid()) raise_current();
    object full = nb::steal(PyUnicode_Concat(joined.ptr(), tail.ptr()));
    if (!full.is_valid()) raise_current();
    // Made before either attribute is changed, so a failure up to here leaves both the image and
    // the pending drawing as they were.
    object fresh = new_drawing(im);
    nb::setattr(im, "svg_content"_s, full);
    // The old drawing still holds the shapes just inserted; kept in place, it would insert them
    // again at the next flush.
    nb::setattr(self, "draw"_s, fresh);
}

}  // namespace

void define_drawing(nb::module_ m) {
    def("from_polygons", "poly: Polygons, size: tuple, stroke=None, fill=None, **kwargs", from_polygons,
        {.doc = "A new image of one path holding a closed subpath per polygon of ``poly.polygons``\n"
                "(each a flat x0, y0, x1, y1, ... sequence), on a drawsvg canvas of ``size``;\n"
                "``stroke``, ``fill`` and ``kwargs`` go to the path.\n\n"
                "Raises TypeError when ``size`` is no tuple.",
         .check_types = false});
    Class("LineworkDraw")
        .doc("Draws shapes with drawsvg on a ``Linework`` in place: every call inserts its shape\n"
             "before the image's first ``</svg>``, over everything drawn before, and returns None.\n\n"
             "A call raises ValueError when the image's text holds no ``</svg>``.")
        .def("__init__", "self, im", init)
        .def("line", "self, xy, fill=None, stroke=None, width=0, closed=False", line,
             {.doc = "Lines through the points of ``xy`` (each a list [x, y]), closed back to the first with\n"
                     "``closed``."})
        .def("rectangle", "self, xy, fill=None, stroke=None, outline=None, width=1", rectangle,
             {.doc = "A rectangle between the corners ``xy`` = [x0, y0, x1, y1]."})
        .def("ellipse", "self, xy, fill=None, stroke=None, stroke_width=None", ellipse,
             {.doc = "An ellipse ``xy`` = [cx, cy, rx, ry]."})
        .def("circle", "self, xy, fill=None, stroke=None, stroke_width=None", circle,
             {.doc = "A circle ``xy`` = [cx, cy, r]."})
        .def("polygon", "self, xy, fill=None, stroke=None, outline=None", polygon,
             {.doc = "A closed polygon through the flat vertex list ``xy`` = [x0, y0, x1, y1, ...]."})
        .def("flush", "self", flush,
             {.doc = "Insert the shapes drawn since the last flush into the image's text and start an empty\n"
                     "drawing; every drawing call ends with it."})
        .build();
}

}  // namespace linework
