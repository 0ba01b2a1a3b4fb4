"""pytest plugin for tools/test-sanitized: the LeakSanitizer check, made once the tests are over.

CPython 3.12 never frees its immortal interned strings at shutdown, so the sanitizer's usual
check at process exit reports thousands of those blocks (the extension's own constants among
them) and nothing else. This plugin makes the same check from an atexit handler instead: the
main program has returned, so no frame is running (the interpreter keeps running frames in
memory that the sanitizer does not scan), and shutdown has not begun, so everything the
interpreter keeps is still reachable. A block reported then was really lost; the sanitizer then
ends the process with its exit code.
"""

from __future__ import annotations

import atexit
import ctypes
import gc

import pytest


def pytest_configure(config):
    try:
        leak_check = ctypes.CDLL(None).__lsan_do_leak_check
    except AttributeError:
        raise pytest.UsageError(
            "lsan_plugin needs the AddressSanitizer runtime (LD_PRELOAD)"
        ) from None

    def check():
        gc.collect()
        leak_check()  # exits the process when it finds leaks

    atexit.register(check)
