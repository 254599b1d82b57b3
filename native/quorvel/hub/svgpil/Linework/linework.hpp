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

}  // namespace linework
