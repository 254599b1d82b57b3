// What the plain-class input fields (file and tuple inputs) share: the
// InputField base, the style mapping made fresh when none is given, the
// switched-off test of an optional field, and the text form "Name(%s)".
#pragma once
#include <qv/qv.hpp>

#include "../containers/cards.hpp"

namespace inputfields {

using namespace qv;

// The InputField base, also set on the module.
inline object import_base() {
    object base = attr(import("quorvel.fields.inputs.base"), "InputField"_s);
    nb::setattr(this_module(), "InputField"_s, base);
    return base;
}

// sx if sx is not None else {}: a given mapping is kept, even an empty one.
inline object sx_or_new(handle sx) { return sx.is_none() ? object(nb::dict()) : nb::borrow(sx); }

// self.optional and getattr(data, "disabled", None) == "on": an optional
// field that the user switched off. Only an optional field looks at the value.
inline bool switched_off(handle self, handle data) {
    if (!truth(attr<"optional">(self))) return false;
    return equal(getattr_or(data, "disabled"_s, None), "on"_s);
}

// format % (value,), e.g. "FileCard(%s)" filled with the field's name.
inline object text_form(const char *format, handle value) {
    object r = nb::steal(PyUnicode_Format(nb::str(format).ptr(), nb::make_tuple(value).ptr()));
    if (!r.is_valid()) raise_current();
    return r;
}

}  // namespace inputfields
