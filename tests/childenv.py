"""The environment of a child interpreter that a test starts with only the
variables it names: those, and the ones that every process loading modules
built with the sanitizers needs (scripts/test-sanitized sets them)."""

import os

SANITIZER_VARIABLES = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def child_env(**variables):
    return {name: os.environ[name] for name in SANITIZER_VARIABLES if name in os.environ} | variables
