// Files replaced whole, for the package's Python modules: the runtime's
// write_whole (qv/files.hpp), the same step the native modules take, so an
// upload saved by a page gets the guarantees of a downloaded checkpoint.
#include <qv/files.hpp>
#include <qv/qv.hpp>

using namespace qv;

QV_MODULE(m) {
    m.doc() = "Files replaced whole or not at all, for the package's own modules.";
    import("shutil");  // loaded with the module, as a Python module's imports are
    def("write_whole", "path, source",
        [](object path, object source) {
            object shutil = import("shutil");
            write_whole(path, [&](handle file) { shutil.attr("copyfileobj"_s)(source, file); });
        },
        {.doc = "Copy the binary file ``source`` (from its read position) to ``path``, as\n"
                "``open(path, \"wb\")`` would write it, but whole or not at all: through a locked\n"
                "``<path>.<hex>.partial`` beside it, flushed to disk and renamed over it. A symbolic\n"
                "link is written through; an existing file keeps its owner and mode and is refused\n"
                "where ``open`` would refuse it; a device or pipe is written in place. On failure the\n"
                "partial file is removed; one left by a killed writer goes with the next write."});
}
