"""No call leaks memory or references, on its success paths and on its error paths.

Each case is called many times in a loop. Afterwards the memory traced by tracemalloc has not
grown (one leaked object per call would add tens of bytes per call) and the reference counts of
the arguments, of HEALTHY and its values, of the probe constants, of the host objects the module
uses and of the function objects are what they were.
"""

from __future__ import annotations

import collections
import gc
import importlib
import itertools
import json
import sys
import tracemalloc

import pytest
from quorvane.provision.environment import CommandResult
from support import (
    DMESG,
    FILESYSTEM,
    INVENTORY,
    Boom,
    ConversionRaises,
    KeysMapping,
    Text,
    run_child,
)

from quorvane.injection import synthetic as s

CALLS = 20_000
WARMUP = 500
# Growth allowed over CALLS calls: far below one leaked object per call (16 bytes at least).
SLACK_BYTES = 16 * 1024
REIMPORTS = 1000

pytestmark = pytest.mark.loops


def text(value):
    """A str made at run time, so that its reference count is a real one (not immortal)."""
    return "".join(list(value))


def raise_boom(*args, **kwargs):
    raise Boom


# The arguments are made once, so that their reference counts can be watched.
NAME = text("NVIDIA H100 80GB HBM3")
LATIN = text("Tésla ° ü")
ASTRAL = text("GPU \U0001f680")
DRIVER = text("550.90.07")
TEMPERATURE = float(text("35.5"))
HUGE = 10**40
CODES = [79, 48, HUGE, text(" 13 "), 79.9, True]
BAD_CODES = [79, 48, text("x")]
FS_COMMAND = text(FILESYSTEM)
SUBCLASS = Text("x")
FAULT = {"gpu_count": text("6"), "gpu_count_delta": -1, "gpu_name": LATIN, "xid_codes": CODES}
SNAPSHOTS = [{"temperature_c": TEMPERATURE, "gpu_lost": False}, {"ecc": [1, 2]}] * 4
MIXED = [KeysMapping({"a": NAME}), [("b", DRIVER)], collections.OrderedDict(c=1)]
OVERLAY = {"gpu_lost": True, "throttle_reasons": [text("hw_slowdown")]}
WITH_NONE = [{"a": 1}, {"b": 2}, None]


def case(fn, *args, raises=None, watch=(), **kwargs):
    """One call of fn; `args` items that are callables marked fresh() are rebuilt per call."""
    return {"fn": fn, "args": args, "kwargs": kwargs, "raises": raises, "watch": watch}


class fresh:  # noqa: N801 - reads as a marker in the table
    def __init__(self, make):
        self.make = make


def generator_codes():
    return (code for code in (79, 48, 31))


def failing_codes():
    yield 79
    raise Boom


CASES = {
    "ok": case(s._ok, NAME),
    "ok-keyword": case(s._ok, stdout=NAME),
    "ok-none": case(s._ok, None, raises=TypeError),
    "ok-subclass-note": case(s._ok, SUBCLASS, raises=TypeError),
    "ok-no-arguments": case(s._ok, raises=TypeError),
    "ok-unexpected-keyword": case(s._ok, NAME, extra=NAME, raises=TypeError),
    "ok-duplicate-keyword": case(s._ok, NAME, stdout=NAME, raises=TypeError),
    "ok-classic-call": case(type(s._ok).__call__, s._ok, stdout=NAME),
    "inventory": case(s.inventory_csv, 8, NAME, TEMPERATURE, DRIVER),
    "inventory-keywords": case(
        s.inventory_csv, driver=DRIVER, temperature_c=35, gpu_name=NAME, gpu_count=3
    ),
    "inventory-wide": case(s.inventory_csv, 300, LATIN, 1e20, ASTRAL),
    "inventory-float-count": case(s.inventory_csv, 7.9, NAME, float("nan"), DRIVER),
    "inventory-too-long": case(s.inventory_csv, HUGE, NAME, 1.0, DRIVER, raises=OverflowError),
    "inventory-none": case(s.inventory_csv, None, NAME, 1.0, DRIVER, raises=TypeError),
    "inventory-bad-index": case(
        s.inventory_csv, ConversionRaises("count"), NAME, 1.0, DRIVER, raises=LookupError
    ),
    "inventory-bad-temperature": case(s.inventory_csv, 8, NAME, NAME, DRIVER, raises=TypeError),
    "inventory-name-subclass": case(s.inventory_csv, 8, SUBCLASS, 1.0, DRIVER, raises=TypeError),
    "xid-list": case(s.dmesg_xid, CODES),
    "xid-generator": case(s.dmesg_xid, fresh(generator_codes)),
    "xid-str": case(s.dmesg_xid, codes=DRIVER.replace(".", "")),
    "xid-empty": case(s.dmesg_xid, ()),
    "xid-bad-item": case(s.dmesg_xid, BAD_CODES, raises=ValueError),
    "xid-iteration-fails": case(s.dmesg_xid, fresh(failing_codes), raises=Boom),
    "xid-not-iterable": case(s.dmesg_xid, 5, raises=TypeError),
    "fs": case(s.filesystem_json, 600.0, 70.0),
    "fs-ints": case(s.filesystem_json, disk_free_pct=0, disk_free_gb=HUGE // 10**30),
    "fs-text": case(s.filesystem_json, NAME, 70.0, raises=TypeError),
    "respond-inventory": case(s.respond, INVENTORY, {}),
    "respond-fault": case(s.respond, INVENTORY, FAULT),
    "respond-dmesg": case(s.respond, DMESG, FAULT),
    "respond-filesystem": case(s.respond, FS_COMMAND, FAULT),
    "respond-other": case(s.respond, command=NAME, params=FAULT),
    "respond-delta-none": case(s.respond, INVENTORY, {"gpu_count_delta": None}, raises=TypeError),
    "respond-name-not-str": case(s.respond, INVENTORY, {"gpu_name": 5}, raises=TypeError),
    "respond-bad-xid": case(s.respond, DMESG, {"xid_codes": BAD_CODES}, raises=ValueError),
    "respond-params-subclass": case(
        s.respond, NAME, collections.OrderedDict(FAULT), raises=TypeError
    ),
    "overlay": case(s.apply_snapshot_overlay, SNAPSHOTS, OVERLAY),
    "overlay-mapping-and-pairs": case(s.apply_snapshot_overlay, MIXED, OVERLAY),
    "overlay-empty": case(s.apply_snapshot_overlay, SNAPSHOTS, {}),
    "overlay-none-snapshot": case(s.apply_snapshot_overlay, WITH_NONE, OVERLAY, raises=TypeError),
    "overlay-tuple": case(s.apply_snapshot_overlay, (), OVERLAY, raises=TypeError),
}

# Paths that need module names rebound; the test rebinds them for the case and puts them back.
REBOUND = {
    "ok-constructor-raises": (
        {"CommandResult": raise_boom},
        case(s._ok, NAME, raises=Boom),
    ),
    "fs-dumps-returns-subclass": (
        {"json": type("J", (), {"dumps": staticmethod(lambda d, **k: Text(json.dumps(d)))})},
        case(s.filesystem_json, 1.0, 2.0, raises=TypeError),
    ),
    "fs-dumps-raises": (
        {"json": type("J", (), {"dumps": staticmethod(raise_boom)})},
        case(s.filesystem_json, 1.0, 2.0, raises=Boom),
    ),
    "respond-no-ok": ({"_ok": None}, case(s.respond, INVENTORY, FAULT, raises=TypeError)),
    "respond-healthy-mapping": (
        {"HEALTHY": KeysMapping(dict(s.HEALTHY))},  # read by keys() and item reads
        case(s.respond, DMESG, FAULT),
    ),
    "respond-healthy-missing": ({"HEALTHY": {}}, case(s.respond, DMESG, {}, raises=KeyError)),
}


def caller(spec):
    fn, args, kwargs, raises = spec["fn"], spec["args"], spec["kwargs"], spec["raises"]
    if any(isinstance(a, fresh) for a in args):
        makers = [a.make if isinstance(a, fresh) else (lambda a=a: a) for a in args]

        def arguments():
            return [make() for make in makers]
    else:

        def arguments():
            return args

    def call():
        try:
            fn(*arguments(), **kwargs)
        except Exception as exc:
            if raises is None or not isinstance(exc, raises):
                raise
            return
        if raises is not None:
            raise AssertionError(f"{raises.__name__} was not raised")

    return call


def watched_objects(spec):
    healthy = s.HEALTHY
    objects = [healthy, *(healthy.values() if isinstance(healthy, dict) else ())]
    objects += [s.json, s.CommandResult, CommandResult, json]
    objects += [s.INVENTORY_PROBE, s.DMESG_XID_PROBE, s.FILESYSTEM_PROBE]
    objects += [s._ok, s.inventory_csv, s.dmesg_xid, s.filesystem_json, s.respond]
    objects += [s.apply_snapshot_overlay, spec["fn"]]
    for value in [*spec["args"], *spec["kwargs"].values()]:
        objects.append(value)
        if isinstance(value, (list, tuple)):
            objects += value
        if isinstance(value, dict):
            objects += [*value.keys(), *value.values()]
    return list({id(o): o for o in objects}.values())


def settle():
    """Drops what the interpreter holds on to between calls: garbage and the type attribute
    cache, which keeps a reference to every attribute name it has seen (a name made at run time
    for a method call is a new str at every call)."""
    sys._clear_type_cache()
    gc.collect()


def assert_no_growth(spec):
    call = caller(spec)
    objects = watched_objects(spec)
    for _ in range(WARMUP):
        call()
    settle()
    counts = [sys.getrefcount(o) for o in objects]
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            call()
        settle()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(CALLS):
            call()
        settle()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    now = [sys.getrefcount(o) for o in objects]  # counted the same way as before the loop
    leaked = [
        (o if isinstance(o, (str, int, float, type)) else type(o).__name__, after - then)
        for o, then, after in zip(objects, counts, now, strict=True)
        if after != then
    ]
    assert not leaked, f"reference counts changed over {CALLS} calls: {leaked}"
    assert grown < SLACK_BYTES, f"traced memory grew by {grown} bytes over {CALLS} calls"


@pytest.mark.parametrize("name", list(CASES))
def test_calls_leak_nothing(name):
    assert_no_growth(CASES[name])


@pytest.mark.parametrize("name", list(REBOUND))
def test_calls_with_rebound_names_leak_nothing(name, namespace):
    names, spec = REBOUND[name]
    for attribute, value in names.items():
        namespace[attribute] = value
    assert_no_growth(spec)


def test_timestamps_past_a_million_leak_nothing():
    """Past line offset 987,654 each timestamp is written by the interpreter's float formatter,
    into a buffer of its own: a few calls of a thousand such lines each (too long a call for
    the loop above)."""

    def call():
        s.dmesg_xid(itertools.repeat(79, 987_655 + 1_000))

    call()
    settle()
    tracemalloc.start()
    try:
        call()
        settle()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(4):
            call()
        settle()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < SLACK_BYTES, f"traced memory grew by {grown} bytes over 4 calls"


def test_importing_again_leaks_nothing():
    """The host may drop the module from sys.modules and import it again; it gets the same
    module object back, and no import may leave a block behind. (The import machinery sets a new
    __spec__ each time: the namespace fixture puts the old one back.)"""
    name = s.__name__

    def import_again(times):
        for _ in range(times):
            del sys.modules[name]
            assert importlib.import_module(name) is s

    try:
        import_again(20)
        settle()
        tracemalloc.start()
        try:
            import_again(20)
            settle()
            before = len(tracemalloc.take_snapshot().traces)
            import_again(REIMPORTS)
            settle()
            after = len(tracemalloc.take_snapshot().traces)
        finally:
            tracemalloc.stop()
    finally:
        sys.modules[name] = s
    # Blocks are counted, not bytes: a lost buffer of the module object may be zero bytes long.
    assert after - before < REIMPORTS // 10, f"{after - before} blocks left by {REIMPORTS} imports"


# --- a freed function -------------------------------------------------------------------------


def test_a_freed_function_gives_back_its_references(tmp_path):
    """The host may delete a function from the namespace; nothing else holds it, and freeing it
    releases the references it held to its type, to the namespace and to its annotations."""
    assert run_child("freed_functions_release_their_references", cwd=tmp_path) == {
        "type": 2,
        "namespace": 2,
        "annotations of _ok": 1,
        "annotations of dmesg_xid": 1,
    }
