// The SVG engine: an XML document model over expat, number text, transform
// and path geometry, and content bounds. Plain C++; it knows nothing of the
// interpreter, but it keeps the interpreter's rules where the drawing model
// relies on them: float text and float reading, whitespace, the verdicts and
// messages of ElementTree's expat set-up, and the arithmetic of the path
// library (complex numbers as the interpreter computes them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <numtext/numtext.hpp>

namespace svg {

// ------------------------------------------------------------------ errors --

// A failure that the caller turns into the interpreter's exception of `kind`.
struct Error {
    enum Kind {
        Value,         // ValueError(message)
        Index,         // IndexError(message)
        Type,          // TypeError(message)
        Attribute,     // AttributeError(message)
        ZeroDivision,  // ZeroDivisionError(message)
        Assertion,     // AssertionError() (message empty)
        Number,        // float(subject) refused: ValueError of the float conversion
        PathImplicit,  // path data starting with numbers; count = word position
        PathShort,     // command `subject` expects `expected` values, `count` remain
    };
    Kind kind;
    std::string message;
    std::string subject;
    long long expected = 0;
    long long count = 0;
};

// ----------------------------------------------------------------- numbers --

// The interpreter's repr() of a float: shortest round trip, "1.0", "1e-05",
// "1e+16", "inf", "-inf", "nan" (the numtext engine's).
using numtext::float_repr;

// Whitespace as str.isspace() and the \s of str patterns see it.
bool is_py_space(char32_t c);

// float(text) for text given as UTF-8. Whitespace around the number (any the
// interpreter strips) is skipped; the ASCII grammar of float() is read here
// (signs, underscores between digits, exponent, inf/infinity/nan in any case).
// Anything else goes to the slow reader, which by default throws
// Error{Number, subject = text}; a caller may install one that knows more
// (other decimal digits) or raises its own error.
double read_float(std::string_view text);
using SlowFloat = std::function<double(std::string_view)>;
void set_slow_float(SlowFloat reader);
// The ASCII part alone: nullopt when the text is not a plain ASCII number.
std::optional<double> read_float_ascii(std::string_view text);

// Strip / split at interpreter whitespace, for UTF-8 text.
std::string_view strip_py(std::string_view text);
std::vector<std::string_view> split_py(std::string_view text);

// -------------------------------------------------------------- documents --

constexpr uint32_t NONE = UINT32_MAX;

struct Attr {
    std::string_view name, value;
};

// One element: Clark-named tag ("{uri}local" when namespaced), attributes in
// document order (a range of Document::attrs), text and tail ("" where
// ElementTree has None), children as a linked list of node indices.
struct Element {
    std::string_view tag, text, tail;
    uint32_t attr_begin = 0, attr_count = 0;
    uint32_t first_child = NONE, last_child = NONE, next = NONE;
};

// A parsed document. Its texts live in blocks that copies share (a copy is
// cheap: the node and attribute tables and a list of block pointers); new
// texts of an edited copy go into blocks of its own.
class Document {
public:
    std::vector<Element> nodes;  // nodes[0] is the root; the order is document (pre-)order after parsing
    std::vector<Attr> attrs;

    Document() = default;
    Document(const Document &other);
    Document &operator=(const Document &other);
    Document(Document &&) = default;
    Document &operator=(Document &&) = default;

    const Element &root() const { return nodes[0]; }
    const std::string_view *get(const Element &e, std::string_view name) const {
        for (uint32_t i = e.attr_begin; i < e.attr_begin + e.attr_count; ++i)
            if (attrs[i].name == name) return &attrs[i].value;
        return nullptr;
    }
    std::vector<uint32_t> children(uint32_t id) const {
        std::vector<uint32_t> out;
        for (uint32_t c = nodes[id].first_child; c != NONE; c = nodes[c].next) out.push_back(c);
        return out;
    }
    size_t child_count(uint32_t id) const {
        size_t n = 0;
        for (uint32_t c = nodes[id].first_child; c != NONE; c = nodes[c].next) ++n;
        return n;
    }
    void add_child(uint32_t parent, uint32_t child);
    // A copy of `s` held by the document.
    std::string_view keep(std::string_view s);
    // base + s: grows `base` in place when it is the newest text held.
    std::string_view extend(std::string_view base, std::string_view s);

    // Bytes held: the node and attribute tables and the text blocks. Blocks
    // already in `counted` (shared with a document measured before) are not
    // counted again; those counted here are added to it.
    size_t memory_size(std::unordered_set<const void *> &counted) const;

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0, used = 0;
    };
    char *reserve(size_t n);
    std::vector<std::shared_ptr<Block>> blocks_;
    mutable bool own_last_ = false;  // blocks_.back() takes new texts (not shared with a copy)
};

// What ElementTree's parser reports: expat's message with the position, the
// error code and (line, column).
struct ParseError {
    std::string message;
    int code = 0;
    long long line = 0, column = 0;
};

struct ParseResult {
    std::optional<Document> doc;
    std::optional<ParseError> error;
};

// Parse UTF-8 text the way ElementTree.fromstring does for a str: expat with
// "}" as namespace separator, the encoding forced to UTF-8, internal entities
// expanded, comments and processing instructions dropped, any other entity
// reference refused as "undefined entity"; external entities are never read
// and expat's amplification guard stays on. With `build` false only the
// verdict and the root's attributes are kept.
ParseResult parse(std::string_view utf8, bool build = true);

// ElementTree.tostring(root, encoding="unicode"): short empty elements, the
// interpreter's escaping, namespace prefixes from `known` (uri -> prefix, as
// ElementTree's registry) or ns0, ns1... declared on the root, sorted by prefix.
std::string serialise(const Document &doc,
                      const std::vector<std::pair<std::string, std::string>> &known = {});
// The same for one element's subtree, followed by its tail, as
// ElementTree.tostring(element) writes it.
std::string serialise_element(const Document &doc, uint32_t node,
                              const std::vector<std::pair<std::string, std::string>> &known = {});

// ---------------------------------------------------------------- editing --

// Set an attribute of node `id`: an existing one keeps its place, a new one goes last.
void set_attr(Document &doc, uint32_t id, std::string_view name, std::string_view value);

// The root wrapping rule: when the root's only element child is a `g`, that
// group's attribute `name` is set (with `prepend`, to value + " " + old,
// stripped); otherwise every child moves, with its tail, into a new `g`
// carrying name=value, which becomes the root's only child.
void wrap_root(Document &doc, std::string_view name, const std::string &value, bool prepend);

// --------------------------------------------------------------- geometry --

// 3x3 matrix acting on column vectors [x, y, 1], row-major.
using Matrix = std::array<double, 9>;
constexpr Matrix identity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }
Matrix multiply(const Matrix &a, const Matrix &b);

// The transform grammar of the drawing model: commands are the matches of
// ([a-zA-Z]+)\(([^)]+)\); translate, scale, rotate and matrix.
Matrix parse_transform(std::string_view text);

struct Point {
    double x, y;
};
inline Point apply(const Matrix &m, double x, double y) {
    return {m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
}

// The start of every segment of the path data, then the end of the last one,
// read with the path library's grammar and arithmetic. No segment: no point.
std::vector<Point> path_points(std::string_view d);

// Characteristic points of every rect, circle and path below `node`, mapped
// through the transforms from `node` down (pre-order).
std::vector<Point> extreme_points(const Document &doc, uint32_t node = 0,
                                  const Matrix &parent = identity());

// ----------------------------------------------------------- text surgery --
// Scanners for the regular expressions of the drawing model, on code units
// of any width (the interpreter's str storage); results are index ranges.

struct Span {
    size_t begin, end;
};

// First match of <\?xml[^>]+>\n? at or after `from`.
template <class C>
std::optional<Span> find_declaration(std::basic_string_view<C> s, size_t from = 0);
// First match of \sxmlns="[^"]+"
template <class C>
std::optional<Span> find_default_ns(std::basic_string_view<C> s);
// Every match of <\?xml[^>]+\?>, left to right, not overlapping.
template <class C>
std::vector<Span> find_declarations_closed(std::basic_string_view<C> s);
// <svg[^>]*> at position `at` (end of the match), if it matches there.
template <class C>
std::optional<size_t> match_svg_open(std::basic_string_view<C> s, size_t at);
// Whether <svg[^>]+xmlns= matches anywhere.
template <class C>
bool has_root_ns(std::basic_string_view<C> s);
// A drawing's document reduced to its shapes: every match of <.xml.*>,
// then of <svg[^>]*>, then of </svg.*> removed ("." stops at a line feed).
std::string strip_document_tags(std::string_view utf8);

// Span of s.strip() (interpreter whitespace).
template <class C>
Span strip_span(std::basic_string_view<C> s);

}  // namespace svg
