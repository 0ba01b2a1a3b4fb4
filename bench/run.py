"""Benchmarks of quorvane.injection.synthetic against pure Python and the C-API floor.

Run through ``make bench`` (``ARGS="--quick"`` for a short run, ``ARGS="--filter REGEX"`` to pick
cases). For every case the native function, its pure-Python version (``bench/pure.py``) and the
floor (``synthetic_floor``, the C-API work no implementation can avoid) are timed side by side:
each repeat takes one sample of each, round robin, and the median of the repeats is quoted.
The timing stays in this one process, so that the three are timed in the same stretch of time;
pyperf supplies the statistics (median, MAD), the machine's metadata and, with ``--pyperf``, a
file of every sample series for its own commands. Nothing here asserts on time; the targets at
the end are reported as met or missed.
"""

from __future__ import annotations

import signal
import sys

# Ctrl-C ends the run quietly with the shell's status for it (128 + SIGINT), from the first import
# on. SystemExit unwinds as KeyboardInterrupt would: a report being written is removed, a child
# process is killed and waited for, the garbage collector is switched back on.
INTERRUPTED = 128 + signal.SIGINT


def _interrupted(signum: int, frame: object) -> None:
    print("bench/run.py: interrupted", file=sys.stderr, flush=True)
    raise SystemExit(INTERRUPTED)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, _interrupted)

import argparse  # noqa: E402
import collections  # noqa: E402
import datetime  # noqa: E402
import gc  # noqa: E402
import inspect  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import platform  # noqa: E402
import re  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import tracemalloc  # noqa: E402
from collections.abc import Callable  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from typing import TextIO  # noqa: E402

# What the harness needs beyond the standard library. Run as a script, a missing one is reported
# after the arguments are read (so that --help and a usage error need none of them); imported,
# as bench/instructions.py does, it fails the import as usual.
IMPORT_ERROR: ImportError | None = None
try:
    import pure
    import pyperf
    from quorvane.provision.environment import CommandResult

    from quorvane.injection import synthetic
except ImportError as error:
    if __name__ != "__main__":
        raise
    IMPORT_ERROR = error

try:
    import synthetic_floor
except ImportError:  # main() refuses to time without it; build_cases(with_floor=False) does not
    synthetic_floor = None

INVENTORY_COMMAND = (
    "nvidia-smi --query-gpu=index,name,temperature.gpu,driver_version,pci.bus_id"
    " --format=csv,noheader,nounits"
)
XID_COMMAND = "dmesg --ctime 2>/dev/null | grep 'NVRM: Xid' | tail -n 64"
FILESYSTEM_COMMAND = (
    'python3 -c \'import json, os, shutil; u = shutil.disk_usage("/"); s = os.statvfs("/");'
    ' print(json.dumps({"disk_total_gb": u.total / 1e9, "disk_free_gb": u.free / 1e9,'
    ' "disk_free_pct": 100 * u.free / u.total, "inode_free_pct": 100 * s.f_favail / s.f_files},'
    " sort_keys=True))'"
)
OTHER_COMMAND = "systemctl is-active nvidia-fabricmanager"

HEALTHY_ARGS = ("NVIDIA H100 80GB HBM3", 35.0, "550.90.07")
XID_CYCLE = (79, 48, 13, 31, 43, 45, 63, 64, 74, 92, 94, 95)
THERMAL_OVERLAY = {"temperature_c": 97.0, "throttle_reasons": 0x40}
ROW_COUNTS = (8, 1_000, 100_000, 1_000_000)
# respond: the healthy baseline and one typical fault per probe (key, label, command, fault)
RESPOND_INPUTS = [
    ("inv.healthy", "inventory, healthy", INVENTORY_COMMAND, {}),
    ("inv.fault", "inventory, gpu_count_delta=-1", INVENTORY_COMMAND, {"gpu_count_delta": -1}),
    ("xid.healthy", "dmesg XID, healthy", XID_COMMAND, {}),
    ("xid.fault", "dmesg XID, xid_codes=(79,)", XID_COMMAND, {"xid_codes": (79,)}),
    ("fs.healthy", "filesystem, healthy", FILESYSTEM_COMMAND, {}),
    (
        "fs.fault",
        "filesystem, 12 GB / 1.2% free",
        FILESYSTEM_COMMAND,
        {"disk_free_gb": 12.0, "disk_free_pct": 1.2},
    ),
]
MEMORY_ROWS = 100_000  # outputs at least this long also get a peak-memory measurement
NO_FLOOR = "bench: the floor extension `synthetic_floor` is not installed; run `make bench`"


# --------------------------------------------------------------------------------------------
# Cases


@dataclass
class Impl:
    """One timed statement: an expression evaluated with the names in ``env`` as locals."""

    stmt: str
    env: dict[str, object]
    lazy: Callable[[], dict[str, object]] | None = None  # more bindings, made on first use

    def bindings(self) -> dict[str, object]:
        if self.lazy is not None:
            self.env.update(self.lazy())
            self.lazy = None
        return dict(self.env)

    def run(self) -> object:
        return eval(self.stmt, {}, self.bindings())


def call(fn: object, *args: object, **kwargs: object) -> Impl:
    env: dict[str, object] = {"f": fn}
    parts = []
    for i, value in enumerate(args):
        env[f"a{i}"] = value
        parts.append(f"a{i}")
    for name, value in kwargs.items():
        env[f"k_{name}"] = value
        parts.append(f"{name}=k_{name}")
    return Impl(f"f({', '.join(parts)})", env)


@dataclass
class Case:
    key: str
    function: str
    input: str
    native: Impl
    pure: Impl
    floor: Impl | None = None
    floor_kind: str = ""
    floor_same: bool = False  # the floor returns the same value as the module
    same_object: object = None  # the module must return this very object
    memory: bool = False
    times: dict[str, float | None] = field(default_factory=dict)
    peaks: dict[str, tuple[int, int]] = field(default_factory=dict)  # impl -> (peak, size)
    rss: dict[str, int | None] = field(default_factory=dict)
    overhead: float = 0.0  # ns per iteration of the empty timing loop
    # What measure() took, per implementation and for the empty loop ("loop"): the samples of
    # the repeats as pyperf benchmarks (gross seconds per call), and their MAD in ns.
    runs: dict[str, pyperf.Benchmark] = field(default_factory=dict)
    mads: dict[str, float] = field(default_factory=dict)
    # The implementations whose time could not be told from the empty loop's in any attempt
    # (their `times` are None), and how many times the case was sampled.
    unmeasured: list[str] = field(default_factory=list)
    attempts: int = 0

    @property
    def label(self) -> str:
        return f"{self.function} {self.input}"


def _power(n: int) -> str:
    exponent = len(str(n)) - 1
    return f"10^{exponent}" if n == 10**exponent and exponent > 1 else str(n)


def _snapshot(i: int) -> dict[str, object]:
    return {
        "index": i,
        "uuid": f"GPU-{0x5F3A0000 + i:08x}-7c1e-4b2d-9a40-{0xC0FFEE000 + i:012x}",
        "name": "NVIDIA H100 80GB HBM3",
        "temperature_c": 35.0 + (i % 8),
        "power_w": 312.5,
        "utilization_pct": 87.0,
        "memory_used_mb": 61234,
        "memory_total_mb": 81559,
        "gpu_lost": False,
        "throttle_reasons": 0,
        "ecc_sbe_volatile": 0,
        "ecc_dbe_volatile": 0,
    }


def _builder_call(command: str, params: dict[str, object]) -> tuple[object, tuple[object, ...]]:
    """The native builder and the arguments that ``respond`` hands it for this command."""
    p = dict(pure.HEALTHY)
    p.update(params)
    if pure.INVENTORY_PROBE in command:
        count = max(0, int(p["gpu_count"]) + int(p.get("gpu_count_delta", 0)))
        return synthetic.inventory_csv, (count, p["gpu_name"], p["temperature_c"], p["driver"])
    if "dmesg" in command and pure.DMESG_XID_PROBE in command:
        return synthetic.dmesg_xid, (p["xid_codes"],)
    return synthetic.filesystem_json, (p["disk_free_gb"], p["disk_free_pct"])


# The way a row's arguments are passed: "" (by position, nothing added to the key or input),
# or each of BOTH, which adds ".pos" / ".kw" to the key and ", by position" / ", by keyword" to
# the input.
BOTH = ("pos", "kw")
WAY_TEXT = {"": "by position", "pos": "by position", "kw": "by keyword"}


@dataclass
class Row:
    """One line of the case table: a call made alike to the module and to pure.py.

    ``floor`` is a ready ``Impl``, or a floor function called with the same arguments in the
    same way (its kind is then "call, by position" or "call, by keyword" unless ``floor_kind``
    says otherwise). ``typed`` is a floor of a callable type of its own: every way gets a second
    case, keyed ``<key>.typed``, timed against it.
    """

    function: str
    key: str
    input: str
    args: tuple[object, ...]
    floor: Impl | Callable[..., object] | None = None
    floor_kind: str = ""
    ways: tuple[str, ...] = ("",)
    typed: Callable[..., object] | None = None
    floor_same: bool = False
    same_object: object = None
    memory: bool = False


def _call_way(fn: object, row: Row, way: str) -> Impl:
    if way != "kw":
        return call(fn, *row.args)
    names = inspect.signature(getattr(synthetic, row.function)).parameters
    return call(fn, **dict(zip(names, row.args, strict=True)))


def expand(row: Row) -> list[Case]:
    """The cases of one row: one per way, then one per way against the typed floor."""
    cases = []
    floors = [(row.floor, row.floor_kind, "", "")]
    if row.typed is not None:
        floors.append((row.typed, "typed call (own type)", ".typed", ", typed floor"))
    for floor_of, kind, key_suffix, input_suffix in floors:
        for way in row.ways:
            floor_impl, floor_kind = floor_of, kind
            if floor_of is not None and not isinstance(floor_of, Impl):
                floor_impl = _call_way(floor_of, row, way)
                floor_kind = kind or f"call, {WAY_TEXT[way]}"
            cases.append(
                Case(
                    row.key + (f".{way}" if way else "") + key_suffix,
                    row.function,
                    row.input + (f", {WAY_TEXT[way]}" if way else "") + input_suffix,
                    _call_way(getattr(synthetic, row.function), row, way),
                    _call_way(getattr(pure, row.function), row, way),
                    floor_impl,
                    floor_kind,
                    floor_same=row.floor_same,
                    same_object=row.same_object,
                    memory=row.memory,
                )
            )
    return cases


class _NoFloor:
    """The floor extension's stand-in for cases built without it: every function it is asked
    for is one that refuses to be called, so that the table still has every case."""

    def __getattr__(self, name: str) -> Callable[..., object]:
        def missing(*args: object, **kwargs: object) -> object:
            raise RuntimeError(f"the cases were built without the floor (synthetic_floor.{name})")

        missing.__name__ = name
        return missing


def build_cases(quick: bool, with_floor: bool = True) -> list[Case]:
    """Every case, in the table's order; the 10^6-row ones only when not ``quick``. Without the
    floor (``with_floor=False``) the floor extension need not be installed: the floor calls are
    stand-ins that cannot run, and only the native and pure statements are to be used."""
    if with_floor and synthetic_floor is None:
        sys.exit(NO_FLOOR)
    floor = synthetic_floor if with_floor else _NoFloor()
    rows = [n for n in ROW_COUNTS if not (quick and n > 100_000)]

    def output_floor(text_of: Callable[[], str]) -> Impl | None:
        """copy_str of the expected output, which is only made when the case runs."""
        if not with_floor:
            return None
        return Impl("f(a0)", {"f": floor.copy_str}, lambda: {"a0": text_of()})

    def dispatch_floor(command: str, params: dict[str, object]) -> Impl:
        builder, args = _builder_call(command, params)
        names = [f"a{i}" for i in range(len(args))]
        env = {"d": floor.dispatch, "cr": CommandResult, "h": synthetic.HEALTHY, "p": params}
        env.update({"b": builder, **dict(zip(names, args, strict=True))})
        return Impl(f"d(cr, h, p, b({', '.join(names)}))", env)

    healthy = dict(synthetic.HEALTHY)
    text = pure.inventory_csv(8, *HEALTHY_ARGS)
    snaps8 = [_snapshot(i) for i in range(8)]
    snaps1024 = [_snapshot(i) for i in range(1024)]
    fs_floor = Impl(
        "j(m, a0, a1)", {"j": floor.filesystem_json, "m": synthetic.json, "a0": 600.0, "a1": 70.0}
    )

    def inventory(n: int) -> Impl | None:
        return output_floor(lambda: pure.inventory_csv(n, *HEALTHY_ARGS))

    def xid(codes: list[int]) -> Impl | None:
        return output_floor(lambda: pure.dmesg_xid(codes))

    xids = {n: [XID_CYCLE[i % len(XID_CYCLE)] for i in range(n)] for n in rows}
    ok_floor = call(floor.ok, CommandResult, text)
    # fmt: off
    table = [
        # function, key, input, arguments, floor, floor kind; then the options
        Row("_ok", "ok", "inventory text", (text,), ok_floor, "CommandResult call", BOTH,
            floor_same=True),
        Row("inventory_csv", "inv.healthy", "healthy (8 GPUs)", (8, *HEALTHY_ARGS),
            floor.call_inventory_csv, ways=BOTH),
        *(Row("inventory_csv", f"inv.rows.{n}", f"{_power(n)} rows", (n, *HEALTHY_ARGS),
              inventory(n), "output (copy_str)", floor_same=True, memory=n >= MEMORY_ROWS)
          for n in rows),
        Row("dmesg_xid", "xid.none", "None", (None,), floor.call_dmesg_xid, ways=BOTH,
            typed=floor.typed_dmesg_xid, floor_same=True),
        Row("dmesg_xid", "xid.one", "(79,)", ((79,),), floor.call_dmesg_xid, ways=BOTH),
        Row("dmesg_xid", "xid.two", "(79, 48), by position", ((79, 48),), floor.call_dmesg_xid),
        *(Row("dmesg_xid", f"xid.rows.{n}", f"{_power(n)} codes (list)", (xids[n],),
              xid(xids[n]), "output (copy_str)", floor_same=True, memory=n >= MEMORY_ROWS)
          for n in rows),
        # Not a list or tuple: no size is known before the items are converted.
        Row("dmesg_xid", "xid.deque.100000", "10^5 codes (deque)",
            (collections.deque(xids[100_000]),), xid(xids[100_000]), "output (copy_str)",
            floor_same=True),
        Row("filesystem_json", "fs", "600.0, 70.0", (600.0, 70.0), fs_floor, "dict + json.dumps",
            BOTH, floor_same=True),
        *(Row("respond", f"respond.{key}", label, (command, params),
              dispatch_floor(command, params), "builder + dispatch", floor_same=True)
          for key, label, command, fault in RESPOND_INPUTS for params in [{**healthy, **fault}]),
        Row("respond", "respond.other", "other command (None)", (OTHER_COMMAND, healthy)),
        Row("apply_snapshot_overlay", "overlay.8", "8 x 12 fields, 2-field overlay",
            (snaps8, THERMAL_OVERLAY), floor.overlay, "copy + update per dict", floor_same=True),
        Row("apply_snapshot_overlay", "overlay.1024", "1,024 x 12 fields, 2-field overlay",
            (snaps1024, THERMAL_OVERLAY), floor.overlay, "copy + update per dict",
            floor_same=True),
        Row("apply_snapshot_overlay", "overlay.empty", "8 x 12 fields, empty overlay",
            (snaps8, {}), floor.overlay, "return the input list", typed=floor.typed_overlay,
            floor_same=True, same_object=snaps8),
    ]
    # fmt: on
    cases = [case for row in table for case in expand(row)]
    for what, values in (("key", [c.key for c in cases]), ("label", [c.label for c in cases])):
        repeated = sorted({v for v in values if values.count(v) > 1})
        if repeated:
            sys.exit(f"bench: more than one case has the {what} {repeated[0]!r}")
    return cases  # in the table's order, which is the module's order of functions


# --------------------------------------------------------------------------------------------
# Checks before timing


def _short(value: object, limit: int = 160) -> str:
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} chars)"


def _difference(a: object, b: object) -> str:
    if isinstance(a, str) and isinstance(b, str):
        i = next(
            (k for k, (x, y) in enumerate(zip(a, b, strict=False)) if x != y), min(len(a), len(b))
        )
        return (
            f"\n      lengths {len(a)} and {len(b)}, first difference at index {i}:\n"
            f"      native: {a[max(0, i - 40) : i + 40]!r}\n"
            f"      other:  {b[max(0, i - 40) : i + 40]!r}"
        )
    return f"\n      native: {_short(a)}\n      other:  {_short(b)}"


def _typed(value: object) -> object:
    """Items with their types, so that 8 and 8.0 or () and [] count as different."""
    if isinstance(value, dict):
        return [(k, type(v), v) for k, v in value.items()]
    return [(type(value), value)]


def _same(a: object, b: object) -> bool:
    return type(a) is type(b) and a == b


def check(cases: list[Case]) -> None:
    """Every benchmarked input must give the same output from all implementations."""
    problems = []
    for name in ("INVENTORY_PROBE", "DMESG_XID_PROBE", "FILESYSTEM_PROBE", "HEALTHY"):
        mine, theirs = getattr(pure, name), getattr(synthetic, name)
        if list(_typed(mine)) != list(_typed(theirs)):
            problems.append(f"pure.{name} is {mine!r}, the module's is {theirs!r}")
    for case in cases:
        try:
            native = case.native.run()
        except Exception as exc:  # reported below, then the run stops
            problems.append(f"{case.label}: the module raised {type(exc).__name__}: {exc}")
            continue
        try:
            expected = case.pure.run()
        except Exception as exc:
            problems.append(f"{case.label}: pure.py raised {type(exc).__name__}: {exc}")
            continue
        if case.same_object is not None:
            for who, value in (("the module", native), ("pure.py", expected)):
                if value is not case.same_object:
                    problems.append(f"{case.label}: {who} did not return the input object")
        if not _same(native, expected):
            problems.append(
                f"{case.label}: module and pure.py differ:{_difference(native, expected)}"
            )
        if case.floor_same and case.floor is not None:
            got = case.floor.run()
            if not _same(native, got):
                problems.append(f"{case.label}: module and floor differ:{_difference(native, got)}")
    if problems:
        sys.exit(
            "bench: outputs differ, nothing was timed:\n  "
            + "\n  ".join(problems)
            + "\n(bench/pure.py must compute what the module computes)"
        )


# --------------------------------------------------------------------------------------------
# Timing


def _sampler(impl: Impl) -> Callable[[int], int]:
    """A function timing ``n`` evaluations of the statement in one loop, in nanoseconds."""
    env = impl.bindings()
    names = sorted(env)
    source = (
        f"def _sample(_n, _repeat, _clock, {', '.join(names)}):\n"
        "    _t0 = _clock()\n"
        "    for _ in _repeat(None, _n):\n"
        f"        {impl.stmt}\n"
        "    return _clock() - _t0\n"
    )
    namespace: dict[str, object] = {}
    exec(compile(source, f"<bench {impl.stmt}>", "exec"), namespace)
    sample = namespace["_sample"]

    def timed(n: int) -> int:
        enabled = gc.isenabled()
        gc.disable()
        try:
            return sample(n, itertools.repeat, time.perf_counter_ns, **env)
        finally:
            if enabled:
                gc.enable()

    return timed


def _calibrate(
    timed: Callable[[int], int], target_ns: float
) -> tuple[int, list[tuple[int, float]]]:
    """The loop count for samples of about ``target_ns``, and the samples taken to find it as
    (loops, ns per call): they warm the statement up and are kept as pyperf's warmups."""
    n = 1
    taken = []
    while True:
        t = timed(n)
        taken.append((n, t / n))
        if t >= target_ns / 4:
            return max(1, round(n * target_ns / t)), taken
        n *= 10 if t < target_ns / 100 else 2


def machine_metadata() -> dict[str, object]:
    """pyperf's description of the machine and the interpreter at this moment: CPU model,
    frequency and configuration, load average, ASLR, timer, the interpreter's build, ..."""
    # A Run made with collect_metadata is pyperf's public way to collect it.
    metadata = dict(pyperf.Run([1.0], metadata={"name": "bench"}).get_metadata())
    for name in ("name", "mem_max_rss"):  # the probe's own, not the run's
        metadata.pop(name, None)
    return metadata


def _benchmark(
    case: Case,
    impl: str,
    loops: int,
    values: list[float],
    warmups: list[tuple[int, float]],
    metadata: dict[str, object],
) -> pyperf.Benchmark:
    """The samples of one implementation as a pyperf benchmark, in seconds per call (gross:
    the empty loop's cost is in them, as it is in pyperf's own timeit)."""
    run = pyperf.Run(
        [v / 1e9 for v in values],
        warmups=[(n, v / 1e9) for n, v in warmups],
        metadata={
            **metadata,
            "name": f"{case.key}/{impl}",
            "description": case.label if impl != "loop" else f"{case.label}: the empty loop",
            "loops": loops,
            "unit": "second",
        },
        collect_metadata=False,
    )
    return pyperf.Benchmark([run])


# A case is sampled again, up to this many times in all, while a time in it cannot be told from
# the empty loop's; what is still unresolved then is reported as unmeasured, never as a time.
MAX_ATTEMPTS = 3


def clock_resolution_ns() -> float:
    return time.get_clock_info("perf_counter").resolution * 1e9


def resolved(net: float, mad: float, loop_mad: float, floor_ns: float) -> bool:
    """Whether a time per call, net of the empty loop, is one the samples can tell from none:
    above the clock's resolution per call and above the spread (MAD) of the two series whose
    medians it is the difference of. Anything else, zero or below included, is noise."""
    return net > max(floor_ns, mad + loop_mad)


def measure(
    case: Case,
    repeats: int,
    target_ns: float,
    metadata: dict[str, object] | None = None,
    *,
    sampler: Callable[[Impl], Callable[[int], int]] | None = None,
    resolution_ns: float | None = None,
) -> None:
    """Median time per call of each implementation, net of the empty loop's own cost.

    The empty loop is sampled in the same round robin, so its median comes from the same
    stretch of time as the others. Median and MAD are pyperf's, of the gross samples. A case
    with a time that cannot be told from the empty loop's is sampled again (``MAX_ATTEMPTS`` in
    all); the samples of an earlier attempt are kept in the pyperf series as warmups, so that
    every series holds ``repeats`` values. ``sampler`` (``_sampler``) makes the timing function
    of a statement and ``resolution_ns`` is the clock's; both are for tests to replace.
    """
    make_sampler = sampler or _sampler
    clock_ns = clock_resolution_ns() if resolution_ns is None else resolution_ns
    impls = [("native", case.native), ("pure", case.pure)]
    if case.floor is not None:
        impls.append(("floor", case.floor))
    impls.append(("loop", Impl("None", {})))
    samplers = [(name, make_sampler(impl)) for name, impl in impls]
    gc.collect()
    started = datetime.datetime.now().isoformat(" ")  # pyperf's own format for "date"
    began = time.perf_counter()
    loops: dict[str, int] = {}
    warmups: dict[str, list[tuple[int, float]]] = {}
    for name, timed in samplers:
        loops[name], warmups[name] = _calibrate(timed, target_ns)
    unresolved: list[str] = []
    for attempt in range(1, MAX_ATTEMPTS + 1):
        samples: dict[str, list[float]] = {name: [] for name, _ in samplers}
        for r in range(repeats):
            start = r % len(samplers)
            for name, timed in samplers[start:] + samplers[:start]:
                n = loops[name]
                samples[name].append(timed(n) / n)
        series = {
            name: _benchmark(case, name, loops[name], values, warmups[name], {})
            for name, values in samples.items()
        }
        medians = {name: bench.median() * 1e9 for name, bench in series.items()}
        mads = {name: bench.median_abs_dev() * 1e9 for name, bench in series.items()}
        overhead = medians.pop("loop")
        unresolved = [
            name
            for name, value in medians.items()
            if not resolved(
                value - overhead,
                mads[name],
                mads["loop"],
                clock_ns / loops[name] + clock_ns / loops["loop"],
            )
        ]
        case.attempts = attempt
        if not unresolved or attempt == MAX_ATTEMPTS:
            break
        for name, values in samples.items():  # discarded: kept as what was run, not counted
            warmups[name] = [*warmups[name], *((loops[name], v) for v in values)]
    # The run's own date and wall time: pyperf dates a series by them (its start and end dates
    # of a file are those of its series), not by the machine metadata's time of collection.
    # Each series is given its own share of the case's time, so that the durations of a file
    # add up to the time spent sampling.
    share = (time.perf_counter() - began) / len(samplers)
    run_metadata = {**(metadata or {}), "date": started, "duration": share}
    case.runs = {
        name: _benchmark(case, name, loops[name], samples[name], warmups[name], run_metadata)
        for name in samples
    }
    case.mads = mads
    case.overhead = overhead
    case.unmeasured = unresolved
    case.times = {
        name: (None if name in unresolved else value - overhead) for name, value in medians.items()
    }


# --------------------------------------------------------------------------------------------
# Memory


def _traced_peak(impl: Impl) -> tuple[int, int]:
    """(tracemalloc peak above the start, sys.getsizeof of the result) of one evaluation."""
    code = compile(impl.stmt, "<bench>", "eval")
    env = impl.bindings()
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = eval(code, {}, env)
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return peak, sys.getsizeof(result)


def _high_water_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise OSError("no VmHWM in /proc/self/status")


def rss_probe(key: str, which: str) -> None:
    """Child process: resident-set growth of one evaluation, in bytes, as JSON on stdout."""
    (case,) = [c for c in build_cases(quick=False, with_floor=False) if c.key == key]
    impl = case.native if which == "native" else case.pure
    code = compile(impl.stmt, "<bench>", "eval")
    env = impl.bindings()
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # resets VmHWM to the current resident set
        base = _high_water_kib()
    except OSError:
        print(json.dumps(None))
        return
    result = eval(code, {}, env)
    grown = (_high_water_kib() - base) * 1024
    del result
    print(json.dumps(grown))


def _rss_of(key: str, which: str) -> int | None:
    child = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--rss-probe", key, which],
        capture_output=True,
        text=True,
        check=False,
    )
    if child.returncode != 0:
        return None
    return json.loads(child.stdout)


def measure_memory(case: Case) -> None:
    for name, impl in (("native", case.native), ("pure", case.pure)):
        case.peaks[name] = _traced_peak(impl)
        case.rss[name] = _rss_of(case.key, name)


# --------------------------------------------------------------------------------------------
# Report


def fmt_time(ns: float | None) -> str:
    if ns is None:
        return "-"
    if abs(ns) < 1e3:
        return f"{ns:.1f} ns"
    if abs(ns) < 1e6:
        return f"{ns / 1e3:.2f} us"
    if abs(ns) < 1e9:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e9:.2f} s"


def fmt_bytes(n: int | None) -> str:
    if n is None:
        return "-"
    if n < 1 << 20:
        return f"{n / 1024:.1f} KiB"
    return f"{n / (1 << 20):.1f} MiB"


def fmt_ratio(x: float | None) -> str:
    return "-" if x is None else f"{x:.2f}x"


def table(header: list[str], rows: list[list[str]], right: set[int]) -> str:
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]

    def line(cells: list[str]) -> str:
        return "  ".join(
            c.rjust(w) if i in right else c.ljust(w)
            for i, (c, w) in enumerate(zip(cells, widths, strict=True))
        ).rstrip()

    rule = "  ".join("-" * w for w in widths)
    return "\n".join([line(header), rule, *(line(r) for r in rows)])


def ratio(a: float | None, b: float | None) -> float | None:
    if a is None or b is None or b <= 0:
        return None
    return a / b


UNMEASURED = "unmeasured"


def time_cell(case: Case, impl: str) -> str:
    """The table's time of one implementation: "unmeasured" when no attempt could tell it from
    the empty loop's, "-" when it has none (no floor)."""
    return UNMEASURED if impl in case.unmeasured else fmt_time(case.times.get(impl))


def main_table(cases: list[Case]) -> str:
    rows = []
    for c in cases:
        native, pure_t, floor_t = (c.times.get(k) for k in ("native", "pure", "floor"))
        mem = "-"
        if "native" in c.peaks:
            peak, size = c.peaks["native"]
            mem = fmt_ratio(peak / size)
        rows.append(
            [
                c.function,
                c.input,
                time_cell(c, "native"),
                time_cell(c, "pure"),
                fmt_ratio(ratio(pure_t, native)),
                time_cell(c, "floor"),
                fmt_ratio(ratio(native, floor_t)),
                c.floor_kind or "-",
                mem,
            ]
        )
    header = [
        "function",
        "input",
        "native",
        "pure",
        "pure/native",
        "floor",
        "native/floor",
        "floor kind",
        "peak/size",
    ]
    return table(header, rows, right={2, 3, 4, 5, 6, 8})


def memory_table(cases: list[Case]) -> str:
    rows = []
    for c in cases:
        if not c.peaks:
            continue
        n_peak, size = c.peaks["native"]
        p_peak, _ = c.peaks["pure"]
        n_rss, p_rss = c.rss.get("native"), c.rss.get("pure")
        rows.append(
            [
                c.function,
                c.input,
                fmt_bytes(size),
                fmt_bytes(n_peak),
                fmt_ratio(n_peak / size),
                fmt_bytes(p_peak),
                fmt_ratio(p_peak / size),
                fmt_bytes(n_rss),
                fmt_ratio(ratio(n_rss, size)),
                fmt_bytes(p_rss),
                fmt_ratio(ratio(p_rss, size)),
            ]
        )
    header = [
        "function",
        "input",
        "output size",
        "native peak",
        "/size",
        "pure peak",
        "/size",
        "native RSS+",
        "/size",
        "pure RSS+",
        "/size",
    ]
    return table(header, rows, right=set(range(2, 11)))


@dataclass
class Target:
    label: str
    value: float | None
    goal: str
    met: bool | None
    info: bool = False  # context for the line above, not a target
    relation: str = ""  # ">=" or "<=": the measured ratio against `bound`
    bound: float | None = None
    # With no value: "not run" (a case it needs was left out) or "unmeasured" (one ran, but a
    # time it needs could not be told from the empty loop's).
    missing: str = ""


def targets(cases: list[Case]) -> list[Target]:
    by_key = {c.key: c for c in cases}
    needed: list[tuple[str, str]] = []  # (key, impl) read since the last target was added

    def t(key: str, impl: str) -> float | None:
        needed.append((key, impl))
        c = by_key.get(key)
        return None if c is None else c.times.get(impl)

    def missing() -> str:
        if any(key in by_key and impl in by_key[key].unmeasured for key, impl in needed):
            return UNMEASURED
        return "not run" if any(key not in by_key for key, _ in needed) else ""

    out: list[Target] = []

    def add(target: Target) -> None:
        if target.value is None:
            target.missing = missing()
        needed.clear()
        out.append(target)

    def at_least(label: str, value: float | None, goal: float) -> None:
        met = None if value is None else value >= goal
        add(Target(label, value, f">= {goal:g}x", met, relation=">=", bound=goal))

    def at_most(label: str, value: float | None, goal: float) -> None:
        met = None if value is None else value <= goal
        add(Target(label, value, f"<= {goal:g}x", met, relation="<=", bound=goal))

    speedup = [
        ("inventory_csv healthy: pure / native", "inv.healthy.pos", 25),
        ("inventory_csv 10^5 rows: pure / native", "inv.rows.100000", 40),
        ("respond inventory, healthy: pure / native", "respond.inv.healthy", 10),
        ("respond inventory, fault: pure / native", "respond.inv.fault", 10),
        ("dmesg_xid two codes: pure / native", "xid.two", 8),
        ("apply_snapshot_overlay 8 snapshots: pure / native", "overlay.8", 1.8),
    ]
    for label, key, goal in speedup:
        at_least(label, ratio(t(key, "pure"), t(key, "native")), goal)

    near_floor = [
        ("filesystem_json by position: native / floor", "fs.pos", 1.10),
        ("filesystem_json by keyword: native / floor", "fs.kw", 1.10),
        ("_ok by position: native / floor", "ok.pos", 1.10),
        ("_ok by keyword: native / floor", "ok.kw", 1.10),
        ("dmesg_xid(None) by position: native / call floor", "xid.none.pos", 1.2),
        ("dmesg_xid(codes=None) by keyword: native / call floor", "xid.none.kw", 1.2),
        ("apply_snapshot_overlay 8 snapshots: native / floor", "overlay.8", 1.1),
        ("apply_snapshot_overlay 1,024 snapshots: native / floor", "overlay.1024", 1.1),
        ("apply_snapshot_overlay empty overlay: native / floor", "overlay.empty", 1.1),
    ]
    typed_floor = {
        "xid.none.pos": "xid.none.pos.typed",
        "xid.none.kw": "xid.none.kw.typed",
        "overlay.empty": "overlay.empty.typed",
    }
    for label, key, goal in near_floor:
        at_most(label, ratio(t(key, "native"), t(key, "floor")), goal)
        if key in typed_floor:
            # The builtin floor gets the interpreter's specialised call path for builtins; a
            # callable of its own type, like the module's functions, goes the generic way.
            typed = typed_floor[key]
            add(
                Target(
                    "  (the same against a no-op callable of its own type)",
                    ratio(t(typed, "native"), t(typed, "floor")),
                    "",
                    None,
                    info=True,
                )
            )
    for key, input_label, _, _ in RESPOND_INPUTS:
        label = f"respond {input_label}: native / (builder + dispatch floor)"
        at_most(label, ratio(t(f"respond.{key}", "native"), t(f"respond.{key}", "floor")), 1.25)

    def spread(prefix: str, impl: str) -> tuple[str, float | None]:
        per_row = {}
        for n in ROW_COUNTS[1:]:
            key = f"{prefix}.rows.{n}"
            value = t(key, impl)
            if value is not None:
                per_row[n] = value / n
            elif key in by_key:  # ran, unmeasured: no spread without it
                return "10^3..10^6", None
        span = f"{_power(min(per_row))}..{_power(max(per_row))}" if per_row else "10^3..10^6"
        value = max(per_row.values()) / min(per_row.values()) if len(per_row) > 1 else None
        return span, value

    for prefix, function in (("inv", "inventory_csv"), ("xid", "dmesg_xid")):
        span, value = spread(prefix, "native")
        at_most(f"{function} time per row {span}: slowest / fastest", value, 1.3)
        _, value = spread(prefix, "floor")
        label = "  (the output floor's own per-row spread over the same sizes)"
        add(Target(label, value, "", None, info=True))

    at_most(
        "inventory_csv 10^5 rows: native / output floor",
        ratio(t("inv.rows.100000", "native"), t("inv.rows.100000", "floor")),
        8,
    )
    for c in cases:
        if "native" in c.peaks:
            peak, size = c.peaks["native"]
            at_most(f"{c.label}: tracemalloc peak / output size", peak / size, 1.1)
    return out


def result_cell(item: Target) -> str:
    if item.info:
        return "info" if item.value is not None or not item.missing else f"info ({item.missing})"
    if item.met is None:
        return f"n/a ({item.missing or 'not run'})"
    return "met" if item.met else "MISSED"


def targets_table(items: list[Target]) -> str:
    rows = []
    for item in items:
        rows.append([item.label, fmt_ratio(item.value), item.goal, result_cell(item)])
    return table(["target", "measured", "goal", "result"], rows, right={1, 2})


def _git(*args: str) -> str | None:
    """Output of a git command in this checkout, None outside one."""
    try:
        done = subprocess.run(
            ["git", *args],
            cwd=os.path.dirname(os.path.abspath(__file__)),
            capture_output=True,
            text=True,
            check=False,
        )
    except OSError:
        return None
    return done.stdout.strip() if done.returncode == 0 else None


FORMAT = 3  # of the JSON report: 3 added the rows' "unmeasured" and "attempts", targets' "missing"


def json_report(
    cases: list[Case], items: list[Target], run: dict[str, object]
) -> dict[str, object]:
    """The table, the memory lines and the targets as plain data; times in ns, sizes in bytes."""
    rows = []
    for c in cases:
        native, pure_t, floor_t = (c.times.get(k) for k in ("native", "pure", "floor"))
        memory = None
        if c.peaks:
            memory = {
                "output_bytes": c.peaks["native"][1],
                "native_peak_bytes": c.peaks["native"][0],
                "pure_peak_bytes": c.peaks["pure"][0],
                "native_rss_growth_bytes": c.rss.get("native"),
                "pure_rss_growth_bytes": c.rss.get("pure"),
            }
        rows.append(
            {
                "key": c.key,
                "label": c.label,
                "function": c.function,
                "input": c.input,
                "native_ns": native,
                "pure_ns": pure_t,
                "floor_ns": floor_t,
                "floor_kind": c.floor_kind or None,
                "pure_over_native": ratio(pure_t, native),
                "native_over_floor": ratio(native, floor_t),
                "native_mad_ns": c.mads.get("native"),
                "pure_mad_ns": c.mads.get("pure"),
                "floor_mad_ns": c.mads.get("floor"),
                "loop_overhead_ns": c.overhead,
                "memory": memory,
                "unmeasured": list(c.unmeasured),
                "attempts": c.attempts,
            }
        )
    targets_out = []
    about = None
    for item in items:
        entry: dict[str, object] = {"label": item.label.strip(), "measured": item.value}
        if item.info:
            entry.update(info=True, about=about)
        else:
            about = item.label
            entry.update(relation=item.relation, bound=item.bound, met=item.met)
        entry["missing"] = item.missing or None
        targets_out.append(entry)
    return {"format": FORMAT, "run": run, "rows": rows, "targets": targets_out}


def pyperf_suite(cases: list[Case]) -> pyperf.BenchmarkSuite:
    """Every sample series of the run, for pyperf's own commands (stats, hist, compare_to)."""
    return pyperf.BenchmarkSuite([bench for c in cases for bench in c.runs.values()])


def spread(case: Case) -> float | None:
    """The widest MAD of the case's implementations, relative to that one's median sample."""
    values = [
        case.mads[name] / (case.runs[name].median() * 1e9)
        for name in ("native", "pure", "floor")
        if name in case.mads
    ]
    return max(values, default=None)


# A row whose samples spread wider than this (MAD / median) is named under the table: its ratios
# are less sure than the others'. 5% of MAD is about pyperf's "unstable" 10% of standard deviation
# for samples that are spread normally.
UNSTEADY = 0.05


def write_file(path: str, write: Callable[[TextIO], None]) -> None:
    """Write a report whole or not at all: into a new file beside ``path``, then renamed."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".bench-", suffix=".tmp")
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)  # as open() would make it, not mkstemp's 0600
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            write(out)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


# --------------------------------------------------------------------------------------------


MIN_SAMPLE_MS = 0.01  # every sample must take a time the clock can tell from none
MAX_SAMPLE_MS = 10_000.0  # 10 s: a full run of such samples takes hours already
MAX_REPEATS = 1_000


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    if value > MAX_REPEATS:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_REPEATS}, not {text}")
    return value


def _milliseconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number of milliseconds, not {text}")
    if value < MIN_SAMPLE_MS:
        raise argparse.ArgumentTypeError(f"must be at least {MIN_SAMPLE_MS:g} ms, not {text}")
    if value > MAX_SAMPLE_MS:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_SAMPLE_MS:g} ms, not {text}")
    return value


def _regex(text: str) -> re.Pattern[str]:
    try:
        return re.compile(text)
    except re.error as error:
        raise argparse.ArgumentTypeError(f"not a valid regular expression: {error}") from None


def select(cases: list[Case], pattern: re.Pattern[str]) -> list[Case]:
    """The cases whose key or label ``--filter``'s pattern finds, in their order."""
    return [c for c in cases if pattern.search(c.label) or pattern.search(c.key)]


def _check_writable(parser: argparse.ArgumentParser, option: str, path: str) -> None:
    """Refuse now, not after the run, a report that could not be written; nothing is created."""
    directory = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        parser.error(f"{option} {path}: is a directory")
    if not os.path.isdir(directory):
        parser.error(f"{option} {path}: there is no directory {directory}")
    if not os.access(directory, os.W_OK | os.X_OK):
        parser.error(f"{option} {path}: cannot create files in {directory}")


CANNOT_RUN = 3
EPILOG = f"""\
exit status: 0 when the run is done, whether or not the targets are met; 1 when the outputs of
the module and pure.py differ (nothing is timed); 2 for a bad argument, including a --filter
that matches no case; {CANNOT_RUN} when what the run needs cannot be imported (the module, pyperf,
the host's packages on PYTHONPATH, or for a timed run the floor extension: make bench installs
it); {INTERRUPTED} when interrupted (Ctrl-C). A report file is written only at the end of a run, whole.
"""


def _cannot_run(message: str) -> None:
    print(f"bench/run.py: {message}", file=sys.stderr)
    sys.exit(CANNOT_RUN)


def main(argv: list[str], *, sampler: Callable[[Impl], Callable[[int], int]] | None = None) -> None:
    """The command line; ``sampler`` replaces the timing of every statement (see measure)."""
    parser = argparse.ArgumentParser(
        prog="bench/run.py",
        description=__doc__.splitlines()[0],
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--quick", action="store_true", help="3 repeats, 5 ms samples, no 10^6")
    parser.add_argument(
        "--filter", metavar="REGEX", type=_regex, help="run only cases whose key or label matches"
    )
    parser.add_argument(
        "--list", action="store_true", help="list the cases (after --filter) and exit, untimed"
    )
    parser.add_argument(
        "--repeats",
        metavar="N",
        type=_count,
        help=f"samples per implementation, at most {MAX_REPEATS} (default 7, 3 with --quick)",
    )
    parser.add_argument(
        "--sample-ms",
        metavar="MS",
        type=_milliseconds,
        help=f"target length of one sample, {MIN_SAMPLE_MS:g} to {MAX_SAMPLE_MS:g}"
        " (default 25 ms, 5 ms with --quick)",
    )
    parser.add_argument(
        "--json", metavar="FILE", help="also write the rows and targets to FILE as JSON"
    )
    parser.add_argument(
        "--pyperf",
        metavar="FILE",
        help="also write every sample series to FILE in pyperf's format (python -m pyperf ...)",
    )
    parser.add_argument("--rss-probe", nargs=2, metavar=("CASE", "IMPL"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if IMPORT_ERROR is not None:
        _cannot_run(
            f"cannot import {IMPORT_ERROR.name or 'a module it needs'} ({IMPORT_ERROR});"
            " run it as make bench does: the module and pyperf installed, PYTHONPATH=host"
        )
    if args.rss_probe:
        rss_probe(*args.rss_probe)
        return

    started = datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")
    reports = [
        (opt, path) for opt, path in (("--json", args.json), ("--pyperf", args.pyperf)) if path
    ]
    for option, path in reports:
        _check_writable(parser, option, path)
    if args.json and args.pyperf and os.path.abspath(args.json) == os.path.abspath(args.pyperf):
        parser.error("--json and --pyperf name the same file")
    repeats = args.repeats or (3 if args.quick else 7)
    target_ns = (args.sample_ms or (5.0 if args.quick else 25.0)) * 1e6
    if synthetic_floor is None and not args.list:
        _cannot_run(NO_FLOOR.removeprefix("bench: "))
    cases = build_cases(args.quick, with_floor=synthetic_floor is not None)
    if args.filter:
        cases = select(cases, args.filter)
        if not cases:
            parser.error(f"--filter {args.filter.pattern!r} matches no case (--list shows them)")
    if args.list:
        width = max(len(c.key) for c in cases)
        for c in cases:
            print(f"{c.key:<{width}}  {c.label}")
        return

    check(cases)
    metadata = machine_metadata()
    # Carried by every pyperf series, so that a file tells how it was made.
    run_metadata = {
        **metadata,
        "bench_kind": "quick" if args.quick else "full",
        "bench_repeats": repeats,
        "bench_sample_ms": target_ns / 1e6,
    }
    progress = sys.stderr.isatty()  # redirected, the rewritten line would only pile up
    for i, case in enumerate(cases, 1):
        line = f"  [{i}/{len(cases)}] {case.label}"
        if progress:
            print(line, end="\r", file=sys.stderr, flush=True)
        measure(case, repeats, target_ns, run_metadata, sampler=sampler)
        if case.memory:
            measure_memory(case)
        if progress:
            print(" " * len(line), end="\r", file=sys.stderr, flush=True)

    overheads = [c.overhead for c in cases]
    spreads = {c.label: spread(c) for c in cases}
    widest = max(spreads, key=lambda label: spreads[label] or 0.0)
    python = f"{platform.python_implementation()} {platform.python_version()}"
    print(f"quorvane.injection.synthetic benchmarks ({'quick' if args.quick else 'full'} run)")
    print(f"  module:  {synthetic.__file__}")
    print(f"  python:  {python} on {platform.machine()}, {os.cpu_count()} CPUs")
    print(
        f"  timing:  median of {repeats} interleaved samples of ~{target_ns / 1e6:g} ms per"
        " implementation, gc off while sampling"
    )
    print(
        f"           empty-loop cost {min(overheads):.1f}..{max(overheads):.1f} ns per iteration,"
        " measured per case and subtracted"
    )
    print(
        f"  spread:  MAD / median of the samples up to {100 * (spreads[widest] or 0):.1f}%"
        f" ({widest})"
    )
    print(f"  load:    {metadata.get('load_avg_1min', '?')} (1-minute average at the start)")
    print(f"  checked: {len(cases)} inputs give identical output from the module and pure.py")
    print()
    print(main_table(cases))
    unsteady = [label for label, value in spreads.items() if value is not None and value > UNSTEADY]
    if unsteady:
        print()
        print(
            f"Samples spread by more than {100 * UNSTEADY:g}% of their median (MAD) in"
            f" {len(unsteady)} row(s); their ratios are less sure:"
        )
        for label in unsteady:
            print(f"  {label}: {100 * (spreads[label] or 0):.1f}%")
    unmeasured = [c for c in cases if c.unmeasured]
    if unmeasured:
        print()
        print(
            f"Times that {MAX_ATTEMPTS} attempts could not tell from the empty loop's (at or below"
            " the clock's resolution per call or the samples' spread), shown as unmeasured:"
        )
        for c in unmeasured:
            print(f"  {c.label}: {', '.join(c.unmeasured)}")
    if any(c.peaks for c in cases):
        print()
        print("Peak memory of one call (tracemalloc sees the interpreter's allocators only;")
        print("RSS+ is the growth of the resident set's high-water mark in a fresh process)")
        print(memory_table(cases))
    items = targets(cases)
    print()
    print("Targets (reported only; a missed target does not fail the run)")
    print(targets_table(items))
    if args.json:
        changes = _git("status", "--porcelain", "--untracked-files=no")
        run = {
            "kind": "quick" if args.quick else "full",
            "filter": args.filter.pattern if args.filter else None,
            "repeats": repeats,
            "sample_ms": target_ns / 1e6,
            "module": synthetic.__file__,
            "python": python,
            "machine": platform.machine(),
            "cpus": os.cpu_count(),
            "commit": _git("rev-parse", "HEAD"),
            "uncommitted_changes": None if changes is None else changes != "",
            "started": started,
            "metadata": metadata,
        }
        document = json_report(cases, items, run)

        def dump(out: TextIO) -> None:
            json.dump(document, out, indent=1)
            out.write("\n")

        write_file(args.json, dump)
        print(f"\nwritten to {args.json}")
    if args.pyperf:
        suite = pyperf_suite(cases)
        write_file(args.pyperf, lambda out: suite.dump(out, compact=False))
        print(f"\nwritten to {args.pyperf} (python -m pyperf stats {args.pyperf})")


if __name__ == "__main__":
    main(sys.argv[1:])
