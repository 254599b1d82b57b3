// The SVG engine's core: number text and reading, transforms, path points,
// XML verdicts and serialising, text scanners.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "svg/svg.hpp"

using namespace svg;

namespace {

// Comparing bits tells -0.0 from 0.0, which == takes as equal; the copy through memcpy avoids
// reading a double through a pointer of another type.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Returns a copy of the Error that `f` throws. If it throws none, the failure is recorded without
// ending the test, and the caller goes on with an empty Value error; exceptions of other types
// pass through.
template <class F>
Error error_of(F f) {
    try {
        f();
    } catch (const Error &e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return Error{Error::Value, ""};
}

}  // namespace

// The notation changes at both ends of the range: 1e-4 is still written out as 0.0001 but 1e-05
// takes an exponent of at least two digits, and 1e16 takes one too. Comparing text also lets NaN
// be checked, which equals nothing as a number.
TEST(Numbers, ReprTable) {
    struct Case {
        double v;
        const char *text;
    } cases[] = {{2.0, "2.0"},       {100.0, "100.0"},       {-0.0, "-0.0"},    {0.1, "0.1"},
                 {1e-05, "1e-05"},   {1e16, "1e+16"},        {1e-4, "0.0001"},  {123456789012345.6, "123456789012345.6"},
                 {-7.105427357601002e-15, "-7.105427357601002e-15"},            {1.5e300, "1.5e+300"},
                 {INFINITY, "inf"},  {-INFINITY, "-inf"},    {NAN, "nan"},      {5e-324, "5e-324"}};
    for (auto &c : cases) EXPECT_EQ(float_repr(c.v), c.text) << c.text;
}

// Pairs "<hex bits> <repr>" written by the interpreter (scripts/test makes
// 10^5 of them from random doubles).
TEST(Numbers, ReprAgainstInterpreter) {
    const char *path = std::getenv("QV_FLOAT_CASES");
    if (!path) GTEST_SKIP() << "QV_FLOAT_CASES not set";
    std::ifstream in(path);
    ASSERT_TRUE(in.good());
    std::string hex, text;
    size_t n = 0;
    while (in >> hex >> text) {
        uint64_t b = std::stoull(hex, nullptr, 16);
        double v;
        std::memcpy(&v, &b, sizeof v);
        ASSERT_EQ(float_repr(v), text) << hex;
        auto back = read_float_ascii(text);
        // Reading the text back must give the very same bits. NaN is excused, since the text "nan"
        // does not say which of its many bit patterns it came from.
        ASSERT_TRUE(back && (bits(*back) == b || std::isnan(v))) << text;
        ++n;
    }
    // The loop ends quietly at the first pair it cannot read, so without this an empty or cut-off
    // file would pass.
    EXPECT_GE(n, 1000u);
}

// Values out of range are not errors: 1e400 reads as infinity and -1e-400 as -0.0. Blanks around
// the number may be Unicode ones, here U+00A0 and U+2003. An underscore is taken only between two
// digits.
TEST(Numbers, ReadFloat) {
    struct Case {
        const char *text;
        double v;
    } ok[] = {{"1e3", 1000}, {"+2", 2}, {".5", 0.5}, {" 7 ", 7}, {"1_000.5", 1000.5}, {"5.", 5},
              {"-Infinity", -INFINITY}, {"INF", INFINITY}, {"1e400", INFINITY}, {"-1e-400", -0.0},
              {"\xc2\xa0" "3\xe2\x80\x83", 3}};
    for (auto &c : ok) {
        double v = read_float(c.text);
        // Bits, because == would accept 0.0 where -0.0 is due.
        EXPECT_EQ(bits(v), bits(c.v)) << c.text;
    }
    EXPECT_TRUE(std::isnan(read_float("nan")));
    for (const char *bad : {"10px", "45deg", "1-2", "", "1__0", "_1", "1_", "e5", ".", "1e", "--1", "0x10"}) {
        Error e = error_of([&] { read_float(bad); });
        EXPECT_EQ(e.kind, Error::Number) << bad;
        // The error carries the text as it was given, for the caller's message.
        EXPECT_EQ(e.subject, bad);
    }
}

// The command written last reaches the point first: with "translate(10,20) scale(2)" the point (1,
// 1) becomes (2, 2), then (12, 22), and in the other order (11, 21), then (22, 42). A surplus
// number of scale() is ignored, and a name with a blank before its parenthesis, or a rotate() with
// no numbers, leaves the point as it was without an error.
TEST(Transforms, Commands) {
    auto map = [](const char *t, double x, double y) { return apply(parse_transform(t), x, y); };
    struct Case {
        const char *text;
        double x, y, ex, ey;
    } cases[] = {
        {"", 3, 4, 3, 4},
        {"   ", 3, 4, 3, 4},
        {"translate(10)", 1, 1, 11, 1},
        {"translate(10,20) scale(2)", 1, 1, 12, 22},
        {"scale(2) translate(10,20)", 1, 1, 22, 42},
        {"scale(2 3 4)", 1, 1, 2, 3},
        {"scale(2)", 1, 1, 2, 2},
        {"matrix(1 0 0 1 5 5)", 0, 0, 5, 5},
        {"translate (10,20)", 1, 1, 1, 1},
        {"rotate()", 1, 1, 1, 1},
        {"translate(10 ,20)", 0, 0, 10, 20},
        {"translate(1e1,+2)", 0, 0, 10, 2},
    };
    for (auto &c : cases) {
        Point p = map(c.text, c.x, c.y);
        EXPECT_EQ(p.x, c.ex) << c.text;
        EXPECT_EQ(p.y, c.ey) << c.text;
    }
    Point r = map("rotate(90)", 1, 0);
    // The cosine of 90 degrees comes out as this tiny number in doubles; the exact comparison
    // fails if the result is rounded to 0.
    EXPECT_EQ(r.x, 6.123233995736766e-17);
    EXPECT_EQ(r.y, 1.0);
    // The centre of a rotation maps to itself, here only within rounding.
    Point about = map("rotate(90 10 10)", 10, 10);
    EXPECT_NEAR(about.x, 10, 1e-12);
    EXPECT_NEAR(about.y, 10, 1e-12);
    // A single number after the angle is not taken as a centre: turning about (10, 0) would move
    // the origin to (10, -10).
    Point origin = map("rotate(90 10)", 0, 0);
    EXPECT_EQ(origin.x, 0);
    EXPECT_EQ(origin.y, 0);
}

// Command names are matched with their case, so Rotate is unknown, and a good command in front
// does not hide a bad one after it. Too few and too many numbers for matrix() have messages of
// their own, and only the first names the count it got.
TEST(Transforms, Errors) {
    struct Case {
        const char *text;
        Error::Kind kind;
        const char *message;
    } cases[] = {
        {"skewX(30)", Error::Value, "Unsupported transform command: skewX"},
        {"Rotate(30)", Error::Value, "Unsupported transform command: Rotate"},
        {"translate(5,5)foo(1)", Error::Value, "Unsupported transform command: foo"},
        {"matrix(1,0,0,1)", Error::Value, "not enough values to unpack (expected 6, got 4)"},
        {"matrix(1,0,0,1,0,0,0)", Error::Value, "too many values to unpack (expected 6)"},
        {"scale( , )", Error::Index, "list index out of range"},
        {"translate(10px)", Error::Number, ""},
        {"rotate(45deg)", Error::Number, ""},
    };
    for (auto &c : cases) {
        Error e = error_of([&] { parse_transform(c.text); });
        EXPECT_EQ(e.kind, c.kind) << c.text;
        // An empty message in the table means that only the kind is checked.
        if (*c.message) EXPECT_EQ(e.message, c.message) << c.text;
    }
}

// The points expected are the start of each drawn segment and then the end of the last, so a lone
// moveto gives none. Numbers may touch: "0-1.5.5e1 2" splits into 0, -1.5, 5 and 2, as a sign or a
// second dot begins a new number. Further pairs after a moveto draw lines.
TEST(Paths, Points) {
    struct Case {
        const char *d;
        std::vector<Point> points;
    } cases[] = {
        {"M0,0 L10,0 L10,10", {{0, 0}, {10, 0}, {10, 10}}},
        {"", {}},
        {"   ", {}},
        {"M5,5", {}},
        {"M0 0 h10 v10 H0 z", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}},
        // a new subpath: the end of the first one is not a point
        {"M0 0 L1 1 M5 5 L6 6", {{0, 0}, {5, 5}, {6, 6}}},
        {"M0 0 Q5 10 10 0 T20 0", {{0, 0}, {10, 0}, {20, 0}}},
        {"M0 0 C0 5 5 5 5 0 S10 -5 10 0", {{0, 0}, {5, 0}, {10, 0}}},
        {"m1 1 l1 1 2 2", {{1, 1}, {2, 2}, {4, 4}}},
        {"M0,0 1,1", {{0, 0}, {1, 1}}},
        {"M0-1.5.5e1 2", {{0, -1.5}, {5, 2}}},
        {"M0 0 A10 10 0 0 1 20 0", {{0, 0}, {20, 0}}},
        {"M0 0 A0 10 0 0 1 20 0", {{0, 0}, {20, 0}}},
    };
    for (auto &c : cases) {
        auto pts = path_points(c.d);
        // Stops the test here on a mismatch, since the loop below indexes the expected points by
        // the position in `pts`.
        ASSERT_EQ(pts.size(), c.points.size()) << c.d;
        for (size_t i = 0; i < pts.size(); ++i) {
            EXPECT_NEAR(pts[i].x, c.points[i].x, 1e-12) << c.d << " #" << i;
            EXPECT_NEAR(pts[i].y, c.points[i].y, 1e-12) << c.d << " #" << i;
        }
    }
    // the arc's points come from its centre parameterisation (not copied)
    auto arc = path_points("M0 0 A10 10 0 0 1 20 0");
    EXPECT_EQ(arc[0].x, 0.0);
    EXPECT_EQ(arc[1].x, 20.0);
    // flags need no separator in arcs
    EXPECT_EQ(path_points("M0 0 a10 10 0 0110 0").size(), 2u);
}

TEST(Paths, Errors) {
    // Numbers that no command precedes are refused, and so are numbers after a close, which cannot
    // be repeated implicitly the way a lineto can.
    Error implicit = error_of([] { path_points("10 10 L 5 5"); });
    EXPECT_EQ(implicit.kind, Error::PathImplicit);
    EXPECT_EQ(implicit.count, 0);
    Error after_close = error_of([] { path_points("M0 0 L1 1 Z 5 5"); });
    EXPECT_EQ(after_close.kind, Error::PathImplicit);
    Error shortage = error_of([] { path_points("M 0 0 L"); });
    // A lineto needs two numbers; the error reports the command, what it needs and how many it
    // found.
    EXPECT_EQ(shortage.kind, Error::PathShort);
    EXPECT_EQ(shortage.subject, "L");
    EXPECT_EQ(shortage.expected, 2);
    EXPECT_EQ(shortage.count, 0);
    // a command letter where a number is due
    Error letter = error_of([] { path_points("M0 L5,5"); });
    EXPECT_EQ(letter.kind, Error::Number);
    EXPECT_EQ(letter.subject, "L");
    // The arc ends at (1, 1), where it starts, which is an error of its own kind and not an empty
    // segment.
    Error closed_arc = error_of([] { path_points("M1 1 A5 5 0 0 1 1 1"); });
    EXPECT_EQ(closed_arc.kind, Error::Assertion);
}

TEST(Paths, CloseBeforeAnyMoveto) {
    // The close leaves the current point undefined: what needs it fails as
    // the interpreter would, the closing segment itself only once the whole
    // text is read, so a later error of the text comes first.
    struct Case {
        const char *d;
        Error::Kind kind;
        const char *message;
    } cases[] = {
        {"z", Error::Type, "unsupported operand type(s) for -: 'NoneType' and 'complex'"},
        {"L1 2 Z M3 4 L5 6", Error::Type, "unsupported operand type(s) for -: 'NoneType' and 'complex'"},
        {"z L1 2 Q", Error::PathShort, ""},
        {"z 1 2", Error::PathImplicit, ""},
        {"z A1 1 0 0 0 L 5", Error::Number, ""},
        {"z m1 2", Error::Type, "unsupported operand type(s) for +=: 'NoneType' and 'complex'"},
        {"z l1 2", Error::Type, "unsupported operand type(s) for +=: 'complex' and 'NoneType'"},
        {"z c1 2 3 4 5 6", Error::Type, "unsupported operand type(s) for +=: 'complex' and 'NoneType'"},
        {"z H1", Error::Attribute, "'NoneType' object has no attribute 'imag'"},
        {"z H M", Error::Number, ""},  // H reads its number first, V the point first
        {"z V M", Error::Attribute, "'NoneType' object has no attribute 'real'"},
        {"z T1 2 3 4", Error::Type, "unsupported operand type(s) for -: 'complex' and 'NoneType'"},
        {"z A1 1 0 0 0 5 5 L 1", Error::Type, "unsupported operand type(s) for -: 'NoneType' and 'complex'"},
        {"z A0 1 0 0 0 5 5 L 1", Error::PathShort, ""},
        {"z z M1 2 L3 4 z", Error::Type, "unsupported operand type(s) for -: 'NoneType' and 'complex'"},
    };
    // Relative commands need the point at once, so "z l1 2" fails there, while "z L1 2 Q" gets as
    // far as the shortage after Q. The two arcs differ likewise: with radii 1 and 1 the missing
    // start fails before "L 1" is read, but with a zero radius the arc does not need it yet, and
    // the shortage is reported instead.
    for (auto &c : cases) {
        Error e = error_of([&] { path_points(c.d); });
        EXPECT_EQ(e.kind, c.kind) << c.d;
        // The operand order in the message tells which side was undefined: `m` adds to the missing
        // point, `l` adds the missing point to its number.
        if (*c.message) EXPECT_EQ(e.message, c.message) << c.d;
    }
}

// Codes are Expat's error numbers, and columns count from 0: in "<svg><g></svg>" column 10 is the
// name after "</". An external entity is reported as undefined even where the document declares
// it, and with a DOCTYPE present the message also names the entity.
TEST(Xml, Verdicts) {
    struct Case {
        const char *text;
        int code;  // 0: well-formed
        const char *message;
    } cases[] = {
        {"<svg/>", 0, ""},
        {"<svg><g></svg>", 7, "mismatched tag: line 1, column 10"},
        {"", 3, "no element found: line 1, column 0"},
        {"<svg>&nbsp;</svg>", 11, "undefined entity: line 1, column 5"},
        {"<svg a='1' a='2'/>", 8, "duplicate attribute: line 1, column 11"},
        {"<svg><x:g/></svg>", 27, "unbound prefix: line 1, column 5"},
        {"<svg/><svg/>", 9, "junk after document element: line 1, column 6"},
        {"<!DOCTYPE svg [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><svg>&e;</svg>", 11,
         "undefined entity &e;: line 1, column 61"},
        {"<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd'>"
         "<svg>&ext;</svg>",
         11, "undefined entity &ext;: line 1, column 103"},
    };
    for (auto &c : cases) {
        ParseResult r = parse(c.text);
        // A well-formed text is done here, as it has no error to look into.
        if (c.code == 0) {
            EXPECT_TRUE(r.doc.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(r.error.has_value()) << c.text;
        EXPECT_EQ(r.error->code, c.code) << c.text;
        EXPECT_EQ(r.error->message, c.message) << c.text;
    }
}

// Each of the eight entities b to i repeats the one before it ten times, so &i; would grow from
// the 10 characters of `a` to 10^9, out of a document of a few hundred bytes.
TEST(Xml, AmplificationGuardStaysOn) {
    std::string doc = "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    const char *prev = "a";
    std::string names[] = {"b", "c", "d", "e", "f", "g", "h", "i"};
    for (auto &n : names) {
        doc += "<!ENTITY " + n + " \"";
        for (int i = 0; i < 10; ++i) doc += std::string("&") + prev + ";";
        doc += "\">";
        // The pointer stays valid into the next round because `n` refers to the array's own
        // string; a copy made for each round would leave it dangling.
        prev = n.c_str();
    }
    doc += "]><l>&i;</l>";
    ParseResult r = parse(doc);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code, 43);  // XML_ERROR_AMPLIFICATION_LIMIT_BREACH
}

TEST(Xml, TreeAndSerialising) {
    const char *text =
        "<?xml version='1.0'?><!-- c --><svg xmlns:x='urn:x' w='1'>a<!-- d --><g x:k='&lt;\"&#10;'>b</g>tail<?pi x?>"
        "<path d=\"M0 0\"></path><![CDATA[<&>]]></svg>";
    ParseResult r = parse(text);
    ASSERT_TRUE(r.doc);
    const Document &d = *r.doc;
    EXPECT_EQ(d.root().tag, "svg");
    // Comments and processing instructions leave no node behind, and the text next to them stays
    // with the element before it or the parent.
    EXPECT_EQ(d.root().text, "a");
    // Elements are addressed by their index in `nodes`; the root is 0.
    auto kids = d.children(0);
    ASSERT_EQ(kids.size(), 2u);
    const Element &g = d.nodes[kids[0]];
    EXPECT_EQ(d.attrs[g.attr_begin].name, "{urn:x}k");
    EXPECT_EQ(g.text, "b");
    EXPECT_EQ(g.tail, "tail");
    // The CDATA section follows the path element, so its content becomes that element's tail, as
    // plain characters that have to be escaped again on writing.
    EXPECT_EQ(d.nodes[kids[1]].tail, "<&>");
    // Prefixes are not kept from the source: `x` comes out as the generated ns0, declared on the
    // root. A newline in an attribute is written as a reference, since a literal one would be read
    // back as a blank.
    EXPECT_EQ(serialise(d), "<svg xmlns:ns0=\"urn:x\" w=\"1\">a<g ns0:k=\"&lt;&quot;&#10;\">b</g>tail"
                            "<path d=\"M0 0\" />&lt;&amp;&gt;</svg>");
    // The map passed in picks the prefix for a namespace in place of a generated one.
    EXPECT_EQ(serialise(*parse("<svg xmlns:x='urn:x' x:a='1'/>").doc, {{"urn:x", "ex"}}),
              "<svg xmlns:ex=\"urn:x\" ex:a=\"1\" />");
    // A default namespace also comes out as a prefix, on every element in it, while xml: is used
    // without a declaration.
    EXPECT_EQ(serialise(*parse("<svg xmlns='urn:s' xml:space='p'><g/></svg>").doc,
                        {{"http://www.w3.org/XML/1998/namespace", "xml"}}),
              "<ns0:svg xmlns:ns0=\"urn:s\" xml:space=\"p\"><ns0:g /></ns0:svg>");
}

TEST(Xml, EditsOfACopyLeaveTheOriginal) {
    Document a = *parse("<svg a='1'>t<rect/><circle/></svg>").doc;
    Document b = a;
    set_attr(b, 0, "a", "2");
    set_attr(b, 0, "z", "3");
    wrap_root(b, "transform", "scale(2)", true);
    // Wrapping again adds no second <g>: the new value goes in front of the one already there, and
    // the blank that it began with is gone. The root's own text stays outside the group.
    wrap_root(b, "transform", " translate(1) ", true);
    EXPECT_EQ(serialise(a), "<svg a=\"1\">t<rect /><circle /></svg>");
    EXPECT_EQ(serialise(b), "<svg a=\"2\" z=\"3\">t<g transform=\"translate(1)  scale(2)\"><rect /><circle /></g></svg>");
    // text grown in place in one document does not reach its copy
    Document c = a;
    // extend() returns the grown text, which must be stored back in the node.
    c.nodes[0].text = c.extend(c.nodes[0].text, "more");
    EXPECT_EQ(a.nodes[0].text, "t");
    EXPECT_EQ(c.nodes[0].text, "tmore");
}

// The set remembers the blocks already counted, so passing the same one for several documents
// counts what they share once.
TEST(Xml, MemoryOfACopyCountsSharedTextsOnce) {
    std::string text = "<svg a='" + std::string(3 << 20, 'x') + "'><rect/></svg>";
    Document a = *parse(text).doc;
    std::unordered_set<const void *> counted;
    EXPECT_GT(a.memory_size(counted), 3u << 20);
    // the copy shares the long text: only its tables and the block of its new text count
    Document b = a;
    set_attr(b, 0, "b", "1");
    // `counted` already holds the blocks of `a`, so the 3 MiB attribute adds nothing here.
    size_t more = b.memory_size(counted);
    EXPECT_LT(more, 3u << 20);
    std::unordered_set<const void *> fresh;
    // With a new set the same document counts in full, the shared text included.
    EXPECT_GT(b.memory_size(fresh), more + (3u << 20));
}

// At 200000 levels, parsing, writing or walking the tree with a call per level would risk running
// out of stack.
TEST(Xml, DeepNestingNeedsNoStack) {
    std::string doc;
    for (int i = 0; i < 200000; ++i) doc += "<g>";
    doc += "<rect width='2' height='3'/>";
    for (int i = 0; i < 200000; ++i) doc += "</g>";
    ParseResult r = parse(doc);
    ASSERT_TRUE(r.doc);
    // <rect width="2" height="3" />: double quotes and a blank before "/>"
    EXPECT_EQ(serialise(*r.doc).size(), doc.size() + 1);
    EXPECT_EQ(extreme_points(*r.doc).size(), 4u);
}

TEST(Text, Scanners) {
    using SV = std::string_view;
    auto decl = find_declaration(SV("a<?xml v?>\nb"));
    ASSERT_TRUE(decl);
    EXPECT_EQ(decl->begin, 1u);
    // The span takes in the newline after the declaration: 1 + 9 characters + 1 = 11.
    EXPECT_EQ(decl->end, 11u);
    EXPECT_FALSE(find_declaration(SV("<?xml>")));
    EXPECT_FALSE(find_declaration(SV("<?xml x")));
    auto ns = find_default_ns(SV("<svg\txmlns=\"u\" xmlns=\"v\">"));
    ASSERT_TRUE(ns);
    // The blank before the attribute belongs to the span, here the tab at 4, and the first of two
    // declarations is taken.
    EXPECT_EQ(ns->begin, 4u);
    EXPECT_EQ(ns->end, 14u);
    // Neither a single-quoted declaration nor one on a nested element counts.
    EXPECT_FALSE(find_default_ns(SV("<svg xmlns='u'><g xmlns=\"\"/>")));
    // The middle one has nothing after its name and is passed over.
    EXPECT_EQ(find_declarations_closed(SV("<?xml a?><?xml?><?xml b?>")).size(), 2u);
    EXPECT_EQ(match_svg_open(SV("<svg a>x"), 0), 7u);
    // The match has to start at the given position; a later <svg> is not searched for.
    EXPECT_FALSE(match_svg_open(SV("<g><svg>"), 0));
    EXPECT_TRUE(has_root_ns(SV("<svg\n xmlns=\"u\">")));
    EXPECT_TRUE(has_root_ns(SV("<svg><svg xmlns=\"u\">")));  // a nested one counts too
    // A blank must separate the tag name from the attribute.
    EXPECT_FALSE(has_root_ns(SV("<svgxmlns=")));
    std::u32string wide = U"\u3000 x\u2028";
    // Positions count units of the view, not bytes: the two blanks in front put x at 2, and the
    // line separator after it is stripped as well.
    auto s = strip_span(std::basic_string_view<uint32_t>(reinterpret_cast<const uint32_t *>(wide.data()), wide.size()));
    EXPECT_EQ(s.begin, 2u);
    EXPECT_EQ(s.end, 3u);
}
