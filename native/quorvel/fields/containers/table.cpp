// TableCard: header rows, body rows (cells are text or cards), a link per body
// row, and live row events; it can be filled from a pandas data frame.
#include <qv/qv.hpp>

#include <vector>

using namespace qv;

namespace {

// A module global looked up when used, so a library that could not be
// imported fails as an unbound name does in Python.
object global(handle module, const char *name) {
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(module.ptr()), name);
    if (!value) raise(PyExc_NameError, "name '%s' is not defined", name);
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
    return frame.attr("iloc")[nb::make_tuple(builtin("slice")(None), j)];
}

// A cell as the frontend gets it: text as it is, a card as its object.
object render_cell(handle cell) {
    if (is_text(cell)) return nb::borrow(cell);
    return cell.attr("generate"_s)();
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

}  // namespace

QV_MODULE(m) {
    object typing = import("typing");
    object Card = import("quorvel.fields.card").attr("Card");
    m.attr("Card") = Card;
    for (const char *n : {"Any", "Dict", "List", "Literal", "Optional"}) m.attr(n) = typing.attr(n);

    // numpy and pandas are optional: without them the card works except for
    // data frames.
    try {
        m.attr("np") = import("numpy");
        m.attr("pd") = import("pandas");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    handle module = m;

    // pandas' missing-value test, for single values only: an array-like value
    // (whose test gives an array) is never missing.
    auto is_missing = [module](handle value) {
        object verdict = global(module, "pd").attr("isna")(value);
        if (!PyBool_Check(verdict.ptr()) && !is_instance(verdict, global(module, "np").attr("bool_"))) return false;
        return PyObject_IsTrue(verdict.ptr()) == 1;
    };

    // process_cell(value): the cell that a data-frame value becomes.
    object process_cell = def("process_cell", "value", [module, is_missing](object value) -> object {
        if (PyList_Check(value.ptr())) {
            nb::list cells;
            for (handle item : value) cells.append(module.attr("process_cell")(item));
            return cells;
        }
        if (is_missing(value)) return nb::str("");
        object np = global(module, "np");
        if (is_instance(value, np.attr("int64")) || is_instance(value, np.attr("int32")) || PyLong_Check(value.ptr()))
            return text_of(value);
        return value;
    });

    // What set_df stores for a body value or a header label: text and cards
    // as they are, a missing value as "", anything else as its text form (a
    // float, a timestamp, a numpy scalar), so that every cell renders.
    auto body_cell = [process_cell](handle value) -> object {
        object cell = process_cell(value);
        if (is_text(cell) || nb::hasattr(cell, "generate"_s)) return cell;
        return text_of(value);
    };
    auto header_cell = [is_missing](handle label) -> object {
        if (is_text(label) || nb::hasattr(label, "generate"_s)) return nb::borrow(label);
        if (is_missing(label)) return nb::str("");
        return text_of(label);
    };
    // A row link: text as it is; a missing value means no link (None).
    auto row_url = [is_missing](handle value) -> object {
        if (is_text(value) || value.is_none()) return nb::borrow(value);
        if (is_missing(value)) return nb::none();
        return text_of(value);
    };

    Class("TableCard", {Card})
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

        // Replace headers, rows and row links from a data frame. Everything
        // is computed first: a failure leaves the card as it was.
        .def("set_df", "self, df: 'pd.DataFrame', column_with_urls: Optional[str] = None",
             [module, body_cell, header_cell, row_url](object self, object df, object column_with_urls) {
                 object pd = global(module, "pd");
                 object table = df.attr("copy")(nb::arg("deep") = true);
                 object urls;
                 if (!column_with_urls.is_none()) {
                     nb::list selected;
                     selected.append(column_with_urls);
                     urls = column_at(table[selected], 0).attr("array");
                     table = table.attr("drop")(nb::arg("columns") = selected);
                 }

                 // Header rows: one per column level, each listing the distinct
                 // labels of its level in first-seen order.
                 object columns = table.attr("columns");
                 std::vector<nb::list> levels;
                 if (is_instance(columns, pd.attr("MultiIndex"))) {
                     levels.resize(nb::cast<size_t>(columns.attr("nlevels")));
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

                 // Body rows, read by position: any index, repeated labels.
                 size_t n = nb::len(table), width = nb::len(columns);
                 std::vector<nb::list> body(n);
                 for (size_t j = 0; j < width; ++j) {
                     object values = column_at(table, j).attr("array");
                     for (size_t i = 0; i < n; ++i) {
                         object value = values[nb::int_(i)];
                         body[i].append(body_cell(value));
                     }
                 }
                 nb::list rows;
                 for (auto &row : body) rows.append(row);

                 nb::list row_urls;
                 for (size_t i = 0; i < n; ++i) {
                     if (urls.is_valid()) {
                         object url = urls[nb::int_(i)];
                         row_urls.append(row_url(url));
                     } else {
                         row_urls.append(None);
                     }
                 }

                 self.attr("headers"_s) = headers;
                 self.attr("rows"_s) = rows;
                 self.attr("row_urls"_s) = row_urls;
             })

        .def("get_supported_events", "self", [](object) {
            nb::list events;
            for (const char *e : {"addrow", "insertrow", "delrow"}) events.append(e);
            return events;
        })
        .def("create_add_row_event", "self, row: List[str | Card], url: Optional[str] = None",
             [](object self, object row, object url) {
                 nb::list cells;
                 for (handle cell : row) cells.append(render_cell(cell));
                 nb::dict payload;
                 payload["row"_s] = cells;
                 payload["url"_s] = url;
                 return self.attr("create_event"_s)("addrow", payload);
             },
             {.check_as = {{"row", "list"}}})
        .def("create_insert_row_event", "self, idx: int, row: List[str | Card], url: Optional[str] = None",
             [](object self, object idx, object row, object url) {
                 nb::list cells;
                 for (handle cell : row) cells.append(render_cell(cell));
                 nb::dict payload;
                 payload["row"_s] = cells;
                 payload["url"_s] = url;
                 payload["idx"_s] = idx;
                 return self.attr("create_event"_s)("insertrow", payload);
             },
             {.check_as = {{"row", "list"}}})
        .def("create_del_row_event", "self, idx: int", [](object self, object idx) {
            nb::dict payload;
            payload["idx"_s] = idx;
            return self.attr("create_event"_s)("delrow", payload);
        })
        .def("create_clear_event", "self", [](object self) { return self.attr("create_event"_s)("clear"); })

        .def("generate", "self", [](object self) {
            nb::dict out;
            out["card"_s] = "TableCard"_s;
            nb::dict data;
            data["name"_s] = self.attr("name"_s);
            data["headers"_s] = render_rows(self.attr("headers"_s));
            data["rows"_s] = render_rows(self.attr("rows"_s));
            data["rowUrls"_s] = self.attr("row_urls"_s);
            data["sx"_s] = self.attr("sx"_s);
            data["sxMap"_s] = self.attr("sxMap"_s);
            data["useSocketioSupport"_s] = self.attr("use_socketio_support"_s);
            data["useCentrifugeSupport"_s] = self.attr("use_centrifuge_support"_s);
            data["useMittSupport"_s] = self.attr("use_mitt_support"_s);
            data["centrifugeChannel"_s] = self.attr("centrifuge_channel"_s);
            out["data"_s] = data;
            return out;
        })
        .dataclass();
}
