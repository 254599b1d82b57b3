// The `page` command: work on one page of an application without a Web
// around it. Run it alone in debug mode, print its real-time cards and AJAX
// endpoints as text tables, or add an AJAX handler to the page class by
// editing the page module's source file (the module is not imported for
// that). The class edited is the one the module's global of that name holds
// once the module has run, as far as the source tells, and the file is read
// and written back in its own encoding. The edit is placed by the module's
// syntax tree and read back from
// the edited text: it is written only when the class then holds the route
// attribute, the handler and a constructor that registers it whenever it
// runs. It holds a lock on the file from reading to replacing it, so edits
// made at the same time follow one another and none is lost.
#include <qv/files.hpp>
#include <qv/qv.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "command.hpp"

using namespace qv;
using nb::literals::operator""_a;
using quorvel_cli::equals;
using quorvel_cli::fail;
using quorvel_cli::getattr_or;
using quorvel_cli::global;
namespace cli = quorvel_cli;

namespace {

// -- text helpers, each the Python expression in its comment ---------------

// text.strip()
object strip(handle text) { return call_method(text, "strip"_s); }
// not text.strip()
bool blank(handle line) { return nb::len(strip(line)) == 0; }
// text.startswith(prefix)
bool startswith(handle text, handle prefix) { return truth(text.attr("startswith"_s)(prefix)); }
bool startswith(handle text, const char *prefix) { return startswith(text, nb::str(prefix)); }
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

// -- running and viewing a page ----------------------------------------------

// The form a page reference takes, shown when one is not in it.
const char *const EXAMPLE = "myapp:HomePage";

// _load_page(args): a failure to import or find it ends the command with
// an "Error: ..." line.
object load_page(object args) {
    object reference = attr(args, "page"_s);
    auto [module_name, page_name] = cli::split_reference(reference, EXAMPLE);
    attr(global("sys"_s), "path"_s).attr("insert"_s)(0, call_method(global("os"_s), "getcwd"_s));
    return cli::load_reference(attr(import("importlib"), "import_module"_s), module_name, page_name, reference);
}

// _resolve_source_file(args)
object resolve_source_file(object args) {
    object os = global("os"_s);
    auto [module_name, unused] = cli::split_reference(attr(args, "page"_s), EXAMPLE);
    object module_path = concat(module_name.attr("replace"_s)(".", attr(os, "sep"_s)), nb::str(".py"));
    nb::list directories;
    directories.append(call_method(os, "getcwd"_s));
    for (handle entry : attr(global("sys"_s), "path"_s)) directories.append(entry);
    for (handle directory : directories) {
        object candidate = attr(os, "path"_s).attr("join"_s)(directory, module_path);
        if (truth(attr(os, "path"_s).attr("isfile"_s)(candidate))) return candidate;
    }
    return nb::none();
}

// _format_table(rows, headers)
void format_table(object rows, object headers) {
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
    object sep = concat(concat("+-", nb::str("-+-").attr("join"_s)(dashes)), nb::str("-+"));
    object fmt = concat(concat("| ", nb::str(" | ").attr("join"_s)(fields)), nb::str(" |"));
    cli::print(sep);
    cli::print(fmt.attr("format"_s)(*headers));
    cli::print(sep);
    for (handle row : rows) cli::print(fmt.attr("format"_s)(*row));
    cli::print(sep);
}

// _handler_signature(fn)
object handler_signature(object fn) {
    try {
        object signature = import("inspect").attr("signature"_s)(fn);
        nb::list params;
        for (handle name : attr(signature, "parameters"_s))
            if (!equals(name, "self") && !equals(name, "request") && !equals(name, "response")) params.append(name);
        if (params.size() == 0) return nb::str("-");
        return nb::str(", ").attr("join"_s)(params);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return nb::str("?");
        throw;
    }
}

// The view's first table: the page's named cards that use a real-time
// transport, in the order of fields.children().
void print_io_cards(handle page) {
    object fields = getattr_or(page, "fields"_s, None);
    if (fields.is_none() || !qv::hasattr(fields, "children"_s)) {
        cli::print("No fields attribute on page.\n");
        return;
    }
    nb::list io_cards;
    for (handle card : call_method(fields, "children"_s)) {
        object name = getattr_or(card, "name"_s, None);
        if (name.is_none()) continue;
        nb::list transports;
        if (truth(getattr_or(card, "use_socketio_support"_s, False))) transports.append("socketio");
        if (truth(getattr_or(card, "use_mitt_support"_s, False))) transports.append("mitt");
        if (truth(getattr_or(card, "use_centrifuge_support"_s, False))) transports.append("centrifuge");
        if (transports.size() == 0) continue;
        io_cards.append(nb::make_tuple(name, attr(attr(card, "__class__"_s), "__name__"_s),
                                       nb::str(", ").attr("join"_s)(transports)));
    }
    if (io_cards.size() == 0) {
        cli::print("No IO fields found.\n");
        return;
    }
    cli::print(nb::str("IO Fields ({}):").format(io_cards.size()));
    global("_format_table"_s)(io_cards, nb::make_tuple("Name", "Card Type", "Transport"));
    cli::print();
}

// The view's second table: the AJAX keys, POST before GET, each sorted.
void print_ajax_endpoints(handle page) {
    object post_routes = getattr_or(page, "ajax_post"_s, nb::dict());
    object get_routes = getattr_or(page, "ajax_get"_s, nb::dict());
    size_t total = nb::len(post_routes) + nb::len(get_routes);
    if (total == 0) {
        cli::print("No AJAX endpoints registered.");
        return;
    }
    cli::print(nb::str("AJAX Endpoints ({}):").format(total));
    nb::list rows;
    object signature_of = global("_handler_signature"_s);
    for (auto [method, routes] : {std::pair<const char *, object>{"POST", post_routes}, {"GET", get_routes}})
        for (handle item : builtin("sorted")(call_method(routes, "items"_s)))
            rows.append(nb::make_tuple(method, concat("/", item[0]), signature_of(item[1])));
    global("_format_table"_s)(rows, nb::make_tuple("Method", "Path", "Parameters"));
}

// _handle_view(page)
void handle_view(object page) {
    cli::print(nb::str("Page: {}\n").format(attr(attr(page, "__class__"_s), "__name__"_s)));
    print_io_cards(page);
    print_ajax_endpoints(page);
}

// handle_page(args). What the page's own code raises (its constructor,
// its cards, its debug server) ends the command with one "Error: ..." line.
void handle_page(object args) {
    object reference = attr(args, "page"_s);
    if (equals(getattr_or(args, "page_command"_s, None), "add")) {
        if (!equals(getattr_or(args, "add_type"_s, None), "ajax"))
            fail(nb::str("Error: Say what to add, e.g. quorvel page {} add ajax on_search_ajax")
                     .format(reference));
        auto [unused, class_name] = cli::split_reference(reference, EXAMPLE);
        object source_file = global("_resolve_source_file"_s)(args);
        if (source_file.is_none()) fail(nb::str("Error: Could not find source file for '{}'").format(reference));
        global("_handle_add_ajax"_s)(source_file, class_name, attr(args, "name"_s), attr(args, "method"_s));
        return;
    }
    object page = global("_load_page"_s)(args);
    if (PyType_Check(page.ptr()))
        page = cli::or_fail(nb::str("Could not construct page {}").format(reference), [&] { return page(); });
    if (equals(getattr_or(args, "page_command"_s, None), "view"))
        cli::or_fail(nb::str("Could not view page {}").format(reference), [&] { global("_handle_view"_s)(page); });
    else
        cli::or_fail(nb::str("Could not run page {}").format(reference), [&] { call_method(page, "debug"_s); });
}

// -- class and constructor ranges ------------------------------------------

// len(line) - len(line.lstrip()): the width of a line's indentation
Py_ssize_t indent_width(handle line) {
    return static_cast<Py_ssize_t>(nb::len(line) - nb::len(call_method(line, "lstrip"_s)));
}

// The class range of a class statement: from its header line to the first
// non-blank line, after the class's last statement, that is indented no
// deeper than the header (for a top-level class: the next line in column 0),
// or the end of the lines. Blank and comment lines that trail the body
// belong to the range.
std::pair<Py_ssize_t, Py_ssize_t> find_class_range(const nb::list &lines, handle node) {
    Py_ssize_t n = static_cast<Py_ssize_t>(lines.size());
    Py_ssize_t class_idx = nb::cast<Py_ssize_t>(attr(node, "lineno"_s)) - 1;
    Py_ssize_t header_indent = indent_width(lines[class_idx]);
    Py_ssize_t last = nb::cast<Py_ssize_t>(attr(node, "end_lineno"_s));  // index of the line after it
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

// unicodedata.normalize("NFKC", text): the form in which the interpreter
// reads identifiers, so "ｐrocess" names the method process.
object nfkc(handle text) { return import("unicodedata").attr("normalize"_s)("NFKC", text); }

// `def_text` ("def " + a name) occurs in `line` as that whole name: the next
// character does not continue an identifier (def on_find is not def on_findall).
bool defines(handle line, handle def_text) {
    Py_ssize_t width = static_cast<Py_ssize_t>(nb::len(def_text));
    Py_ssize_t at = nb::cast<Py_ssize_t>(line.attr("find"_s)(def_text));
    while (at >= 0) {
        object next = slice(line, at + width, at + width + 1);
        if (nb::len(next) == 0 || !truth(call_method(concat("a", next), "isidentifier"_s))) return true;
        at = nb::cast<Py_ssize_t>(line.attr("find"_s)(def_text, at + 1));
    }
    return false;
}

// The file's own line end: the most frequent of "\n", "\r\n" and "\r" at
// the ends of its lines ("\n" for a file without one).
nb::str line_end_of(const nb::list &lines) {
    size_t lf = 0, crlf = 0, cr = 0;
    for (handle line : lines) {
        if (truth(line.attr("endswith"_s)("\r\n"))) ++crlf;
        else if (truth(line.attr("endswith"_s)("\n"))) ++lf;
        else if (truth(line.attr("endswith"_s)("\r"))) ++cr;
    }
    if (crlf > lf && crlf >= cr) return nb::str("\r\n");
    if (cr > lf && cr > crlf) return nb::str("\r");
    return nb::str("\n");
}

// compile(text, filename, "exec", flags, dont_inherit=True) with warnings
// silenced: {the result, None}, or {None, the error}: a SyntaxError or
// ValueError, or the RecursionError or MemoryError of a source nested too
// deeply for the parser or the compiler.
std::pair<object, object> try_compile(handle text, handle filename, int flags) {
    object warnings = import("warnings");
    object guard = call_method(warnings, "catch_warnings"_s);
    call_method(guard, "__enter__"_s);
    object result = nb::none(), error = nb::none();
    try {
        warnings.attr("simplefilter"_s)("ignore");
        result = builtin("compile")(text, filename, "exec", flags, "dont_inherit"_a = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError) &&
            !e.matches(PyExc_MemoryError)) {
            guard.attr("__exit__"_s)(None, None, None);
            throw;
        }
        error = nb::borrow(e.value());
    }
    guard.attr("__exit__"_s)(None, None, None);
    return {result, error};
}

// What went wrong in reading or compiling a source: "<message>, line <n>"
// for a syntax error, "nested too deeply: <what>" for a parser or compiler
// that ran out of depth, the message alone where there is no line.
nb::str error_text(handle error) {
    if (nb::isinstance(error, handle(PyExc_RecursionError)) || nb::isinstance(error, handle(PyExc_MemoryError))) {
        object text = builtin("str")(error);
        return nb::str("nested too deeply: {}").format(truth(text) ? text : nb::str(type_name_of(error)));
    }
    object line = getattr_or(error, "lineno"_s, None);
    object message = getattr_or(error, "msg"_s, error);
    if (line.is_none()) return nb::str("{}").format(message);
    return nb::str("{}, line {}").format(message, line);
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
        target = attr(os, "path"_s).attr("realpath"_s)(source_file);
        for (;;) {
            try {
                fd = os.attr("open"_s)(target, attr(os, "O_RDWR"_s));
            } catch (nb::python_error &e) {
                // A file the user may not write is refused, as an editor
                // would, rather than replaced behind its permissions.
                bool refused = e.matches(PyExc_PermissionError) ||
                               (e.matches(PyExc_OSError) &&
                                getattr_or(e.value(), "errno"_s, None).equal(nb::int_(EROFS)));
                if (!refused) throw;
                object strerror = getattr_or(e.value(), "strerror"_s, None);
                fail(nb::str("Error: Cannot write {}: {}").format(source_file, strerror));
            }
            try {
                fcntl.attr("flock"_s)(fd, attr(fcntl, "LOCK_EX"_s));
                object same = attr(os, "path"_s).attr("samestat"_s)(os.attr("fstat"_s)(fd), os.attr("stat"_s)(target));
                if (truth(same)) return;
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
        import("os").attr("close"_s)(fd_);
    }

    // open(fd, "rb", closefd=False).read(): the whole file, from its start.
    object read() {
        object f = builtin("open")(fd, "rb", "closefd"_a = false);
        try {
            object data = call_method(f, "read"_s);
            call_method(f, "close"_s);
            return data;
        } catch (...) {
            call_method(f, "close"_s);
            throw;
        }
    }

    // Replace the file with `data` whole (qv/files.hpp): a failure leaves it
    // as it was, and ends the command with an "Error: ..." line.
    void replace(handle source_file, handle data) {
        try {
            write_whole(target, [&](handle file) { file.attr("write"_s)(data); });
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            fail(nb::str("Error: Cannot write {}: {}; the file was not changed").format(source_file, e.value()));
        }
    }
};

// -- the page class in the syntax tree --------------------------------------
//
// Every position of the edit comes from the module's syntax tree: text that
// merely looks like code (a "def" line in a docstring, a column-0 line of a
// multi-line string) is never mistaken for a statement.

// isinstance(node, ast.<kind>)
bool is_node(handle node, handle kind) { return nb::isinstance(node, attr(import("ast"), kind)); }

// The index of the line on which a node begins, and of the line after its end.
Py_ssize_t first_index(handle node) { return nb::cast<Py_ssize_t>(attr(node, "lineno"_s)) - 1; }
Py_ssize_t after_index(handle node) { return nb::cast<Py_ssize_t>(attr(node, "end_lineno"_s)); }

// The line on which a statement begins: its first decorator's, if it has any.
Py_ssize_t statement_index(handle statement) {
    object decorators = getattr_or(statement, "decorator_list"_s, None);
    if (!decorators.is_none() && nb::len(decorators) > 0) return first_index(decorators[0]);
    return first_index(statement);
}

// (line.encode()[:node.col_offset].decode(), the rest of the line): the text
// before a node on its first line and the text from the node on (the syntax
// tree counts columns in UTF-8 bytes).
std::pair<object, object> split_at(handle line, handle node) {
    std::string text = utf8(line);
    size_t at = std::min(nb::cast<size_t>(attr(node, "col_offset"_s)), text.size());
    return {nb::str(text.data(), at), nb::str(text.data() + at, text.size() - at)};
}
object text_before(const nb::list &lines, handle node) { return split_at(lines[first_index(node)], node).first; }
bool begins_its_line(const nb::list &lines, handle node) { return blank(text_before(lines, node)); }

// Calls visit(node) for every node of a block of statements that runs in
// the block's own scope, in source order: the bodies of if, for, while,
// with, try and match are entered; a nested def, class, lambda or
// comprehension is visited itself but not entered.
template <typename F>
void walk_scope(handle statements, F &&visit) {
    object ast = import("ast");
    object iter_child_nodes = attr(ast, "iter_child_nodes"_s);
    object scopes = nb::make_tuple(attr(ast, "FunctionDef"_s), attr(ast, "AsyncFunctionDef"_s), attr(ast, "ClassDef"_s),
                                   attr(ast, "Lambda"_s), attr(ast, "ListComp"_s), attr(ast, "SetComp"_s),
                                   attr(ast, "DictComp"_s), attr(ast, "GeneratorExp"_s));
    nb::list stack = nb::steal<nb::list>(PySequence_List(statements.ptr()));
    call_method(stack, "reverse"_s);
    while (stack.size() > 0) {
        object node = call_method(stack, "pop"_s);
        visit(node);
        if (nb::isinstance(node, scopes)) continue;
        nb::list children = nb::steal<nb::list>(PySequence_List(iter_child_nodes(node).ptr()));
        call_method(children, "reverse"_s);
        stack.attr("extend"_s)(children);
    }
}

// The names a class body binds, each with the nodes that bind it, in source
// order: assignments (annotated ones too) and deletions, defs and classes,
// imports, and the targets of for, with, except and match, also inside the
// body's blocks. A name bound by a target (of an assignment, a del, a for, a
// with) is given with the statement that holds the target: `del __init__`
// after the def leaves the class with the base class's constructor.
nb::dict class_bindings(handle class_node) {
    object ast = import("ast");
    object defs = nb::make_tuple(attr(ast, "FunctionDef"_s), attr(ast, "AsyncFunctionDef"_s), attr(ast, "ClassDef"_s));
    object named = nb::make_tuple(attr(ast, "ExceptHandler"_s), attr(ast, "MatchAs"_s), attr(ast, "MatchStar"_s));
    object stmt = attr(ast, "stmt"_s), Name = attr(ast, "Name"_s), Load = attr(ast, "Load"_s);
    object alias = attr(ast, "alias"_s);
    object MatchMapping = attr(ast, "MatchMapping"_s);
    nb::dict bound;
    auto bind = [&](handle name, handle node) {
        if (!name.is_none()) bound.attr("setdefault"_s)(name, nb::list()).attr("append"_s)(node);
    };
    object statement = nb::none();  // the statement the walk is in
    walk_scope(attr(class_node, "body"_s), [&](handle node) {
        if (nb::isinstance(node, stmt)) statement = nb::borrow(node);
        if (nb::isinstance(node, defs) || nb::isinstance(node, named)) {
            bind(attr(node, "name"_s), node);
        } else if (nb::isinstance(node, Name)) {
            if (!nb::isinstance(attr(node, "ctx"_s), Load)) bind(attr(node, "id"_s), statement);
        } else if (nb::isinstance(node, MatchMapping)) {
            bind(attr(node, "rest"_s), node);
        } else if (nb::isinstance(node, alias)) {
            object as = attr(node, "asname"_s);  // import a.b binds a
            object name = as.is_none() ? attr(node, "name"_s).attr("partition"_s)(".")[0] : as;
            if (!equals(name, "*")) bind(name, node);
        }
    });
    return bound;
}

// The last node of the class body that binds `name`, or None.
object last_binding(const nb::dict &bound, handle name) {
    object nodes = bound.attr("get"_s)(name);
    if (nodes.is_none()) return nodes;
    return nodes[nb::len(nodes) - 1];
}

// -- the class that the page reference names ----------------------------------
//
// A reference module:Name names what the module's global Name holds once the
// module has run. The command reads the source without running it, so it
// edits a class statement only where the source settles that: the module's
// last binding of the name, in source order, is a class statement of the
// module's own body (not in an if, a loop, a try or a with, which may not run
// or may run again), and no code declares the name global.

// Calls found(node) for every node of the module's own code that binds
// `name`, in source order: a def or class of that name, an assignment or
// deletion of it (an annotation alone binds nothing), a target of for, with,
// except, match or := (in a comprehension too), an import of it, and every
// star import.
template <typename F>
void module_bindings(handle tree, handle name, F &&found) {
    object ast = import("ast");
    object named = nb::make_tuple(attr(ast, "FunctionDef"_s), attr(ast, "AsyncFunctionDef"_s), attr(ast, "ClassDef"_s),
                                  attr(ast, "ExceptHandler"_s), attr(ast, "MatchAs"_s), attr(ast, "MatchStar"_s));
    object comprehensions = nb::make_tuple(attr(ast, "ListComp"_s), attr(ast, "SetComp"_s), attr(ast, "DictComp"_s),
                                           attr(ast, "GeneratorExp"_s));
    object annotation_only = nb::none();  // the target of `name: T` without a value
    walk_scope(attr(tree, "body"_s), [&](handle node) {
        if (nb::isinstance(node, named)) {
            if (attr(node, "name"_s).equal(name)) found(node);
        } else if (is_node(node, "AnnAssign"_s)) {
            if (attr(node, "value"_s).is_none()) annotation_only = attr(node, "target"_s);
        } else if (is_node(node, "Name"_s)) {
            if (attr(node, "id"_s).equal(name) && !is_node(attr(node, "ctx"_s), "Load"_s) && !node.is(annotation_only))
                found(node);
        } else if (is_node(node, "MatchMapping"_s)) {
            if (attr(node, "rest"_s).equal(name)) found(node);
        } else if (is_node(node, "alias"_s)) {
            object as = attr(node, "asname"_s);  // import a.b binds a
            object bound = as.is_none() ? attr(node, "name"_s).attr("partition"_s)(".")[0] : as;
            if (bound.equal(name) || equals(bound, "*")) found(node);
        } else if (nb::isinstance(node, comprehensions)) {
            for (handle inner : ast.attr("walk"_s)(node))
                if (is_node(inner, "NamedExpr"_s) && attr(attr(inner, "target"_s), "id"_s).equal(name)) found(inner);
        }
    });
}

// The class statement that the module's global `class_name` holds, or None
// with `doubt` saying why the source cannot tell (None when no class
// statement of the module's own code binds the name).
struct PageClass {
    object node = nb::none();
    object doubt = nb::none();
};

PageClass find_page_class(handle tree, handle class_name) {
    for (handle node : import("ast").attr("walk"_s)(tree))
        if (is_node(node, "Global"_s) && contains(attr(node, "names"_s), class_name))
            return {nb::none(), nb::str("{} is declared global on line {}").format(class_name, attr(node, "lineno"_s))};
    object last = nb::none();
    bool any_class = false;
    module_bindings(tree, class_name, [&](handle node) {
        last = nb::borrow(node);
        any_class = any_class || is_node(node, "ClassDef"_s);
    });
    if (!any_class) return {};  // no class statement binds the name
    object line = attr(last, "lineno"_s);
    if (!is_node(last, "ClassDef"_s))
        return {nb::none(), nb::str("{} is bound again on line {}").format(class_name, line)};
    for (handle statement : attr(tree, "body"_s))
        if (statement.is(last)) return {last, nb::none()};
    return {nb::none(), nb::str("its class statement on line {} is in a block that may not run").format(line)};
}

// The class statement the edit works on, or a failure.
object page_class_or_fail(handle tree, handle class_name, handle source_file) {
    PageClass found = find_page_class(tree, class_name);
    if (!found.node.is_none()) return found.node;
    if (found.doubt.is_none())
        fail(nb::str("Error: Could not find class {} in {}").format(class_name, source_file));
    fail(nb::str("Error: Could not tell which class {} is in {}: {}; the file was not changed")
             .format(class_name, source_file, found.doubt));
}

// The first place where the module's code (its functions included: a
// function assigns a global's attributes without declaring it) assigns or
// deletes `class_name.<one of names>`, or None. After the class statement
// has run, such a statement replaces what the class holds: a constructor
// set from outside never registers the handler, a handler or route set to
// something else is not the one added. An annotation alone assigns nothing.
object outside_binding(handle tree, handle class_name, std::initializer_list<handle> names) {
    object annotation_only = nb::none();  // the target of `C.x: T` without a value
    for (handle node : import("ast").attr("walk"_s)(tree)) {
        if (is_node(node, "AnnAssign"_s) && attr(node, "value"_s).is_none()) annotation_only = attr(node, "target"_s);
        if (!is_node(node, "Attribute"_s) || is_node(attr(node, "ctx"_s), "Load"_s) || node.is(annotation_only))
            continue;
        object owner = attr(node, "value"_s);
        if (!is_node(owner, "Name"_s) || !attr(owner, "id"_s).equal(class_name)) continue;
        for (handle name : names)
            if (attr(node, "attr"_s).equal(name)) return nb::borrow(node);
    }
    return nb::none();
}

// The constructor the edit extends: the last `def __init__` among the
// statements of the class body (a later one replaces an earlier), or None.
object constructor_of(handle class_node) {
    object found = nb::none();
    for (handle statement : attr(class_node, "body"_s))
        if (is_node(statement, "FunctionDef"_s) && equals(attr(statement, "name"_s), "__init__"))
            found = nb::borrow(statement);
    return found;
}

// The name of a method's first parameter (self), or None.
object receiver_of(handle def) {
    object args = attr(def, "args"_s);
    for (handle kind : {"posonlyargs"_s, "args"_s}) {
        object params = attr(args, kind);
        if (nb::len(params) > 0) return attr(params[0], "arg"_s);
    }
    return nb::none();
}

// -- the new handler ---------------------------------------------------------

struct Handler {
    object attr_name;     // the class attribute holding the route key
    object handler_name;  // the async method
    object pathname;      // the route key: "/" + handler_name
    object method;        // "POST" or "GET"
};

// How the class body is indented: `body` is the indent of its statements,
// `step` what one more level adds (the body's indent beyond the header's;
// four spaces where that cannot be told).
struct Indents {
    object body;
    object step;
};

Indents indents_of(const nb::list &lines, handle class_node) {
    object header = text_before(lines, class_node);
    object body = text_before(lines, attr(class_node, "body"_s)[0]);
    if (nb::len(body) > nb::len(header) && startswith(body, header))
        return {body, slice(body, nb::len(header), nb::len(body))};
    return {body, nb::str("    ")};
}

// receiver.register_ajax(receiver.attr_name,
//                        receiver.handler_name[, method="GET"])
// as two lines at `indent`, the second argument under the first.
object registration(const Handler &h, handle indent, handle receiver) {
    nb::str method_kwarg = equals(h.method, "GET") ? nb::str(", method=\"GET\"") : nb::str("");
    nb::str pad(std::string(nb::len(receiver) + std::strlen(".register_ajax("), ' ').c_str());
    return nb::str("{0}{1}.register_ajax({1}.{2},\n{0}{3}{1}.{4}{5})\n")
        .format(indent, receiver, h.attr_name, pad, h.handler_name, method_kwarg);
}

// A statement that shares its first line with text before it (the body of
// `def __init__(self): super().__init__()`, the return of `x = 1; return`)
// is moved to a line of its own at `indent`.
void break_before(nb::list &lines, handle node, handle indent, handle newline) {
    Py_ssize_t i = first_index(node);
    auto [head, tail] = split_at(lines[i], node);
    lines[i] = concat(call_method(head, "rstrip"_s), newline);
    lines.insert(i + 1, concat(indent, tail));
}

// The page class's syntax node in `lines` after the layouts the edit cannot
// extend have been written out on lines of their own: a class body on the
// header line, a constructor body on the def line, and a final return of the
// constructor behind another statement. Returns the class and its
// constructor (or None).
std::pair<object, object> lay_out(nb::list &lines, handle tree, handle class_name, handle newline,
                                  handle source_file) {
    object current = nb::borrow(tree);
    for (;;) {
        object class_node = page_class_or_fail(current, class_name, source_file);
        object init = constructor_of(class_node);
        bool moved = true;
        if (!begins_its_line(lines, attr(class_node, "body"_s)[0])) {
            object header = text_before(lines, class_node);
            break_before(lines, attr(class_node, "body"_s)[0], concat(header, nb::str("    ")), newline);
        } else if (!init.is_none() && !begins_its_line(lines, attr(init, "body"_s)[0])) {
            Indents indent = indents_of(lines, class_node);
            break_before(lines, attr(init, "body"_s)[0], concat(indent.body, indent.step), newline);
        } else if (!init.is_none() && is_node(attr(init, "body"_s)[-1], "Return"_s) &&
                   !begins_its_line(lines, attr(init, "body"_s)[-1])) {
            break_before(lines, attr(init, "body"_s)[-1], text_before(lines, attr(init, "body"_s)[0]), newline);
        } else {
            moved = false;
        }
        if (!moved) return {class_node, init};
        auto [reparsed, error] = try_compile(nb::str("").attr("join"_s)(lines), source_file, PyCF_ONLY_AST);
        if (!error.is_none())
            fail(nb::str("Error: Adding the handler would leave {} unparsable ({}); the file was not changed")
                     .format(source_file, error_text(error)));
        current = reparsed;
    }
}

// One text the edit inserts, before the line at index `at` (after the last
// line when `at` is the number of lines).
struct Insertion {
    Py_ssize_t at;
    object text;
};

// Where the edit puts its texts in the class laid out by lay_out():
// - the attribute after the class's other statements that precede its first
//   method (its decorators included), else after its last statement;
// - the registration as the last statement of the constructor, or before
//   the constructor's final return;
// - without a constructor, a new one after the attribute and any blank
//   lines behind it;
// - the handler at the end of the class range.
std::vector<Insertion> place(const nb::list &lines, handle class_node, handle init, const Handler &h,
                             handle newline) {
    object body = attr(class_node, "body"_s);
    Indents indent = indents_of(lines, class_node);
    object body_indent = concat(indent.body, indent.step);
    auto lines_of = [&](handle text) -> object { return text.attr("replace"_s)("\n", newline); };

    Py_ssize_t attr_at = after_index(body[nb::len(body) - 1]);
    for (handle statement : body) {
        if (is_node(statement, "FunctionDef"_s) || is_node(statement, "AsyncFunctionDef"_s)) {
            attr_at = statement_index(statement);
            break;
        }
    }
    Py_ssize_t class_end = find_class_range(lines, class_node).second;

    std::vector<Insertion> edit;
    edit.push_back({attr_at, lines_of(nb::str("\n{}{} = \"{}\"\n").format(indent.body, h.attr_name, h.pathname))});
    if (init.is_none()) {
        Py_ssize_t init_at = attr_at;
        while (init_at < class_end && blank(lines[init_at])) ++init_at;
        object new_init = nb::str("\n{0}def __init__(self):\n{1}super().__init__()\n")
                              .format(indent.body, body_indent);
        edit.push_back({init_at, lines_of(concat(new_init, registration(h, body_indent, nb::str("self"))))});
    } else {
        object statements = attr(init, "body"_s);
        object last = statements[nb::len(statements) - 1];
        object receiver = receiver_of(init);
        if (receiver.is_none()) receiver = nb::str("self");  // refused by the check of the result
        Py_ssize_t at = is_node(last, "Return"_s) ? first_index(last) : after_index(last);
        edit.push_back({at, lines_of(registration(h, text_before(lines, statements[0]), receiver))});
    }
    edit.push_back({class_end, lines_of(nb::str("\n{}async def {}(self, **data):\n{}return []\n")
                                            .format(indent.body, h.handler_name, body_indent))});
    return edit;
}

// "".join(lines) with each insertion before the line at its index, those at
// one index in the order given. A last line without a line end gets one
// before an insertion that does not begin with one.
object splice(const nb::list &lines, std::vector<Insertion> edit, handle newline) {
    std::stable_sort(edit.begin(), edit.end(), [](const Insertion &a, const Insertion &b) { return a.at < b.at; });
    nb::list out;
    Py_ssize_t n = static_cast<Py_ssize_t>(lines.size());
    size_t next = 0;
    bool open = false;  // the text so far ends inside a line
    for (Py_ssize_t i = 0; i <= n; ++i) {
        for (; next < edit.size() && edit[next].at == i; ++next) {
            if (open && !startswith(edit[next].text, "\n") && !startswith(edit[next].text, "\r")) out.append(newline);
            out.append(edit[next].text);
            open = false;
        }
        if (i == n) break;
        out.append(lines[i]);
        open = !truth(lines[i].attr("endswith"_s)(nb::make_tuple("\n", "\r")));
    }
    return nb::str("").attr("join"_s)(out);
}

// Whether `statement` is `receiver.register_ajax(receiver.<attribute>,
// receiver.<handler>, ...)`.
bool is_registration(handle statement, handle receiver, const Handler &h) {
    auto receiver_attr = [&](handle node, handle name) {
        return is_node(node, "Attribute"_s) && attr(node, "attr"_s).equal(name) &&
               is_node(attr(node, "value"_s), "Name"_s) && attr(attr(node, "value"_s), "id"_s).equal(receiver);
    };
    if (!is_node(statement, "Expr"_s) || !is_node(attr(statement, "value"_s), "Call"_s)) return false;
    object call = attr(statement, "value"_s);
    object args = attr(call, "args"_s);
    return receiver_attr(attr(call, "func"_s), nb::str("register_ajax")) && nb::len(args) >= 2 &&
           receiver_attr(args[0], h.attr_name) && receiver_attr(args[1], h.handler_name);
}

// Whether the constructor registers the handler every time it runs: the
// call is a statement of its body, and no return of the constructor (in a
// branch or a loop included) comes before it.
bool registers(handle init, const Handler &h) {
    object receiver = receiver_of(init);
    object call = nb::none();
    for (handle statement : attr(init, "body"_s)) {
        if (is_registration(statement, receiver, h)) {
            call = nb::borrow(statement);
            break;
        }
    }
    if (call.is_none()) return false;
    auto position = [](handle node) {
        return std::make_pair(nb::cast<Py_ssize_t>(attr(node, "lineno"_s)),
                              nb::cast<Py_ssize_t>(attr(node, "col_offset"_s)));
    };
    bool returns_before = false;
    walk_scope(attr(init, "body"_s), [&](handle node) {
        if (is_node(node, "Return"_s) && position(node) < position(call)) returns_before = true;
    });
    return !returns_before;
}

// What the edited class does not hold of what the edit gives it (None when
// it holds all): read back from the edited file's syntax tree, the last binding
// of the attribute must be the route key, of the handler name an async def,
// and of __init__ a def that registers the handler whenever it runs.
object missing_from(handle class_node, const Handler &h) {
    nb::dict bound = class_bindings(class_node);
    object route = last_binding(bound, h.attr_name);
    if (route.is_none() || !is_node(route, "Assign"_s) || !is_node(attr(route, "value"_s), "Constant"_s) ||
        !attr(attr(route, "value"_s), "value"_s).equal(h.pathname))
        return nb::str("the attribute {}").format(h.attr_name);
    object handler = last_binding(bound, h.handler_name);
    if (handler.is_none() || !is_node(handler, "AsyncFunctionDef"_s))
        return nb::str("the method {}").format(h.handler_name);
    object init = last_binding(bound, nb::str("__init__"));
    if (init.is_none() || !is_node(init, "FunctionDef"_s) || !registers(init, h))
        return nb::str("a constructor that always registers it");
    return nb::none();
}

// -- the edit ----------------------------------------------------------------

// The handler named `name` (already in the form the interpreter reads it).
// The name becomes a class attribute and (less one trailing "_ajax") a
// method: both must be identifiers, neither a keyword nor a member of the
// page base class, or the edit would write broken (or foreign) code into
// the page.
Handler handler_for(handle name, handle method) {
    object handler_name =
        truth(name.attr("endswith"_s)("_ajax")) ? slice(name, 0, nb::len(name) - 5) : nb::borrow(name);
    object keyword = import("keyword");
    for (handle candidate : {handle(name), handle(handler_name)}) {
        if (!truth(call_method(candidate, "isidentifier"_s)))
            fail(nb::str("Error: Invalid handler name '{}': '{}' is not a Python identifier").format(name, candidate));
        if (truth(keyword.attr("iskeyword"_s)(candidate)))
            fail(nb::str("Error: Invalid handler name '{}': '{}' is a Python keyword").format(name, candidate));
    }
    // What the page base class has, or its constructor sets on every page
    // (fields, ajax_post, ...), is what the server and the constructor rely on.
    object page_base = attr(import("quorvel.async_page"), "AsyncPage"_s);
    object base_page = page_base();
    for (handle candidate : {handle(name), handle(handler_name)}) {
        if (qv::hasattr(page_base, candidate) || qv::hasattr(base_page, candidate))
            fail(nb::str("Error: Invalid handler name '{}': '{}' is a member of the page base class AsyncPage")
                     .format(name, candidate));
    }
    // Without the suffix the method would replace the attribute that holds
    // its route, and the page could no longer be constructed.
    if (handler_name.equal(name))
        fail(nb::str("Error: Invalid handler name '{0}': the attribute and the handler would both be "
                     "named '{0}' (use a name ending in _ajax, e.g. {0}_ajax)")
                 .format(name));
    return {nb::borrow(name), handler_name, concat("/", handler_name), nb::borrow(method)};
}

// Refuse a handler or attribute name that the file already uses: any line
// that defines the handler name ("def " and the whole name, anywhere in the
// file) or begins with "<attribute> =", and any binding of either name in
// the class body (an attribute, a method, an import, ...), which the new
// member would replace. Names are compared in the form the interpreter
// reads them.
void refuse_existing(const nb::list &lines, handle class_node, const Handler &h, handle source_file) {
    object def_handler = concat("def ", h.handler_name);
    object attr_assign = concat(h.attr_name, nb::str(" ="));
    for (handle line : lines) {
        object normal = nfkc(line);
        if (defines(normal, def_handler))
            fail(nb::str("Error: Method '{}' already exists in {}").format(h.handler_name, source_file));
        if (startswith(strip(normal), attr_assign))
            fail(nb::str("Error: Attribute '{}' already exists in {}").format(h.attr_name, source_file));
    }
    nb::dict bound = class_bindings(class_node);
    for (handle name : {handle(h.handler_name), handle(h.attr_name)}) {
        object nodes = bound.attr("get"_s)(name);
        if (nodes.is_none()) continue;
        bool method = is_node(nodes[0], "FunctionDef"_s) || is_node(nodes[0], "AsyncFunctionDef"_s);
        fail(nb::str("Error: {} '{}' already exists in {}").format(method ? "Method" : "Attribute", name, source_file));
    }
}

// The page source with the handler added to the class `class_name`, or a
// failure (an "Error: ..." line, exit status 1). `lines` is the source
// without a byte-order mark, each line with its own line end.
object add_handler(nb::list lines, handle source_file, handle class_name, const Handler &h) {
    object original = nb::str("").attr("join"_s)(lines);

    // The class is found in the module's syntax tree, so the file must
    // parse; it is checked the way it compiles now (fully, or only as far
    // as its syntax tree) and the edit must keep that.
    auto [unused_code, compile_failure] = try_compile(original, source_file, 0);
    int strictness = compile_failure.is_none() ? 0 : PyCF_ONLY_AST;
    auto [tree, parse_failure] = try_compile(original, source_file, PyCF_ONLY_AST);
    if (!parse_failure.is_none())
        fail(nb::str("Error: Could not parse {} ({}); the file was not changed")
                 .format(source_file, error_text(parse_failure)));
    object class_node = page_class_or_fail(tree, class_name, source_file);
    refuse_existing(lines, class_node, h, source_file);
    // What the added lines rely on must stay as the class statement makes it.
    object patched = outside_binding(tree, class_name, {nb::str("__init__"), h.attr_name, h.handler_name,
                                                        nb::str("register_ajax")});
    if (!patched.is_none())
        fail(nb::str("Error: Line {} of {} {} {}.{} outside the class body, which the handler relies on; "
                     "the file was not changed")
                 .format(attr(patched, "lineno"_s), source_file,
                         is_node(attr(patched, "ctx"_s), "Del"_s) ? "deletes" : "assigns", class_name,
                         attr(patched, "attr"_s)));
    // A constructor bound otherwise than by a def statement of the class
    // body (`__init__ = _init`, a lambda, a def in an if) would be replaced
    // by the new one the edit adds.
    object inits = class_bindings(class_node).attr("get"_s)("__init__");
    if (!inits.is_none() && constructor_of(class_node).is_none())
        fail(nb::str("Error: Class {} in {} binds __init__ on line {} otherwise than by a def statement of its "
                     "body; a new constructor would replace it, so the file was not changed")
                 .format(class_name, source_file, attr(inits[0], "lineno"_s)));

    // The inserted lines end like the file's own lines.
    nb::str newline = line_end_of(lines);
    auto [laid_out, init] = lay_out(lines, tree, class_name, newline, source_file);
    object edited = splice(lines, place(lines, laid_out, init, h, newline), newline);

    auto [unused_result, error] = try_compile(edited, source_file, strictness);
    if (!error.is_none())
        fail(nb::str("Error: Adding the handler would leave {} unparsable ({}); the file was not changed")
                 .format(source_file, error_text(error)));
    auto [edited_tree, unused_error] = try_compile(edited, source_file, PyCF_ONLY_AST);
    object missing = missing_from(page_class_or_fail(edited_tree, class_name, source_file), h);
    if (!missing.is_none())
        fail(nb::str("Error: Adding the handler would leave class {} in {} without {}; the file was not changed")
                 .format(class_name, source_file, missing));
    return edited;
}

// A page source as the interpreter reads it: its encoding named by a
// byte-order mark or a coding declaration in its first two lines, UTF-8
// otherwise (tokenize.detect_encoding), and its lines, each with its own line
// end. The edit writes it back in that encoding, so a source that does not
// decode in it, or whose text would not encode back to the same bytes, is
// refused.
struct SourceText {
    nb::list lines;
    object encoding;
};

SourceText decode_source(handle data, handle source_file) {
    object io = import("io");
    object encoding, text;
    try {
        object readline = attr(io.attr("BytesIO"_s)(data), "readline"_s);
        encoding = import("tokenize").attr("detect_encoding"_s)(readline)[0];
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        fail(nb::str("Error: Could not parse {} ({}); the file was not changed").format(source_file, error_text(e.value())));
    }
    try {
        text = data.attr("decode"_s)(encoding);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        fail(nb::str("Error: Could not decode {} as {} ({}); the file was not changed")
                 .format(source_file, encoding, e.value()));
    }
    if (!text.attr("encode"_s)(encoding).equal(data))
        fail(nb::str("Error: Could not edit {}: its text does not encode back to the same bytes in its encoding {}; "
                     "the file was not changed")
                 .format(source_file, encoding));
    nb::list lines = nb::borrow<nb::list>(call_method(io.attr("StringIO"_s)(text, "newline"_a = ""), "readlines"_s));
    return {lines, encoding};
}

// edited.encode(encoding), or a failure when the new names are not in it.
object encode_source(handle edited, handle encoding, handle source_file) {
    try {
        return edited.attr("encode"_s)(encoding);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        fail(nb::str("Error: Could not write the handler into {} in its encoding {} ({}); the file was not changed")
                 .format(source_file, encoding, e.value()));
    }
}

// _handle_add_ajax(source_file, class_name, name, method)
void handle_add_ajax(object source_file, object class_name, object name, object method) {
    Handler h = handler_for(nfkc(name), method);
    LockedSource source(source_file);
    SourceText text = decode_source(source.read(), source_file);
    object edited = add_handler(text.lines, source_file, class_name, h);
    source.replace(source_file, encode_source(edited, text.encoding, source_file));
    source.close();

    cli::print(nb::str("Added {} handler '{}' -> {}").format(method, h.handler_name, h.pathname));
    cli::print(nb::str("  Attribute: {}").format(h.attr_name));
    cli::print(nb::str("  File: {}").format(source_file));
}

// _find_class_range(lines, class_name)
object class_range(object lines, object class_name) {
    nb::list list = as_list(lines);
    object tree = import("ast").attr("parse"_s)(nb::str("").attr("join"_s)(list));
    object node = find_page_class(tree, class_name).node;
    if (node.is_none()) return nb::make_tuple(None, None);
    auto [start, end] = find_class_range(list, node);
    return nb::make_tuple(index_or_none(start), index_or_none(end));
}

// _find_init_range(lines, class_idx, class_end_idx)
object init_range(object lines, object class_idx, object class_end_idx) {
    auto [start, end] = find_init_range(as_list(lines), as_index(class_idx), as_index(class_end_idx));
    return nb::make_tuple(index_or_none(start), index_or_none(end));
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
    m.doc() = "The ``page`` command: run one page alone in debug mode, list its real-time cards\n"
              "and AJAX endpoints, or add an AJAX handler to the page class in its source file.";
    nb::setattr(m, "os"_s, import("os"));
    nb::setattr(m, "sys"_s, import("sys"));
    def("_load_page", "args", load_page,
        {.doc = "Import the module of the page reference (the current directory first on sys.path) "
                "and return the object it names."});
    def("_resolve_source_file", "args", resolve_source_file,
        {.doc = "Return the path of the page module's source file (the current directory, then sys.path), "
                "or None; nothing is imported."});
    def("_format_table", "rows, headers", format_table,
        {.doc = "Print rows of text cells as a table with a header row."});
    def("_handler_signature", "fn", handler_signature,
        {.doc = "The names of the handler's parameters (without self, request and response), "
                "\"-\" when none, \"?\" when its signature cannot be read."});
    def("handle_page", "args", handle_page,
        {.doc = "Run the page command: debug run, \"view\" report, or \"add ajax\" source edit."});
    def("_handle_view", "page", handle_view, {.doc = "Print the page's real-time cards and AJAX endpoints as tables."});
    def("_find_class_range", "lines, class_name", class_range,
        {.doc = "Return (class_line_idx, class_end_idx) for a class in source lines."});
    def("_find_init_range", "lines, class_idx, class_end_idx", init_range,
        {.doc = "Return (init_start, init_end) within a class, or (None, None)."});
    def("_handle_add_ajax", "source_file, class_name, name, method", handle_add_ajax, {.doc = ADD_AJAX_DOC});
}
