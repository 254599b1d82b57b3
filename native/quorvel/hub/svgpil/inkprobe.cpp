// inkprobe: a sample of the drawing interface. Importing it draws a black
// square and a white triangle on a blank 100 by 100 image and prints the
// image's SVG text.
//
// A failing step ends the import with its own exception, as in a Python
// module. QV_MODULE's set-up (nanobind's) reports a failing body as an
// ImportError "Encountered an error while initializing the extension." with
// the real error as its cause, so this module makes the same set-up by hand
// (below) and leaves the body's error as it was raised.
#include <qv/qv.hpp>

#include <string>

using namespace qv;

namespace {

void draw_sample(nb::module_ m) {
    // the image module of this module's own package
    std::string package(QV_MODULE_DOTTED);
    package = package.substr(0, package.rfind('.'));
    object Linework = import((package + ".Linework").c_str());
    nb::setattr(m, "Linework"_s, Linework);
    object im = Linework.attr("new"_s)(nb::make_tuple(100, 100));
    nb::setattr(m, "im"_s, im);
    object draw = Linework.attr("LineworkDraw"_s)(im);
    nb::setattr(m, "draw"_s, draw);
    nb::list square;
    for (int v : {0, 0, 10, 10}) square.append(v);
    draw.attr("rectangle"_s)(square, nb::arg("fill") = "black");
    nb::list triangle;
    for (int v : {0, 0, 0, 100, 100, 0}) triangle.append(v);
    draw.attr("polygon"_s)(triangle, nb::arg("fill") = "white");
    builtin("print")(attr(im, "svg_content"_s));
}

// The module's execution step: nanobind's registration, then the body.
int exec_module(PyObject *m) {
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nanobind::detail::internals) return -1;
    try {
        nb::module_ module = nb::borrow<nb::module_>(m);
        detail::begin_module(module, QV_MODULE_DOTTED);
        module.doc() = "A sample of the drawing interface: importing it draws a black square and a white\n"
                       "triangle on a blank 100 by 100 image (``im``) and prints the image's SVG text.";
        draw_sample(module);
        return 0;
    } catch (...) {
        set_error_from_exception();
        return -1;
    }
}

PyObject *module_definition(const char *name) {
    static PyObject *definition = nullptr;
    nanobind::detail::init_singletons();
    if (!nanobind::detail::nb_backend_init(name)) return nullptr;
    if (!definition)
        definition = NB_CALL(module_new)(name, nullptr, reinterpret_cast<void *>(exec_module), NB_ABI_MINOR_TAG);
    return definition;
}

}  // namespace

#define QV_INIT_FUNCTION(name) QV_INIT_FUNCTION_(name)
#define QV_INIT_FUNCTION_(name) PyInit_##name
#define QV_STRING(name) QV_STRING_(name)
#define QV_STRING_(name) #name

extern "C" NB_EXPORT PyObject *QV_INIT_FUNCTION(QV_MODULE_NAME)() { return module_definition(QV_STRING(QV_MODULE_NAME)); }
