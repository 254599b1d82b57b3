// The JSON writer: the text that the interpreter's `json.dumps` gives for a
// value after the web framework's encoder has made it JSON-ready, written in
// one pass over the Python objects.
//
// It writes exact dict (str keys, insertion order), list, tuple, str (and
// plain subclasses of str, int and float outside records), int of any size,
// float (the interpreter's repr), bool and None, and records (dataclass
// instances) as their dictionary form: `dataclasses.asdict` field order,
// nested records included. It declines everything else, and everything that
// the framework's encoder would change or refuse (a key that is not text, a
// key starting with "_sa", an Enum, a subclass instance that `asdict` would
// copy, a lone surrogate in a UTF-8 text, a non-finite float where it is not
// allowed, a cycle or a tree that encoder's recursion would not get through
// within the recursion limit): the
// caller then hands the value to its own encoder, which writes it, or fails,
// exactly as it always did.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace qv::json {

struct Style {
    // "," and ":" between items (the web framework's replies); else ", " and
    // ": " (the json module's defaults).
    bool compact = true;
    // Every character beyond ASCII as \uXXXX (astral ones as a surrogate
    // pair); else written as UTF-8, and a lone surrogate declines the value.
    bool ascii = false;
    // NaN, Infinity and -Infinity for the non-finite floats; else they decline.
    bool allow_nan = false;
    // A dict that code run by the walk (a record's attribute) changes while
    // it is written raises RuntimeError, as iterating its items does (the web
    // framework's encoder); else the value declines.
    bool live_items = true;
};

// The web framework's reply body: compact, UTF-8, no NaN.
inline constexpr Style REPLY{};
// The json module's defaults: spaced separators, ASCII, NaN allowed.
inline constexpr Style DUMPS{.compact = false, .ascii = true, .allow_nan = true, .live_items = false};

// Append the JSON text of `value` to `out`. Returns false when the value is
// declined (no Python error is set then; `out` holds a partial text). An
// ordinary exception raised by Python code met on the way (a failing
// attribute of a record) declines the value too, so that the caller's
// encoder meets it again; any other (KeyboardInterrupt, ...) is thrown as
// nb::python_error, and so is the RuntimeError of a dict changed while it is
// written (`Style::live_items`).
bool write(nanobind::handle value, std::string &out, const Style &style = REPLY);

// The JSON text of `value` as bytes, or an invalid object when it is declined.
nanobind::object dumps_bytes(nanobind::handle value, const Style &style = REPLY);
// The same as str.
nanobind::object dumps_str(nanobind::handle value, const Style &style = REPLY);

}  // namespace qv::json
