"""What a hostile or careless caller can do to the host through the module, from plain Python.

Call cycles that never pass a Python frame, arguments dropped while a call runs, endless
iterators implemented in C, a function object cleared by the garbage collector, hash-colliding
snapshot keys whose ``__eq__`` answers, raises or mutates, a blocked import, and a memory limit
that the first item's own error must beat. Each case that could take the interpreter down (a
crash, a hang, unbounded memory) runs in a child process with a time and memory limit.
"""

from __future__ import annotations

import inspect

import children
import pytest
from support import BASELINE, DMESG, FILESYSTEM, INVENTORY, OTHER, run_child, valid_args

from quorvane.injection import synthetic

# ---------------------------------------------------------------------------------------------
# Call cycles that never pass a Python frame
#
# The table is generated from the module itself, so that a new function or a new name looked up
# at call time joins it without an edit here:
# - the functions: every object in the module's namespace of the functions' own type;
# - the names the bodies look up at call time: a name is one when deleting it from the
#   namespace makes one of the probing calls below raise NameError for it (each function with
#   valid arguments, and respond with each probe command);
# - how each name is used: a spy bound under the name records every call made on it (through
#   attributes too, such as HEALTHY's keys() or json's dumps()) with its arguments; respond's
#   params hold objects of their own, so a recorded argument names the params key it came from.
# Each name is then bound, in turn, to each function, to a partial of it binding its leading
# parameters by position and to one binding its trailing parameters by keyword, placed where the
# use was recorded (HEALTHY.keys, json.dumps) and bare. The params keys that reach the rebound
# name are set to what the function takes in that slot, for respond the probing command and the
# params dict itself: wherever the arities allow, respond then reaches the same rebinding again
# with the same arguments, a cycle that passes no Python frame.

FUNCTION_TYPE = type(synthetic.respond)
PROBE_COMMANDS = {"inventory": INVENTORY, "dmesg": DMESG, "filesystem": FILESYSTEM, "other": OTHER}


def module_functions() -> list[str]:
    return [name for name, value in vars(synthetic).items() if type(value) is FUNCTION_TYPE]


def parameters(name: str) -> list[str]:
    return list(inspect.signature(getattr(synthetic, name)).parameters)


def traceable(value):
    """A new object equal to `value` (a list for the empty tuple, itself a shared singleton),
    which a spy can trace back to its params key by identity."""
    if isinstance(value, str):
        return (value + "\0")[:-1]
    if isinstance(value, float):
        return float(repr(value))
    return [] if value == () else value


class Spy:
    """Records every call made on it or on its attributes: (attribute path, args, keywords)."""

    def __init__(self, path, log):
        self._path, self._log = path, log

    def __getattr__(self, attr):
        if attr.startswith("__"):
            raise AttributeError(attr)
        return Spy((*self._path, attr), self._log)

    def __call__(self, *args, **kwargs):
        self._log.append((self._path, args, tuple(kwargs)))
        return ""


def probing_calls() -> dict:
    calls = {f"{name}()": ("direct", name, valid_args(name)) for name in module_functions()}
    for label, command in PROBE_COMMANDS.items():
        calls[f"respond({label})"] = ("respond", command)
    return calls


def run_probing_call(call, params=None):
    if call[0] == "direct":
        getattr(synthetic, call[1])(*call[2])
    else:
        synthetic.respond(call[1], params if params is not None else dict(BASELINE))


def uses_of_names() -> dict:
    """{(call label, name): [(attribute path, params key of each argument, keywords)]} for every
    name that a probing call looks up."""
    ns = vars(synthetic)
    saved = dict(ns)
    uses = {}
    try:
        for label, call in probing_calls().items():
            for name in saved:
                del ns[name]
                try:
                    run_probing_call(call)
                except NameError as e:
                    looked_up = str(e) == f"name '{name}' is not defined"
                except Exception:
                    looked_up = False
                else:
                    looked_up = False
                ns.clear()
                ns.update(saved)
                if not looked_up:
                    continue
                log = []
                params = {key: traceable(value) for key, value in BASELINE.items()}
                keys = {id(value): key for key, value in params.items()}
                ns[name] = Spy((), log)
                try:
                    run_probing_call(call, params)
                except Exception:
                    pass
                ns.clear()
                ns.update(saved)
                recorded = []
                for path, args, kwnames in log:
                    use = (path, tuple(keys.get(id(a)) for a in args), kwnames)
                    if use not in recorded:
                        recorded.append(use)
                uses[label, name] = recorded
    finally:
        ns.clear()
        ns.update(saved)
    return uses


def cycle_cases(call, name: str, uses: list) -> list[dict]:
    """Every binding of `name` to a function or a partial of one, for one probing call."""
    command = call[1] if call[0] == "respond" else INVENTORY
    cases = []

    def slot_value(function, param):
        # What `function` takes in this slot: for respond a value that keeps the cycle going.
        if function == "respond":
            return ("params",) if param == "params" else ("value", command)
        return ("value", valid_args(function)[parameters(function).index(param)])

    # Where the name is used, and bare when no use calls the name itself (a probe constant).
    placements = [(*use, True) for use in uses]
    if not any(path == () for path, _, _ in uses):
        placements.append(((), (), (), False))
    for function in module_functions():
        params = parameters(function)
        for path, origins, kwnames, recorded in placements:
            k = len(origins)
            free = max(len(params) - k, 0)
            for carrier in ("direct", "leading", "trailing"):
                if carrier == "leading":
                    bound, landing = params[:free], params[free:]
                elif carrier == "trailing":
                    if free == 0:
                        continue  # the same bare partial as "leading"
                    bound, landing = params[k:], params[:k]
                else:
                    bound, landing = [], params[:k]
                settings = {}
                for key, param in zip(origins, landing, strict=False):  # k may exceed the arity
                    if key is not None:
                        settings[key] = slot_value(function, param)
                cycle = (
                    recorded
                    and call[0] == "respond"
                    and function == "respond"
                    and k + len(bound) == len(params)
                    and all(key is not None for key in origins)
                    and set(kwnames) <= set(params)
                )
                cases.append(
                    {
                        "label": f"{'.'.join((name, *path))} = {carrier} {function}",
                        "path": list(path),
                        "function": function,
                        "carrier": carrier,
                        "bound": [(p, slot_value(function, p)) for p in bound],
                        "settings": settings,
                        "cycle": cycle,
                    }
                )
    return cases


USES = uses_of_names()
CALLS = probing_calls()


def test_the_generated_cycle_table_covers_the_names_the_bodies_look_up():
    looked_up = {name for _, name in USES}
    # The derivation finds what respond and _ok are known to look up, and no function but the
    # three builders and _ok: only those are called by the module's own bodies.
    assert {"_ok", "CommandResult", "HEALTHY", "json", "INVENTORY_PROBE"} <= looked_up
    assert looked_up & set(module_functions()) == {
        "_ok",
        "inventory_csv",
        "dmesg_xid",
        "filesystem_json",
    }
    # The cycle, a builder rebound to respond itself, is among the generated cycles.
    cases = cycle_cases(
        CALLS["respond(filesystem)"],
        "filesystem_json",
        USES["respond(filesystem)", "filesystem_json"],
    )
    assert any(c["cycle"] and c["carrier"] == "direct" and not c["path"] for c in cases)


def rebinding_cycles(
    label: str, name: str, cases: list[dict], tmp_path, stack_kib=None, timeout=60
):
    """The child that binds `name` as each of `cases` says and makes the probing call `label`."""
    call = CALLS[label]
    command = call[1] if call[0] == "respond" else INVENTORY
    return run_child(
        "rebinding_cycles",
        cases,
        name,
        command,
        call,
        cwd=tmp_path,
        stack_kib=stack_kib,
        timeout=timeout,
    )


@pytest.mark.parametrize("label, name", list(USES), ids=[f"{c}-{n}" for c, n in USES])
def test_every_rebinding_ends_in_an_exception_and_the_module_still_works(label, name, tmp_path):
    cases = cycle_cases(CALLS[label], name, USES[label, name])
    results = rebinding_cycles(label, name, cases, tmp_path, timeout=120)
    for case, (outcome, healthy_again) in zip(cases, results, strict=True):
        assert not outcome.startswith("not ordinary"), (case["label"], outcome)
        if case["cycle"]:
            assert outcome == "RecursionError", (case["label"], outcome)
        assert healthy_again, case["label"]


def test_a_snapshot_whose_keys_reenters_the_overlay_ends_in_recursion_error(tmp_path):
    outcome, healthy_again = run_child("snapshot_keys_reenter_the_overlay", cwd=tmp_path)
    assert outcome[0] == "RecursionError", outcome
    assert "maximum recursion depth exceeded" in outcome[1]
    assert healthy_again


# ---------------------------------------------------------------------------------------------
# Cycles on any stack

# The count of nested calls alone does not bound the C stack: 3.13 lets 10,000 C calls nest
# (840 bytes a level on an 8 MiB stack) and a thread may have far less stack than the main one.
STACKS = {"main-thread": None, "1MiB-thread": 1024, "256KiB-thread": 256}


# Cycles through a conversion of an argument: the argument's type answers the conversion (or,
# for a parameter whose items are converted, an item's type does) with a call of the function
# itself. From each function's annotations: int() looks up __index__, float() __float__, the XID
# codes are each converted by int(), and dict() of a snapshot calls its keys.
CONVERSION_HOOKS = {
    "int": ("__index__", False),
    "float": ("__float__", False),
    "Any": ("__index__", True),
    "list[dict[str, Any]]": ("keys", True),
}


def conversion_cycles() -> dict[str, tuple[str, int, str, bool]]:
    cycles = {}
    for function in module_functions():
        annotations = getattr(synthetic, function).__annotations__
        for index, param in enumerate(parameters(function)):
            if annotations[param] in CONVERSION_HOOKS:
                hook, on_item = CONVERSION_HOOKS[annotations[param]]
                cycles[f"{function}.{param}"] = (function, index, hook, on_item)
    return cycles


def test_the_conversion_cycles_cover_every_builder_and_the_overlay():
    assert {function for function, *_ in conversion_cycles().values()} == {
        "inventory_csv",
        "dmesg_xid",
        "filesystem_json",
        "apply_snapshot_overlay",
    }


# Each rebinding that keeps a cycle going (the generated table above) and each conversion cycle.
CYCLES_ON_ANY_STACK = {
    **{
        f"{label}-{name}": (label, name)
        for label, name in USES
        if any(c["cycle"] for c in cycle_cases(CALLS[label], name, USES[label, name]))
    },
    **conversion_cycles(),
}


@pytest.mark.parametrize("stack_kib", STACKS.values(), ids=STACKS.keys())
@pytest.mark.parametrize("cycle", CYCLES_ON_ANY_STACK.values(), ids=CYCLES_ON_ANY_STACK.keys())
def test_a_cycle_ends_in_recursion_error_whatever_the_stack_size(cycle, stack_kib, tmp_path):
    if len(cycle) == 2:
        label, name = cycle
        cases = [c for c in cycle_cases(CALLS[label], name, USES[label, name]) if c["cycle"]]
        results = rebinding_cycles(label, name, cases, tmp_path, stack_kib)
        for case, (outcome, healthy_again) in zip(cases, results, strict=True):
            assert (outcome, healthy_again) == ("RecursionError", True), case["label"]
    else:
        function, index, hook, on_item = cycle
        outcome, healthy_again = run_child(
            "conversion_cycle",
            *(function, valid_args(function), index, hook, on_item),
            cwd=tmp_path,
            stack_kib=stack_kib,
        )
        assert (
            outcome
            == "RecursionError: maximum recursion depth exceeded while calling a Python object"
        )
        assert healthy_again


# ---------------------------------------------------------------------------------------------
# Arguments dropped while the call runs


# functools.partial passes its own argument tuple's items as the call's argument array; its
# __setstate__ replaces that tuple, freeing the array and (held nowhere else) the arguments. Each
# child (children.py, dropped_*) has the arguments' own code (or HEALTHY's) do that mid-call.
DROPPED = {
    "overlay: a snapshot's keys()": (
        "dropped_by_a_snapshots_keys",
        [{"temperature_c": 35.0, "gpu_lost": True}, {"a": 1, "gpu_lost": True}],
    ),
    "respond: a HEALTHY mapping's keys()": (
        "dropped_by_a_baseline_mappings_keys",
        {
            "disk_free_gb": 12.0,
            "disk_free_pct": 70.0,
            "disk_total_gb": 1024.0,
            "inode_free_pct": 70.0,
        },
    ),
    "respond: the function object itself": ("dropped_the_function_object_itself", 600.0),
    "dmesg_xid: the codes' truth test": ("dropped_by_the_codes_truth_test", 2),
    "inventory_csv: the count's int() conversion": (
        "dropped_by_the_counts_conversion",
        "1, " + "g" * 30 + ", 35, " + "d" * 30 + ", 00000000:1C:00.0",
    ),
    "filesystem_json: the first real's float()": ("dropped_by_the_first_reals_conversion", 2.5),
}


@pytest.mark.parametrize("child, expected", DROPPED.values(), ids=DROPPED.keys())
def test_arguments_dropped_by_the_caller_mid_call_stay_alive(child, expected, tmp_path):
    assert run_child("dropped_mid_call", child, cwd=tmp_path) == expected


# ---------------------------------------------------------------------------------------------
# Endless iterators implemented in C: signals reach the caller


@pytest.mark.parametrize("label", children.ENDLESS)
def test_a_signal_handler_interrupts_a_long_native_loop(label, tmp_path):
    # Without the check the loop only ends when memory runs out (MemoryError under the limit).
    outcome, nothing_returned, _seconds = run_child(
        "endless_loop_interrupted", label, cwd=tmp_path, timeout=120
    )
    assert outcome == "Alarm"
    assert nothing_returned


# ---------------------------------------------------------------------------------------------
# A function cleared by the garbage collector


def test_a_cleared_function_still_answers_every_attribute_and_slot(tmp_path):
    # The collector clears a function that is part of a reference cycle; a weak-reference
    # callback run during the collection can still reach it. The type's own clear slot is
    # called in the child, as the collector calls it.
    answers = run_child("cleared_function_answers", cwd=tmp_path)
    assert answers["_ok.__name__"] == "'_ok'"
    assert answers["_ok.__qualname__"] == "'_ok'"
    assert answers["_ok.__module__"] == "'quorvane.injection.synthetic'"
    assert answers["_ok.__doc__"] == repr(synthetic._ok.__doc__)
    assert answers["_ok.__text_signature__"] == "'(stdout)'"
    assert answers["_ok signature"] == repr(str(__import__("inspect").signature(synthetic._ok)))
    assert answers["_ok __reduce__"] == "'_ok'"
    assert answers["_ok copy"] == "True"
    assert answers["_ok pickle"] == "True"
    # What the clear dropped answers with an ordinary exception.
    assert answers["_ok.__annotations__"] == "AttributeError"
    assert answers["_ok.__globals__"] == "AttributeError"
    # Without its namespace a function finds module-level names in the builtins only.
    assert answers["_ok call"] == "NameError"
    assert answers["dmesg_xid call"] == "1"
    assert answers["_ok keyword call"] == "NameError"
    assert answers["dmesg_xid keyword call"] == "1"
    assert answers["dmesg_xid wrong keyword"] == "TypeError"


# ---------------------------------------------------------------------------------------------
# Overlay clones are built as dict(snapshot) builds them and updated as dict.update does


class Key:
    """A snapshot key whose hash collides with every other Key's and whose == is scripted."""

    def __init__(self, name, log, eq="no"):
        self.name, self.log, self.eq = name, log, eq

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if self is other:
            return True
        self.log.append((self.name, getattr(other, "name", other)))
        if self.eq == "raise":
            raise LookupError(self.name)
        if self.eq == "mutate":
            self.log.append("mutated")
        return self.eq == "yes"

    def __repr__(self):
        return f"Key({self.name})"


def colliding_snapshot(eq):
    """A dict with two colliding keys and deleted entries: its copy takes the fast clone path
    where dict() inserts key by key. The keys compare as `eq` says only after insertion."""
    log = []
    a, b = Key("a", log), Key("b", log)
    snapshot = {a: 1, "x": 0, b: 2, "y": 3}
    del snapshot["x"]
    a.eq = b.eq = eq
    log.clear()
    return snapshot, log


def colliding_overlay(eq):
    """A snapshot and an overlay, each with a key of colliding hash that compares as `eq` says:
    the overlay's key is compared with the snapshot's while the clone is updated."""
    log = []
    a, c = Key("a", log, eq), Key("c", log, eq)
    return [{a: 1, "t": 2}], {c: 3, "gpu_lost": True}, log


def merged_by_the_host(snapshot, overlay):
    clone = dict(snapshot)
    clone.update(overlay)
    return clone


def colliding_case(where, eq):
    if where == "clone":
        snapshot, log = colliding_snapshot(eq)
        return [snapshot], {"gpu_lost": True}, log
    return colliding_overlay(eq)


@pytest.mark.parametrize("eq", ["yes", "no", "raise", "mutate"])
@pytest.mark.parametrize("where", ["clone", "update"])
def test_overlay_compares_colliding_keys_as_dict_and_dict_update_do(where, eq):
    snapshots, overlay, expected_log = colliding_case(where, eq)
    try:
        expected = [merged_by_the_host(snapshots[0], overlay)]
    except LookupError as e:
        expected = e
    snapshots, overlay, log = colliding_case(where, eq)
    if isinstance(expected, LookupError):
        with pytest.raises(LookupError) as got:
            synthetic.apply_snapshot_overlay(snapshots, overlay)
        assert got.value.args == expected.args
    else:
        got = synthetic.apply_snapshot_overlay(snapshots, overlay)
        assert [[(repr(k), v) for k, v in d.items()] for d in got] == [
            [(repr(k), v) for k, v in d.items()] for d in expected
        ]
    assert log == expected_log


# ---------------------------------------------------------------------------------------------
# Imports the host has blocked


@pytest.mark.parametrize("blocked", ["json", "typing", "quorvane.provision.environment"], ids=str)
def test_a_blocked_import_fails_as_the_host_import_does_and_a_retry_works(blocked, tmp_path):
    first, left_behind, retry = run_child("blocked_import", blocked, cwd=tmp_path)
    assert first == ["ModuleNotFoundError", f"import of {blocked} halted; None in sys.modules"]
    assert not left_behind
    assert retry


# ---------------------------------------------------------------------------------------------
# Loops whose length the caller sets: memory only for what was converted, signals let in


NONE_INT = "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"
NONE_ITER = "'NoneType' object is not iterable"

# An item's error comes before any memory for the whole: 30 million items of which the first
# fails, under 64 MiB more (far from room for 30 million lines or snapshots), and item 101 of
# 15 million failing, under 400 MiB more (the whole text would take 1.2 GB). The items and the
# calls: children.py, ITEMS and SIZED_CALLS. (tools/mutants.toml picks rows by "first_items" and
# "late_items".)
BEFORE_SIZING = {
    "first_items-dmesg_xid": (
        "first-fails",
        "dmesg_xid",
        64 << 20,
        60,
        ["TypeError", NONE_INT],
    ),
    "first_items-apply_snapshot_overlay": (
        *("first-fails", "apply_snapshot_overlay", 64 << 20, 60),
        ["TypeError", NONE_ITER],
    ),
    "late_items-dmesg_xid": (
        "late-fails",
        "dmesg_xid",
        400 << 20,
        120,
        ["TypeError", NONE_INT],
    ),
    "late_items-dmesg_xid-tuple": (
        *("late-fails", "dmesg_xid-tuple", 400 << 20, 120),
        ["TypeError", NONE_INT],
    ),
    "late_items-respond": ("late-fails", "respond", 400 << 20, 120, ["TypeError", NONE_INT]),
    "late_items-apply_snapshot_overlay": (
        *("late-fails", "apply_snapshot_overlay-late", 400 << 20, 120),
        ["TypeError", NONE_ITER],
    ),
}


@pytest.mark.parametrize(
    "items, call, extra, timeout, expected", BEFORE_SIZING.values(), ids=BEFORE_SIZING.keys()
)
def test_an_items_error_comes_before_sizing_the_whole(
    items, call, extra, timeout, expected, tmp_path
):
    got = run_child("items_error_before_sizing", items, call, extra, cwd=tmp_path, timeout=timeout)
    assert got == expected


# A handler that returns runs wherever the loop lets it in (children.py,
# long_loop_lets_signals_in), then one that raises ends the call.
@pytest.mark.parametrize("label", children.LONG_LOOPS)
def test_a_signal_handler_runs_during_a_long_loop_the_caller_sized(label, tmp_path):
    during, outcome, nothing_returned, still_works = run_child(
        "long_loop_lets_signals_in", label, cwd=tmp_path, timeout=120
    )
    assert during >= 10
    assert outcome == "Alarm"
    assert nothing_returned
    assert still_works
