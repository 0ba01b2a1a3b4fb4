"""The stack check of deep calls (call_depth.h), whatever glibc's reading of the thread's stack
found: no free file descriptor or no /proc when the main thread's stack is first read, a stack
limit lowered or raised after that read, a frame on a stack of the host's own making, a small
thread stack, and a cycle whose except clause does real work at the bottom of the stack. Then
where refusal begins: in a thread (for a call only a few C levels deep as well), on a main stack
that cannot be read (its bottom frame to the byte), and on a stack whose range is not known at
all (a thread's whose reading fails among them). Then how deep in C a call counts: where the
stack check begins and where the count runs out. Besides, a reading of the stack holds no memory
after it, and the stack queries ask for no glibc version past the wheels' floor.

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
import re
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from support import (
    CHILDREN,
    HOST,
    build_embedding_host,
    child_source,
    extension_root,
    run_child,
    start_child,
    start_python,
)

from quorvane.injection import synthetic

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
    return build_embedding_host(SOURCE, tmp_path_factory.mktemp("embed") / "stack")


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


# --- where refusal begins ---------------------------------------------------------------------
#
# Each case places a call at a chosen address (children.py, call_at) and reads where it was
# made: the stack pointer in the __repr__ that makes the call, a few frames above the check.
# A case asked to be answered lies a little above the point of refusal, one asked to be refused
# a little below it.

KIB, MIB = 1024, 1024 * 1024

pytestmark_x86 = pytest.mark.skipif(
    sysconfig.get_platform() != "linux-x86_64", reason="reads the stack pointer as x86-64 lays it"
)


def outcomes(cases: list, targets: list[int], down: bool) -> list[str]:
    """The outcome of each case, once its call is seen to lie within 4 KiB past its target
    (`down`: measured as a depth below a top, else as room left)."""
    for (where, _), target in zip(cases, targets, strict=True):
        past = where - target if down else target - where
        assert 0 <= past < 4 * KIB, (where, target)
    return [outcome for _, outcome in cases]


# A thread's stack (its size as glibc reads it) keeps a quarter of itself free under 1 MiB,
# else 256 KiB: (stack KiB, margin KiB).
THREAD_MARGINS = [(512, 128), (800, 200), (1152, 256), (1536, 256)]


@pytestmark_x86
@pytest.mark.parametrize("stack_kib, margin_kib", THREAD_MARGINS)
def test_a_thread_refuses_calls_within_its_margin(stack_kib, margin_kib):
    rooms = [(margin_kib + 16) * KIB, (margin_kib - 8) * KIB]
    size, cases = run_child("thread_rooms", stack_kib, [r // KIB for r in rooms])
    assert size == stack_kib * KIB
    assert outcomes(cases, rooms, down=False) == ["answered", "refused"]


# A call need not be deep in C to be checked: one from a list nested 15 deep (each level's repr
# one C level, 16 in all, with a few more for the thread, the qsorts that bring it down and the
# __repr__ that makes it) is refused within a thread's margin as the deepest are. A thread of
# 128 KiB keeps 32 KiB.
@pytestmark_x86
def test_a_call_a_few_c_levels_deep_is_refused_within_the_margin_too():
    rooms = [48 * KIB, 16 * KIB]
    cases = run_child("thread_shallow_rooms", 128, 15, [r // KIB for r in rooms])
    assert outcomes(cases, rooms, down=False) == ["answered", "refused"]


# Each reading of the stack gives back what glibc allocated for it: the main thread's stack is
# read again at the first deep call after its limit changed, here 2,000 times (glibc's attributes
# hold a CPU set and an extension of 184 bytes in all).
def test_reading_the_stack_again_holds_no_memory():
    rounds = 2000
    _, held = run_child("stack_reads_held", rounds)
    assert held < rounds * 16, held


# --- how deep in C a call counts --------------------------------------------------------------
#
# Each call below is made with the thread's count of C calls left set to a chosen value for it
# (children.py, call_counted_at): counted as a call that deep, wherever it is on the stack.


# At the count's last levels the module's call is let through or raises RecursionError exactly
# where the interpreter's own counted call (a builtin function's) does: 3.12 refuses a call with
# none left, 3.13 lets one more through.
def test_the_last_levels_of_the_count_end_as_the_interpreters_own_calls():
    lefts = [3, 2, 1, 0, -1, -2]
    cases, here, start = run_child("counted_calls_at", lefts)
    assert 0 < here < start
    first_refused = 0 if sys.version_info < (3, 13) else -1
    expected = ["answered" if left > first_refused else "RecursionError" for left in lefts]
    assert cases == [[outcome, outcome] for outcome in expected]


# Calls fewer than 16 C levels deep skip the stack check: with 64 KiB of a 512 KiB thread's
# stack left, inside its margin of 128 KiB, a call counted 15 levels deep is answered and one
# counted 16 deep refused (the thread's levels counted from the count every thread starts with).
@pytestmark_x86
def test_calls_fewer_than_16_c_levels_deep_skip_the_stack_check():
    depths = [0, 15, 16, 40]
    cases = run_child("thread_depths", 512, 64, depths)
    assert outcomes(cases, [64 * KIB] * len(depths), down=False) == [
        "answered",
        "answered",
        "refused",
        "refused",
    ]


def run_host(mode: str, setup: str, kib: int, script: str, program, tmp_path) -> list:
    pythonpath = [HOST, extension_root(), CHILDREN.parent, *(Path(p) for p in sys.path if p)]
    proc = start_python([mode, setup, str(kib), script], tmp_path, pythonpath, program=program)
    for line in proc.stdout.splitlines():
        if line.startswith("SKIP "):
            pytest.skip(line[5:])
        if line.startswith("RESULT "):
            return json.loads(line[7:])["cases"]
    pytest.fail(f"exit status {proc.returncode}: {proc.stderr[-2000:]}")


# The main thread's stack while glibc cannot read it (every descriptor taken): it is taken to
# reach the stack limit below its top (rounded down to a page), 64 MiB at most, and its margin
# is kept above that. Each: the limit, the steps (children.py, main_stack_steps, a call's depth
# given relative to the point of refusal) and the outcomes of the calls.
REFUSAL_64M = 64 * MIB - 256 * KIB
REFUSAL_4M = 4 * MIB - 256 * KIB
MAIN_STACK_CASES = {
    "limit above 64 MiB": (
        128 * MIB,
        [["descriptors"], ["call", REFUSAL_64M - 3 * KIB], ["call", REFUSAL_64M + KIB]],
        ["answered", "refused"],
    ),
    "limit off a page": (
        4 * MIB + 4 * KIB - 1,
        [["descriptors"], ["call", REFUSAL_4M - 3 * KIB], ["call", REFUSAL_4M + KIB]],
        ["answered", "refused"],
    ),
    # The stack read under a limit of 128 MiB, then every descriptor taken: the read still holds
    # while the limit stays.
    "read, then descriptors taken": (
        128 * MIB,
        [["call", REFUSAL_64M - 64 * KIB], ["descriptors"], ["call", REFUSAL_64M + 32 * KIB]],
        ["answered", "answered"],
    ),
    # The stack read under a limit of 128 MiB; every descriptor taken and the limit lowered to
    # 4 MiB, so that the read fails and the end is estimated under 4 MiB; the limit raised to
    # that of the read again: the end is estimated again, now under 128 MiB.
    "read, descriptors taken, limit lowered and raised again": (
        128 * MIB,
        [
            ["call", REFUSAL_4M - 512 * KIB],
            ["descriptors"],
            ["limit", 4 * MIB],
            ["call", REFUSAL_4M + KIB],
            ["limit", 128 * MIB],
            ["call", REFUSAL_4M + KIB],
        ],
        ["answered", "refused", "answered"],
    ),
}


@pytestmark_x86
@pytest.mark.parametrize("case", MAIN_STACK_CASES)
def test_an_unreadable_main_stack_refuses_calls_near_its_estimated_end(
    case, stack_program, tmp_path
):
    limit, steps, expected = MAIN_STACK_CASES[case]
    depths = [step[1] for step in steps if step[0] == "call"]
    # The C host burns all but the last MiB of the way down; call_at the rest.
    burn_kib = min(depths) // KIB - 1024
    setup = child_source("main_stack_setup", limit)
    script = child_source("main_stack_steps", steps)
    cases = run_host("burn", setup, burn_kib, script, stack_program, tmp_path)
    assert outcomes(cases, depths, down=True) == expected


# The same estimate to the byte: the calls refused run from the margin's top down to the
# estimated bottom itself, the bottom frame included, 256 KiB of frames in all. Each call is
# placed at its depth exactly (children.py, bottom_refusals), the depth read off the stack
# pointer in the __repr__ that calls the module, which lies a fixed distance from the frame that
# the check compares: the distance between the shallowest and the deepest refused depth is that
# between the frames, whatever that fixed distance is in this build.
@pytestmark_x86
def test_the_estimated_bottom_frame_itself_is_refused(stack_program, tmp_path):
    window = 8 * KIB
    setup = child_source("main_stack_setup", 128 * MIB)
    script = child_source("bottom_refusals", window)
    burn_kib = (REFUSAL_64M - 2 * window) // KIB - 1024
    shallowest, deepest = run_host("burn", setup, burn_kib, script, stack_program, tmp_path)
    assert deepest - shallowest == 256 * KIB - 16, (shallowest, deepest)


# A stack whose range cannot be read and that is not the main thread's: calls from up to 64 KiB
# below the first deep call are answered, from further down refused (each placed within 32
# bytes). Each: the C host's mode, its stack's KiB (burn: none burnt), the setup and the script.
DISTANCES = [64 * KIB - 48, 64 * KIB + 16]
UNKNOWN_STACKS = {
    # A stack of the host's own making (malloc'd, below the main thread's), every descriptor
    # taken.
    "makecontext stack": (
        "context",
        1024,
        child_source("unreadable_own_stack"),
        child_source("calls_below_the_first", DISTANCES),
    ),
    # The same mapped above the main thread's stack's top: no part of the main stack.
    "makecontext stack above the main one": (
        "above",
        1024,
        child_source("unreadable_own_stack"),
        child_source("calls_below_the_first", DISTANCES),
    ),
    # A thread of 1 MiB that Python started, whose stack read fails (children.py,
    # deny_stack_read): glibc has written the stack's range into the attributes by the time the
    # read fails, and a failed read is no read for all that.
    "Python thread": (
        "burn",
        0,
        child_source("python_thread_setup"),
        child_source("in_a_thread", 1024, "unreadable_calls_below_the_first", DISTANCES),
    ),
    # A thread of the host's on a stack it mapped 32 MiB below the main thread's frame, where the
    # main stack's estimate under no limit would reach, its stack read failing the same way.
    "host thread within the main stack's reach": (
        "thread",
        1024,
        child_source("python_thread_setup"),
        child_source("unreadable_calls_below_the_first", DISTANCES),
    ),
}


@pytestmark_x86
@pytest.mark.parametrize("stack", UNKNOWN_STACKS)
def test_an_unknown_stack_refuses_calls_64KiB_below_the_first(stack, stack_program, tmp_path):
    mode, kib, setup, script = UNKNOWN_STACKS[stack]
    cases = run_host(mode, setup, kib, script, stack_program, tmp_path)
    assert all(0 <= d - t < 32 for (d, _), t in zip(cases[1:], DISTANCES, strict=True)), cases
    assert [outcome for _, outcome in cases] == ["answered", "answered", "refused"]


# The main stack's top is worked out from the program's file name, which the kernel copies to
# the top of the stack: a name longer than half a page as well.
@pytestmark_x86
def test_the_estimated_end_holds_for_a_program_of_a_long_name(stack_program, tmp_path):
    directory = tmp_path
    for _ in range(12):
        directory = directory / ("d" * 200)
    directory.mkdir(parents=True)
    program = directory / "stack"
    program.symlink_to(stack_program)
    assert len(str(program)) > 2400
    limit, steps, expected = MAIN_STACK_CASES["limit above 64 MiB"]
    setup = child_source("main_stack_setup", limit)
    script = child_source("main_stack_steps", steps)
    cases = run_host("burn", setup, REFUSAL_64M // KIB - 1024, script, program, tmp_path)
    assert outcomes(cases, [step[1] for step in steps[1:]], down=True) == expected


# The stack queries are bound to glibc's first versions of them: the extension asks for no glibc
# symbol newer than the wheels' floor, glibc 2.17 (manylinux_2_17), as the wheel's repair would
# find. Left to the linker, glibc 2.34 and later bind pthread_getattr_np and
# pthread_attr_getstack to the versions of 2.32 and 2.34.
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's symbol versions")
def test_the_stack_queries_ask_for_no_glibc_past_the_wheels_floor():
    imports = subprocess.run(
        ["nm", "-D", "-u", synthetic.__file__], capture_output=True, text=True, check=True
    ).stdout
    versions = dict(re.findall(r"\bU (\w+)@GLIBC_([\d.]+)", imports))
    assert {"pthread_getattr_np", "pthread_attr_getstack"} <= versions.keys(), imports
    newest = max(versions, key=lambda name: tuple(map(int, versions[name].split("."))))
    assert tuple(map(int, versions[newest].split("."))) <= (2, 17), (newest, versions[newest])
