"""Exercises every function of quorvane.injection.synthetic, success and error paths, for
tools/valgrind-check and for the sanitizer run (tools/lsan_plugin.py); with --check LOG it reads
the memcheck log instead.

    python tools/valgrind_script.py [ROUNDS]     (run under valgrind; needs PYTHONPATH=host)
    python tools/valgrind_script.py --check LOG  (exit 1 when the log blames the module)

Neither valgrind nor LeakSanitizer sees every leak: an object that the cycle collector tracks
(a dict or a list holding containers, say) stays linked into the collector's lists when it is
leaked, so both count it as still reachable. So the exercise also counts the interpreter's
objects, by type, after a few warm-up rounds and again after ROUNDS more; a type that grew by
half a round's worth or more is reported, and the exercise exits with status 3. So does a growth
in the interpreter's own allocated blocks (always 0 under PYTHONMALLOC=malloc, as with
valgrind; a leaked block there is valgrind's to find).

The exercise ends with os._exit, skipping interpreter shutdown: CPython 3.12 never frees its
immortal interned strings at shutdown (the module's own constants among them), and valgrind
would report them as lost. Without shutdown everything the interpreter keeps is still
reachable, and what valgrind reports as definitely lost was really lost.
"""

from __future__ import annotations

import collections
import gc
import itertools
import os
import re
import sys

MODULE_MARK = "synthetic"
# The tests' stand-ins (a str subclass, an error, a keys() mapping) come from tests/standins.py,
# which imports nothing of the module or the test runner.
TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")


def workload():
    """Two functions: ``once`` makes the calls too long to repeat, ``one_round`` one round of
    calls of every function (success and error paths, and with module names rebound)."""
    import json

    if TESTS not in sys.path:
        sys.path.append(TESTS)
    from standins import Boom, KeysMapping, Text

    from quorvane.injection import synthetic as s

    inventory = "nvidia-smi --query-gpu=index,name,temperature.gpu --format=csv,noheader,nounits"
    dmesg = "dmesg | grep 'NVRM: Xid'"
    filesystem = "python3 -c 'print(disk_free_pct)'"

    def boom(*args, **kwargs):
        raise Boom

    def failing_codes():
        yield 79
        raise Boom

    class Fresh:
        """An argument made anew for every call (a generator can be walked once)."""

        def __init__(self, make):
            self.make = make

    fault = {"gpu_count": "6", "gpu_count_delta": -1, "gpu_name": "Tésla", "xid_codes": [79, 48]}
    snapshots = [{"temperature_c": 40.0, "gpu_lost": False}, KeysMapping({"a": 1}), [("b", 2)]]
    overlay = {"gpu_lost": True, "throttle_reasons": ["hw_slowdown"]}
    calls = [
        (s._ok, ("out",), {}),
        (s._ok, (), {"stdout": "out"}),
        (s._ok, (None,), {}),
        (s._ok, (Text("x"),), {}),
        (s._ok, (), {}),
        (s._ok, ("x",), {"extra": 1}),
        (s._ok, ("x",), {"stdout": "x"}),
        (type(s._ok).__call__, (s._ok,), {"stdout": "x"}),
        (s.inventory_csv, (8, "NVIDIA H100 80GB HBM3", 35.0, "550.90.07"), {}),
        (s.inventory_csv, (300, "GPU \U0001f680", 1e20, "é"), {}),
        (
            s.inventory_csv,
            (),
            {"driver": "d", "temperature_c": 1, "gpu_name": "G", "gpu_count": 7.9},
        ),
        (s.inventory_csv, (10**30, "G", 1.0, "d"), {}),
        (s.inventory_csv, (None, "G", 1.0, "d"), {}),
        (s.inventory_csv, (1, Text("G"), 1.0, "d"), {}),
        (s.inventory_csv, (1, "G", "hot", "d"), {}),
        (s.dmesg_xid, ([79, 48, 10**40, " 13 ", 79.9, True],), {}),
        (s.dmesg_xid, (Fresh(lambda: (c for c in range(50))),), {}),
        (s.dmesg_xid, ("79",), {}),
        (s.dmesg_xid, ([79, "x"],), {}),
        (s.dmesg_xid, (Fresh(failing_codes),), {}),
        (s.dmesg_xid, (5,), {}),
        (s.filesystem_json, (600.0, 70.0), {}),
        (s.filesystem_json, (), {"disk_free_pct": 0, "disk_free_gb": float("nan")}),
        (s.filesystem_json, ("x", 1.0), {}),
        (s.respond, (inventory, {}), {}),
        (s.respond, (inventory, fault), {}),
        (s.respond, (dmesg, fault), {}),
        (s.respond, (filesystem, fault), {}),
        (s.respond, ("uptime", fault), {}),
        (s.respond, (inventory, {"gpu_count_delta": None}), {}),
        (s.respond, (inventory, {"gpu_name": 5}), {}),
        (s.respond, ("uptime", collections.OrderedDict()), {}),
        (s.apply_snapshot_overlay, (snapshots, overlay), {}),
        (s.apply_snapshot_overlay, (snapshots, {}), {}),
        (s.apply_snapshot_overlay, ([{"a": 1}, None], overlay), {}),
        (s.apply_snapshot_overlay, ((), overlay), {}),
    ]
    rebound = [
        ({"CommandResult": boom}, s._ok, ("x",)),
        (
            {"json": type("J", (), {"dumps": staticmethod(lambda d, **k: Text(json.dumps(d)))})},
            s.filesystem_json,
            (1.0, 2.0),
        ),
        ({"json": type("J", (), {"dumps": staticmethod(boom)})}, s.filesystem_json, (1.0, 2.0)),
        ({"HEALTHY": KeysMapping(dict(s.HEALTHY))}, s.respond, (dmesg, fault)),
        ({"HEALTHY": {}}, s.respond, (dmesg, {})),
        ({"_ok": None}, s.respond, (inventory, {})),
    ]

    def one_round():
        for fn, args, kwargs in calls:
            args = tuple(a.make() if isinstance(a, Fresh) else a for a in args)
            try:
                fn(*args, **kwargs)
            except Exception:
                pass
        for names, fn, args in rebound:
            saved = {name: getattr(s, name) for name in names}
            for name, value in names.items():
                setattr(s, name, value)
            try:
                fn(*args)
            except Exception:
                pass
            for name, value in saved.items():
                setattr(s, name, value)

    def once():
        # Timestamps past line offset 987,654 are written by the interpreter's float formatter:
        # one call, too long for every round.
        s.dmesg_xid(itertools.repeat(79, 987_655 + 200))

    return once, one_round


WARMUP = 5


def census():
    """The interpreter's objects by type, and its allocated blocks, once garbage and the type
    attribute cache are cleared."""
    sys._clear_type_cache()
    gc.collect()
    blocks = sys.getallocatedblocks()
    # Keyed by the type objects themselves: the census makes no new objects but its counter.
    return collections.Counter(map(type, gc.get_objects())), blocks


def object_growth(rounds, out=None):
    """Runs the workload and returns the types (and blocks) that grew by ``rounds // 2`` or more
    over ``rounds`` rounds, after a warm-up; reports them on ``out``."""
    out = out or sys.stdout
    once, one_round = workload()
    once()
    for _ in range(WARMUP):
        one_round()
    census()  # its own first-use caches
    counts, _ = census()
    # The counter made here is alive at the next census: one object, and its blocks.
    counts[collections.Counter] += 1
    blocks = sys.getallocatedblocks()
    for _ in range(rounds):
        one_round()
    counts_after, blocks_after = census()
    counts_after.subtract(counts)
    limit = max(1, rounds // 2)
    grown = {f"{t.__module__}.{t.__qualname__}": n for t, n in counts_after.items() if n >= limit}
    if blocks_after - blocks >= limit:
        grown["allocated blocks"] = blocks_after - blocks
    for name, n in sorted(grown.items()):
        print(f"object count: {name} grew by {n} over {rounds} rounds", file=out)
    print(
        f"object count: {len(grown)} kind(s) grew by {limit} or more over {rounds} rounds",
        file=out,
    )
    return grown


def exercise(rounds):
    grown = object_growth(rounds)
    sys.stdout.flush()
    os._exit(3 if grown else 0)


def check(log_path):
    """Memcheck records (errors and definitely lost blocks) whose stack names the module."""
    with open(log_path, encoding="utf-8", errors="replace") as log:
        text = log.read()
    body = re.sub(r"^==\d+== ?", "", text, flags=re.M)
    records = [r for r in re.split(r"\n\s*\n", body) if r.strip()]
    blamed = []
    for record in records:
        head = record.lstrip().splitlines()[0]
        is_leak = "definitely lost in loss record" in head
        is_error = re.match(
            r"(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|"
            r"Source and destination overlap|Argument .* of function)",
            head,
        )
        if (is_leak or is_error) and MODULE_MARK in record:
            blamed.append(record.strip())
    summary = re.search(r"ERROR SUMMARY: .*", body)
    if not re.search(r"HEAP SUMMARY", body):
        print(f"valgrind-check: no leak summary in {log_path}: did the run finish?")
        return 1
    for record in blamed:
        print(record, end="\n\n")
    print(
        f"valgrind-check: {len(blamed)} record(s) naming the module; {summary.group(0) if summary else ''}"
    )
    return 1 if blamed else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2]))
    exercise(int(sys.argv[1]) if len(sys.argv) > 1 else 50)
