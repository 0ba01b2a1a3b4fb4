"""The binding and the function objects where the suite's other tables do not reach: keyword
names that only look like parameter names, comparisons that fail late, a native caller's names
tuple holding the function's own namespace, the memory a keyword call needs, and the function
objects' attributes and release."""

from __future__ import annotations

import gc
import os
import sys

import pytest
from support import PARAMS, native_call, run_child

from quorvane.injection import synthetic as s

# Counted in tracemalloc blocks, which the sanitizer run (every object through the C allocator,
# PYTHONMALLOC=malloc, with AddressSanitizer preloaded) moves without a leak that LeakSanitizer
# or the object count sees: there the signature reads grew by about one and a half blocks a read,
# where a debug build of the same code stayed flat, under PYTHONMALLOC=malloc too.
counts_blocks = pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC") == "malloc",
    reason="tracemalloc block counts move under PYTHONMALLOC=malloc",
)


@pytest.mark.parametrize(
    "name",
    [
        "std\u0151ut",  # latin-2: two bytes a character, the length of "stdout"
        "\u0101\u0101\u0101\u0101\u0101\u0101",
        "\U0001f680stdou",
    ],
)
def test_a_keyword_of_another_str_kind_is_not_a_parameter(name):
    assert len(name) == len("stdout")
    with pytest.raises(TypeError, match="unexpected keyword"):
        s._ok(**{name: "x"})


@counts_blocks
@pytest.mark.parametrize("read", ["__text_signature__", "__signature__", "inspect.signature"])
def test_reading_a_signature_again_and_again_leaves_no_block(read, tmp_path):
    # Counted in a child of its own: a test worker's other threads allocate meanwhile.
    grown, reads = run_child("signature_read_blocks", read, cwd=tmp_path)
    # inspect and the interpreter's free lists keep a few blocks of their own (some 50 were seen
    # in a fresh child after its warm-up, so the count is not held to zero); one object lost a
    # read would leave 1000.
    assert grown < reads // 2, f"{grown} blocks left by {reads} reads"


# --- keyword names against the parameter names ---------------------------------------------------


@pytest.mark.parametrize(
    ("name", "args", "keyword"),
    [
        ("_ok", (), "stdoutx"),  # a parameter's name and more
        ("_ok", (), "stdou"),  # a parameter's name less its last character
        ("respond", ("ls",), "params_extra"),
        ("inventory_csv", (1, "n", 35.0), "driverdriver"),
        ("filesystem_json", (), "disk_free_gb_total"),
    ],
)
def test_a_keyword_that_only_begins_like_a_parameter_name_is_unexpected(name, args, keyword):
    with pytest.raises(TypeError) as info:
        getattr(s, name)(*args, **{keyword: 1.0})
    assert str(info.value) == f"{name}() got an unexpected keyword argument '{keyword}'"


class RaisesAgainst(str):
    """A str subclass equal to nothing, whose comparison with one of `names` raises instead."""

    __hash__ = str.__hash__

    def __new__(cls, text, names):
        self = super().__new__(cls, text)
        self.names, self.error = names, None
        return self

    def __eq__(self, other):
        if other in self.names:
            self.error = LookupError(f"compared with {other!r}")
            raise self.error
        return False


@pytest.mark.parametrize(
    ("name", "args", "raises_against"),
    [
        # unbound parameters compare equal to nothing, then a bound one raises
        ("respond", ("ls",), ("command",)),
        ("inventory_csv", (1, "n"), ("gpu_name",)),
        ("inventory_csv", (1, "n", 35.0), ("gpu_count",)),
    ],
)
def test_a_failed_comparison_with_a_parameter_bound_by_position_passes_through(
    name, args, raises_against
):
    key = RaisesAgainst("other", raises_against)
    with pytest.raises(LookupError) as info:
        getattr(s, name)(*args, **{key: 1})
    assert info.value is key.error is not None


# The slot after the last parameter name of a four-parameter function holds its namespace: a
# native caller that passes that very dict as a keyword name passes no str. The value given for
# it must be left as it was.
@pytest.mark.parametrize(
    ("args", "names", "values"),
    [
        ((8, "n", 35.0), (), ()),
        ((), ("gpu_count", "gpu_name", "temperature_c"), (8, "n", 35.0)),
        ((8, "n"), ("temperature_c",), (35.0,)),
    ],
)
def test_the_namespace_as_a_native_callers_keyword_name_is_no_str(args, names, values):
    namespace = s.inventory_csv.__globals__
    assert namespace is vars(s)
    value = object()
    try:
        native_call(s.inventory_csv, args, (*names, namespace), (*values, value))
    except TypeError as exc:  # not held past the block: its frames hold the value
        message = str(exc)
    else:
        pytest.fail("no TypeError")
    assert message == "inventory_csv() keywords must be strings"
    assert sys.getrefcount(value) == 2


# --- the common keyword call needs no memory ------------------------------------------------------


def free_tuples_held():
    """Every free tuple of one to four items the interpreter keeps for reuse, held: the next
    tuple of those sizes is allocated (and fails when allocations fail), not reused."""
    return (
        [(i,) for i in range(3000)],
        [(i, i) for i in range(3000)],
        [(i, i, i) for i in range(3000)],
        [(i, i, i, i) for i in range(3000)],
    )


def without_memory(call, args):
    """`call(*args)` with every allocation failing and the free tuples held: (True, result) or
    (False, exception)."""
    _testcapi = pytest.importorskip("_testcapi")
    held = free_tuples_held()  # noqa: F841  (held until the call is over)
    sys._getframe()  # the frame's object, made while allocations still succeed
    _testcapi.set_nomemory(0, 0)
    try:
        return True, call(*args)
    except BaseException as exc:  # noqa: BLE001  (returned for the assertion)
        return False, exc
    finally:
        _testcapi.remove_mem_hooks()


def no_rows():
    return (-3, "GPU", 35.0, "d")  # a negative count: no rows, so no text is made


def no_snapshots_changed():
    return ([{"temperature_c": 41.0}], {})


# Calls whose bodies allocate nothing (the result is an argument, None or a cached object), so
# that a keyword call naming every parameter not bound by position, each once, can only fail
# for want of memory in the binding itself.
inv, overlay = s.inventory_csv, s.apply_snapshot_overlay
KEYWORD_CALLS = {
    "codes": ("dmesg_xid", lambda: ((),), lambda a: s.dmesg_xid(codes=a)),
    "all-keywords": (
        "inventory_csv",
        no_rows,
        lambda a, b, c, d: inv(gpu_count=a, gpu_name=b, temperature_c=c, driver=d),
    ),
    "reversed": (
        "inventory_csv",
        no_rows,
        lambda a, b, c, d: inv(driver=d, temperature_c=c, gpu_name=b, gpu_count=a),
    ),
    "two-by-position": (
        "inventory_csv",
        no_rows,
        lambda a, b, c, d: inv(a, b, driver=d, temperature_c=c),
    ),
    "three-by-position": ("inventory_csv", no_rows, lambda a, b, c, d: inv(a, b, c, driver=d)),
    "overlay-reversed": (
        "apply_snapshot_overlay",
        no_snapshots_changed,
        lambda a, b: overlay(overlay=b, snapshots=a),
    ),
    "overlay-one-by-position": (
        "apply_snapshot_overlay",
        no_snapshots_changed,
        lambda a, b: overlay(a, overlay=b),
    ),
}


@pytest.mark.parametrize(("name", "make", "call"), KEYWORD_CALLS.values(), ids=KEYWORD_CALLS)
def test_a_keyword_call_naming_each_parameter_once_needs_no_more_memory_than_by_position(
    name, make, call
):
    args = make()
    expected = getattr(s, name)(*args)
    positional = getattr(s, name)
    gc.collect()
    gc.disable()
    try:
        # The positional call shows the body needs no memory here; the keyword call must not
        # need any either.
        assert without_memory(positional, args) == (True, expected)
        assert without_memory(call, args) == (True, expected)
    finally:
        gc.enable()


# --- the function objects' release ------------------------------------------------------------------


def test_functions_of_failed_imports_give_back_everything_they_held(tmp_path):
    attempts = 60  # imports that fail with five functions made, each one's leftovers collected
    out = run_child("failed_imports_after_every_function", attempts, cwd=tmp_path)
    assert out["alive"] == [5] * attempts, out
    # One object kept per function (a doc text, a function's own memory) would leave five
    # blocks an attempt; the interpreter's own leftovers were seen at up to one an attempt,
    # depending on the hash seed. Under PYTHONMALLOC=malloc (as the sanitizer run sets, which
    # checks leaks its own way) tracemalloc's block counts move by more with nothing kept.
    if os.environ.get("PYTHONMALLOC") != "malloc":
        assert out["blocks"] < attempts * 5 // 2, out
    # No reference kept to the module's interned name by each attempt (immortal on 3.12, so
    # counted on 3.13 only, where it was seen to gain one over all the attempts).
    assert out["module_name_refs"] < attempts // 2, out
    # The type is made once and kept, not made again by each attempt.
    assert out["types"] == 1, out


# --- the function objects' attributes ---------------------------------------------------------------


def test_reading_signatures_leaves_the_reference_counts_of_what_they_are_made_from():
    import inspect

    parts = [
        inspect,
        inspect.Parameter,
        inspect.Parameter.POSITIONAL_OR_KEYWORD,
        inspect.Signature,
    ]
    functions = [getattr(s, name) for name in PARAMS]
    for f in functions:
        f.__signature__  # noqa: B018  (the first read fills inspect's caches)
    before = [sys.getrefcount(p) for p in parts]
    for _ in range(50):
        for f in functions:
            f.__signature__  # noqa: B018
    assert [sys.getrefcount(p) for p in parts] == before


def test_a_function_reports_its_fixed_size():
    # No items after the fixed part: a size read from the first member would be a pointer's.
    for name in PARAMS:
        f = getattr(s, name)
        assert type(f).__itemsize__ == 0
        assert type(f).__basicsize__ <= sys.getsizeof(f) <= type(f).__basicsize__ + 64


def read_with_failures(read, f, start, stop):
    """read(f) with allocations start+1 .. stop failing (stop 0: all from start+1 on); with
    one allocation failing, the free 1-tuples and lists held, so that the getters' own lists
    and tuple are allocated (and can fail) rather than reused."""
    _testcapi = pytest.importorskip("_testcapi")
    held = ([(i,) for i in range(3000)], [[] for _ in range(300)]) if stop else ()  # noqa: F841
    sys._getframe()  # see test_nomemory.attempt: the frame's object, made beforehand
    _testcapi.set_nomemory(start, stop)
    try:
        return True, read(f)
    except BaseException as exc:  # noqa: BLE001  (returned for the assertion)
        return False, exc
    finally:
        _testcapi.remove_mem_hooks()


SIGNATURE_READS = {
    "__text_signature__": lambda f: f.__text_signature__,
    "__signature__": lambda f: f.__signature__,
}


@pytest.mark.parametrize("name", ["_ok", "inventory_csv", "respond"])
@pytest.mark.parametrize("read", list(SIGNATURE_READS))
def test_a_signature_read_meets_every_allocation_failure_with_memory_error(read, name):
    # Failing every allocation from the n-th on, then the n-th alone, n = 0, 1, ... until the
    # read no longer notices: each read gives the signature or MemoryError.
    reader, f = SIGNATURE_READS[read], getattr(s, name)
    expected = reader(f)
    gc.collect()
    gc.disable()
    try:
        points = 0
        while (outcome := read_with_failures(reader, f, points, 0)) != (True, expected):
            assert not outcome[0] and type(outcome[1]) is MemoryError, (points, outcome)
            points += 1
            assert points < 5000
        for n in range(points + 16):  # more points with the free lists held
            ok, value = read_with_failures(reader, f, n, n + 1)
            assert (ok, value) == (True, expected) or type(value) is MemoryError, (n, value)
    finally:
        gc.enable()
    assert points > 0, "no allocation met"


def test_a_function_released_while_its_release_runs_a_collection_is_released_once(tmp_path):
    # The collector must not meet the dying function (it would release it a second time).
    assert run_child("function_released_during_a_collection", cwd=tmp_path) == [
        1,
        1,
        "still",
        "respond",
    ]
