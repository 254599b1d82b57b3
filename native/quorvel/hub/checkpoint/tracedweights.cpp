// Tracedweights: a Weightstore whose checkpoints are traced (TorchScript)
// models, read with torch.jit.load; everything else is inherited.
#include "common.hpp"

using namespace qv;
using namespace checkpoint;

namespace {

// The Tracedweights class, for super(); set once it is built. Never freed.
object &traced_class() {
    // Held through a pointer so that no destructor runs at process exit, when dropping a Python
    // reference after the interpreter has shut down would be unsafe.
    static object *cls = new object();
    return *cls;
}

// Passes each location on by keyword and adds load_function itself; callers have no such
// parameter. The C++ parameters keep the order of the signature string given to def below.
void init(object self, object filename, object gdrive, object url, object path, object cloudgrab, object vaultdir,
          object vaultlink, object archive_rel_path) {
    // Imported per construction, so this module's own body does not need torch, and a missing
    // torch raises here.
    object torch = import("torch");
    // Names the class explicitly: with type(self), a subclass instance would find this same
    // __init__ again and recurse.
    super(traced_class(), self)
        .attr("__init__"_s)(nb::arg("filename") = filename, nb::arg("gdrive") = gdrive, nb::arg("url") = url,
                          nb::arg("path") = path, nb::arg("cloudgrab") = cloudgrab, nb::arg("vaultdir") = vaultdir,
                          nb::arg("vaultlink") = vaultlink, nb::arg("archive_rel_path") = archive_rel_path,
                          nb::arg("load_function") = attr(attr(torch, "jit"_s), "load"_s));
}

}  // namespace

QV_MODULE(m) {
    m.doc() = "Checkpoints that are traced (TorchScript) models: ``Tracedweights``.";
    object Weightstore = attr(import("quorvel.hub.checkpoint.weightstore"), "Weightstore"_s);
    nb::setattr(m, "Weightstore"_s, Weightstore);

    // Filled during import, before init can run, since init's super() call reads it.
    traced_class() = Class("Tracedweights", {Weightstore})
                         .doc("A Weightstore for traced (TorchScript) models, loaded with torch.jit.load.\n\n"
                              "Loading a traced model runs the code stored in the file: load only checkpoints\n"
                              "from sources you trust.")
                         .def("__init__",
                              "self, filename, gdrive=None, url=None, path=None, cloudgrab=None, vaultdir=None, "
                              "vaultlink=None, archive_rel_path=None",
                              init)
                         .build();
}
