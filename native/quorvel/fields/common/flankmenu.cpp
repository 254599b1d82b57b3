// FlankmenuCard: a side navigation menu around one content card. Its records
// are its own (not the navigation bar's). A ContentLink here renders its card
// field by field, as the record-to-JSON mixin dumps a record, not as the
// card's JSON object; every value of that dump is a JSON value, so one odd
// field never breaks the page's encoding.
#include <qv/qv.hpp>

#include "../containers/cards.hpp"
#include "navlinks.hpp"

using namespace qv;

namespace {

struct Dumper {
    object Mapping, Collection, Enum, fields_of;  // fields_of: dataclasses.fields

    // The record's key rule: its letter_case from the mixin's configuration
    // (class-wide, or the field's own), else the field name.
    static object key_of(handle record, handle field) {
        object name = attr(field, "name"_s);
        object meta = attr(field, "metadata"_s).attr("get"_s)("dataclasses_json");
        object letter_case = nb::none();
        if (!meta.is_none()) letter_case = meta.attr("get"_s)("letter_case", None);
        if (letter_case.is_none()) {
            object config = getattr_or(handle((PyObject *)Py_TYPE(record.ptr())), "dataclass_json_config"_s, None);
            if (!config.is_none()) letter_case = config.attr("get"_s)("letter_case", None);
        }
        return letter_case.is_none() ? name : letter_case(name);
    }

    // A mapping key that the JSON encoder takes (text, number, bool, None),
    // else its text form.
    static object json_key(handle key) {
        if (key.is_none() || PyUnicode_Check(key.ptr()) || PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr()))
            return nb::borrow(key);
        return nb::str(key);
    }

    // Like dataclasses_json's asdict: a record becomes {key: dump(value)}, a
    // mapping {key: dump(value)}, any other collection but text, bytes and
    // enum members a list; what remains passes when it is a JSON value and is
    // sent as its text form otherwise.
    object dump(handle value) const {
        PyObject *v = value.ptr();
        if (v == Py_None || PyUnicode_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) return nb::borrow(value);
        RecursionGuard guard(" while dumping a content link");
        handle type = (PyObject *)Py_TYPE(v);
        if (!PyType_Check(v) && qv::hasattr(type, "__dataclass_fields__"_s)) {
            nb::dict out;
            object fields = fields_of(value);
            for (handle f : fields) set_item(out, key_of(value, f), dump(attr(value, attr(f, "name"_s))));
            return out;
        }
        if (PyDict_Check(v) || nb::isinstance(value, Mapping)) {
            nb::dict out;
            object items = nb::list(call_method(value, "items"_s));
            for (handle pair : items) {
                nb::tuple kv = nb::borrow<nb::tuple>(pair);
                set_item(out, json_key(kv[0]), dump(kv[1]));
            }
            return out;
        }
        if (!PyBytes_Check(v) && (PyList_Check(v) || PyTuple_Check(v) || nb::isinstance(value, Collection)) &&
            !nb::isinstance(value, Enum)) {
            nb::list out;
            for (handle item : value) out.append(dump(item));
            return out;
        }
        return nb::str(value);
    }
};

}  // namespace

QV_MODULE(m) {
    m.doc() = "``FlankmenuCard``: a side navigation menu around one content card, and its link records.";
    object Card = cards::import_card({"Dict", "List", "Literal", "Optional", "Union"});
    object Mixin = navlinks::record_mixin(m, true);
    object abc = import("collections.abc");
    Dumper dumper{attr(abc, "Mapping"_s), attr(abc, "Collection"_s), attr(import("enum"), "Enum"_s),
                  attr(import("dataclasses"), "fields"_s)};

    navlinks::define_dropdowns(Mixin);

    // The top bar's link without its style, and with the alignment's values named.
    navlinks::define_link(Mixin, {.align = "Literal['top', 'center', 'bottom']",
                                  .sx = nullptr,
                                  .doc = "A link of the menu to ``href``, shown as ``title`` (the id by default) with\n"
                                         "the image ``image_url`` (``alt_image_url`` while ``active``, the mark of\n"
                                         "the current page), an optional ``count`` badge and an optional drop-down."});

    navlinks::define_content_link(Mixin, [dumper](handle self) {
        nb::dict out;
        out["id"_s] = dumper.dump(attr<"id">(self));
        out["content"_s] = dumper.dump(attr<"content">(self));
        out["align"_s] = dumper.dump(attr<"align">(self));
        return out;
    }, "The entry as the menu sends it: {\"id\", \"content\", \"align\"}, each value dumped as the\n"
       "record-to-JSON mixin dumps a record (the card field by field, not as its card JSON object).");

    auto card = Class("FlankmenuCard", {Card})
                    .doc("A side navigation menu of ``links`` beside one content card, ``fields``, to which\n"
                         "``clear``, ``set_output`` and ``children`` are passed on; ``link[id]`` finds a link by id.")
                    .field("fields", "Card")
                    .field("links", "List[Link]", new_list())
                    .field("sx", "dict", new_dict())
                    .field("name", "Optional[str]", None);
    navlinks::define_wrapping(card, "self, link: Union[Link, ContentLink]");
    navlinks::define_lookup_and_text(card, "FlankmenuCard");
    card.def("generate", "self", [](handle self) {
        object content = call_method(attr<"fields">(self), "generate"_s);  // before any link
        nb::dict out;
        out["card"_s] = "FlankmenuCard"_s;
        out["content"_s] = content;
        nb::dict data;
        data["links"_s] = navlinks::links_dicts(self);
        data["sx"_s] = attr<"sx">(self);
        out["data"_s] = data;
        return out;
    }, {.doc = "The card JSON object: {\"card\": \"FlankmenuCard\", \"content\": the content card's object,\n"
               "\"data\": {\"links\" (each link's ``to_dict()``), \"sx\"}}."});
    // The menu never lists itself: the content's own list, as it is.
    card.def("children", "self", [](handle self) { return call_method(attr<"fields">(self), "children"_s); },
             {.doc = "The content card's ``children()``, as it gives them; the menu never lists itself."});
    card.dataclass();
}
