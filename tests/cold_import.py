"""The import of the module in a cold process with one allocation failing, for every allocation
(tests/test_surface.py). Run as a script in a fresh interpreter: it makes what the import needs
beforehand (the packages around the module, typing, the host's environment module, the import
spec), then imports the module in a fork of itself for each N, so that every attempt starts from
a process where no import has succeeded and nothing the import keeps for the process exists yet.

Each fork empties the interpreter's free lists of the objects the import makes (floats, 1-tuples,
lists, small dicts) so that those allocate and can fail, fails allocation N alone (or, to find how
many the import makes, every one from N on), imports, and reports: how the import ended, and a
description of the module it leaves (the module the import made or, after a failed import, the
one a plain import makes next). The parent compares every description with that of an import
where nothing failed.

With "namespace-spec", the ModuleSpec is a plain namespace whose attribute lookups all hit the type's
attribute cache (read once beforehand), so that no lookup of the create step clears an error
left set by a step that went on after a failure; and the environment module lacks CommandResult,
for which a registered submodule of that name stands in.
"""

from __future__ import annotations

import gc
import importlib
import importlib.util
import json
import os
import sys

MODULE_NAME = "quorvane.injection.synthetic"
PROBES = {
    "inventory": "nvidia-smi --query-gpu=index,name,temperature.gpu --format=csv",
    "dmesg": "dmesg | grep 'NVRM: Xid'",
    "filesystem": "python3 -c 'print(disk_free_pct)'",
}


def prepare(namespace_spec: bool):
    """What the import reads from the host, made before any allocation fails; the ModuleSpec."""
    import json  # noqa: F401  (its import frees lists the steps would take from the free list)
    import types
    import typing  # noqa: F401

    import quorvane.provision.environment as environment

    import quorvane.injection  # noqa: F401

    spec = importlib.util.find_spec(MODULE_NAME)
    if not namespace_spec:
        return spec
    del environment.CommandResult
    submodule = types.ModuleType(f"{environment.__name__}.CommandResult")
    sys.modules[submodule.__name__] = submodule
    attributes = ("name", "origin", "loader", "parent", "submodule_search_locations")
    namespace = types.SimpleNamespace(**{a: getattr(spec, a) for a in attributes})
    for attribute in attributes:
        getattr(namespace, attribute)
    return namespace


def drained():
    """Objects that hold every free float, 1-tuple, list and small dict the interpreter keeps for
    reuse: the next ones made are allocated."""
    return (
        [i + 0.5 for i in range(300)],
        [(i,) for i in range(3000)],
        [[i] for i in range(300)],
        [{"k": i} for i in range(300)],
    )


def attempt(spec, start, stop):
    """The import with allocations start+1 .. stop failing (stop 0: all from start+1 on): the
    module, or the exception it raised."""
    # In a function of its own, as children.import_attempt (cpython#134163).
    import _imp
    import _testcapi

    held = drained()  # noqa: F841  (held until the import is over)
    sys._getframe()
    _testcapi.set_nomemory(start, stop)
    try:
        _imp.exec_dynamic(module := _imp.create_dynamic(spec))
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return exc
    _testcapi.remove_mem_hooks()
    return module


def outcome(call):
    try:
        return ["returned", call()]
    except Exception as e:  # noqa: BLE001  (what a caller sees is the result)
        return [type(e).__name__, str(e)]


def describe(module) -> dict:
    """What a caller sees of the module: its namespace, baseline, functions and answers."""
    ns = vars(module)
    functions = {
        name: [f.__name__, f.__qualname__, f.__module__, f.__doc__, f.__annotations__]
        for name, f in ns.items()
        if type(f).__name__ == "synthetic_function"
    }
    return {
        "registered": sys.modules.get(MODULE_NAME) is module,
        "names": [k for k in ns if k != "__builtins__"],
        "spec": [ns.get("__file__"), ns.get("__package__"), type(ns.get("__loader__")).__name__],
        "imported": [ns["json"] is json, repr(ns["Any"]), repr(ns["CommandResult"])],
        "constants": [ns[k] for k in ("INVENTORY_PROBE", "DMESG_XID_PROBE", "FILESYSTEM_PROBE")],
        "healthy": [[k, type(v).__name__, v] for k, v in ns["HEALTHY"].items()],
        "functions": functions,
        "answers": {
            probe: outcome(lambda command=command: list(module.respond(command, {})))
            for probe, command in PROBES.items()
        },
        "calls": [
            outcome(lambda: module._ok("x").stdout),
            module.dmesg_xid([79]),
            module.filesystem_json(1, 2),
        ],
    }


def function_type_exists() -> bool:
    return any(isinstance(o, type) and o.__name__ == "synthetic_function" for o in gc.get_objects())


def one_attempt(spec, start, stop) -> dict:
    """In a fork: the import with its failing allocations, and the module it leaves."""
    gc.disable()
    got = attempt(spec, start, stop)
    gc.enable()
    if not isinstance(got, BaseException):
        return {"raised": None, "module": describe(got)}
    out = {
        "raised": [type(got).__name__, str(got)],
        "left_registered": MODULE_NAME in sys.modules,
        "function_type": function_type_exists(),
    }
    out["module"] = describe(importlib.import_module(MODULE_NAME))
    return out


def in_a_fork(call) -> dict:
    """call()'s result in a fork of this process, or how the fork ended when it gave none."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(read_end)
            with os.fdopen(write_end, "w") as out:
                out.write(json.dumps(call()))
        except BaseException as exc:  # noqa: BLE001  (reported to the parent as the fork's end)
            sys.stderr.write(f"{type(exc).__name__}: {exc}\n")
            code = 3
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as answer:
        text = answer.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status) or os.waitstatus_to_exitcode(status) != 0 or not text:
        return {"ended": os.waitstatus_to_exitcode(status)}
    return json.loads(text)


def single_failures(limit: int, namespace_spec: bool) -> dict:
    """The import's allocations failed one at a time. First, every allocation from N on, for
    N = 0, 1, ... until the import succeeds: that N is the number of allocations the import makes.
    Then each of them alone, and a few past it. Returns the undisturbed import's description,
    that number, and every attempt whose outcome differs from the undisturbed one."""
    spec = prepare(namespace_spec)
    baseline = in_a_fork(lambda: one_attempt(spec, 10**9, 0))
    count = 0
    while in_a_fork(lambda n=count: one_attempt(spec, n, 0))["raised"] is not None:
        count += 1
        if count >= limit:
            return {"baseline": baseline, "count": None, "attempts": {}}
    attempts = {}
    for n in range(count + 8):
        out = in_a_fork(lambda n=n: one_attempt(spec, n, n + 1))
        if out != baseline:
            attempts[n] = out
    return {"baseline": baseline, "count": count, "attempts": attempts}


if __name__ == "__main__":
    print(json.dumps(single_failures(int(sys.argv[1]), sys.argv[2] == "namespace-spec")))
