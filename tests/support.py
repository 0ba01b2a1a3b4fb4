"""What the tests share: paths, the probe commands, the healthy baseline, the reference texts,
the stand-ins of standins.py (handed on, so that a test imports them from here) and ways to run
code elsewhere.

The reference texts come from the pure-Python equivalent in bench/pure.py, the one other
implementation of the module's rules; the output tables run against both. The module's own
namespace is put back after every test by the `namespace` fixture in conftest.py.
"""

from __future__ import annotations

import builtins
import contextlib
import gc
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import tracemalloc
from pathlib import Path
from typing import NamedTuple

import pytest
from standins import (  # noqa: F401  (handed on: the tests take the stand-ins from here)
    Boom,
    ConversionRaises,
    DictSub,
    EqAfter,
    EqAlways,
    EqNever,
    EqRaises,
    EqRaisesWithHashOf,
    FloatAfter,
    FloatOnly,
    FloatSub,
    FloatSubOwnFloat,
    Index,
    IndexAfter,
    IntAfter,
    IntOnly,
    IntSub,
    IntSubOwnInt,
    IntSubOwnText,
    KeysMapping,
    ListSub,
    MappingAfter,
    PairsAfter,
    ReadOnly,
    Recorder,
    Text,
    TextShadow,
    TruncOnly,
    shown,
)

from quorvane.injection import synthetic

REPO = Path(__file__).resolve().parent.parent
HOST = REPO / "host"
BENCH = REPO / "bench"
CHILDREN = Path(__file__).resolve().parent / "children.py"
STUB = REPO / "src" / "quorvane" / "injection" / "synthetic.pyi"
MODULE_NAME = "quorvane.injection.synthetic"

if str(BENCH) not in sys.path:
    sys.path.insert(0, str(BENCH))
import pure  # noqa: E402  (bench/ is put on the path just above)

# --- probe commands and the healthy baseline --------------------------------------------------

# One command line per probe, as the host's checks run them, and one that is no probe.
INVENTORY = "nvidia-smi --query-gpu=index,name,temperature.gpu --format=csv,noheader,nounits"
DMESG = "dmesg | grep 'NVRM: Xid'"
FILESYSTEM = "python3 -c 'print(disk_free_pct)'"
OTHER = "uptime"

NAME = "NVIDIA H100 80GB HBM3"
DRIVER = "550.90.07"
# What HEALTHY holds, in its order.
BASELINE = {
    "gpu_name": NAME,
    "gpu_count": 8,
    "temperature_c": 35.0,
    "driver": DRIVER,
    "xid_codes": (),
    "disk_free_gb": 600.0,
    "disk_free_pct": 70.0,
}
ARGV = ["bash", "-lc", "<synthetic-injection>"]
# The inventory text of the healthy baseline, as the host's parser reads it.
HEALTHY_INVENTORY = (
    "0, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:1B:00.0\n"
    "1, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:1C:00.0\n"
    "2, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:1D:00.0\n"
    "3, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:1E:00.0\n"
    "4, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:1F:00.0\n"
    "5, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:20:00.0\n"
    "6, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:21:00.0\n"
    "7, NVIDIA H100 80GB HBM3, 35, 550.90.07, 00000000:22:00.0"
)


def case_id(value) -> str:
    """A parametrised case's id: a class by its name (TypeError, not <class 'TypeError'>), any
    other value by its repr. The values' own reprs name how they were made, never where they
    live, so the ids are the same in every run and on every xdist worker (conftest.py refuses
    an id that holds an address)."""
    return value.__name__ if isinstance(value, type) else repr(value)


# --- reference texts --------------------------------------------------------------------------

# For the tables of literal outputs: each row runs against the module and its pure equivalent.
implementations = pytest.mark.parametrize("impl", [synthetic, pure], ids=["module", "pure"])


def ok(text: str) -> tuple:
    """The CommandResult fields that _ok(text) gives."""
    return (ARGV, 0, text, "")


def inventory(count: int, name: str = NAME, temperature: float = 35.0, driver: str = DRIVER):
    return pure.inventory_csv(count, name, temperature, driver)


def xid(*codes) -> str:
    return pure.dmesg_xid(codes)


def xid_line(code: object, offset: int = 0) -> str:
    """One XID line whose code field is the text of `code` as given (not converted)."""
    return (
        f"[{12345.678 + offset:14.6f}] NVRM: Xid (PCI:0000:1b:00): {code}, pid=0, Channel 00000010"
    )


def document(free_gb: str, free_pct: str) -> str:
    """The filesystem document with its two free-space fields written as the given texts."""
    return (
        f'{{"disk_free_gb": {free_gb}, "disk_free_pct": {free_pct}, '
        f'"disk_total_gb": 1024.0, "inode_free_pct": 70.0}}'
    )


# --- the functions ----------------------------------------------------------------------------

# The six functions' signatures, the one copy the tests hold (bench/pure.py has its own, and
# the module its records and stub): each parameter's name, kind (how the binding tests or
# converts it) and annotation string, then the return annotation. FUNCTIONS, PARAMS,
# fuzz_model's kinds, test_reentry_points' model and test_surface's annotations are read from
# here; valid_args below gives one valid positional call each.
TEXT, DICT, LIST, INT, REAL, ANY = "str", "dict", "list", "int", "real", "any"


class Param(NamedTuple):
    name: str
    kind: str
    annotation: str


class Signature(NamedTuple):
    params: tuple[Param, ...]
    returns: str


SIGNATURES: dict[str, Signature] = {
    "_ok": Signature((Param("stdout", TEXT, "str"),), "CommandResult"),
    "inventory_csv": Signature(
        (
            Param("gpu_count", INT, "int"),
            Param("gpu_name", TEXT, "str"),
            Param("temperature_c", REAL, "float"),
            Param("driver", TEXT, "str"),
        ),
        "str",
    ),
    "dmesg_xid": Signature((Param("codes", ANY, "Any"),), "str"),
    "filesystem_json": Signature(
        (Param("disk_free_gb", REAL, "float"), Param("disk_free_pct", REAL, "float")), "str"
    ),
    "respond": Signature(
        (Param("command", TEXT, "str"), Param("params", DICT, "dict[str, Any]")),
        "CommandResult | None",
    ),
    "apply_snapshot_overlay": Signature(
        (
            Param("snapshots", LIST, "list[dict[str, Any]]"),
            Param("overlay", DICT, "dict[str, Any]"),
        ),
        "list[dict[str, Any]]",
    ),
}
FUNCTIONS = tuple(SIGNATURES)
PARAMS = {name: tuple(p.name for p in sig.params) for name, sig in SIGNATURES.items()}


def valid_args(name: str) -> tuple:
    """A fresh, valid positional argument tuple for the function `name`."""
    return {
        "_ok": lambda: ("out",),
        "inventory_csv": lambda: (2, "n", 35.0, "d"),
        "dmesg_xid": lambda: ((79, 48),),
        "filesystem_json": lambda: (600.0, 70.0),
        "respond": lambda: (INVENTORY, {}),
        "apply_snapshot_overlay": lambda: ([{"a": 1}], {"b": 2}),
    }[name]()


def fn(name: str):
    return getattr(synthetic, name)


# --- memory of one call ---------------------------------------------------------------------


def traced_peak(call) -> tuple[object, int]:
    """(result, tracemalloc peak above the traced memory at the start) of one `call()`."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = call()
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return result, peak


# --- builtins, other interpreters and the C API -----------------------------------------------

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


def once(action):
    """`action` on the first call only, so that a callback that re-enters does not recurse."""
    done = []

    def run_once():
        if not done:
            done.append(True)
            action()

    return run_once


def collect_after(action):
    """`action`, then a garbage collection: whatever the action freed is gone."""

    def run_then_collect():
        action()
        gc.collect()

    return run_then_collect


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


def start_python(
    argv: list[str],
    cwd: Path | None = None,
    pythonpath: list[Path] = (HOST,),
    env: dict | None = None,
    timeout: float = 120,
    program: Path | None = None,
) -> subprocess.CompletedProcess:
    """The one way the tests start a child interpreter: this interpreter (or `program`, a host
    that embeds it) with `argv`, the host stand-in (or the trees in `pythonpath`) and the loaded
    extension on its path, `env` added to this process's environment; its output captured as
    text."""
    child_env = dict(os.environ)
    child_env.update(env or {})
    child_env["PYTHONPATH"] = os.pathsep.join(str(p) for p in [*pythonpath, extension_root()])
    child_env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run(
        [str(program or sys.executable), *argv],
        cwd=cwd,
        env=child_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def last_json_line(proc: subprocess.CompletedProcess, what: str = ""):
    """The child's last line of output, decoded from JSON, once it has ended well."""
    assert proc.returncode == 0, (
        f"child {what}failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    )
    return json.loads(proc.stdout.strip().splitlines()[-1])


def child_spec(child: str, *args, stack_kib: int | None = None) -> str:
    """What children.py is given to run its `child(*args)`: the arguments travel as their repr."""
    return repr((child, args, stack_kib))


def start_child(
    child: str,
    *args,
    cwd: Path | None = None,
    pythonpath: list[Path] = (HOST,),
    stack_kib: int | None = None,
    env: dict | None = None,
    timeout: float = 60,
) -> subprocess.CompletedProcess:
    """children.py's `child(*args)` in a fresh interpreter (and, with `stack_kib`, once more in
    a thread with that much stack), the host stand-in (or the trees in `pythonpath`) on its
    path; how it ended, for a test that reads more than the result."""
    spec = child_spec(child, *args, stack_kib=stack_kib)
    return start_python([str(CHILDREN), spec], cwd, pythonpath, env, timeout)


def run_child(child: str, *args, stack_kib: int | None = None, **options):
    """start_child's child (its `options` are start_child's), once it has ended well: its result
    (the last line of output)."""
    proc = start_child(child, *args, stack_kib=stack_kib, **options)
    return last_json_line(proc, f"{child_spec(child, *args, stack_kib=stack_kib)} ")


def child_source(child: str, *args) -> str:
    """One line of source that runs children.py's `child(*args)` in the interpreter that runs
    it, for a host that embeds the interpreter and takes source text (tests/embed/stack.c).
    The host's path must hold children.py's directory (CHILDREN.parent)."""
    return f"import children; children.{child}(*{args!r})"


def run_python(code: str, pythonpath: list[Path], cwd: Path, timeout: float = 120):
    """Runs `code` in a fresh interpreter; its last line of output is JSON, returned decoded."""
    return last_json_line(
        start_python(["-c", textwrap.dedent(code)], cwd, pythonpath, None, timeout)
    )


def pip_wheel(source: str | Path, out: Path, *settings: str, env: dict | None = None) -> Path:
    """Builds `source` (a tree or an sdist) with `pip wheel`, without build isolation, into
    `out`, its build tree in out/build (the shared build/ directory is left alone), with the
    scikit-build-core `settings` ("-Ckey=value"); returns the one wheel built."""
    proc = subprocess.run(
        [
            sys.executable,
            *("-m", "pip", "wheel", "--no-build-isolation", "--no-deps"),
            *("-w", str(out), f"-Cbuild-dir={out / 'build'}", *settings, str(source)),
        ],
        cwd=out,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    wheels = list(out.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def build_text(path: str | Path) -> str:
    """The build description an extension keeps in its .quorvane.build section (version,
    build type, hardening, sanitizer), as `readelf -p` prints it; fails unless there is exactly
    one."""
    out = subprocess.run(
        ["readelf", "-W", "-p", ".quorvane.build", str(path)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    texts = [
        line.split("]", 1)[1].strip() for line in out.splitlines() if line.strip().startswith("[")
    ]
    assert len(texts) == 1, out
    return texts[0]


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


def build_embedding_host(source: Path, out: Path) -> Path:
    """Compiles the C host `source` (tests/embed/) against this interpreter into `out`;
    skips the test when there is no C compiler."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    libdir = sysconfig.get_config_var("LIBDIR")
    command = [
        compiler,
        f"-I{sysconfig.get_paths()['include']}",
        str(source),
        "-o",
        str(out),
        f"-L{libdir}",
        f"-Wl,-rpath,{libdir}",
        f"-lpython{sysconfig.get_config_var('LDVERSION')}",
    ]
    built = subprocess.run(command, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return out


class Interrupted(Exception):
    """Raised by the handler of `with_a_signal_pending`."""


def with_a_signal_pending(call) -> tuple[list, list]:
    """Runs `call` with SIGUSR1 made pending from C just before it, with no Python frame between
    them, so that only the call's own check can run the handler before the call returns: the
    handler then runs once the interpreter looks again. The handler raises Interrupted, which
    must end the run. Returns what the call returned (a list of it, empty when its check ran
    the handler) and the names of the code objects the handler ran in."""
    import ctypes
    import functools
    import operator
    import signal

    set_pending = ctypes.pythonapi.PyErr_SetInterruptEx
    set_pending.argtypes = [ctypes.c_int]
    handled_in = []

    def interrupted(signum, frame):
        handled_in.append(frame.f_code.co_name)
        raise Interrupted

    results = []
    calls = [functools.partial(set_pending, signal.SIGUSR1), call]
    old = signal.signal(signal.SIGUSR1, interrupted)
    # No collection during the call: one would run gc.callbacks (the test tools register some),
    # Python code where the interpreter would handle the signal before the call's check does.
    collecting = gc.isenabled()
    gc.disable()
    try:
        with pytest.raises(Interrupted):
            list(map(results.append, map(operator.call, calls)))
    finally:
        if collecting:
            gc.enable()
        signal.signal(signal.SIGUSR1, old)
    assert len(handled_in) == 1, handled_in
    assert results[0] == 0  # the signal was made pending
    return results[1:], handled_in


def libasan() -> str:
    """The path of g++'s AddressSanitizer runtime, for LD_PRELOAD; skips the test without one."""
    try:
        path = subprocess.run(
            ["g++", "-print-file-name=libasan.so"], capture_output=True, text=True, check=True
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        path = ""
    if not os.path.isabs(path):
        pytest.skip("g++ knows no AddressSanitizer runtime")
    return path
