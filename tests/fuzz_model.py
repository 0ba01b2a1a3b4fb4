"""Reference model of how the synthetic module's functions accept their arguments.

Written from the binding rules alone, without looking at the C++: ``call(name, args, kwnames,
kwvalues)`` binds the arguments the way the extension must, applies the conversions and the
exact-type tests in their fixed order and raises the exception that the first failing rule
gives, with its message. When every argument passes it runs the function's body, which is taken
from the pure-Python version in ``bench/pure.py`` and fed the converted values, so the module is
compared with an independent body as well as with independent checks.

Host conversions are not re-implemented: where a parameter goes through the interpreter's own
integer or float conversion, the model calls ``int()`` (or a host function that converts with
``PyFloat_AsDouble``) and lets whatever that raises stand as the expected error.
"""

from __future__ import annotations

import math
import os
import sys

_BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
if _BENCH not in sys.path:
    sys.path.insert(0, _BENCH)

import pure  # noqa: E402  (bench/pure.py, found through the path entry above)

# Parameter kinds.
TEXT, DICT, LIST, INT, REAL, ANY = "str", "dict", "list", "int", "real", "any"
_EXACT = {TEXT: str, DICT: dict, LIST: list}

SIGNATURES: dict[str, tuple[tuple[str, str], ...]] = {
    "_ok": (("stdout", TEXT),),
    "inventory_csv": (
        ("gpu_count", INT),
        ("gpu_name", TEXT),
        ("temperature_c", REAL),
        ("driver", TEXT),
    ),
    "dmesg_xid": (("codes", ANY),),
    "filesystem_json": (("disk_free_gb", REAL), ("disk_free_pct", REAL)),
    "respond": (("command", TEXT), ("params", DICT)),
    "apply_snapshot_overlay": (("snapshots", LIST), ("overlay", DICT)),
}

# The wording of the note on a refused subclass instance is the module's own; the model only
# asks that it is there and says what it is about.
NOTE_WORDS = ("subclass", "PEP 484")

# The inventory body builds one row per GPU; a call that would build more rows than this is
# left out of a fuzz run instead of being made.
ROW_LIMIT = 600

_HEAPTYPE = 1 << 9
_IMMUTABLETYPE = 1 << 8
_UNBOUND = object()


class Unaffordable(Exception):
    """The call would pass every check but ask the body for more than ``ROW_LIMIT`` rows."""


def c_text(text: str, limit: int | None = None) -> str:
    """What ``%s`` / ``%.<limit>s`` of the interpreter's formatter makes of ``text``.

    The precision counts UTF-8 bytes, and a character cut in the middle decodes as one U+FFFD.
    """
    data = text.encode("utf-8", "surrogatepass")
    if limit is not None:
        data = data[:limit]
    return data.decode("utf-8", "replace")


def plain(text: str) -> str:
    """The characters of ``text`` as ``%U`` writes them: a str subclass's own ``__str__`` or
    ``__format__`` plays no part."""
    return str.__str__(text)


def type_name(tp: type) -> str:
    """The name that the interpreter keeps for a type (``tp_name``).

    Classes made by a class statement keep their bare name; types implemented in C keep their
    dotted name, except those of ``builtins``.
    """
    if tp.__module__ == "builtins":
        return tp.__name__
    if tp.__flags__ & _HEAPTYPE and not tp.__flags__ & _IMMUTABLETYPE:
        return tp.__name__
    return f"{tp.__module__}.{tp.__name__}"


def count_error(fname: str, n_params: int, given: int) -> TypeError:
    ending = "" if n_params == 1 else "s"
    return TypeError(
        f"{c_text(fname, 200)}() takes exactly {n_params} positional argument{ending} "
        f"({given} given)"
    )


def incorrect_type(pname: str, expected: str, value: object) -> TypeError:
    return TypeError(
        f"Argument '{c_text(pname, 200)}' has incorrect type "
        f"(expected {c_text(expected, 200)}, got {c_text(type_name(type(value)), 200)})"
    )


def _matches(name: object, pname: str) -> bool:
    if type(name) is str:
        return name == pname
    # A str subclass is compared by the interpreter's equality: its own __eq__ runs and may
    # raise, which reaches the caller.
    return bool(name == pname)


def _find(name: object, pnames: tuple[str, ...]) -> int | None:
    for i, pname in enumerate(pnames):
        if name is pname or _matches(name, pname):
            return i
    return None


def bind(fname: str, args: tuple, kwnames: tuple, kwvalues: tuple) -> list:
    """The values bound to ``fname``'s parameters, or the binding error raised."""
    pnames = tuple(p for p, _ in SIGNATURES[fname])
    n_params, n = len(pnames), len(args)
    if not kwnames:
        if n != n_params:
            raise count_error(fname, n_params, n)
        return list(args)
    if n > n_params:
        raise count_error(fname, n_params, n)
    slots = list(args) + [_UNBOUND] * (n_params - n)
    for name, value in zip(kwnames, kwvalues, strict=True):
        if not isinstance(name, str):
            raise TypeError(f"{c_text(fname, 200)}() keywords must be strings")
        i = _find(name, pnames[n:])
        if i is not None:
            # Also when an earlier keyword bound it: the later value wins. Only a parameter
            # bound by position makes a duplicate.
            slots[n + i] = value
            continue
        if _find(name, pnames[:n]) is not None:
            raise TypeError(f"{fname}() got multiple values for keyword argument '{plain(name)}'")
        raise TypeError(f"{fname}() got an unexpected keyword argument '{plain(name)}'")
    for i in range(n, n_params):
        if slots[i] is _UNBOUND:
            raise count_error(fname, n_params, i)
    return slots


def _number_check(value: object) -> bool:
    tp = type(value)
    return any(hasattr(tp, slot) for slot in ("__index__", "__int__", "__float__")) or isinstance(
        value, complex
    )


def to_int(pname: str, value: object) -> int:
    if type(value) is int:
        return value
    if not _number_check(value):
        raise incorrect_type(pname, "int", value)
    return int(value)


def to_real(value: object) -> float:
    if type(value) is float:
        return value
    if isinstance(value, float):
        # The value the float subclass instance holds; its own __float__ is not asked.
        return float.__float__(value)
    tp = type(value)
    if hasattr(tp, "__float__") or hasattr(tp, "__index__"):
        return float(value)
    # Neither conversion: the interpreter's refusal, taken from a function that converts its
    # argument with PyFloat_AsDouble and nothing else.
    math.isnan(value)
    raise AssertionError(f"the host converted {value!r} although it has no float conversion")


def check(fname: str, bound: list) -> list:
    """Conversions in parameter order, then the exact-type tests in parameter order."""
    values = list(bound)
    for i, (pname, kind) in enumerate(SIGNATURES[fname]):
        if kind == INT:
            values[i] = to_int(pname, values[i])
        elif kind == REAL:
            values[i] = to_real(values[i])
    for i, (pname, kind) in enumerate(SIGNATURES[fname]):
        expected = _EXACT.get(kind)
        if expected is None or type(values[i]) is expected:
            continue
        error = incorrect_type(pname, expected.__name__, values[i])
        if expected in type(values[i]).__mro__:
            error.add_note(f"refused: a {NOTE_WORDS[0]} instance ({NOTE_WORDS[1]})")
        raise error
    return values


def _inventory(count, gpu_name, temperature_c, driver):
    if count > ROW_LIMIT:
        raise Unaffordable(count)
    return pure.inventory_csv(count, gpu_name, temperature_c, driver)


def _respond(command: str, params: dict):
    p = dict(pure.HEALTHY)
    p.update(params)
    if pure.INVENTORY_PROBE in command:
        count = int(p["gpu_count"]) + int(p.get("gpu_count_delta", 0))
        count = count if count > 0 else 0
        text = call("inventory_csv", (count, p["gpu_name"], p["temperature_c"], p["driver"]))
    elif "dmesg" in command and pure.DMESG_XID_PROBE in command:
        text = call("dmesg_xid", (p["xid_codes"],))
    elif pure.FILESYSTEM_PROBE in command:
        text = call("filesystem_json", (p["disk_free_gb"], p["disk_free_pct"]))
    else:
        return None
    return call("_ok", (text,))


BODIES = {
    "_ok": pure._ok,
    "inventory_csv": _inventory,
    "dmesg_xid": pure.dmesg_xid,
    "filesystem_json": pure.filesystem_json,
    "respond": _respond,
    "apply_snapshot_overlay": pure.apply_snapshot_overlay,
}


def call(fname: str, args: tuple, kwnames: tuple = (), kwvalues: tuple = ()):
    """What ``fname`` must return, or raise, for this call."""
    return BODIES[fname](*check(fname, bind(fname, args, kwnames, kwvalues)))
