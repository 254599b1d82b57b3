// The Yandex Disk checkpoint source: a public link resolved to its direct
// download address, fetched with the web-address source's checked download
// (quorvel.hub.checkpoint.url: length and compressed-stream checks, time
// limits, a partial file renamed into place), so every failure is raised and
// nothing incomplete is cached.
//
// The link resolver is imported with the module, so without it the import
// fails with an ImportError that names the package to install, and nothing
// is registered. Like every checkpoint source, the module's import ends with
// the error of its own body (QV_MODULE_OWN_ERRORS), as a Python module's does.
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

// from wldhx.yadisk_direct.main import get_real_direct_link
object import_link_resolver() {
    try {
        return attr(import("wldhx.yadisk_direct.main"), "get_real_direct_link"_s);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        object cause = nb::borrow(e.value());
        object error = builtin("ImportError")(
            "The Yandex Disk source needs the link resolver package: pip install 'wldhx.yadisk-direct' "
            "(the 'yandex' extra)");
        PyException_SetCause(error.ptr(), cause.release().ptr());
        raise_exception(error);
    }
}

// The resolver and the download are looked up on the module at every call
// (an author's tests may replace them).
void download_file(object cloudgrab, object cached_path, object progress) {
    handle m = this_module();
    object direct = m.attr("get_real_direct_link"_s)(cloudgrab);
    m.attr("download_url_to_file"_s)(direct, cached_path, nb::arg("progress") = progress);
}

}  // namespace

QV_MODULE_OWN_ERRORS(m) {
    m.doc() = "The Yandex Disk checkpoint source: a public link resolved to its direct download\n"
              "address and fetched as the web-address source fetches (needs the wldhx package).";
    object get_real_direct_link = import_link_resolver();
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = attr(weightstore, "FileLocation"_s), Weightstore = attr(weightstore, "Weightstore"_s);
    nb::setattr(m, "download_url_to_file"_s, attr(import("quorvel.hub.checkpoint.url"), "download_url_to_file"_s));
    nb::setattr(m, "get_real_direct_link"_s, get_real_direct_link);
    nb::setattr(m, "FileLocation"_s, FileLocation);
    nb::setattr(m, "Weightstore"_s, Weightstore);

    object downloader =
        def("download_file", "cloudgrab, cached_path, progress=True", download_file,
            {.doc = "Resolve the public link to its direct address and download it to cached_path."});

    attr(Weightstore, "DOWNLOADERS"_s)[attr(FileLocation, "YANDEX_DISK"_s)] = downloader;
}
