"""Children that tests start: the environment of a child interpreter that a
test starts with only the variables it names (those, and the ones that every
process loading modules built with the sanitizers needs: scripts/test-sanitized
sets them), and a forked child with the rights of the user nobody."""

import os

SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def child_env(**variables):
    return {name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ} | variables


NOBODY = 65534


def as_nobody(work):
    """work() in a forked child with the rights of the user nobody (when run
    by the superuser): (exit status, text). work() returns the status and the
    text to report; an error it ends with is reported as its repr, status 1."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        code = 70
        try:
            os.close(read)
            if os.geteuid() == 0:
                os.setgid(NOBODY)
                os.setuid(NOBODY)
            try:
                code, text = work()
            except BaseException as e:
                code, text = 1, repr(e)
            os.write(write, text.encode())
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read) as f:
        text = f.read()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), text
