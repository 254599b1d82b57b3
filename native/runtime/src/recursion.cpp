// The recursion guard of every C++ call that Python code can reach.
//
// A card tree that holds itself, or one nested deeper than the interpreter's
// recursion limit, must end in RecursionError as the same Python code would,
// never in a crash. Each entry counts against the interpreter's own limit
// (Py_EnterRecursiveCall); in addition the native stack left to this thread is
// checked, since C++ frames are larger than the interpreter assumes when the
// limit is raised (sys.setrecursionlimit) or counted separately (3.12, 3.13).
#include <pthread.h>
#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.hpp"

namespace qv {

namespace {

// The lowest stack address this thread may use before a call is refused.
thread_local const char *t_stack_floor = nullptr;

// The main thread's stack and floor, kept outside thread-local storage: in a
// shared module every thread-local read is a call into the dynamic loader,
// and nearly every call comes from the main thread. Written once, by the main
// thread, under the interpreter lock.
struct MainStack {
    const char *lo = nullptr, *hi = nullptr, *floor = nullptr;
};
MainStack g_main;

const char *stack_floor() {
    const char *floor = t_stack_floor;
    if (floor) return floor;
    pthread_attr_t attr;
    void *base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        if (pthread_attr_getstack(&attr, &base, &size) != 0) size = 0;
        pthread_attr_destroy(&attr);
    }
    if (size == 0) {
        floor = reinterpret_cast<const char *>(1);  // unknown: rely on the interpreter alone
    } else {
        // Keep a reserve for raising the error and for the interpreter's own
        // frames between two guarded calls.
        size_t reserve = size / 4 < (size_t)256 * 1024 ? size / 4 : (size_t)256 * 1024;
        floor = static_cast<const char *>(base) + reserve;
        if (!g_main.lo && syscall(SYS_gettid) == getpid())
            g_main = {static_cast<const char *>(base), static_cast<const char *>(base) + size, floor};
    }
    t_stack_floor = floor;
    return floor;
}

}  // namespace

bool enter_recursive_call(const char *where) {
    if (Py_EnterRecursiveCall(where)) return false;
    char here;
    auto at = reinterpret_cast<uintptr_t>(&here);
    bool on_main = at >= reinterpret_cast<uintptr_t>(g_main.lo) && at < reinterpret_cast<uintptr_t>(g_main.hi);
    if (at < reinterpret_cast<uintptr_t>(on_main ? g_main.floor : stack_floor())) {
        Py_LeaveRecursiveCall();
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return false;
    }
    return true;
}

void leave_recursive_call() { Py_LeaveRecursiveCall(); }

RecursionGuard::RecursionGuard(const char *where) {
    if (!enter_recursive_call(where)) raise_current();
}
RecursionGuard::~RecursionGuard() { leave_recursive_call(); }

}  // namespace qv
