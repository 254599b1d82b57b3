// Publishing a checkpoint to Google Drive through rclone (a remote named
// "gdrive", configured beforehand).
//
// Every rclone run is direct (no shell, each value one argument). The copy's
// status is checked before the link is asked for, so a failed copy never
// returns the identifier of an older file of the same name. A local path
// starting with "-" is refused: rclone would read it as an option.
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
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    raise_current();
}

// subprocess.check_output(["rclone", *args]).decode("utf-8").strip()
template <typename... A>
object rclone_output(handle subprocess, A &&...args) {
    object out = subprocess.attr("check_output")(nb::make_tuple("rclone", std::forward<A>(args)...));
    return out.attr("decode")("utf-8").attr("strip")();
}

}  // namespace

QV_MODULE(m) {
    import("os");
    object subprocess = import("subprocess");
    object parse = import("parse").attr("parse");
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = weightstore.attr("FileLocation"), Weightstore = weightstore.attr("Weightstore");
    m.attr("parse") = parse;
    m.attr("FileLocation") = FileLocation;
    m.attr("Weightstore") = Weightstore;

    // host_file's documentation: the two setup steps.
    std::string doc = std::string("\n    ") + INSTALL_COMMAND + "\n    rclone config\n    ";
    std::string install = std::string("Install rclone: \n") + std::string(24, ' ') + INSTALL_COMMAND + "\n" +
                          std::string(24, ' ') + "rclone config\n" + std::string(20, ' ');

    object host_file = def(
        "host_file", "cached_path, folder_name: str = 'host_models'",
        [mod = nb::borrow<object>(m), subprocess, install](object cached_path, nb::str folder_name) -> object {
            object local = text_of(cached_path);
            refuse_option_like(local, "cached_path");
            try {
                object remotes = rclone_output(subprocess, "listremotes");
                if (!truth(builtin("bool")(remotes.attr("__contains__")(REMOTE))))
                    raise(PyExc_RuntimeError, "Configurate rclone:rclone config");
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                raise_while_handling(e, nb::str(install.c_str()));
            }
            object file_name = import("os.path").attr("basename")(cached_path);
            object folder = nb::str(REMOTE) + folder_name;
            subprocess.attr("run")(nb::make_tuple("rclone", "copy", "-P", local, folder), nb::arg("check") = true);
            object link = rclone_output(subprocess, "link", folder + nb::str("/") + text_of(file_name));
            try {
                return attr(mod, "parse"_s)(LINK_PATTERN, link).attr("fixed")[0];
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                raise_while_handling(e, nb::str("url has bad format: ") + link);
            }
        },
        {.doc = doc.c_str()});

    Weightstore.attr("UPLOADERS")[FileLocation.attr("RCLONE")] = host_file;
}
