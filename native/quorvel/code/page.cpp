// The `page` command: work on one page of an application without a Web
// around it. Run it alone in debug mode, print its real-time cards and AJAX
// endpoints as text tables, or add an AJAX handler to the page class by
// editing the page module's source file as text (the module is not imported
// for that).
#include <qv/qv.hpp>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "command.hpp"

using namespace qv;
using namespace nb::literals;
using quorvel_cli::equals;
using quorvel_cli::getattr_or;
namespace cli = quorvel_cli;
using quorvel_cli::truthy;

namespace {

// -- text helpers, each the Python expression in its comment ---------------

// text.strip()
object strip(handle text) { return text.attr("strip")(); }
// not text.strip()
bool blank(handle line) { return nb::len(strip(line)) == 0; }
// text.startswith(prefix)
bool startswith(handle text, handle prefix) { return truthy(text.attr("startswith")(prefix)); }
bool startswith(handle text, const char *prefix) { return startswith(text, nb::str(prefix)); }
// needle in text
bool contains(handle text, handle needle) {
    int r = PySequence_Contains(text.ptr(), needle.ptr());
    if (r < 0) raise_current();
    return r != 0;
}
bool contains(handle text, const char *needle) { return contains(text, nb::str(needle)); }
// text[start:stop]
object slice(handle text, Py_ssize_t start, Py_ssize_t stop) {
    object r = nb::steal(PySequence_GetSlice(text.ptr(), start, stop));
    if (!r.is_valid()) raise_current();
    return r;
}
// a + b (the interpreter's own concatenation and its errors)
object concat(handle a, handle b) {
    object r = nb::steal(PyNumber_Add(a.ptr(), b.ptr()));
    if (!r.is_valid()) raise_current();
    return r;
}
object concat(const char *a, handle b) { return concat(nb::str(a), b); }
// A non-blank line that starts in column 0 (ends a class body).
bool top_level(handle line) { return !blank(line) && !truthy(slice(line, 0, 1).attr("isspace")()); }

nb::list as_list(handle lines) {
    if (PyList_CheckExact(lines.ptr())) return nb::borrow<nb::list>(lines);
    return nb::steal<nb::list>(PySequence_List(lines.ptr()));
}

// operator.index(value), as range() takes it
Py_ssize_t as_index(handle value) {
    object i = nb::steal(PyNumber_Index(value.ptr()));
    if (!i.is_valid()) raise_current();
    Py_ssize_t r = PyLong_AsSsize_t(i.ptr());
    if (r == -1 && PyErr_Occurred()) raise_current();
    return r;
}

object index_or_none(Py_ssize_t i) {
    if (i < 0) return nb::none();
    return nb::int_(i);
}

const char *const TRIPLE_QUOTE = "\"\"\"";

// -- class and constructor ranges ------------------------------------------

// The header is the first line whose stripped text is "class " + the name,
// the name ending there: followed by "(", ":", "[" (type parameters) or white
// space (so the class Page is not found in the header of a class PageList,
// and a generic class Page[T] is). The class ends at
// the first later non-blank line in column 0, or at the end of the lines.
std::pair<Py_ssize_t, Py_ssize_t> find_class_range(const nb::list &lines, handle class_name) {
    object header = concat("class ", class_name);
    Py_ssize_t n = static_cast<Py_ssize_t>(lines.size()), width = static_cast<Py_ssize_t>(nb::len(header));
    for (Py_ssize_t i = 0; i < n; ++i) {
        object stripped = strip(lines[i]);
        if (!startswith(stripped, header)) continue;
        object next = slice(stripped, width, width + 1);
        if (!(equals(next, "(") || equals(next, ":") || equals(next, "[") || truthy(next.attr("isspace")())))
            continue;
        for (Py_ssize_t j = i + 1; j < n; ++j)
            if (top_level(lines[j])) return {i, j};
        return {i, n};
    }
    return {-1, -1};
}

// The constructor is the first "def __init__" line inside the class; it ends
// at the next "def " or "async def " line (at any depth), or at the class end.
std::pair<Py_ssize_t, Py_ssize_t> find_init_range(const nb::list &lines, Py_ssize_t class_idx,
                                                  Py_ssize_t class_end_idx) {
    for (Py_ssize_t i = class_idx + 1; i < class_end_idx; ++i) {
        if (!startswith(strip(lines[i]), "def __init__")) continue;
        for (Py_ssize_t j = i + 1; j < class_end_idx; ++j) {
            object stripped = strip(lines[j]);
            if (startswith(stripped, "def ") || startswith(stripped, "async def ")) return {i, j};
        }
        return {i, class_end_idx};
    }
    return {-1, -1};
}

// -- editing the source file -----------------------------------------------

void fail(handle message) {
    cli::print(message);
    quorvel_cli::exit(1);
}

// None when `text` compiles as a module, else the SyntaxError (or ValueError).
object compile_error(handle text, handle filename) {
    object warnings = import("warnings");
    object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    object error = nb::none();
    try {
        warnings.attr("simplefilter")("ignore");
        builtin("compile")(text, filename, "exec", "dont_inherit"_a = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) {
            guard.attr("__exit__")(None, None, None);
            throw;
        }
        error = nb::borrow(e.value());
    }
    guard.attr("__exit__")(None, None, None);
    return error;
}

// Write `text` to `path` without ever leaving it half written: into a
// temporary file beside it (the file's own mode), flushed to disk, then
// renamed over it. A symbolic link stays a link; its target is replaced.
// The text goes through the platform's default encoding and line ends, as
// open(path, "w") would write it.
void replace_file(handle path, handle text) {
    object os = import("os");
    object target = os.attr("path").attr("realpath")(path);
    object mode = import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
    object made = import("tempfile").attr("mkstemp")(
        "prefix"_a = nb::str(".{}.").format(os.attr("path").attr("basename")(target)), "suffix"_a = ".tmp",
        "dir"_a = os.attr("path").attr("dirname")(target));
    object fd = made[0], temp = made[1];
    bool fd_owned = true;
    try {
        object f = os.attr("fdopen")(fd, "w");
        fd_owned = false;
        try {
            f.attr("write")(text);
            f.attr("flush")();
            os.attr("fsync")(f.attr("fileno")());
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        os.attr("chmod")(temp, mode);
        os.attr("replace")(temp, target);
    } catch (...) {
        try {
            if (fd_owned) os.attr("close")(fd);
            os.attr("unlink")(temp);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

const char *const ADD_AJAX_DOC =
    "Add ajax handler in the format:\n"
    "\n"
    "    class MyPage(AsyncPage):\n"
    "        on_search_ajax = \"/on_search\"\n"
    "\n"
    "        def __init__(self):\n"
    "            super().__init__()\n"
    "            self.register_ajax(self.on_search_ajax,\n"
    "                               self.on_search)\n"
    "\n"
    "        async def on_search(self, **data):\n"
    "            return []\n";

}  // namespace

QV_MODULE(m) {
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    nb::tuple io_headers = nb::make_tuple("Name", "Card Type", "Transport");
    nb::tuple ajax_headers = nb::make_tuple("Method", "Path", "Parameters");

    def("_load_page", "args", [m](object args) {
        object importlib = import("importlib");
        auto [module_name, page_name] = quorvel_cli::split_reference(args.attr("page"));
        m.attr("sys").attr("path").attr("insert")(0, m.attr("os").attr("getcwd")());
        object module = importlib.attr("import_module")(module_name);
        return nb::getattr(module, page_name);
    }, {.doc = "Import the module of the page reference (the current directory first on sys.path) "
               "and return the object it names."});

    def("_resolve_source_file", "args", [m](object args) -> object {
        object os = m.attr("os");
        auto [module_name, unused] = quorvel_cli::split_reference(args.attr("page"));
        object module_path = concat(module_name.attr("replace")(".", os.attr("sep")), nb::str(".py"));
        nb::list directories;
        directories.append(os.attr("getcwd")());
        for (handle entry : m.attr("sys").attr("path")) directories.append(entry);
        for (handle directory : directories) {
            object candidate = os.attr("path").attr("join")(directory, module_path);
            if (truthy(os.attr("path").attr("isfile")(candidate))) return candidate;
        }
        return nb::none();
    }, {.doc = "Return the path of the page module's source file (the current directory, then sys.path), "
               "or None; nothing is imported."});

    def("_format_table", "rows, headers", [](object rows, object headers) {
        std::vector<size_t> widths;
        for (handle h : headers) widths.push_back(nb::len(h));
        for (handle row : rows) {
            size_t i = 0;
            for (handle cell : row) {
                if (i >= widths.size()) raise(PyExc_IndexError, "list index out of range");
                widths[i] = std::max(widths[i], nb::len(cell));
                ++i;
            }
        }
        // "+-" + "-+-".join("-" * w for w in widths) + "-+", and the row
        // format "| {:<w1} | {:<w2} |"
        nb::list dashes, fields;
        for (size_t w : widths) {
            dashes.append(nb::str(std::string(w, '-').c_str()));
            fields.append(nb::str("{{:<{}}}").format(w));
        }
        object sep = concat(concat("+-", nb::str("-+-").attr("join")(dashes)), nb::str("-+"));
        object fmt = concat(concat("| ", nb::str(" | ").attr("join")(fields)), nb::str(" |"));
        cli::print(sep);
        cli::print(fmt.attr("format")(*headers));
        cli::print(sep);
        for (handle row : rows) cli::print(fmt.attr("format")(*row));
        cli::print(sep);
    }, {.doc = "Print rows of text cells as a table with a header row."});

    def("_handler_signature", "fn", [](object fn) -> object {
        try {
            object signature = import("inspect").attr("signature")(fn);
            nb::list params;
            for (handle name : signature.attr("parameters"))
                if (!equals(name, "self") && !equals(name, "request") && !equals(name, "response"))
                    params.append(name);
            if (params.size() == 0) return nb::str("-");
            return nb::str(", ").attr("join")(params);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return nb::str("?");
            throw;
        }
    }, {.doc = "The names of the handler's parameters (without self, request and response), "
               "\"-\" when none, \"?\" when its signature cannot be read."});

    def("handle_page", "args", [m](object args) {
        if (equals(getattr_or(args, "page_command", None), "add")) {
            if (equals(getattr_or(args, "add_type", None), "ajax")) {
                object source_file = m.attr("_resolve_source_file")(args);
                if (source_file.is_none())
                    fail(nb::str("Error: Could not find source file for '{}'").format(args.attr("page")));
                auto [unused, class_name] = quorvel_cli::split_reference(args.attr("page"));
                m.attr("_handle_add_ajax")(source_file, class_name, args.attr("name"), args.attr("method"));
            }
            return;
        }
        object page = m.attr("_load_page")(args);
        if (PyType_Check(page.ptr())) page = page();
        if (equals(getattr_or(args, "page_command", None), "view"))
            m.attr("_handle_view")(page);
        else
            page.attr("debug")();
    }, {.doc = "Run the page command: debug run, \"view\" report, or \"add ajax\" source edit."});

    def("_handle_view", "page", [m, io_headers, ajax_headers](object page) {
        cli::print(nb::str("Page: {}\n").format(page.attr("__class__").attr("__name__")));

        object fields = getattr_or(page, "fields", None);
        if (!fields.is_none() && quorvel_cli::hasattr(fields, "children")) {
            nb::list io_cards;
            for (handle card : fields.attr("children")()) {
                object name = getattr_or(card, "name", None);
                if (name.is_none()) continue;
                nb::list transports;
                if (truthy(getattr_or(card, "use_socketio_support", False))) transports.append("socketio");
                if (truthy(getattr_or(card, "use_mitt_support", False))) transports.append("mitt");
                if (truthy(getattr_or(card, "use_centrifuge_support", False))) transports.append("centrifuge");
                if (transports.size() == 0) continue;
                io_cards.append(nb::make_tuple(name, card.attr("__class__").attr("__name__"),
                                               nb::str(", ").attr("join")(transports)));
            }
            if (io_cards.size() > 0) {
                cli::print(nb::str("IO Fields ({}):").format(io_cards.size()));
                m.attr("_format_table")(io_cards, io_headers);
                cli::print();
            } else {
                cli::print("No IO fields found.\n");
            }
        } else {
            cli::print("No fields attribute on page.\n");
        }

        object post_routes = getattr_or(page, "ajax_post", nb::dict());
        object get_routes = getattr_or(page, "ajax_get", nb::dict());
        size_t total = nb::len(post_routes) + nb::len(get_routes);
        if (total > 0) {
            cli::print(nb::str("AJAX Endpoints ({}):").format(total));
            nb::list rows;
            object signature_of = m.attr("_handler_signature");
            for (auto [method, routes] : {std::pair<const char *, object>{"POST", post_routes}, {"GET", get_routes}}) {
                for (handle item : builtin("sorted")(routes.attr("items")())) {
                    rows.append(nb::make_tuple(method, concat("/", item[0]), signature_of(item[1])));
                }
            }
            m.attr("_format_table")(rows, ajax_headers);
        } else {
            cli::print("No AJAX endpoints registered.");
        }
    }, {.doc = "Print the page's real-time cards and AJAX endpoints as tables."});

    def("_find_class_range", "lines, class_name", [](object lines, object class_name) {
        auto [start, end] = find_class_range(as_list(lines), class_name);
        return nb::make_tuple(index_or_none(start), index_or_none(end));
    }, {.doc = "Return (class_line_idx, class_end_idx) for a class in source lines."});

    def("_find_init_range", "lines, class_idx, class_end_idx",
        [](object lines, object class_idx, object class_end_idx) {
            auto [start, end] = find_init_range(as_list(lines), as_index(class_idx), as_index(class_end_idx));
            return nb::make_tuple(index_or_none(start), index_or_none(end));
        }, {.doc = "Return (init_start, init_end) within a class, or (None, None)."});

    def("_handle_add_ajax", "source_file, class_name, name, method",
        [](object source_file, object class_name, object name, object method) {
        // The name becomes a class attribute and (less one trailing "_ajax")
        // a method: both must be identifiers, and neither a keyword, or the
        // edit would write broken (or foreign) code into the page.
        object handler_name = truthy(name.attr("endswith")("_ajax")) ? slice(name, 0, nb::len(name) - 5) : name;
        object keyword = import("keyword");
        for (handle candidate : {handle(name), handle(handler_name)}) {
            if (!truthy(candidate.attr("isidentifier")()))
                fail(nb::str("Error: Invalid handler name '{}': '{}' is not a Python identifier")
                         .format(name, candidate));
            if (truthy(keyword.attr("iskeyword")(candidate)))
                fail(nb::str("Error: Invalid handler name '{}': '{}' is a Python keyword").format(name, candidate));
        }
        // A name of the page base class would replace what the server and the
        // constructor rely on (register_ajax, process, get_content, ...).
        object page_base = import("quorvel.async_page").attr("AsyncPage");
        for (handle candidate : {handle(name), handle(handler_name)}) {
            if (nb::hasattr(page_base, candidate))
                fail(nb::str("Error: Invalid handler name '{}': '{}' is a member of the page base class AsyncPage")
                         .format(name, candidate));
        }
        // Without the suffix the method would replace the attribute that
        // holds its route, and the page could no longer be constructed.
        if (handler_name.equal(name))
            fail(nb::str("Error: Invalid handler name '{0}': the attribute and the handler would both be "
                         "named '{0}' (use a name ending in _ajax, e.g. {0}_ajax)")
                     .format(name));

        nb::list source_lines;
        {
            object f = builtin("open")(source_file);
            try {
                source_lines = nb::borrow<nb::list>(f.attr("readlines")());
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
        }

        Py_ssize_t class_idx, class_end_idx;
        std::tie(class_idx, class_end_idx) = find_class_range(source_lines, class_name);
        if (class_idx < 0) {
            for (handle line : source_lines) {
                object stripped = strip(line);
                if (startswith(stripped, "class ") && contains(line, "AsyncPage")) {
                    object second_word = stripped.attr("split")()[1];
                    class_name = second_word.attr("split")("(")[0].attr("rstrip")(":");
                    std::tie(class_idx, class_end_idx) = find_class_range(source_lines, class_name);
                    break;
                }
            }
            if (class_idx < 0)
                fail(nb::str("Error: Could not find class {} in {}").format(class_name, source_file));
        }

        object attr_name = name;
        object pathname = concat("/", handler_name);

        object def_handler = concat("def ", handler_name);
        object attr_assign = concat(attr_name, nb::str(" ="));
        for (handle line : source_lines) {
            if (contains(line, def_handler))
                fail(nb::str("Error: Method '{}' already exists in {}").format(handler_name, source_file));
            if (startswith(strip(line), attr_assign))
                fail(nb::str("Error: Attribute '{}' already exists in {}").format(attr_name, source_file));
        }

        object indent = nb::str("    ");
        for (Py_ssize_t i = class_idx + 1; i < class_end_idx; ++i) {
            object line = source_lines[i];
            object stripped = strip(line);
            if (nb::len(stripped) && !startswith(stripped, "#") && !startswith(stripped, TRIPLE_QUOTE)) {
                indent = slice(line, 0, nb::len(line) - nb::len(line.attr("lstrip")()));
                break;
            }
        }
        object body_indent = concat(indent, nb::str("    "));
        nb::str method_kwarg = equals(method, "GET") ? nb::str(", method=\"GET\"") : nb::str("");

        nb::str attr_line = nb::str("\n{}{} = \"{}\"\n").format(indent, attr_name, pathname);
        nb::str register_lines = nb::str("{0}self.register_ajax(self.{1},\n{0}                   self.{2}{3})\n")
                                     .format(body_indent, attr_name, handler_name, method_kwarg);
        nb::str handler_block = nb::str("\n{}async def {}(self, **data):\n{}return []\n")
                                    .format(indent, handler_name, body_indent);
        nb::list init_block;
        init_block.append(nb::str("\n"));
        init_block.append(nb::str("{}def __init__(self):\n").format(indent));
        init_block.append(nb::str("{}super().__init__()\n").format(body_indent));
        init_block.append(register_lines);

        nb::list before = nb::steal<nb::list>(PyList_GetSlice(source_lines.ptr(), 0, class_end_idx));
        nb::list after = nb::steal<nb::list>(
            PyList_GetSlice(source_lines.ptr(), class_end_idx, static_cast<Py_ssize_t>(source_lines.size())));
        auto size = [&] { return static_cast<Py_ssize_t>(before.size()); };
        auto insert = [&](Py_ssize_t at, handle element) { before.attr("insert")(at, element); };

        // The attribute goes after the docstring and the class's other
        // statements, before the first method.
        Py_ssize_t attr_insert = class_idx + 1;
        for (Py_ssize_t i = class_idx + 1; i < size(); ++i) {
            object stripped = strip(before[i]);
            if (startswith(stripped, TRIPLE_QUOTE)) {
                if (nb::cast<Py_ssize_t>(stripped.attr("count")(TRIPLE_QUOTE)) == 1) {
                    for (Py_ssize_t j = i + 1; j < size(); ++j) {
                        if (contains(before[j], TRIPLE_QUOTE)) {
                            attr_insert = j + 1;
                            break;
                        }
                    }
                } else {
                    attr_insert = i + 1;
                }
                break;
            }
            if (nb::len(stripped)) {
                attr_insert = i;
                break;
            }
        }
        for (Py_ssize_t i = attr_insert; i < size(); ++i) {
            object stripped = strip(before[i]);
            if (startswith(stripped, "def ") || startswith(stripped, "async def ")) {
                attr_insert = i;
                break;
            }
            if (nb::len(stripped) && !startswith(stripped, "#")) attr_insert = i + 1;
        }
        insert(attr_insert, attr_line);

        // The registration goes at the end of the constructor; without one,
        // a new constructor follows the attribute.
        auto [init_idx, init_end] = find_init_range(before, class_idx, size());
        if (init_idx >= 0) {
            Py_ssize_t init_insert = init_end;
            for (Py_ssize_t j = init_end - 1; j > init_idx; --j) {
                if (!blank(before[j])) {
                    init_insert = j + 1;
                    break;
                }
            }
            insert(init_insert, register_lines);
        } else {
            Py_ssize_t insert_at = attr_insert + 1;
            while (insert_at < size() && blank(before[insert_at])) ++insert_at;
            for (Py_ssize_t k = 0; k < 4; ++k) insert(insert_at + k, object(init_block[k]));
        }

        before.append(handler_block);

        // Refuse an edit that would turn a module that compiles into one that
        // does not (e.g. a decorator separated from its def).
        nb::str empty("");
        object original = empty.attr("join")(source_lines);
        object edited = concat(empty.attr("join")(before), empty.attr("join")(after));
        if (compile_error(original, source_file).is_none()) {
            object error = compile_error(edited, source_file);
            if (!error.is_none())
                fail(nb::str("Error: Adding the handler would leave {} unparsable ({}, line {}); "
                             "the file was not changed")
                         .format(source_file, getattr_or(error, "msg", error), getattr_or(error, "lineno", None)));
        }

        replace_file(source_file, edited);

        cli::print(nb::str("Added {} handler '{}' -> {}").format(method, handler_name, pathname));
        cli::print(nb::str("  Attribute: {}").format(attr_name));
        cli::print(nb::str("  File: {}").format(source_file));
    }, {.doc = ADD_AJAX_DOC});
}
