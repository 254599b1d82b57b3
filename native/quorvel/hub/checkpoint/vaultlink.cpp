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
    if (!hasattr(mod, "Mega")) raise(PyExc_RuntimeError, "Install mega.py!");
    object client = attr(mod, "Mega"_s)().attr("login")();
    object os_path = import("os.path");
    object full = os_path.attr("abspath")(cached_path);
    client.attr("download_url")(vaultlink, nb::arg("dest_path") = os_path.attr("dirname")(full),
                                nb::arg("dest_filename") = os_path.attr("basename")(full));
}

}  // namespace

QV_MODULE(m) {
    m.doc() = "The public-MEGA-link checkpoint source, through the optional mega.py package.";
    // try: from mega import Mega
    // except ImportError: pass
    try {
        object mega = import("mega");
        PyObject *cls = PyObject_GetAttrString(mega.ptr(), "Mega");
        if (cls) m.attr("Mega") = nb::steal(cls);
        else if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();  // cannot import name 'Mega'
        else raise_current();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    object weightstore = import("quorvel.hub.checkpoint.weightstore");
    object FileLocation = weightstore.attr("FileLocation"), Weightstore = weightstore.attr("Weightstore");
    m.attr("FileLocation") = FileLocation;
    m.attr("Weightstore") = Weightstore;

    object downloader =
        def("download_file", "vaultlink, cached_path, progress=True", download_file,
            {.doc = "Download the public MEGA link vaultlink to cached_path with mega.py (without an\n"
                    "account); progress is not used."});

    Weightstore.attr("DOWNLOADERS")[FileLocation.attr("VAULTLINK")] = downloader;
}
