// The `web` command: load a web application named as "module:attribute" and
// report it, or lint that every page of it has a `fields` attribute.
#include <qv/qv.hpp>

#include "command.hpp"

using namespace qv;
namespace cli = quorvel_cli;

namespace {

// handle_web(args). Objects are shown by their str() (nb::str), never
// through format(), which a class may define differently.
void handle_web(object args) {
    auto [module_name, app_name] = quorvel_cli::split_reference(attr(args, "web"_s));
    object module = quorvel_cli::global("importlib"_s).attr("import_module"_s)(module_name);
    object web = attr(module, app_name);

    if (!quorvel_cli::equals(attr(args, "web_command"_s), "lint")) {
        cli::print(nb::str("Web application loaded: {}").format(nb::str(web)));
        return;
    }
    cli::print("Linting web application...");
    for (handle page : call_method(attr(web, "pages"_s), "values"_s)) {
        if (!qv::hasattr(page, "fields"_s)) {
            cli::print(nb::str("Error: Page {} has no fields attribute").format(nb::str(page)));
            quorvel_cli::global("sys"_s).attr("exit"_s)(1);
        }
    }
    cli::print("All pages have fields attribute");
    cli::print("Lint completed successfully");
}

}  // namespace

QV_MODULE(m) {
    m.doc() = "The ``web`` command: load a web application named as \"module:attribute\" and\n"
              "report it, or check that every page of it has a ``fields`` attribute.";
    nb::setattr(m, "importlib"_s, import("importlib"));
    nb::setattr(m, "sys"_s, import("sys"));
    def("handle_web", "args", handle_web,
        {.doc = "Load the web application named by args.web; with args.web_command \"lint\", "
                "check that every page has a fields attribute."});
}
