// The local-path checkpoint source: a checkpoint copied from, and published
// to, a local file.
//
// Copies write the destination whole (qv/files.hpp): through a file beside it,
// renamed into place once complete and on disk, so an interrupted copy never
// leaves a partial file that the cache would take for a whole checkpoint, and
// partial files of a killed copy to the same destination are removed by the
// next one. An existing destination keeps its owner and permission bits, a
// symbolic link at the destination is written through (its target gets the new
// content and the link stays), and a device or pipe there is written in place.
// Paths are used as given (no "~" expansion).
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

// shutil.copyfile(src, dst), dst written whole.
void copy_into_place(handle src, handle dst) {
    object os = import("os"), shutil = import("shutil");
    object os_path = attr(os, "path"_s);
    if (truth(os_path.attr("exists"_s)(dst)) && truth(os_path.attr("samefile"_s)(src, dst))) {
        object message = nb::str("{!r} and {!r} are the same file").format(src, dst);
        raise_exception(shutil.attr("SameFileError"_s)(message));
    }
    // A named pipe is no file to copy from (shutil.copyfile's own refusal).
    PyObject *st = PyObject_CallMethodOneArg(os.ptr(), "stat"_s.ptr(), src.ptr());
    if (st && truth(import("stat").attr("S_ISFIFO"_s)(attr(nb::steal(st), "st_mode"_s))))
        raise_exception(shutil.attr("SpecialFileError"_s)(nb::str("`{}` is a named pipe").format(src)));
    if (!st) {  // a source that cannot be looked at fails when it is opened
        if (!PyErr_ExceptionMatches(PyExc_OSError)) raise_current();
        PyErr_Clear();
    }
    object source = builtin("open")(src, "rb");
    try {
        write_whole(dst, [&](handle file) { shutil.attr("copyfileobj"_s)(source, file); });
    } catch (...) {
        close_quietly(source);
        throw;
    }
    call_method(source, "close"_s);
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
            {.doc = "Publish: copy the file's bytes from cached_path to path, keeping the owner and mode\n"
                    "of a file already there, writing through a symbolic link there and into a device or\n"
                    "pipe there; returns path."});

    attr(Weightstore, "DOWNLOADERS"_s)[attr(FileLocation, "PATH"_s)] = downloader;
    attr(Weightstore, "UPLOADERS"_s)[attr(FileLocation, "PATH"_s)] = uploader;
}
