// TableCard: header rows, body rows (cells are text or cards), a link per body
// row, and live row events; it can be filled from a pandas data frame.
#include <qv/qv.hpp>

#include <vector>

#include "cards.hpp"

using namespace qv;

namespace {

// A global of this module looked up when used, so a library that could not
// be imported fails as an unbound name does in Python.
object global(handle name) {
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(this_module().ptr()), name.ptr());
    if (!value) {
        if (PyErr_Occurred()) raise_current();
        raise(PyExc_NameError, "name '%U' is not defined", name.ptr());
    }
    return nb::borrow(value);
}

bool is_text(handle value) { return PyUnicode_Check(value.ptr()); }

bool is_instance(handle value, handle type) {
    int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) raise_current();
    return r == 1;
}

// str(value)
object text_of(handle value) {
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) raise_current();
    return nb::steal(text);
}

// frame.iloc[:, j]: the column at position j, as a Series.
object column_at(handle frame, size_t j) {
    return attr(frame, "iloc"_s)[nb::make_tuple(builtin("slice")(None), j)];
}

// A cell as the frontend gets it: text as it is, a card as its object.
object render_cell(handle cell) {
    if (is_text(cell)) return nb::borrow(cell);
    return call_method(cell, "generate"_s);
}

nb::list render_rows(handle rows) {
    nb::list out;
    for (handle row : rows) {
        nb::list cells;
        for (handle cell : row) cells.append(render_cell(cell));
        out.append(cells);
    }
    return out;
}

// pandas' missing-value test, for single values only: an array-like value
// (whose test gives an array) is never missing.
bool is_missing(handle value) {
    object verdict = global("pd"_s).attr("isna"_s)(value);
    if (!PyBool_Check(verdict.ptr()) && !is_instance(verdict, attr(global("np"_s), "bool_"_s))) return false;
    return PyObject_IsTrue(verdict.ptr()) == 1;
}

// process_cell(value): the cell that a data-frame value becomes.
object process_cell(handle value) {
    if (PyList_Check(value.ptr())) {
        nb::list cells;
        for (handle item : value) cells.append(this_module().attr("process_cell"_s)(item));
        return cells;
    }
    if (is_missing(value)) return nb::str("");
    object np = global("np"_s);
    if (is_instance(value, attr(np, "int64"_s)) || is_instance(value, attr(np, "int32"_s)) || PyLong_Check(value.ptr()))
        return text_of(value);
    return nb::borrow(value);
}

// What set_df stores for a body value or a header label: text and cards as
// they are, a missing value as "", anything else as its text form (a float,
// a timestamp, a numpy scalar), so that every cell renders.
object body_cell(handle value) {
    object cell = process_cell(value);
    if (is_text(cell) || qv::hasattr(cell, "generate"_s)) return cell;
    return text_of(value);
}
object header_cell(handle label) {
    if (is_text(label) || qv::hasattr(label, "generate"_s)) return nb::borrow(label);
    if (is_missing(label)) return nb::str("");
    return text_of(label);
}
// A row link: text as it is; a missing value means no link (None).
object row_url(handle value) {
    if (is_text(value) || value.is_none()) return nb::borrow(value);
    if (is_missing(value)) return nb::none();
    return text_of(value);
}

// Header rows of a frame's columns: one per column level, each listing the
// distinct labels of its level in first-seen order.
nb::list header_rows(handle pd, handle columns) {
    std::vector<nb::list> levels;
    if (is_instance(columns, attr(pd, "MultiIndex"_s))) {
        levels.resize(nb::cast<size_t>(attr(columns, "nlevels"_s)));
        for (handle column : columns) {
            for (size_t k = 0; k < levels.size(); ++k) {
                object label = column[k];
                if (!PySequence_Contains(levels[k].ptr(), label.ptr())) levels[k].append(label);
            }
        }
    } else {
        levels.emplace_back();
        for (handle label : columns) levels[0].append(label);
    }
    nb::list headers;
    for (auto &level : levels) {
        nb::list row;
        for (handle label : level) row.append(header_cell(label));
        headers.append(row);
    }
    return headers;
}

// Body rows of a frame, read by position: any index, repeated labels.
nb::list body_rows(handle frame, size_t n, size_t width) {
    std::vector<nb::list> body(n);
    for (size_t j = 0; j < width; ++j) {
        object values = attr(column_at(frame, j), "array"_s);
        for (size_t i = 0; i < n; ++i) {
            object value = values[nb::int_(i)];
            body[i].append(body_cell(value));
        }
    }
    nb::list rows;
    for (auto &row : body) rows.append(row);
    return rows;
}

// One link per body row: from `urls` (a column's values), else None.
nb::list row_links(handle urls, size_t n) {
    nb::list row_urls;
    for (size_t i = 0; i < n; ++i) {
        if (urls.is_valid()) {
            object url = urls[nb::int_(i)];
            row_urls.append(row_url(url));
        } else {
            row_urls.append(None);
        }
    }
    return row_urls;
}

// Replace headers, rows and row links from a data frame. Everything is
// computed first: a failure leaves the card as it was.
void set_df(handle self, handle df, handle column_with_urls) {
    object pd = global("pd"_s);
    object table = df.attr("copy"_s)(nb::arg("deep") = true);
    object urls;
    if (!column_with_urls.is_none()) {
        nb::list selected;
        selected.append(column_with_urls);
        urls = attr(column_at(table[selected], 0), "array"_s);
        table = table.attr("drop"_s)(nb::arg("columns") = selected);
    }
    object columns = attr(table, "columns"_s);
    nb::list headers = header_rows(pd, columns);
    size_t n = nb::len(table), width = nb::len(columns);
    nb::list rows = body_rows(table, n, width);
    nb::list row_urls = row_links(urls, n);
    nb::setattr(self, "headers"_s, headers);
    nb::setattr(self, "rows"_s, rows);
    nb::setattr(self, "row_urls"_s, row_urls);
}

nb::list supported_events(handle) {
    nb::list events;
    for (const char *e : {"addrow", "insertrow", "delrow"}) events.append(e);
    return events;
}

// [render_cell(cell) for cell in row]
nb::list rendered_row(handle row) {
    nb::list cells;
    for (handle cell : row) cells.append(render_cell(cell));
    return cells;
}

object create_add_row_event(handle self, handle row, handle url) {
    nb::dict payload;
    payload["row"_s] = rendered_row(row);
    payload["url"_s] = url;
    return self.attr("create_event"_s)("addrow", payload);
}

object create_insert_row_event(handle self, handle idx, handle row, handle url) {
    nb::dict payload;
    payload["row"_s] = rendered_row(row);
    payload["url"_s] = url;
    payload["idx"_s] = idx;
    return self.attr("create_event"_s)("insertrow", payload);
}

object create_del_row_event(handle self, handle idx) {
    nb::dict payload;
    payload["idx"_s] = idx;
    return self.attr("create_event"_s)("delrow", payload);
}

object create_clear_event(handle self) { return self.attr("create_event"_s)("clear"); }

nb::dict generate(handle self) {
    nb::dict out;
    out["card"_s] = "TableCard"_s;
    nb::dict data;
    data["name"_s] = attr<"name">(self);
    data["headers"_s] = render_rows(attr<"headers">(self));
    data["rows"_s] = render_rows(attr<"rows">(self));
    data["rowUrls"_s] = attr<"row_urls">(self);
    data["sx"_s] = attr<"sx">(self);
    data["sxMap"_s] = attr<"sxMap">(self);
    data["useSocketioSupport"_s] = attr<"use_socketio_support">(self);
    data["useCentrifugeSupport"_s] = attr<"use_centrifuge_support">(self);
    data["useMittSupport"_s] = attr<"use_mitt_support">(self);
    data["centrifugeChannel"_s] = attr<"centrifuge_channel">(self);
    out["data"_s] = data;
    return out;
}

}  // namespace

QV_MODULE(m) {
    m.doc() = "``TableCard``: a table of text and cards with live row events.";
    object Card = cards::import_card({"Any", "Dict", "List", "Literal", "Optional"});
    // numpy and pandas are optional: without them the card works except for
    // data frames.
    try {
        nb::setattr(m, "np"_s, import("numpy"));
        nb::setattr(m, "pd"_s, import("pandas"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    def("process_cell", "value", process_cell,
        {.doc = "The cell a data-frame value becomes: a list cell by cell, a missing value (None, NaN,\n"
                "NaT, NA) as \"\", a whole number as its text, anything else as it is.\n\n"
                "Raises NameError when pandas or numpy is not installed."});
    const FunctionOptions row_is_list = {.check_as = {{"row", "list"}}};
    Class("TableCard", {Card})
        .doc("A table: ``headers`` (header rows) and ``rows`` (body rows), each a list of cells that\n"
             "are text or cards, a link per body row in ``row_urls`` (None: none), styled by ``sx``\n"
             "and ``sxMap``. ``set_df`` fills it from a pandas data frame; the row events change it\n"
             "in the browser while it is shown.")
        .field("name", "str")
        .field("headers", "List[List[str | Card]]", new_list())
        .field("rows", "List[List[str | Card]]", new_list())
        .field("row_urls", "List[Optional[str]]", new_list())
        .field("sx", "Dict", new_dict())
        .field("sxMap", "Dict[Literal['row', 'cell', 'table'], Any]", new_dict())
        .field("use_socketio_support", "bool", False)
        .field("use_centrifuge_support", "bool", False)
        .field("use_mitt_support", "bool", False)
        .field("centrifuge_channel", "Optional[str]", None)
        .def("set_df", "self, df: 'pd.DataFrame', column_with_urls: Optional[str] = None", set_df,
             {.doc = "Fill ``headers``, ``rows`` and ``row_urls`` from the data frame ``df``: a header row\n"
                     "per column level (its distinct labels in first-seen order), a body row per frame row\n"
                     "(cells through ``process_cell``, other values as their text), and each row's link\n"
                     "from the column ``column_with_urls``, which is left out of the table. All is read\n"
                     "first: a failure leaves the card as it was.\n\n"
                     "Raises TypeError when ``column_with_urls`` is neither str nor None, KeyError when it\n"
                     "names no column, NameError when pandas is not installed."})
        .def("get_supported_events", "self", supported_events,
             {.doc = "The names of the events this card lists: [\"addrow\", \"insertrow\", \"delrow\"], a new list\n"
                     "(\"clear\" is built but not listed)."})
        .def("create_add_row_event", "self, row: List[str | Card], url: Optional[str] = None", create_add_row_event,
             {.doc = "The \"addrow\" event that adds a body row at the end: {\"event\": \"addrow\", \"data\":\n"
                     "{\"row\": the cells (cards as their objects), \"url\": the row's link}}. The card's own\n"
                     "rows stay as they are.\n\n"
                     "Raises TypeError when ``row`` is no list or ``url`` neither str nor None.",
              .check_as = row_is_list.check_as})
        .def("create_insert_row_event", "self, idx: int, row: List[str | Card], url: Optional[str] = None",
             create_insert_row_event,
             {.doc = "The \"insertrow\" event that inserts a body row before position ``idx``: {\"event\":\n"
                     "\"insertrow\", \"data\": {\"row\", \"url\", \"idx\"}}, the cells as for \"addrow\".\n\n"
                     "Raises TypeError when ``idx`` is no whole number, ``row`` no list or ``url`` neither\n"
                     "str nor None.",
              .check_as = row_is_list.check_as})
        .def("create_del_row_event", "self, idx: int", create_del_row_event,
             {.doc = "The \"delrow\" event that removes the body row at ``idx``: {\"event\": \"delrow\", \"data\":\n"
                     "{\"idx\": idx}}.\n\n"
                     "Raises TypeError when ``idx`` is no whole number."})
        .def("create_clear_event", "self", create_clear_event,
             {.doc = "The \"clear\" event that empties the table in the browser: {\"event\": \"clear\", \"data\":\n"
                     "None}."})
        .def("generate", "self", generate,
             {.doc = "The card JSON object: {\"card\": \"TableCard\", \"data\": {\"name\", \"headers\", \"rows\"\n"
                     "(cards as their objects), \"rowUrls\", \"sx\", \"sxMap\" and the transport flags}}.\n\n"
                     "Raises AttributeError for a cell that is neither text nor a card."})
        .dataclass();
}
