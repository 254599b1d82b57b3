// The local-path checkpoint source: a checkpoint copied from, and published
// to, a local file.
//
// Copies write "<dst>.<uuid4 hex>.partial" beside the destination and rename
// it into place once complete, so an interrupted copy never leaves a partial
// file that the cache would take for a whole checkpoint. Paths are used as
// given (no "~" expansion).
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

// shutil.copyfile(src, dst), through a temporary file beside dst.
void copy_into_place(handle src, handle dst) {
    object os = import("os"), shutil = import("shutil");
    object os_path = os.attr("path");
    if (truth(os_path.attr("exists")(dst)) && truth(os_path.attr("samefile")(src, dst))) {
        object message = nb::str("{!r} and {!r} are the same file").format(src, dst);
        PyErr_SetObject(shutil.attr("SameFileError").ptr(), message.ptr());
        raise_current();
    }
    object partial =
        nb::str("{}.{}.partial").format(os.attr("fspath")(dst), import("uuid").attr("uuid4")().attr("hex"));
    try {
        shutil.attr("copyfile")(src, partial);
        os.attr("replace")(partial, dst);
    } catch (...) {
        PyObject *r = PyObject_CallMethod(os.ptr(), "remove", "O", partial.ptr());
        if (r) Py_DECREF(r);
        else PyErr_Clear();  // never created, or already renamed
        throw;
    }
}

}  // namespace

QV_MODULE(m) {
    import("shutil");
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = weightstore.attr("FileLocation"), Weightstore = weightstore.attr("Weightstore");
    m.attr("FileLocation") = FileLocation;
    m.attr("Weightstore") = Weightstore;

    object download_file = def(
        "download_file", "path, cached_path, progress=True",
        [](object path, object cached_path, object) { copy_into_place(path, cached_path); },
        {.doc = "Copy the file's bytes from path to cached_path (progress is not used)."});
    object host_file = def(
        "host_file", "cached_path, path, progress=True",
        [](object cached_path, object path, object) -> object {
            copy_into_place(cached_path, path);
            return path;
        },
        {.doc = "Publish: copy the file's bytes from cached_path to path; returns path."});

    Weightstore.attr("DOWNLOADERS")[FileLocation.attr("PATH")] = download_file;
    Weightstore.attr("UPLOADERS")[FileLocation.attr("PATH")] = host_file;
}
