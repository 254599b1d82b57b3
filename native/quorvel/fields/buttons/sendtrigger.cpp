// SendtriggerCard: the submit button of the page's form. The value posted
// under its name is its marker, which tells the page which button sent the
// form; title and marker default to the name.
#include <qv/qv.hpp>

#include "buttons.hpp"

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``SendtriggerCard``: the submit button of the page's form.";
    object InputCard = buttons::import_base("InputCard");
    auto card = Class("SendtriggerCard", {InputCard})
                    .doc("The submit button of the page's form: pressing it posts the form, with ``marker``\n"
                         "under the button's ``name``, so the handler learns which button sent it. ``title``\n"
                         "(the label) and ``marker`` default to the name; ``icon_url``, ``icon_position`` and\n"
                         "``sx`` style it. The frontend refuses the name \"submit\".")
                    .field("name", "str")
                    .field("title", "Optional[str]", None);
    buttons::icon_fields(card)
        .field("marker", "Optional[str]", None)
        .field("sx", "CSSProperties", new_dict())
        .def("__post_init__", "self",
             [](handle self) {
                 for (handle field : {"title"_s, "marker"_s})
                     if (attr(self, field).is_none()) nb::setattr(self, field, attr<"name">(self));
             })
        // the posted text as it is; any other value as its text form
        .def("parse", "self, data", [](handle, handle data) -> object {
            if (PyUnicode_Check(data.ptr())) return nb::borrow(data);
            return nb::str(data);
        }, {.doc = "The posted value: a str as it is, anything else as its text form."});
    card.dataclass();
}
