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

The children are children.py's stack_state, or its stack_setup and stack_checks, each given as a
line of source to the C host tests/embed/stack.c.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from support import CHILDREN, HOST, child_source, extension_root, start_child, start_python

SOURCE = Path(__file__).parent / "embed" / "stack.c"

# The checks of each state are children.py's stack_results: each ends as this.
EXPECTED = {
    "deep call": "answered",
    "cycle": "RecursionError",
    "heavy": "RecursionError",
    "healthy": True,
}

# Each state: where its setup (children.py, STACK_SETUPS) and its checks run. "main": in the
# main thread; "thread": the setup there, the checks in a thread of 256 KiB; "burn N"
# (tests/embed/stack.c): the setup in the main thread, the checks from N KiB below the C host's
# own first frame; "context N": both on a makecontext stack of N KiB (the switch to it made
# before the setup takes every descriptor: a sanitizer's runtime writes a warning then).
STATES = {
    # Every descriptor taken under a small stack limit: the first deep call cannot read the
    # main thread's stack.
    "descriptors-full": "main",
    # A private mount namespace with an empty tmpfs over /proc.
    "proc-missing": "main",
    # The first deep call reads the stack at the default limit; the limit is lowered after it.
    "limit-lowered": "main",
    # The first deep call reads the stack at a limit of 512 KiB; the limit is raised after it,
    # and the checks run 448 KiB further down, past where the old limit's margin began.
    "limit-raised": "burn 448",
    # Descriptors free again after a first deep call that could not read the stack: the next
    # deep call reads it. Under a limit of 128 MiB the checks run from 160 KiB above the depth
    # of 64 MiB, where a bound that takes such a limit for 64 MiB (as one worked out without
    # /proc does) would refuse them.
    "descriptors-freed": f"burn {64 * 1024 - 160}",
    # The checks run on a stack of the host's own making, below the main thread's.
    "makecontext-stack": "context 8192",
    # The same while the stack cannot be read: nothing tells where that stack ends.
    "makecontext-stack-descriptors-full": "context 256",
    "256KiB-thread": "thread",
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


def run_state(state: str, host_side: bool, program: Path | None, tmp_path) -> object:
    """The checks' results in a child in `state`, or how the child ended when it reported none."""
    mode, _, kib = STATES[state].partition(" ")
    # The C host's interpreter has neither a script's directory nor this one's path of its own.
    pythonpath = [HOST, extension_root(), CHILDREN.parent, *(Path(p) for p in sys.path if p)]
    if mode in ("burn", "context"):
        setup = child_source("stack_setup", state, host_side)
        checks = child_source("stack_checks", host_side)
        proc = start_python(
            [mode, setup, kib, checks], tmp_path, pythonpath, timeout=120, program=program
        )
    else:
        proc = start_child(
            "stack_state",
            state,
            host_side,
            mode == "thread",
            cwd=tmp_path,
            pythonpath=pythonpath,
            timeout=120,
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
