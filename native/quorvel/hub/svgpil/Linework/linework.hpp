// What the parts of the Linework module share: the edge between Python
// values and the SVG engine (texts, documents, parse errors, numbers).
#pragma once

#include <qv/qv.hpp>
#include <svg/svg.hpp>

namespace linework {

using namespace qv;

// Modules the drawing model works with, imported once when the module loads.
struct Imports {
    object ET, ParseError, Element, np, float64, frombuffer, identity, svgpathtools_name;
};
const Imports &imports();
void load_imports();

// UTF-8 view of a str (kept alive by the str itself).
std::string_view utf8_view(handle s);

// Run `f(units)` over the code units of a str (1, 2 or 4 bytes wide).
template <class F>
decltype(auto) with_units(handle s, F &&f) {
    PyObject *o = s.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) raise_current();
#endif
    const void *data = PyUnicode_DATA(o);
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(o));
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND:
            return f(std::basic_string_view<uint8_t>(static_cast<const uint8_t *>(data), n));
        case PyUnicode_2BYTE_KIND:
            return f(std::basic_string_view<uint16_t>(static_cast<const uint16_t *>(data), n));
        default:
            return f(std::basic_string_view<uint32_t>(static_cast<const uint32_t *>(data), n));
    }
}

// s[a:b] as an exact str
object slice(handle s, size_t a, size_t b);

// ElementTree.fromstring's verdict on the text: the document, or its
// ParseError (message, .code, .position) raised.
svg::Document parse_document(handle text, bool build = true);
// The same, shared and read-only (parsed texts are kept for a while).
std::shared_ptr<const svg::Document> read_document(handle text);
// Keep the document an operation has just written as `text`.
void remember(handle text, svg::Document doc);
// Linework of the serialised document, which is remembered for that text.
object image_of(svg::Document doc);
// What the kept documents hold: {"documents": count, "bytes": texts and
// documents together, "limit": the bound on those bytes}.
object kept_documents();

// Run engine code, turning its failures into the interpreter's exceptions.
[[noreturn]] void raise_engine(const svg::Error &e);
template <class F>
decltype(auto) engine(F &&f) {
    try {
        return f();
    } catch (const svg::Error &e) {
        raise_engine(e);
    }
}

// float(value) for an attribute value: text read as float() reads it, any
// other object through its own conversion.
double to_float(handle value);

// numpy float64 scalars of the given doubles, in order.
std::vector<object> float64s(const std::vector<double> &values);
// A fresh 3x3 float64 array of the matrix, and a matrix read from any 3x3 array-like.
object matrix_array(const svg::Matrix &m);
svg::Matrix matrix_of(handle array);

// The text form an f-string gives a value ("{}".format(value)).
std::string format_text(handle value);

inline const char *const SVG_NS = "http://www.w3.org/2000/svg";

// self.svg_content
inline object content_of(handle self) { return attr<"svg_content">(self); }
// Linework(text) of the module's own class
void set_linework_class(handle cls);
object make_linework(handle text);
// ElementTree's registered prefixes (uri, prefix), read at each call
std::vector<std::pair<std::string, std::string>> known_prefixes();
// ElementTree.tostring(root, encoding="unicode")
object tostring(const svg::Document &doc);

// Operations (ops.cpp): each returns a new image.
object apply_root_transform(handle self, handle transform);
object set_root_attr(handle self, const char *name, const std::string &value);
object imstyle(handle self, handle style);
object imresize(handle self, handle width, handle height);
object view(handle self, handle x, handle y, handle w, handle h);
object scale(handle self, double kw, handle kh, handle anchor);
object translate(handle self, double x, double y);
object rescale(handle self, handle k);
object set_size(handle self, handle width, handle height);
object retranslate(handle self);
object rotate(handle self, handle angle, handle anchor, handle expand);
object flip(handle self, handle anchor, bool horizontal);
object with_opacity(handle self, handle opacity);
object paste(handle self, handle other, handle anchor);
object join_unsafe(handle self, nb::tuple ims);
nb::list split_unsafe(handle self);
object pad(handle self, handle paddings);
object concat(handle im1, handle im2, handle direction, bool rescale_second);
object blend(handle im1, handle im2, double alpha);
object apply_fn_to_paths(handle self, handle fn);
object expand_stroke(handle self, double k);
object to_pil(handle self, handle scale_factor);
object to_base64(handle self);
void save(handle self, handle fp, handle format, nb::dict kwargs);

// Walks (walks.cpp): generator-like walks over ElementTree elements and over
// an image's top-level parts. define_walks makes their classes (kept off the module).
void define_walks(nb::module_ m);
object iterate_xml_recursive(object element, object depth);
object apply_xml_recursive(object element, object fn, object depth);
object iter_recursive(object self);

// Drawing (draw.cpp): LineworkDraw and from_polygons on the module.
void define_drawing(nb::module_ m);

}  // namespace linework
