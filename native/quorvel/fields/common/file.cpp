// FileCard: the file input. It tells the browser's file chooser what to
// accept, and parse turns the uploaded file into what the page's handler
// wants: a data frame for a spreadsheet, the rows of a CSV file, the value of
// a JSON file, or the upload itself. It reads the page's upload object, or
// the web framework's own upload as a typed page passes it on; a spreadsheet
// also from any object that reads as a binary file. CSV and JSON
// uploads are staged in a
// temporary folder of their own, which is removed on every path, and read as
// UTF-8. An upload stays within bounds a subclass can set: a spreadsheet may
// unpack to at most `max_unpacked_bytes`, and a table (spreadsheet or CSV)
// may hold at most `max_cells` cells, nor make the spreadsheet reader walk
// more; beyond them parse refuses it with a ValueError before building
// anything large. An upload the card cannot take (no file, no UTF-8, no
// table) is refused as the posted value's fault (InvalidFormValue).
#include <qv/qv.hpp>

#include <algorithm>
#include <functional>
#include <string_view>

#include "../containers/cards.hpp"
#include "inputfields.hpp"
#include "sheet/extent.hpp"

using namespace qv;
using nb::literals::operator""_a;

namespace {

// text.endswith(suffix)
bool endswith(handle text, const char *suffix) { return truth(text.attr("endswith"_s)(suffix)); }

// Py_ssize_t(value), for the integer bounds a subclass sets
Py_ssize_t as_size(handle value) {
    Py_ssize_t r = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (r == -1 && PyErr_Occurred()) raise_current();
    return r;
}

// "The table 'x.csv' is larger than FileCard accepts: more than 10 cells (max_cells)"
[[noreturn]] void too_large(handle self, handle data, const char *what, Py_ssize_t limit, const char *amount,
                            const char *setting) {
    raise(PyExc_ValueError, "%s %R is larger than %s accepts: more than %zd %s (%s)", what,
          attr(data, "filename"_s).ptr(), type_name_of(self), limit, amount, setting);
}

// hasattr(data, "save"): the page's upload object. A typed page hands over
// the web framework's own upload instead, whose binary `file` is read.
bool page_upload(handle data) { return qv::hasattr(data, "save"_s); }

// file.seekable() where the file says, else hasattr(file, "seek")
bool seekable(handle file) {
    object says = getattr_or(file, "seekable"_s, None);
    return says.is_none() ? qv::hasattr(file, "seek"_s) : truth(says());
}

// The binary file a spreadsheet is read from: the upload itself when it reads
// synchronously (the page's upload object, or any file-like object), else
// its `file` (the web framework's upload, whose `read` is a coroutine). One
// that cannot seek, as the checks and the reader do, is read into memory.
object spreadsheet_source(handle data) {
    object read = getattr_or(data, "read"_s, None);
    object source = !read.is_none() && !truth(import("inspect").attr("iscoroutinefunction"_s)(read))
                        ? nb::borrow(data)
                        : attr(data, "file"_s);
    return seekable(source) ? source : import("io").attr("BytesIO"_s)(call_method(source, "read"_s));
}

// data.save(path); for the framework's upload: its file copied to path.
void save(handle data, handle path) {
    if (page_upload(data)) {
        data.attr("save"_s)(path);
        return;
    }
    object file = attr(data, "file"_s);
    file.attr("seek"_s)(0);
    object out = builtin("open")(path, "wb");
    try {
        import("shutil").attr("copyfileobj"_s)(file, out);
    } catch (...) {
        call_method(out, "close"_s);
        throw;
    }
    call_method(out, "close"_s);
}

// The staged upload: `save(data, <new temporary folder>/<name>)`, then
// `read(path)`; the folder goes with everything in it, whatever happens.
object staged(handle data, const char *name, const std::function<object(handle)> &read) {
    object os = import("os"), shutil = import("shutil");
    object folder = call_method(import("tempfile"), "mkdtemp"_s);
    object result;
    try {
        object path = attr(os, "path"_s).attr("join"_s)(folder, name);
        save(data, path);
        result = read(path);
    } catch (...) {
        try {
            shutil.attr("rmtree"_s)(folder);
        } catch (nb::python_error &) {
        }
        throw;
    }
    shutil.attr("rmtree"_s)(folder);
    return result;
}

// open(path, encoding="utf-8-sig"): UTF-8 (a leading byte-order mark, as
// spreadsheet programs write it, is skipped), every line end read as "\n".
object open_text(handle path) { return builtin("open")(path, "encoding"_a = "utf-8-sig"); }

// with open_text(path) as f: return use(f)
object with_text(handle path, const std::function<object(handle)> &use) {
    object f = open_text(path);
    object result;
    try {
        result = use(f);
    } catch (...) {
        call_method(f, "close"_s);
        throw;
    }
    call_method(f, "close"_s);
    return result;
}

// [row for row in csv.reader(f)], each row counted as at least one cell.
object read_rows(handle self, handle data, handle path) {
    Py_ssize_t limit = as_size(attr<"max_cells">(self));
    object reader = attr(import("csv"), "reader"_s);
    return with_text(path, [&](handle f) -> object {
        nb::list rows;
        Py_ssize_t cells = 0;
        for (handle record : reader(f)) {
            cells += std::max<Py_ssize_t>(1, PyObject_Length(record.ptr()));
            if (cells > limit) too_large(self, data, "The table", limit, "cells", "max_cells");
            rows.append(record);
        }
        return rows;
    });
}

// Bounds of a spreadsheet, checked before it is read: the sizes that its
// members unpack to (as its zip directory declares them; the zip reader
// stops at the declared size), and the cells of each worksheet as the frame
// will hold them and as the reader walks them (sheet::Extent, streamed over
// the unpacked members: any member may be a worksheet, and one that is not
// XML stops at its first bytes).
void check_spreadsheet(handle self, handle data, handle source) {
    object zipfile = import("zipfile");
    object start = call_method(source, "tell"_s);
    bool zip = truth(zipfile.attr("is_zipfile"_s)(source));
    source.attr("seek"_s)(start);
    if (!zip) return;  // the spreadsheet reader says what is wrong with it

    Py_ssize_t max_bytes = as_size(attr<"max_unpacked_bytes">(self));
    Py_ssize_t max_cells = as_size(attr<"max_cells">(self));
    object archive = zipfile.attr("ZipFile"_s)(source);
    try {
        object members = call_method(archive, "infolist"_s);
        object usual = nb::make_tuple(attr(zipfile, "ZIP_STORED"_s), attr(zipfile, "ZIP_DEFLATED"_s));
        Py_ssize_t total = 0;
        for (handle info : members) {
            object method = attr(info, "compress_type"_s);
            if (!truth(usual.attr("__contains__"_s)(method)))
                raise(PyExc_ValueError, "The spreadsheet %R holds a member compressed with method %S, "
                                        "which spreadsheets do not use",
                      attr(data, "filename"_s).ptr(), method.ptr());
            Py_ssize_t size = PyNumber_AsSsize_t(attr(info, "file_size"_s).ptr(), nullptr);  // clamped
            if (size == -1 && PyErr_Occurred()) raise_current();
            if (size > max_bytes - total)
                too_large(self, data, "The spreadsheet", max_bytes, "bytes unpacked", "max_unpacked_bytes");
            total += size;
        }
        for (handle info : members) {
            sheet::Extent extent;
            object member = archive.attr("open"_s)(info);
            try {
                for (bool more = true; more;) {
                    nb::bytes piece = nb::cast<nb::bytes>(member.attr("read"_s)(1 << 20));
                    more = piece.size() > 0;
                    if (!extent.feed(std::string_view(piece.c_str(), piece.size()), !more)) break;
                    if (extent.cells() > max_cells || extent.walked() > max_cells)
                        too_large(self, data, "The spreadsheet", max_cells, "cells", "max_cells");
                }
            } catch (...) {
                call_method(member, "close"_s);
                throw;
            }
            call_method(member, "close"_s);
        }
    } catch (...) {
        call_method(archive, "close"_s);
        source.attr("seek"_s)(start);
        throw;
    }
    call_method(archive, "close"_s);
    source.attr("seek"_s)(start);
}

// What the module body makes for the operations below: the FileCard class
// (for super()), pandas and the accept filters (owned; set once, kept for
// the life of the process).
struct Made {
    handle FileCard, pandas, accepts;
};
Made made;

// file kind -> accept filter of the file chooser
nb::dict accept_filters() {
    nb::dict accepts;
    accepts["table"] = ".csv, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet, "
                       "application/vnd.ms-excel";
    accepts["text"] = "text/plain";
    accepts["pdf"] = ".pdf";
    accepts["audio"] = "audio/*";
    accepts["video"] = "video/*";
    accepts["image"] = "image/*";
    accepts["html"] = "text/html";
    accepts["*"] = "*";
    return accepts;
}

void init(handle self, handle name, handle optional, handle file_type, handle sx) {
    super(made.FileCard, self).attr("__init__"_s)("name"_a = name, "optional"_a = optional);
    object kind = call_method(file_type, "lower"_s);
    nb::setattr(self, "file_type"_s, kind);
    nb::setattr(self, "accept"_s, self.attr("file_type2accept"_s)(kind));
    if (kind.equal(nb::str("image"))) raise(PyExc_RuntimeWarning, "User ImageCard instead with preview");
    nb::setattr(self, "sx"_s, inputfields::sx_or_new(sx));
}

nb::dict generate(handle self) {
    nb::dict data;
    data["name"_s] = attr<"name">(self);
    data["optional"_s] = attr<"optional">(self);
    data["accept"_s] = attr<"accept">(self);
    data["sx"_s] = attr<"sx">(self);
    nb::dict out;
    out["card"_s] = "FileCard"_s;
    out["data"_s] = data;
    return out;
}

// accepts.get(ft, ft): an unknown kind is its own filter
object file_type2accept(handle, handle ft) {
    PyObject *known = PyDict_GetItemWithError(made.accepts.ptr(), ft.ptr());
    if (known) return nb::borrow(known);
    if (PyErr_Occurred()) raise_current();
    return nb::borrow(ft);
}

// The name of the module whose code raised `e` (the innermost frame of its
// traceback), or None.
object raised_in(nb::python_error &e) {
    object tb = attr(e.value(), "__traceback__"_s);
    if (tb.is_none()) return tb;
    for (object next = attr(tb, "tb_next"_s); !next.is_none(); next = attr(tb, "tb_next"_s)) tb = next;
    return attr(attr(tb, "tb_frame"_s), "f_globals"_s).attr("get"_s)("__name__");
}

// name == prefix or name.startswith(prefix + ".")
bool in_package(handle name, const char *prefix) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string_view text = nb::borrow<nb::str>(name).c_str(), want = prefix;
    return text.substr(0, want.size()) == want && (text.size() == want.size() || text[want.size()] == '.');
}

// Whether `e`, raised while a spreadsheet was checked and read, describes the
// file: the errors the zip and XML readers and openpyxl raise for what they
// cannot read (a broken archive, a member that does not unpack, XML that does
// not parse, a part or a value that is missing or malformed), and those the
// bounds raise. Some of these come in kinds that otherwise say the code or
// the machine failed, and count only in the form a reader gives them: a
// TypeError where openpyxl builds its model from the file's XML
// (openpyxl.descriptors), an OSError without an errno (a reader's words on
// the file: the machine's faults carry one), and zipfile's RuntimeError for
// an encrypted member. Everything else is the server's: a full disk,
// MemoryError, RecursionError, a missing reader, any other error of the code.
bool describes_the_file(nb::python_error &e) {
    object bad_zip = attr(import("zipfile"), "BadZipFile"_s), bad_deflate = attr(import("zlib"), "error"_s),
           bad_xml = attr(import("xml.etree.ElementTree"), "ParseError"_s);
    for (handle kind : {handle(PyExc_ValueError), handle(PyExc_KeyError), handle(PyExc_EOFError), handle(bad_zip),
                        handle(bad_deflate), handle(bad_xml)})
        if (e.matches(kind)) return true;
    if (e.matches(PyExc_TypeError)) return in_package(raised_in(e), "openpyxl.descriptors");
    if (e.matches(PyExc_OSError)) return attr(e.value(), "errno"_s).is_none();
    if (e.matches(PyExc_RuntimeError)) return in_package(raised_in(e), "zipfile");
    return false;
}

// pandas.read_excel(source, engine="openpyxl") after the bounds are checked;
// an error that describes the file refused as the posted value's fault.
object read_spreadsheet(handle self, handle data) {
    try {
        object source = spreadsheet_source(data);
        check_spreadsheet(self, data, source);
        return made.pandas.attr("read_excel"_s)(source, "engine"_a = "openpyxl");
    } catch (nb::python_error &e) {
        if (describes_the_file(e)) cards::refuse_value(self, e.value());
        throw;
    }
}

object parse(handle self, handle data) {
    if (inputfields::switched_off(self, data)) return nb::none();
    // text, or anything else that is no upload, is refused as the posted value's fault
    object filename = cards::reading_value(self, {PyExc_AttributeError}, [&] { return attr(data, "filename"_s); });
    if (filename.equal(nb::str("")) || filename.equal(None)) return nb::none();
    object kind = attr<"file_type">(self);
    object value = nb::borrow(data);
    if (kind.equal(nb::str("table"))) {
        if (endswith(attr(data, "filename"_s), ".xlsx")) return read_spreadsheet(self, data);
        if (endswith(attr(data, "filename"_s), ".csv")) {
            // text that is no UTF-8 or no CSV, or a table beyond the bounds
            object csv_error = attr(import("csv"), "Error"_s);
            value = staged(data, "temp.csv", [&](handle path) {
                return cards::reading_value(self, {PyExc_ValueError, csv_error},
                                            [&] { return read_rows(self, data, path); });
            });
        }
    }
    if (kind.equal(nb::str(".json"))) {
        // text that is no UTF-8 or no JSON
        object load = attr(import("json"), "load"_s);
        return staged(data, "temp.json", [&](handle path) {
            return cards::reading_value(self, {PyExc_ValueError},
                                        [&] { return with_text(path, [&](handle f) { return load(f); }); });
        });
    }
    return value;
}

object text_form(handle self) { return inputfields::text_form("FileCard(%s)", attr<"name">(self)); }

}  // namespace

QV_MODULE(m) {
    m.doc() = "``FileCard``: the file input.";
    object InputField = inputfields::import_base();
    object pandas = import("pandas");  // loaded with the module, as the field needs it for spreadsheets
    object FileCard = Class("FileCard", {InputField})
                          .doc("The file input: ``file_type`` (\"table\", \"text\", \"pdf\", \"audio\", \"video\",\n"
                               "\"html\", \".json\", \"*\" or any accept filter) says what the file chooser offers\n"
                               "and what ``parse`` makes of the upload; ``optional`` lets the user switch it off,\n"
                               "``sx`` styles it.\n\n"
                               "A subclass may set the bounds ``max_unpacked_bytes`` (what a spreadsheet may unpack\n"
                               "to) and ``max_cells`` (what a table may hold). Made with the type \"image\" it raises\n"
                               "RuntimeWarning.")
                          .attr("max_unpacked_bytes", nb::int_(256 * 1024 * 1024))
                          .attr("max_cells", nb::int_(10'000'000))
                          .def("__init__", "self, name, optional=False, file_type='*', sx=None", init)
                          .def("generate", "self", generate,
                               {.doc = "The card JSON object: {\"card\": \"FileCard\", \"data\": {\"name\",\n"
                                       "\"optional\", \"accept\", \"sx\"}}."})
                          .def("file_type2accept", "self, ft", file_type2accept,
                               {.doc = "The file chooser's accept filter for the file type ``ft``; a type it does not\n"
                                       "know is its own filter."})
                          .def("parse", "self, data", parse,
                               {.doc = "What the handler gets for the upload ``data``: None when no file was chosen\n"
                                       "or the optional input was switched off; for \"table\" a pandas data frame of\n"
                                       "an .xlsx file or the rows of a .csv file (lists of str); for \".json\" the\n"
                                       "decoded value; else the upload itself.\n\n"
                                       "Raises ValueError for a table beyond ``max_unpacked_bytes`` or ``max_cells``,\n"
                                       "what the readers raise for a file they cannot read (UnicodeDecodeError for\n"
                                       "text that is no UTF-8) and AttributeError for a value that is no upload, each\n"
                                       "marked as ``InvalidFormValue`` (quorvel.fields.inputs.base)."})
                          .def("__repr__", "self", text_form)
                          .build();
    made = {FileCard.release(), pandas.release(), accept_filters().release()};
}
