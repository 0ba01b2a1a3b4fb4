"""Helpers for the surface, binding, _ok, stub and wheel tests (test_surface.py and friends).

Everything that changes the module namespace or ``builtins`` goes through the context managers
here, which put back every binding, in its original order, whatever the test did.
"""

from __future__ import annotations

import builtins
import contextlib
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from quorvane.injection import synthetic

REPO = Path(__file__).resolve().parent.parent
HOST = REPO / "host"
STUB = REPO / "src" / "quorvane" / "injection" / "synthetic.pyi"
MODULE_NAME = "quorvane.injection.synthetic"

# The six functions, their parameters in order and one valid positional call each.
FUNCTIONS = (
    "_ok",
    "inventory_csv",
    "dmesg_xid",
    "filesystem_json",
    "respond",
    "apply_snapshot_overlay",
)
PARAMS = {
    "_ok": ("stdout",),
    "inventory_csv": ("gpu_count", "gpu_name", "temperature_c", "driver"),
    "dmesg_xid": ("codes",),
    "filesystem_json": ("disk_free_gb", "disk_free_pct"),
    "respond": ("command", "params"),
    "apply_snapshot_overlay": ("snapshots", "overlay"),
}


def valid_args(name: str) -> tuple:
    """A fresh, valid positional argument tuple for the function `name`."""
    return {
        "_ok": lambda: ("out",),
        "inventory_csv": lambda: (2, "n", 35.0, "d"),
        "dmesg_xid": lambda: ((79, 48),),
        "filesystem_json": lambda: (600.0, 70.0),
        "respond": lambda: ("nvidia-smi --query-gpu=index,name,temperature.gpu", {}),
        "apply_snapshot_overlay": lambda: ([{"a": 1}], {"b": 2}),
    }[name]()


def fn(name: str):
    return getattr(synthetic, name)


class Recorder:
    """A callable that records every call and returns (or raises) what it was given."""

    def __init__(self, result: object = None, raises: BaseException | None = None):
        self.calls: list[tuple[tuple, dict]] = []
        self.result = result
        self.raises = raises

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.raises is not None:
            raise self.raises
        return self.result


@contextlib.contextmanager
def namespace():
    """Yields the module namespace; afterwards every binding is as it was, in the same order."""
    ns = vars(synthetic)
    saved = dict(ns)
    try:
        yield ns
    finally:
        if list(ns) != list(saved) or any(ns[k] is not v for k, v in saved.items()):
            ns.clear()
            ns.update(saved)


_MISSING = object()


@contextlib.contextmanager
def builtin(name: str, value: object):
    """Binds `name` in the builtins module for the block, then restores it (or its absence)."""
    old = getattr(builtins, name, _MISSING)
    setattr(builtins, name, value)
    try:
        yield
    finally:
        if old is _MISSING:
            delattr(builtins, name)
        else:
            setattr(builtins, name, old)


def extension_root() -> Path:
    """The sys.path entry below which the loaded extension lives (quorvane/injection/...)."""
    return Path(synthetic.__file__).resolve().parent.parent.parent


def make_host_tree(root: Path, environment_source: str) -> Path:
    """A copy of the host stand-in packages under `root` whose environment.py is replaced."""
    for package in ("quorvane", "quorvane/injection", "quorvane/provision"):
        (root / package).mkdir(parents=True, exist_ok=True)
        source = HOST / package / "__init__.py"
        (root / package / "__init__.py").write_text(source.read_text())
    (root / "quorvane" / "provision" / "environment.py").write_text(environment_source)
    return root


def run_python(code: str, pythonpath: list[Path], cwd: Path, timeout: float = 120):
    """Runs `code` in a fresh interpreter; its last line of output is JSON, returned decoded."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in [*pythonpath, extension_root()])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


def capi():
    """A private handle on the interpreter's C API (own function objects, own argtypes)."""
    import ctypes

    return ctypes.PyDLL(ctypes.pythonapi._name)


def native_call(func, args: tuple, kwnames: tuple | None, kwvalues: tuple = ()):
    """Calls `func` the way a native caller does: PyObject_Vectorcall with a names tuple."""
    import ctypes

    api = capi()
    vectorcall = api.PyObject_Vectorcall
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    stack = [*args, *kwvalues]
    array = (ctypes.py_object * max(1, len(stack)))(*stack)
    names = ctypes.py_object(kwnames) if kwnames is not None else ctypes.py_object()
    return vectorcall(func, array, len(args), names)
