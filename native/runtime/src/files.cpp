// Replacing a file whole (qv/files.hpp).
//
// The new content goes into a file beside the target that no other user may
// open more widely than the target itself, reaches the disk (fsync), is
// renamed over the target, and the folder is put on disk after it: a reader,
// or a machine that loses power, sees the old file or the new one, never a
// part.
//
// The file is made unnamed (O_TMPFILE) where the file system allows it, so a
// killed writer leaves nothing; once written it is linked in under the
// target's one partial name and renamed from there. Where unnamed files are
// not to be had, it is made under that name from the start. Either way the
// writer holds an exclusive flock on its file before the name is its own and
// until the rename, so whatever holds the name unlocked is left from a writer
// that is gone (or is no writer's at all) and is removed, and a writer that
// finds the name held waits for it. The name being one per target, a write
// never lists the folder: its cost does not grow with what the folder holds,
// and a folder that may be written but not read is written as open() writes
// it.
//
// The steps go through the interpreter's os and fcntl modules, so their
// errors are the interpreter's own OSErrors, naming the file.
#include <qv/files.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qv {

namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr size_t kHexDigits = 32;
// What a partial file's name adds to its stem: "." + 32 hex digits + ".partial".
constexpr size_t kPartialExtra = 1 + kHexDigits + kPartialSuffix.size();
// Rounds of taking the partial name before giving up: each round waits for a
// writer of the same target or removes what one left, so only a name that
// something keeps making again runs out of them.
constexpr int kAttempts = 10000;
// Permission bits, set before the first byte; the set-id and sticky bits
// only once the content is whole.
constexpr int kPermissionBits = 0777;

std::string_view bytes_of(handle b) {
    return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// The errno of an OSError being handled.
int errno_of(nb::python_error &e) {
    object n = getattr_or(e.value(), "errno"_s, None);
    return n.is_none() ? 0 : nb::cast<int>(n);
}

// os.pathconf(folder, "PC_NAME_MAX"): the longest name a file in `folder`
// may have, in bytes (-1: no limit).
size_t name_max(handle os, handle folder) {
    long n = nb::cast<long>(os.attr("pathconf"_s)(folder, "PC_NAME_MAX"));
    return n < 0 ? SIZE_MAX : static_cast<size_t>(n);
}

// The one partial name of `target`: "<name>.<digits>.partial" in `folder`,
// the digits those of blake2b(name, digest_size=16), so that every writer of
// the target, in any process, finds it without listing the folder, and no
// file of another program is likely to be named so. Where the whole name
// leaves no room, a shorter start of it is used (the digits, taken from the
// whole name, still tell targets apart). In the type of the target's path.
object partial_path(handle os, handle folder, handle target) {
    object os_path = attr(os, "path"_s);
    object leaf = os.attr("fsencode"_s)(os_path.attr("basename"_s)(target));
    std::string name(bytes_of(leaf));
    object digest = import("hashlib").attr("blake2b"_s)(leaf, nb::arg("digest_size") = kHexDigits / 2);
    size_t limit = name_max(os, folder);
    if (name.size() + kPartialExtra > limit) name.resize(limit > kPartialExtra ? limit - kPartialExtra : 0);
    name += "." + utf8(call_method(digest, "hexdigest"_s));
    name += kPartialSuffix;
    object encoded = nb::bytes(name.data(), name.size());
    if (PyUnicode_Check(target.ptr())) encoded = os.attr("fsdecode"_s)(encoded);
    return os_path.attr("join"_s)(folder, encoded);
}

// os.remove(path), a file already gone being no error.
void remove_unless_gone(handle os, handle path) {
    PyObject *r = PyObject_CallMethodOneArg(os.ptr(), "remove"_s.ptr(), path.ptr());
    if (r) Py_DECREF(r);
    else if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) PyErr_Clear();
    else raise_current();
}

// os.remove(path), every error dropped (on the way out of a failed write).
void remove_quietly(handle os, handle path) {
    PyObject *r = PyObject_CallMethodOneArg(os.ptr(), "remove"_s.ptr(), path.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// os.close(fd), every error dropped.
void close_fd_quietly(handle os, handle fd) {
    PyObject *r = PyObject_CallMethodOneArg(os.ptr(), "close"_s.ptr(), fd.ptr());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

// fcntl.flock(fd, LOCK_EX): waits while another writer holds it.
void lock(handle fcntl, handle fd) { fcntl.attr("flock"_s)(fd, attr(fcntl, "LOCK_EX"_s)); }

// os.path.samestat(os.fstat(fd), os.lstat(path)): whether `path` still names
// the open file (False when nothing is there).
bool still_named(handle os, handle fd, handle path) {
    object mine = os.attr("fstat"_s)(fd);
    PyObject *st = PyObject_CallMethodOneArg(os.ptr(), "lstat"_s.ptr(), path.ptr());
    if (!st) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) raise_current();
        PyErr_Clear();
        return false;
    }
    return truth(attr(os, "path"_s).attr("samestat"_s)(mine, nb::steal(st)));
}

// Free the partial name: wait for the writer that holds what is there, then
// remove it if it is still there (the writer that held it renamed it away;
// one that was killed left it). It is opened without following a symbolic
// link (a link there is no writer's and is removed as it is) and without
// waiting for a writer at the other end of a named pipe.
void free_partial_name(handle os, handle fcntl, handle path) {
    object fd;
    try {
        fd = os.attr("open"_s)(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_FileNotFoundError)) return;  // gone meanwhile
        if (errno_of(e) != ELOOP) throw;
        remove_unless_gone(os, path);
        return;
    }
    try {
        lock(fcntl, fd);
        // Held by this writer now, the file can be renamed away by no one
        // else: if the name is still its own, nobody is writing it.
        if (still_named(os, fd, path)) remove_unless_gone(os, path);
    } catch (...) {
        close_fd_quietly(os, fd);
        throw;
    }
    os.attr("close"_s)(fd);
}

[[noreturn]] void raise_name_taken(handle path) {
    raise_exception(builtin("FileExistsError")(nb::int_(EEXIST), "The partial file's name stays taken", path));
}

// The partial file made under its name, new (never through a link), with
// `mode` under the umask, and locked. Returns its fd.
object create_named(handle os, handle fcntl, handle path, int mode) {
    for (int i = 0; i < kAttempts; ++i) {
        object fd;
        try {
            fd = os.attr("open"_s)(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);  // never through a link
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            free_partial_name(os, fcntl, path);
            continue;
        }
        try {
            lock(fcntl, fd);
            // Between the creation and the lock, another writer may have
            // taken the unlocked file for a killed writer's and removed it.
            if (still_named(os, fd, path)) return fd;
        } catch (...) {
            close_fd_quietly(os, fd);
            throw;
        }
        os.attr("close"_s)(fd);
    }
    raise_name_taken(path);
}

// Whether unnamed files can be given a name afterwards: through the
// /proc/self/fd link, which needs /proc. Checked once.
bool unnamed_files_linkable() {
    static const bool linkable = access("/proc/self/fd", X_OK) == 0;
    return linkable;
}

// os.open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode): an unnamed file in
// the folder, or None where there is none to be had (the file system or the
// kernel has no unnamed files, or QUORVEL_NAMED_PARTIALS=1 asks for named
// ones). An error names the partial file, as the named way would.
object create_unnamed(handle os, handle folder, handle partial, int mode) {
#ifdef O_TMPFILE
    const char *named = std::getenv("QUORVEL_NAMED_PARTIALS");
    if ((named && std::string_view(named) == "1") || !unnamed_files_linkable()) return nb::none();
    try {
        return os.attr("open"_s)(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        int code = errno_of(e);
        if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL) return nb::none();
        raise_exception(builtin("OSError")(code, attr(e.value(), "strerror"_s), partial));
    }
#else
    return nb::none();
#endif
}

// linkat(AT_FDCWD, "/proc/self/fd/<fd>", AT_FDCWD, path, AT_SYMLINK_FOLLOW):
// the unnamed file gets `path` (the /proc form needs no privilege, where
// AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH). False when the name is taken.
bool link_unnamed(handle os, handle fd, handle path) {
    std::string source = "/proc/self/fd/" + std::to_string(nb::cast<int>(fd));
    object encoded = os.attr("fsencode"_s)(path);
    if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, PyBytes_AS_STRING(encoded.ptr()), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == EEXIST) return false;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    raise_current();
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

// fd = os.open(folder, O_RDONLY | O_DIRECTORY); os.fsync(fd): the rename on
// disk. The new content is on disk already and every reader sees it, so a
// folder that cannot be opened (one the user may not read) or synced loses
// at most the rename at a power loss, leaving the whole old file; that is no
// reason to report the write as failed.
void sync_folder(handle os, handle folder) {
    PyObject *fd = PyObject_CallMethod(os.ptr(), "open", "Oi", folder.ptr(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) raise_current();
        PyErr_Clear();
        return;
    }
    object dir = nb::steal(fd);
    try {
        os.attr("fsync"_s)(dir);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) {
            close_fd_quietly(os, dir);
            throw;
        }
    }
    os.attr("close"_s)(dir);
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
        os.attr("close"_s)(os.attr("open"_s)(target, O_WRONLY | O_CLOEXEC));

    object fcntl = import("fcntl"), folder = attr(os, "path"_s).attr("dirname"_s)(target);
    object partial = partial_path(os, folder, target);
    // A new target gets what open() gives (0666 under the umask, or the
    // folder's default ACL). The file replacing an existing one starts as
    // its writer's alone, and gets the target's owner, then its permissions,
    // before any byte is written.
    const int mode = st.is_none() ? 0666 : 0600;
    object fd = create_unnamed(os, folder, partial, mode);
    bool named = fd.is_none();  // whether `partial` names this writer's file
    if (named) fd = create_named(os, fcntl, partial, mode);
    object file;
    try {
        if (!named) lock(fcntl, fd);  // before the file has a name that others can open
        file = builtin("open")(fd, "r+b");
    } catch (...) {
        if (named) remove_quietly(os, partial);
        close_fd_quietly(os, fd);
        throw;
    }
    try {
        long kept = st.is_none() ? 0 : nb::cast<long>(stat.attr("S_IMODE"_s)(attr(st, "st_mode"_s)));
        if (!st.is_none()) {
            keep_owner(os, fd, st);  // before the mode: a change of owner clears set-id bits
            os.attr("fchmod"_s)(fd, kept & kPermissionBits);
        }
        write(file);
        call_method(file, "flush"_s);
        os.attr("fsync"_s)(fd);
        if (kept & ~kPermissionBits) os.attr("fchmod"_s)(fd, kept);
        for (int i = 0; !named; ++i) {
            if (i == kAttempts) raise_name_taken(partial);
            named = link_unnamed(os, fd, partial);
            if (!named) free_partial_name(os, fcntl, partial);
        }
        // A rename within one folder: the target changes in one step. The
        // file stays open (and locked) until it has its place.
        os.attr("replace"_s)(partial, target);
        named = false;
    } catch (...) {
        if (named) remove_quietly(os, partial);  // still locked: the name is this writer's
        close_quietly(file);
        throw;
    }
    call_method(file, "close"_s);
    sync_folder(os, folder);
}

}  // namespace qv
