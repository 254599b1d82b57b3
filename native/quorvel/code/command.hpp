// Small helpers shared by the command-line modules (`quorvel._main`,
// `quorvel.code.web`, `quorvel.code.page`): they keep the module code close to
// the Python it stands for.
#pragma once

#include <qv/qv.hpp>

#include <utility>

namespace quorvel_cli {

using qv::handle;
using qv::object;
namespace nb = qv::nb;

using qv::getattr_or;
using qv::print;


inline bool equals(handle a, const char *text) { return a.equal(nb::str(text)); }

// hasattr(obj, name), with the same rule.
inline bool hasattr(handle obj, const char *name) {
    PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) qv::raise_current();
    PyErr_Clear();
    return false;
}

// sys.exit(status): raises SystemExit through the C++ frames.
[[noreturn]] inline void exit(int status) {
    qv::import("sys").attr("exit")(status);
    qv::raise(PyExc_SystemError, "sys.exit() returned");
}

// `module_name, attribute = text.split(":")`: a "module:attribute" reference.
// The unpacking is the interpreter's own, so a text with no ":" or with more
// than one fails with its usual ValueError. Neither part is checked further:
// the module part goes to the import system as it is.
inline std::pair<object, object> split_reference(handle text) {
    object parts = text.attr("split")(":");
    object pair = qv::eval("lambda parts: [(module, attribute) for module, attribute in [parts]][0]")(parts);
    return {pair[0], pair[1]};
}

}  // namespace quorvel_cli
