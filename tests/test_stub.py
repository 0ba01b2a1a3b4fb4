"""The type stub synthetic.pyi agrees with the runtime module."""

from __future__ import annotations

import ast
import importlib.util
import inspect
import os
import subprocess
import sys

import pytest
from support import FUNCTIONS, HOST, MODULE_NAME, STUB, Index, extension_root

from quorvane.injection import synthetic

CONSTANTS = {
    "INVENTORY_PROBE": "str",
    "DMESG_XID_PROBE": "str",
    "FILESYSTEM_PROBE": "str",
    "HEALTHY": "dict[str, Any]",
}


@pytest.fixture(scope="module")
def stub() -> ast.Module:
    return ast.parse(STUB.read_text(), filename=str(STUB))


def _functions(tree: ast.Module) -> dict[str, ast.FunctionDef]:
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_declares_the_six_functions_in_namespace_order(stub):
    assert list(_functions(stub)) == list(FUNCTIONS)


# Where the stub states more than the runtime's annotation strings do. dmesg_xid calls int() on
# every item of an iterable, and any false value gives "": the runtime says Any, the stub says
# what callers pass (numbers, or None for no codes) and so rejects a str, whose characters would
# be read as one-digit codes.
MORE_PRECISE = {
    ("dmesg_xid", "codes"): ("Any", "Iterable[SupportsInt | SupportsIndex] | None"),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_signature_matches_runtime(stub, name):
    node = _functions(stub)[name]
    args = node.args
    assert args.posonlyargs == [] and args.kwonlyargs == []
    assert args.vararg is None and args.kwarg is None and args.defaults == []
    sig = inspect.signature(getattr(synthetic, name))
    assert [a.arg for a in args.args] == list(sig.parameters)
    for arg, param in zip(args.args, sig.parameters.values(), strict=True):
        runtime, stubbed = param.annotation, ast.unparse(arg.annotation)
        assert (runtime, stubbed) == MORE_PRECISE.get((name, arg.arg), (runtime, runtime))
    assert ast.unparse(node.returns) == sig.return_annotation
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


class Int:
    def __int__(self):
        return 43


@pytest.mark.parametrize(
    "codes, expected",
    [
        (None, []),
        ([], []),
        ((79, 48), [79, 48]),
        ([79.9, True], [79, 1]),  # float and bool: SupportsInt, SupportsIndex
        ([Index(31), Int()], [31, 43]),
        ((c for c in (13, 92)), [13, 92]),
        ({94: "contained"}, [94]),
    ],
    ids=["None", "empty", "tuple", "float-bool", "protocols", "generator", "dict"],
)
def test_what_the_precise_codes_type_admits_the_module_accepts(codes, expected):
    text = synthetic.dmesg_xid(codes)
    assert [int(line.split(": ")[-1].split(",")[0]) for line in text.splitlines()] == expected


def test_stub_declares_the_constants(stub):
    declared = {
        node.target.id: ast.unparse(node.annotation)
        for node in stub.body
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
    }
    assert declared == CONSTANTS
    for name in CONSTANTS:
        assert hasattr(synthetic, name)
    assert all(type(getattr(synthetic, n)) is str for n in CONSTANTS if CONSTANTS[n] == "str")
    assert type(synthetic.HEALTHY) is dict
    assert all(type(key) is str for key in synthetic.HEALTHY)  # dict[str, Any]


# Bound by the module for its own use: bodies look them up at call time, so the host may rebind
# them, but they are no part of the interface.
HELPERS = {"json", "Any", "CommandResult"}


def test_stub_re_exports_nothing(stub):
    # An import in a stub is private unless written "import X as X" or "from M import X as X",
    # or listed in __all__: type checkers then reject synthetic.json, .Any and .CommandResult.
    imported = {}
    for node in stub.body:
        if isinstance(node, ast.Import | ast.ImportFrom):
            for alias in node.names:
                assert alias.asname is None, ast.unparse(node)
                imported[alias.name] = getattr(node, "module", None)
        if isinstance(node, ast.Assign | ast.AnnAssign):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            assert "__all__" not in {getattr(t, "id", None) for t in targets}
    # The names the stub's annotations use are the module's own bindings.
    assert imported["CommandResult"] == synthetic.CommandResult.__module__
    assert imported["Any"] == synthetic.Any.__module__ == "typing"


def test_stub_declares_every_public_name_and_nothing_else(stub):
    declared = set(_functions(stub)) | {
        node.target.id
        for node in stub.body
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name)
    }
    runtime = {k for k in vars(synthetic) if not k.startswith("__")}
    assert runtime - declared == HELPERS
    assert declared == set(FUNCTIONS) | set(CONSTANTS)


def test_stub_docstring_is_the_first_line_of_the_module_doc(stub):
    assert ast.get_docstring(stub) == synthetic.__doc__.splitlines()[0]


# mypy's stubtest on the stub as written and on copies with one fault each. stubtest only counts
# FunctionType, builtin functions and method descriptors as functions, so it reports each of the
# six callables as "is not a function"; it still compares their parameter names, kinds and
# defaults, and the constants' types, and the faulty copies show that it does: each must be
# reported with exactly the lines given here, beside the "is not a function" ones.
STUBTEST_CASES = {
    "as written": ("", "", set()),
    "renamed parameter": (
        "def filesystem_json(disk_free_gb:",
        "def filesystem_json(disk_free:",
        {
            'filesystem_json is inconsistent, stub parameter "disk_free" differs from runtime '
            'parameter "disk_free_gb"'
        },
    ),
    "keyword-only parameter": (
        "def _ok(stdout: str)",
        "def _ok(*, stdout: str)",
        {'_ok is inconsistent, runtime parameter "stdout" is not keyword-only'},
    ),
    "default the module lacks": (
        "def _ok(stdout: str)",
        "def _ok(stdout: str = ...)",
        {
            '_ok is inconsistent, stub parameter "stdout" has a default value but runtime '
            "parameter does not"
        },
    ),
    "extra parameter": (
        "params: dict[str, Any])",
        "params: dict[str, Any], timeout: int)",
        {'respond is inconsistent, runtime does not have parameter "timeout"'},
    ),
    "constant of another type": (
        "DMESG_XID_PROBE: str",
        "DMESG_XID_PROBE: int",
        {"DMESG_XID_PROBE variable differs from runtime type Literal['NVRM: Xid']"},
    ),
    "function left out": (
        "def filesystem_json(disk_free_gb: float, disk_free_pct: float) -> str: ...\n",
        "",
        {"filesystem_json is not present in stub"},
    ),
    "name the module lacks": (
        "HEALTHY: dict[str, Any]\n",
        "HEALTHY: dict[str, Any]\nTIMEOUT: float\n",
        {"TIMEOUT is not present at runtime"},
    ),
}


@pytest.fixture(scope="module")
def stubtest(tmp_path_factory):
    """{case: (stub text, stubtest's lines, its output)}; the runs go side by side."""
    assert importlib.util.find_spec("mypy") is not None, "pip install -r requirements-test.txt"
    root = tmp_path_factory.mktemp("stubtest")
    running = {}
    for number, (case, (old, new, _)) in enumerate(STUBTEST_CASES.items()):
        text = STUB.read_text()
        assert old in text, old
        text = text.replace(old, new)
        # A stub-only package first on the path: stubtest reads this copy and not the one the
        # wheel installed. The host's CommandResult comes from the stand-in on MYPYPATH.
        stubs = root / str(number) / "quorvane-stubs"
        (stubs / "injection").mkdir(parents=True)
        (stubs / "py.typed").write_text("partial\n")
        (stubs / "injection" / "synthetic.pyi").write_text(text)
        (run := root / str(number) / "run").mkdir()  # keeps .mypy_cache out of the checkout
        env = dict(os.environ)  # stubtest imports the extension: the sanitizer's preload too
        env["MYPYPATH"] = str(HOST)
        env["PYTHONPATH"] = os.pathsep.join([str(stubs.parent), str(HOST), str(extension_root())])
        command = [sys.executable, "-m", "mypy.stubtest", "--concise", MODULE_NAME]
        running[case] = (
            text,
            subprocess.Popen(
                command, cwd=run, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
            ),
        )
    found = {}
    for case, (text, proc) in running.items():
        out, err = proc.communicate(timeout=300)
        lines = {line for line in out.splitlines() if line.strip()}
        found[case] = text, lines, out + err
    return found


@pytest.mark.packaging
@pytest.mark.xdist_group("test_stub.stubtest")
@pytest.mark.parametrize("case", list(STUBTEST_CASES))
def test_mypy_stubtest(stubtest, case):
    text, lines, output = stubtest[case]
    # A function the copy leaves out is reported as missing, not as "not a function".
    shown = {f"{MODULE_NAME}.{n} is not a function" for n in FUNCTIONS if f"def {n}(" in text}
    reported = {f"{MODULE_NAME}.{line}" for line in STUBTEST_CASES[case][2]}
    assert lines == shown | reported, output
