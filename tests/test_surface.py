"""The module surface: namespace, constants, HEALTHY, function objects, name
resolution at call time, and import behaviour (re-import, reload, failed imports, a second
interpreter, a second module object)."""

from __future__ import annotations

import ctypes
import gc
import importlib
import inspect
import json as json_module
import re
import sys
import types
import typing
from pathlib import Path

import children
import pytest
import quorvane.provision.environment as environment
from support import (
    FUNCTIONS,
    HOST,
    INVENTORY,
    MODULE_NAME,
    PARAMS,
    SIGNATURES,
    Recorder,
    builtin,
    capi,
    last_json_line,
    make_host_tree,
    pure,
    run_child,
    run_python,
    start_python,
)

from quorvane.injection import synthetic

IMPORT_SYSTEM_ATTRIBUTES = {
    "__name__",
    "__doc__",
    "__spec__",
    "__loader__",
    "__file__",
    "__package__",
}
NAMES = [
    "json",
    "Any",
    "CommandResult",
    "INVENTORY_PROBE",
    "DMESG_XID_PROBE",
    "FILESYSTEM_PROBE",
    "HEALTHY",
    *FUNCTIONS,
]
MODULE_DOC = (
    "Synthetic payload builders for fault injection.\n"
    "\n"
    "Each builder fabricates output in the EXACT format the real check and monitoring\n"
    "parsers expect, so an injected fault drives the genuine detection path rather\n"
    "than a mock. No hardware is touched. The dispatcher matches on the distinctive\n"
    "substring of the probe command ``run_node_shell`` was asked to run.\n"
)
DOCS = {
    "_ok": "_ok(str stdout: str) -> CommandResult",
    "inventory_csv": (
        "inventory_csv(int gpu_count: int, str gpu_name: str, double temperature_c: float,"
        " str driver: str) -> str\n"
        "\n"
        "index, name, temperature.gpu, driver_version, pci.bus_id (csv,noheader,nounits)."
    ),
    "dmesg_xid": (
        "dmesg_xid(codes: Any) -> str\n"
        "\n"
        "Kernel-log XID lines parsed by ``Xid[^0-9]*([0-9]+)`` in _check_xid_events."
    ),
    "filesystem_json": (
        "filesystem_json(double disk_free_gb: float, double disk_free_pct: float) -> str"
    ),
    "respond": (
        "respond(str command: str, dict params: dict[str, Any]) -> CommandResult | None\n"
        "\n"
        "Return a synthetic CommandResult for a recognized probe, else ``None``.\n"
        "\n"
        "``params`` is the healthy baseline merged with the active fault's overlay.\n"
        "Returning ``None`` lets ``run_node_shell`` fall through to its normal path."
    ),
    "apply_snapshot_overlay": (
        "apply_snapshot_overlay(list snapshots: list[dict[str, Any]], dict overlay:"
        " dict[str, Any]) -> list[dict[str, Any]]\n"
        "\n"
        "Merge a fault's snapshot overlay into each GPU telemetry snapshot.\n"
        "\n"
        "Feeds the live monitoring loop (``_hardware_telemetry_loop``) the same fields\n"
        "it reads from NVML: temperature_c, gpu_lost, throttle_reasons, ecc counters."
    ),
}
ANNOTATIONS = {
    name: [*((p.name, p.annotation) for p in sig.params), ("return", sig.returns)]
    for name, sig in SIGNATURES.items()
}


# --- namespace, constants, baseline ------------------------------------------------------------


def _keys():
    # eval() with the namespace as globals (typing.get_type_hints does that) inserts
    # __builtins__; that is the host's doing, not the module's.
    return [k for k in vars(synthetic) if k != "__builtins__"]


def test_namespace_holds_the_import_attributes_then_the_thirteen_names_in_order(tmp_path):
    # In a fresh interpreter: in this one, other tests delete and re-add names,
    # which moves them to the end of the namespace.
    keys = run_child("namespace_keys", cwd=tmp_path)
    assert set(keys[: len(IMPORT_SYSTEM_ATTRIBUTES)]) == IMPORT_SYSTEM_ATTRIBUTES
    assert keys[len(IMPORT_SYSTEM_ATTRIBUTES) :] == NAMES


def test_namespace_holds_exactly_these_names():
    assert set(_keys()) == IMPORT_SYSTEM_ATTRIBUTES | set(NAMES)


def test_import_attributes_come_from_the_spec():
    spec = synthetic.__spec__
    assert synthetic.__name__ == MODULE_NAME == spec.name
    assert synthetic.__package__ == "quorvane.injection"
    assert synthetic.__file__ == spec.origin
    assert synthetic.__loader__ is spec.loader
    assert not hasattr(synthetic, "__path__")  # not a package
    assert sys.modules[MODULE_NAME] is synthetic


def test_module_doc_text():
    assert synthetic.__doc__ == MODULE_DOC


def test_imported_names_are_the_hosts_objects():
    assert synthetic.json is sys.modules["json"] is json_module
    assert synthetic.Any is typing.Any
    assert synthetic.CommandResult is environment.CommandResult


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("INVENTORY_PROBE", "--query-gpu=index,name,temperature.gpu"),
        ("DMESG_XID_PROBE", "NVRM: Xid"),
        ("FILESYSTEM_PROBE", "disk_free_pct"),
    ],
)
def test_probe_constants(name, value):
    constant = getattr(synthetic, name)
    assert type(constant) is str
    assert constant == value


def test_filesystem_probe_is_the_baseline_key():
    assert synthetic.FILESYSTEM_PROBE in synthetic.HEALTHY
    assert synthetic.FILESYSTEM_PROBE == list(synthetic.HEALTHY)[6]


def test_healthy_baseline_entries_order_and_exact_types():
    assert type(synthetic.HEALTHY) is dict
    assert [(k, type(v), v) for k, v in synthetic.HEALTHY.items()] == [
        ("gpu_name", str, "NVIDIA H100 80GB HBM3"),
        ("gpu_count", int, 8),
        ("temperature_c", float, 35.0),
        ("driver", str, "550.90.07"),
        ("xid_codes", tuple, ()),
        ("disk_free_gb", float, 600.0),
        ("disk_free_pct", float, 70.0),
    ]
    assert "gpu_count_delta" not in synthetic.HEALTHY


# --- the function objects ----------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_names_and_module(name):
    f = getattr(synthetic, name)
    assert callable(f)
    assert f.__name__ == name and type(f.__name__) is str
    assert f.__qualname__ == name and type(f.__qualname__) is str
    assert f.__module__ == MODULE_NAME


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_doc_text(name):
    assert getattr(synthetic, name).__doc__ == DOCS[name]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_doc_signature_line_names_the_parameters_and_annotations(name):
    # The line is fixed text beside the parameter table: it must name the function's own
    # parameters, in order, each with its annotation (after an optional C type), and the return.
    f = getattr(synthetic, name)
    line = f.__doc__.split("\n", 1)[0]
    annotations = dict(f.__annotations__)
    returns = annotations.pop("return")
    head = f"{name}("
    tail = f") -> {returns}"
    assert line.startswith(head) and line.endswith(tail), line
    rest = line[len(head) : -len(tail)]
    for i, (param, annotation) in enumerate(annotations.items()):
        entry = f"{param}: {annotation}"
        at = rest.find(entry)
        assert at >= 0, (line, entry)
        c_type = rest[:at]
        assert c_type == "" or re.fullmatch(r"\w+ ", c_type), (line, c_type)
        rest = rest[at + len(entry) :]
        if i < len(annotations) - 1:
            assert rest.startswith(", "), line
            rest = rest[2:]
    assert rest == "", line


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_annotations_are_strings_in_parameter_order(name):
    annotations = getattr(synthetic, name).__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == ANNOTATIONS[name]
    assert all(type(k) is str and type(v) is str for k, v in annotations.items())


@pytest.mark.parametrize("name", FUNCTIONS)
def test_the_pure_reference_declares_the_same_signature(name):
    """bench/pure.py writes its functions as plain Python; they must keep the module's names,
    parameters and annotations, as the one table gives them."""
    annotations = getattr(pure, name).__annotations__
    assert list(annotations.items()) == ANNOTATIONS[name]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_globals_is_the_module_namespace(name):
    assert getattr(synthetic, name).__globals__ is vars(synthetic)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_the_collector_sees_the_namespace_and_annotations_of_each_function(name):
    # gc.get_referents is the type's traverse slot: what the collector follows from the function.
    function = getattr(synthetic, name)
    referents = gc.get_referents(function)
    assert any(r is vars(synthetic) for r in referents)
    assert any(r is function.__annotations__ for r in referents)


def test_the_collector_frees_the_namespace_of_a_failed_import_through_its_functions(tmp_path):
    # An import that fails while the functions are bound leaves a cycle that only the collector
    # can free: the namespace holds the functions bound so far, each holds the namespace. Each
    # attempt makes every allocation from the n-th on fail, with a loader of its own, which the
    # namespace holds as __loader__; after a collection no failed attempt's loader may be left.
    out = run_child("failed_imports_leave_no_namespace", cwd=tmp_path)
    attempts, attempts_with_functions, loaders_left, functions = out
    assert attempts > 0 and attempts_with_functions > 0, "no failure left a function behind"
    assert loaders_left == []
    assert functions == len(FUNCTIONS)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_inspect_signature(name):
    sig = inspect.signature(getattr(synthetic, name))
    params = list(sig.parameters.values())
    assert [p.name for p in params] == list(PARAMS[name])
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert all(p.default is inspect.Parameter.empty for p in params)
    assert [(p.name, p.annotation) for p in params] + [
        ("return", sig.return_annotation)
    ] == ANNOTATIONS[name]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_text_signature_lists_the_parameters(name):
    assert getattr(synthetic, name).__text_signature__ == f"({', '.join(PARAMS[name])})"


FUNCTION_ATTRIBUTES = [
    "__name__",
    "__qualname__",
    "__module__",
    "__doc__",
    "__annotations__",
    "__globals__",
    "__vectorcalloffset__",
    "__text_signature__",
    "__signature__",
]


@pytest.mark.parametrize("attribute", FUNCTION_ATTRIBUTES)
def test_function_attributes_cannot_be_replaced_or_deleted(attribute):
    for name in FUNCTIONS:
        f = getattr(synthetic, name)
        value = getattr(f, attribute)
        with pytest.raises(AttributeError):
            setattr(f, attribute, value)
        with pytest.raises(AttributeError):
            delattr(f, attribute)
        assert getattr(f, attribute) == value


@pytest.mark.parametrize("name", FUNCTIONS)
def test_the_collector_sees_the_type_of_every_function(name):
    # A function holds a reference to its type, a heap type: the collector must see it (through
    # the type's traverse slot), or a cycle through the type could never be freed.
    f = getattr(synthetic, name)
    assert any(r is type(f) for r in gc.get_referents(f))


def test_the_function_type_cannot_be_instantiated(tmp_path):
    # A function made by calling its type would have no record (children.py says how); tried in
    # a child, so that such an object cannot crash the suite's own process.
    out = run_child("instantiate_the_function_type", cwd=tmp_path)
    message = f"cannot create '{MODULE_NAME}.synthetic_function' instances"
    assert out[0] == ["TypeError", message]
    # object.__new__ refuses a type without a constructor of its own, in its own words
    assert out[1][0] == "TypeError"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_annotation_strings_resolve_in_the_module_namespace(name, namespace):
    # Every name the annotation strings use is bound in the namespace or the builtins.
    # get_type_hints() leaves __builtins__ in the globals it evaluates in
    hints = typing.get_type_hints(getattr(synthetic, name))
    assert list(hints) == [k for k, _ in ANNOTATIONS[name]]
    expected = {
        "_ok": {"stdout": str, "return": environment.CommandResult},
        "inventory_csv": {
            "gpu_count": int,
            "gpu_name": str,
            "temperature_c": float,
            "driver": str,
            "return": str,
        },
        "dmesg_xid": {"codes": typing.Any, "return": str},
        "filesystem_json": {"disk_free_gb": float, "disk_free_pct": float, "return": str},
        "respond": {
            "command": str,
            "params": dict[str, typing.Any],
            "return": environment.CommandResult | None,
        },
        "apply_snapshot_overlay": {
            "snapshots": list[dict[str, typing.Any]],
            "overlay": dict[str, typing.Any],
            "return": list[dict[str, typing.Any]],
        },
    }[name]
    assert hints == expected


# --- name resolution at call time --------------------------------------------------------------


def test_rebinding_command_result_changes_ok_at_every_call(namespace):
    first, second = Recorder("first"), Recorder("second")
    namespace["CommandResult"] = first
    assert synthetic._ok("a") == "first"
    namespace["CommandResult"] = second
    assert synthetic._ok("b") == "second"
    assert len(first.calls) == 1 and len(second.calls) == 1
    namespace["CommandResult"] = environment.CommandResult
    assert type(synthetic._ok("c")) is environment.CommandResult


def test_deleted_command_result_raises_name_error(namespace):
    del namespace["CommandResult"]
    with pytest.raises(NameError) as info:
        synthetic._ok("x")
    assert str(info.value) == "name 'CommandResult' is not defined"


def test_builtins_are_searched_after_the_namespace(namespace):
    in_builtins, in_namespace = Recorder("builtins"), Recorder("namespace")
    with builtin("CommandResult", in_builtins):
        namespace["CommandResult"] = in_namespace
        assert synthetic._ok("x") == "namespace"  # namespace first
        del namespace["CommandResult"]
        assert synthetic._ok("y") == "builtins"  # then the builtins
    assert in_builtins.calls == [((["bash", "-lc", "<synthetic-injection>"], 0, "y", ""), {})]


def test_builtins_fallback_for_json_and_healthy(namespace):
    class FakeJson:
        @staticmethod
        def dumps(obj, **kwargs):
            return "from builtins"

    healthy = {**synthetic.HEALTHY, "gpu_count": 1}
    with builtin("json", FakeJson), builtin("HEALTHY", healthy):
        del namespace["json"], namespace["HEALTHY"]
        assert synthetic.filesystem_json(1.0, 2.0) == "from builtins"
        assert synthetic.respond(INVENTORY, {}).stdout.count("\n") == 0  # one row


# Every name a body resolves at call time, with a call that resolves it.
RESOLVED = [
    ("CommandResult", lambda m: m._ok("x")),
    ("json", lambda m: m.filesystem_json(1.0, 2.0)),
    ("HEALTHY", lambda m: m.respond("ls", {})),
    ("INVENTORY_PROBE", lambda m: m.respond("ls", {})),
    ("DMESG_XID_PROBE", lambda m: m.respond("dmesg", {})),
    ("FILESYSTEM_PROBE", lambda m: m.respond("ls", {})),
    ("_ok", lambda m: m.respond(INVENTORY, {})),
    ("inventory_csv", lambda m: m.respond(INVENTORY, {})),
    ("dmesg_xid", lambda m: m.respond("dmesg | grep 'NVRM: Xid'", {})),
    ("filesystem_json", lambda m: m.respond("df; echo disk_free_pct", {})),
]


@pytest.mark.parametrize(("name", "call"), RESOLVED)
def test_each_resolved_name_is_looked_up_when_used(name, call, namespace):
    assert not hasattr(__import__("builtins"), name)
    value = namespace.pop(name)
    with pytest.raises(NameError) as info:
        call(synthetic)
    assert str(info.value) == f"name '{name}' is not defined"
    namespace[name] = value
    call(synthetic)  # bound again: works again


class LookupFailed(Exception):
    pass


class CollidingKey:
    """A namespace key with the hash of `name` whose comparison raises."""

    def __init__(self, name):
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        raise LookupFailed(other)


@pytest.mark.parametrize(("name", "call"), RESOLVED, ids=[name for name, _ in RESOLVED])
def test_a_lookup_that_raises_passes_the_error_through(name, call, namespace):
    # As a Python function's global lookup: the dict's error is the caller's, and the builtins
    # are not searched after it.
    namespace.pop(name)
    namespace[CollidingKey(name)] = None
    with builtin(name, Recorder("from builtins")), pytest.raises(LookupFailed) as info:
        call(synthetic)
    assert info.value.args == (name,)


def test_functions_without_resolved_names_run_on_an_empty_namespace(namespace):
    inventory_csv = synthetic.inventory_csv
    dmesg_xid = synthetic.dmesg_xid
    apply_snapshot_overlay = synthetic.apply_snapshot_overlay
    for name in NAMES:
        del namespace[name]
    assert inventory_csv(1, "n", 1.0, "d") == "0, n, 1, d, 00000000:1B:00.0"
    assert dmesg_xid([79]).endswith("79, pid=0, Channel 00000010")
    assert apply_snapshot_overlay([{}], {"a": 1}) == [{"a": 1}]


# --- import behaviour in this process ----------------------------------------------------------


def test_second_import_and_reload_give_the_same_object_and_keep_host_bindings(namespace):
    replaced = {**synthetic.HEALTHY, "gpu_count": 3}
    saved = sys.modules[MODULE_NAME]
    namespace["HEALTHY"] = replaced
    order = _keys()
    del sys.modules[MODULE_NAME]
    try:
        again = importlib.import_module(MODULE_NAME)
    finally:
        sys.modules[MODULE_NAME] = saved
    assert again is synthetic
    from quorvane.injection import synthetic as via_package

    assert via_package is synthetic
    assert importlib.reload(synthetic) is synthetic
    assert synthetic.HEALTHY is replaced
    assert _keys() == order
    assert synthetic.respond(INVENTORY, {}).stdout.count("\n") == 2  # three rows


def _module_def_api():
    api = capi()
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    return api


def test_execute_step_on_another_module_object_raises_runtime_error(namespace):
    # Once loaded, the create step hands back the existing object for every spec, so Python's
    # import API cannot produce a second module object any more; the execute step is reached
    # directly through the C API instead (test_second_module_object_in_a_fresh_process does it
    # through importlib).
    api = _module_def_api()
    module_def = api.PyModule_GetDef(synthetic)
    assert module_def
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(types.ModuleType("other"), module_def)
    assert str(info.value) == (
        "Module 'synthetic' has already been imported. Re-initialisation is not supported."
    )
    before = dict(vars(synthetic))
    assert api.PyModule_ExecDef(synthetic, module_def) == 0  # its own object: nothing happens
    assert dict(vars(synthetic)) == before


# --- import behaviour in fresh interpreters ----------------------------------------------------


def test_many_reimports_neither_leak_nor_free_the_module_state(tmp_path, monkeypatch):
    # A re-import hands the import machinery the module it already has; the machinery drops that
    # module's state pointer and allocates a new block, and the create step frees the old one.
    # Counted in the interpreter's own allocator (forced on, as a sanitizer run turns it off):
    # a leaked state grows the count by one block per re-import, a state freed twice (the
    # machinery keeping the pointer) shrinks it by one or ends the process. Every re-imported
    # module has a state.
    monkeypatch.setenv("PYTHONMALLOC", "pymalloc")
    out = run_child("many_reimports", cwd=tmp_path)
    growth, a_state_missing, works = out
    # A state leaked or freed twice moves the count by one block per re-import (2000); with
    # the extension found through PYTHONPATH, as in a mutant build's run, the count was seen
    # to move by 202 with nothing leaked.
    assert abs(growth) < 1000, growth
    assert not a_state_missing
    assert works


def test_second_module_object_in_a_fresh_process(tmp_path):
    out = run_child("second_module_object", cwd=tmp_path)
    assert out == {
        "distinct": True,
        "registered_before_exec": False,
        "registered_by_exec": True,
        "second": [
            "RuntimeError",
            "Module 'synthetic' has already been imported. Re-initialisation is not supported.",
        ],
        "b_names": [],
        "a_ok": "x",
        "create_returns_existing": True,
    }


def test_missing_command_result_fails_the_import_and_a_retry_succeeds(tmp_path):
    tree = make_host_tree(tmp_path / "tree", "SOMETHING_ELSE = 1\n")
    out = run_child("missing_command_result", cwd=tmp_path, pythonpath=[tree])
    message = "cannot import name CommandResult"  # "%S" inserts str(), not repr()
    assert out == {
        "first": ["ImportError", message],
        "first_left": [False, False],
        "manual": ["ImportError", message],
        "manual_left": [False, False],
        "retry": None,
        "retry_left": [True, True],
        "fresh_object": True,
        "names": NAMES,
        "command_result": True,
        "ok_args": [["bash", "-lc", "<synthetic-injection>"], 0, "x", ""],
    }


def test_failing_environment_import_passes_through_and_a_retry_succeeds(tmp_path):
    tree = make_host_tree(
        tmp_path / "tree",
        "import builtins\n"
        "builtins.environment_error = RuntimeError('environment unavailable')\n"
        "raise builtins.environment_error\n",
    )
    environment_file = tree / "quorvane" / "provision" / "environment.py"
    out = run_child(
        "failing_environment_import", str(environment_file), cwd=tmp_path, pythonpath=[tree]
    )
    assert out == {
        "first": ["RuntimeError", "environment unavailable", True],
        "first_left": [False, False],
        "retry": None,
        "command_result": True,
    }


def test_registered_submodule_stands_in_for_a_missing_attribute(tmp_path):
    tree = make_host_tree(tmp_path / "tree", "SOMETHING_ELSE = 1\n")
    out = run_child("registered_submodule_stands_in", cwd=tmp_path, pythonpath=[tree])
    assert out == {"import": None, "is_submodule": True}


# Registered in place of quorvane.provision.environment: objects without CommandResult whose
# __name__ cannot name a submodule to take instead (children.py, NAMELESS).
@pytest.mark.parametrize("stand", list(children.NAMELESS))
def test_registered_module_without_a_usable_name_fails_the_import_and_a_retry_succeeds(
    tmp_path, stand
):
    """As the host's `from ... import` does, whatever the lookup of __name__ raises gives way
    to the ImportError naming the missing attribute."""
    out = run_child("registered_module_without_a_usable_name", stand, cwd=tmp_path)
    assert out == {
        "first": ["ImportError", "cannot import name CommandResult"],
        "first_left": [False, False],
        "retry": None,
        "command_result": True,
    }


@pytest.mark.parametrize(
    "name",
    [
        "typing",
        "quorvane.provision.environment",
        # looked up only when the environment module lacks the attribute
        "quorvane.provision.environment.CommandResult",
    ],
)
def test_a_registry_lookup_that_raises_fails_the_import_with_its_error(tmp_path, name):
    """Whatever a registry lookup of the import-from steps raises goes to the importer as it
    stands, before anything else is tried; the retry, whose lookup succeeds, imports."""
    out = run_child("registry_lookup_raises", name, cwd=tmp_path)
    assert out == {
        "first": ["RegistryLookupError", f"lookup of {name} failed", True],
        "compared": 1,
        "first_left": [False, False],
        "retry": None,
        "ok": "x",
    }


def test_create_step_copies_the_spec_attributes_it_finds(tmp_path):
    """A spec without a loader, a parent or search locations gives a module without them; an
    attribute whose lookup raises anything but AttributeError fails the create step with it."""
    out = run_child("create_step_copies_the_spec_attributes", cwd=tmp_path)
    assert out == {
        "raising": ["LookupError", "parent unavailable"],
        "bare": {
            "__name__": MODULE_NAME,
            "__package__": None,
            "__loader__": None,
            "__spec__": None,
        },
        "file_is_origin": True,
        "registered": False,
        "import": "x",
    }


def test_typing_without_any_fails_the_import_and_a_retry_succeeds(tmp_path):
    out = run_child("typing_without_any", cwd=tmp_path)
    assert out == {
        "first": ["ImportError", "cannot import name Any"],
        "first_left": [False, False],
        "retry": None,
        "any": True,
    }


def test_import_in_a_second_interpreter_is_refused(tmp_path):
    pytest.importorskip("_testcapi")
    out = run_child("import_in_a_second_interpreter", cwd=tmp_path)
    refused = (
        "ImportError: Interpreter change detected - this module can only be loaded into one"
        " interpreter per process.|False"
    )
    assert out == {
        "rc": [0, 0],
        "sub": [refused, refused],
        "main_registry": True,
        "main_ok": "x",
        "main_rows": 8,
        "main_reload": True,
    }


# CPython 3.13.0's PyType_FromSpec can crash when one allocation inside it fails
# (tests/test_nomemory.py); 3.12.1's returns NULL with no exception set at one of them, which the
# execute step passes on and the import machinery reports as a SystemError.
_TYPE_FROM_SPEC_CRASHES = sys.version_info[:3] == (3, 13, 0)
_NO_EXCEPTION_SET = "execution of module quorvane.injection.synthetic failed without setting an"


@pytest.mark.skipif(
    _TYPE_FROM_SPEC_CRASHES,
    reason="CPython 3.13.0 crashes in PyType_FromSpec when one allocation fails",
)
@pytest.mark.parametrize("spec", ["module-spec", "namespace-spec"])
def test_a_cold_import_with_any_one_allocation_failing_fails_cleanly_or_works(tmp_path, spec):
    """In a process where nothing of the module exists yet, with the free lists empty, each
    allocation of the import fails alone (tests/cold_import.py): the import either gives the same
    working module as an undisturbed one, or raises MemoryError, leaves nothing registered, and
    the next import gives that module. A constant of the process that failed alone (the
    filesystem document's fixed figures, the keyword and from-list tuples) is met with every
    other one made, and a step that went on without it shows in the next import's answers.
    The second run's spec is a plain namespace whose attribute lookups clear no error a step
    may have left set (a ModuleSpec's may), and a registered submodule stands in for
    CommandResult, so that the lookup of the submodule meets the failures too."""
    pytest.importorskip("_testcapi")
    script = str(Path(__file__).parent / "cold_import.py")
    proc = start_python([script, "5000", spec], tmp_path)
    out = last_json_line(proc, "cold_import.py ")
    baseline = out["baseline"]
    assert baseline["raised"] is None
    module = baseline["module"]
    assert module["registered"] and module["names"][-len(NAMES) :] == NAMES
    assert module["calls"][2] == (
        '{"disk_free_gb": 1.0, "disk_free_pct": 2.0, "disk_total_gb": 1024.0, '
        '"inode_free_pct": 70.0}'
    )
    if spec == "namespace-spec":
        assert module["imported"][2] == "<module 'quorvane.provision.environment.CommandResult'>"
    else:
        assert module["answers"]["filesystem"][1][2] == (
            '{"disk_free_gb": 600.0, "disk_free_pct": 70.0, "disk_total_gb": 1024.0, '
            '"inode_free_pct": 70.0}'
        )
    assert out["count"] is not None, "the import never succeeded"
    assert out["count"] > 100, "the sweep failed too few of the import's allocations"
    for n, got in out["attempts"].items():
        where = f"allocation {int(n) + 1} failing alone: {got}"
        assert "ended" not in got, where
        assert got["raised"] is not None, where  # a success must give the undisturbed module
        kind, message = got["raised"]
        type_not_made = kind == "SystemError" and message.startswith(_NO_EXCEPTION_SET)
        assert kind == "MemoryError" or (type_not_made and not got["function_type"]), where
        assert not got["left_registered"], where
        assert got["module"] == module, where


def test_failed_imports_take_one_exit_hook_of_the_interpreter(tmp_path):
    """The interpreter's table of native exit hooks (Py_AtExit) has 32 slots for the whole
    process. The module takes one, once: imports that fail again and again after the constants
    are made, and re-imports, leave the others to the host's native code."""
    code = """
        import ctypes, importlib, json, sys
        NAME = "quorvane.injection.synthetic"
        at_exit = ctypes.pythonapi.Py_AtExit
        at_exit.argtypes = [ctypes.c_void_p]
        # A native function that may run after finalisation: it reads nothing of Python's.
        hook = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
        saved, sys.modules["json"] = sys.modules["json"], None
        errors = set()
        for _ in range(40):
            try:
                importlib.import_module(NAME)
            except BaseException as e:
                errors.add(f"{type(e).__name__}: {e}")
        sys.modules["json"] = saved
        for _ in range(40):
            importlib.reload(importlib.import_module(NAME))
        free = 0
        while at_exit(hook) == 0:
            free += 1
        print(json.dumps([sorted(errors), free]))
    """
    errors, free = run_python(code, [HOST], tmp_path)
    assert errors == ["ModuleNotFoundError: import of json halted; None in sys.modules"]
    assert free == 31


def test_a_subinterpreter_that_imports_first_keeps_the_module(tmp_path):
    """The interpreter recorded is the one that first created the module, whichever it is: a
    subinterpreter's import succeeds there, and the main interpreter is refused afterwards."""
    pytest.importorskip("_testcapi")
    code = """
        import _testcapi, json
        sub = '''
        import json
        try:
            from quorvane.injection import synthetic
            answer = synthetic._ok("sub").stdout
        except BaseException as e:
            answer = type(e).__name__
        with open("sub.txt", "w") as f:
            f.write(answer)
        '''
        rc = _testcapi.run_in_subinterp(sub)
        try:
            import quorvane.injection.synthetic
            main = "imported"
        except ImportError as e:
            main = str(e)
        print(json.dumps([rc, open("sub.txt").read(), main]))
    """
    assert run_python(code, [HOST], tmp_path) == [
        0,
        "sub",
        "Interpreter change detected - this module can only be loaded into one interpreter per "
        "process.",
    ]


# --- the import steps against hostile registries, stand-ins and specs --------------------------

_COLLIDING_KEY = """
    import _imp, importlib.util, json, sys
    import quorvane.injection, quorvane.provision.environment
    NAME = "quorvane.injection.synthetic"

    class Failed(LookupError):
        pass

    class Colliding:
        # A registry key with the module's hash: its {raise_at}th comparison raises.
        compared = 0

        def __hash__(self):
            return hash(NAME)

        def __eq__(self, other):
            self.compared += 1
            if self.compared == {raise_at}:
                raise Failed(f"comparison {{self.compared}}")
            return False

    spec = importlib.util.find_spec(NAME)
    key = Colliding()
    sys.modules[key] = None
    module = _imp.create_dynamic(spec)
    try:
        _imp.exec_dynamic(module)
        first = None
    except BaseException as e:
        first = [type(e).__name__, str(e)]
    out = {{"first": first, "compared": key.compared, "left": NAME in sys.modules}}
    del sys.modules[key]
    _imp.exec_dynamic(again := _imp.create_dynamic(spec))
    out["retry"] = [sys.modules[NAME] is again, again._ok("x").stdout]
    print(json.dumps(out))
"""


@pytest.mark.parametrize("raise_at, step", [(1, "lookup"), (2, "store")])
def test_the_execute_steps_registry_lookup_or_store_that_raises_fails_the_import(
    tmp_path, raise_at, step
):
    """The execute step looks its own name up in the registry and stores the module there: a
    key of equal hash whose comparison raises fails the import with that error, at that step,
    with nothing registered; the retry imports."""
    out = run_python(_COLLIDING_KEY.format(raise_at=raise_at), [HOST], tmp_path)
    assert out == {
        "first": ["Failed", f"comparison {raise_at}"],
        "compared": raise_at,
        "left": False,
        "retry": [True, "x"],
    }


# Stand-ins registered for the environment module, which lacks CommandResult or gives it only
# on a second look; the real module is imported first, and the stand-in takes its place.
_ENVIRONMENT_STAND_IN = """
    import importlib, json, sys, types
    import quorvane.injection, quorvane.provision.environment as real
    ENVIRONMENT = "quorvane.provision.environment"
    case = {case!r}

    class Text(str):
        pass

    looks = []

    def lookup(name):
        looks.append(name)
        if name != "CommandResult":
            raise AttributeError(name)
        if case == "raises-then-gives" and len(looks) == 1:
            raise LookupError("first look")
        if case == "raises-then-gives":
            return real.CommandResult
        if len(looks) == 1:
            raise AttributeError(name)
        raise LookupError("second look")

    stand = types.ModuleType("stand")
    standing_in = types.ModuleType("stand.CommandResult")
    if case == "none-registered-for-the-submodule":
        sys.modules["stand.CommandResult"] = None
    elif case == "named-by-a-str-subclass":
        stand.__name__ = Text("stand")
        sys.modules["stand.CommandResult"] = standing_in
    elif case == "named-by-an-object-with-slots":
        # Not a str: no submodule is named by it, whatever its fields hold (none are set, so
        # a str's length read from them would be 0, and the name ".CommandResult").
        class Slots:
            __slots__ = ("a", "b", "c")

        stand.__name__ = Slots()
        sys.modules[".CommandResult"] = standing_in
    else:
        stand.__getattr__ = lookup
    sys.modules[ENVIRONMENT] = stand
    try:
        from quorvane.injection import synthetic
        got = "standing in" if synthetic.CommandResult is standing_in else "real"
    except BaseException as e:
        got = [type(e).__name__, str(e)]
    print(json.dumps([got, looks]))
"""


@pytest.mark.parametrize(
    "case, expected",
    [
        # An entry of None blocks the submodule: it cannot stand in.
        (
            "none-registered-for-the-submodule",
            [["ImportError", "cannot import name CommandResult"], []],
        ),
        # A registered module's attribute lookup that raises anything but AttributeError ends
        # the import there, before the import system is asked ...
        ("raises-then-gives", [["LookupError", "first look"], ["CommandResult"]]),
        # ... and so does the module the import system gives (which reads its __path__).
        (
            "missing-then-raises",
            [["LookupError", "second look"], ["CommandResult", "__path__", "CommandResult"]],
        ),
        # A __name__ of a str subclass names the submodule, as in the host's own import.
        ("named-by-a-str-subclass", ["standing in", []]),
        (
            "named-by-an-object-with-slots",
            [["ImportError", "cannot import name CommandResult"], []],
        ),
    ],
)
def test_command_result_from_a_stand_in_for_the_environment(tmp_path, case, expected):
    assert run_python(_ENVIRONMENT_STAND_IN.format(case=case), [HOST], tmp_path) == expected


_COUNTED_SPEC = """
    import _imp, importlib.util, json, sys
    NAME = "quorvane.injection.synthetic"
    origin = importlib.util.find_spec(NAME).origin
    LOADER = object()
    normal = {{
        "name": NAME,
        "origin": origin,
        "loader": LOADER,
        "parent": "quorvane.injection",
        "submodule_search_locations": ["here"],
    }}

    class Spec:
        # Each attribute read is counted; the reads past `usual` of an attribute in `last`
        # (the create step's own, the last of the import's) give that value or raise it.
        def __init__(self, usual, last):
            self.usual, self.last, self.reads = usual, last, {{}}

        def __getattr__(self, attr):
            if attr not in normal:
                raise AttributeError(attr)
            self.reads[attr] = n = self.reads.get(attr, 0) + 1
            if attr in self.last and n > self.usual.get(attr, 0):
                value = self.last[attr]
                if isinstance(value, BaseException):
                    raise value
                return value
            return normal[attr]

    def made(spec):
        try:
            module = _imp.create_dynamic(spec)
        except BaseException as e:
            return [type(e).__name__, str(e)]
        ns = vars(module)
        return {{
            k: ("the loader" if v is LOADER else "the origin" if v == origin else v)
            for k, v in ns.items()
            if k not in ("__doc__",)
        }}

    counting = Spec({{}}, {{}})
    out = {{"normal": made(counting)}}
    usual = {{k: n - 1 for k, n in counting.reads.items()}}
    out["none"] = made(Spec(usual, dict.fromkeys(normal.keys() - {{"name"}})))
    out["name-raises"] = made(Spec(usual, {{"name": LookupError("no name")}}))
    print(json.dumps(out))
"""


def test_the_create_step_copies_what_the_spec_gives_at_its_own_reads(tmp_path):
    """The create step reads the ModuleSpec's name and each attribute it copies once, after the
    import machinery's own reads: the loader, the origin and the parent are copied whatever
    they are, None included; the search locations only when they are not None; a read that
    raises ends the step with its error."""
    out = run_python(_COUNTED_SPEC.format(), [HOST], tmp_path)
    assert out == {
        "normal": {
            "__name__": MODULE_NAME,
            "__package__": "quorvane.injection",
            "__loader__": "the loader",
            "__spec__": None,
            "__file__": "the origin",
            "__path__": ["here"],
        },
        "none": {
            "__name__": MODULE_NAME,
            "__package__": None,
            "__loader__": None,
            "__spec__": None,
            "__file__": None,
        },
        "name-raises": ["LookupError", "no name"],
    }


_FAILED_STEPS = """
    import _imp, importlib.util, json, sys, types
    import quorvane.injection, quorvane.provision.environment as real
    NAME, ENVIRONMENT = "quorvane.injection.synthetic", "quorvane.provision.environment"
    spec = importlib.util.find_spec(NAME)
    out = {}

    # The host registers the module itself before the execute step, which then fails.
    module = _imp.create_dynamic(spec)
    sys.modules[NAME] = module
    saved, sys.modules["json"] = sys.modules["json"], None
    try:
        _imp.exec_dynamic(module)
    except ImportError as e:
        out["hosts_entry"] = [str(e), sys.modules.get(NAME) is module]
    sys.modules["json"] = saved
    del sys.modules[NAME]

    # The step registers the module, and something the step runs replaces that entry before
    # the step fails: the replacement is not the step's to take out.
    other = types.ModuleType("other")

    def lookup(name):
        sys.modules[NAME] = other
        raise AttributeError(name)

    stand = types.ModuleType("stand")
    stand.__getattr__ = lookup
    sys.modules[ENVIRONMENT] = stand
    module = _imp.create_dynamic(spec)
    try:
        _imp.exec_dynamic(module)
    except ImportError as e:
        out["replaced_entry"] = [str(e), sys.modules.get(NAME) is other]
    sys.modules[ENVIRONMENT] = real
    del sys.modules[NAME]
    _imp.exec_dynamic(module := _imp.create_dynamic(spec))
    out["retry"] = [sys.modules[NAME] is module, module._ok("x").stdout]
    print(json.dumps(out))
"""


def test_a_failed_execute_step_takes_out_only_the_registry_entry_it_made(tmp_path):
    assert run_python(_FAILED_STEPS, [HOST], tmp_path) == {
        "hosts_entry": ["import of json halted; None in sys.modules", True],
        "replaced_entry": ["cannot import name CommandResult", True],
        "retry": [True, "x"],
    }


def test_the_execute_step_alone_on_a_module_of_its_callers_makes_what_it_needs(tmp_path):
    """A native caller may run the module's execute step (PyModule_ExecDef) on a module object
    of its own, without the create step: the step makes the constants the create step would
    have made first, and the module works."""
    code = """
        import ctypes, importlib.util, json, sys, types
        import quorvane.injection
        NAME = "quorvane.injection.synthetic"
        init = ctypes.PyDLL(importlib.util.find_spec(NAME).origin).PyInit_synthetic
        init.restype = ctypes.c_void_p
        api = ctypes.PyDLL(ctypes.pythonapi._name)
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        api.PyModule_ExecDef.restype = ctypes.c_int
        module = types.ModuleType(NAME)
        rc = api.PyModule_ExecDef(module, init())
        print(json.dumps([rc, sys.modules.get(NAME) is module, module._ok("x").stdout]))
    """
    assert run_python(code, [HOST], tmp_path) == [0, True, "x"]


def test_any_from_a_typing_package_is_its_submodule_as_the_hosts_import_gives_it(tmp_path):
    """`from typing import Any` with a package registered as typing, which lacks the attribute
    but has a submodule of that name: the import system imports the submodule, as it does for
    the host's own statement."""
    package = tmp_path / "typing_package"
    package.mkdir()
    (package / "Any.py").write_text("WHAT = 'the submodule'\n")
    code = f"""
        import json, sys, types
        import quorvane.injection, quorvane.provision.environment
        stand = types.ModuleType("typing")
        stand.__path__ = [{str(package)!r}]
        real, sys.modules["typing"] = sys.modules["typing"], stand
        from quorvane.injection import synthetic
        sys.modules["typing"] = real
        print(json.dumps([synthetic.Any.__name__, synthetic.Any.WHAT]))
    """
    assert run_python(code, [HOST], tmp_path) == ["typing.Any", "the submodule"]
