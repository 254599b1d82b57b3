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
using namespace qv::literals;

using qv::getattr_or;
using qv::print;


inline bool equals(handle a, const char *text) { return a.equal(nb::str(text)); }

// A global of the module whose code runs, looked up when it is used as
// Python code looks up its globals, so that a function or handler replaced
// on the module takes effect.
inline object global(handle name) { return qv::attr(qv::this_module(), name); }

// sys.exit(status): raises SystemExit through the C++ frames.
[[noreturn]] inline void exit(int status) {
    qv::import("sys").attr("exit"_s)(status);
    qv::raise(PyExc_SystemError, "sys.exit() returned");
}

// `module_name, attribute = text.split(":")`: a "module:attribute" reference.
// A text with no ":" or with more than one fails with the interpreter's own
// unpacking error. Neither part is checked further: the module part goes to
// the import system as it is.
inline std::pair<object, object> split_reference(handle text) {
    auto [module_name, attribute] = qv::unpack<2>(text.attr("split"_s)(":"));
    return {module_name, attribute};
}

}  // namespace quorvel_cli
