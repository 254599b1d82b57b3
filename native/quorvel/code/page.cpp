// The `page` command: work on one page of an application without a Web
// around it. Run it alone in debug mode, print its real-time cards and AJAX
// endpoints as text tables, or add an AJAX handler to the page class by
// editing the page module's source file as text (the module is not imported
// for that). The edit holds a lock on the file from reading to replacing it,
// so edits made at the same time follow one another and none is lost.
#include <qv/qv.hpp>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "command.hpp"

using namespace qv;
using namespace nb::literals;
using quorvel_cli::equals;
using quorvel_cli::getattr_or;
namespace cli = quorvel_cli;

namespace {

// -- text helpers, each the Python expression in its comment ---------------

// text.strip()
object strip(handle text) { return text.attr("strip")(); }
// not text.strip()
bool blank(handle line) { return nb::len(strip(line)) == 0; }
// text.startswith(prefix)
bool startswith(handle text, handle prefix) { return truth(text.attr("startswith")(prefix)); }
bool startswith(handle text, const char *prefix) { return startswith(text, nb::str(prefix)); }
// needle in text
using qv::contains;
bool contains(handle text, const char *needle) { return qv::contains(text, nb::str(needle)); }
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

// len(line) - len(line.lstrip()): the width of a line's indentation
Py_ssize_t indent_width(handle line) {
    return static_cast<Py_ssize_t>(nb::len(line) - nb::len(line.attr("lstrip")()));
}

// The page class: the first class statement of the module's syntax tree,
// in file order, whose name is exactly `class_name` (a class written in a
// docstring or a comment is no class). None when there is none.
object find_class_node(handle tree, handle class_name) {
    object ast = import("ast");
    object class_def = ast.attr("ClassDef");
    object found = nb::none();
    Py_ssize_t first = 0;
    for (handle node : ast.attr("walk")(tree)) {
        if (!nb::isinstance(node, class_def) || !node.attr("name").equal(class_name)) continue;
        Py_ssize_t line = nb::cast<Py_ssize_t>(node.attr("lineno"));
        if (found.is_none() || line < first) {
            found = nb::borrow(node);
            first = line;
        }
    }
    return found;
}

// The class range of a class statement: from its header line to the first
// non-blank line, after the class's last statement, that is indented no
// deeper than the header (for a top-level class: the next line in column 0),
// or the end of the lines. Blank and comment lines that trail the body
// belong to the range.
std::pair<Py_ssize_t, Py_ssize_t> find_class_range(const nb::list &lines, handle node) {
    Py_ssize_t n = static_cast<Py_ssize_t>(lines.size());
    Py_ssize_t class_idx = nb::cast<Py_ssize_t>(node.attr("lineno")) - 1;
    Py_ssize_t header_indent = indent_width(lines[class_idx]);
    Py_ssize_t last = nb::cast<Py_ssize_t>(node.attr("end_lineno"));  // index of the line after it
    for (Py_ssize_t j = std::max(class_idx + 1, last); j < n; ++j)
        if (!blank(lines[j]) && indent_width(lines[j]) <= header_indent) return {class_idx, j};
    return {class_idx, n};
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

// unicodedata.normalize("NFKC", text): the form in which the interpreter
// reads identifiers, so "ｐrocess" names the method process.
object nfkc(handle text) { return import("unicodedata").attr("normalize")("NFKC", text); }

// `def_text` ("def " + a name) occurs in `line` as that whole name: the next
// character does not continue an identifier (def on_find is not def on_findall).
bool defines(handle line, handle def_text) {
    Py_ssize_t width = static_cast<Py_ssize_t>(nb::len(def_text));
    Py_ssize_t at = nb::cast<Py_ssize_t>(line.attr("find")(def_text));
    while (at >= 0) {
        object next = slice(line, at + width, at + width + 1);
        if (nb::len(next) == 0 || !truth(concat("a", next).attr("isidentifier")())) return true;
        at = nb::cast<Py_ssize_t>(line.attr("find")(def_text, at + 1));
    }
    return false;
}

// The file's own line end: the most frequent of "\n", "\r\n" and "\r" at
// the ends of its lines ("\n" for a file without one).
nb::str line_end_of(const nb::list &lines) {
    size_t lf = 0, crlf = 0, cr = 0;
    for (handle line : lines) {
        if (truth(line.attr("endswith")("\r\n"))) ++crlf;
        else if (truth(line.attr("endswith")("\n"))) ++lf;
        else if (truth(line.attr("endswith")("\r"))) ++cr;
    }
    if (crlf > lf && crlf >= cr) return nb::str("\r\n");
    if (cr > lf && cr > crlf) return nb::str("\r");
    return nb::str("\n");
}

// compile(text, filename, "exec", flags, dont_inherit=True) with warnings
// silenced: {the result, None}, or {None, the SyntaxError or ValueError}.
// A byte-order mark that opens the text is skipped, as the interpreter skips
// it when it reads the file.
std::pair<object, object> try_compile(handle source, handle filename, int flags) {
    object text = nb::borrow(source);
    if (startswith(text, "\xef\xbb\xbf")) text = slice(text, 1, nb::len(text));
    object warnings = import("warnings");
    object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    object result = nb::none(), error = nb::none();
    try {
        warnings.attr("simplefilter")("ignore");
        result = builtin("compile")(text, filename, "exec", flags, "dont_inherit"_a = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) {
            guard.attr("__exit__")(None, None, None);
            throw;
        }
        error = nb::borrow(e.value());
    }
    guard.attr("__exit__")(None, None, None);
    return {result, error};
}

nb::str error_text(handle error) {
    return nb::str("{}, line {}").format(getattr_or(error, "msg", error), getattr_or(error, "lineno", None));
}

// The page source, opened for writing and locked (flock) so that concurrent
// edits follow one another: each reads the file only once it holds the lock,
// so it sees every earlier edit and checks against it. An edit replaces the
// file with a new one; a run that waited on the old file finds it replaced
// and locks the new one.
struct LockedSource {
    object fd = nb::none();
    object target;  // the real path (a symbolic link is followed)

    LockedSource(handle source_file) {
        object os = import("os");
        object fcntl = import("fcntl");
        target = os.attr("path").attr("realpath")(source_file);
        for (;;) {
            try {
                fd = os.attr("open")(target, os.attr("O_RDWR"));
            } catch (nb::python_error &e) {
                // A file the user may not write is refused, as an editor
                // would, rather than replaced behind its permissions.
                bool refused = e.matches(PyExc_PermissionError) ||
                               (e.matches(PyExc_OSError) &&
                                getattr_or(e.value(), "errno", None).equal(nb::int_(EROFS)));
                if (!refused) throw;
                object strerror = getattr_or(e.value(), "strerror", None);
                fail(nb::str("Error: Cannot write {}: {}").format(source_file, strerror));
            }
            try {
                fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
                if (truth(os.attr("path").attr("samestat")(os.attr("fstat")(fd), os.attr("stat")(target)))) return;
            } catch (...) {
                close();
                throw;
            }
            close();
        }
    }
    ~LockedSource() {
        try {
            close();
        } catch (...) {
        }
    }
    void close() {
        if (fd.is_none()) return;
        object fd_ = fd;
        fd = nb::none();
        import("os").attr("close")(fd_);
    }

    // open(fd, newline="").readlines(): every line keeps its own line end.
    nb::list readlines() {
        object f = builtin("open")(fd, "r", "newline"_a = "", "closefd"_a = false);
        try {
            nb::list lines = nb::borrow<nb::list>(f.attr("readlines")());
            f.attr("close")();
            return lines;
        } catch (...) {
            f.attr("close")();
            throw;
        }
    }

    // Replace the file with `text` without ever leaving it half written:
    // into a temporary file beside it, flushed to disk, given the file's
    // owner (when the user may) and mode, then renamed over it. The text goes
    // through the platform's default encoding, its line ends unchanged.
    void replace(handle text) {
        object os = import("os");
        object st = os.attr("fstat")(fd);
        object made = import("tempfile").attr("mkstemp")(
            "prefix"_a = nb::str(".{}.").format(os.attr("path").attr("basename")(target)), "suffix"_a = ".tmp",
            "dir"_a = os.attr("path").attr("dirname")(target));
        object temp_fd = made[0], temp = made[1];
        bool fd_owned = true;
        try {
            object f = builtin("open")(temp_fd, "w", "newline"_a = "");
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
            keep_owner(temp, st);
            os.attr("chmod")(temp, import("stat").attr("S_IMODE")(st.attr("st_mode")));
            os.attr("replace")(temp, target);
        } catch (...) {
            try {
                if (fd_owned) os.attr("close")(temp_fd);
                os.attr("unlink")(temp);
            } catch (nb::python_error &) {
            }
            throw;
        }
    }

    // os.chown(temp, uid, gid), or the group alone, as far as permitted.
    static void keep_owner(handle temp, handle st) {
        object os = import("os");
        object now = os.attr("stat")(temp);
        object uid = st.attr("st_uid"), gid = st.attr("st_gid"), unchanged = nb::int_(-1);
        if (now.attr("st_uid").equal(uid) && now.attr("st_gid").equal(gid)) return;
        for (handle owner : {handle(uid), handle(unchanged)}) {
            try {
                os.attr("chown")(temp, owner, gid);
                return;
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_PermissionError)) throw;
            }
        }
    }
};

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
            if (truth(os.attr("path").attr("isfile")(candidate))) return candidate;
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
                if (truth(getattr_or(card, "use_socketio_support", False))) transports.append("socketio");
                if (truth(getattr_or(card, "use_mitt_support", False))) transports.append("mitt");
                if (truth(getattr_or(card, "use_centrifuge_support", False))) transports.append("centrifuge");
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
        nb::list list = as_list(lines);
        object tree = import("ast").attr("parse")(nb::str("").attr("join")(list));
        object node = find_class_node(tree, class_name);
        if (node.is_none()) return nb::make_tuple(None, None);
        auto [start, end] = find_class_range(list, node);
        return nb::make_tuple(index_or_none(start), index_or_none(end));
    }, {.doc = "Return (class_line_idx, class_end_idx) for a class in source lines."});

    def("_find_init_range", "lines, class_idx, class_end_idx",
        [](object lines, object class_idx, object class_end_idx) {
            auto [start, end] = find_init_range(as_list(lines), as_index(class_idx), as_index(class_end_idx));
            return nb::make_tuple(index_or_none(start), index_or_none(end));
        }, {.doc = "Return (init_start, init_end) within a class, or (None, None)."});

    def("_handle_add_ajax", "source_file, class_name, name, method",
        [](object source_file, object class_name, object name, object method) {
        // The name is taken in the form the interpreter reads it. It becomes
        // a class attribute and (less one trailing "_ajax") a method: both
        // must be identifiers, and neither a keyword, or the edit would write
        // broken (or foreign) code into the page.
        name = nfkc(name);
        object handler_name = truth(name.attr("endswith")("_ajax")) ? slice(name, 0, nb::len(name) - 5) : name;
        object keyword = import("keyword");
        for (handle candidate : {handle(name), handle(handler_name)}) {
            if (!truth(candidate.attr("isidentifier")()))
                fail(nb::str("Error: Invalid handler name '{}': '{}' is not a Python identifier")
                         .format(name, candidate));
            if (truth(keyword.attr("iskeyword")(candidate)))
                fail(nb::str("Error: Invalid handler name '{}': '{}' is a Python keyword").format(name, candidate));
        }
        // A name of the page base class, or of what its constructor sets on
        // every page (fields, ajax_post, ...), would replace what the server
        // and the constructor rely on.
        object page_base = import("quorvel.async_page").attr("AsyncPage");
        object base_page = page_base();
        for (handle candidate : {handle(name), handle(handler_name)}) {
            if (nb::hasattr(page_base, candidate) || nb::hasattr(base_page, candidate))
                fail(nb::str("Error: Invalid handler name '{}': '{}' is a member of the page base class AsyncPage")
                         .format(name, candidate));
        }
        // Without the suffix the method would replace the attribute that
        // holds its route, and the page could no longer be constructed.
        if (handler_name.equal(name))
            fail(nb::str("Error: Invalid handler name '{0}': the attribute and the handler would both be "
                         "named '{0}' (use a name ending in _ajax, e.g. {0}_ajax)")
                     .format(name));

        LockedSource source(source_file);
        nb::list source_lines = source.readlines();
        nb::str empty("");
        object original = empty.attr("join")(source_lines);

        // The class is found in the module's syntax tree, so the file must
        // parse; it is checked the way it compiles now (fully, or only as far
        // as its syntax tree) and the edit must keep that.
        int strictness = 0;
        auto [unused_code, compile_failure] = try_compile(original, source_file, 0);
        auto [tree, parse_failure] = try_compile(original, source_file, PyCF_ONLY_AST);
        if (!compile_failure.is_none()) strictness = PyCF_ONLY_AST;
        if (!parse_failure.is_none())
            fail(nb::str("Error: Could not parse {} ({}); the file was not changed")
                     .format(source_file, error_text(parse_failure)));

        object node = find_class_node(tree, class_name);
        if (node.is_none()) fail(nb::str("Error: Could not find class {} in {}").format(class_name, source_file));
        auto [class_idx, class_end_idx] = find_class_range(source_lines, node);

        object attr_name = name;
        object pathname = concat("/", handler_name);

        // Names are compared in the form the interpreter reads them.
        object def_handler = concat("def ", handler_name);
        object attr_assign = concat(attr_name, nb::str(" ="));
        for (handle line : source_lines) {
            object normal = nfkc(line);
            if (defines(normal, def_handler))
                fail(nb::str("Error: Method '{}' already exists in {}").format(handler_name, source_file));
            if (startswith(strip(normal), attr_assign))
                fail(nb::str("Error: Attribute '{}' already exists in {}").format(attr_name, source_file));
        }

        object indent = nb::str("    ");
        for (Py_ssize_t i = class_idx + 1; i < class_end_idx; ++i) {
            object line = source_lines[i];
            object stripped = strip(line);
            if (nb::len(stripped) && !startswith(stripped, "#") && !startswith(stripped, TRIPLE_QUOTE)) {
                indent = slice(line, 0, indent_width(line));
                break;
            }
        }
        object body_indent = concat(indent, nb::str("    "));
        nb::str method_kwarg = equals(method, "GET") ? nb::str(", method=\"GET\"") : nb::str("");

        // The inserted lines end like the file's own lines.
        nb::str newline = line_end_of(source_lines);
        auto lines_of = [&](nb::str text) -> object { return text.attr("replace")("\n", newline); };
        object attr_line = lines_of(nb::str("\n{}{} = \"{}\"\n").format(indent, attr_name, pathname));
        object register_lines =
            lines_of(nb::str("{0}self.register_ajax(self.{1},\n{0}                   self.{2}{3})\n")
                         .format(body_indent, attr_name, handler_name, method_kwarg));
        object handler_block = lines_of(
            nb::str("\n{}async def {}(self, **data):\n{}return []\n").format(indent, handler_name, body_indent));
        nb::list init_block;
        init_block.append(lines_of(nb::str("\n")));
        init_block.append(lines_of(nb::str("{}def __init__(self):\n").format(indent)));
        init_block.append(lines_of(nb::str("{}super().__init__()\n").format(body_indent)));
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

        // Refuse an edit that would leave the module unparsable (e.g. a
        // decorator separated from its def).
        object edited = concat(empty.attr("join")(before), empty.attr("join")(after));
        auto [unused_result, error] = try_compile(edited, source_file, strictness);
        if (!error.is_none())
            fail(nb::str("Error: Adding the handler would leave {} unparsable ({}); the file was not changed")
                     .format(source_file, error_text(error)));

        source.replace(edited);
        source.close();

        cli::print(nb::str("Added {} handler '{}' -> {}").format(method, handler_name, pathname));
        cli::print(nb::str("  Attribute: {}").format(attr_name));
        cli::print(nb::str("  File: {}").format(source_file));
    }, {.doc = ADD_AJAX_DOC});
}
