// Small helpers shared by the checkpoint modules: Python expressions that the
// modules use often, named after what they stand for.
#pragma once

#include <string>
#include <string_view>

#include <qv/qv.hpp>

namespace checkpoint {

using namespace qv;

// value if isinstance(value, str) else format(value, ""): a path as text
inline object text_of(handle value) {
    if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
    return builtin("format")(value, "");
}

// A path that a program would take for an option ("-...") is refused.
inline void refuse_option_like(handle text, const char *what) {
    if (truth(text.attr("startswith"_s)("-")))
        raise(PyExc_ValueError, "%s %R starts with '-' and would be read as an option", what, text.ptr());
}

// Call `o.close()` while another error is on its way: an error of the close
// itself is dropped so that the first one reaches the caller.
inline void close_quietly(handle o) {
    PyObject *r = PyObject_CallMethodNoArgs(o.ptr(), "close"_s.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// os.remove(path), where a file already gone is no error.
inline void remove_if_there(handle path) {
    PyObject *r = PyObject_CallMethod(import("os").ptr(), "remove", "O", path.ptr());
    if (r) Py_DECREF(r);
    else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) PyErr_Clear();
    else raise_current();
}

// ------------------------------------------------------ partial files ----
//
// A file is written into the cache (or a publishing target) as
// "<dst>.<uuid4 hex>.partial" beside dst and renamed into place once whole.
// Its writer holds an exclusive flock on it until the rename, so a partial
// file whose lock can be taken was left by a writer that died (killed, power
// lost); the next writer to the same dst removes such files. Where the
// system has no flock (no fcntl module), partial files are not locked and
// never removed by others.

// The fcntl module, or None where the system has none.
inline object fcntl_or_none() {
    try {
        return import("fcntl");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::borrow(None);
    }
}

// fcntl.flock(file.fileno(), LOCK_EX | LOCK_NB if not wait else LOCK_EX):
// false when another holder has it (only without wait).
inline bool lock_file(handle fcntl, handle file, bool wait) {
    long flags = nb::cast<long>(attr(fcntl, "LOCK_EX"_s));
    if (!wait) flags |= nb::cast<long>(attr(fcntl, "LOCK_NB"_s));
    try {
        fcntl.attr("flock"_s)(call_method(file, "fileno"_s), flags);
    } catch (nb::python_error &e) {
        if (wait || !e.matches(PyExc_BlockingIOError)) throw;
        return false;
    }
    return true;
}

// Whether `name` is "<base>.<32 lower-case hex digits>.partial": one of the
// partial files of the destination named `base`.
inline bool is_partial_of(std::string_view name, std::string_view base) {
    constexpr std::string_view suffix = ".partial";
    if (name.size() != base.size() + 1 + 32 + suffix.size()) return false;
    if (name.substr(0, base.size()) != base || name[base.size()] != '.') return false;
    if (name.substr(name.size() - suffix.size()) != suffix) return false;
    for (char c : name.substr(base.size() + 1, 32))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The UTF-8 text of a str, or "" for anything else (a file name that is not
// valid text).
inline std::string_view utf8_or_empty(handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return {data, static_cast<size_t>(size)};
}

// Remove dst's partial files whose writer is gone (their lock can be taken).
// A partial file that is still being written, or one that cannot be opened,
// is left alone.
inline void remove_stale_partials(handle dst) {
    object fcntl = fcntl_or_none();
    if (fcntl.is_none()) return;
    object os = import("os"), os_path = attr(os, "path"_s), open = builtin("open");
    object folder = os_path.attr("dirname"_s)(dst), base = os_path.attr("basename"_s)(dst);
    std::string_view base_text = utf8_or_empty(base);
    for (handle entry : os.attr("listdir"_s)(truth(folder) ? folder : nb::str("."))) {
        if (base_text.empty() || !is_partial_of(utf8_or_empty(entry), base_text)) continue;
        object name = os_path.attr("join"_s)(folder, entry);
        PyObject *f = PyObject_CallFunction(open.ptr(), "Os", name.ptr(), "rb");
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) raise_current();
            PyErr_Clear();  // gone meanwhile (renamed into place), or not ours to open
            continue;
        }
        object file = nb::steal(f);
        try {
            if (lock_file(fcntl, file, false)) remove_if_there(name);
        } catch (...) {
            close_quietly(file);
            throw;
        }
        call_method(file, "close"_s);
    }
}

// The first "<dst>.<hex>.partial" that can be created new, opened "x+b" and
// locked (at most tempfile.TMP_MAX names are tried): (name, file object).
inline std::pair<object, object> create_partial(handle dst) {
    object os = import("os"), uuid = import("uuid"), open = builtin("open"), fcntl = fcntl_or_none();
    long attempts = nb::cast<long>(attr(import("tempfile"), "TMP_MAX"_s));
    for (long i = 0; i < attempts; ++i) {
        object name = nb::str("{}.{}.partial").format(dst, attr(call_method(uuid, "uuid4"_s), "hex"_s));
        PyObject *f = PyObject_CallFunction(open.ptr(), "Os", name.ptr(), "x+b");
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) raise_current();
            PyErr_Clear();
            continue;
        }
        object file = nb::steal(f);
        if (fcntl.is_none()) return {name, file};
        try {
            lock_file(fcntl, file, true);
            // Between the creation and the lock, another writer may have
            // taken the unlocked file for a stale one and removed it.
            object mine = os.attr("fstat"_s)(call_method(file, "fileno"_s));
            PyObject *st = PyObject_CallMethod(os.ptr(), "stat", "O", name.ptr());
            if (st && truth(attr(os, "path"_s).attr("samestat"_s)(mine, nb::steal(st)))) return {name, file};
            if (!st && !PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise_current();
            PyErr_Clear();
        } catch (...) {
            close_quietly(file);
            throw;
        }
        close_quietly(file);
    }
    object error = builtin("FileExistsError")(attr(import("errno"), "EEXIST"_s), "No usable temporary file name found");
    raise_exception(error);
}

// Write dst through a partial file beside it: write(partial, file) fills
// the partial file (by its name or through the open file), which then takes
// dst's place. On any failure the partial file is removed and dst is left
// as it was.
template <class Write>
void write_into_place(handle dst, Write &&write) {
    object os = import("os");
    auto [partial, file] = create_partial(dst);
    try {
        remove_stale_partials(dst);
        write(partial, file);
        // A rename within one folder: the destination changes in one step. A
        // folder standing at the destination is refused, not filled. The
        // file stays open (and locked) until it has its place.
        os.attr("replace"_s)(partial, dst);
    } catch (...) {
        close_quietly(file);
        PyObject *r = PyObject_CallMethod(os.ptr(), "remove", "O", partial.ptr());
        if (r) Py_DECREF(r);
        else PyErr_Clear();  // already renamed, or never written
        throw;
    }
    call_method(file, "close"_s);
}

}  // namespace checkpoint
