// What the button cards share: their base class and the names their field
// annotations use (CSSProperties among them), set on the module, and the two
// icon fields. The buttons have no generate() of their own: the base renders
// every field under its camelCase key.
#pragma once
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

namespace buttons {

using namespace qv;

// The base class named `base` ("Card" or "InputCard") of quorvel.fields.card.
inline object import_base(const char *base) {
    handle m = this_module();
    object name = nb::str(base);
    object cls = attr(import("quorvel.fields.card"), name);
    nb::setattr(m, name, cls);
    cards::import_typing({"Any", "Dict", "List", "Literal", "Optional"});
    nb::setattr(m, "CSSProperties"_s, attr(import("quorvel.fields.style"), "CSSProperties"_s));
    return cls;
}

inline object css_properties() { return attr(this_module(), "CSSProperties"_s); }

// icon_url, icon_position ("start" before the label, "end" after it)
inline Class &icon_fields(Class &cls) {
    return cls.field("icon_url", "Optional[str]", None)
        .field("icon_position", "Literal['start', 'end']", nb::str("start"));
}

}  // namespace buttons
