// The `web` command: load a web application named as "module:attribute" and
// report it, or lint that every page of it has a `fields` attribute.
#include <qv/qv.hpp>

#include "command.hpp"

using namespace qv;
namespace cli = quorvel_cli;

namespace {

// handle_web(args). Objects are shown by their str() (nb::str), never
// through format(), which a class may define differently. What the
// application's own code raises (its import, its __str__, its pages) ends
// the command with one "Error: ..." line.
void handle_web(object args) {
    object reference = attr(args, "web"_s);
    auto [module_name, app_name] = cli::split_reference(reference, "myapp:app");
    object import_module = attr(cli::global("importlib"_s), "import_module"_s);
    object web = cli::load_reference(import_module, module_name, app_name, reference);

    if (!cli::equals(attr(args, "web_command"_s), "lint")) {
        object shown = cli::or_fail(nb::str("Could not show {}").format(reference), [&] { return nb::str(web); });
        cli::print(nb::str("Web application loaded: {}").format(shown));
        return;
    }
    cli::print("Linting web application...");
    cli::or_fail(nb::str("Could not lint {}").format(reference), [&] {
        for (handle page : call_method(attr(web, "pages"_s), "values"_s)) {
            if (!qv::hasattr(page, "fields"_s))
                cli::fail(nb::str("Error: Page {} has no fields attribute").format(nb::str(page)));
        }
    });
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
