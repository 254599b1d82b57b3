// Classes built at import time through the bases' metaclass, optionally as
// dataclasses (and records with the JSON mixin's camelCase configuration).
#include "internal.hpp"

namespace qv {

Factory new_dict() { return Factory{builtin("dict")}; }
Factory new_list() { return Factory{builtin("list")}; }

Class::Class(const char *name, std::initializer_list<object> bases) : name_(name), bases_(bases) {}
Class::Class(const char *name, std::vector<object> bases) : name_(name), bases_(std::move(bases)) {}

Class &Class::field(const char *n, const char *annotation) {
    entries_.push_back({n, annotation, object(), Kind::RequiredField});
    return *this;
}
Class &Class::field(const char *n, const char *annotation, handle default_value) {
    entries_.push_back({n, annotation, nb::borrow<object>(default_value), Kind::FieldWithDefault});
    return *this;
}
Class &Class::field(const char *n, const char *annotation, object default_value) {
    entries_.push_back({n, annotation, std::move(default_value), Kind::FieldWithDefault});
    return *this;
}
Class &Class::field(const char *n, const char *annotation, Factory f) {
    entries_.push_back({n, annotation, std::move(f.make), Kind::FieldWithFactory});
    return *this;
}
Class &Class::attr(const char *n, object value) {
    entries_.push_back({n, "", std::move(value), Kind::Attribute});
    return *this;
}
Class &Class::doc(const char *text) {
    doc_ = text;
    return *this;
}

std::string Class::qualname(const char *member) const { return name_ + "." + member; }

object Class::build() {
    object types = import("types");
    nb::tuple bases;
    {
        nb::list bl;
        for (auto &b : bases_) bl.append(b);
        bases = nb::tuple(bl);
    }
    object prepared = types.attr("prepare_class"_s)(name_.c_str(), bases);
    object meta = prepared[0];
    object ns = prepared[1];
    object modname = qv::attr(this_module(), "__name__"_s);
    ns["__module__"] = modname;
    ns["__qualname__"] = nb::str(name_.c_str());
    if (!doc_.empty()) ns["__doc__"] = nb::str(doc_.c_str());
    nb::dict annotations;
    object field_fn;
    for (auto &e : entries_) {
        if (e.kind == Kind::Attribute) {
            ns[e.name.c_str()] = e.value;
            continue;
        }
        annotations[e.name.c_str()] = nb::str(e.annotation.c_str());
        if (e.kind == Kind::FieldWithDefault) {
            ns[e.name.c_str()] = e.value;
        } else if (e.kind == Kind::FieldWithFactory) {
            if (!field_fn.is_valid()) field_fn = qv::attr(import("dataclasses"), "field"_s);
            ns[e.name.c_str()] = field_fn(nb::arg("default_factory") = e.value);
        }
    }
    if (nb::len(annotations) > 0) ns["__annotations__"] = annotations;
    object cls = meta(name_.c_str(), bases, ns);
    nb::setattr(this_module(), name_.c_str(), cls);
    return cls;
}

object Class::dataclass(JsonCase json) {
    object make = qv::attr(import("dataclasses"), "dataclass"_s);
    // Fields are plain instance attributes, as on any dataclass: a class may
    // derive from several records, and a class attribute named like a field
    // does not hide the instances' own values. attr() reads them directly.
    object cls = make(build());
    if (json == JsonCase::Camel) {
        // The mixin renames the fields by the package's own camelCase rule
        // (camel()), the one that card "data" keys follow.
        static PyObject *camel_case =
            function("camel_case", "name", [](object n) { return camel(n); }).release().ptr();
        object dj = import("dataclasses_json");
        cls = dj.attr("dataclass_json"_s)(nb::arg("letter_case") = nb::handle(camel_case))(cls);
    }
    nb::setattr(this_module(), name_.c_str(), cls);
    return cls;
}

}  // namespace qv
