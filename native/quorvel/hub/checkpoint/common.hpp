// Small helpers shared by the checkpoint modules: Python expressions that the
// modules use often, named after what they stand for.
#pragma once

#include <qv/files.hpp>
#include <qv/qv.hpp>

namespace checkpoint {

using namespace qv;

// value if isinstance(value, str) else format(value, ""): a path as text
inline object text_of(handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return builtin("format")(value, "");
}

// A path that a program would take for an option ("-...") is refused.
inline void refuse_option_like(handle text, const char *what) {
    if (truth(text.attr("startswith"_s)("-")))
        raise(PyExc_ValueError, "%s %R starts with '-' and would be read as an option", what, text.ptr());
}

}  // namespace checkpoint
