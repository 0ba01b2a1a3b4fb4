"""The stand-ins the tests pass where the module expects a host object, one behaviour per name:
str, int, float, dict and list subclasses, numbers that convert through one special method,
names whose comparison is scripted, an error of its own, a recording callable and mappings that
are not dicts. A new test takes its stand-in from here (or tests/support.py, which hands them
on); one that needs another behaviour adds it here under a name that says what it does.

Nothing here imports the module, pytest or the host package, so tools/valgrind_script.py (run
under valgrind and LeakSanitizer) takes the same stand-ins.
"""

from __future__ import annotations

from collections.abc import Mapping


def shown(value) -> str:
    """repr(), also for an int too long for a decimal text (a test id or a fuzz example)."""
    try:
        return repr(value)
    except ValueError:
        return f"<int of {value.bit_length()} bits>"


def _str_repr(self):
    return f"{type(self).__name__}({str.__repr__(self)})"


def _number_repr(self):
    return f"{type(self).__name__}({shown(type(self).__mro__[1](self))})"


# --- subclasses of the exact types ------------------------------------------------------------


class Text(str):
    """A str subclass that adds nothing: refused where a parameter takes exactly str, compared by
    str's own equality where it names a keyword."""

    __repr__ = _str_repr


class TextShadow(str):
    """A str subclass that prints as something else: a message must show its characters."""

    __repr__ = _str_repr

    def __str__(self):
        return "shadow"

    def __format__(self, format_spec):
        return "shadow"


class DictSub(dict):
    """A dict subclass that adds nothing."""


class ListSub(list):
    """A list subclass that adds nothing."""


class IntSub(int):
    """An int subclass that adds nothing: int() of it is its value."""

    __repr__ = _number_repr


class IntSubOwnInt(int):
    """An int subclass that holds one number and converts to another: int(IntSubOwnInt(5, 2))
    is 2 (int() of a subclass goes through its __int__)."""

    def __new__(cls, value, converts_to):
        self = super().__new__(cls, value)
        self.converts_to = converts_to
        return self

    def __int__(self):
        return self.converts_to

    def __reduce__(self):
        return type(self), (int.__index__(self), self.converts_to)

    def __repr__(self):
        return f"IntSubOwnInt({shown(int.__index__(self))}, {shown(self.converts_to)})"


class IntSubOwnText(int):
    """An int subclass whose str() and repr() are not its value: a text that writes the number
    must write its value."""

    def __str__(self):
        return "not-a-number"

    __repr__ = __str__


class FloatSub(float):
    """A float subclass that adds nothing."""

    __repr__ = _number_repr


class FloatSubOwnFloat(float):
    """A float subclass that holds one number and converts to another: float() of it gives
    `converts_to`, the C API's double of it the held value."""

    def __new__(cls, value, converts_to):
        self = super().__new__(cls, value)
        self.converts_to = converts_to
        return self

    def __float__(self):
        return self.converts_to

    def __reduce__(self):
        return type(self), (float.__float__(self), self.converts_to)

    def __repr__(self):
        return f"FloatSubOwnFloat({float.__repr__(self)}, {self.converts_to!r})"


# --- numbers that are not ints or floats: one conversion each ---------------------------------


class _Converts:
    def __init__(self, value):
        self.value = value

    def __repr__(self):  # the test id: how the case was made
        return f"{type(self).__name__}({shown(self.value)})"


class Index(_Converts):
    """A number that is not an int: int() and operator.index() read it through __index__."""

    def __index__(self):
        return self.value


class IntOnly(_Converts):
    """A number with only __int__ (which may return anything)."""

    def __int__(self):
        return self.value


class FloatOnly(_Converts):
    """A number with only __float__ (which may return anything)."""

    def __float__(self):
        return self.value


class TruncOnly(_Converts):
    """A number with only __trunc__, which int() no longer reads."""

    def __trunc__(self):
        return self.value


class ConversionRaises(_Converts):
    """A number whose every conversion (__index__, __int__, __float__) raises a new LookupError,
    kept as `error`."""

    def __init__(self, value=None):
        super().__init__(value)

    def _fail(self):
        self.error = LookupError(f"no conversion for {self.value!r}")
        raise self.error

    __index__ = __int__ = __float__ = _fail


class _ConvertsAfter:
    def __init__(self, value, action):
        self.value = value
        self.action = action

    def _convert(self):
        self.action()
        return self.value


class IndexAfter(_ConvertsAfter):
    """A number whose __index__ runs `action` first and then gives `value`."""

    __index__ = _ConvertsAfter._convert


class IntAfter(_ConvertsAfter):
    """A number whose __int__ runs `action` first and then gives `value`."""

    __int__ = _ConvertsAfter._convert


class FloatAfter(_ConvertsAfter):
    """A number whose __float__ runs `action` first and then gives `value`."""

    __float__ = _ConvertsAfter._convert


# --- snapshots whose reads run code -----------------------------------------------------------


class MappingAfter:
    """A mapping that is not a dict, read through keys() and item reads, which run `on_keys` /
    `on_item` first."""

    def __init__(self, fields, on_keys=None, on_item=None):
        self.fields = fields
        self.on_keys = on_keys
        self.on_item = on_item

    def keys(self):
        if self.on_keys:
            self.on_keys()
        return list(self.fields)

    def __getitem__(self, key):
        if self.on_item:
            self.on_item()
        return self.fields[key]


class PairsAfter:
    """An iterable of (key, value) pairs, not a mapping, whose iteration runs `action` first."""

    def __init__(self, pairs, action):
        self.pairs = pairs
        self.action = action

    def __iter__(self):
        self.action()
        yield from self.pairs


# --- keyword names whose comparison is scripted -----------------------------------------------


class EqAlways(str):
    """A str subclass equal to every object."""

    __hash__ = str.__hash__
    __repr__ = _str_repr

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False


class EqNever(str):
    """A str subclass equal to nothing, itself included."""

    __hash__ = str.__hash__
    __repr__ = _str_repr

    def __eq__(self, other):
        return False


class EqRaises(str):
    """A str subclass whose comparison raises a new LookupError, kept as `error`."""

    __hash__ = str.__hash__
    __repr__ = _str_repr

    def __eq__(self, other):
        self.error = LookupError(f"compared {str.__str__(self)!r}")
        raise self.error


class EqAfter(str):
    """A str subclass whose comparison runs `action` first, then compares as str does. (Its
    hash is the str hash: the interpreter hashes keyword names while it builds the call, the
    module never does.)"""

    def __new__(cls, text, action):
        self = super().__new__(cls, text)
        self.action = action
        return self

    def __eq__(self, other):
        self.action()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


# --- errors, callables and mappings ----------------------------------------------------------


class Boom(Exception):
    """An error a stand-in raises, to be seen passing through unchanged."""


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


class KeysMapping:
    """Not a Mapping subclass: dict() and dict.update() read it through keys() and item reads."""

    def __init__(self, data):
        self.data = data

    def keys(self):
        return list(self.data)

    def __getitem__(self, key):
        return self.data[key]


class ReadOnly(Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class EqRaisesWithHashOf:
    """A key with another key's hash whose == raises `error`: a dict lookup of that other key
    that reaches this one's entry fails with `error`."""

    def __init__(self, text: str, error: BaseException):
        self.text, self.error = text, error

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        raise self.error

    def __repr__(self):  # the test id
        return f"EqRaisesWithHashOf({self.text!r})"
