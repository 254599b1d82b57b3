"""The native modules read, set and call attributes one way each (the runtime
README, "Attributes and method calls"): ``attr<"x">(self)`` for what ``self``
holds in its own class's methods, ``attr(o, "x"_s)`` for every other read,
``getattr_or(o, "x"_s, default)`` and ``qv::hasattr(o, "x"_s)`` where it may be
missing, ``call_method(o, "x"_s)`` for a call without arguments,
``o.attr("x"_s)(args...)`` for a call with them, ``nb::setattr(o, "x"_s, v)``
to set. A scan of the sources keeps it so; comments and raw string literals
(Python source kept in C++) are not code and are left out."""

import pathlib
import re

import pytest

NATIVE = pathlib.Path(__file__).resolve().parent.parent / "native"


def code_of(text):
    """``text`` with its comments and raw string literals blanked, every
    other character (newlines included) where it was."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif (raw := re.match(r'R"([^(\s]*)\(', text[i:i + 20])) and not (text[i - 1:i].isalnum() or
                                                                          text[i - 1:i] == "_"):
            end = text.find(")" + raw.group(1) + '"', i)
            j = n if end < 0 else end + len(raw.group(1)) + 2
        elif text[i] in "\"'":
            j = i + 1
            while j < n and text[j] != text[i]:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
            continue
        else:
            out.append(text[i])
            i += 1
            continue
        out.append(re.sub(r"[^\n]", " ", text[i:j]))
        i = j
    return "".join(out)


_ARGS = r"(?:[^()]|\((?:[^()]|\([^()]*\))*\))*"  # an argument list, two levels of parentheses deep
RULES = {
    "C text name": (r'\.attr\(\s*(?:"[^"]*"|[^()"]*\?\s*"[^"]*"\s*:\s*"[^"]*")\s*\)',
                    'nanobind\'s .attr("x") makes a new str on every call: "x"_s'),
    "generic read or set": (r'\.attr\(\s*(?:"[^"]*"_s|[A-Za-z_][\w:]*)\s*\)(?!\s*\()',
                            'a read is attr(o, "x"_s), a write nb::setattr(o, "x"_s, value)'),
    "generic call without arguments": (r"\.attr\([^()]*\)\s*\(\s*\)",
                                       'a call without arguments is call_method(o, "x"_s)'),
    "bound method made": (r"(?<![\w.>])attr\(" + _ARGS + r"\)\s*\(",
                          'attr(o, "x"_s)(...) makes a bound method first: o.attr("x"_s)(...), or call_method()'),
    "own field read generically": (r'(?<![\w.>])attr\(\s*self\s*,\s*"',
                                   'self\'s own fields are read as attr<"x">(self)'),
    "errors swallowed": (r"\bnb::(?:getattr|hasattr)\(|\bPyObject_HasAttr\b",
                         "nanobind's getattr with a default and hasattr, and the C API's hasattr, hide "
                         "every error: attr(), getattr_or() or qv::hasattr()"),
    "C text name (C API)": (r"\bPyObject_(?:Get|Set|Has)AttrString\b",
                            'the C API with C text makes a new str on every call: "x"_s'),
    "C text name (runtime)": (r'\b(?:nb::setattr|getattr_or|hasattr)\('
                              r'\s*[^,"()]*(?:\([^()]*\))?[^,"()]*,\s*"[^"]*"\s*[,)]',
                              'names are interned: "x"_s'),
    "nanobind's _s": (r"\busing\s+namespace\s+(?:nb|nanobind)::literals\b",
                      'g++ then resolves "x"_s to nanobind\'s operator, a new str each time: '
                      'take only using nb::literals::operator""_a'),
    "_s in a static's initialising lambda": (
        r'(?s)\bstatic\b[^;{}]*=\s*\[[^\]]*\]\s*(?:\([^()]*\)\s*)?\{(?:(?!\}\s*\(\s*\)\s*;).)*?"[^"\n]*"_s\b',
        'clang 14 crashes constant-evaluating a literal operator template there: name<"x">()'),
}


def violations(text):
    code = code_of(text)
    for rule, (pattern, _) in RULES.items():
        for m in re.finditer(pattern, code):
            yield rule, code.count("\n", 0, m.start()) + 1, m.group(0)


@pytest.mark.parametrize(
    "snippet, rules",
    [
        ('o.attr("x")', {"C text name"}),
        ('o.attr(post ? "a" : "b")', {"C text name"}),
        ('object v = o.attr("x"_s);', {"generic read or set"}),
        ('m.attr(name) = v;', {"generic read or set"}),
        ('o.attr("x"_s)();', {"generic call without arguments"}),
        ('attr(o, "x"_s)(a, b);', {"bound method made"}),
        ('attr(import("os"), "getcwd"_s)();', {"bound method made"}),
        ('return attr(self, "child"_s);', {"own field read generically"}),
        ('nb::getattr(o, "x", None)', {"errors swallowed"}),
        ('PyObject_HasAttr(o.ptr(), "x"_s.ptr())', {"errors swallowed"}),
        ('getattr_or(page, "fields", None)', {"C text name (runtime)"}),
        ('nb::setattr(m, "Json", t)', {"C text name (runtime)"}),
        ("using namespace nb::literals;", {"nanobind's _s"}),
        ('static T *t = [] {\n  auto *t = new T();\n  t->f = attr(m, "f"_s);\n  return t;\n}();',
         {"_s in a static's initialising lambda"}),
        # the forms the rule asks for
        ('o.attr("x"_s)(a); attr<"child">(self)(a); nb::setattr(self, "x"_s, v);', set()),
        ('call_method(attr(o, "x"_s), "y"_s); getattr_or(o, "x"_s, None); attr(o, name);', set()),
        ('cls.attr("name", value); o.attr(kind)(cause); using nb::literals::operator""_a;', set()),
        ('static T *t = [] { return new T(attr(m, name<"f">())); }(); static object o = attr(m, "f"_s);\n'
         'auto l = [] { return "f"_s; };', set()),
        # comments and Python source in raw strings are not code
        ('// o.attr("x")\n/* attr(self, "x"_s) */ R"py(o.attr("x")())py"', set()),
        ("""c == '"' ? o.attr("x"_s)(a) : b""", set()),
    ],
)
def test_the_scan_finds_each_form(snippet, rules):
    assert {rule for rule, _, _ in violations(snippet)} == rules


@pytest.mark.parametrize("rule", RULES)
def test_native_sources_follow_the_rule(rule):
    sources = sorted(p for p in NATIVE.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
    assert len(sources) > 50
    found = [f"{p.relative_to(NATIVE)}:{line}: {text}"
             for p in sources for r, line, text in violations(p.read_text()) if r == rule]
    assert not found, RULES[rule][1] + "\n" + "\n".join(found)
