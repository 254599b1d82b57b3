// The style vocabulary of cards: CSSProperties, the typed style override that
// cards accept as `sx`, and QuorStyle, the theme registry that files the styles
// of the named parts of card classes (QuorStyleComponent markers) by card.
#include <qv/qv.hpp>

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

}  // namespace

QV_MODULE(m) {
    object inspect = import("inspect");
    object typing = import("typing");
    object defaultdict = import("collections").attr("defaultdict");
    object DataClassJsonMixin = import("dataclasses_json").attr("DataClassJsonMixin");
    m.attr("inspect") = inspect;
    m.attr("defaultdict") = defaultdict;
    m.attr("dataclass") = import("dataclasses").attr("dataclass");
    for (const char *n : {"TYPE_CHECKING", "Dict", "Optional", "Union", "Literal"}) m.attr(n) = typing.attr(n);
    m.attr("DataClassJsonMixin") = DataClassJsonMixin;

    // A record of CSS properties, every one optional; its dict/JSON form (from
    // the mixin) uses the property names as they are.
    Class css("CSSProperties", {DataClassJsonMixin});
    for (auto &p : css_properties) css.field(p[0], p[1], None);
    css.dataclass();

    // A styled part of a card class; QuorStyle.register labels it with the
    // card's name (`cardName`) and the attribute that holds it (`name`).
    object Component = Class("QuorStyleComponent", {}).field("name", "str").field("cardName", "str").build();

    object isfunction = inspect.attr("isfunction");
    object ismethod = inspect.attr("ismethod");
    object getmembers = inspect.attr("getmembers");

    Class("QuorStyle", {})
        .def("__init__", "self, styles: Dict[QuorStyleComponent, dict]",
             [defaultdict](object self, object styles) {
                 check_argument_type(styles, &PyDict_Type, "styles", "dict");
                 object theme = defaultdict(builtin("dict"));
                 self.attr("theme") = theme;
                 for (handle pair : styles.attr("items")()) {
                     object marker = pair[0], style = pair[1];
                     object card = theme[marker.attr("cardName")];
                     card[marker.attr("name")] = style;
                 }
             })
        .def("to_dict", "self", [](object self) { return self.attr("theme"); })
        .classmethod("register", "cls, field",
                     [](object cls, object field) {
                         for (handle pair : cls.attr("get_style_components")(field)) {
                             object attr_name = pair[0], marker = pair[1];
                             marker.attr("cardName") = field.attr("cardName");
                             marker.attr("name") = attr_name;
                         }
                     })
        .staticmethod("get_style_components", "field",
                      [isfunction, ismethod, getmembers, Component](object field) {
                          nb::list found;
                          for (handle pair : getmembers(field)) {
                              object attr_name = pair[0], value = pair[1];
                              if (nb::cast<bool>(isfunction(value)) || nb::cast<bool>(ismethod(value))) continue;
                              // any text may name an attribute (lone surrogates included)
                              if (PyUnicode_GET_LENGTH(attr_name.ptr()) > 0 &&
                                  PyUnicode_READ_CHAR(attr_name.ptr(), 0) == '_')
                                  continue;
                              if (!nb::isinstance(value, Component)) continue;
                              found.append(pair);
                          }
                          return found;
                      })
        .build();
}
