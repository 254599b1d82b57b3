// The check, at import, of what the fast paths assume about the interpreter.
//
// The remembered attribute reads (attrs.cpp) and method lookups (methods.cpp)
// read the interpreter's private layouts: its shared key tables, the array of
// an instance's attribute values, the managed __dict__ pointer, and (3.13)
// its method lookup, declared by hand. A patch release that moved any of them
// would make them read the wrong word with no error. So before the first
// module uses them, the runtime makes objects for each assumption and checks
// that reading through the layout gives exactly what the generic lookups
// give: a shared-key instance, one whose attributes moved into a __dict__ of
// its own, one that overrides a method in each place, slots. On any
// mismatch, and where QUORVEL_GENERIC_PATHS=1 asks for it, the fast paths
// stay off for the process and every lookup goes the generic way (through
// the public C API only). Both ways give the same results.
//
// Every module links its own copy of the runtime: the first one to be
// imported checks, and leaves its verdict in the interpreter's state for the
// others (of the same runtime revision); each module shows it as
// `_runtime_paths` ("fast", or "generic (why)").
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.hpp"

namespace qv::detail {

bool g_layout_paths = false;  // off until the check has passed

namespace {

// The assumption that a test hook asks to be found false (none at import).
enum class Fault { none, shared_keys, instance_values, managed_dict, method_lookup, slots };

struct Assumption {
    Fault fault;
    const char *name;     // as the test hook names it
    const char *verdict;  // when it does not hold
};
constexpr Assumption kAssumptions[] = {
    {Fault::none, "", "fast"},
    {Fault::shared_keys, "shared keys", "generic (the check of shared keys failed)"},
    {Fault::instance_values, "instance values", "generic (the check of instance values failed)"},
    {Fault::managed_dict, "managed dict", "generic (the check of managed dict failed)"},
    {Fault::method_lookup, "method lookup", "generic (the check of method lookup failed)"},
    {Fault::slots, "slots", "generic (the check of slots failed)"},
};
constexpr const char *kFast = kAssumptions[0].verdict;
constexpr const char *kForced = "generic (QUORVEL_GENERIC_PATHS=1)";
constexpr const char *kUnchecked = "generic (the check raised an error)";

const char *verdict_of(Fault failed) {
    for (auto &a : kAssumptions)
        if (a.fault == failed) return a.verdict;
    return kFast;
}

// Where the verdict is left for the other modules: runtimes of another
// revision check for themselves.
object verdict_key() {
    PyObject *key = PyUnicode_FromFormat("quorvel.runtime.paths.%u", (unsigned)kRuntimeRevision);
    if (!key) raise_current();
    return nb::steal(key);
}

// object()
object new_object() { return nb::borrow<object>((PyObject *)&PyBaseObject_Type)(); }

// type(name, (), namespace)
object new_class(const char *name, handle ns) {
    return nb::borrow<object>((PyObject *)&PyType_Type)(name, nb::tuple(), ns);
}

// getattr(o, name) or nullptr (an unset attribute), never an error.
object generic_attr(handle o, handle name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!r) PyErr_Clear();
    return nb::steal(r);
}

// Whether the remembered read of `name` on `o`, asked twice (once to
// remember the place, once to read it), gives what getattr() gives.
bool reads_alike(handle o, handle name) {
    object want = generic_attr(o, name);
    for (int i = 0; i < 2; ++i) {
        PyObject *got = get_attr(o.ptr(), name.ptr());
        if (!got) PyErr_Clear();
        bool same = got == want.ptr();
        Py_XDECREF(got);
        if (!same) return false;
    }
    return true;
}

// Whether find_method(), asked twice (the second time remembered where it
// may be), finds `want`: the class's function to call with `o` first
// (`unbound`) or the instance's own attribute. `misread` takes the class's
// function for the instance's own, as a moved layout would.
bool finds(handle o, handle name, handle want, bool want_unbound, handle class_method, bool misread) {
    for (int i = 0; i < 2; ++i) {
        bool unbound;
        object got = nb::steal(find_method(o.ptr(), name.ptr(), unbound));
        if (!got.is_valid()) {
            PyErr_Clear();
            return false;
        }
        if (misread) got = nb::borrow(class_method), unbound = true;
        if (!got.is(want) || unbound != want_unbound) return false;
    }
    return true;
}

// The objects each check makes: a class with a method, and instances.
struct Probe {
    object sentinel[3] = {new_object(), new_object(), new_object()};
    handle names[3] = {"_qv_first"_s, "_qv_second"_s, "_qv_third"_s};
    handle method_name = "_qv_method"_s;
    // Any method descriptor will do: it is compared, never called.
    object method = nb::steal(PyObject_GetAttr((PyObject *)&PyBaseObject_Type, "__sizeof__"_s.ptr()));
    object override_ = new_object();
    object cls;

    Probe() {
        if (!method.is_valid()) raise_current();
        nb::dict ns;
        ns[method_name] = method;
        cls = new_class("_LayoutProbe", ns);
    }
};

// A slot: a member descriptor's offset into the object.
Fault check_slots(const Probe &p, Fault fault) {
    nb::dict ns;
    ns["__slots__"] = nb::make_tuple(p.names[0]);
    object slotted = new_class("_LayoutSlots", ns)();
    nb::setattr(slotted, p.names[0], p.sentinel[0]);
    if (!reads_alike(slotted, p.names[0])) return Fault::slots;
    Py_ssize_t place = remembered_place(Py_TYPE(slotted.ptr()), p.names[0].ptr());
    PyObject *read = place > 0 ? value_at(slotted.ptr(), place) : nullptr;
    if (fault == Fault::slots) read = slotted.ptr();
    return read == p.sentinel[0].ptr() ? Fault::none : Fault::slots;
}

// An instance whose attributes are kept against the type's shared keys: the
// names at their indices in the table, the values in that order, an unset
// one null.
Fault check_shared_instance(const Probe &p, handle shared, Fault fault) {
#ifdef QV_INSTANCE_LAYOUT
    PyTypeObject *tp = (PyTypeObject *)p.cls.ptr();
    if (!keeps_instance_values(tp)) return Fault::instance_values;
    const SharedKeys *keys = shared_keys(tp);
    if (!keys || keys->nentries != 3 || keys->index_of("_qv_absent"_s.ptr()) != -1) return Fault::shared_keys;
    for (int i = 0; i < 3; ++i) {
        Py_ssize_t index = keys->index_of(p.names[i].ptr()) + (fault == Fault::shared_keys);
        if (index != i) return Fault::shared_keys;
    }
    PyObject *const *values = instance_values(shared.ptr());
    if (!values) return Fault::instance_values;
    int shift = fault == Fault::instance_values;  // as if each value had moved by one
    for (int i = 0; i < 3; ++i)
        if (values[(i + shift) % 3] != p.sentinel[i].ptr()) return Fault::instance_values;
    nb::delattr(shared, p.names[1]);
    if (values[1] != nullptr) return Fault::instance_values;
#else
    (void)fault;
#endif
    for (int i = 0; i < 3; ++i)
        if (!reads_alike(shared, p.names[i])) return Fault::instance_values;
    return Fault::none;
}

// An instance whose attributes moved into a __dict__ of its own (more names
// than a shared table takes): no values, the dict where the managed __dict__
// pointer says.
Fault check_own_dict(const Probe &p, handle own, Fault fault) {
#ifdef QV_INSTANCE_LAYOUT
    if (instance_values(own.ptr())) return Fault::instance_values;
    object dict = nb::steal(PyObject_GenericGetDict(own.ptr(), nullptr));
    if (!dict.is_valid()) raise_current();
    PyObject *read = fault == Fault::managed_dict ? nullptr : managed_dict(own.ptr());
    if (read != dict.ptr()) return Fault::managed_dict;
#else
    (void)fault;
#endif
    if (!reads_alike(own, "_qv_own0"_s) || !reads_alike(own, p.names[0])) return Fault::instance_values;
    return Fault::none;
}

// Method lookups, remembered for the class while its instances hold no
// attribute of that name; an instance that holds one wins, whether the name
// is one the shared table takes on (`shared`, while the table has room) or
// the instance has a __dict__ of its own (`own`).
Fault check_method_lookups(const Probe &p, handle obj, handle shadowing, Fault fault) {
    if (!finds(obj, p.method_name, p.method, true, p.method, false)) return Fault::method_lookup;
    nb::setattr(shadowing, p.method_name, p.override_);
    bool misread = fault == Fault::method_lookup;
    if (!finds(shadowing, p.method_name, p.override_, false, p.method, misread)) return Fault::method_lookup;
    return Fault::none;
}

// The first assumption that the objects made for it do not bear out, or
// Fault::none. `fault` makes what is read for the named one differ, as if
// the layout had moved.
Fault first_failure(Fault fault) {
    Probe p;
    if (Fault f = check_slots(p, fault); f != Fault::none) return f;
    object shared = p.cls();
    for (int i = 0; i < 3; ++i) nb::setattr(shared, p.names[i], p.sentinel[i]);
    if (Fault f = check_shared_instance(p, shared, fault); f != Fault::none) return f;
    if (Fault f = check_method_lookups(p, shared, p.cls(), fault); f != Fault::none) return f;
    object own = p.cls();
    for (int i = 0; i < 40; ++i) nb::setattr(own, nb::str("_qv_own{}").format(i), nb::int_(i));
    if (Fault f = check_own_dict(p, own, fault); f != Fault::none) return f;
    return check_method_lookups(p, own, own, fault);
}

// The interpreter's state dict, where modules leave what they share.
PyObject *shared_state() {
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) raise(PyExc_RuntimeError, "the interpreter has no state dict");
    return state;
}

// Leaves `verdict` for the modules imported later, and shows it on this one.
void publish(handle verdict) {
    if (PyDict_SetItem(shared_state(), verdict_key().ptr(), verdict.ptr()) < 0) raise_current();
    nb::setattr(this_module(), "_runtime_paths"_s, verdict);
}

}  // namespace

void check_layout_at_import() {
    object verdict = nb::borrow(PyDict_GetItemWithError(shared_state(), verdict_key().ptr()));
    if (!verdict.is_valid()) {
        if (PyErr_Occurred()) raise_current();
        const char *forced = std::getenv("QUORVEL_GENERIC_PATHS");
        const char *text = kForced;
        if (!forced || std::strcmp(forced, "1") != 0) {
            g_layout_paths = true;  // the check runs the fast paths themselves
            try {
                text = verdict_of(first_failure(Fault::none));
            } catch (nb::python_error &) {  // cleared: the module imports on the generic paths
                text = kUnchecked;
            }
            forget_layout_answers();  // nothing of the probes stays remembered
        }
        verdict = nb::str(text);
    }
    g_layout_paths = PyUnicode_CompareWithASCIIString(verdict.ptr(), kFast) == 0;
    publish(verdict);
}

}  // namespace qv::detail

namespace qv::testing {

std::string recheck_layout(std::string_view assumption) {
    using namespace detail;
    const Assumption *named = nullptr;
    for (auto &a : kAssumptions)
        if (assumption == a.name) named = &a;
    if (!named) raise(PyExc_ValueError, "no assumption named '%.*s'", (int)assumption.size(), assumption.data());
    if (!g_layout_paths) raise(PyExc_RuntimeError, "the fast paths are off already");
    const char *verdict = verdict_of(first_failure(named->fault));
    if (verdict != kFast) {
        g_layout_paths = false;
        forget_layout_answers();
        publish(nb::str(verdict));
    }
    return verdict;
}

}  // namespace qv::testing
