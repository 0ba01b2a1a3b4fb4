"""Reentry points: every place where a call can run Python code, and hostile code run there.

A signal check, a conversion, a truth test, an iterator's step, a call, a dict merge or lookup,
a comparison, the release of an object: each can run any Python code, which can change or free
whatever the caller can reach, or let another thread do so. The module names each such point
(SYNTHETIC_REENTRY in reentry.h); a build configured with SYNTHETIC_REENTRY_HOOK (the sanitizer
and debug builds: tools/test-sanitized, tools/build-debug; a build of this test's own otherwise)
calls a hook there with the point's name, installed with `_set_reentry_hook`, a static method of
the functions' type.

The sweep runs every function over its main inputs once for every N, with a hostile action at
the N-th point reached, until a run reaches no N-th point: a point added to the module joins the
sweep by itself. Each run is set beside a small model of the function written in Python, which
names the same points in the same order (checked on an undisturbed run first) and takes the
same action at the same point, on copies of the same objects: the call must end as the model
does, with the same result or the same exception. The release of an object is a point of the
module's own bookkeeping, which the model does not name: an action there must end as the same
action at the model's next point does, since the call reads nothing between the two; and never
in SystemError. After every action the module must still answer as it did.

The reproducers of the overlay walk's fault (a signal handler that clears the list the walk is
reading, and one that lets another thread clear it) run in a child process, as a crash would end
the test run; they need no hook.
"""

from __future__ import annotations

import builtins
import contextlib
import gc
import importlib.util
import json
import sys
import threading
import types
import zipfile
from pathlib import Path

import pytest
from fuzz_model import incorrect_type, to_int, to_real
from import_steps import ModelPoints, Points
from support import (
    ANY,
    BASELINE,
    DICT,
    DMESG,
    FILESYSTEM,
    HOST,
    INT,
    INVENTORY,
    LIST,
    OTHER,
    REAL,
    REPO,
    TEXT,
    Index,
    KeysMapping,
    Text,
    pip_wheel,
    pure,
    run_child,
    start_python,
)
from support import SIGNATURES as FUNCTION_SIGNATURES

from quorvane.injection import synthetic

# The hook's setter, a static method of the functions' type in a hooked build; None elsewhere.
set_reentry_hook = getattr(type(synthetic._ok), "_set_reentry_hook", None)
hooked = pytest.mark.skipif(
    set_reentry_hook is None,
    reason="needs a build with the reentry hook (tools/test-sanitized, tools/build-debug)",
)


# --- the overlay walk's reproducers ----------------------------------------------------------

# children.py's overlay_walk_cleared_by_a_signal_handler: the list is cleared by a signal
# handler that runs at the walk's signal check after item 4094. The host's own loop over the same
# list gives 4095 snapshots; the walk must stop there too.


@pytest.mark.parametrize("handler", ["handler-clears", "handler-lets-a-thread-clear"])
def test_the_overlay_walk_ends_where_the_hosts_loop_ends_when_a_signal_handler_clears_the_list(
    handler,
):
    assert run_child("overlay_walk_cleared_by_a_signal_handler", handler, timeout=120) == 4095


# --- the hook --------------------------------------------------------------------------------

# The module's side (Points: the points named, an action at the N-th) and the model's
# (ModelPoints: the same action at the same point of the model) are the import steps' sweep's.

# --- the model -------------------------------------------------------------------------------

# The inventory's rows between two signal checks.
INVENTORY_SIGNAL_INTERVAL = 4096
#
# Each function as the module runs it, point by point: `ns` is the model's copy of the module's
# namespace, `pt` is told each point. The texts come from bench/pure.py.


class ModelFunction:
    """A function of the module as the model's namespace holds it."""

    def __init__(self, name, body):
        self.name, self.body = name, body


# Each function's parameters as the model binds them: the name, and the type the value is
# converted to (int, float) or must be exactly (str, dict, list); None for any object.
KIND_TYPES = {TEXT: str, DICT: dict, LIST: list, INT: int, REAL: float, ANY: None}
SIGNATURES = {
    name: tuple((p.name, KIND_TYPES[p.kind]) for p in sig.params)
    for name, sig in FUNCTION_SIGNATURES.items()
}


def bind(name, args, pt):
    """The conversions in parameter order, then the exact-type tests."""
    values = list(args)
    params = SIGNATURES[name]
    for i, (pname, kind) in enumerate(params):
        if kind is int and type(values[i]) is not int:
            to_int(pname, values[i])  # raises for a value without a number protocol
            pt("conversion")
            values[i] = to_int(pname, values[i])
        elif kind is float and type(values[i]) is not float:
            pt("conversion")
            values[i] = to_real(values[i])
    for (pname, kind), value in zip(params, values, strict=True):
        if kind in (str, dict, list) and type(value) is not kind:
            raise incorrect_type(pname, kind.__name__, value)
    return values


def call(ns, pt, fn, *args):
    """fn(*args) from a body: the module's own functions by their binding and body."""
    if isinstance(fn, ModelFunction):
        return fn.body(ns, pt, *bind(fn.name, args, pt))
    pt("call")
    return fn(*args)


def resolve(ns, pt, name):
    pt("lookup")
    if name in ns:
        return ns[name]
    pt("lookup")
    if hasattr(builtins, name):
        return getattr(builtins, name)
    raise NameError(f"name '{name}' is not defined")


def m_ok(ns, pt, stdout):
    command_result = resolve(ns, pt, "CommandResult")
    pt("call")
    return command_result(["bash", "-lc", "<synthetic-injection>"], 0, stdout, "")


def m_inventory(ns, pt, count, name, temperature, driver):
    # The rows' signal check, after every 4096th row.
    for _ in range(INVENTORY_SIGNAL_INTERVAL, count, INVENTORY_SIGNAL_INTERVAL):
        pt("signal check")
    return pure.inventory_csv(count, name, temperature, driver)


def m_dmesg(ns, pt, codes):
    pt("truth test")
    if not codes:
        return ""
    pt("iteration")
    it = iter(codes)
    if type(codes) in (list, tuple):  # the sizes pass: a signal check between any two items
        k = 0
        while k < len(codes):
            k += 1
            if k < len(codes):
                pt("signal check")
    taken = []
    while True:
        pt("signal check")
        pt("iteration")
        try:
            code = next(it)
        except StopIteration:
            break
        if type(code) is not int:
            pt("conversion")
            code = int(code)
        taken.append(code)
    return pure.dmesg_xid(taken)


def m_filesystem(ns, pt, free_gb, free_pct):
    json = resolve(ns, pt, "json")
    pt("attribute")
    dumps = json.dumps
    document = {
        "disk_total_gb": 1024.0,
        "disk_free_gb": free_gb,
        "disk_free_pct": free_pct,
        "inode_free_pct": 70.0,
    }
    pt("call")
    result = dumps(document, sort_keys=True)
    if result is not None and type(result) is not str:
        raise TypeError(f"Expected str, got {type(result).__name__}")
    return result


def m_lookup(pt, effective, key):
    pt("lookup")
    return effective[key]


def m_as_int(pt, value):
    if type(value) is int:
        return value
    pt("conversion")
    return int(value)


def m_respond(ns, pt, command, params):
    healthy = resolve(ns, pt, "HEALTHY")
    if healthy is None:
        raise TypeError("argument after ** must be a mapping, not NoneType")
    pt("dict copy" if type(healthy) is dict else "call")
    effective = dict(healthy)
    if len(params):
        pt("dict merge")
        effective.update(params)
    probes = (
        ("INVENTORY_PROBE", False, "inventory_csv", ("gpu_name", "temperature_c", "driver")),
        ("DMESG_XID_PROBE", True, "dmesg_xid", ("xid_codes",)),
        ("FILESYSTEM_PROBE", False, "filesystem_json", ("disk_free_gb", "disk_free_pct")),
    )
    for constant, needs_dmesg, builder_name, keys in probes:
        if needs_dmesg and "dmesg" not in command:
            continue
        if resolve(ns, pt, constant) not in command:
            continue
        args = []
        if builder_name == "inventory_csv":
            base = m_as_int(pt, m_lookup(pt, effective, "gpu_count"))
            pt("lookup")
            delta = m_as_int(pt, effective.get("gpu_count_delta", 0))
            args.append(max(base + delta, 0))
        ok = resolve(ns, pt, "_ok")
        builder = resolve(ns, pt, builder_name)
        args += [m_lookup(pt, effective, key) for key in keys]
        return call(ns, pt, ok, call(ns, pt, builder, *args))
    return None


def m_overlay(ns, pt, snapshots, overlay):
    if not overlay:
        return snapshots
    merged = []
    i = 0
    while True:  # a `for` over the list, each step after its signal check
        pt("signal check")
        if i >= len(snapshots):
            break
        snapshot = snapshots[i]
        i += 1
        pt("dict merge" if type(snapshot) is dict else "call")
        clone = dict(snapshot)
        pt("dict merge")
        clone.update(overlay)
        merged.append(clone)
    return merged


def m_signature(ns, pt):
    """respond.__signature__, made by the function type's getter."""
    pt("import")
    import inspect

    pt("attribute")
    pt("attribute")
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    params = []
    for name, annotation in (("command", "str"), ("params", "dict[str, Any]")):
        pt("call")
        params.append(inspect.Parameter(name, kind, annotation=annotation))
    pt("attribute")
    pt("call")
    return inspect.Signature(params, return_annotation="CommandResult | None")


MODEL_BODIES = {
    "_ok": m_ok,
    "inventory_csv": m_inventory,
    "dmesg_xid": m_dmesg,
    "filesystem_json": m_filesystem,
    "respond": m_respond,
    "apply_snapshot_overlay": m_overlay,
}
# The module-level names the bodies look up, besides the functions.
CONSTANT_NAMES = ("INVENTORY_PROBE", "DMESG_XID_PROBE", "FILESYSTEM_PROBE", "CommandResult", "json")


def model_namespace(objects: dict) -> dict:
    ns = {name: getattr(synthetic, name) for name in CONSTANT_NAMES}
    ns["HEALTHY"] = dict(BASELINE)
    ns.update({name: ModelFunction(name, body) for name, body in MODEL_BODIES.items()})
    set_up_namespace(ns, objects)
    return ns


def set_up_namespace(ns: dict, objects: dict) -> None:
    """The case's own namespace: names bound (`bind`) or taken away (`unbind`)."""
    ns.update(objects.get("bind", {}))
    for name in objects.get("unbind", ()):
        del ns[name]


# --- the cases -------------------------------------------------------------------------------
#
# A case makes fresh objects each time it is asked (one set for the module's run, one for the
# model's), and says how to call the function on them. `list` and `dict` name the objects the
# actions change: the list being walked and the dict being read. `bind` and `unbind` change the
# namespace before the call, `builtins` binds names there for the call.


def overlay_case():
    snapshots = [{"gpu": 0, "t": 0}, KeysMapping({"gpu": 1}), {"gpu": 2}]
    overlay = {"t": 1, "lost": True}
    return {"args": (snapshots, overlay), "list": snapshots, "dict": overlay}


def overlay_of_one_case():
    snapshots = [{"gpu": 0}]
    return {"args": (snapshots, {"t": 1}), "list": snapshots, "dict": snapshots[0]}


def xid_list_case():
    codes = [13, Index(48), 79]
    return {"args": (codes,), "list": codes, "dict": {}}


def xid_iterator_case():
    codes = [13, Index(48), 79]
    return {"args": (iter(codes),), "list": codes, "dict": {}}


def xid_tuple_case():
    return {"args": ((13, Index(48)),), "list": [], "dict": {}}


def respond_case(command, **params):
    def make():
        codes = [13, Index(31)]
        made = {"xid_codes": codes, **params}
        return {"args": (command, made), "list": codes, "dict": made}

    return make


def ok_keyword_case():
    return {"args": (), "kwargs": {Text("stdout"): "up"}, "list": [], "dict": {}}


def filesystem_case():
    return {"args": (Index(512), 55.5), "list": [], "dict": {}}


def inventory_case():
    return {"args": (Index(3), "A100", 40, "1.0"), "list": [], "dict": {}}


def inventory_of_many_rows_case():
    # Past the rows' first signal check.
    rows = INVENTORY_SIGNAL_INTERVAL + 1
    return {"args": (Index(rows), "A100", 40, "1.0"), "list": [], "dict": {}}


def filesystem_json_from_the_builtins_case():
    # A name the namespace lacks, found in the builtins.
    return {
        "args": (7.0, 55.5),
        "list": [],
        "dict": {},
        "unbind": ["json"],
        "builtins": {"json": json},
    }


class HealthyDict(dict):
    """A dict subclass as HEALTHY, with an iterator of its own: dict() of it is the constructor's
    call, which reads it through its keys(), Python code of its own."""

    def __iter__(self):
        return iter(list(super().__iter__()))

    def keys(self):
        return list(super().keys())


def healthy_subclass_case(command):
    def make():
        made = {"gpu_count": Index(2), "xid_codes": [13, Index(31)]}
        return {
            "args": (command, made),
            "list": made["xid_codes"],
            "dict": made,
            "bind": {"HEALTHY": HealthyDict(BASELINE)},
        }

    return make


def wrap_text(text):
    return ("wrapped", text)


def host_function_case(command, **bound):
    """respond reaching functions of the host's own through the namespace: the builder and _ok,
    each a call."""

    def make():
        made = {"gpu_count": Index(2), "xid_codes": [13, Index(31)]}
        return {"args": (command, made), "list": made["xid_codes"], "dict": made, "bind": bound}

    return make


CASES = {
    "overlay": ("apply_snapshot_overlay", overlay_case),
    "overlay-of-one": ("apply_snapshot_overlay", overlay_of_one_case),
    "dmesg-list": ("dmesg_xid", xid_list_case),
    "dmesg-tuple": ("dmesg_xid", xid_tuple_case),
    "dmesg-iterator": ("dmesg_xid", xid_iterator_case),
    "respond-inventory": (
        "respond",
        respond_case(INVENTORY, gpu_count=Index(2), gpu_count_delta=Index(1), temperature_c=41),
    ),
    "respond-dmesg": ("respond", respond_case(DMESG)),
    "respond-filesystem": ("respond", respond_case(FILESYSTEM, disk_free_gb=Index(7))),
    "respond-other": ("respond", respond_case(OTHER)),
    "ok-by-keyword": ("_ok", ok_keyword_case),
    "filesystem": ("filesystem_json", filesystem_case),
    "inventory": ("inventory_csv", inventory_case),
    "inventory-of-many-rows": ("inventory_csv", inventory_of_many_rows_case),
    "filesystem-json-from-the-builtins": (
        "filesystem_json",
        filesystem_json_from_the_builtins_case,
    ),
    "respond-healthy-subclass": ("respond", healthy_subclass_case(INVENTORY)),
    "respond-host-functions": (
        "respond",
        host_function_case(
            FILESYSTEM, _ok=wrap_text, filesystem_json=lambda gb, pct: f"fs {gb} {pct}"
        ),
    ),
    "signature": ("__signature__", lambda: {"args": (), "list": [], "dict": {}}),
}


# --- the actions -----------------------------------------------------------------------------
#
# Each action takes the case's objects and the namespace to change (the module's own, or the
# model's copy). Replacement objects are made afresh for each side, equal on both.


def rebind(name, make):
    def action(objects, ns):
        ns[name] = make()

    return action


def change_healthy(objects, ns):
    healthy = ns["HEALTHY"]
    healthy["gpu_count"] = 1
    healthy["gpu_name"] = "changed"
    del healthy["disk_free_pct"]


ACTIONS = {
    "clear-list": lambda objects, ns: objects["list"].clear(),
    "shrink-list": lambda objects, ns: objects["list"].__delitem__(slice(1, None)),
    "extend-list": lambda objects, ns: objects["list"].extend([{"gpu": 7}, 5, {"gpu": 8}]),
    "replace-items": lambda objects, ns: objects["list"].__setitem__(
        slice(None), [{"gpu": 9}, KeysMapping({"gpu": 6}), 17]
    ),
    "change-dict": lambda objects, ns: objects["dict"].update(t=2, gpu=99, added=[1]),
    "clear-dict": lambda objects, ns: objects["dict"].clear(),
    "change-healthy": change_healthy,
    "rebind-HEALTHY": rebind("HEALTHY", lambda: {**BASELINE, "gpu_count": 3, "driver": "9"}),
    "delete-HEALTHY": lambda objects, ns: ns.pop("HEALTHY"),
    "rebind-_ok": rebind("_ok", lambda: lambda text: ("wrapped", text)),
    "rebind-builders": lambda objects, ns: ns.update(
        inventory_csv=lambda *a: f"inventory{a!r}",
        dmesg_xid=lambda codes: f"xid{list(codes)!r}",
        filesystem_json=lambda gb, pct: f"fs {gb} {pct}",
    ),
    "rebind-CommandResult": rebind("CommandResult", lambda: lambda *a: ("result", *a)),
    "rebind-json": rebind(
        "json", lambda: types.SimpleNamespace(dumps=lambda d, sort_keys: repr(sorted(d.items())))
    ),
    "rebind-probes": lambda objects, ns: ns.update(
        INVENTORY_PROBE="uptime", DMESG_XID_PROBE="grep", FILESYSTEM_PROBE=7
    ),
    "collect": lambda objects, ns: gc.collect(),
}
# The actions that also run in another thread, which the hook lets run while it waits.
THREADED = (
    "clear-list",
    "extend-list",
    "replace-items",
    "change-dict",
    "rebind-HEALTHY",
    "collect",
)


def in_thread(action):
    def run(objects, ns):
        failures = []

        def body():
            try:
                action(objects, ns)
            except BaseException as exc:  # noqa: BLE001  (handed back to the test)
                failures.append(exc)

        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        if failures:
            raise failures[0]

    return run


ALL_ACTIONS = {**ACTIONS, **{f"thread-{name}": in_thread(ACTIONS[name]) for name in THREADED}}


# --- the sweep -------------------------------------------------------------------------------


def outcome(function, args, kwargs):
    try:
        return ("result", function(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001  (the outcome compared)
        return ("raised", type(exc), str(exc))


@contextlib.contextmanager
def in_builtins(objects):
    """The case's names bound in the builtins for the call, and taken away after it."""
    names = objects.get("builtins", {})
    assert not any(hasattr(builtins, name) for name in names)
    vars(builtins).update(names)
    try:
        yield
    finally:
        for name in names:
            vars(builtins).pop(name, None)


def run_module(fname, objects, hook):
    ns = vars(synthetic)
    saved = dict(ns)
    set_up_namespace(ns, objects)
    with in_builtins(objects):
        set_reentry_hook(hook)
        try:
            if fname == "__signature__":
                return outcome(lambda: synthetic.respond.__signature__, (), {})
            function = saved[fname]  # as bound before the case changed the namespace
            return outcome(function, objects["args"], objects.get("kwargs", {}))
        finally:
            set_reentry_hook(None)
            ns.clear()
            ns.update(saved)


def run_model(fname, make, pt, action=None):
    objects = make()
    ns = model_namespace(objects)
    if action is not None:
        pt.action = lambda: action(objects, ns)
    kwargs = objects.get("kwargs", {})
    args = objects["args"] + tuple(kwargs.values())  # the one keyword case binds its only slot

    def body(*values):
        if fname == "__signature__":
            return m_signature(ns, pt)
        if kwargs:  # the str-subclass name compared with the parameter's
            pt("comparison")
            pt("truth test")
        return MODEL_BODIES[fname](ns, pt, *bind(fname, values, pt))

    with in_builtins(objects):
        result = outcome(body, args, {})
        if action is not None and not pt.fired:
            pt.fired = True
            action(objects, ns)
    return result


@pytest.fixture
def module_names():
    """The module's namespace and HEALTHY's items, put back after every run of the sweep."""
    names = vars(synthetic)
    saved = dict(names)
    healthy = synthetic.HEALTHY
    items = dict(healthy)

    def restore():
        names.clear()
        names.update(saved)
        healthy.clear()
        healthy.update(items)

    yield restore
    restore()
    set_reentry_hook(None)


def assert_module_answers():
    """The module answers as it did before any action."""
    assert synthetic.apply_snapshot_overlay([{"a": 1}], {"b": 2}) == [{"a": 1, "b": 2}]
    assert synthetic.dmesg_xid([Index(13)]) == pure.dmesg_xid([13])
    assert tuple(synthetic.respond(INVENTORY, {"gpu_count": 2})) == tuple(
        pure.respond(INVENTORY, {"gpu_count": 2})
    )
    assert synthetic.respond(DMESG, {"xid_codes": [1]}).stdout == pure.dmesg_xid([1])
    assert synthetic.respond(OTHER, {}) is None


@hooked
@pytest.mark.parametrize("case", list(CASES))
def test_the_model_names_the_points_of_an_undisturbed_call_in_the_modules_order(case):
    fname, make = CASES[case]
    points = Points()
    got = run_module(fname, make(), points)
    model = ModelPoints()
    expected = run_model(fname, make, model)
    assert got == expected
    assert [name for name in points.names if name != "release"] == model.names
    assert len(model.names) > 0


@hooked
@pytest.mark.parametrize("action", list(ALL_ACTIONS))
@pytest.mark.parametrize("case", list(CASES))
def test_an_action_at_every_reentry_point_ends_as_the_model_does(case, action, module_names):
    fname, make = CASES[case]
    act = ALL_ACTIONS[action]
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        n = 0
        while True:
            n += 1
            objects = make()
            points = Points(n, lambda objects=objects: act(objects, vars(synthetic)))
            got = run_module(fname, objects, points)
            module_names()
            if points.fired is None:
                break
            name, occurrence = points.fired
            if got[0] == "raised":
                assert got[1] is not SystemError, (n, points.fired, got)
            if name == "release":
                model = ModelPoints(before=points.modelled_before)
            else:
                model = ModelPoints(name, occurrence)
            expected = run_model(fname, make, model, act)
            assert got == expected, (n, points.fired)
    finally:
        sys.unraisablehook = old_hook
    assert n > 1
    assert not unraisable, [u.exc_value for u in unraisable]
    assert_module_answers()


# --- the releases of a failed overlay -----------------------------------------------------------


class Finalised:
    """Writes its label to `log` when it is freed."""

    def __init__(self, log: list, label: str):
        self.log, self.label = log, label

    def __del__(self):
        self.log.append(self.label)


@hooked
@pytest.mark.parametrize(
    ("clones", "after_the_failure"),
    [
        # The item the walk holds, then the merged clones together: each release a point of its
        # own, reached before the finalisers it runs. No clone: nothing more to release.
        (0, ["release", "item"]),
        (1, ["release", "item", "release", "clone 0"]),
        (2, ["release", "item", "release", "clone 0", "clone 1"]),
    ],
)
def test_the_releases_of_a_failed_overlay_are_points_before_the_finalisers_they_run(
    clones, after_the_failure
):
    # Each snapshot but the last is a dict whose value only its clone keeps once the hook has
    # cleared the list, at dict() of the last: an object that is no mapping, which only the walk
    # keeps then. The call fails there and releases both.
    log: list[str] = []
    snapshots = [{"value": Finalised(log, f"clone {i}")} for i in range(clones)]
    snapshots.append(Finalised(log, "item"))

    def hook(name):
        log.append(name)
        if name == "call":
            snapshots.clear()

    set_reentry_hook(hook)
    try:
        with pytest.raises(TypeError, match="'Finalised' object is not iterable"):
            synthetic.apply_snapshot_overlay(snapshots, {"t": 1})
    finally:
        set_reentry_hook(None)
    assert log.count("call") == 1
    after = log[log.index("call") + 1 :]
    # The binding's releases of the arguments follow, which free nothing: the test holds them.
    while after[-1] == "release":
        after.pop()
    assert after == after_the_failure


# --- the import steps --------------------------------------------------------------------------
#
# The create and execute steps reach their points only in a process where no import of the module
# has succeeded yet: each case runs in a child (tests/import_steps.py), which imports the module in
# a fork of itself for every run, beside a model of the steps written as the host operations they
# are. Each case names the state the import starts from and how it is made, and ends as the model
# says: imported, or an ImportError when the environment module has no CommandResult. The sweep of
# actions at every point of the imports is tests/test_reentry_import.py's, a run of its own.

IMPORT_CASES = {
    "import": "imported",
    "import-with-its-modules-registered": "imported",
    "steps": "imported",
    "steps-without-CommandResult": "raised",
    "import-a-submodule-standing-in": "imported",
}


@hooked
def test_the_model_names_the_points_of_each_undisturbed_import_in_the_modules_order():
    for case, ends in IMPORT_CASES.items():
        report = run_child("import_steps", case, [])
        assert report["names"] == report["model_names"], case
        got, expected = report["outcome"]
        assert got == expected, case
        assert got[0] == ends, (case, got)
        # A fresh import answers as this one, but where CommandResult is a module standing in.
        assert report["works"] == [case != "import-a-submodule-standing-in", 0], case


@pytest.mark.packaging
@pytest.mark.skipif(
    set_reentry_hook is not None, reason="this build has the hook: the sweep runs here"
)
@pytest.mark.skipif(
    importlib.util.find_spec("scikit_build_core") is None,
    reason="no build backend here (a venv that tests an installed wheel)",
)
def test_the_sweep_passes_against_a_build_of_its_own_with_the_reentry_hook(tmp_path):
    """The suite's own build has no hook (a release build): the sweep, and the import steps'
    (tests/test_reentry_import.py), run in a child process against a build of the same source
    with the hook, made here."""
    wheel = pip_wheel(REPO, tmp_path, "-Ccmake.define.SYNTHETIC_REENTRY_HOOK=ON")
    target = tmp_path / "hooked"
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(target)
    child = start_python(
        [
            *("-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist"),
            *(__file__, str(Path(__file__).with_name("test_reentry_import.py"))),
        ],
        cwd=REPO,
        pythonpath=[HOST, target],
        timeout=900,
    )
    assert child.returncode == 0, child.stdout[-5000:] + child.stderr[-3000:]
    # Every case ran there but this one, which the hooked build skips.
    assert " passed, 1 skipped" in child.stdout, child.stdout[-2000:]
