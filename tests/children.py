"""The code the tests run in a child process: each child is a function here, its result
JSON-encodable. A test starts one with support.run_child("name", *args), which runs this file as
a script; a case that could take the interpreter down (a crash, a hang, unbounded memory) then
takes only the child with it.

Run as `python children.py REPR`, where REPR is the repr of (name, args, stack_kib): the child
`name(*args)` runs in the main thread, and when stack_kib is not None once more in a thread with
a stack of that many KiB (each thread's stack is its own, whichever ran deep calls first); the
last run's result is printed as the last line of output.

Nothing here imports the module at import time: a child that blocks an import first imports it
itself, and the others take it from `synthetic()`.
"""

from __future__ import annotations

import ast
import functools
import gc
import importlib
import itertools
import json
import operator
import os
import resource
import signal
import sys
import threading
import time
import types


def synthetic():
    from quorvane.injection import synthetic as s

    return s


def limit_address_space(extra: int) -> None:
    """Limits the address space to `extra` bytes beyond what the process holds now: relative, so
    that the limit also holds under a sanitizer's large reservations."""
    with open("/proc/self/status") as status:
        vm = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.RLIM_INFINITY))


def healthy() -> list:
    """One healthy call of each function: compared before and after a hostile case, it shows
    that the module still works."""
    s = synthetic()
    return [
        s._ok("x").stdout,
        s.inventory_csv(2, "n", 35.0, "d").count("\n"),
        s.respond("nvidia-smi --query-gpu=index,name,temperature.gpu", {}).stdout.count("\n"),
        s.dmesg_xid([79, 48]).count("\n"),
        s.apply_snapshot_overlay([{"a": 1}], {"b": 2}),
        json.loads(s.filesystem_json(1.0, 2.0))["disk_free_pct"],
    ]


# --- call cycles that never pass a Python frame ------------------------------------------------


def rebinding_cycles(cases: list[dict], name: str, command: str, call: tuple) -> list:
    """Binds `name` as each of `cases` says (tests/test_hostile.py, cycle_cases) and makes the
    probing call `call`: ("respond", command) or ("direct", function, args)."""
    s = synthetic()
    healthy_answer = healthy()
    limit_address_space(1 << 30)
    saved = dict(vars(s))
    results = []
    for case in cases:
        params = {"gpu_name": command}

        def value(desc, params=params):
            return params if desc[0] == "params" else desc[1]

        for key, desc in case["settings"].items():
            params[key] = value(desc)
        function = saved[case["function"]]
        if case["carrier"] == "direct":
            bound = function
        elif case["carrier"] == "leading":
            bound = functools.partial(function, *[value(d) for _, d in case["bound"]])
        else:
            bound = functools.partial(function, **{p: value(d) for p, d in case["bound"]})
        for attr in reversed(case["path"]):
            bound = types.SimpleNamespace(**{attr: bound})
        vars(s)[name] = bound
        try:
            if call[0] == "respond":
                saved["respond"](call[1], params)
            else:
                saved[call[1]](*call[2])
        except RecursionError:
            outcome = "RecursionError"
        except (SystemError, MemoryError) as e:
            outcome = "not ordinary: " + type(e).__name__
        except Exception as e:
            outcome = type(e).__name__
        else:
            outcome = "returned"
        vars(s).clear()
        vars(s).update(saved)
        results.append([outcome, healthy() == healthy_answer])
    return results


def snapshot_keys_reenter_the_overlay() -> list:
    s = synthetic()
    healthy_answer = healthy()

    class Snapshot:
        pass

    snap = Snapshot()
    snap.keys = functools.partial(s.apply_snapshot_overlay, [snap], {"gpu_lost": True})
    try:
        s.apply_snapshot_overlay([snap], {"gpu_lost": True})
    except RecursionError as e:
        outcome = ["RecursionError", str(e)]
    else:
        outcome = ["returned"]
    return [outcome, healthy() == healthy_answer]


def conversion_cycle(function: str, args: tuple, index: int, hook: str, on_item: bool) -> list:
    """`function(*args)` whose argument `index` (or its one item, `on_item`) answers `hook` (a
    conversion, or a snapshot's keys) with the same call again."""
    s = synthetic()
    healthy_answer = healthy()

    class Hooked:
        pass

    args = list(args)
    hooked = Hooked()
    args[index] = [hooked] if on_item else hooked
    setattr(Hooked, hook, staticmethod(functools.partial(getattr(s, function), *args)))
    try:
        getattr(s, function)(*args)
    except RecursionError as e:
        outcome = "RecursionError: " + str(e)
    except Exception as e:
        outcome = "other: " + repr(e)
    else:
        outcome = "returned"
    return [outcome, healthy() == healthy_answer]


# --- arguments dropped while the call runs ----------------------------------------------------

# functools.partial passes its own argument tuple's items as the call's argument array; its
# __setstate__ replaces that tuple, freeing the array and (held nowhere else) the arguments.
# Each child makes `call`, a partial whose arguments only it holds, and one of the arguments'
# (or HEALTHY's) own code replaces the partial's state while the call runs.


def drop(call):
    call.__setstate__((synthetic().dmesg_xid, (), None, None))


def dropping_baseline(call_of):
    """A HEALTHY whose keys() drops the arguments of the partial `call_of()`, which runs
    respond (and, with respond out of the namespace, drops respond itself)."""
    s = synthetic()

    class Baseline:
        def __init__(self, data):
            self.data = data

        def keys(self):
            drop(call_of())
            return self.data.keys()

        def __getitem__(self, key):
            return self.data[key]

    s.HEALTHY = Baseline(dict(s.HEALTHY))


def dropped_by_a_snapshots_keys():
    s = synthetic()

    class Snapshot:
        def keys(self):
            drop(call)
            return ["temperature_c"]

        def __getitem__(self, key):
            return 35.0

    call = functools.partial(s.apply_snapshot_overlay, [Snapshot(), {"a": 1}], {"gpu_lost": True})
    return call()


def dropped_by_a_baseline_mappings_keys():
    s = synthetic()
    dropping_baseline(lambda: call)
    call = functools.partial(s.respond, " ".join(["df", "disk_free_pct"]), {"disk_free_gb": 12.0})
    return json.loads(call().stdout)


def dropped_the_function_object_itself():
    s = synthetic()
    dropping_baseline(lambda: call)
    call = functools.partial(vars(s).pop("respond"), " ".join(["df", "disk_free_pct"]), {})
    return json.loads(call().stdout)["disk_free_gb"]


def dropped_by_the_codes_truth_test():
    s = synthetic()

    class Codes(list):
        def __bool__(self):
            drop(call)
            return True

    call = functools.partial(s.dmesg_xid, Codes([79, 48]))
    return call().count("Xid")


def dropped_by_the_counts_conversion():
    s = synthetic()

    class Count:
        def __index__(self):
            drop(call)
            return 2

        __int__ = __index__

    # Texts made at run time: constants would be held by the code object too.
    call = functools.partial(
        s.inventory_csv, Count(), "".join(["g"] * 30), 35.0, "".join(["d"] * 30)
    )
    return call().splitlines()[1]


def dropped_by_the_first_reals_conversion():
    s = synthetic()

    class Real:
        def __float__(self):
            drop(call)
            return 1.5

    class Later:
        def __float__(self):
            return 2.5

    call = functools.partial(s.filesystem_json, Real(), Later())
    return json.loads(call())["disk_free_pct"]


def dropped_mid_call(child: str):
    result = globals()[child]()
    gc.collect()
    return result


# --- signals during long loops ------------------------------------------------------------------


class Alarm(Exception):
    pass


def alarm_raised_in_the_call(call) -> tuple[str, object]:
    """`call()` with a handler that raises armed 5 ms before it starts: what the call did
    ("returned" or the exception's name) and what it returned."""

    def alarm(signum, frame):
        raise Alarm

    signal.signal(signal.SIGALRM, alarm)
    result = None
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    try:
        result = call()
    except BaseException as e:
        outcome = type(e).__name__
    else:
        outcome = "returned"
    signal.setitimer(signal.ITIMER_REAL, 0)
    return outcome, result


# Loops implemented in C that never end on their own.
ENDLESS = {
    "dmesg_xid(itertools.repeat(79))": lambda s: s.dmesg_xid(itertools.repeat(79)),
    "dmesg_xid(itertools.count())": lambda s: s.dmesg_xid(itertools.count()),
    "respond with endless xid_codes": lambda s: s.respond(
        "dmesg | grep 'NVRM: Xid'", {"xid_codes": itertools.repeat(13)}
    ),
}


def endless_loop_interrupted(label: str) -> list:
    limit_address_space(3 << 30)
    s = synthetic()
    started = time.monotonic()
    outcome, result = alarm_raised_in_the_call(lambda: ENDLESS[label](s))
    return [outcome, result is None, time.monotonic() - started]


# Loops whose length the caller sets. Each row makes its input (in the child, before the timer
# starts) and returns the call, which runs twice: under a ticking timer, then under one that
# raises.


def overlay_of_many_snapshots(s):
    snapshots = [{}] * 1_500_000
    return lambda: s.apply_snapshot_overlay(snapshots, {"t": 1})


def xid_of_many_codes(s):
    codes = [79] * 3_000_000
    return lambda: s.dmesg_xid(codes)


def xid_of_many_codes_the_first_failing(s):
    # Sizing a list runs no Python code; its first item then fails at once.
    codes = [None] + [79] * 30_000_000
    return lambda: s.dmesg_xid(codes)


LONG_LOOPS = {
    "inventory_csv rows": lambda s: lambda: s.inventory_csv(6_000_000, "", 35.0, ""),
    "inventory_csv rows, 2-byte name": lambda s: (
        lambda: s.inventory_csv(4_000_000, "\u20ac", 35.0, "")
    ),
    "inventory_csv rows, 4-byte driver": lambda s: (
        lambda: s.inventory_csv(3_000_000, "", 35.0, "\U0001f600")
    ),
    "respond inventory rows": lambda s: (
        lambda: s.respond(
            "--query-gpu=index,name,temperature.gpu",
            {"gpu_count": 6_000_000, "gpu_name": "", "driver": ""},
        )
    ),
    "apply_snapshot_overlay snapshots": overlay_of_many_snapshots,
    "dmesg_xid list": xid_of_many_codes,
    "dmesg_xid list sizing": xid_of_many_codes_the_first_failing,
}


def long_loop_lets_signals_in(label: str) -> list:
    """A handler that returns runs wherever the loop lets it in: with the timer ticking every
    millisecond, a loop that looks for signals runs it at every tick of a call lasting a good
    part of a second; one that does not runs it once or twice, after the call. Then a handler
    that raises ends the call."""
    s = synthetic()
    healthy_answer = healthy()
    limit_address_space(3 << 30)
    call = LONG_LOOPS[label](s)
    ticks = 0

    def count(signum, frame):
        nonlocal ticks
        ticks += 1

    signal.signal(signal.SIGALRM, count)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        call()
    except Exception:
        pass
    signal.setitimer(signal.ITIMER_REAL, 0)
    during = ticks
    outcome, result = alarm_raised_in_the_call(call)
    return [during, outcome, result is None, healthy() == healthy_answer]


# --- memory only for what was converted ---------------------------------------------------------

ITEMS = {
    # 30 million items that each fail: room for the list and the interpreter, far from room for
    # 30 million lines or snapshots.
    "first-fails": lambda: [None] * 30_000_000,
    # Item 101 of 15 million fails; room for the whole text of 15 million lines would take
    # 1.2 GB.
    "late-fails": lambda: [79] * 100 + [None] + [79] * 15_000_000,
}

SIZED_CALLS = {
    "dmesg_xid": lambda s, items: s.dmesg_xid(items),
    "dmesg_xid-tuple": lambda s, items: s.dmesg_xid(tuple(items)),
    "respond": lambda s, items: s.respond("dmesg | grep 'NVRM: Xid'", {"xid_codes": items}),
    "apply_snapshot_overlay": lambda s, items: s.apply_snapshot_overlay(items, {"a": 1}),
    "apply_snapshot_overlay-late": lambda s, items: s.apply_snapshot_overlay(
        [{}] * 100 + [None] + [{}] * 15_000_000, {"a": 1}
    ),
}


def items_error_before_sizing(items: str, call: str, extra: int) -> list | None:
    made = ITEMS[items]()
    s = synthetic()
    limit_address_space(extra)
    try:
        SIZED_CALLS[call](s, made)
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return None


# --- a function cleared by the garbage collector --------------------------------------------------


def cleared_function_answers() -> dict:
    """The type's own clear slot called on two functions, as the collector calls it; then every
    attribute, slot and call of them."""
    import copy
    import ctypes
    import inspect
    import pickle

    s = synthetic()
    api = ctypes.PyDLL(ctypes.pythonapi._name)
    api.PyType_GetSlot.restype = ctypes.c_void_p
    api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
    py_tp_clear = 51
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
        api.PyType_GetSlot(type(s._ok), py_tp_clear)
    )
    answers = {}

    def probe(label, f):
        try:
            answers[label] = repr(f())
        except Exception as e:
            answers[label] = type(e).__name__

    for fn in (s._ok, s.dmesg_xid):
        clear(fn)
        name = fn.__name__
        for attr in (
            "__name__",
            "__qualname__",
            "__module__",
            "__doc__",
            "__annotations__",
            "__globals__",
            "__text_signature__",
        ):
            probe(f"{name}.{attr}", lambda fn=fn, attr=attr: getattr(fn, attr))
        probe(f"{name} repr", lambda fn=fn: repr(fn))
        probe(f"{name} signature", lambda fn=fn: str(inspect.signature(fn)))
        probe(f"{name} __reduce__", fn.__reduce__)
        probe(f"{name} copy", lambda fn=fn: copy.copy(fn) is fn)
        probe(f"{name} pickle", lambda fn=fn: pickle.loads(pickle.dumps(fn)) is fn)
    probe("_ok call", lambda: s._ok("x"))
    probe("dmesg_xid call", lambda: s.dmesg_xid([79]).count("Xid"))
    # By keyword: the binding matches keyword names against the parameter names.
    probe("_ok keyword call", lambda: s._ok(stdout="x"))
    probe("dmesg_xid keyword call", lambda: s.dmesg_xid(codes=[79]).count("Xid"))
    probe("dmesg_xid wrong keyword", lambda: s.dmesg_xid(code=[79]))
    return answers


# --- imports the host has blocked ----------------------------------------------------------------


def blocked_import(blocked: str) -> list:
    """The module imported while `blocked` is None in sys.modules, then again once it is not."""
    name = "quorvane.injection.synthetic"
    saved = sys.modules.get(blocked)
    sys.modules[blocked] = None
    try:
        module = importlib.import_module(name)
    except BaseException as e:
        first = [type(e).__name__, str(e)]
    else:
        first = ["imported", repr(vars(module).get("json"))]
    left = name in sys.modules
    del sys.modules[blocked]
    if saved is not None:
        sys.modules[blocked] = saved
    s = synthetic()
    retry = s.json is json and s.respond("echo", {}) is None
    return [first, left, retry]


# --- the module surface in a fresh interpreter (tests/test_surface.py) ------------------------


def namespace_keys() -> list:
    return list(vars(synthetic()))


def instantiate_the_function_type() -> list:
    """A function made by calling its type would have no record: its repr and its call would
    read through a null pointer. Each way of making one: what it raised, or that it made one."""
    function_type = type(synthetic()._ok)
    out = []
    for make in (lambda: function_type(), lambda: object.__new__(function_type)):
        try:
            made = make()
        except BaseException as e:
            out.append([type(e).__name__, str(e)])
        else:
            out.append(["made", type(made).__name__])
    return out


def failing_import_with_its_own_loader(origin, n):
    """One import with every allocation from the n-th on failing, through a loader of its own
    (which the namespace holds as __loader__): a weak reference to the loader, and whether the
    import succeeded."""
    import _imp
    import _testcapi
    import importlib.machinery
    import importlib.util
    import weakref

    sys._getframe()  # see import_attempt: a handler offset made before the failures
    loader = importlib.machinery.ExtensionFileLoader(MODULE_NAME, origin)
    spec = importlib.util.spec_from_loader(MODULE_NAME, loader, origin=origin)
    ref = weakref.ref(loader)
    _testcapi.set_nomemory(n, 0)
    try:
        _imp.exec_dynamic(_imp.create_dynamic(spec))
    except MemoryError:
        _testcapi.remove_mem_hooks()
        return ref, False
    _testcapi.remove_mem_hooks()
    return ref, True


def failed_imports_leave_no_namespace() -> list:
    """Imports failing from their n-th allocation on, n = 0, 1, ... until one succeeds: how many
    failed, how many of them left functions for the collector, which failed attempts' loaders are
    still alive after a collection, and how many functions are alive at the end."""
    origin = import_before_a_failing_allocation().origin

    def functions_alive():
        return sum(type(o).__name__ == "synthetic_function" for o in gc.get_objects())

    gc.disable()
    failed, cycles = [], 0
    for n in range(5000):
        ref, imported = failing_import_with_its_own_loader(origin, n)
        if imported:
            break
        failed.append(ref)
        cycles += functions_alive() > 0
        gc.collect()
    gc.enable()
    gc.collect()
    left = [n for n, ref in enumerate(failed) if ref() is not None]
    return [len(failed), cycles, left, functions_alive()]


def many_reimports() -> list:
    """2000 re-imports: the growth of the allocated block count, whether a re-imported module
    had no state, and whether the module still works."""
    import ctypes

    s = synthetic()
    api = ctypes.PyDLL(ctypes.pythonapi._name)
    api.PyModule_GetState.restype = ctypes.c_void_p
    api.PyModule_GetState.argtypes = [ctypes.py_object]

    def reimport():
        del sys.modules[MODULE_NAME]
        assert importlib.import_module(MODULE_NAME) is s

    for _ in range(100):
        reimport()
    gc.collect()
    before = sys.getallocatedblocks()
    a_state_missing = False
    for _ in range(2000):
        reimport()
        a_state_missing = a_state_missing or api.PyModule_GetState(s) is None
    gc.collect()
    after = sys.getallocatedblocks()
    works = s.respond("x disk_free_pct", {}).stdout.startswith('{"disk_free_gb"')
    return [after - before, a_state_missing, works]


def second_module_object() -> dict:
    import importlib.util

    out = {}
    spec = importlib.util.find_spec(MODULE_NAME)
    a = importlib.util.module_from_spec(spec)
    b = importlib.util.module_from_spec(spec)
    out["distinct"] = a is not b
    out["registered_before_exec"] = MODULE_NAME in sys.modules
    spec.loader.exec_module(a)
    out["registered_by_exec"] = sys.modules.get(MODULE_NAME) is a
    try:
        spec.loader.exec_module(b)
        out["second"] = None
    except BaseException as e:
        out["second"] = [type(e).__name__, str(e)]
    out["b_names"] = [k for k in vars(b) if not k.startswith("__")]
    spec.loader.exec_module(a)
    out["a_ok"] = a._ok("x").stdout
    other = importlib.util.spec_from_file_location("elsewhere.synthetic", spec.origin)
    out["create_returns_existing"] = importlib.util.module_from_spec(other) is a
    return out


def import_outcome():
    """None when the import succeeds, else the exception's type name and text."""
    try:
        importlib.import_module(MODULE_NAME)
        return None
    except BaseException as e:
        return [type(e).__name__, str(e)]


def left_behind() -> list:
    import quorvane.injection

    return [MODULE_NAME in sys.modules, hasattr(quorvane.injection, "synthetic")]


def missing_command_result() -> dict:
    import importlib.util

    out = {}
    out["first"] = import_outcome()
    out["first_left"] = left_behind()
    # the same failure through the create and execute steps alone: the execute step itself
    # entered the registry, and takes its entry back out
    spec = importlib.util.find_spec(MODULE_NAME)
    failed = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(failed)
        out["manual"] = None
    except BaseException as e:
        out["manual"] = [type(e).__name__, str(e)]
    out["manual_left"] = left_behind()

    class CommandResult:
        def __init__(self, *args):
            self.args = args

    sys.modules["quorvane.provision.environment"].CommandResult = CommandResult
    out["retry"] = import_outcome()
    m = sys.modules[MODULE_NAME]
    out["retry_left"] = left_behind()
    out["fresh_object"] = m is not failed
    out["names"] = [k for k in vars(m) if not k.startswith("__")]
    out["command_result"] = m.CommandResult is CommandResult
    out["ok_args"] = list(m._ok("x").args)
    return out


def failing_environment_import(environment_file: str) -> dict:
    """The host's environment module raises at its import (builtins.environment_error); then
    `environment_file` is rewritten to define CommandResult, and the import is tried again."""
    import builtins

    out = {}
    try:
        importlib.import_module(MODULE_NAME)
        out["first"] = None
    except BaseException as e:
        out["first"] = [type(e).__name__, str(e), e is builtins.environment_error]
    out["first_left"] = left_behind()
    with open(environment_file, "w") as f:
        f.write("class CommandResult(tuple):\n    pass\n")
    importlib.invalidate_caches()
    out["retry"] = import_outcome()
    m = sys.modules[MODULE_NAME]
    out["command_result"] = (
        m.CommandResult is sys.modules["quorvane.provision.environment"].CommandResult
    )
    return out


def registered_submodule_stands_in() -> dict:
    out = {}
    stand_in = types.ModuleType("quorvane.provision.environment.CommandResult")
    sys.modules["quorvane.provision.environment.CommandResult"] = stand_in
    out["import"] = import_outcome()
    out["is_submodule"] = sys.modules[MODULE_NAME].CommandResult is stand_in
    return out


class NoName:
    pass


class NameNotStr:
    __name__ = 5


class NameRaises:
    @property
    def __name__(self):
        raise RuntimeError("no name")


# Registered in place of quorvane.provision.environment: objects without CommandResult whose
# __name__ cannot name a submodule to take instead.
NAMELESS = {"no-name": NoName, "name-not-str": NameNotStr, "name-raises": NameRaises}


def registered_module_without_a_usable_name(stand: str) -> dict:
    import quorvane.provision.environment as real

    out = {}
    sys.modules["quorvane.provision.environment"] = NAMELESS[stand]()
    out["first"] = import_outcome()
    out["first_left"] = left_behind()
    sys.modules["quorvane.provision.environment"] = real
    out["retry"] = import_outcome()
    out["command_result"] = sys.modules[MODULE_NAME].CommandResult is real.CommandResult
    return out


class RegistryLookupError(LookupError):
    pass


class CollidingKey:
    """A registry key with the hash of `name`: the first lookup of `name` that compares it
    raises `error`; later ones find it unequal."""

    def __init__(self, name: str, error: BaseException):
        self.hash, self.error, self.compared = hash(name), error, 0

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.compared += 1
        if self.compared == 1:
            raise self.error
        return False


def registry_lookup_raises(name: str) -> dict:
    """The first registry lookup of `name` raises (a key of equal hash whose comparison fails);
    `name` is taken out of the registry first, so that its lookups meet that key. The lookup of
    the submodule standing in for CommandResult is made only while the environment module lacks
    the attribute: it is taken away for the first import and given back for the retry."""
    import quorvane.injection  # noqa: F401  (the package, whose own imports take typing)

    out = {}
    environment = None
    if name == "quorvane.provision.environment.CommandResult":
        environment = importlib.import_module("quorvane.provision.environment")
        saved = environment.CommandResult
        del environment.CommandResult
    sys.modules.pop(name, None)
    error = RegistryLookupError(f"lookup of {name} failed")
    key = CollidingKey(name, error)
    sys.modules[key] = None
    try:
        importlib.import_module(MODULE_NAME)
        out["first"] = None
    except BaseException as e:
        out["first"] = [type(e).__name__, str(e), e is error]
    out["compared"] = key.compared
    out["first_left"] = left_behind()
    if environment is not None:
        environment.CommandResult = saved
    out["retry"] = import_outcome()
    del sys.modules[key]
    out["ok"] = sys.modules[MODULE_NAME]._ok("x").stdout
    return out


def create_step_copies_the_spec_attributes() -> dict:
    import _imp
    import importlib.util

    origin = importlib.util.find_spec(MODULE_NAME).origin
    out = {}

    class Raising:
        name = MODULE_NAME

        @property
        def parent(self):
            raise LookupError("parent unavailable")

    Raising.origin = origin
    try:
        _imp.create_dynamic(Raising())
        out["raising"] = None
    except BaseException as e:
        out["raising"] = [type(e).__name__, str(e)]
    bare = _imp.create_dynamic(types.SimpleNamespace(name=MODULE_NAME, origin=origin))
    out["bare"] = {k: v for k, v in vars(bare).items() if k not in ("__doc__", "__file__")}
    out["file_is_origin"] = bare.__file__ == origin
    out["registered"] = MODULE_NAME in sys.modules
    out["import"] = importlib.import_module(MODULE_NAME)._ok("x").stdout
    return out


def typing_without_any() -> dict:
    import typing

    import quorvane.injection  # noqa: F401  (the package, imported before Any is taken away)

    out = {}
    saved = typing.Any
    del typing.Any
    out["first"] = import_outcome()
    out["first_left"] = left_behind()
    typing.Any = saved
    out["retry"] = import_outcome()
    out["any"] = sys.modules[MODULE_NAME].Any is saved
    return out


# Run in a subinterpreter, which takes source text: the import's outcome, written to sub.txt.
SUBINTERPRETER_CODE = """
import sys
try:
    import quorvane.injection.synthetic
    r = "imported"
except BaseException as e:
    r = type(e).__name__ + ": " + str(e)
with open("sub.txt", "w") as f:
    f.write(r + "|" + str("quorvane.injection.synthetic" in sys.modules))
"""


def import_in_a_second_interpreter() -> dict:
    import _testcapi

    m = synthetic()
    out = {"rc": [], "sub": []}
    for _ in range(2):
        out["rc"].append(_testcapi.run_in_subinterp(SUBINTERPRETER_CODE))
        with open("sub.txt") as f:
            out["sub"].append(f.read())
    out["main_registry"] = sys.modules[MODULE_NAME] is m
    out["main_ok"] = m._ok("x").stdout
    command = "nvidia-smi --query-gpu=index,name,temperature.gpu"
    out["main_rows"] = m.respond(command, {}).stdout.count("\n") + 1
    out["main_reload"] = importlib.reload(m) is m
    return out


# --- calls a native caller makes (tests/test_binding.py) -----------------------------------------


def keywords_bound_from_the_calls_own_copy() -> list:
    """A native caller passes a list's own item array; the first keyword name (a str subclass,
    compared by its __eq__) empties that list, which frees the array and its values, then fills
    arrays of the same size with another value. The document made, and whether the list was
    emptied."""
    import ctypes

    s = synthetic()
    api = ctypes.PyDLL(ctypes.pythonapi._name)
    vectorcall = api.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    # An array of exactly ten items (as the fillers' arrays are), its values made here so that
    # the list holds their only references.
    items = [float("0.5")] * 10
    items[0], items[1] = float("1.5"), float("2.5")
    fillers = []

    class Name(str):
        def __eq__(self, other):
            if items:
                items.clear()
                fillers.extend([float("99.0")] * 10 for _ in range(1000))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    # The list's item array: the word after its variable-size object header.
    header = ctypes.sizeof(ctypes.c_ssize_t) * 3
    array = ctypes.c_void_p.from_address(id(items) + header).value
    assert ctypes.cast(array, ctypes.POINTER(ctypes.py_object))[1] is items[1]
    text = vectorcall(s.filesystem_json, array, 0, (Name("disk_free_gb"), "disk_free_pct"))
    return [json.loads(text), items == []]


# --- a round of an embedding host that re-initialises the interpreter (tests/test_embedding.py) -


def embedded_round(out: str) -> None:
    """One interpreter's answers, appended to the file `out` as a line of JSON: the host calls
    this once in each interpreter it initialises."""
    s = synthetic()
    inventory = s.respond(
        "nvidia-smi --query-gpu=index,name,temperature.gpu", {"gpu_count_delta": -6}
    )
    answers = [
        inventory.stdout,
        inventory.command,
        s.respond("dmesg | grep 'NVRM: Xid'", {"xid_codes": [79]}).stdout,
        s.filesystem_json(12.0, 1.5),
        s.apply_snapshot_overlay([{"temperature_c": 40.0}], {"gpu_lost": True}),
        s._ok.__qualname__,
        sorted(s.HEALTHY),
    ]
    try:
        s.respond(None, {})
    except TypeError as e:
        answers.append(str(e))
    with open(out, "a") as f:
        f.write(json.dumps(answers) + "\n")


# --- a freed function (tests/test_leaks.py) ------------------------------------------------------


def freed_functions_release_their_references() -> dict:
    """How many references deleting two functions gave back to what each function holds: the
    function type, the module namespace (its __globals__) and each one's annotations dict."""
    s = synthetic()
    held = {
        "type": type(s._ok),
        "namespace": vars(s),
        "annotations of _ok": s._ok.__annotations__,
        "annotations of dmesg_xid": s.dmesg_xid.__annotations__,
    }
    gc.collect()
    before = {name: sys.getrefcount(o) for name, o in held.items()}
    del s._ok, s.dmesg_xid
    gc.collect()
    return {name: before[name] - sys.getrefcount(o) for name, o in held.items()}


# --- imports under failing allocations (tests/test_nomemory.py) ---------------------------------

MODULE_NAME = "quorvane.injection.synthetic"


def drained():
    """Objects that hold every free float, 1-tuple, dict and small str-keyed dict table the
    interpreter keeps for reuse, so that the next ones made are allocated (and can fail) rather
    than taken from its free lists. Without this, the module's floats, 1-tuples and small dicts
    never meet a failing allocation while the process runs warm."""
    return (
        [i + 0.5 for i in range(300)],
        [(i,) for i in range(3000)],
        [{"k": i} for i in range(300)],
    )


def import_attempt(spec, start, stop, prepare=None):
    """One import of the module with allocations `start` to `stop` failing (stop 0: all from
    `start` on), after `prepare()` (whose result is held until the import is over): the module,
    or the exception the import raised."""
    # In a function of its own: the interpreter loops forever when an exception handler's
    # offset is too large to be a cached small int and every allocation fails (cpython#134163).
    import _imp
    import _testcapi

    held = prepare() if prepare else None  # noqa: F841  (held until the import is over)
    sys._getframe()
    _testcapi.set_nomemory(start, stop)
    try:
        _imp.exec_dynamic(module := _imp.create_dynamic(spec))
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return exc
    _testcapi.remove_mem_hooks()
    return module


def import_before_a_failing_allocation():
    import importlib.util
    import typing  # noqa: F401

    import quorvane.provision.environment  # noqa: F401

    import quorvane.injection  # noqa: F401  (the packages around the module, made beforehand)

    return importlib.util.find_spec(MODULE_NAME)


def import_sweep(mode: str) -> int:
    """The import with its Nth allocation failing (mode "alone") or every one from the Nth on
    ("and-later"), for N = 0, 1, ... until it succeeds: every failed import raises MemoryError
    and leaves nothing registered, and the one that succeeds gives a working module. Returns
    the N of the first success."""
    spec = import_before_a_failing_allocation()
    gc.disable()
    for n in range(5000):
        got = import_attempt(spec, n, n + 1 if mode == "alone" else 0)
        if not isinstance(got, BaseException):
            break
        if type(got) is not MemoryError:
            sys.exit(f"attempt {n}: {type(got).__name__}: {got}")
        if MODULE_NAME in sys.modules:
            sys.exit(f"attempt {n}: a failed import left the module registered")
    else:
        sys.exit("the import never succeeded")
    gc.enable()
    s = synthetic()
    assert s is got and sys.modules[MODULE_NAME] is got, "a second module object"
    assert list(s.HEALTHY) == [
        "gpu_name",
        "gpu_count",
        "temperature_c",
        "driver",
        "xid_codes",
        "disk_free_gb",
        "disk_free_pct",
    ]
    assert s.respond("x disk_free_pct", {}).stdout.startswith('{"disk_free_gb": 600.0')
    assert s.inventory_csv(gpu_count=1, gpu_name="G", temperature_c=1, driver="d").startswith(
        "0, G"
    )
    return n


def cold_import(start: int) -> bool:
    """In this fresh interpreter, with the free lists drained, the import with its allocations
    from `start` on failing: a failure is MemoryError and leaves nothing registered, and the next
    import gives a working module. Returns whether the import failed."""
    spec = import_before_a_failing_allocation()
    gc.disable()
    got = import_attempt(spec, start, 0, drained)
    gc.enable()
    failed = isinstance(got, BaseException)
    if failed and type(got) is not MemoryError:
        sys.exit(f"{type(got).__name__}: {got}")
    if failed and MODULE_NAME in sys.modules:
        sys.exit("a failed import left the module registered")
    s = synthetic()
    assert failed or s is got, "a second module object"
    assert s.respond("x disk_free_pct", {}).stdout == (
        '{"disk_free_gb": 600.0, "disk_free_pct": 70.0, "disk_total_gb": 1024.0, '
        '"inode_free_pct": 70.0}'
    )
    assert s.dmesg_xid([79]).startswith("[")
    return failed


def cold_import_one_failing(n: int) -> bool:
    """In this fresh interpreter, with the free lists drained, the import with its allocation
    `n` alone failing: a failure is MemoryError (or, on 3.12.1, the SystemError that the
    interpreter's own type creation gives when one of its allocations fails) and leaves
    nothing registered; the next import gives a module whose every constant is there, the
    filesystem document's fixed figures included. Returns whether the import failed."""
    spec = import_before_a_failing_allocation()
    gc.disable()
    got = import_attempt(spec, n, n + 1, drained)
    gc.enable()
    failed = isinstance(got, BaseException)
    type_creation = (
        sys.version_info[:3] == (3, 12, 1)
        and type(got) is SystemError
        and str(got).endswith("failed without setting an exception")
    )
    if failed and type(got) is not MemoryError and not type_creation:
        sys.exit(f"{type(got).__name__}: {got}")
    if failed and MODULE_NAME in sys.modules:
        sys.exit("a failed import left the module registered")
    s = synthetic()
    assert failed or s is got, "a second module object"
    assert s.filesystem_json(600.0, 70.0) == (
        '{"disk_free_gb": 600.0, "disk_free_pct": 70.0, "disk_total_gb": 1024.0, '
        '"inode_free_pct": 70.0}'
    )
    assert s.dmesg_xid([79]).startswith("[")
    return failed


# --- the overlay walk's list cleared by a signal handler (tests/test_reentry_points.py) ------------


def handler_clears(snapshots: list) -> None:
    """The handler clears the list itself."""
    signal.signal(signal.SIGUSR1, lambda *a: snapshots.clear())


def handler_lets_a_thread_clear(snapshots: list) -> None:
    """The handler only waits; another thread clears the list while it does."""
    asked, cleared = threading.Event(), threading.Event()

    def clearer():
        asked.wait()
        snapshots.clear()
        cleared.set()

    threading.Thread(target=clearer, daemon=True).start()
    signal.signal(signal.SIGUSR1, lambda *a: (asked.set(), cleared.wait()))


CLEARING_HANDLERS = {
    "handler-clears": handler_clears,
    "handler-lets-a-thread-clear": handler_lets_a_thread_clear,
}


def overlay_walk_cleared_by_a_signal_handler(handler: str) -> int:
    """The list is cleared by a signal handler (CLEARING_HANDLERS) that runs at the walk's
    signal check after item 4094: dict() of item 4094 marks the signal pending from C. The
    host's own loop over the same list and the walk must give the same snapshots: how many."""
    import ctypes

    s = synthetic()
    ctypes.pythonapi.PyErr_SetInterruptEx.argtypes = [ctypes.c_int]

    def make():
        snapshots = [{"gpu": i} for i in range(10000)]
        snapshots[4094] = zip(
            iter(["gpu"]),
            map(ctypes.pythonapi.PyErr_SetInterruptEx, [signal.SIGUSR1]),
            strict=False,
        )
        return snapshots

    def host(snapshots, overlay):
        merged = []
        for snapshot in snapshots:
            clone = dict(snapshot)
            clone.update(overlay)
            merged.append(clone)
        return merged

    results = []
    for overlay_of in (host, s.apply_snapshot_overlay):
        snapshots = make()
        CLEARING_HANDLERS[handler](snapshots)
        results.append(overlay_of(snapshots, {"t": 1}))
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)
    assert results[0] == results[1], (len(results[0]), len(results[1]))
    return len(results[1])


# --- deep calls, whatever the stack read found (tests/test_stack.py) ------------------------------
#
# A state's setup, then its checks: run one after the other in this interpreter (stack_state), or
# by the C host tests/embed/stack.c, which takes each as a line of source (support.child_source)
# and runs the checks from a frame of its own choosing. The descriptors a setup takes, and the
# objects the checks use, live in this module from the one to the other.

# A main-thread stack limit at which the host's own counted cycle still ends in RecursionError
# and the module's cycles, unchecked, would not: the interpreter lets C calls nest 1,500 deep on
# 3.12 and 10,000 deep on 3.13.
SMALL_STACK = (512 if sys.version_info < (3, 13) else 4096) * 1024

# What the setup of a state took and what the checks read: the module, the expected text and a
# deeply nested list, made before any setup (none of them is a deep call).
stack_held: list[int] = []
stack_prelude: dict = {}


def limit_stack(size: int) -> None:
    resource.setrlimit(resource.RLIMIT_STACK, (size, resource.getrlimit(resource.RLIMIT_STACK)[1]))


def call_outcome(call) -> str:
    try:
        call()
    except RecursionError:
        return "RecursionError"
    except Exception as e:
        return type(e).__name__
    return "returned"


def counted_cycle(host_side: bool) -> str:
    """A call cycle that passes no Python frame: the module's (a builder whose count's __index__
    is a partial of the same call) or the host's (operator.index alone)."""
    s = stack_prelude["s"]

    class Hooked:
        pass

    hooked = Hooked()
    if host_side:
        call = functools.partial(operator.index, hooked)
    else:
        call = functools.partial(s.inventory_csv, hooked, "n", 35.0, "d")
    Hooked.__index__ = staticmethod(call)
    return call_outcome(call)


def heavy_cycle(host_side: bool) -> str:
    """A cycle through a Python __index__ whose except clause, run first at the bottom of the
    stack, takes the repr of a list nested 200 deep before it raises again."""
    s, nested = stack_prelude["s"], stack_prelude["nested"]

    class Hooked:
        def __index__(self):
            try:
                if host_side:
                    return operator.index(self)
                return s.inventory_csv(self, "n", 35.0, "d")
            except RecursionError:
                repr(nested)
                raise

    return call_outcome(lambda: int(Hooked()))


def nested_call(s) -> list:
    """A list nested 40 deep whose innermost item's repr calls the module: its repr is an
    ordinary call 40 C levels deep."""

    class Inner:
        def __repr__(self):
            return s.inventory_csv(2, "n", 35.0, "d")

    nested = Inner()
    for _ in range(40):
        nested = [nested]
    return nested


def deep_call() -> str:
    """An ordinary call 40 C levels deep: the repr of a list nested 40 deep whose innermost
    item's repr calls the module."""
    s, expected = stack_prelude["s"], stack_prelude["expected"]
    nested = nested_call(s)
    try:
        text = repr(nested)
    except RecursionError:
        return "refused"
    return "answered" if text == "[" * 40 + expected + "]" * 40 else "wrong: " + text


def stack_healthy() -> bool:
    s = stack_prelude["s"]
    return (
        s._ok("x").stdout == "x"
        and s.respond("nvidia-smi --query-gpu=index,name,temperature.gpu", {}).stdout.count("\n")
        == 7
        and json.loads(s.filesystem_json(1.0, 2.0))["disk_free_pct"] == 2.0
    )


def take_every_descriptor(stack_limit: int) -> None:
    """glibc reads the main thread's stack from /proc/self/maps: every descriptor taken at the
    first deep call makes that read fail."""
    limit_stack(stack_limit)
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    try:
        while True:
            stack_held.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass


def cover_proc(host_side: bool) -> None:
    """A private mount namespace with an empty tmpfs over /proc (or a SKIP line, and the child
    ends, where that is not permitted)."""
    import ctypes

    try:
        os.unshare(os.CLONE_NEWNS)
    except OSError as e:
        print("SKIP a private mount namespace is not permitted here: " + str(e), flush=True)
        sys.exit(0)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]
    ms_rec, ms_private = 16384, 1 << 18
    if (
        libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0
        or libc.mount(b"tmpfs", b"/proc", b"tmpfs", 0, None) != 0
    ):
        print("SKIP /proc cannot be covered here: " + os.strerror(ctypes.get_errno()), flush=True)
        sys.exit(0)
    assert not os.path.exists("/proc/self/maps")
    limit_stack(SMALL_STACK)


def lower_the_limit_after_a_read(host_side: bool) -> None:
    """The first deep call reads the stack at the default limit; the limit is lowered after it."""
    assert host_side or deep_call() == "answered"
    limit_stack(SMALL_STACK)


def raise_the_limit_after_a_read(host_side: bool) -> None:
    """The first deep call reads the stack at a limit of 512 KiB; the limit is raised after it."""
    limit_stack(512 * 1024)
    assert host_side or deep_call() == "answered"
    limit_stack(64 * 1024 * 1024)


def free_the_descriptors_after_a_failed_read(host_side: bool) -> None:
    """Descriptors free again after a first deep call that could not read the stack, under a
    limit of 128 MiB: the next deep call reads it."""
    take_every_descriptor(128 * 1024 * 1024)
    assert host_side or deep_call() == "answered"
    for fd in stack_held:
        os.close(fd)
    stack_held.clear()


def stack_reads_held(rounds: int) -> list[int]:
    """The bytes that glibc's malloc holds in use more after `rounds` deep calls than before
    them, each call made after a change of the main thread's stack limit (so that it reads the
    stack again): [after as many rounds first, after `rounds` more]."""
    import ctypes

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks")]
        _fields_ += [(name, ctypes.c_size_t) for name in ("hblkhd", "usmblks", "fsmblks")]
        _fields_ += [(name, ctypes.c_size_t) for name in ("uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = Mallinfo2
    s = synthetic()
    expected = s.inventory_csv(2, "n", 35.0, "d")
    nested = nested_call(s)
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    limits = [8 * 1024 * 1024, 8 * 1024 * 1024 + 4096]

    def held_after_rounds() -> int:
        gc.collect()
        before = libc.mallinfo2().uordblks
        for i in range(rounds):
            resource.setrlimit(resource.RLIMIT_STACK, (limits[i % 2], hard))
            assert repr(nested) == "[" * 40 + expected + "]" * 40
        gc.collect()
        return libc.mallinfo2().uordblks - before

    try:
        return [held_after_rounds(), held_after_rounds()]
    finally:
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))


# Each state's setup (tests/test_stack.py, STATES, says where its checks run).
STACK_SETUPS = {
    "descriptors-full": lambda host_side: take_every_descriptor(SMALL_STACK),
    "proc-missing": cover_proc,
    "limit-lowered": lower_the_limit_after_a_read,
    "limit-raised": raise_the_limit_after_a_read,
    "descriptors-freed": free_the_descriptors_after_a_failed_read,
    "makecontext-stack": lambda host_side: None,
    "makecontext-stack-descriptors-full": lambda host_side: take_every_descriptor(SMALL_STACK),
    "256KiB-thread": lambda host_side: None,
}


def stack_setup(state: str, host_side: bool) -> None:
    """The module imported and the checks' objects made, then the setup of `state`."""
    s = synthetic()
    nested: list = []
    for _ in range(200):
        nested = [nested]
    stack_prelude.update(s=s, expected=s.inventory_csv(2, "n", 35.0, "d"), nested=nested)
    STACK_SETUPS[state](host_side)


def stack_results(host_side: bool) -> dict:
    """The checks of a state: the host's own cycles only, with `host_side`."""
    if host_side:
        return {"cycle": counted_cycle(True), "heavy": heavy_cycle(True)}
    return {
        "deep call": deep_call(),
        "cycle": counted_cycle(False),
        "heavy": heavy_cycle(False),
        "healthy": stack_healthy(),
    }


def stack_report(results: dict) -> None:
    """The checks' results on a line of their own ("RESULT" and their JSON); then the
    descriptors the setup took are given back for the interpreter's exit (a coverage build
    writes its counts then)."""
    print("RESULT " + json.dumps(results), flush=True)
    for fd in stack_held:
        os.close(fd)
    stack_held.clear()


def stack_checks(host_side: bool) -> None:
    """The checks, run where this is called, and their report."""
    stack_report(stack_results(host_side))


def stack_state(state: str, host_side: bool, in_thread: bool) -> None:
    """The setup of `state`, then the checks: here, or `in_thread`, in a thread of 256 KiB (the
    report made here once it has ended)."""
    stack_setup(state, host_side)
    if not in_thread:
        stack_checks(host_side)
        return
    threading.stack_size(256 * 1024)
    results = []
    thread = threading.Thread(target=lambda: results.append(stack_results(host_side)))
    thread.start()
    thread.join()
    stack_report(results[0])


# --- where refusal begins (tests/test_stack.py, the boundary tests) -------------------------------
#
# The checks below place a call at a chosen address on the stack: C frames are burnt through
# qsort's comparator (a ctypes callback, some KiB a level) and then list reprs (a few hundred
# bytes a level), the stack pointer read with getcontext (x86-64's layout of ucontext_t).

_libc = None


def _c():
    import ctypes

    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None)
        _libc.pthread_self.restype = ctypes.c_void_p
        _libc.pthread_getattr_np.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        _libc.qsort.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    return ctypes, _libc


_context = []


def stack_pointer() -> int:
    ctypes, libc = _c()
    if not _context:
        _context.append(ctypes.create_string_buffer(2048))
    libc.getcontext(_context[0])
    return int.from_bytes(_context[0].raw[160:168], "little")  # uc_mcontext.gregs[REG_RSP]


def thread_stack() -> tuple[int, int]:
    """The calling thread's stack as glibc reads it: its lowest address and its size."""
    ctypes, libc = _c()
    attr = ctypes.create_string_buffer(256)
    assert libc.pthread_getattr_np(libc.pthread_self(), attr) == 0
    low, size = ctypes.c_void_p(), ctypes.c_size_t()
    libc.pthread_attr_getstack(attr, ctypes.byref(low), ctypes.byref(size))
    libc.pthread_attr_destroy(attr)
    return low.value, size.value


def call_at(target: int, exact: bool = False, depth: int | None = None) -> tuple[int, str]:
    """The module called from a frame just below `target` (`exact`: at it, for a target on 16
    bytes; `depth`: counted as a call that many C levels deep, call_counted_at): where (the
    stack pointer in the __repr__ that makes the call) and what came of it."""
    ctypes, libc = _c()
    s, expected = stack_prelude["s"], stack_prelude["expected"]
    probing = [True]
    where = []
    counter, start = c_calls_left() if depth is not None else (None, 0)

    class Inner:
        def __repr__(self):
            where.append(stack_pointer())
            if probing[0]:
                return "x"
            if depth is None:
                return s.inventory_csv(2, "n", 35.0, "d")
            return call_counted_at(counter, start - depth, s.inventory_csv, 2, "n", 35.0, "d")

    items = (ctypes.c_int * 2)(1, 0)
    compare = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    wide = libc["qsort"]
    made = []

    def through(nested, pad: int):
        """repr(nested) from within qsort passed `pad` unused arguments (tens of bytes each)."""
        made.clear()

        def inner(a, b):
            if not made:
                try:
                    made.append(repr(nested))
                except RecursionError:
                    made.append(None)
            return 0

        wide(items, 2, 4, compare(inner), *[0] * pad)
        return made[0]

    def bottom():
        # The list levels and the unused arguments that bring the call closest to the target
        # from below: within a few tens of bytes.
        best = None
        for levels in range(2, 400):
            nested = Inner()
            for _ in range(levels):
                nested = [nested]
            for pad in range(24):
                where.clear()
                through(nested, pad)
                if pad == 0 and where[0] > target + 4096:
                    break  # the unused arguments reach a KiB or so further down: too far above
                if where[0] <= target and (best is None or where[0] > best[0]):
                    best = (where[0], nested, pad)
            close = best is not None and target - best[0] < (1 if exact else 32)
            if close or best is not None and where[0] < target - 4096:
                break
        probing[0] = False
        where.clear()
        text = through(best[1], best[2])
        if text is None:
            return where[0], "refused"
        return where[0], "answered" if text.strip("[]") == expected else "wrong"

    result = []
    # The same qsort passed a thousand unused arguments: a level of tens of KiB, so that a long
    # way down takes few C levels.
    padding = [0] * 1000

    def burn(a, b):
        if result:
            return 0
        left = stack_pointer() - target
        if left > 320 * 1024:
            wide(items, 2, 4, callback, *padding)
        elif left > 24 * 1024:
            libc.qsort(items, 2, 4, callback)
        else:
            result.append(bottom())
        return 0

    callback = compare(burn)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100_000)
    try:
        libc.qsort(items, 2, 4, callback)
    finally:
        sys.setrecursionlimit(limit)
    return result[0]


def calls_in_a_thread(stack_kib: int, calls: list) -> list:
    """Each of `calls` (given the low end of the thread's stack, it makes its call there and
    returns where and what came of it) made in a thread of `stack_kib` KiB: the stack's size as
    glibc reads it, and [room left in bytes, outcome] for each call."""
    stack_setup("256KiB-thread", False)
    threading.stack_size(stack_kib * 1024)
    results = []

    def run():
        low, size = thread_stack()
        cases = []
        for call in calls:
            where, outcome = call(low)
            cases.append([where - low, outcome])
        results.append([size, cases])

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return results[0]


def thread_rooms(stack_kib: int, rooms_kib: list[int]) -> list:
    """In a thread of `stack_kib` KiB, a call made with each of `rooms_kib` KiB of its stack left
    below it: [room left in bytes, outcome] each, and the stack's size as glibc reads it."""
    return calls_in_a_thread(
        stack_kib, [lambda low, room=room: call_at(low + room * 1024) for room in rooms_kib]
    )


# The interpreter's count of the C calls a thread has left (PyThreadState.c_recursion_remaining,
# which Py_EnterRecursiveCall counts down): on 3.12 and 3.13 the int after py_recursion_limit,
# found by a recursion limit of a value of its own. A call made with the count set to a chosen
# value is counted as a call that deep in C, wherever it is on the stack.
_count_field: list[int] = []


def c_calls_left() -> tuple[object, int]:
    """The calling thread's count of C calls left, as a ctypes int over the field, and the count
    that a new thread state starts with."""
    ctypes, _ = _c()
    api = ctypes.pythonapi
    api.PyThreadState_Get.restype = ctypes.c_void_p
    api.PyInterpreterState_Get.restype = ctypes.c_void_p
    api.PyThreadState_New.restype = ctypes.c_void_p
    api.PyThreadState_New.argtypes = [ctypes.c_void_p]
    api.PyThreadState_Clear.argtypes = api.PyThreadState_Delete.argtypes = [ctypes.c_void_p]
    state = api.PyThreadState_Get()
    if not _count_field:
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(54_321)
        try:
            ints = (ctypes.c_int * 64).from_address(state)
            (at,) = [i for i in range(64) if ints[i] == 54_321]
        finally:
            sys.setrecursionlimit(limit)
        fresh = api.PyThreadState_New(api.PyInterpreterState_Get())
        start = ctypes.c_int.from_address(fresh + 4 * (at + 1)).value
        api.PyThreadState_Clear(fresh)
        api.PyThreadState_Delete(fresh)
        _count_field.extend([4 * (at + 1), start])
    offset, start = _count_field
    return ctypes.c_int.from_address(state + offset), start


def call_counted_at(counter, left: int, call, *args):
    """call(*args) with the thread's count of C calls left set to `left` for it (put back
    after): a Python-level call of the module's function or of a builtin adds nothing to the
    count before the callee counts itself."""
    saved = counter.value
    counter.value = left
    try:
        return call(*args)
    finally:
        counter.value = saved


def counted_calls_at(lefts: list[int]) -> list:
    """For each count of C calls left in `lefts`: [the module's outcome, the interpreter's own
    counted call's (operator.index, a builtin function)], each "answered" or "RecursionError";
    and the count the thread is found at here and the one threads start with."""
    s = synthetic()
    expected = s.inventory_csv(2, "n", 35.0, "d")
    counter, start = c_calls_left()
    here = counter.value
    cases = []
    for left in lefts:
        outcomes = []
        for call, args, result in (
            (s.inventory_csv, (2, "n", 35.0, "d"), expected),
            (operator.index, (5,), 5),
        ):
            try:
                outcome = call_counted_at(counter, left, call, *args)
                outcomes.append("answered" if outcome == result else f"wrong: {outcome!r}")
            except RecursionError:
                outcomes.append("RecursionError")
        cases.append(outcomes)
    assert counter.value == here
    return [cases, here, start]


def thread_depths(stack_kib: int, room_kib: int, depths: list[int]) -> list:
    """In a thread of `stack_kib` KiB, a call made with `room_kib` KiB of its stack left below
    it, counted as a call `depth` C levels deep for each of `depths`: [room left in bytes,
    outcome] each."""
    where = room_kib * 1024
    calls = [lambda low, depth=depth: call_at(low + where, depth=depth) for depth in depths]
    return calls_in_a_thread(stack_kib, calls)[1]


def shallow_call_at(target: int, levels: int) -> tuple[int, str]:
    """The module called from a frame just below `target`, a few C levels deep: a list nested
    `levels` deep is repr'd from a ctypes callback, whose qsort is passed as many unused
    arguments (some tens of bytes each) as bring the innermost __repr__ closest to `target`
    from below, through further such qsorts where one does not reach. Where (the stack pointer
    in the __repr__ that makes the call) and what came of it."""
    ctypes, libc = _c()
    s, expected = stack_prelude["s"], stack_prelude["expected"]
    probing = [True]
    where = []
    made = []

    class Inner:
        def __repr__(self):
            where.append(stack_pointer())
            if probing[0]:
                return "x"
            return s.inventory_csv(2, "n", 35.0, "d")

    nested = Inner()
    for _ in range(levels):
        nested = [nested]
    items = (ctypes.c_int * 2)(1, 0)
    compare = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    wide = libc["qsort"]
    # ctypes takes at most 1,024 arguments a call.
    most = 1000

    def through(pads: list[int]):
        """repr(nested) at the end of a chain of qsorts, each passed its pad of unused
        arguments: the repr's text (None when refused), the __repr__'s stack pointer in where."""
        made.clear()
        where.clear()

        def qsort_at(i: int) -> None:
            def comparator(a, b):
                if made:
                    return 0
                if i + 1 < len(pads):
                    qsort_at(i + 1)
                    return 0
                try:
                    made.append(repr(nested))
                except RecursionError:
                    made.append(None)
                return 0

            wide(items, 2, 4, compare(comparator), *[0] * pads[i])

        qsort_at(0)
        return made[0]

    # Full pads while a full one stays above the target, then the last pad found by bisection
    # (the stack pointer falls as a pad grows), each try within a KiB or so below the target
    # at most: what an unused argument takes, measured first, tells how far a pad reaches.
    through([0])
    start = where[0]
    through([100])
    each = (start - where[0]) / 100
    pads = [0]
    while True:
        through(pads)
        if where[0] - target <= most * each:
            break
        pads[-1] = most
        pads.append(0)
    low, high = 0, min(most, int((where[0] - target) / each) + 16)
    while high - low > 1:
        middle = (low + high) // 2
        through([*pads[:-1], middle])
        if where[0] <= target:
            high = middle
        else:
            low = middle
    pads[-1] = high
    probing[0] = False
    text = through(pads)
    if text is None:
        return where[0], "refused"
    return where[0], "answered" if text.strip("[]") == expected else "wrong"


def thread_shallow_rooms(stack_kib: int, levels: int, rooms_kib: list[int]) -> list:
    """thread_rooms with each call made a few C levels deep (shallow_call_at): [room left in
    bytes, outcome] each."""
    calls = [
        lambda low, room=room: shallow_call_at(low + room * 1024, levels) for room in rooms_kib
    ]
    return calls_in_a_thread(stack_kib, calls)[1]


def main_stack_top() -> int:
    """The top of the main thread's stack mapping, from /proc/self/maps."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if line.rstrip().endswith("[stack]"):
                return int(line.split()[0].split("-")[1], 16)
    raise AssertionError("no [stack] mapping")


def main_stack_setup(limit: int) -> None:
    """The setup of the main-stack boundaries: the stack's top noted (while /proc can be read)
    and the stack limit set to `limit`."""
    stack_setup("makecontext-stack", False)
    stack_prelude["top"] = main_stack_top()
    stack_pointer()  # ctypes loaded while a descriptor is free
    limit_stack(limit)


def main_stack_steps(steps: list) -> None:
    """Each of `steps` in turn: ["limit", n] sets the stack limit, ["descriptors"] takes every
    descriptor, ["call", depth] calls the module from `depth` bytes below the stack's top (its
    [depth, outcome] reported)."""
    top = stack_prelude["top"]
    cases = []
    for step in steps:
        if step[0] == "limit":
            limit_stack(step[1])
        elif step[0] == "descriptors":
            take_every_descriptor(resource.getrlimit(resource.RLIMIT_STACK)[0])
        else:
            where, outcome = call_at(top - step[1])
            cases.append([top - where, outcome])
    stack_report({"cases": cases})


def bottom_refusals(window: int) -> None:
    """Under a limit above 64 MiB, every descriptor taken: the shallowest and the deepest depth
    below the stack's top (in steps of 16 bytes) from which a call is refused, each found
    within `window` bytes of the estimated end's margin top (64 MiB less 256 KiB) and bottom (64
    MiB), where the outcome changes; each call placed at its depth exactly."""
    top = stack_prelude["top"]
    take_every_descriptor(resource.getrlimit(resource.RLIMIT_STACK)[0])

    def refused(depth: int) -> bool:
        where, outcome = call_at(top - depth, exact=True)
        assert where == top - depth and outcome in ("answered", "refused"), (where, outcome)
        return outcome == "refused"

    def change(shallow: int, deep: int) -> int:
        """The depth past which the outcome differs from that at `shallow`, given that at `deep`
        it does."""
        first = refused(shallow)
        assert refused(deep) != first, (shallow, deep)
        while deep - shallow > 16:
            middle = (shallow + deep) // 32 * 16
            if refused(middle) == first:
                shallow = middle
            else:
                deep = middle
        return deep

    bottom, margin = 64 * 1024 * 1024, 256 * 1024
    # The calls' own path through the interpreter made the same for every call first: the
    # interpreter specialises a call site once it has run it a few times.
    for _ in range(8):
        assert not refused(bottom - margin - 2 * window)
    shallowest = change(bottom - margin - window, bottom - margin + window)
    deepest = change(bottom - window, bottom + window) - 16
    stack_report({"cases": [shallowest, deepest]})


def unreadable_own_stack() -> None:
    """The setup of the boundary below the first deep frame, on a stack of the host's making:
    every descriptor taken."""
    stack_pointer()
    stack_setup("makecontext-stack-descriptors-full", False)


def python_thread_setup() -> None:
    """The setup of the boundary below the first deep frame on a thread: the module and the
    checks' objects made, ctypes loaded."""
    stack_pointer()
    stack_setup("256KiB-thread", False)


def calls_below_the_first(distances: list[int]) -> None:
    """A first deep call, then one from each of `distances` bytes below it: [distance, outcome]
    each, the first one's at distance 0."""
    first, outcome = call_at(stack_pointer() - 16 * 1024)
    cases = [[0, outcome]]
    for distance in distances:
        where, outcome = call_at(first - distance)
        cases.append([first - where, outcome])
    stack_report({"cases": cases})


# A thread other than the main one whose stack cannot be read: glibc's pthread_getattr_np asks the
# kernel for the thread's CPU affinity as well, and fails when that call does. A seccomp filter,
# set on the calling thread alone, makes it fail (x86-64's numbers, as call_at is x86-64's).
SYS_SCHED_GETAFFINITY, AUDIT_ARCH_X86_64 = 204, 0xC000003E


def deny_stack_read() -> str | None:
    """Every later read of the calling thread's stack made to fail (sched_getaffinity answered
    EPERM on this thread): None once it is seen to fail, else why the filter cannot be set."""
    ctypes, libc = _c()

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte)]
        _fields_ += [("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]

    load, equal, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|K
    errno_eperm, allow = 0x00050000 | 1, 0x7FFF0000
    steps = [
        (load, 0, 0, 4),  # seccomp_data.arch
        (equal, 0, 3, AUDIT_ARCH_X86_64),
        (load, 0, 0, 0),  # seccomp_data.nr
        (equal, 0, 1, SYS_SCHED_GETAFFINITY),
        (ret, 0, 0, errno_eperm),
        (ret, 0, 0, allow),
    ]
    filters = (Filter * len(steps))(*(Filter(*step) for step in steps))
    program = Program(len(steps), filters)
    set_no_new_privs, set_seccomp, mode_filter = 38, 22, 2  # PR_SET_*, SECCOMP_MODE_FILTER
    ulong = ctypes.c_ulong
    if libc.prctl(set_no_new_privs, ulong(1), ulong(0), ulong(0), ulong(0)) != 0:
        return "PR_SET_NO_NEW_PRIVS is not permitted here"
    if libc.prctl(set_seccomp, ulong(mode_filter), ctypes.byref(program), ulong(0), ulong(0)):
        return "a seccomp filter cannot be set here"
    attr = ctypes.create_string_buffer(256)
    assert libc.pthread_getattr_np(libc.pthread_self(), attr) != 0, "the stack is still read"
    return None


def unreadable_calls_below_the_first(distances: list[int]) -> None:
    """calls_below_the_first on the calling thread once its stack cannot be read (or a SKIP line
    where it can)."""
    problem = deny_stack_read()
    if problem is not None:
        print("SKIP " + problem, flush=True)
        return
    calls_below_the_first(distances)


def in_a_thread(stack_kib: int, child: str, *args) -> None:
    """The child `child(*args)` in a thread of `stack_kib` KiB, this thread waiting for it."""
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=globals()[child], args=args)
    thread.start()
    thread.join()


def signature_read_blocks(read: str) -> list:
    """[blocks left, reads]: 200 rounds of reading a signature attribute of five functions
    ("__text_signature__", "__signature__" or "inspect.signature"), counted in tracemalloc
    blocks in a process of its own, where no other thread allocates meanwhile."""
    import inspect
    import tracemalloc

    s = synthetic()
    reader = {
        "__text_signature__": lambda f: f.__text_signature__,
        "__signature__": lambda f: f.__signature__,
        "inspect.signature": inspect.signature,
    }[read]
    functions = [s._ok, s.inventory_csv, s.dmesg_xid, s.respond, s.apply_snapshot_overlay]
    # The interpreter's free lists fill as the first reads free their objects, and hold blocks
    # that tracemalloc counts: the reads before the count fill them.
    for _ in range(1000):
        for f in functions:
            reader(f)
    gc.collect()
    tracemalloc.start()
    try:
        for f in functions:
            reader(f)
        gc.collect()
        before = len(tracemalloc.take_snapshot().traces)
        for _ in range(200):
            for f in functions:
                reader(f)
        gc.collect()
        after = len(tracemalloc.take_snapshot().traces)
    finally:
        tracemalloc.stop()
    return [after - before, 200 * len(functions)]


def failed_imports_after_every_function(attempts: int) -> dict:
    """Imports with every allocation from the n-th on failing, for n = 0, 1, ... until one
    fails with five of the six functions made (the sixth is made just before the import
    succeeds), then `attempts` more at that n, each attempt's leftovers
    collected: that n, the tracemalloc blocks and the references to the module's interned name
    that the later attempts left, and the function types alive at the end
    (tests/test_mutants_binding.py)."""
    import tracemalloc

    origin = import_before_a_failing_allocation().origin
    # Not the functions' names: on 3.13 a name that compiled code mentions is immortal.
    module_name = sys.intern(MODULE_NAME)

    def attempt(n):
        ref, imported = failing_import_with_its_own_loader(origin, n)
        assert not imported, f"imported with allocation {n} failing"
        alive = sum(type(o).__name__ == "synthetic_function" for o in gc.get_objects())
        gc.collect()
        return alive

    gc.disable()
    n = 0
    while attempt(n) < 5:
        n += 1
    for _ in range(3):  # the caches the first failures fill
        attempt(n)
    tracemalloc.start()
    try:
        gc.collect()
        blocks = len(tracemalloc.take_snapshot().traces)
        refs = sys.getrefcount(module_name)
        alive = [attempt(n) for _ in range(attempts)]
        blocks = len(tracemalloc.take_snapshot().traces) - blocks
        refs = sys.getrefcount(module_name) - refs
    finally:
        tracemalloc.stop()
    gc.enable()
    types_alive = sum(
        isinstance(o, type) and o.__name__ == "synthetic_function" for o in gc.get_objects()
    )
    return {
        "n": n,
        "alive": alive,
        "blocks": blocks,
        "module_name_refs": refs,
        "types": types_alive,
    }


def function_released_during_a_collection() -> list:
    """A function that only this child holds, released while the release of its annotations
    runs a collection: how far the function type's reference count fell, how many collections
    ran, and whether the module still answers (tests/test_mutants_binding.py)."""
    s = synthetic()
    collections = []

    class CollectsWhenReleased:
        def __del__(self):
            collections.append(gc.collect())

    f = s.dmesg_xid
    function_type = type(f)
    f.__annotations__["released"] = CollectsWhenReleased()
    del vars(s)["dmesg_xid"]
    before = sys.getrefcount(function_type)
    del f
    fell = before - sys.getrefcount(function_type)
    gc.collect()
    return [fell, len(collections), s._ok("still").stdout, s.respond.__name__]


# --- the import steps at every reentry point (tests/test_reentry_points.py) -----------------


def import_steps(case: str, actions: list) -> dict:
    import import_steps as steps

    return steps.import_steps(case, actions)


def main() -> None:
    name, args, stack_kib = ast.literal_eval(sys.argv[1])
    child = globals()[name]
    result = child(*args)
    if stack_kib is not None:
        threading.stack_size(stack_kib * 1024)
        results = []
        thread = threading.Thread(target=lambda: results.append(child(*args)))
        thread.start()
        thread.join()
        [result] = results
    print(json.dumps(result))


if __name__ == "__main__":
    main()
