// The public-MEGA-link checkpoint source, through the optional mega.py.
//
// The module imports and registers without mega.py; only a download then
// fails, asking for it. mega.py takes a destination folder and a file name,
// so the cache path is handed over split into the two.
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

void download_file(object vaultlink, object cached_path, object) {
    handle mod = this_module();
    if (!qv::hasattr(mod, "Mega"_s)) raise(PyExc_RuntimeError, "Install mega.py!");
    object client = call_method(call_method(mod, "Mega"_s), "login"_s);
    object os_path = import("os.path");
    object full = os_path.attr("abspath"_s)(cached_path);
    client.attr("download_url"_s)(vaultlink, nb::arg("dest_path") = os_path.attr("dirname"_s)(full),
                                nb::arg("dest_filename") = os_path.attr("basename"_s)(full));
}

}  // namespace

QV_MODULE_OWN_ERRORS(m) {
    m.doc() = "The public-MEGA-link checkpoint source, through the optional mega.py package.";
    // try: from mega import Mega
    // except ImportError: pass
    try {
        object cls = getattr_or(import("mega"), "Mega"_s, handle());  // none: cannot import name 'Mega'
        if (cls.is_valid()) nb::setattr(m, "Mega"_s, cls);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = attr(weightstore, "FileLocation"_s), Weightstore = attr(weightstore, "Weightstore"_s);
    nb::setattr(m, "FileLocation"_s, FileLocation);
    nb::setattr(m, "Weightstore"_s, Weightstore);

    object downloader =
        def("download_file", "vaultlink, cached_path, progress=True", download_file,
            {.doc = "Download the public MEGA link vaultlink to cached_path with mega.py (without an\n"
                    "account); progress is not used."});

    attr(Weightstore, "DOWNLOADERS"_s)[attr(FileLocation, "VAULTLINK"_s)] = downloader;
}
