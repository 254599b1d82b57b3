// The local-path checkpoint source: a checkpoint copied from, and published
// to, a local file.
//
// Copies write a locked "<dst>.<uuid4 hex>.partial" beside the destination
// and rename it into place once complete (common.hpp), so an interrupted copy
// never leaves a partial file that the cache would take for a whole
// checkpoint, and partial files of a killed copy to the same destination are
// removed by the next one. An existing destination keeps its permission bits,
// and a symbolic link at the destination is written through: its target gets
// the new content and the link stays. Paths are used as given (no "~"
// expansion).
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

// os.path.realpath(dst) if os.path.islink(dst) else dst
object through_link(handle os_path, handle dst) {
    if (truth(os_path.attr("islink"_s)(dst))) return os_path.attr("realpath"_s)(dst);
    return nb::borrow(dst);
}

// os.chmod(partial, stat.S_IMODE(os.stat(target).st_mode)) when target exists
void keep_mode(handle os, handle partial, handle target) {
    PyObject *st = PyObject_CallMethod(os.ptr(), "stat", "O", target.ptr());
    if (!st) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise_current();
        PyErr_Clear();  // a new file: the mode a new file gets
        return;
    }
    object mode = import("stat").attr("S_IMODE"_s)(attr(nb::steal(st), "st_mode"_s));
    os.attr("chmod"_s)(partial, mode);
}

// shutil.copyfile(src, dst), through a partial file beside dst.
void copy_into_place(handle src, handle dst) {
    object os = import("os"), shutil = import("shutil");
    object os_path = attr(os, "path"_s);
    if (truth(os_path.attr("exists"_s)(dst)) && truth(os_path.attr("samefile"_s)(src, dst))) {
        object message = nb::str("{!r} and {!r} are the same file").format(src, dst);
        raise_exception(shutil.attr("SameFileError"_s)(message));
    }
    object target = through_link(os_path, dst);
    write_into_place(target, [&](handle partial, handle) {
        shutil.attr("copyfile"_s)(src, partial);
        keep_mode(os, partial, target);
    });
}

void download_file(object path, object cached_path, object) { copy_into_place(path, cached_path); }

object host_file(object cached_path, object path, object) {
    copy_into_place(cached_path, path);
    return path;
}

}  // namespace

QV_MODULE_OWN_ERRORS(m) {
    m.doc() = "The local-path checkpoint source: a checkpoint copied from a local file into the\n"
              "cache, and published by copying it to a local path.";
    import("shutil");
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = attr(weightstore, "FileLocation"_s), Weightstore = attr(weightstore, "Weightstore"_s);
    nb::setattr(m, "FileLocation"_s, FileLocation);
    nb::setattr(m, "Weightstore"_s, Weightstore);

    object downloader = def("download_file", "path, cached_path, progress=True", download_file,
                            {.doc = "Copy the file's bytes from path to cached_path (progress is not used)."});
    object uploader =
        def("host_file", "cached_path, path, progress=True", host_file,
            {.doc = "Publish: copy the file's bytes from cached_path to path, keeping the mode of a file\n"
                    "already there and writing through a symbolic link there; returns path."});

    attr(Weightstore, "DOWNLOADERS"_s)[attr(FileLocation, "PATH"_s)] = downloader;
    attr(Weightstore, "UPLOADERS"_s)[attr(FileLocation, "PATH"_s)] = uploader;
}
