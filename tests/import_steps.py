"""The import steps' reentry points, swept in a child process (tests/test_reentry_points.py).

The create and execute steps run their reentry points only while no import of the module has
succeeded in the process, and the hook's setter is reached only through a function's type. So a
child makes one import fail once the type exists (json blocked: the step that imports it fails),
finds the type among the collector's objects, and from then on runs each import in a fork of
itself: every run starts from a process where no import has succeeded. One fork imports the
module with a hostile action at the N-th point reached; another runs the model below (the same
steps written as the host operations they are, behind a loader of its own) with the same action
at the same point. Both must end alike, and the module must work afterwards.
"""

from __future__ import annotations

import ast
import builtins
import gc
import importlib
import importlib.util
import os
import sys
import threading
import types

MODULE_NAME = "quorvane.injection.synthetic"
ENVIRONMENT = "quorvane.provision.environment"
# The names the execute step binds after the imports, in its order.
CONSTANTS = ("INVENTORY_PROBE", "DMESG_XID_PROBE", "FILESYSTEM_PROBE", "HEALTHY")
FUNCTIONS = (
    "_ok",
    "inventory_csv",
    "dmesg_xid",
    "filesystem_json",
    "respond",
    "apply_snapshot_overlay",
)
# What the create step copies from the import spec: (spec attribute, module name, only if set).
SPEC_COPIES = (
    ("loader", "__loader__", False),
    ("origin", "__file__", False),
    ("parent", "__package__", False),
    ("submodule_search_locations", "__path__", True),
)
# The interpreter's own import, as the module's C calls reach it (taken before any action).
host_import = builtins.__import__


def function_type_of_a_failed_import() -> type:
    """The functions' type, made by an import that then fails at its import of json."""
    saved = sys.modules.get("json")
    sys.modules["json"] = None
    try:
        importlib.import_module(MODULE_NAME)
    except ImportError:
        pass
    else:
        raise AssertionError("the module imported with json blocked")
    finally:
        sys.modules["json"] = saved
    found = [
        o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "synthetic_function"
    ]
    assert len(found) == 1, found
    return found[0]


# --- the hooks -------------------------------------------------------------------------------


class Points:
    """The module's side: records the points and runs `action` at the `at`-th."""

    def __init__(self, at=0, action=None):
        self.at, self.action = at, action
        self.names: list[str] = []
        self.fired = None
        self.modelled_before = 0

    def __call__(self, name):
        self.names.append(name)
        if len(self.names) == self.at:
            self.fired = (name, self.names.count(name))
            self.modelled_before = sum(n != "release" for n in self.names[:-1])
            self.action()


class ModelPoints:
    """The model's side: runs `action` at the `occurrence`-th point named `name`, or, for a
    release (which the model does not name), at the point after the first `before` points, at
    the end of the step (step_ended), or after the call when it reaches no more: nothing the
    call reads lies between a release and the next point."""

    def __init__(self, name=None, occurrence=0, before=None, action=None):
        self.name, self.occurrence, self.before, self.action = name, occurrence, before, action
        self.names: list[str] = []
        self.fired = False

    def __call__(self, name):
        self.names.append(name)
        if self.before is not None:
            due = len(self.names) == self.before + 1
        else:
            due = name == self.name and self.names.count(name) == self.occurrence
        if due:
            self.fire()

    def fire(self):
        if not self.fired and self.action is not None:
            self.fired = True
            self.action()

    def step_ended(self):
        """The end of the create or the execute step: a release after the step's last point
        comes before the step returns, and before the import system's next step."""
        if self.before is not None and len(self.names) == self.before:
            self.fire()


# --- the model -------------------------------------------------------------------------------


class ModelLoader:
    """The create and execute steps, point by point. `module` is the process's module: set for
    the execute step's life and kept once it succeeds, as the module keeps its own."""

    def __init__(self, pt):
        self.pt = pt
        self.module = None

    def create_module(self, spec):
        try:
            return self.create(spec)
        finally:
            self.pt.step_ended()

    def exec_module(self, module):
        try:
            self.execute(module)
        finally:
            self.pt.step_ended()

    def create(self, spec):
        if self.module is not None:
            return self.module
        self.pt("attribute")
        module = types.ModuleType(spec.name)
        ns = vars(module)
        for source, target, only_if_set in SPEC_COPIES:
            self.pt("attribute")
            try:
                value = getattr(spec, source)
            except AttributeError:
                continue
            if only_if_set and value is None:
                continue
            ns[target] = value
        return module

    def execute(self, module):
        if self.module is not None:
            if self.module is module:
                return
            raise RuntimeError(
                "Module 'synthetic' has already been imported. Re-initialisation is not supported."
            )
        self.module = module
        entered = []
        try:
            self.populate(module, entered)
        except BaseException:
            if entered:
                self.pt("lookup")
                if sys.modules.get(MODULE_NAME) is module:
                    del sys.modules[MODULE_NAME]
            self.module = None
            raise

    def registered(self, name):
        self.pt("lookup")
        module = sys.modules.get(name)
        return module

    def import_from(self, ns, registry_name, request, level, attr):
        pt = self.pt
        registered = self.registered(registry_name)
        if registered is not None:
            pt("attribute")
            try:
                return getattr(registered, attr)
            except AttributeError:
                pass
        pt("import")
        module = host_import(request, ns, None, (attr,), level)
        pt("attribute")
        try:
            return getattr(module, attr)
        except AttributeError:
            pass
        pt("attribute")
        try:
            module_name = module.__name__
        except BaseException:  # noqa: BLE001  (the step clears whatever the lookup raised)
            module_name = None
        if isinstance(module_name, str):
            submodule = self.registered("".join((module_name, ".", attr)))
            if submodule is not None:
                return submodule
        raise ImportError(f"cannot import name {attr}")

    def populate(self, module, entered):
        pt = self.pt
        ns = vars(module)

        def bind(name, value):
            pt("dict store")
            ns[name] = value

        pt("lookup")
        if MODULE_NAME not in sys.modules:
            pt("dict store")
            sys.modules[MODULE_NAME] = module
            entered.append(True)
        pt("import")
        bind("json", host_import("json", ns, None, None, 0))
        bind("Any", self.import_from(ns, "typing", "typing", 0, "Any"))
        bind(
            "CommandResult",
            self.import_from(ns, ENVIRONMENT, "provision.environment", 2, "CommandResult"),
        )
        for name in (*CONSTANTS, *FUNCTIONS):
            bind(name, object())


class ModelFinder:
    """Finds the model's spec for the module, ahead of the path finders."""

    def __init__(self, spec):
        self.spec = spec

    def find_spec(self, name, path=None, target=None):
        return self.spec if name == MODULE_NAME else None


def model_spec(loader):
    origin = importlib.util.find_spec(MODULE_NAME).origin
    return importlib.util.spec_from_loader(MODULE_NAME, loader, origin=origin)


# --- the cases: how the import is made, and the state it starts from -------------------------


def environment_without_command_result():
    environment = importlib.import_module(ENVIRONMENT)
    del environment.CommandResult
    return environment


def submodule_stands_in():
    environment_without_command_result()
    sys.modules[f"{ENVIRONMENT}.CommandResult"] = types.ModuleType(f"{ENVIRONMENT}.CommandResult")


def by_import(spec):
    if spec is not None:
        sys.meta_path.insert(0, ModelFinder(spec))
    return importlib.import_module(MODULE_NAME)


def by_steps(spec):
    """The create and execute steps alone: the execute step enters the registry itself."""
    spec = spec or importlib.util.find_spec(MODULE_NAME)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# name: (the state made before the hook is installed, the import). The child starts with the
# module's imports registered.
CASES = {
    "import": (lambda: sys.modules.pop(ENVIRONMENT), by_import),
    "import-with-its-modules-registered": (lambda: None, by_import),
    "steps": (lambda: None, by_steps),
    "steps-without-CommandResult": (environment_without_command_result, by_steps),
    "import-a-submodule-standing-in": (submodule_stands_in, by_import),
}


# --- the actions -----------------------------------------------------------------------------


class StandInResult:
    def __init__(self, command, returncode, stdout, stderr):
        self.stdout = stdout


def stand_in_environment():
    stand_in = types.ModuleType(ENVIRONMENT)
    stand_in.CommandResult = StandInResult
    sys.modules[ENVIRONMENT] = stand_in


def unregister(*names):
    def action():
        for name in names:
            sys.modules.pop(name, None)

    return action


ACTIONS = {
    "collect": gc.collect,
    "block-json": lambda: sys.modules.__setitem__("json", None),
    "block-typing": lambda: sys.modules.__setitem__("typing", None),
    "fresh-typing-and-environment": unregister("typing", ENVIRONMENT),
    "stand-in-environment": stand_in_environment,
    "unregister-the-module": unregister(MODULE_NAME),
    "register-another-module": lambda: sys.modules.__setitem__(
        MODULE_NAME, types.ModuleType(MODULE_NAME)
    ),
}
THREADED = ("collect", "block-json")


def in_thread(action):
    def run():
        thread = threading.Thread(target=action)
        thread.start()
        thread.join()

    return run


ALL_ACTIONS = {**ACTIONS, **{f"thread-{name}": in_thread(ACTIONS[name]) for name in THREADED}}


# --- the runs --------------------------------------------------------------------------------


def outcome(make):
    """What an import ended in: its exception, or what the namespace holds, each import's value
    named by where it came from."""
    try:
        module = make()
    except Exception as exc:  # noqa: BLE001  (the outcome compared)
        return ("raised", type(exc).__name__, str(exc))
    ns = vars(module)
    typing = sys.modules.get("typing")
    environment = sys.modules.get(ENVIRONMENT)
    return (
        "imported",
        [name for name in ns if not name.startswith("__")],
        ns.get("json") is sys.modules.get("json"),
        ns.get("Any") is getattr(typing, "Any", None),
        ns.get("CommandResult") is getattr(environment, "CommandResult", None),
        sys.modules.get(MODULE_NAME) is module,
    )


def works():
    """The module imported once the blocked imports are let through: a few calls' answers."""
    for name in ("json", "typing", ENVIRONMENT):
        if name in sys.modules and sys.modules[name] is None:
            del sys.modules[name]
    if ENVIRONMENT in sys.modules and not hasattr(sys.modules[ENVIRONMENT], "CommandResult"):
        del sys.modules[ENVIRONMENT]
    sys.modules.pop(f"{ENVIRONMENT}.CommandResult", None)
    sys.modules.pop(MODULE_NAME, None)  # the module itself, taken afresh from its create step
    try:
        s = importlib.import_module(MODULE_NAME)
        return [
            s._ok("x").stdout,
            s.inventory_csv(2, "n", 35.0, "d"),
            s.dmesg_xid([79, 48]),
            s.apply_snapshot_overlay([{"a": 1}], {"b": 2}),
            s.filesystem_json(1.0, 2.0),
            s.respond("echo", {}),
        ]
    except Exception as exc:  # noqa: BLE001  (compared with the undisturbed import's)
        return ["raised", type(exc).__name__, str(exc)]


def in_fork(run):
    """run() in a fork of this process: its value (a literal), or how the fork ended."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            text = repr(run())
        except BaseException as exc:  # noqa: BLE001  (reported to the parent)
            text = repr(("fork failed", type(exc).__name__, str(exc)))
        with os.fdopen(write, "w") as out:
            out.write(text)
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as inp:
        text = inp.read()
    _, status = os.waitpid(pid, 0)
    if status != 0 or not text:
        return ("fork died", status)
    return ast.literal_eval(text)


def module_run(set_hook, case, action, at):
    prepare, make = CASES[case]
    prepare()
    unraisable = []
    sys.unraisablehook = unraisable.append
    points = Points(at, action)
    set_hook(points)
    try:
        got = outcome(lambda: make(None))
    finally:
        set_hook(None)
    return (points.names, points.fired, points.modelled_before, got, works(), len(unraisable))


def model_run(case, pt):
    prepare, make = CASES[case]
    prepare()
    loader = ModelLoader(pt)
    got = outcome(lambda: make(model_spec(loader)))
    pt.fire()
    return (pt.names, got)


def import_steps(case: str, actions: list[str]) -> dict:
    """The undisturbed import's points beside the model's, then every action at every point:
    each run that differs from the model's, with how many runs each action took."""
    set_hook = function_type_of_a_failed_import()._set_reentry_hook
    # typing and the environment module registered in every fork, imported once here rather than
    # in each fork; the cases and actions that want them imported take them out of the registry.
    importlib.import_module(ENVIRONMENT)

    fresh = in_fork(works)
    names, _, _, got, undisturbed, unraisable = in_fork(lambda: module_run(set_hook, case, None, 0))
    model_names, expected = in_fork(lambda: model_run(case, ModelPoints()))
    # After an action the module answers as after the undisturbed import, or, when the action
    # made the import fail, as after a fresh one.
    answered = (fresh, undisturbed)
    report = {
        "names": [name for name in names if name != "release"],
        "model_names": model_names,
        "outcome": [got, expected],
        "works": [undisturbed == fresh, unraisable],
        "runs": {},
        "differences": [],
    }
    for action_name in actions:
        action = ALL_ACTIONS[action_name]
        expected_at = {}  # the model's outcome by where its action ran
        n = 0
        while True:
            n += 1
            run = in_fork(lambda n=n, action=action: module_run(set_hook, case, action, n))
            if run[0] in ("fork died", "fork failed"):
                report["differences"].append([action_name, n, run])
                break
            _, fired, before, got, answers, unraisable = run
            if fired is None:
                break
            if fired[0] == "release":
                pt = ModelPoints(before=before, action=action)
            else:
                pt = ModelPoints(fired[0], fired[1], action=action)
            key = (fired[0], fired[1]) if fired[0] != "release" else before
            if key not in expected_at:
                expected_at[key] = in_fork(lambda pt=pt: model_run(case, pt))[1]
            expected = expected_at[key]
            system_error = got[0] == "raised" and got[1] == "SystemError"
            if got != expected or answers not in answered or unraisable or system_error:
                report["differences"].append(
                    [action_name, n, fired, got, expected, answers in answered, unraisable]
                )
        report["runs"][action_name] = n
    return report
