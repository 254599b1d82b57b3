// The shared runtime of every quorvel extension module.
//
// It lets module code read like the Python it stands for:
//
//   QV_MODULE(m) {
//       auto Card = qv::attr(qv::import("quorvel.fields.card"), "Card"_s);
//       qv::Class("BoxCard", {Card})
//           .field("child", "Card")
//           .field("name", "Optional[str]", qv::None)
//           .field("sx", "Optional[dict]", qv::factory(qv::builtin("dict")))
//           .def("generate", "self", [](object self) { ... })
//           .dataclass();
//   }
//
// Functions carry a real signature (parsed from a Python parameter list), bind
// as methods, check annotated built-in argument types the way the package's
// API promises, and may be C++20 coroutines awaited from Python.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv/text.hpp"

namespace qv {

namespace nb = nanobind;
using nb::handle;
using nb::object;

// ---------------------------------------------------------------- names ----

// Compile-time string used for interned Python names: "child"_s.
template <size_t N>
struct fixed_string {
    char value[N]{};
    constexpr fixed_string(const char (&s)[N]) {
        for (size_t i = 0; i < N; ++i) value[i] = s[i];
    }
};

namespace detail {
PyObject *intern(const char *s);  // never freed: lives as long as the process
}

// Interned text, created once per module and kept for the process's life.
template <fixed_string S>
inline handle name() {
    static PyObject *p = detail::intern(S.value);
    return p;
}

namespace literals {
template <fixed_string S>
inline handle operator""_s() {
    return name<S>();
}
}  // namespace literals
using namespace literals;

inline const handle None = Py_None;
inline const handle True = Py_True;
inline const handle False = Py_False;

// -------------------------------------------------------------- errors ----

// Set a Python exception (printf-style, PyErr_Format codes) and throw it as
// nb::python_error; the calling function turns it back into a Python error.
[[noreturn]] void raise(PyObject *exc_type, const char *fmt, ...);
// `raise exc`: an exception object (or class, called with no arguments)
// raised as the interpreter's raise statement raises it, the exception being
// handled becoming its __context__.
[[noreturn]] void raise_exception(handle exc);
// Throw the Python error that is currently set.
[[noreturn]] void raise_current();
// Inside a catch(...) block: turn the active C++ exception into the current
// Python error (python_error restored, nanobind's built-in exceptions mapped,
// anything else a RuntimeError).
void set_error_from_exception() noexcept;

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
[[noreturn]] void raise_argument_type(const char *arg, const char *expected, handle got);
// The argument-type error unless `value` is exactly of `type` (or None when
// allowed); a subclass of `type` is refused too, and its error carries a note
// saying so.
void check_argument_type(handle value, PyTypeObject *type, const char *arg, const char *type_name,
                         bool allow_none = false);
// "Expected %s, got %.200s" for a local of a declared exact type.
void expect_type(handle value, PyTypeObject *type, const char *type_name, bool allow_none = false);

// ----------------------------------------------------------- recursion ----

// The interpreter's recursion guard plus a check of the native stack left:
// false with RecursionError set when the call must not go deeper (`where` ends
// the message, e.g. " while calling a Python object"). Every runtime function
// call passes it; code that recurses through Python objects without calling
// a function holds a RecursionGuard for each level.
bool enter_recursive_call(const char *where);
void leave_recursive_call();
// `body()` under the recursion guard, a C++ exception turned into the Python
// error: what it returns, or `failed` with the error set. The entry points
// that C code (the interpreter, another module) calls are written with it.
template <typename R, typename G>
R guarded_call(R failed, G &&body) {
    if (!enter_recursive_call(" while calling a Python object")) return failed;
    R r;
    try {
        r = body();
    } catch (...) {
        set_error_from_exception();
        r = failed;
    }
    leave_recursive_call();
    return r;
}
struct RecursionGuard {
    explicit RecursionGuard(const char *where = " while calling a Python object");  // raises
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ------------------------------------------------------------- helpers ----

object import(const char *module);

// Fast paths for the hottest operations (raw C API; raise on error).
namespace detail {

// Whether `tp` is the type that `type` with `tag` remembers, unmodified since.
// Any change to a type or its bases gives it a new tag (0 until its next
// lookup, and remembered tags are never 0); tags are never reused, so the
// pair names one type, alive, as it was: a freed type's pair never matches.
inline bool unmodified(PyTypeObject *tp, const PyTypeObject *type, unsigned int tag) {
    return type == tp && tag == tp->tp_version_tag;
}

// Whether `tp` has a tag worth remembering: a modified type's tag is 0 until
// its next lookup; up to 3.12 the type also loses Py_TPFLAGS_VALID_VERSION_TAG,
// a flag that 3.13 no longer sets.
inline bool has_valid_tag(PyTypeObject *tp) {
#if PY_VERSION_HEX < 0x030D0000
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
    return tp->tp_version_tag != 0;
}

// A small direct-mapped cache of what a type answers for a name (the place
// behind a field, the method found on the class), each answer kept with the
// type's version tag and so valid while the type is unmodified. The name is
// owned, so that no other string takes its address while it is remembered.
// Answers own no references, and are all zeros by default, so that a cache
// takes no room in the module file.
template <class Answer, size_t N>
struct TypeCache {
    static_assert(N > 0 && (N & (N - 1)) == 0, "a power of two");
    struct Entry {
        PyTypeObject *type = nullptr;  // borrowed: with `tag`, one unmodified type
        unsigned int tag = 0;
        PyObject *name = nullptr;  // owned
        Answer answer{};
    };
    Entry entries[N];  // leaked at exit with the process

    Entry &slot(PyTypeObject *tp, PyObject *name) {
        uintptr_t h = (reinterpret_cast<uintptr_t>(tp) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 3);
        return entries[(h ^ (h >> 9)) & (N - 1)];
    }
    // The answer remembered for (tp, name) as tp is now, or nullptr.
    Answer *find(PyTypeObject *tp, PyObject *name) {
        Entry &e = slot(tp, name);
        return e.name == name && unmodified(tp, e.type, e.tag) ? &e.answer : nullptr;
    }
    // Remembers `answer` for (tp, name) in place of what its slot held;
    // nullptr (nothing kept) when tp has no valid tag.
    Answer *remember(PyTypeObject *tp, PyObject *name, Answer answer) {
        if (!has_valid_tag(tp)) return nullptr;
        Entry &e = slot(tp, name);
        PyObject *old_name = e.name;
        e = {tp, tp->tp_version_tag, Py_NewRef(name), answer};
        Py_XDECREF(old_name);
        return &e.answer;
    }
    // Forgets every answer.
    void clear() {
        for (Entry &e : entries) {
            Py_CLEAR(e.name);
            e = Entry{};
        }
    }
};

// getattr(o, name) that reads a record field directly where the instance
// keeps it (see attrs.cpp); a new reference, nullptr with the error set.
//
// A remembered place is an object slot (a byte offset, > 0) or the index of
// the name in the instance's own attribute values (stored as -1 - index,
// < 0); 0 remembers that there is no direct read.
struct AttrPlace {
    Py_ssize_t place = 0;
    Py_ssize_t nkeys = 0;  // with place 0: the size of the type's key table then (-1: none)
};
extern TypeCache<AttrPlace, 512> g_attrs;
// The place remembered for (tp, name) as tp is now, 0 if none.
inline Py_ssize_t remembered_place(PyTypeObject *tp, PyObject *name) {
    const AttrPlace *p = g_attrs.find(tp, name);
    return p && tp->tp_getattro == PyObject_GenericGetAttr ? p->place : 0;
}

// The attribute values that `o` keeps against its type's shared key table
// (in the table's order; an entry is null where the attribute is not set),
// or nullptr once it keeps them in a __dict__ of its own. Only asked of
// instances of types that keep such values (see attrs.cpp), in the
// interpreter's own layout, which its specialised attribute loads read too.
// Changing an instance's __class__ moves its values into a __dict__ first.
#if PY_VERSION_HEX >= 0x030E0000 || defined(Py_GIL_DISABLED)
inline PyObject *const *instance_values(PyObject *) { return nullptr; }  // never remembered
#else
inline PyObject *const *instance_values(PyObject *o) {
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13: right after the object's head, behind four bytes of which the
    // last says whether they are still the ones in use.
    struct Values {
        uint8_t capacity, size, embedded, valid;
        PyObject *values[1];
    };
    auto *v = reinterpret_cast<const Values *>(reinterpret_cast<const char *>(o) + sizeof(PyObject));
    return v->valid ? v->values : nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    // 3.12: the managed __dict__ word, odd while it points one byte before
    // the values.
    uintptr_t word = reinterpret_cast<const uintptr_t *>(o)[-3];
    return (word & 1) ? reinterpret_cast<PyObject *const *>(word + 1) : nullptr;
#else
    // 3.11: one word further out than the managed __dict__, null once there
    // is a __dict__.
    return reinterpret_cast<PyObject *const *const *>(o)[-4];
#endif
}
#endif
// The value at a remembered place of `o`: borrowed, nullptr if unset.
inline PyObject *value_at(PyObject *o, Py_ssize_t place) {
    if (place > 0) return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + place);
    PyObject *const *values = instance_values(o);
    return values ? values[-1 - place] : nullptr;
}
PyObject *get_attr_slow(PyObject *o, PyObject *name);
inline PyObject *get_attr(PyObject *o, PyObject *name) {
    PyTypeObject *tp = Py_TYPE(o);
    if (Py_ssize_t place = remembered_place(tp, name)) {
        if (PyObject *value = value_at(o, place)) return Py_NewRef(value);
    }
    return get_attr_slow(o, name);
}
// One read site's own memory of the place behind its field name: the type it
// last read there and that type's version tag (never 0 once remembered), so
// that the hot reads of a card's own fields cost two compares and a load or
// two.
struct AttrSite {
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    Py_ssize_t place = 0;
};
// The value at the place `site` remembers for o's type: borrowed, or nullptr
// (another type, a modified one, or an unset attribute).
inline PyObject *site_value(PyObject *o, const AttrSite &site) {
    if (!unmodified(Py_TYPE(o), site.type, site.tag)) return nullptr;
    return value_at(o, site.place);
}
PyObject *get_attr_at_site(PyObject *o, PyObject *name, AttrSite &site);
inline PyObject *get_attr(PyObject *o, PyObject *name, AttrSite &site) {
    if (PyObject *value = site_value(o, site)) return Py_NewRef(value);
    return get_attr_at_site(o, name, site);
}
}  // namespace detail
inline object attr(handle o, handle name) {
    PyObject *r = detail::get_attr(o.ptr(), name.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}
// getattr(o, name) from a site that keeps its own memory of the slot.
inline object attr(handle o, handle name, detail::AttrSite &site) {
    PyObject *r = detail::get_attr(o.ptr(), name.ptr(), site);
    if (!r) raise_current();
    return nb::steal(r);
}
// getattr(o, "name") written attr<"name">(o): one site per name and module.
template <fixed_string S>
inline object attr(handle o) {
    static constinit detail::AttrSite site{};
    if (PyObject *value = detail::site_value(o.ptr(), site)) return nb::borrow(value);
    return attr(o, name<S>(), site);  // the name is interned on the first miss only
}
namespace detail {
// o.name(): a method found on the class that is a runtime function (of any
// module) is entered directly; a new reference, nullptr with the error set.
PyObject *call_method_noargs(PyObject *o, PyObject *name);
}  // namespace detail
inline object call_method(handle o, handle name) {
    PyObject *r = detail::call_method_noargs(o.ptr(), name.ptr());
    if (!r) raise_current();
    return nb::steal(r);
}
// A new empty dict with room for `n` keys (no resizing while it is filled).
inline nb::dict sized_dict(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030D0000
    PyObject *d = _PyDict_NewPresized(n);
#else
    PyObject *d = PyDict_New();
#endif
    if (!d) raise_current();
    return nb::steal<nb::dict>(d);
}
// getattr(o, name, default): a missing attribute costs no exception; any
// other error of the lookup propagates.
object getattr_or(handle o, handle name, handle default_value);
inline object getattr_or(handle o, const char *name, handle default_value) {
    return getattr_or(o, nb::str(name), default_value);
}
// hasattr(o, name), with the same rule: an error other than AttributeError
// propagates, as it does from the interpreter's hasattr (nanobind's
// nb::hasattr() answers false instead). Called with a handle for the name,
// write qv::hasattr: nb::hasattr() takes the same arguments.
bool hasattr(handle o, handle name);
inline bool hasattr(handle o, const char *name) { return qv::hasattr(o, nb::str(name)); }
inline void set_item(handle dict, handle key, handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) raise_current();
}
// bool(o)
inline bool truth(handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) raise_current();
    return r != 0;
}
// item in container
inline bool contains(handle container, handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) raise_current();
    return r != 0;
}
// a == b
inline bool equal(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r != 0;
}
// len(o)
inline Py_ssize_t length(handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) raise_current();
    return n;
}
// `a, b, ... = value` into out[0], ..., out[n - 1]: the interpreter's own
// unpacking, with its errors (a non-iterable, too few or too many values; at
// most n + 1 items are taken from an iterator).
void unpack_into(handle value, object *out, size_t n);
template <size_t N>
inline std::array<object, N> unpack(handle value) {
    std::array<object, N> out;
    unpack_into(value, out.data(), N);
    return out;
}
// UTF-8 text of a Python str (TypeError for anything else).
std::string utf8(handle s);
object builtin(const char *name);
// print(*parts), through the interpreter's print (output follows sys.stdout)
template <typename... T>
inline void print(T &&...parts) {
    builtin("print")(std::forward<T>(parts)...);
}
const char *type_name_of(handle o);
// Python's float repr ("1.0", "1e-05"); exact-int text for ints.
inline std::string float_text(double v) { return text::float_repr(v); }
object camel(handle name);  // the camelCase key of a field or argument name (see core.cpp)
// Evaluate Python expression text in the current module's namespace.
object eval(const char *expr);

// The module whose body is running (or whose code is running): its globals
// serve as __globals__ of functions and as the namespace of eval().
handle this_module();

// --------------------------------------------------------- parameters ----

// Bound arguments of a dynamic-signature function: one owned value per
// parameter of the signature, in order (*args as a tuple, **kwargs a dict).
class Args {
public:
    Args() = default;
    Args(std::vector<object> values, std::shared_ptr<std::vector<std::string>> names)
        : values_(std::move(values)), names_(std::move(names)) {}
    size_t size() const { return values_.size(); }
    const object &operator[](size_t i) const { return values_.at(i); }
    const object &operator[](std::string_view name) const;
    bool has(std::string_view name) const;
    const std::vector<std::string> &names() const { return *names_; }
    // Every bound parameter as name -> value (VAR_KEYWORD entries spread out).
    nb::dict as_dict() const;

private:
    std::vector<object> values_;
    std::shared_ptr<std::vector<std::string>> names_;
};

// ----------------------------------------------------------- coroutines ---

class Co;

namespace detail {

struct CoPromise;

template <typename R>
inline PyObject *to_python_any(R &&r) {
    using U = std::decay_t<R>;
    if constexpr (std::is_base_of_v<handle, U> && !std::is_same_v<U, handle>) {
        if constexpr (std::is_rvalue_reference_v<R &&>) return r.release().ptr();
        else return Py_NewRef(r.ptr());
    } else if constexpr (std::is_same_v<U, handle>) {
        return Py_NewRef(r.ptr());
    } else if constexpr (std::is_same_v<U, bool>) {
        return Py_NewRef(r ? Py_True : Py_False);
    } else if constexpr (std::is_integral_v<U>) {
        return PyLong_FromLongLong(static_cast<long long>(r));
    } else if constexpr (std::is_floating_point_v<U>) {
        return PyFloat_FromDouble(static_cast<double>(r));
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        return PyUnicode_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
    } else if constexpr (std::is_convertible_v<U, const char *>) {
        return PyUnicode_FromString(r);
    } else {
        return nb::cast(std::forward<R>(r)).release().ptr();
    }
}

// Awaiting a Python awaitable from C++: the iterator is handed to the Python
// coroutine object that drives this frame, which forwards send/throw to it and
// resumes the frame with the result or the error.
struct PyAwaiter {
    object awaitable;
    CoPromise *promise = nullptr;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<CoPromise> h);
    object await_resume();
};

struct CoPromise {
    PyObject *awaiting = nullptr;  // iterator of the awaited object (owned)
    PyObject *resume_value = nullptr;  // result to deliver to await_resume (owned)
    PyObject *resume_error = nullptr;  // exception instance to raise there (owned)
    PyObject *result = nullptr;  // co_return value (owned)
    std::exception_ptr exception;

    Co get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
    template <typename T>
    void return_value(T &&value) {
        result = to_python_any(std::forward<T>(value));
    }
    template <typename T>
    PyAwaiter await_transform(T &&awaitable) {
        return PyAwaiter{object(std::forward<T>(awaitable)), nullptr};
    }
    ~CoPromise();
};

}  // namespace detail

// The return type of an async function body: `co_await` any Python awaitable
// (`object r = co_await obj;`), `co_return` an object.
class Co {
public:
    using promise_type = detail::CoPromise;
    explicit Co(std::coroutine_handle<promise_type> h) : h_(h) {}
    Co(Co &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Co(const Co &) = delete;
    ~Co() {
        if (h_) h_.destroy();
    }
    // Hand the frame to a new Python coroutine object (named like `qualname`).
    object to_python(handle owner, handle qualname) &&;

private:
    std::coroutine_handle<promise_type> h_;
};

inline Co detail::CoPromise::get_return_object() {
    return Co(std::coroutine_handle<CoPromise>::from_promise(*this));
}


// ------------------------------------------------------------ functions ----

namespace detail {

enum class Check : unsigned char { None, Str, List, Dict, Int, Float, Bool };

// A parameter's kind, numbered as inspect.Parameter numbers them.
enum class ParamKind : unsigned char { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };
// Whether a keyword argument may name a parameter of this kind.
constexpr bool takes_keyword(ParamKind k) { return k == ParamKind::PositionalOrKeyword || k == ParamKind::KeywordOnly; }

struct ParamInfo {
    std::string name;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    PyObject *default_value = nullptr;  // owned, nullptr when required
    PyObject *interned = nullptr;  // owned
    Check check = Check::None;
    bool allow_none = false;
};

struct Invoker {
    virtual ~Invoker() = default;
    // slots: one borrowed value per parameter (tuple/dict for *args/**kwargs).
    virtual PyObject *call(PyObject *self_fn, PyObject *const *slots) = 0;
    // The same call with one argument, the recursion guard and the error
    // translation included (nullptr: not available); callers in any module
    // reach it through call_method().
    PyObject *(*call_one)(Invoker *self, PyObject *self_fn, PyObject *arg) = nullptr;
    bool is_async = false;
    std::shared_ptr<std::vector<std::string>> names;  // parameter names, in order
};

// Parameter name -> the annotation text that its argument check follows.
using CheckAs = std::vector<std::pair<const char *, const char *>>;

// Create the Python function object (signature object given).
object make_function(const char *name, const char *qualname, handle signature,
                     std::unique_ptr<Invoker> invoker, bool check_types, const char *doc,
                     bool native_float_errors = false, const CheckAs &check_as = {});
// Parse "self, x: int = 1, *, y: str = 'a'" into an inspect.Signature; defaults
// are evaluated in the current module's namespace.
object parse_signature(std::string_view params, const char *return_annotation = nullptr);

template <typename T>
struct is_co : std::is_same<std::decay_t<T>, Co> {};

template <typename T>
inline decltype(auto) arg_cast(PyObject *o) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, object>) return nb::borrow<object>(o);
    else if constexpr (std::is_same_v<U, handle>) return handle(o);
    else if constexpr (std::is_same_v<U, nb::str> || std::is_same_v<U, nb::dict> ||
                       std::is_same_v<U, nb::list> || std::is_same_v<U, nb::tuple> ||
                       std::is_same_v<U, nb::kwargs> || std::is_same_v<U, nb::args>)
        return nb::borrow<U>(o);
    else if constexpr (std::is_same_v<U, bool>) {
        int r = PyObject_IsTrue(o);
        if (r < 0) raise_current();
        return r != 0;
    } else if constexpr (std::is_floating_point_v<U>) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) raise_current();
        return static_cast<U>(d);
    } else if constexpr (std::is_integral_v<U>) {
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) raise_current();
        return static_cast<U>(v);
    } else if constexpr (std::is_same_v<U, std::string>) {
        Py_ssize_t n;
        const char *s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) raise_current();
        return std::string(s, static_cast<size_t>(n));
    } else {
        return nb::cast<U>(handle(o));
    }
}

template <typename R>
inline PyObject *to_python(R &&r) {
    return to_python_any(std::forward<R>(r));
}

template <typename F>
struct lambda_traits : lambda_traits<decltype(&std::decay_t<F>::operator())> {};
template <typename C, typename R, typename... A>
struct lambda_traits<R (C::*)(A...) const> {
    using ret = R;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};
template <typename C, typename R, typename... A>
struct lambda_traits<R (C::*)(A...)> : lambda_traits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct lambda_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};

template <typename Tuple>
struct takes_args : std::false_type {};
template <typename A>
struct takes_args<std::tuple<A>> : std::is_same<std::decay_t<A>, Args> {};

template <typename F>
struct FnInvoker final : Invoker {
    F f;
    explicit FnInvoker(F fn) : f(std::move(fn)) {
        using T = lambda_traits<F>;
        using R = typename T::ret;
        is_async = is_co<R>::value;
        if constexpr (!takes_args<typename T::args>::value && T::arity == 1 && !is_co<R>::value) call_one = &run_one;
    }
    static PyObject *run_one(Invoker *self, PyObject *self_fn, PyObject *arg) {
        return guarded_call<PyObject *>(nullptr, [&] {
            return static_cast<FnInvoker *>(self)->template invoke_indexed<typename lambda_traits<F>::ret>(
                self_fn, &arg, std::make_index_sequence<1>{});
        });
    }
    PyObject *call(PyObject *self_fn, PyObject *const *slots) override {
        using T = lambda_traits<F>;
        using R = typename T::ret;
        if constexpr (takes_args<typename T::args>::value) {
            std::vector<object> vals;
            vals.reserve(names->size());
            for (size_t i = 0; i < names->size(); ++i) vals.push_back(nb::borrow<object>(slots[i]));
            return finish<R>(self_fn, [&] { return f(Args(std::move(vals), names)); });
        } else {
            return invoke_indexed<R>(self_fn, slots, std::make_index_sequence<T::arity>{});
        }
    }
    template <typename R, size_t... I>
    PyObject *invoke_indexed(PyObject *self_fn, PyObject *const *slots, std::index_sequence<I...>) {
        using T = lambda_traits<F>;
        if constexpr (is_co<R>::value) {
            static_assert(((!std::is_same_v<std::decay_t<std::tuple_element_t<I, typename T::args>>, handle>) && ...),
                          "async functions take owned parameters (object, not handle)");
        }
        return finish<R>(self_fn, [&] {
            return f(arg_cast<std::tuple_element_t<I, typename T::args>>(slots[I])...);
        });
    }
    template <typename R, typename G>
    PyObject *finish(PyObject *self_fn, G &&g) {
        if constexpr (std::is_void_v<R>) {
            g();
            return Py_NewRef(Py_None);
        } else if constexpr (is_co<R>::value) {
            Co co = g();
            return std::move(co).to_python(self_fn, handle()).release().ptr();
        } else {
            return to_python(g());
        }
    }
};

}  // namespace detail

namespace detail {
// The second entry point of a function that returns a new list: it appends
// the same items to a list the caller owns, so that a walk over a tree
// (children()) fills one list instead of building and copying one per level.
// Callers in any module reach it through extend_with_call(); it runs under
// the recursion guard and reports errors the C way (-1 with the error set).
struct ListInto {
    int (*append)(const ListInto *entry, PyObject *self, PyObject *out);
    virtual ~ListInto() = default;
};
template <typename F>
struct ListIntoFn final : ListInto {
    F f;
    explicit ListIntoFn(F fn) : f(std::move(fn)) { append = &run; }
    // A walk enters here once per level: the body is inlined into it (the
    // compilers keep it apart, as the Python entry calls it too), which
    // saves a call and its register saves per card.
    [[gnu::flatten]] static int run(const ListInto *entry, PyObject *self, PyObject *out) {
        return guarded_call(-1, [&] {
            static_cast<const ListIntoFn *>(entry)->f(handle(self), handle(out));
            return 0;
        });
    }
};
// Hands `entry` to the runtime function `fn`, which owns it from then on.
void set_list_into(handle fn, ListInto *entry);
}  // namespace detail

// out.extend(obj.name()), as `out + obj.name()` reads it: a list is appended
// item by item, a list subclass as `+` takes it (its __radd__ first), anything
// else fails with the interpreter's own concatenation error. With
// `any_iterable`, as `out.extend(obj.name())` reads it: any iterable. When the
// method found is a runtime function (of any module) with a list entry point,
// and neither the object nor its class replaces it, that entry appends in
// place.
void extend_with_call(handle obj, handle name, handle out, bool any_iterable = false);

struct FunctionOptions {
    const char *qualname = nullptr;
    const char *doc = nullptr;
    const char *returns = nullptr;  // return annotation text
    bool check_types = true;  // test annotated built-in parameter types
    // `float` parameters: a value that does not convert fails with the
    // interpreter's own conversion error ("must be real number, not str")
    // instead of the argument-type error.
    bool native_float_errors = false;
    // Parameters checked as another annotation text than the one they show,
    // e.g. {{"row", "list"}}: `row: List[str | Card]` takes exactly a list.
    detail::CheckAs check_as = {};
};

// A function of the given Python parameter list; `f` takes one C++ parameter
// per Python parameter (object, handle, nb::str/dict/list/tuple, bool, double,
// integers, std::string), or a single qv::Args. Returning qv::Co makes it an
// async function.
template <typename F>
object function(const char *name, std::string_view params, F f, FunctionOptions opt = {}) {
    object sig = detail::parse_signature(params, opt.returns);
    auto inv = std::make_unique<detail::FnInvoker<F>>(std::move(f));
    return detail::make_function(name, opt.qualname ? opt.qualname : name, sig, std::move(inv),
                                 opt.check_types, opt.doc, opt.native_float_errors, opt.check_as);
}

// The same with a ready inspect.Signature (parameter lists built at run time).
template <typename F>
object function_with_signature(const char *name, handle signature, F f, FunctionOptions opt = {}) {
    auto inv = std::make_unique<detail::FnInvoker<F>>(std::move(f));
    return detail::make_function(name, opt.qualname ? opt.qualname : name, signature, std::move(inv),
                                 opt.check_types, opt.doc, opt.native_float_errors, opt.check_as);
}

// Define a module-level function.
template <typename F>
object def(const char *name, std::string_view params, F f, FunctionOptions opt = {}) {
    object fn = function(name, params, std::move(f), opt);
    nb::setattr(this_module(), name, fn);
    return fn;
}

// A function `name(self)` returning a new list, written as `into(self, out)`
// appending its items to `out`: tree walks reach it through
// extend_with_call() and append in place, Python callers get the list.
template <typename F>
object list_function(const char *name, F into, FunctionOptions opt = {}) {
    auto *entry = new detail::ListIntoFn<F>(std::move(into));
    object fn;
    try {
        fn = function(name, "self", [entry](handle self) {
            nb::list out;
            entry->f(self, out);
            return out;
        }, opt);
    } catch (...) {
        delete entry;
        throw;
    }
    detail::set_list_into(fn, entry);
    return fn;
}

// -------------------------------------------------------------- classes ----

struct Factory {
    object make;
};
// A dataclass default made fresh per instance by calling `make`.
inline Factory factory(object make) { return Factory{std::move(make)}; }
// Common factories: a new empty dict / list, or a copy-maker of a template.
Factory new_dict();
Factory new_list();

enum class JsonCase { None, Camel };

class Class {
public:
    Class(const char *name, std::initializer_list<object> bases = {});
    Class(const char *name, std::vector<object> bases);

    // dataclass fields, in order
    Class &field(const char *name, const char *annotation);
    Class &field(const char *name, const char *annotation, handle default_value);
    Class &field(const char *name, const char *annotation, object default_value);
    Class &field(const char *name, const char *annotation, Factory factory);
    // plain class attribute
    Class &attr(const char *name, object value);

    template <typename F>
    Class &def(const char *name, std::string_view params, F f, FunctionOptions opt = {}) {
        std::string qn = qualname(name);
        opt.qualname = qn.c_str();
        return attr(name, function(name, params, std::move(f), opt));
    }
    // A method `name(self)` returning a new list, written as `into(self, out)`
    // appending its items to `out` (see list_function()).
    template <typename F>
    Class &def_list(const char *name, F into, FunctionOptions opt = {}) {
        std::string qn = qualname(name);
        opt.qualname = qn.c_str();
        return attr(name, list_function(name, std::move(into), opt));
    }
    template <typename F>
    Class &classmethod(const char *name, std::string_view params, F f, FunctionOptions opt = {}) {
        std::string qn = qualname(name);
        opt.qualname = qn.c_str();
        return attr(name, builtin("classmethod")(function(name, params, std::move(f), opt)));
    }
    template <typename F>
    Class &staticmethod(const char *name, std::string_view params, F f, FunctionOptions opt = {}) {
        std::string qn = qualname(name);
        opt.qualname = qn.c_str();
        return attr(name, builtin("staticmethod")(function(name, params, std::move(f), opt)));
    }
    template <typename F>
    Class &property(const char *name, F getter, const char *doc = nullptr) {
        std::string qn = qualname(name);
        FunctionOptions opt;
        opt.qualname = qn.c_str();
        opt.doc = doc;
        return attr(name, builtin("property")(function(name, "self", std::move(getter), opt)));
    }
    Class &doc(const char *text);

    // type(name, bases, namespace) through the bases' metaclass; the class is
    // set on the current module too. dataclass() applies dataclasses.dataclass
    // (and the record-to-JSON mixin's decorator when asked for).
    object build();
    object dataclass(JsonCase json = JsonCase::None);

    std::string qualname(const char *member) const;

private:
    enum class Kind { Attribute, RequiredField, FieldWithDefault, FieldWithFactory };
    struct Entry {
        std::string name;
        std::string annotation;
        object value;  // default, attribute value or factory callable
        Kind kind;
    };
    std::string name_;
    std::vector<object> bases_;
    std::vector<Entry> entries_;
    std::string doc_;
};

// Call `super(cls, self).<method>(*args)` from a C++ method of `cls`.
object super(handle cls, handle self);

// Register the module in sys.modules and remember it as the current module.
namespace detail {
void begin_module(nb::module_ m, const char *dotted);
}

}  // namespace qv

#define QV_MODULE_IMPL(name, m)                                             \
    static void qv_module_body(::nanobind::module_);                       \
    NB_MODULE(name, qv_nb_module_) {                                       \
        ::qv::detail::begin_module(qv_nb_module_, QV_MODULE_DOTTED);       \
        qv_module_body(qv_nb_module_);                                     \
    }                                                                      \
    static void qv_module_body(::nanobind::module_ m)
#define QV_MODULE_EXPAND(name, m) QV_MODULE_IMPL(name, m)
// The module body: QV_MODULE(m) { ... }. The module's name comes from its file.
#define QV_MODULE(m) QV_MODULE_EXPAND(QV_MODULE_NAME, m)

// QV_MODULE(m) whose body's error ends the import unchanged, as a Python
// module's does; QV_MODULE (nanobind's set-up) reports it as an ImportError
// "Encountered an error while initializing the extension." caused by it.
// The same set-up as nanobind's otherwise.
#define QV_MODULE_OWN_ERRORS_IMPL(name, m)                                                   \
    static void qv_module_body(::nanobind::module_);                                        \
    static int qv_module_exec(PyObject *qv_module_) {                                       \
        ::nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, qv_module_); \
        if (!::nanobind::detail::internals) return -1;                                      \
        try {                                                                               \
            auto qv_nb_module_ = ::nanobind::borrow<::nanobind::module_>(qv_module_);       \
            ::qv::detail::begin_module(qv_nb_module_, QV_MODULE_DOTTED);                    \
            qv_module_body(qv_nb_module_);                                                  \
            return 0;                                                                       \
        } catch (...) {                                                                     \
            ::qv::set_error_from_exception();                                               \
            return -1;                                                                      \
        }                                                                                   \
    }                                                                                       \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                    \
    extern "C" PyObject *PyInit_##name(void) {                                              \
        static PyObject *definition = nullptr;                                              \
        ::nanobind::detail::init_singletons();                                              \
        if (!::nanobind::detail::nb_backend_init(#name)) return nullptr;                    \
        if (!definition)                                                                    \
            definition = NB_CALL(module_new)(#name, nullptr, (void *)qv_module_exec,        \
                                             NB_ABI_MINOR_TAG);                             \
        return definition;                                                                  \
    }                                                                                       \
    static void qv_module_body(::nanobind::module_ m)
#define QV_MODULE_OWN_ERRORS_EXPAND(name, m) QV_MODULE_OWN_ERRORS_IMPL(name, m)
#define QV_MODULE_OWN_ERRORS(m) QV_MODULE_OWN_ERRORS_EXPAND(QV_MODULE_NAME, m)
