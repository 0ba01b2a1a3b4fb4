"""pytest plugin for tools/test-sanitized: the LeakSanitizer check, made once the tests are over,
and a count of the interpreter's objects around the exercise of tools/valgrind_script.py.

CPython 3.12 never frees its immortal interned strings at shutdown, so the sanitizer's usual
check at process exit reports thousands of those blocks (the extension's own constants among
them) and nothing else. This plugin makes the same check from an atexit handler instead: the
main program has returned, so no frame is running (the interpreter keeps running frames in
memory that the sanitizer does not scan), and shutdown has not begun, so everything the
interpreter keeps is still reachable. A block reported then was really lost; the sanitizer then
ends the process with its exit code.

The sanitizer cannot see a leaked object that the cycle collector tracks (a dict or a list
holding containers): the collector's lists still link it. So once the tests have run, the
plugin runs the valgrind exercise (every function, success and error paths) and counts the
interpreter's objects by type before and after its rounds; a type that grew fails the run.
"""

from __future__ import annotations

import atexit
import ctypes
import gc
import io

import pytest

ROUNDS = 40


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


def pytest_sessionfinish(session, exitstatus):
    import valgrind_script  # tools/, on the path that tools/test-sanitized sets

    report = io.StringIO()
    grown = valgrind_script.object_growth(ROUNDS, out=report)
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    write = reporter.write if reporter is not None else (lambda text: print(text, end=""))
    write("\n")  # after the progress line
    for line in report.getvalue().splitlines():
        write(f"lsan_plugin: {line}\n")
    if grown:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
