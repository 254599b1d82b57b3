// inkprobe: a sample of the drawing interface. Importing it draws a black
// square and a white triangle on a blank 100 by 100 image and prints the
// image's SVG text.
//
// A failing step ends the import with its own exception, as in a Python
// module (QV_MODULE_OWN_ERRORS).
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

}  // namespace

QV_MODULE_OWN_ERRORS(m) {
    m.doc() = "A sample of the drawing interface: importing it draws a black square and a white\n"
              "triangle on a blank 100 by 100 image (``im``) and prints the image's SVG text.";
    draw_sample(m);
}
