"""pytest plugin for tools/test-sanitized: the LeakSanitizer check, made once the tests are over,
in the test process and in the child interpreters it starts, and a count of the interpreter's
objects around the exercise of tools/valgrind_script.py. (PYTEST_DONT_REWRITE: the children's
start-up imports it before pytest can.)

CPython 3.12 never frees its immortal interned strings at shutdown, so the sanitizer's usual
check at process exit reports thousands of those blocks (the extension's own constants among
them) and nothing else; tools/test-sanitized turns that check off (leak_check_at_exit=0). This
plugin makes the check once, from an atexit handler: the main program has returned, so no frame
is running (the interpreter keeps running frames in memory that the sanitizer does not scan),
shutdown has not begun, so everything the interpreter keeps is still reachable, and the suite
has no thread left but the main one (the plugin makes sure of it). A block reported then was
really lost.

The check runs in a forked copy of the process. The sanitizer's checker stops the process with a
tracer thread, and when the tracer itself faults ("Tracer caught signal 11") the runtime ends the
process that asked for the check, without a verdict. In a copy, the test process survives that:
it tells "leaks found" (the copy's report, exit status LEAKS_FOUND) from "the checker could not
run" (no verdict from the copy), retries the latter up to ATTEMPTS times, and then fails with
CHECKER_FAILED. A fault that the process's memory decides repeats in every copy (the one that
tools/test-sanitized avoids with intercept_tls_get_addr=0 does); the retries are for the
others. The copy is made with the C library's fork, not os.fork: the interpreter refuses
os.fork once it has begun to exit, and its after-fork handlers in the child replace locks and
leave the old ones behind, which the checker would report. The copy runs nothing but the check.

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
import os
import select
import signal
import sys
import time

ROUNDS = 40

# Exit statuses of the test process that tools/test-sanitized tells apart; pytest's own are 0-5.
LEAKS_FOUND = 23
CHECKER_FAILED = 24

# A fault of the checker's tracer is not a verdict; a bounded number of fresh copies try again.
ATTEMPTS = 3
# One check of the suite's heap takes about a second; a copy that gives no verdict in this time
# is stopped and counted as a failed attempt.
ATTEMPT_TIMEOUT = 120.0

# Sanitizer options the check depends on: without detect_leaks the check answers "no leaks"
# without looking; with the check at exit the interpreter's teardown runs the tracer again;
# with the __tls_get_addr interceptor, GCC 12's runtime guesses at dynamic TLS blocks and can
# send the tracer into unmapped memory (tools/test-sanitized says how).
REQUIRED_OPTIONS = {"detect_leaks": "1", "leak_check_at_exit": "0", "intercept_tls_get_addr": "0"}


# The characters that end an option in the runtime's parser (sanitizer_common's FlagParser).
SEPARATORS = " ,:\n\t\r"


def parse_options(text):
    """A sanitizer options string as a dict, read as the runtime reads it: options end at any of
    SEPARATORS, and a value that begins with a quote (' or ") runs to the same quote, separators
    and all. A later setting of a name wins. Raises ValueError where the runtime stops with an
    error."""
    options = {}
    pos = 0
    while pos < len(text):
        if text[pos] in SEPARATORS:
            pos += 1
            continue
        start = pos
        while pos < len(text) and text[pos] != "=" and text[pos] not in SEPARATORS:
            pos += 1
        if pos == len(text) or text[pos] != "=":
            raise ValueError(f"expected '=' after {text[start:pos]!r}")
        name = text[start:pos]
        pos += 1
        if pos < len(text) and text[pos] in "'\"":
            end = text.find(text[pos], pos + 1)
            if end < 0:
                raise ValueError(f"unterminated string in the value of {name}")
            value, pos = text[pos + 1 : end], end + 1
        else:
            start = pos
            while pos < len(text) and text[pos] not in SEPARATORS:
                pos += 1
            value = text[start:pos]
        options[name] = value
    return options


def quote_value(value):
    """``value`` written so that parse_options (and the runtime) read it back whole: bare when it
    holds no separator or quote, else in the quote it does not hold. The runtime knows no
    escapes, so a value holding both quotes cannot be written: ValueError."""
    if value and not any(c in SEPARATORS or c in "'\"" for c in value):
        return value
    for quote in "\"'":
        if quote not in value:
            return f"{quote}{value}{quote}"
    raise ValueError(f"a sanitizer option cannot hold both kinds of quote: {value!r}")


def sanitizer_options():
    """ASAN_OPTIONS as a dict (parse_options)."""
    return parse_options(os.environ.get("ASAN_OPTIONS", ""))


# Where say() writes: the test process's stdout, or, in a child interpreter, a list that goes to
# a file of the reports directory only when the check fails (a child's own output is its test's).
MESSAGES = None


def say(text):
    if MESSAGES is None:
        print(f"lsan_plugin: {text}", flush=True)
    else:
        MESSAGES.append(f"lsan_plugin: {text}")


def report_file(pid):
    """The file the runtime writes a report of process ``pid`` to, or None for a stream."""
    path = sanitizer_options().get("log_path", "")
    if path in ("", "stderr", "stdout"):
        return None
    return f"{path}.{pid}"


def attempt(runtime, leak_check, number):
    """One check in a forked copy. Returns 0 (no leaks), LEAKS_FOUND, or -1: the checker could
    not run."""
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = runtime.fork()
    if pid == 0:
        # The copy: the check, its verdict down the pipe, and nothing else. No frame running here
        # holds an object of its own (see check_leaks).
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, b"1" if leak_check() else b"0")
            status = 0
        finally:
            os._exit(status)
    start = time.monotonic()
    os.close(write_end)
    if pid < 0:
        os.close(read_end)
        say(f"leak check attempt {number}: fork failed: {os.strerror(ctypes.get_errno())}")
        return -1
    verdict = b""
    timed_out = False
    while True:
        left = start + ATTEMPT_TIMEOUT - time.monotonic()
        if left <= 0 or not select.select([read_end], [], [], left)[0]:
            os.kill(pid, signal.SIGKILL)  # its tracer has PR_SET_PDEATHSIG and goes with it
            timed_out = True
            break
        chunk = os.read(read_end, 1)
        if not chunk:
            break
        verdict += chunk
    os.close(read_end)
    _, wait_status = os.waitpid(pid, 0)
    took = time.monotonic() - start
    where = report_file(pid)
    if verdict == b"0" and wait_status == 0:
        say(f"leak check: no leaks ({took:.1f} s, attempt {number} of {ATTEMPTS})")
        return 0
    if verdict == b"1":
        say(f"leak check: LeakSanitizer found leaks (report in {where or 'the output above'})")
        return LEAKS_FOUND
    if os.WIFSIGNALED(wait_status):
        detail = f"the copy ended by signal {os.WTERMSIG(wait_status)}"
    else:
        detail = f"the copy exited with status {os.WEXITSTATUS(wait_status)}"
    if timed_out:
        detail += f", stopped after {ATTEMPT_TIMEOUT:.0f} s without a verdict"
    lines = [detail]
    if where and os.path.exists(where):
        with open(where, encoding="utf-8", errors="replace") as log:
            lines += [line.strip() for line in log if "Tracer" in line or "fatal error" in line]
    say(f"leak check attempt {number} of {ATTEMPTS}: the checker could not run: {'; '.join(lines)}")
    return -1


def check_leaks(runtime, leak_check):
    """0, LEAKS_FOUND or CHECKER_FAILED.

    The interpreter keeps a running frame's variables and temporaries in memory that the checker
    does not scan, so an object that only a running frame holds is reported as lost (a float, a
    loop's range iterator). The frames running when a copy makes the check (this one and
    attempt's, down from the atexit handler) hold none: this loop counts with a small int, which
    the interpreter keeps in its static data, and what an attempt makes dies with its frame. A
    lapse shows up as a leak report naming the interpreter's allocators on every clean run.
    """
    gc.collect()
    # A thread that Python has joined may still be ending in the kernel for a moment: up to two
    # seconds for it to go (the counter stays a small int, see above).
    threads = len(os.listdir("/proc/self/task"))
    waits = 0
    while threads != 1 and waits < 200:
        time.sleep(0.01)
        threads = len(os.listdir("/proc/self/task"))
        waits += 1
    if threads != 1:
        # A copy holds only the thread that forks: the others' stacks would go unscanned.
        say(f"the leak checker could not run: {threads} threads are alive, not 1")
        return CHECKER_FAILED
    number = 1
    while number <= ATTEMPTS:
        status = attempt(runtime, leak_check, number)
        if status >= 0:
            return status
        number += 1
    say(f"the leak checker could not run in {ATTEMPTS} attempts: no leak verdict")
    return CHECKER_FAILED


# The child interpreters that the tests start: tools/test-sanitized puts a .pth file into the
# sanitized venv that imports this module at each interpreter's start-up, and names the reports
# directory in CHILD_REPORTS. A child that has the runtime and leak detection is checked as the
# test process is, from an atexit handler registered before any of its own (so it runs after
# them); its exit status and output stay its own, and a check that finds leaks or cannot be
# made leaves child.PID in the reports directory, which fails the run. A child that ends by
# os._exit or a signal, or runs without site (-S, -I), is not checked.
CHILD_REPORTS = "SYNTHETIC_LSAN_CHILD_REPORTS"


# Set in the process's environment (not os.environ, which is each interpreter's own copy) by a
# subinterpreter's start-up: CPython 3.12 leaves an ended subinterpreter's objects behind, so a
# process that ran one is not leak-checked, only counted.
SUBINTERPRETER_RAN = "SYNTHETIC_LSAN_SUBINTERPRETER_RAN"


def child_note(kind, lines=()):
    """A file kind.PID in the reports directory: child (failed), child-checked, child-skipped."""
    with open(os.path.join(os.environ[CHILD_REPORTS], f"{kind}.{os.getpid()}"), "w") as note:
        note.write(f"child interpreter {os.getpid()}: {sys.orig_argv!r}\n")
        note.writelines(f"{line}\n" for line in lines)


def check_child():
    # Nothing this frame holds may be an object of its own: the checker does not scan running
    # frames (see check_leaks). The runtime's handle goes into a global, and the options dict
    # dies before the check.
    global MESSAGES, CHILD_RUNTIME
    if os.environ.get("PYTHONMALLOC") != "malloc":
        return  # blocks inside the interpreter's own arenas: the checker cannot follow them
    try:
        if sanitizer_options().get("detect_leaks") != "1":
            return
    except ValueError:
        return  # the runtime has refused these options and ended the process already
    try:
        CHILD_RUNTIME = ctypes.PyDLL(None, use_errno=True)
        CHILD_RUNTIME.__lsan_do_recoverable_leak_check  # noqa: B018  (cached on the handle)
    except AttributeError:
        return  # started without the runtime
    CHILD_RUNTIME.getenv.restype = ctypes.c_char_p
    if CHILD_RUNTIME.getenv(SUBINTERPRETER_RAN.encode()):
        child_note("child-skipped", ["a subinterpreter ran here: not leak-checked"])
        return
    MESSAGES = []
    if check_leaks(CHILD_RUNTIME, CHILD_RUNTIME.__lsan_do_recoverable_leak_check):
        child_note("child", MESSAGES)
    else:
        child_note("child-checked")


CHILD_RUNTIME = None


def watch_child():
    """Called at start-up (the .pth file): registers the check of this interpreter."""
    if not os.environ.get(CHILD_REPORTS):
        return
    try:
        import _interpreters as interpreters  # 3.13: (id, whence) pairs
    except ImportError:
        import _xxsubinterpreters as interpreters  # 3.12: ids

    if interpreters.get_current() != interpreters.get_main():
        os.putenv(SUBINTERPRETER_RAN, "1")
        return
    atexit.unregister(check_child)  # once, however often it is called
    atexit.register(check_child)


def pytest_configure(config):
    import pytest

    # The test process is checked below, with its verdict as its exit status.
    atexit.unregister(check_child)
    try:
        # PyDLL: the calls keep the interpreter's lock, so the copy starts holding it.
        runtime = ctypes.PyDLL(None, use_errno=True)
        leak_check = runtime.__lsan_do_recoverable_leak_check
    except AttributeError:
        raise pytest.UsageError(
            "lsan_plugin needs the AddressSanitizer runtime (LD_PRELOAD)"
        ) from None
    options = sanitizer_options()
    wrong = [f"{k}={v}" for k, v in REQUIRED_OPTIONS.items() if options.get(k) != v]
    if wrong:
        raise pytest.UsageError(f"lsan_plugin needs ASAN_OPTIONS with {':'.join(wrong)}")

    def at_exit():
        status = check_leaks(runtime, leak_check)
        if status:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)

    atexit.register(at_exit)


def pytest_sessionfinish(session, exitstatus):
    import pytest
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


if __name__ == "__main__":
    # tools/test-sanitized writes its paths into the options with this: --quote VALUE.
    if len(sys.argv) != 3 or sys.argv[1] != "--quote":
        sys.exit("usage: lsan_plugin.py --quote VALUE")
    try:
        print(quote_value(sys.argv[2]))
    except ValueError as error:
        sys.exit(f"lsan_plugin.py: {error}")
