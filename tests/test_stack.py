"""The stack check of deep calls (call_depth.h), whatever glibc's reading of the thread's stack
found: no free file descriptor or no /proc when the main thread's stack is first read, a stack
limit lowered or raised after that read, a frame on a stack of the host's own making, a small
thread stack, and a cycle whose except clause does real work at the bottom of the stack.

In each state a child process makes an ordinary call 40 C levels deep (answered), runs a call
cycle through the module that passes no Python frame and one whose except clause takes the repr
of a deeply nested list (each ends in RecursionError), and checks that the module still works.
Beside it another child runs the host's own counted cycle (operator.index through a partial
__index__) in the same state: its outcome is shown with any failure, so that a state CPython
itself cannot survive (a cycle on a small thread stack, where the interpreter checks no stack)
is told apart from a fault of the module's.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest
from support import HOST, extension_root

SOURCE = Path(__file__).parent / "embed" / "stack.c"

# A main-thread stack limit at which the host's own counted cycle still ends in RecursionError
# and the module's cycles, unchecked, would not: the interpreter lets C calls nest 1,500 deep on
# 3.12 and 10,000 deep on 3.13.
SMALL = (512 if sys.version_info < (3, 13) else 4096) * 1024

PRELUDE = """
    import ctypes, functools, json, operator, os, resource, sys, threading
    from quorvane.injection import synthetic as s
    HOST_SIDE = HOST_FLAG
    SMALL = SMALL_LIMIT

    def limit_stack(size):
        resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    def outcome(call):
        try:
            call()
        except RecursionError:
            return "RecursionError"
        except Exception as e:
            return type(e).__name__
        return "returned"

    def counted_cycle():
        # A call cycle that passes no Python frame: the module's (a builder whose count's
        # __index__ is a partial of the same call) or the host's (operator.index alone).
        class Hooked:
            pass
        hooked = Hooked()
        if HOST_SIDE:
            call = functools.partial(operator.index, hooked)
        else:
            call = functools.partial(s.inventory_csv, hooked, "n", 35.0, "d")
        Hooked.__index__ = staticmethod(call)
        return outcome(call)

    NESTED = []
    for _ in range(200):
        NESTED = [NESTED]

    def heavy_cycle():
        # A cycle through a Python __index__ whose except clause, run first at the bottom of the
        # stack, takes the repr of a list nested 200 deep before it raises again.
        class Hooked:
            def __index__(self):
                try:
                    if HOST_SIDE:
                        return operator.index(self)
                    return s.inventory_csv(self, "n", 35.0, "d")
                except RecursionError:
                    repr(NESTED)
                    raise
        return outcome(lambda: int(Hooked()))

    EXPECTED = s.inventory_csv(2, "n", 35.0, "d")

    def deep_call():
        # An ordinary call 40 C levels deep: the repr of a list nested 40 deep whose innermost
        # item's repr calls the module.
        class Inner:
            def __repr__(self):
                return s.inventory_csv(2, "n", 35.0, "d")
        nested = Inner()
        for _ in range(40):
            nested = [nested]
        try:
            text = repr(nested)
        except RecursionError:
            return "refused"
        return "answered" if text == "[" * 40 + EXPECTED + "]" * 40 else "wrong: " + text

    def healthy():
        return (
            s._ok("x").stdout == "x"
            and s.respond("nvidia-smi --query-gpu=index,name,temperature.gpu", {}).stdout.count("\\n") == 7
            and json.loads(s.filesystem_json(1.0, 2.0))["disk_free_pct"] == 2.0
        )

    def checks():
        if HOST_SIDE:
            return {"cycle": counted_cycle(), "heavy": heavy_cycle()}
        return {
            "deep call": deep_call(),
            "cycle": counted_cycle(),
            "heavy": heavy_cycle(),
            "healthy": healthy(),
        }

    def report(results):
        print("RESULT " + json.dumps(results), flush=True)
        # The descriptors a state took are given back for the interpreter's exit (a coverage
        # build writes its counts then).
        for fd in globals().get("held", ()):
            os.close(fd)
"""

EXPECTED = {
    "deep call": "answered",
    "cycle": "RecursionError",
    "heavy": "RecursionError",
    "healthy": True,
}

# glibc reads the main thread's stack from /proc/self/maps: every descriptor taken at the first
# deep call makes that read fail.
DESCRIPTORS_FULL = """
    limit_stack(SMALL)
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    held = []
    try:
        while True:
            held.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
"""

# Each state: (the setup, run before the checks; where both run). "main": in the main thread;
# "thread": the setup there, the checks in a thread of 256 KiB; "burn N" (tests/embed/stack.c):
# the setup in the main thread, the checks from N KiB below the C host's own first frame;
# "context N": both on a makecontext stack of N KiB (the switch to it made before the setup
# takes every descriptor: a sanitizer's runtime writes a warning then).
STATES = {
    "descriptors-full": (DESCRIPTORS_FULL, "main"),
    # A private mount namespace with an empty tmpfs over /proc.
    "proc-missing": (
        """
        try:
            os.unshare(os.CLONE_NEWNS)
        except OSError as e:
            print("SKIP a private mount namespace is not permitted here: " + str(e), flush=True)
            sys.exit(0)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]
        MS_REC, MS_PRIVATE = 16384, 1 << 18
        if (libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0
                or libc.mount(b"tmpfs", b"/proc", b"tmpfs", 0, None) != 0):
            print("SKIP /proc cannot be covered here: " + os.strerror(ctypes.get_errno()), flush=True)
            sys.exit(0)
        assert not os.path.exists("/proc/self/maps")
        limit_stack(SMALL)
        """,
        "main",
    ),
    # The first deep call reads the stack at the default limit; the limit is lowered after it.
    "limit-lowered": (
        """
        assert HOST_SIDE or deep_call() == "answered"
        limit_stack(SMALL)
        """,
        "main",
    ),
    # The first deep call reads the stack at a limit of 512 KiB; the limit is raised after it,
    # and the checks run 448 KiB further down, past where the old limit's margin began.
    "limit-raised": (
        """
        limit_stack(512 * 1024)
        assert HOST_SIDE or deep_call() == "answered"
        limit_stack(64 * 1024 * 1024)
        """,
        "burn 448",
    ),
    # Descriptors free again after a first deep call that could not read the stack: the next
    # deep call reads it. Under a limit of 128 MiB the checks run from 160 KiB above the depth
    # of 64 MiB, where a bound that takes such a limit for 64 MiB (as one worked out without
    # /proc does) would refuse them.
    "descriptors-freed": (
        DESCRIPTORS_FULL.replace("limit_stack(SMALL)", "limit_stack(128 * 1024 * 1024)")
        + """
    assert HOST_SIDE or deep_call() == "answered"
    for fd in held:
        os.close(fd)
    """,
        f"burn {64 * 1024 - 160}",
    ),
    # The checks run on a stack of the host's own making, below the main thread's.
    "makecontext-stack": ("", "context 8192"),
    # The same while the stack cannot be read: nothing tells where that stack ends.
    "makecontext-stack-descriptors-full": (DESCRIPTORS_FULL, "context 256"),
    "256KiB-thread": ("", "thread"),
}

RUN_CHECKS = {
    "main": "report(checks())",
    "thread": """
        threading.stack_size(256 * 1024)
        results = []
        thread = threading.Thread(target=lambda: results.append(checks()))
        thread.start()
        thread.join()
        report(results[0])
    """,
}


@pytest.fixture(scope="module")
def stack_program(tmp_path_factory):
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    exe = tmp_path_factory.mktemp("embed") / "stack"
    libdir = sysconfig.get_config_var("LIBDIR")
    command = [
        compiler,
        f"-I{sysconfig.get_paths()['include']}",
        str(SOURCE),
        "-o",
        str(exe),
        f"-L{libdir}",
        f"-Wl,-rpath,{libdir}",
        f"-lpython{sysconfig.get_config_var('LDVERSION')}",
    ]
    built = subprocess.run(command, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return exe


def child_code(state: str, host_side: bool) -> tuple[str, str]:
    """(the setup with the prelude, the checks) of the child for `state`."""
    setup, where = STATES[state]
    prelude = (
        textwrap.dedent(PRELUDE)
        .replace("HOST_FLAG", repr(host_side))
        .replace("SMALL_LIMIT", repr(SMALL))
    )
    return prelude + textwrap.dedent(setup), textwrap.dedent(
        RUN_CHECKS.get(where, "report(checks())")
    )


def run_state(state: str, host_side: bool, program: Path | None, tmp_path) -> object:
    """The checks' results in a child in `state`, or how the child ended when it reported none."""
    setup, checks = child_code(state, host_side)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(HOST), str(extension_root()), *(p for p in sys.path if p)]
    )
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    mode, _, kib = STATES[state][1].partition(" ")
    if mode in ("burn", "context"):
        command = [str(program), mode, setup, kib, checks]
    else:
        command = [sys.executable, "-c", setup + checks]
    proc = subprocess.run(
        command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120
    )
    for line in proc.stdout.splitlines():
        if line.startswith("SKIP "):
            pytest.skip(line[5:])
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    if proc.returncode < 0:
        return f"killed by {signal.Signals(-proc.returncode).name}"
    return f"exit status {proc.returncode}: {proc.stderr[-2000:]}"


@pytest.mark.parametrize("state", STATES)
def test_deep_calls_answer_and_cycles_end_whatever_the_stack_read_found(
    state, stack_program, tmp_path
):
    module = run_state(state, False, stack_program, tmp_path)
    # The host's cycle only when the module's failed: where CPython cannot survive the state it
    # dies of a stack overflow, which a sanitized run would report.
    if module != EXPECTED:
        host = run_state(state, True, stack_program, tmp_path)
        pytest.fail(
            f"the module in state {state}: {module}\n"
            f"the host's own counted cycle in the same state: {host}"
        )
