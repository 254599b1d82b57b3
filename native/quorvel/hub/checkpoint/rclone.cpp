// Publishing a checkpoint to Google Drive through rclone (a remote named
// "gdrive", configured beforehand).
//
// Every rclone run is direct (no shell, each value one argument). The copy's
// status is checked before the link is asked for, so a failed copy never
// returns the identifier of an older file of the same name. The local file is
// named to rclone so that it cannot be read as anything else: a path starting
// with "-" is refused (an option), and a relative one is given as "./<path>"
// (rclone reads "name:rest" as a file on the remote "name").
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

const char *const REMOTE = "gdrive:";
const char *const LINK_PATTERN = "https://drive.google.com/open?id={}";
const char *const INSTALL_COMMAND =
    "sudo apt-get install rclone    (or your system's package manager: brew install rclone, dnf install rclone)";

// raise RuntimeError(message) from inside `except Exception as first:`
[[noreturn]] void raise_while_handling(nb::python_error &first, handle message) {
    object error = builtin("RuntimeError")(message);
    object cause = nb::borrow(first.value());
    if (first.traceback()) PyException_SetTraceback(cause.ptr(), first.traceback().ptr());
    PyException_SetContext(error.ptr(), cause.release().ptr());
    raise_exception(error);
}

// subprocess.check_output(["rclone", *args]).decode("utf-8").strip()
template <typename... A>
object rclone_output(A &&...args) {
    object out = import("subprocess").attr("check_output"_s)(nb::make_tuple("rclone", std::forward<A>(args)...));
    return call_method(out.attr("decode"_s)("utf-8"), "strip"_s);
}

// The install message: the two setup steps, indented under its first line.
std::string install_message() {
    std::string indent(24, ' ');
    return std::string("Install rclone: \n") + indent + INSTALL_COMMAND + "\n" + indent + "rclone config\n" +
           std::string(20, ' ');
}

// The local file as rclone is to read it: an absolute path, or "./<path>".
object local_operand(handle cached_path) {
    object local = text_of(cached_path);
    refuse_option_like(local, "cached_path");
    if (truth(attr(import("os"), "path"_s).attr("isabs"_s)(local))) return local;
    return nb::str("./") + local;
}

void check_remote() {
    try {
        object remotes = rclone_output("listremotes");
        if (!contains(remotes, nb::str(REMOTE))) raise(PyExc_RuntimeError, "Configurate rclone:rclone config");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_while_handling(e, nb::str(install_message().c_str()));
    }
}

object host_file(object cached_path, nb::str folder_name) {
    object local = local_operand(cached_path);
    check_remote();
    object file_name = import("os.path").attr("basename"_s)(cached_path);
    object folder = nb::str(REMOTE) + folder_name;
    import("subprocess").attr("run"_s)(nb::make_tuple("rclone", "copy", "-P", local, folder), nb::arg("check") = true);
    object link = rclone_output("link", folder + nb::str("/") + text_of(file_name));
    try {
        return attr(this_module().attr("parse"_s)(LINK_PATTERN, link), "fixed"_s)[0];
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_while_handling(e, nb::str("url has bad format: ") + link);
    }
}

}  // namespace

QV_MODULE_OWN_ERRORS(m) {
    m.doc() = "Publishing a checkpoint to Google Drive through rclone (a remote named \"gdrive\",\n"
              "configured beforehand).";
    import("os");
    import("subprocess");
    object parse = attr(import("parse"), "parse"_s);
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = attr(weightstore, "FileLocation"_s), Weightstore = attr(weightstore, "Weightstore"_s);
    nb::setattr(m, "parse"_s, parse);
    nb::setattr(m, "FileLocation"_s, FileLocation);
    nb::setattr(m, "Weightstore"_s, Weightstore);

    // host_file's documentation: the two setup steps.
    static const std::string doc = std::string("\n    ") + INSTALL_COMMAND + "\n    rclone config\n    ";
    object uploader =
        def("host_file", "cached_path, folder_name: str = 'host_models'", host_file, {.doc = doc.c_str()});

    attr(Weightstore, "UPLOADERS"_s)[attr(FileLocation, "RCLONE"_s)] = uploader;
}
