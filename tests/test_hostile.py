"""What a hostile or careless caller can do to the host through the module, from plain Python.

Call cycles that never pass a Python frame, arguments dropped while a call runs, endless
iterators implemented in C, a function object cleared by the garbage collector, hash-colliding
snapshot keys whose ``__eq__`` answers, raises or mutates, a blocked import, and a memory limit
that the first item's own error must beat. Each case that could take the interpreter down (a
crash, a hang, unbounded memory) runs in a child process with a time and memory limit.
"""

from __future__ import annotations

import inspect
import textwrap

import pytest
from support import BASELINE, DMESG, FILESYSTEM, HOST, INVENTORY, OTHER, run_python, valid_args

from quorvane.injection import synthetic


def in_child(code: str, tmp_path, timeout: float = 60):
    """Runs `code` in a fresh interpreter (its last line of output is JSON, returned)."""
    return run_python(code, [HOST], tmp_path, timeout=timeout)


# Limits the child's address space to `extra` bytes beyond what it holds now: relative, so that
# the limit also holds under a sanitizer's large reservations.
LIMIT_ADDRESS_SPACE = """
    import resource
    def limit_address_space(extra):
        with open("/proc/self/status") as status:
            vm = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.RLIM_INFINITY))
"""

HEALTHY_STILL_WORKS = """
    import json
    from quorvane.injection import synthetic as s
    def healthy():
        return (
            s._ok("x").stdout,
            s.inventory_csv(2, "n", 35.0, "d").count("\\n"),
            s.respond("nvidia-smi --query-gpu=index,name,temperature.gpu", {}).stdout.count("\\n"),
            s.dmesg_xid([79, 48]).count("\\n"),
            s.apply_snapshot_overlay([{"a": 1}], {"b": 2}),
            json.loads(s.filesystem_json(1.0, 2.0))["disk_free_pct"],
        )
    HEALTHY_ANSWER = healthy()
"""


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

CYCLE_CHILD = """
    import functools, types
    limit_address_space(1 << 30)
    saved = dict(vars(s))
    results = []
    for case in CASES:
        params = {"gpu_name": COMMAND}
        def value(desc):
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
        vars(s)[NAME] = bound
        try:
            RUN(params)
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
        results.append([outcome, healthy() == HEALTHY_ANSWER])
    print(json.dumps(results))
"""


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


def cycle_child(label: str, name: str, cases: list[dict]) -> str:
    """The child that binds `name` as each of `cases` says and runs the probing call `label`."""
    call = CALLS[label]
    if call[0] == "respond":
        run = f"lambda params: saved['respond']({call[1]!r}, params)"
    else:
        run = f"lambda params: saved[{call[1]!r}](*{call[2]!r})"
    command = call[1] if call[0] == "respond" else INVENTORY
    return (
        textwrap.dedent(LIMIT_ADDRESS_SPACE)
        + textwrap.dedent(HEALTHY_STILL_WORKS)
        + f"CASES = {cases!r}\nNAME = {name!r}\nCOMMAND = {command!r}\n"
        + textwrap.dedent(CYCLE_CHILD).replace("RUN(params)", f"({run})(params)")
    )


@pytest.mark.parametrize("label, name", list(USES), ids=[f"{c}-{n}" for c, n in USES])
def test_every_rebinding_ends_in_an_exception_and_the_module_still_works(label, name, tmp_path):
    cases = cycle_cases(CALLS[label], name, USES[label, name])
    results = in_child(cycle_child(label, name, cases), tmp_path, timeout=120)
    for case, (outcome, healthy_again) in zip(cases, results, strict=True):
        assert not outcome.startswith("not ordinary"), (case["label"], outcome)
        if case["cycle"]:
            assert outcome == "RecursionError", (case["label"], outcome)
        assert healthy_again, case["label"]


def test_a_snapshot_whose_keys_reenters_the_overlay_ends_in_recursion_error(tmp_path):
    code = textwrap.dedent(HEALTHY_STILL_WORKS) + textwrap.dedent("""
            import functools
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
            print(json.dumps([outcome, healthy() == HEALTHY_ANSWER]))
        """)
    outcome, healthy_again = in_child(code, tmp_path)
    assert outcome[0] == "RecursionError", outcome
    assert "maximum recursion depth exceeded" in outcome[1]
    assert healthy_again


# ---------------------------------------------------------------------------------------------
# Cycles on any stack

# The count of nested calls alone does not bound the C stack: 3.13 lets 10,000 C calls nest
# (840 bytes a level on an 8 MiB stack) and a thread may have far less stack than the main one.
STACKS = {"main-thread": None, "1MiB-thread": 1024, "256KiB-thread": 256}


def on_stack(code: str, stack_kib: int | None) -> str:
    """`code` run in the main thread, or there and then in a thread with a stack of `stack_kib`
    KiB: each thread's stack is its own, whichever thread ran deep calls first."""
    if stack_kib is None:
        return code
    return (
        "import threading\n"
        f"threading.stack_size({stack_kib} * 1024)\n"
        f"BODY = {code!r}\n"
        "exec(BODY, {})\n"
        "thread = threading.Thread(target=lambda: exec(BODY, {}))\n"
        "thread.start()\n"
        "thread.join()\n"
    )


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


CONVERSION_CYCLE_CHILD = """
    import functools
    class Hooked:
        pass
    args = list(ARGS)
    hooked = Hooked()
    args[INDEX] = [hooked] if ON_ITEM else hooked
    setattr(Hooked, HOOK, staticmethod(functools.partial(getattr(s, FUNCTION), *args)))
    try:
        getattr(s, FUNCTION)(*args)
    except RecursionError as e:
        outcome = "RecursionError: " + str(e)
    except Exception as e:
        outcome = "other: " + repr(e)
    else:
        outcome = "returned"
    print(json.dumps([outcome, healthy() == HEALTHY_ANSWER]))
"""


def conversion_cycle_child(function: str, index: int, hook: str, on_item: bool) -> str:
    return (
        textwrap.dedent(HEALTHY_STILL_WORKS)
        + f"FUNCTION = {function!r}\nARGS = {valid_args(function)!r}\nINDEX = {index!r}\n"
        + f"HOOK = {hook!r}\nON_ITEM = {on_item!r}\n"
        + textwrap.dedent(CONVERSION_CYCLE_CHILD)
    )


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
        results = in_child(on_stack(cycle_child(label, name, cases), stack_kib), tmp_path)
        for case, (outcome, healthy_again) in zip(cases, results, strict=True):
            assert (outcome, healthy_again) == ("RecursionError", True), case["label"]
    else:
        outcome, healthy_again = in_child(
            on_stack(conversion_cycle_child(*cycle), stack_kib), tmp_path
        )
        assert (
            outcome
            == "RecursionError: maximum recursion depth exceeded while calling a Python object"
        )
        assert healthy_again


# ---------------------------------------------------------------------------------------------
# Arguments dropped while the call runs


# functools.partial passes its own argument tuple's items as the call's argument array; its
# __setstate__ replaces that tuple, freeing the array and (held nowhere else) the arguments.
# A HEALTHY whose keys() replaces the state of the partial `call` that runs respond, which
# drops respond's arguments (and, with respond out of the namespace, respond itself).
DROPPING_BASELINE = """
        class Baseline:
            def __init__(self, data):
                self.data = data
            def keys(self):
                call.__setstate__((s.dmesg_xid, (), None, None))
                return self.data.keys()
            def __getitem__(self, key):
                return self.data[key]
        s.HEALTHY = Baseline(dict(s.HEALTHY))
"""

DROPPED = {
    "overlay: a snapshot's keys()": (
        """
        class Snapshot:
            def keys(self):
                call.__setstate__((s.dmesg_xid, (), None, None))
                return ["temperature_c"]
            def __getitem__(self, key):
                return 35.0
        call = functools.partial(s.apply_snapshot_overlay, [Snapshot(), {"a": 1}], {"gpu_lost": True})
        result = call()
        """,
        [{"temperature_c": 35.0, "gpu_lost": True}, {"a": 1, "gpu_lost": True}],
    ),
    "respond: a HEALTHY mapping's keys()": (
        DROPPING_BASELINE
        + """
        call = functools.partial(s.respond, " ".join(["df", "disk_free_pct"]), {"disk_free_gb": 12.0})
        result = json.loads(call().stdout)
        """,
        {
            "disk_free_gb": 12.0,
            "disk_free_pct": 70.0,
            "disk_total_gb": 1024.0,
            "inode_free_pct": 70.0,
        },
    ),
    "respond: the function object itself": (
        DROPPING_BASELINE
        + """
        call = functools.partial(vars(s).pop("respond"), " ".join(["df", "disk_free_pct"]), {})
        result = json.loads(call().stdout)["disk_free_gb"]
        """,
        600.0,
    ),
    "dmesg_xid: the codes' truth test": (
        """
        class Codes(list):
            def __bool__(self):
                call.__setstate__((s.dmesg_xid, (), None, None))
                return True
        call = functools.partial(s.dmesg_xid, Codes([79, 48]))
        result = call().count("Xid")
        """,
        2,
    ),
    "inventory_csv: the count's int() conversion": (
        """
        class Count:
            def __index__(self):
                call.__setstate__((s.dmesg_xid, (), None, None))
                return 2
            __int__ = __index__
        # Texts made at run time: constants would be held by the code object too.
        call = functools.partial(s.inventory_csv, Count(), "".join(["g"] * 30), 35.0,
                                 "".join(["d"] * 30))
        result = call().splitlines()[1]
        """,
        "1, " + "g" * 30 + ", 35, " + "d" * 30 + ", 00000000:1C:00.0",
    ),
    "filesystem_json: the first real's float()": (
        """
        class Real:
            def __float__(self):
                call.__setstate__((s.dmesg_xid, (), None, None))
                return 1.5
        class Later:
            def __float__(self):
                return 2.5
        call = functools.partial(s.filesystem_json, Real(), Later())
        result = json.loads(call())["disk_free_pct"]
        """,
        2.5,
    ),
}


@pytest.mark.parametrize("setup, expected", DROPPED.values(), ids=DROPPED.keys())
def test_arguments_dropped_by_the_caller_mid_call_stay_alive(setup, expected, tmp_path):
    code = (
        "import functools, json, gc\n"
        "from quorvane.injection import synthetic as s\n"
        + textwrap.dedent(setup)
        + "gc.collect()\nprint(json.dumps(result))\n"
    )
    assert in_child(code, tmp_path) == expected


# ---------------------------------------------------------------------------------------------
# Endless iterators implemented in C: signals reach the caller


# The end of both signal children: a handler that raises, armed 5 ms before {call} starts;
# `outcome` says what the call did and `result` what it returned.
ALARM_RAISED_IN_THE_CALL = """
    class Alarm(Exception):
        pass
    def alarm(signum, frame):
        raise Alarm
    signal.signal(signal.SIGALRM, alarm)
    result = None
    signal.setitimer(signal.ITIMER_REAL, 0.005)
    try:
        result = {call}
    except BaseException as e:
        outcome = type(e).__name__
    else:
        outcome = "returned"
    signal.setitimer(signal.ITIMER_REAL, 0)
"""

SIGNAL_CHILD = (
    """
    import json, signal, itertools, time
    limit_address_space(3 << 30)
    from quorvane.injection import synthetic as s
    started = time.monotonic()
"""
    + ALARM_RAISED_IN_THE_CALL
    + """
    print(json.dumps([outcome, result is None, time.monotonic() - started]))
"""
)

ENDLESS = {
    "dmesg_xid(itertools.repeat(79))": "s.dmesg_xid(itertools.repeat(79))",
    "dmesg_xid(itertools.count())": "s.dmesg_xid(itertools.count())",
    "respond with endless xid_codes": (
        "s.respond(\"dmesg | grep 'NVRM: Xid'\", {'xid_codes': itertools.repeat(13)})"
    ),
}


@pytest.mark.parametrize("call", ENDLESS.values(), ids=ENDLESS.keys())
def test_a_signal_handler_interrupts_a_long_native_loop(call, tmp_path):
    code = textwrap.dedent(LIMIT_ADDRESS_SPACE) + textwrap.dedent(SIGNAL_CHILD).replace(
        "{call}", call
    )
    # Without the check the loop only ends when memory runs out (MemoryError under the limit).
    outcome, nothing_returned, _seconds = in_child(code, tmp_path, timeout=120)
    assert outcome == "Alarm"
    assert nothing_returned


# ---------------------------------------------------------------------------------------------
# A function cleared by the garbage collector


def test_a_cleared_function_still_answers_every_attribute_and_slot(tmp_path):
    # The collector clears a function that is part of a reference cycle; a weak-reference
    # callback run during the collection can still reach it. The type's own clear slot is
    # called here, as the collector calls it.
    code = """
        import copy, ctypes, inspect, json, pickle
        from quorvane.injection import synthetic as s
        api = ctypes.PyDLL(ctypes.pythonapi._name)
        api.PyType_GetSlot.restype = ctypes.c_void_p
        api.PyType_GetSlot.argtypes = [ctypes.py_object, ctypes.c_int]
        Py_tp_clear = 51
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
            api.PyType_GetSlot(type(s._ok), Py_tp_clear))
        answers = {}
        def probe(label, f):
            try:
                answers[label] = repr(f())
            except Exception as e:
                answers[label] = type(e).__name__
        for fn in (s._ok, s.dmesg_xid):
            clear(fn)
            name = fn.__name__
            for attr in ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__",
                         "__globals__", "__text_signature__"):
                probe(f"{name}.{attr}", lambda: getattr(fn, attr))
            probe(f"{name} repr", lambda: repr(fn))
            probe(f"{name} signature", lambda: str(inspect.signature(fn)))
            probe(f"{name} __reduce__", fn.__reduce__)
            probe(f"{name} copy", lambda: copy.copy(fn) is fn)
            probe(f"{name} pickle", lambda: pickle.loads(pickle.dumps(fn)) is fn)
        probe("_ok call", lambda: s._ok("x"))
        probe("dmesg_xid call", lambda: s.dmesg_xid([79]).count("Xid"))
        # By keyword: the binding matches keyword names against the parameter names.
        probe("_ok keyword call", lambda: s._ok(stdout="x"))
        probe("dmesg_xid keyword call", lambda: s.dmesg_xid(codes=[79]).count("Xid"))
        probe("dmesg_xid wrong keyword", lambda: s.dmesg_xid(code=[79]))
        print(json.dumps(answers))
    """
    answers = in_child(code, tmp_path)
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
# Overlay clones are built as dict(snapshot) builds them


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


def merged_by_the_host(snapshot, overlay):
    clone = dict(snapshot)
    clone.update(overlay)
    return clone


@pytest.mark.parametrize("eq", ["yes", "no", "raise", "mutate"])
def test_overlay_clone_compares_colliding_keys_as_dict_does(eq):
    overlay = {"gpu_lost": True}
    expected_snapshot, expected_log = colliding_snapshot(eq)
    try:
        expected = [merged_by_the_host(expected_snapshot, overlay)]
    except LookupError as e:
        expected = e
    snapshot, log = colliding_snapshot(eq)
    if isinstance(expected, LookupError):
        with pytest.raises(LookupError, match=str(expected)):
            synthetic.apply_snapshot_overlay([snapshot], overlay)
    else:
        got = synthetic.apply_snapshot_overlay([snapshot], overlay)
        assert [[(repr(k), v) for k, v in d.items()] for d in got] == [
            [(repr(k), v) for k, v in d.items()] for d in expected
        ]
    assert log == expected_log


# ---------------------------------------------------------------------------------------------
# Imports the host has blocked


@pytest.mark.parametrize("blocked", ["json", "typing", "quorvane.provision.environment"], ids=str)
def test_a_blocked_import_fails_as_the_host_import_does_and_a_retry_works(blocked, tmp_path):
    code = f"""
        import importlib, json as json_module, sys
        saved = sys.modules.get({blocked!r})
        sys.modules[{blocked!r}] = None
        try:
            import quorvane.injection.synthetic
        except BaseException as e:
            first = [type(e).__name__, str(e)]
        else:
            first = ["imported", repr(vars(quorvane.injection.synthetic).get("json"))]
        left = "quorvane.injection.synthetic" in sys.modules
        del sys.modules[{blocked!r}]
        if saved is not None:
            sys.modules[{blocked!r}] = saved
        from quorvane.injection import synthetic as s
        retry = s.json is json_module and s.respond("echo", {{}}) is None
        print(json_module.dumps([first, left, retry]))
    """
    first, left_behind, retry = in_child(code, tmp_path)
    assert first == ["ModuleNotFoundError", f"import of {blocked} halted; None in sys.modules"]
    assert not left_behind
    assert retry


# ---------------------------------------------------------------------------------------------
# The first item's error comes before any memory a later item would need


NONE_INT = "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"


@pytest.mark.parametrize(
    "call, expected",
    [
        ("s.dmesg_xid(items)", ["TypeError", NONE_INT]),
        (
            "s.apply_snapshot_overlay(items, {'a': 1})",
            ["TypeError", "'NoneType' object is not iterable"],
        ),
    ],
    ids=["dmesg_xid", "apply_snapshot_overlay"],
)
def test_the_first_items_error_comes_before_sizing_the_whole(call, expected, tmp_path):
    # 30 million items that each fail: room for the list and the interpreter, far from room
    # for 30 million lines or snapshots.
    code = textwrap.dedent(LIMIT_ADDRESS_SPACE) + textwrap.dedent(f"""
        import json
        items = [None] * 30_000_000
        from quorvane.injection import synthetic as s
        limit_address_space(64 << 20)
        try:
            {call}
        except BaseException as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """)
    assert in_child(code, tmp_path) == expected


@pytest.mark.parametrize("eq", ["yes", "no", "raise", "mutate"])
def test_overlay_update_compares_colliding_keys_as_dict_update_does(eq):
    def case():
        log = []
        a, c = Key("a", log, eq), Key("c", log, eq)
        return [{a: 1, "t": 2}], {c: 3, "gpu_lost": True}, log

    snapshots, overlay, expected_log = case()
    try:
        expected = [merged_by_the_host(snapshots[0], overlay)]
    except LookupError:
        expected = LookupError
    snapshots, overlay, log = case()
    if expected is LookupError:
        with pytest.raises(LookupError):
            synthetic.apply_snapshot_overlay(snapshots, overlay)
    else:
        got = synthetic.apply_snapshot_overlay(snapshots, overlay)
        assert [[(repr(k), v) for k, v in d.items()] for d in got] == [
            [(repr(k), v) for k, v in d.items()] for d in expected
        ]
    assert log == expected_log


# ---------------------------------------------------------------------------------------------
# Loops whose length the caller sets: memory only for what was converted, signals let in


@pytest.mark.parametrize(
    "call, expected",
    [
        ("s.dmesg_xid(items)", ["TypeError", NONE_INT]),
        ("s.dmesg_xid(tuple(items))", ["TypeError", NONE_INT]),
        ("s.respond(\"dmesg | grep 'NVRM: Xid'\", {'xid_codes': items})", ["TypeError", NONE_INT]),
        (
            "s.apply_snapshot_overlay([{}] * 100 + [None] + [{}] * 15_000_000, {'a': 1})",
            ["TypeError", "'NoneType' object is not iterable"],
        ),
    ],
    ids=["dmesg_xid", "dmesg_xid-tuple", "respond", "apply_snapshot_overlay"],
)
def test_a_late_items_error_comes_before_sizing_the_whole(call, expected, tmp_path):
    # Item 101 of 15 million fails, as the host's own int() or dict() fails on it; room for the
    # whole text of 15 million lines would take 1.2 GB, far beyond the limit.
    code = textwrap.dedent(LIMIT_ADDRESS_SPACE) + textwrap.dedent(f"""
        import json
        items = [79] * 100 + [None] + [79] * 15_000_000
        from quorvane.injection import synthetic as s
        limit_address_space(400 << 20)
        try:
            {call}
        except BaseException as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """)
    assert in_child(code, tmp_path, timeout=120) == expected


# A handler that returns runs wherever the loop lets it in: with the timer ticking every
# millisecond, a loop that looks for signals runs it at every tick of a call lasting a good part
# of a second; one that does not runs it once or twice, after the call. Then a handler that
# raises ends the call.
LONG_LOOP_CHILD = (
    """
    import json, signal
    limit_address_space(3 << 30)
    from quorvane.injection import synthetic as s
    {setup}
    ticks = 0
    def count(signum, frame):
        global ticks
        ticks += 1
    signal.signal(signal.SIGALRM, count)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        {call}
    except Exception:
        pass
    signal.setitimer(signal.ITIMER_REAL, 0)
    during = ticks
"""
    + ALARM_RAISED_IN_THE_CALL
    + """
    print(json.dumps([during, outcome, result is None, healthy() == HEALTHY_ANSWER]))
"""
)

LONG_LOOPS = {
    "inventory_csv rows": ("", "s.inventory_csv(6_000_000, '', 35.0, '')"),
    "inventory_csv rows, 2-byte name": ("", "s.inventory_csv(4_000_000, '\\u20ac', 35.0, '')"),
    "inventory_csv rows, 4-byte driver": (
        "",
        "s.inventory_csv(3_000_000, '', 35.0, '\\U0001f600')",
    ),
    "respond inventory rows": (
        "",
        "s.respond('--query-gpu=index,name,temperature.gpu',"
        " {'gpu_count': 6_000_000, 'gpu_name': '', 'driver': ''})",
    ),
    "apply_snapshot_overlay snapshots": (
        "snapshots = [{}] * 1_500_000",
        "s.apply_snapshot_overlay(snapshots, {'t': 1})",
    ),
    "dmesg_xid list": ("codes = [79] * 3_000_000", "s.dmesg_xid(codes)"),
    # Sizing a list runs no Python code; its first item then fails at once.
    "dmesg_xid list sizing": ("codes = [None] + [79] * 30_000_000", "s.dmesg_xid(codes)"),
}


@pytest.mark.parametrize("setup, call", LONG_LOOPS.values(), ids=LONG_LOOPS.keys())
def test_a_signal_handler_runs_during_a_long_loop_the_caller_sized(setup, call, tmp_path):
    code = (
        textwrap.dedent(LIMIT_ADDRESS_SPACE)
        + textwrap.dedent(HEALTHY_STILL_WORKS)
        + textwrap.dedent(LONG_LOOP_CHILD).replace("{setup}", setup).replace("{call}", call)
    )
    during, outcome, nothing_returned, still_works = in_child(code, tmp_path, timeout=120)
    assert during >= 10
    assert outcome == "Alarm"
    assert nothing_returned
    assert still_works
