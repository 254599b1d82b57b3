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

// print(message); sys.exit(1): a command that fails ends with one
// "Error: ..." line and status 1.
[[noreturn]] inline void fail(handle message) {
    print(message);
    exit(1);
}

// Where an exception was raised, as the last line of its traceback would
// name it: "(file, line n)" of the innermost frame outside the
// interpreter's own library (importlib's frames say nothing of the
// module that failed), or None.
inline object raised_at(handle traceback) {
    if (!traceback.is_valid() || traceback.is_none()) return nb::none();  // raised from C code alone
    object library = qv::call_method(qv::import("sysconfig"), "get_paths"_s)["stdlib"];
    object os = qv::import("os");
    object library_prefix = nb::str("{}{}").format(library, qv::attr(os, "sep"_s));
    object frames = qv::import("traceback").attr("extract_tb"_s)(traceback);
    for (size_t i = nb::len(frames); i-- > 0;) {
        object frame = frames[i];
        object file = qv::attr(frame, "filename"_s);
        if (qv::truth(file.attr("startswith"_s)(nb::make_tuple("<", library_prefix)))) continue;
        return nb::str("({}, line {})").format(file, qv::attr(frame, "lineno"_s));
    }
    return nb::none();
}

// "Type: message (file, line n)" on one line: what a traceback's last
// line says of the exception, and where it was raised.
inline object describe(const nb::python_error &e) {
    object name = qv::attr(e.type(), "__qualname__"_s);
    object message;
    try {
        message = nb::str(" ").attr("join"_s)(qv::call_method(nb::str(e.value()), "splitlines"_s));
    } catch (nb::python_error &) {
        message = nb::str("<exception str() failed>");
    }
    object text = qv::truth(message) ? nb::str("{}: {}").format(name, message) : name;
    object where = raised_at(e.traceback());
    return where.is_none() ? text : nb::str("{} {}").format(text, where);
}

// step(), where an Exception it raises (code of the user's module: its
// import, a page constructor, a __str__) ends the command with the line
// "Error: <what>: <Type>: <message>" instead of a traceback. SystemExit and
// KeyboardInterrupt pass: they end the command as they were meant to.
template <typename F>
decltype(auto) or_fail(handle what, F &&step) {
    try {
        return step();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail(nb::str("Error: {}: {}").format(what, describe(e)));
    }
}

// `module_name, attribute = text.split(":")`: a "module:attribute"
// reference. A text that does not split into two parts, or leaves one of
// them empty, ends the command with an "Error: ..." line that shows the
// form (`example`, e.g. "myapp:app"). The module part is not checked
// further: it goes to the import system as it is.
inline std::pair<object, object> split_reference(handle text, const char *example) {
    object parts = text.attr("split"_s)(":");
    if (nb::len(parts) != 2 || !qv::truth(parts[0]) || !qv::truth(parts[1]))
        fail(nb::str("Error: Invalid reference '{}': expected module:attribute, e.g. {}").format(text, example));
    return {parts[0], parts[1]};
}

// importlib.import_module(module_name), then getattr(module, attribute):
// the object a reference names, or an "Error: ..." line saying which of the
// two failed and how.
inline object load_reference(handle import_module, handle module_name, handle attribute, handle reference) {
    object module =
        or_fail(nb::str("Could not import {}").format(module_name), [&] { return import_module(module_name); });
    return or_fail(nb::str("Could not load {}").format(reference), [&] { return qv::attr(module, attribute); });
}

}  // namespace quorvel_cli
