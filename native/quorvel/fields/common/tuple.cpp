// TupleCard: an input of a fixed number of typed values posted as one text,
// one value per line. parse splits the text at "\n", removes every "\r" and
// converts each line with its entry of `types`, giving a tuple; a text that
// does not fit is refused as the posted value's fault (InvalidFormValue).
#include <qv/qv.hpp>

#include <memory>

#include "../containers/cards.hpp"
#include "inputfields.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``TupleCard``: an input of a fixed number of typed values.";
    object InputField = inputfields::import_base();

    auto self_class = std::make_shared<object>();  // TupleCard, once built
    object TupleCard =
        Class("TupleCard", {InputField})
            .doc("An input of a fixed number of values, one per entry of ``types`` (types such as int\n"
                 "or str, which convert a text), posted as one text with a value per line; ``parse``\n"
                 "returns them as a tuple. ``optional`` lets the user switch it off, ``sx`` styles it.")
            .def("__init__", "self, name, types, optional=False, sx=None",
                 [self_class](handle self, handle name, handle types, handle optional, handle sx) {
                     super(*self_class, self).attr("__init__"_s)(name, nb::arg("optional") = optional);
                     nb::setattr(self, "types"_s, types);
                     nb::setattr(self, "sx"_s, inputfields::sx_or_new(sx));
                 })
            .def("generate", "self",
                 [](handle self) {
                     object types = attr<"types">(self);
                     Py_ssize_t length = PyObject_Length(types.ptr());
                     if (length < 0) raise_current();
                     nb::list names;  // [t.__name__ for t in types]
                     for (handle t : types) names.append(attr(t, "__name__"_s));
                     nb::dict data;
                     data["name"_s] = attr<"name">(self);
                     data["length"_s] = nb::int_(length);
                     data["types"_s] = names;
                     data["optional"_s] = attr<"optional">(self);
                     data["sx"_s] = attr<"sx">(self);
                     nb::dict out;
                     out["card"_s] = "TupleCard"_s;
                     out["data"_s] = data;
                     return out;
                 },
                 {.doc = "The card JSON object: {\"card\": \"TupleCard\", \"data\": {\"name\", \"length\", \"types\"\n"
                         "(their ``__name__``), \"optional\", \"sx\"}}."})
            .def("parse", "self, data",
                 [](handle self, handle data) -> object {
                     if (inputfields::switched_off(self, data)) return nb::none();
                     // A value that is no text (an upload, a repeated field) or
                     // whose lines are not what the browser sends is refused as
                     // the posted value's fault.
                     object lines = cards::reading_value(self, {PyExc_AttributeError, PyExc_TypeError},
                                                         [&] { return data.attr("split"_s)("\n"); });
                     object types = attr<"types">(self);
                     Py_ssize_t count = PyObject_Length(types.ptr());
                     if (count < 0) raise_current();
                     if (count != PyObject_Length(lines.ptr()))
                         cards::refuse_value(self, handle(PyExc_RuntimeError)("Input tuple didn't match frontend"));
                     // tuple(t(line.replace("\r", "")) for t, line in zip(types, lines))
                     nb::list values;
                     size_t i = 0;
                     for (handle convert : types) {
                         object line = lines[i++].attr("replace"_s)("\r", "");
                         values.append(cards::reading_value(self, {PyExc_ValueError}, [&] { return convert(line); }));
                     }
                     return nb::tuple(values);
                 },
                 {.doc = "The posted text as a tuple: line i (without \"\\r\") converted by ``types[i]``; None\n"
                         "when the optional input was switched off.\n\n"
                         "Raises RuntimeError(\"Input tuple didn't match frontend\") when the number of lines\n"
                         "is not that of ``types``, the conversion's own ValueError for a line it refuses, and\n"
                         "the interpreter's error for a value that is no text, each marked as\n"
                         "``InvalidFormValue`` (quorvel.fields.inputs.base)."})
            .build();
    *self_class = TupleCard;
}
