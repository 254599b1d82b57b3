// The command line `quorvel`: the grammar on argparse, the built-in help
// topics, and the dispatch of one parsed command line to its handler.
//
// `python -m quorvel` runs the small launcher quorvel/__main__.py, which
// re-exports this module's names and calls main().
#include <qv/qv.hpp>

#include <initializer_list>
#include <string>
#include <utility>

#include "code/command.hpp"

using namespace qv;
using nb::literals::operator""_a;
namespace cli = quorvel_cli;
using quorvel_cli::global;

namespace {

const char *const EPILOG =
    "examples:\n"
    "  quorvel web myapp:app          Load and inspect a web application\n"
    "  quorvel web myapp:app lint     Lint all pages for missing fields\n"
    "  quorvel gen schema.json        Generate card component from JSON schema\n"
    "  quorvel gen schema.json --force\n"
    "                                 Overwrite existing generated files\n"
    "  quorvel build myapp:app        Export all pages to build.json\n"
    "  quorvel page myapp:page        Run a single page in debug mode\n"
    "  quorvel page myapp:page view   Show fields and AJAX endpoints\n"
    "  quorvel help cards             List all available card types\n";

// The help topics that are fixed texts: (topic, text).
const std::pair<const char *, const char *> HELP_TEXTS[] = {
    {"web",
     "quorvel web <module:attribute> [lint]\n"
     "\n"
     "Load a Web application by its Python import path.\n"
     "The argument must be in module:attribute format, e.g. myapp:app\n"
     "\n"
     "Subcommands:\n"
     "  lint    Validate that all pages have a fields attribute"},
    {"gen",
     "quorvel gen <schema_file> [--output-dir DIR] [--force]\n"
     "\n"
     "Generate Python dataclass card components from a JSON schema.\n"
     "Uses datamodel-codegen under the hood.\n"
     "\n"
     "The schema_file can be:\n"
     "  - A local file path (e.g. schema.json)\n"
     "  - A URL (e.g. https://example.com/schema.json)\n"
     "  - '-' to read from stdin"},
    {"build",
     "quorvel build <module:attribute> [--output FILE]\n"
     "\n"
     "Export all pages of a Web application to a static JSON file.\n"
     "Each page's fields are serialized via .generate().\n"
     "\n"
     "Options:\n"
     "  --output FILE   Output file path (default: build.json)"},
    {"page",
     "quorvel page <module:attribute> [view]\n"
     "\n"
     "Load a single AsyncPage by its Python import path.\n"
     "The argument must be in module:attribute format, e.g. myapp:page\n"
     "\n"
     "Subcommands:\n"
     "  (none)  Start a local debug server at http://localhost:8008\n"
     "  view    Show page fields and AJAX endpoints in table format"},
};

const char *const OVERVIEW =
    "\n"
    "A framework for building interactive web applications\n"
    "using composable card-based UI components.\n"
    "\n"
    "Commands:\n"
    "  web     Load or lint a web application\n"
    "  gen     Generate card components from JSON schema\n"
    "  build   Export pages to static JSON\n"
    "  page    Run a single page in debug mode\n"
    "\n"
    "Run 'quorvel help <topic>' for detailed help.\n"
    "Topics: overview, cards, web, gen, build, page";

// from <module> import <name>
object from_import(const char *module, const char *name) {
    object mod = import(module);
    try {
        return attr(mod, nb::str(name));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        raise(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    }
}

// -- the grammar -------------------------------------------------------------

// quorvel web <module:attribute> [lint]
void add_web_command(handle subparsers) {
    object web_parser = subparsers.attr("add_parser"_s)(
        "web", "help"_a = "Run or lint a web application",
        "description"_a = "Load a Web application and optionally lint it.");
    web_parser.attr("add_argument"_s)("web", "help"_a = "Web in format module:attribute, e.g. some:app");
    object web_sub = web_parser.attr("add_subparsers"_s)("dest"_a = "web_command");
    web_sub.attr("add_parser"_s)("lint", "help"_a = "Lint the web application");
}

// quorvel gen <schema_file> [--output-dir DIR] [--force]
void add_gen_command(handle subparsers) {
    object gen_parser = subparsers.attr("add_parser"_s)(
        "gen", "help"_a = "Generate a card component from JSON schema",
        "description"_a = "Generate Python dataclass card components from a JSON schema file.");
    gen_parser.attr("add_argument"_s)("schema_file", "help"_a = "Path to JSON schema file, URL, or '-' for stdin");
    gen_parser.attr("add_argument"_s)("--output-dir", "default"_a = "./components",
                                    "help"_a = "Directory for generated files (default: ./components)");
    gen_parser.attr("add_argument"_s)("--force", "action"_a = "store_true", "help"_a = "Overwrite existing files");
}

// quorvel build <module:attribute> [--output FILE]
void add_build_command(handle subparsers) {
    object build_parser = subparsers.attr("add_parser"_s)(
        "build", "help"_a = "Build static JSON from a Web application",
        "description"_a = "Export all pages of a Web application to a static JSON file.");
    build_parser.attr("add_argument"_s)("web", "help"_a = "Web in format module:attribute, e.g. main:web");
    build_parser.attr("add_argument"_s)("--output", "default"_a = "build.json",
                                      "help"_a = "Output file path (default: build.json)");
}

// quorvel page <module:attribute> [view | add ajax NAME [--post | --get]]
void add_page_command(handle subparsers) {
    object page_parser = subparsers.attr("add_parser"_s)(
        "page", "help"_a = "Run or inspect a single page",
        "description"_a = "Load an AsyncPage and run or inspect it.");
    page_parser.attr("add_argument"_s)("page", "help"_a = "Page in format module:attribute, e.g. some:page");
    object page_sub = page_parser.attr("add_subparsers"_s)("dest"_a = "page_command");
    page_sub.attr("add_parser"_s)("view", "help"_a = "Show page fields and AJAX endpoints");
    object add_parser = page_sub.attr("add_parser"_s)("add", "help"_a = "Add a handler to the page");
    object add_sub = add_parser.attr("add_subparsers"_s)("dest"_a = "add_type");
    object ajax_parser = add_sub.attr("add_parser"_s)("ajax", "help"_a = "Add an AJAX endpoint");
    ajax_parser.attr("add_argument"_s)("name", "help"_a = "Handler method name, e.g. on_search_ajax");
    object method_group = call_method(ajax_parser, "add_mutually_exclusive_group"_s);
    method_group.attr("add_argument"_s)("--post", "dest"_a = "method", "action"_a = "store_const", "const"_a = "POST",
                                      "help"_a = "Register as POST (default)");
    method_group.attr("add_argument"_s)("--get", "dest"_a = "method", "action"_a = "store_const", "const"_a = "GET",
                                      "help"_a = "Register as GET");
    ajax_parser.attr("set_defaults"_s)("method"_a = "POST");
}

// quorvel help [topic]
void add_help_command(handle subparsers) {
    object help_parser = subparsers.attr("add_parser"_s)(
        "help", "help"_a = "Show detailed help on a topic", "description"_a = "Show detailed help on Quorvel topics.");
    help_parser.attr("add_argument"_s)("topic", "nargs"_a = "?", "default"_a = "overview",
                                     "choices"_a = nb::make_tuple("overview", "cards", "web", "gen", "build", "page"),
                                     "help"_a = "Help topic (default: overview)");
}

// parse_args()
object parse_args() {
    object argparse = global("argparse"_s);
    object parser = argparse.attr("ArgumentParser"_s)(
        "prog"_a = "quorvel", "description"_a = "Quorvel - Framework for building interactive web applications",
        "formatter_class"_a = attr(argparse, "RawDescriptionHelpFormatter"_s), "epilog"_a = EPILOG);
    parser.attr("add_argument"_s)("-v", "--version", "action"_a = "version",
                                "version"_a = nb::str("%(prog)s {}").format(global("__version__"_s)));
    object subparsers = parser.attr("add_subparsers"_s)("dest"_a = "command", "help"_a = "Available commands");
    add_web_command(subparsers);
    add_gen_command(subparsers);
    add_build_command(subparsers);
    add_page_command(subparsers);
    add_help_command(subparsers);
    object args = call_method(parser, "parse_args"_s);
    return nb::make_tuple(parser, args);
}

// -- help and dispatch -------------------------------------------------------

// The "cards" topic: every card type the package finds, sorted by name.
void print_cards() {
    object cards = from_import("quorvel.types", "get_available_cards")();
    cli::print(nb::str("Available card types ({}):").format(nb::len(cards)));
    cli::print();
    object by_name = import("operator").attr("attrgetter"_s)("__name__");
    for (handle card : builtin("sorted")(cards, "key"_a = by_name))
        cli::print(nb::str("  {}").format(attr(card, "__name__"_s)));
}

// handle_help(topic): an unknown topic shows the overview.
void handle_help(object topic) {
    if (cli::equals(topic, "cards")) {
        print_cards();
        return;
    }
    for (auto [name, text] : HELP_TEXTS) {
        if (cli::equals(topic, name)) {
            cli::print(text);
            return;
        }
    }
    cli::print(nb::str("Quorvel v{}").format(global("__version__"_s)));
    cli::print(OVERVIEW);
}

// main(): the handlers are looked up on the module when the command runs.
void main_command() {
    // The commands print names of files, modules and handlers as they were
    // given: a character that the output's encoding cannot hold (a name
    // from a non-UTF-8 argument, a path on an ASCII terminal) is written as
    // an escape, so that printing never fails a command after its work.
    object reconfigure = getattr_or(attr(import("sys"), "stdout"_s), "reconfigure"_s, None);
    if (!reconfigure.is_none()) reconfigure("errors"_a = "backslashreplace");
    object parsed = global("parse_args"_s)();
    object parser = parsed[0], args = parsed[1];
    object command = attr(args, "command"_s);
    struct Command {
        const char *name;
        handle handler;
    };
    for (Command c : {Command{"web", "handle_web"_s}, {"gen", "handle_gen"_s}, {"build", "handle_build"_s},
                      {"page", "handle_page"_s}}) {
        if (cli::equals(command, c.name)) {
            global(c.handler)(args);
            return;
        }
    }
    if (cli::equals(command, "help")) {
        global("handle_help"_s)(attr(args, "topic"_s));
        return;
    }
    call_method(parser, "print_help"_s);
}

}  // namespace

QV_MODULE(m) {
    nb::setattr(m, "argparse"_s, import("argparse"));
    nb::setattr(m, "__version__"_s, from_import("quorvel", "__version__"));
    for (const char *name : {"handle_build", "handle_gen", "handle_page", "handle_web"})
        nb::setattr(m, name, from_import("quorvel.code", name));
    def("parse_args", "", parse_args,
        {.doc = "Build the command-line parser and parse the process's arguments; return (parser, args)."});
    def("handle_help", "topic", handle_help, {.doc = "Print the built-in help text of one topic."});
    def("main", "", main_command, {.doc = "Run the command line: parse the arguments and call the command's handler."});
}
