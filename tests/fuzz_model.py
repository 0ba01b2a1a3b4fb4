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
import random
import sys

from support import DICT, INT, LIST, REAL, TEXT, pure
from support import SIGNATURES as _SIGNATURES

_EXACT = {TEXT: str, DICT: dict, LIST: list}

# Each function's parameters and their kinds, from the tests' one table of signatures.
SIGNATURES: dict[str, tuple[tuple[str, str], ...]] = {
    name: tuple((p.name, p.kind) for p in sig.params) for name, sig in _SIGNATURES.items()
}

# The wording of the note on a refused subclass instance is the module's own; the model only
# asks that it is there and says what it is about.
NOTE_WORDS = ("subclass", "PEP 484")

# The inventory body builds one row per GPU. Up to ROW_LIMIT rows the model builds the whole
# text; beyond that it works out the text's length and a sample of its rows (LargeText). A
# text longer than sys.maxsize is refused with OverflowError, one of at least UNALLOCATABLE
# characters (more than any address space) with MemoryError; one between TEXT_LIMIT and
# UNALLOCATABLE characters is left out of a fuzz run instead of being made.
ROW_LIMIT = 600
TEXT_LIMIT = 20_000_000
UNALLOCATABLE = 2**50

_HEAPTYPE = 1 << 9
_IMMUTABLETYPE = 1 << 8
_UNBOUND = object()


class Unaffordable(Exception):
    """The call would pass every check but ask the body for a text too long to build in a fuzz
    run, yet possibly short enough to be allocated."""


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


def index_digits(count: int) -> int:
    """The number of decimal digits in 0, 1, ..., count - 1."""
    total, width, low = 0, 1, 0
    while low < count:
        high = 10**width
        total += (min(count, high) - low) * width
        low, width = high, width + 1
    return total


class LargeText:
    """The inventory text of more than ROW_LIMIT rows, known by its length and checked without
    building it: a sample of whole rows (the first and last, those around every change of the
    index's width and around the bus byte's wrap, and a few picked by the count), then every
    column of every row, read by slicing with the row length as the step where rows are equally
    long (the indexes of one width)."""

    def __init__(self, count: int, gpu_name: str, temperature_c: float, driver: str):
        # Row i is the decimal text of i followed by the rest of row i % 256, which is taken
        # from the text of 256 rows built the plain way.
        base = pure.inventory_csv(256, gpu_name, temperature_c, driver)
        self.count = count
        self.rest = (len(base) - 255 - index_digits(256)) // 256  # a row without its index
        self.rests = [base[self.start(j) + len(str(j)) : self.start(j + 1) - 1] for j in range(256)]
        assert all(len(r) == self.rest for r in self.rests)
        self.length = index_digits(count) + count * self.rest + count - 1
        picks = {0, 1, 2, count - 2, count - 1}
        for width in range(1, len(str(count)) + 1):
            picks |= {10 ** (width - 1) - 1, 10 ** (width - 1)}
        for i in (228, 229, 255, 256, 257, 511, 512):
            picks |= {i, i + 256 * ((count - 1 - i) // 256)}
        rng = random.Random(count)
        picks |= {rng.randrange(count) for _ in range(8)}
        self.rows = {i: f"{i}{self.rests[i % 256]}" for i in sorted(picks) if 0 <= i < count}

    def start(self, i: int) -> int:
        """Where row i starts in the text."""
        return i + index_digits(i) + i * self.rest

    def __len__(self):
        return self.length

    def check(self, text):
        assert type(text) is str, type(text)
        assert len(text) == self.length, (len(text), self.length)
        for i, row in self.rows.items():
            at = self.start(i)
            assert text[at : at + len(row)] == row, (i, text[at : at + len(row)], row)
        # Column k of the rest of rows 0, 1, ..., 255.
        columns = ["".join(rest[k] for rest in self.rests) for k in range(self.rest)]
        width = 1
        while True:
            low, high = (0 if width == 1 else 10 ** (width - 1)), min(10**width, self.count)
            step, stop, n = width + self.rest + 1, self.start(high), high - low
            first = self.start(low) + width
            for k in range(width):
                # The digit worth 10**p of each index: each digit repeated 10**p times, in turn.
                p = width - 1 - k
                period, offset = 10 ** (p + 1), low % 10 ** (p + 1)
                digits = "".join(c * 10**p for c in "0123456789")
                expected = (digits * ((offset + n) // period + 1))[offset : offset + n]
                assert text[first - width + k : stop : step] == expected, ("index", k, low)
            for k, column in enumerate(columns):
                column = column[low % 256 :] + column[: low % 256]
                expected = (column * (n // 256 + 1))[:n]
                assert text[first + k : stop : step] == expected, ("column", k, low, high)
            feeds = n if high < self.count else n - 1
            assert text[first + self.rest : stop : step] == "\n" * feeds, ("line feeds", low)
            if high == self.count:
                break
            width += 1

    def __repr__(self):
        return f"LargeText({self.count} rows, {self.length} characters)"


def _inventory(count, gpu_name, temperature_c, driver):
    if count <= ROW_LIMIT:
        return pure.inventory_csv(count, gpu_name, temperature_c, driver)
    temperature = format(temperature_c, ".0f")
    rest = len(pure.inventory_csv(1, gpu_name, temperature_c, driver)) - 1
    length = index_digits(count) + count * rest + count - 1
    if length > sys.maxsize:
        raise OverflowError("join() result is too long for a Python string")
    if length >= UNALLOCATABLE:
        raise MemoryError()
    if length > TEXT_LIMIT:
        raise Unaffordable(count, temperature)
    return LargeText(count, gpu_name, temperature_c, driver)


def _respond(command: str, params: dict):
    p = pure.effective_parameters(params)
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
    if isinstance(text, LargeText):
        # _ok takes the text, an exact str, as it is: the model's stand-in goes into the record.
        return pure._ok(text)
    return call("_ok", (text,))


BODIES = {
    "_ok": pure._ok,
    "inventory_csv": _inventory,
    "dmesg_xid": pure.dmesg_xid,
    "filesystem_json": pure.filesystem_json,
    "respond": _respond,
    "apply_snapshot_overlay": pure.apply_snapshot_overlay,
}


def call(fname: str, args: tuple, kwnames: tuple = (), kwvalues: tuple = (), entered=None):
    """What ``fname`` must return, or raise, for this call. ``entered``, a list, gets the name
    appended once the arguments have passed every check and the body runs."""
    values = check(fname, bind(fname, args, kwnames, kwvalues))
    if entered is not None:
        entered.append(fname)
    return BODIES[fname](*values)
