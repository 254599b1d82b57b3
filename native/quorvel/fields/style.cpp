// The style vocabulary of cards: CSSProperties, the typed style override that
// cards accept as `sx`, and QuorStyle, the theme registry that files the styles
// of the named parts of card classes (QuorStyleComponent markers) by card.
#include <qv/qv.hpp>

#include "containers/cards.hpp"

using namespace qv;

namespace {

// (CSS property, annotation), in field order; the names are the JSON keys too.
constexpr const char *css_properties[][2] = {
    {"display", "Optional[Literal['none', 'block', 'inline', 'inline-block', 'flex', 'grid']]"},
    {"position", "Optional[Literal['static', 'relative', 'absolute', 'fixed', 'sticky']]"},
    {"top", "Optional[str]"},
    {"right", "Optional[str]"},
    {"bottom", "Optional[str]"},
    {"left", "Optional[str]"},
    {"width", "Optional[str]"},
    {"height", "Optional[str]"},
    {"maxWidth", "Optional[str]"},
    {"maxHeight", "Optional[str]"},
    {"minWidth", "Optional[str]"},
    {"minHeight", "Optional[str]"},
    {"margin", "Optional[str]"},
    {"padding", "Optional[str]"},
    {"flexDirection", "Optional[Literal['row', 'row-reverse', 'column', 'column-reverse']]"},
    {"flexWrap", "Optional[Literal['nowrap', 'wrap', 'wrap-reverse']]"},
    {"justifyContent",
     "Optional[Literal['flex-start', 'flex-end', 'center', 'space-between', 'space-around', 'space-evenly']]"},
    {"alignItems", "Optional[Literal['stretch', 'center', 'flex-start', 'flex-end', 'baseline']]"},
    {"alignSelf", "Optional[Literal['auto', 'stretch', 'center', 'flex-start', 'flex-end', 'baseline']]"},
    {"gap", "Optional[str]"},
    {"rowGap", "Optional[str]"},
    {"columnGap", "Optional[str]"},
    {"overflow", "Optional[Literal['visible', 'hidden', 'scroll', 'auto']]"},
    {"overflowX", "Optional[Literal['visible', 'hidden', 'scroll', 'auto']]"},
    {"overflowY", "Optional[Literal['visible', 'hidden', 'scroll', 'auto']]"},
    {"backgroundColor", "Optional[str]"},
    {"color", "Optional[str]"},
    {"fontSize", "Optional[str]"},
    {"fontWeight", "Optional[Union[int, Literal['normal', 'bold', 'lighter', 'bolder']]]"},
    {"lineHeight", "Optional[str]"},
    {"textAlign", "Optional[Literal['left', 'right', 'center', 'justify']]"},
    {"border", "Optional[str]"},
    {"borderRadius", "Optional[str]"},
    {"boxShadow", "Optional[str]"},
    {"cursor", "Optional[Literal['auto', 'default', 'pointer', 'move', 'text', 'wait', 'help']]"},
    {"zIndex", "Optional[int]"},
};

// What the module body makes for the operations below (owned; set once,
// kept for the life of the process).
struct Made {
    handle defaultdict, isfunction, ismethod, getmembers, Component;
};
Made made;

// QuorStyle(styles): theme[marker.cardName][marker.name] = style for each
// (marker, style) pair.
void init(handle self, handle styles) {
    check_argument_type(styles, &PyDict_Type, "styles", "dict");
    object theme = made.defaultdict(builtin("dict"));
    nb::setattr(self, "theme"_s, theme);
    for (handle pair : call_method(styles, "items"_s)) {
        object marker = pair[0], style = pair[1];
        object card = theme[attr(marker, "cardName"_s)];
        card[attr(marker, "name"_s)] = style;
    }
}

object to_dict(handle self) { return attr<"theme">(self); }

// Label each styled part of `field` with the card's name and the attribute
// that holds it.
void register_card(handle cls, handle field) {
    for (handle pair : cls.attr("get_style_components"_s)(field)) {
        object attr_name = pair[0], marker = pair[1];
        nb::setattr(marker, "cardName"_s, attr(field, "cardName"_s));
        nb::setattr(marker, "name"_s, attr_name);
    }
}

// The (name, marker) pairs of `field`'s public attributes that are
// QuorStyleComponent markers, functions and methods left out.
nb::list get_style_components(handle field) {
    nb::list found;
    for (handle pair : made.getmembers(field)) {
        object attr_name = pair[0], value = pair[1];
        if (nb::cast<bool>(made.isfunction(value)) || nb::cast<bool>(made.ismethod(value))) continue;
        // any text may name an attribute (lone surrogates included)
        if (PyUnicode_GET_LENGTH(attr_name.ptr()) > 0 && PyUnicode_READ_CHAR(attr_name.ptr(), 0) == '_') continue;
        if (!nb::isinstance(value, made.Component)) continue;
        found.append(pair);
    }
    return found;
}

}  // namespace

QV_MODULE(m) {
    m.doc() = "The style vocabulary of cards: ``CSSProperties``, the typed style override that cards\n"
              "take as ``sx``, and the theme registry ``QuorStyle`` with its ``QuorStyleComponent`` markers.";
    object inspect = import("inspect");
    object defaultdict = attr(import("collections"), "defaultdict"_s);
    object DataClassJsonMixin = attr(import("dataclasses_json"), "DataClassJsonMixin"_s);
    nb::setattr(m, "inspect"_s, inspect);
    nb::setattr(m, "defaultdict"_s, defaultdict);
    nb::setattr(m, "dataclass"_s, attr(import("dataclasses"), "dataclass"_s));
    cards::import_typing({"TYPE_CHECKING", "Dict", "Optional", "Union", "Literal"});
    nb::setattr(m, "DataClassJsonMixin"_s, DataClassJsonMixin);

    // A record of CSS properties, every one optional; its dict/JSON form (from
    // the mixin) uses the property names as they are.
    Class css("CSSProperties", {DataClassJsonMixin});
    css.doc("CSS properties under their camelCase CSS names, every one optional (None by default),\n"
            "that cards take as the style override of their outer element (``sx``). ``to_dict()``\n"
            "keeps the names as they are; nothing checks the values.");
    for (auto &p : css_properties) css.field(p[0], p[1], None);
    css.dataclass();

    // A styled part of a card class; QuorStyle.register labels it with the
    // card's name (`cardName`) and the attribute that holds it (`name`).
    object Component = Class("QuorStyleComponent", {}).field("name", "str").field("cardName", "str").build();

    made = {defaultdict.release(), attr(inspect, "isfunction"_s).release(), attr(inspect, "ismethod"_s).release(),
            attr(inspect, "getmembers"_s).release(), Component.release()};

    Class("QuorStyle", {})
        .def("__init__", "self, styles: Dict[QuorStyleComponent, dict]", init)
        .def("to_dict", "self", to_dict,
             {.doc = "The theme: card name -> part name -> style (the mapping itself, not a copy)."})
        .classmethod("register", "cls, field", register_card,
                     {.doc = "Label the ``QuorStyleComponent`` markers of the card class ``field`` with its\n"
                             "``cardName`` and with the attribute names that hold them; returns None."})
        .staticmethod("get_style_components", "field", get_style_components,
                      {.doc = "The (attribute name, marker) pairs of the ``QuorStyleComponent`` markers that\n"
                              "``field`` holds under public names, inherited ones included, in name order."})
        .build();
}
