"""The type stub synthetic.pyi agrees with the runtime module."""

from __future__ import annotations

import ast
import inspect
import os
import subprocess
import sys

import pytest
from _surface_support import FUNCTIONS, HOST, REPO, STUB, extension_root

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


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_signature_matches_runtime(stub, name):
    node = _functions(stub)[name]
    args = node.args
    assert args.posonlyargs == [] and args.kwonlyargs == []
    assert args.vararg is None and args.kwarg is None and args.defaults == []
    stub_params = [(a.arg, ast.unparse(a.annotation)) for a in args.args]
    sig = inspect.signature(getattr(synthetic, name))
    runtime_params = [(p.name, p.annotation) for p in sig.parameters.values()]
    assert stub_params == runtime_params
    assert ast.unparse(node.returns) == sig.return_annotation
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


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


def test_stub_re_exports_the_imported_names(stub):
    exported = {}
    for node in stub.body:
        if isinstance(node, ast.Import | ast.ImportFrom):
            for alias in node.names:
                assert alias.asname == alias.name  # "import X as X": an explicit re-export
                exported[alias.name] = getattr(node, "module", None)
    assert exported == {
        "json": None,
        "Any": "typing",
        "CommandResult": "quorvane.provision.environment",
    }
    assert synthetic.json.__name__ == "json"
    assert synthetic.Any.__module__ == "typing"
    assert synthetic.CommandResult.__module__ == "quorvane.provision.environment"


def test_stub_names_nothing_the_module_lacks(stub):
    names = set(_functions(stub)) | set(CONSTANTS) | {"json", "Any", "CommandResult"}
    assert names == {k for k in vars(synthetic) if not k.startswith("__")}


def test_stub_docstring_is_the_first_line_of_the_module_doc(stub):
    assert ast.get_docstring(stub) == synthetic.__doc__.splitlines()[0]


def test_mypy_stubtest(tmp_path):
    # stubtest only counts FunctionType, builtin functions and method descriptors as functions,
    # so it reports each of the six callables as "is not a function". It still goes on to
    # compare parameter names, kinds and defaults for a callable, and reports any mismatch (or
    # any name missing on either side) as a further error; only those six lines are allowed.
    pytest.importorskip("mypy")
    env = dict(os.environ)
    env["MYPYPATH"] = os.pathsep.join([str(REPO / "src"), str(HOST)])
    env["PYTHONPATH"] = os.pathsep.join([str(HOST), str(extension_root())])
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "quorvane.injection.synthetic"],
        cwd=tmp_path,  # keeps .mypy_cache out of the checkout
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    lines = sorted(line for line in proc.stdout.splitlines() if line.strip())
    assert lines == sorted(
        f"quorvane.injection.synthetic.{n} is not a function" for n in FUNCTIONS
    ), proc.stdout + proc.stderr
