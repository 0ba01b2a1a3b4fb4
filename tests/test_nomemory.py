"""Allocation failure at every point of a call.

Each case is swept twice with ``_testcapi.set_nomemory``: once failing every allocation from the
Nth on, once failing the Nth allocation alone, for N = 0, 1, 2, ... until the call no longer
notices. Every attempt must give the call's normal outcome (the same result, or the same
exception) or MemoryError, and must leave the caller's arguments and HEALTHY as they were. A
SystemError, any other exception or a crash is a fault of the module.
"""

from __future__ import annotations

import collections
import concurrent.futures
import gc
import itertools
import sys
import types

import pytest
from children import drained
from support import DMESG, FILESYSTEM, INVENTORY, PARAMS, ReadOnly, Text, run_child

from quorvane.injection import synthetic as s

_testcapi = pytest.importorskip("_testcapi")


# Far above the allocation count of any case; reaching it means the sweep never settled.
SWEEP_LIMIT = 5000
# Points past the last failing one that are still tried, for failures a call recovers from.
EXTRA_POINTS = 8
# Seconds one child interpreter of the import sweeps may take. Alone on an idle machine each
# takes about 0.1 s; the limit is sized for a loaded 2-core machine, where four of them run at
# once beside the suite's other workers and a cold-import child was seen past 60 s. Only a hung
# child should reach it.
CHILD_TIMEOUT = 600


def codes_then_fail():
    yield 79
    raise LookupError("ring buffer gone")


def case(fn, make, *, allocates=True, compare_args=True):
    """`make` builds fresh (args, kwargs) for every attempt, before the hooks are armed."""
    return {"fn": fn, "make": make, "allocates": allocates, "compare_args": compare_args}


def kw(*args, **kwargs):
    return args, kwargs


HEALTHY_ARGS = (8, "NVIDIA H100 80GB HBM3", 35.0, "550.90.07")
HEALTHY_KWARGS = dict(zip(PARAMS["inventory_csv"], HEALTHY_ARGS, strict=True))


def snapshots():
    return [
        {"temperature_c": 41.0, "gpu_lost": False, "ecc_sbe": 0},
        {"temperature_c": 44.5, "gpu_lost": False},
    ]


inv, xid, fs, respond, overlay = (
    s.inventory_csv,
    s.dmesg_xid,
    s.filesystem_json,
    s.respond,
    s.apply_snapshot_overlay,
)

CASES = {
    # _ok, and the binding errors every function shares.
    "ok": case(s._ok, lambda: kw("0, GPU\n1, GPU")),
    "ok-keyword": case(s._ok, lambda: kw(stdout="text")),
    "ok-classic-call": case(type(s._ok).__call__, lambda: kw(s._ok, stdout="text")),
    "ok-none": case(s._ok, lambda: kw(None)),
    "ok-subclass-note": case(s._ok, lambda: kw(Text("x"))),
    "ok-no-arguments": case(s._ok, lambda: kw()),
    "ok-unexpected-keyword": case(s._ok, lambda: kw("x", extra=1)),
    "ok-subclass-keyword-name": case(s._ok, lambda: ((), {Text("stdout"): "x"})),
    "ok-classic-subclass-keyword": case(
        type(s._ok).__call__, lambda: ((s._ok,), {Text("stdout"): "x"})
    ),
    # __text_signature__, made when read: the names of several parameters are joined into a new
    # str, the name of a single one is used as it is.
    "text-signature": case(getattr, lambda: kw(s.inventory_csv, "__text_signature__")),
    "text-signature-one-parameter": case(getattr, lambda: kw(s.dmesg_xid, "__text_signature__")),
    # inventory_csv
    "inventory-healthy": case(inv, lambda: kw(*HEALTHY_ARGS)),
    "inventory-300-rows": case(inv, lambda: kw(300, "NVIDIA A100", 61.5, "535.1")),
    "inventory-latin1": case(inv, lambda: kw(3, "Tésla", 35.0, "55°")),
    "inventory-bmp": case(inv, lambda: kw(3, "GPU", 35.0, "drv €")),
    "inventory-astral": case(inv, lambda: kw(3, "GPU \U0001f680", 35.0, "é")),
    "inventory-converted": case(inv, lambda: kw(7.9, "GPU", True, "d")),
    "inventory-none": case(inv, lambda: kw(-3, "GPU", 35.0, "d"), allocates=False),
    "inventory-wide-temperature": case(inv, lambda: kw(2, "GPU", 1e20, "d")),
    "inventory-nan": case(inv, lambda: kw(2, "GPU", float("nan"), "d")),
    "inventory-too-long": case(inv, lambda: kw(10**30, "GPU", 1.0, "d")),
    "inventory-keywords": case(inv, lambda: kw(**dict(reversed(HEALTHY_KWARGS.items())))),
    "inventory-all-wrong": case(inv, lambda: kw(None, None, None, None)),
    "inventory-bad-temperature": case(inv, lambda: kw(8, 1, "hot", "d")),
    "inventory-count-nan": case(inv, lambda: kw(float("nan"), "G", 1, "d")),
    "inventory-huge-temperature": case(inv, lambda: kw(1, "G", 10**400, "d")),
    "inventory-name-subclass": case(inv, lambda: kw(1, Text("G"), 1, "d")),
    "inventory-duplicate-keyword": case(inv, lambda: kw(8, "G", 35.0, gpu_count=1)),
    "inventory-missing-parameter": case(inv, lambda: kw(8, driver="d")),
    # dmesg_xid
    "xid-list": case(xid, lambda: kw([79, 48, 48, 13])),
    "xid-tuple-keyword": case(xid, lambda: kw(codes=(79,))),
    "xid-generator": case(xid, lambda: kw(c % 120 for c in range(40)), compare_args=False),
    "xid-text-items": case(xid, lambda: kw(["79", " 48 ", 79.9, True, -5])),
    "xid-huge-ints": case(xid, lambda: kw([10**30, -(10**40), 2**63])),
    "xid-str": case(xid, lambda: kw("79")),
    "xid-dict": case(xid, lambda: kw({13: "x", 31: "y"})),
    "xid-empty": case(xid, lambda: kw(()), allocates=False),
    "xid-none": case(xid, lambda: kw(None), allocates=False),
    "xid-bad-item": case(xid, lambda: kw([79, "x"])),
    "xid-none-item": case(xid, lambda: kw([None])),
    "xid-nan-item": case(xid, lambda: kw([float("nan")])),
    "xid-inf-item": case(xid, lambda: kw([float("inf")])),
    "xid-not-iterable": case(xid, lambda: kw(5)),
    "xid-iteration-fails": case(xid, lambda: kw(codes_then_fail()), compare_args=False),
    # filesystem_json
    "fs-healthy": case(fs, lambda: kw(600.0, 70.0)),
    "fs-ints-keywords": case(fs, lambda: kw(disk_free_pct=0, disk_free_gb=5)),
    "fs-special": case(fs, lambda: kw(float("nan"), float("-inf"))),
    "fs-text": case(fs, lambda: kw("600", 70.0)),
    "fs-overflow": case(fs, lambda: kw(1.0, 10**400)),
    "fs-count": case(fs, lambda: kw(1.0)),
    # respond
    "respond-inventory": case(respond, lambda: kw(INVENTORY, {})),
    "respond-inventory-fault": case(
        respond,
        lambda: kw(INVENTORY, {"gpu_count": "6", "gpu_count_delta": -1, "gpu_name": "Tésla"}),
    ),
    "respond-inventory-none-left": case(respond, lambda: kw(INVENTORY, {"gpu_count_delta": -20})),
    "respond-dmesg": case(respond, lambda: kw(DMESG, {"xid_codes": [79, 48]})),
    "respond-dmesg-generator": case(
        respond, lambda: kw(DMESG, {"xid_codes": (c for c in (79, 48, 31))}), compare_args=False
    ),
    "respond-filesystem": case(
        respond, lambda: kw(FILESYSTEM, {"disk_free_gb": 12.5, "extra": [1]})
    ),
    "respond-other": case(respond, lambda: kw("uptime", {"gpu_count": 2})),
    # A command wider than one byte a character: each substring test widens its needle to the
    # command's width first, an allocation that can fail; the "dmesg" test's included.
    "respond-dmesg-wide-command": case(respond, lambda: kw(DMESG + " # \u20ac", {})),
    "respond-other-wide-command": case(respond, lambda: kw("dmesg | grep \u20ac", {})),
    "respond-keywords": case(respond, lambda: kw(params={}, command=DMESG)),
    "respond-delta-none": case(respond, lambda: kw(INVENTORY, {"gpu_count_delta": None})),
    "respond-count-text": case(respond, lambda: kw(INVENTORY, {"gpu_count": "x"})),
    "respond-name-not-str": case(respond, lambda: kw(INVENTORY, {"gpu_name": 5})),
    "respond-bad-xid": case(respond, lambda: kw(DMESG, {"xid_codes": [None]})),
    "respond-bad-disk": case(respond, lambda: kw(FILESYSTEM, {"disk_free_pct": "x"})),
    "respond-command-none": case(respond, lambda: kw(None, {})),
    "respond-params-subclass": case(respond, lambda: kw("uptime", collections.OrderedDict(a=1))),
    "respond-three-arguments": case(respond, lambda: kw("uptime", {}, {})),
    "respond-duplicate": case(respond, lambda: kw("uptime", command="uptime")),
    # apply_snapshot_overlay
    "overlay-dicts": case(
        overlay, lambda: kw(snapshots(), {"gpu_lost": True, "throttle_reasons": ["hw_slowdown"]})
    ),
    "overlay-mapping-and-pairs": case(
        overlay,
        lambda: kw(
            [
                ReadOnly({"temperature_c": 40.0}),
                [("gpu_lost", False)],
                collections.OrderedDict(a=1),
            ],
            {"gpu_lost": True},
        ),
        compare_args=False,
    ),
    "overlay-many": case(overlay, lambda: kw([{"i": i} for i in range(50)], {"t": 99.0})),
    # Past the room reserved for the first snapshots: the result grows while the call runs.
    "overlay-past-first-room": case(
        overlay, lambda: kw([{"i": i} for i in range(100)], {"t": 99.0})
    ),
    "overlay-no-snapshots": case(overlay, lambda: kw(snapshots=[], overlay={"x": 1})),
    "overlay-empty": case(overlay, lambda: kw(snapshots(), {}), allocates=False),
    "overlay-none-snapshot": case(overlay, lambda: kw([{"a": 1}, None], {"x": 1})),
    "overlay-bad-pairs": case(overlay, lambda: kw([{"a": 1}, [(1, 2, 3)]], {"x": 1})),
    "overlay-tuple": case(overlay, lambda: kw((), {"x": 1})),
    "overlay-subclass": case(overlay, lambda: kw([], collections.defaultdict(int))),
    "overlay-only-overlay": case(overlay, lambda: kw(overlay={})),
}


def attempt(fn, args, kwargs, start, stop, drain=False):
    """Calls fn with allocations start+1 .. stop failing (stop 0: all from start+1 on); with
    `drain`, the free lists emptied first (drained())."""
    held = drained() if drain else None
    # CPython 3.12 drops the exception in flight when it cannot create the frame object of the
    # frame an exception leaves into (cpython#131173), which would show up as a SystemError
    # here. Creating this frame's object first keeps that interpreter fault out of the sweep;
    # the call is made from this frame so that no other Python frame lies in between.
    sys._getframe()
    _testcapi.set_nomemory(start, stop)
    try:
        value = fn(*args, **kwargs) if kwargs else fn(*args)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return False, exc
    _testcapi.remove_mem_hooks()
    del held
    return True, value


def describe(outcome):
    ok, value = outcome
    if ok:
        return f"returned {value!r}"
    return f"raised {type(value).__name__}{value.args!r} notes={getattr(value, '__notes__', None)}"


def same_values(a, b):
    """Deep equality with exact types."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same_values(x, y) for x, y in zip(a, b, strict=True))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_values(a[k], b[k]) for k in a)
    if isinstance(a, float) and a != a:
        return b != b
    return a == b


def is_normal(outcome, baseline):
    """The outcome of a call without failures; a note may be missing, since a failure to
    attach it is dropped."""
    (ok, value), (base_ok, base) = outcome, baseline
    if ok != base_ok or type(value) is not type(base):
        return False
    if ok:
        return same_values(value, base)
    # add_note makes __notes__ before it appends, so a failed note can leave an empty list.
    notes = getattr(value, "__notes__", None)
    return value.args == base.args and notes in (None, [], getattr(base, "__notes__", None))


# CPython 3.12.1 itself segfaults in json.dumps when an allocation fails (creating the nested
# floatstr function of JSONEncoder.iterencode), with or without this module. The sweeps put a
# stand-in made of C callables in its place: str.format takes the mapping and ignores sort_keys.
C_JSON = types.SimpleNamespace(dumps="{0}".format)


@pytest.fixture
def quiet_heap(namespace):
    """No cycle collection, no stray unraisable error, and a json that survives the sweeps."""
    namespace["json"] = C_JSON
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    gc.collect()
    gc.disable()
    try:
        yield unraisable
    finally:
        gc.enable()
        sys.unraisablehook = old_hook


def sweep(spec, unraisable, drain=False):
    """Both sweeps of one case; returns the number of allocations the call makes."""
    fn, make = spec["fn"], spec["make"]
    healthy = dict(s.HEALTHY)

    def run(start, stop):
        args, kwargs = make()
        outcome = attempt(fn, args, kwargs, start, stop, drain)
        where = f"{describe(outcome)} with allocation {start + 1} failing"
        where += " alone" if stop else " and all later ones"
        if spec["compare_args"]:
            assert same_values((args, kwargs), make()), f"arguments changed: {where}"
        assert same_values(s.HEALTHY, healthy), f"HEALTHY changed: {where}"
        assert not unraisable, f"unraisable {unraisable[0].exc_value!r}: {where}"
        return outcome, where

    run(10**9, 0)  # fills the caches a first call fills
    baseline, _ = run(10**9, 0)
    assert not isinstance(baseline[1], MemoryError)

    def check(start, stop):
        outcome, where = run(start, stop)
        normal = is_normal(outcome, baseline)
        if not normal:
            assert not outcome[0] and type(outcome[1]) is MemoryError, (
                f"{where}; normally {describe(baseline)}"
            )
        return normal

    allocations = 0
    while not check(allocations, 0):
        allocations += 1
        assert allocations < SWEEP_LIMIT, "the call never settled"
    for n in range(allocations + EXTRA_POINTS):
        check(n, n + 1)
    return allocations


@pytest.mark.parametrize("name", list(CASES))
def test_every_allocation_failure_gives_memory_error_or_the_normal_outcome(name, quiet_heap):
    spec = CASES[name]
    allocations = sweep(spec, quiet_heap)
    if spec["allocates"]:
        assert allocations > 0, "no allocation was ever failed: the sweep tested nothing"
    else:
        assert allocations == 0


def test_drained_free_lists_make_the_next_objects_allocate(quiet_heap):
    """drained() does what the sweeps below rely on: with it held (and no cycle collection
    refilling the lists), a new float, 1-tuple and small dict each need an allocation that
    set_nomemory can fail."""
    failed = []
    for make in (lambda n: n + 0.5, lambda n: (n,), lambda n: {"k": n}):
        held = drained()
        sys._getframe()
        _testcapi.set_nomemory(0, 0)
        try:
            make(len(held))
        except MemoryError:
            _testcapi.remove_mem_hooks()
            failed.append(True)
        else:
            _testcapi.remove_mem_hooks()
            failed.append(False)
        del held
    assert failed == [True, True, True]


@pytest.mark.parametrize("name", [n for n in CASES if CASES[n]["allocates"]])
def test_every_allocation_failure_with_free_lists_drained(name, quiet_heap):
    """The same sweeps with the free lists empty at every attempt, so that the floats, 1-tuples
    and dicts a call makes (a filesystem document and its values, a snapshot's clone) meet
    failing allocations too."""
    assert sweep(CASES[name], quiet_heap, drain=True) > 0


def test_empty_overlay_hands_back_the_list_without_allocating(quiet_heap):
    given = snapshots()
    ok, value = attempt(s.apply_snapshot_overlay, (given, {}), None, 0, 0)
    assert ok and value is given


def test_an_overlay_over_no_snapshots_allocates_nothing_but_its_result(quiet_heap):
    """No snapshot, no room for clones: with every allocation failing the call still answers
    when the interpreter has a spare list to hand, as `[]` would then."""
    given = []
    spare = [0]  # released into the list free list, which PyList_New(0) takes from
    del spare
    ok, value = attempt(s.apply_snapshot_overlay, (given, {"x": 1}), None, 0, 0)
    assert ok and value == [] and value is not given


# CPython 3.13.0's PyType_FromSpec can crash when one allocation inside it fails (its type dict
# is left half-resized); the same sweep of PyType_FromSpec alone, without this module, crashes
# there too. Later 3.13 releases and 3.12 are swept as usual.
_TYPE_FROM_SPEC_CRASHES = sys.version_info[:3] == (3, 13, 0)


@pytest.mark.parametrize(
    "mode",
    [
        pytest.param(
            "alone",
            marks=pytest.mark.skipif(
                _TYPE_FROM_SPEC_CRASHES,
                reason="CPython 3.13.0 crashes in PyType_FromSpec when one allocation fails",
            ),
        ),
        "and-later",
    ],
)
def test_import_fails_cleanly_at_every_allocation_and_can_be_retried(mode):
    """The process-wide constants made before a failure are kept, so each retry gets further;
    every retry must fail with MemoryError alone and leave nothing registered."""
    first_success = run_child("import_sweep", mode, timeout=CHILD_TIMEOUT)
    assert first_success > 0, "no allocation of the import was ever failed"


def test_cold_import_fails_cleanly_at_every_allocation_and_can_be_retried():
    """In a fresh interpreter for each point, with the free lists drained, the import's
    allocations from the Nth on fail: the import must raise MemoryError and leave nothing
    registered, and the next import must succeed and give working functions. Unlike the
    in-process sweep, nothing made by an earlier attempt is there already, so the failure of
    every process constant (the filesystem document's fixed figures, the keyword and from-list
    tuples) is met with everything before it made."""

    def fails_at(n):
        # A child that fails names the allocation from which on allocations were failing.
        return run_child("cold_import", n, env={"PYTHONHASHSEED": "0"}, timeout=CHILD_TIMEOUT)

    points = 0
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        while all(pool.map(fails_at, range(points, points + 4))):
            points += 4
            assert points < SWEEP_LIMIT, "the import never succeeded"
    assert points > 0, "no allocation of the import was ever failed"


def test_a_timestamp_that_cannot_be_written_past_the_fast_range_ends_the_call(quiet_heap):
    """Lines past offset 987,654 write their timestamp through the interpreter's float
    formatting, which allocates: when that allocation fails the call ends in MemoryError there,
    and asks the caller's iterator for nothing more."""
    fast_lines = 999999 - 12345 + 1
    asked_after = []

    class ArmsTheFailure:
        armed = False

        def __iter__(self):
            return self

        def __next__(self):
            if self.armed:
                _testcapi.remove_mem_hooks()
                asked_after.append(True)
                raise StopIteration
            self.armed = True
            _testcapi.set_nomemory(0, 0)
            return 79

    codes = itertools.chain(itertools.repeat(48, fast_lines), ArmsTheFailure())
    try:
        s.dmesg_xid(codes)
    except MemoryError:
        _testcapi.remove_mem_hooks()
    else:
        _testcapi.remove_mem_hooks()
        pytest.fail("the call returned although its last timestamp could not be written")
    finally:
        _testcapi.remove_mem_hooks()
    assert asked_after == []
