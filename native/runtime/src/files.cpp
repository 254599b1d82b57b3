// Replacing a file whole (qv/files.hpp).
//
// The new content goes into a partial file beside the target, reaches the
// disk (fsync) and only then is renamed over the target: a reader, or a
// machine that loses power, sees the old file or the new one, never a part.
// The writer holds an exclusive flock on its partial file from its creation
// to the rename, so a partial file whose lock can be taken was left by a
// writer that is gone (killed, power lost); each writer removes those of its
// target once its own file is locked, and never touches one that another
// writer is still filling. Where the system has no flock (no fcntl module),
// partial files are not locked and never removed by others.
//
// The steps go through the interpreter's os, fcntl and uuid modules, so their
// errors are the interpreter's own OSErrors, naming the file.
#include <qv/files.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr size_t kHexDigits = 32;
// What a partial file's name adds to its stem: "." + 32 hex digits + ".partial".
constexpr size_t kPartialExtra = 1 + kHexDigits + kPartialSuffix.size();

// os.remove(path), every error dropped (already renamed, or never made).
void remove_quietly(handle os, handle path) {
    PyObject *r = PyObject_CallMethodOneArg(os.ptr(), "remove"_s.ptr(), path.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

std::string_view bytes_of(handle b) {
    return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// The fcntl module, or None where the system has none.
object fcntl_or_none() {
    try {
        return import("fcntl");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::none();
    }
}

// fcntl.flock(file.fileno(), LOCK_EX if wait else LOCK_EX | LOCK_NB): false
// when another holder has it (only without wait).
bool lock_file(handle fcntl, handle file, bool wait) {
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

// os.pathconf(folder, "PC_NAME_MAX"): the longest name a file in `folder`
// may have, in bytes (-1: no limit).
size_t name_max(handle os, handle folder) {
    long n = nb::cast<long>(os.attr("pathconf"_s)(folder, "PC_NAME_MAX"));
    return n < 0 ? SIZE_MAX : static_cast<size_t>(n);
}

// Where the partial files of a target lie and how their names begin.
struct PartialNames {
    object os;
    object folder;     // the target's folder, in the type of the target's path (str or bytes)
    std::string stem;  // the bytes of the target's name, or of as much of its start as leaves room for the rest
    bool text;         // the target's path is a str

    // os.path.join(folder, os.fsdecode(leaf) if text else leaf)
    object path_of(std::string_view leaf) const {
        object name = nb::bytes(leaf.data(), leaf.size());
        if (text) name = os.attr("fsdecode"_s)(name);
        return attr(os, "path"_s).attr("join"_s)(folder, name);
    }

    // Whether a file name (as listed in the folder) is "<stem>.<32 lower-case
    // hex digits>.partial": a partial file of this target.
    bool holds(handle entry) const {
        object encoded = text ? os.attr("fsencode"_s)(entry) : nb::borrow(entry);
        std::string_view name = bytes_of(encoded);
        if (name.size() != stem.size() + kPartialExtra) return false;
        if (name.substr(0, stem.size()) != stem || name[stem.size()] != '.') return false;
        if (name.substr(name.size() - kPartialSuffix.size()) != kPartialSuffix) return false;
        for (char c : name.substr(stem.size() + 1, kHexDigits))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    }
};

PartialNames partial_names(handle os, handle target) {
    object os_path = attr(os, "path"_s);
    object folder = os_path.attr("dirname"_s)(target);
    std::string stem(bytes_of(os.attr("fsencode"_s)(os_path.attr("basename"_s)(target))));
    size_t limit = name_max(os, folder);
    if (stem.size() + kPartialExtra > limit) stem.resize(limit > kPartialExtra ? limit - kPartialExtra : 0);
    return {nb::borrow(os), folder, std::move(stem), PyUnicode_Check(target.ptr()) != 0};
}

// Remove the target's partial files whose writer is gone (their lock can be
// taken). One that is still being written, or that cannot be opened, is
// left alone.
void remove_stale_partials(const PartialNames &names, handle fcntl) {
    if (fcntl.is_none()) return;
    object open = builtin("open");
    for (handle entry : names.os.attr("listdir"_s)(names.folder)) {
        if (!names.holds(entry)) continue;
        object name = attr(names.os, "path"_s).attr("join"_s)(names.folder, entry);
        PyObject *f = PyObject_CallFunction(open.ptr(), "Os", name.ptr(), "rb");
        if (!f) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) raise_current();
            PyErr_Clear();  // gone meanwhile (renamed into place), or not ours to open
            continue;
        }
        object file = nb::steal(f);
        try {
            if (lock_file(fcntl, file, false)) {
                PyObject *r = PyObject_CallMethodOneArg(names.os.ptr(), "remove"_s.ptr(), name.ptr());
                if (r) Py_DECREF(r);
                else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) PyErr_Clear();
                else raise_current();
            }
        } catch (...) {
            close_quietly(file);
            throw;
        }
        call_method(file, "close"_s);
    }
}

// The first "<stem>.<uuid4 hex>.partial" that can be created new, opened
// "x+b" (so with the mode open() gives a new file) and locked; at most
// tempfile.TMP_MAX names are tried. Returns (name, file object).
std::pair<object, object> create_partial(const PartialNames &names, handle fcntl) {
    object uuid = import("uuid"), open = builtin("open");
    long attempts = nb::cast<long>(attr(import("tempfile"), "TMP_MAX"_s));
    for (long i = 0; i < attempts; ++i) {
        std::string leaf = names.stem + "." + utf8(attr(call_method(uuid, "uuid4"_s), "hex"_s));
        leaf += kPartialSuffix;
        object name = names.path_of(leaf);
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
            object mine = names.os.attr("fstat"_s)(call_method(file, "fileno"_s));
            PyObject *st = PyObject_CallMethodOneArg(names.os.ptr(), "stat"_s.ptr(), name.ptr());
            if (st && truth(attr(names.os, "path"_s).attr("samestat"_s)(mine, nb::steal(st)))) return {name, file};
            if (!st && !PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise_current();
            PyErr_Clear();
        } catch (...) {
            close_quietly(file);
            throw;
        }
        close_quietly(file);
    }
    raise_exception(builtin("FileExistsError")(attr(import("errno"), "EEXIST"_s), "No usable temporary file name found"));
}

// os.fchown(fd, st.st_uid, st.st_gid), or the group alone, as far as the user
// may: the owner of the file being replaced.
void keep_owner(handle os, handle fd, handle st) {
    object now = os.attr("fstat"_s)(fd);
    object uid = attr(st, "st_uid"_s), gid = attr(st, "st_gid"_s), unchanged = nb::int_(-1);
    if (equal(attr(now, "st_uid"_s), uid) && equal(attr(now, "st_gid"_s), gid)) return;
    for (handle owner : {handle(uid), handle(unchanged)}) {
        try {
            os.attr("fchown"_s)(fd, owner, gid);
            return;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_PermissionError)) throw;
        }
    }
}

// os.stat(target), or None when there is nothing there.
object stat_or_none(handle os, handle target) {
    PyObject *st = PyObject_CallMethodOneArg(os.ptr(), "stat"_s.ptr(), target.ptr());
    if (st) return nb::steal(st);
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise_current();
    PyErr_Clear();
    return nb::none();
}

// with open(target, "wb") as file: write(file)
void write_in_place(handle target, const std::function<void(handle)> &write) {
    object file = builtin("open")(target, "wb");
    try {
        write(file);
    } catch (...) {
        close_quietly(file);
        throw;
    }
    call_method(file, "close"_s);
}

}  // namespace

void close_quietly(handle o) {
    PyObject *r = PyObject_CallMethodNoArgs(o.ptr(), "close"_s.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

void write_whole(handle path, const std::function<void(handle file)> &write) {
    object os = import("os"), stat = import("stat");
    object target = attr(os, "path"_s).attr("realpath"_s)(path);
    object st = stat_or_none(os, target);
    if (!st.is_none() && !truth(stat.attr("S_ISREG"_s)(attr(st, "st_mode"_s)))) {
        write_in_place(target, write);
        return;
    }
    if (!st.is_none())  // the refusal open() would give
        os.attr("close"_s)(os.attr("open"_s)(target, attr(os, "O_WRONLY"_s)));

    PartialNames names = partial_names(os, target);
    object fcntl = fcntl_or_none();
    auto [partial, file] = create_partial(names, fcntl);
    try {
        remove_stale_partials(names, fcntl);
        write(file);
        call_method(file, "flush"_s);
        object fd = call_method(file, "fileno"_s);
        os.attr("fsync"_s)(fd);
        if (!st.is_none()) {
            keep_owner(os, fd, st);  // before the mode: a change of owner clears set-id bits
            os.attr("fchmod"_s)(fd, stat.attr("S_IMODE"_s)(attr(st, "st_mode"_s)));
        }
        // A rename within one folder: the target changes in one step. The
        // file stays open (and locked) until it has its place.
        os.attr("replace"_s)(partial, target);
    } catch (...) {
        close_quietly(file);
        remove_quietly(os, partial);
        throw;
    }
    call_method(file, "close"_s);
}

}  // namespace qv
