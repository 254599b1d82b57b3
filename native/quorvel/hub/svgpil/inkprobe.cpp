// inkprobe: a sample of the drawing interface. Importing it draws a black
// square and a white triangle on a blank 100 by 100 image and prints the
// image's SVG text.
#include <qv/qv.hpp>

#include <string>

using namespace qv;

QV_MODULE(m) {
    // the image module of this module's own package
    std::string package(QV_MODULE_DOTTED);
    package = package.substr(0, package.rfind('.'));
    object Linework = import((package + ".Linework").c_str());
    m.attr("Linework") = Linework;
    object im = Linework.attr("new")(nb::make_tuple(100, 100));
    m.attr("im") = im;
    object draw = Linework.attr("LineworkDraw")(im);
    m.attr("draw") = draw;
    nb::list square;
    for (int v : {0, 0, 10, 10}) square.append(v);
    draw.attr("rectangle")(square, nb::arg("fill") = "black");
    nb::list triangle;
    for (int v : {0, 0, 0, 100, 100, 0}) triangle.append(v);
    draw.attr("polygon")(triangle, nb::arg("fill") = "white");
    builtin("print")(attr(im, "svg_content"_s));
}
