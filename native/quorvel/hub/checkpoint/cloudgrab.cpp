// The Yandex Disk checkpoint source: a public link resolved to its direct
// download address, fetched with the tensor library's hub download.
//
// Both outside packages are imported with the module, so without them the
// import fails and nothing is registered.
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

// from wldhx.yadisk_direct.main import get_real_direct_link
object import_link_resolver() {
    try {
        return import("wldhx.yadisk_direct.main").attr("get_real_direct_link");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        object cause = nb::borrow(e.value());
        object error = builtin("ImportError")(
            "The Yandex Disk source needs the link resolver package: pip install 'wldhx.yadisk-direct'");
        PyException_SetCause(error.ptr(), cause.release().ptr());
        PyErr_SetObject(PyExc_ImportError, error.ptr());
        raise_current();
    }
}

}  // namespace

QV_MODULE(m) {
    // The resolver first: without it the tensor library need not be loaded.
    object get_real_direct_link = import_link_resolver();
    object download_url_to_file = import("torch.hub").attr("download_url_to_file");
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = weightstore.attr("FileLocation"), Weightstore = weightstore.attr("Weightstore");
    m.attr("download_url_to_file") = download_url_to_file;
    m.attr("get_real_direct_link") = get_real_direct_link;
    m.attr("FileLocation") = FileLocation;
    m.attr("Weightstore") = Weightstore;

    object download_file = def(
        "download_file", "cloudgrab, cached_path, progress=True",
        [m = nb::borrow<object>(m)](object cloudgrab, object cached_path, object progress) {
            object direct = attr(m, "get_real_direct_link"_s)(cloudgrab);
            attr(m, "download_url_to_file"_s)(direct, cached_path, nb::arg("progress") = progress);
        },
        {.doc = "Resolve the public link to its direct address and download it to cached_path."});

    Weightstore.attr("DOWNLOADERS")[FileLocation.attr("YANDEX_DISK")] = download_file;
}
