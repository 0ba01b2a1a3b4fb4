"""Differential fuzzing: the extension against the model of tests/fuzz_model.py.

Each example is one call of one of the six functions: its arguments (texts of every character
width, ints of any size, floats with their special values, subclasses of the built-in types,
objects with their own conversions, containers and iterables of many kinds), the way they are
passed (by position, by keyword in any order, under right, wrong, duplicate and non-string
names, too many or too few) and the way the call is made (an ordinary call, ``**`` of a dict or
of another mapping, the type's ``__call__`` slot, a native vectorcall or ``PyObject_Call``
through ctypes, or a ``functools.partial`` that holds the positional arguments). The call is
made once on the extension and once on the model, each with its own freshly built argument
objects, and both must end alike: equal results, or the same exception type and message, with
the subclass note on both or on neither. Every call must also leave its argument containers
and ``HEALTHY`` as they were (unless the arguments' own code changed them).

Three calls in four are made to bind, so that most examples reach the function's body; the
share is counted by the "body entered" event (``--hypothesis-show-statistics``), as are
inventory texts of more than ROW_LIMIT rows, which the model checks by their length and their
rows without building them. Among the arguments are some that run code of their own while the
call runs:

- dict keys whose hashes collide and whose ``==`` answers True, raises, changes their dict or
  drops the caller's arguments, in dicts that had entries deleted (where ``dict(d)`` merges key
  by key, comparing them, and a copy of the table would not);
- snapshot mappings whose ``keys()`` first calls the module again (on the list being walked,
  or ``respond``), or changes the list being walked;
- conversions, truth tests, snapshots and keyword names that empty the ``functools.partial``
  making the call (``__setstate__``), so that its arguments are released while the call runs.

On the model's side such code calls the model, on the extension's side the extension. A second
run fuzzes the overlay's ``dict()`` and ``update()`` steps with such keys alone.

Example counts come from HYPOTHESIS_PROFILE: "ci" (the default) runs a bounded number per
function, "long" runs FUZZ_EXAMPLES per function (tools/fuzz-long), "mutants" (set by
tools/mutants) runs the same examples as "ci" but the same ones on every run, so that whether a
planted fault is caught does not change from one run to the next. Failures print a reproduction
blob.
"""

from __future__ import annotations

import collections
import contextlib
import ctypes
import functools
import math
import os
import struct
import sys
import types
from dataclasses import dataclass
from decimal import Decimal

import fuzz_model as model
import pytest
from fuzz_model import SIGNATURES
from hypothesis import HealthCheck, event, given, reject, settings
from hypothesis import strategies as st
from quorvane.provision.environment import CommandResult
from support import (
    ConversionRaises,
    DictSub,
    EqAlways,
    EqRaises,
    FloatOnly,
    FloatSub,
    FloatSubOwnFloat,
    Index,
    IntOnly,
    IntSub,
    IntSubOwnInt,
    ListSub,
    ReadOnly,
    Text,
    TextShadow,
    TruncOnly,
)

from quorvane.injection import synthetic

_PROFILES = {
    "ci": {"max_examples": 200},
    "mutants": {"max_examples": 200, "derandomize": True},
    "long": {"max_examples": int(os.environ.get("FUZZ_EXAMPLES", "20000"))},
}
FUZZ = settings(
    **_PROFILES.get(os.environ.get("HYPOTHESIS_PROFILE", "ci"), _PROFILES["ci"]),
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


# ---------------------------------------------------------------------------------------------
# Argument objects


def show(x):
    """repr() that also copes with ints too long for a decimal text."""
    if isinstance(x, list | tuple):
        inner = ", ".join(map(show, x))
        return f"[{inner}]" if isinstance(x, list) else f"({inner}{',' if len(x) == 1 else ''})"
    try:
        return repr(x)
    except ValueError:
        return f"<int of {x.bit_length()} bits>"


class Fresh:
    """An argument built anew for each side of the comparison (containers, iterators)."""

    __slots__ = ("label", "make")

    def __init__(self, label, make):
        self.label = label
        self.make = make

    def __repr__(self):
        return self.label


def build(x):
    return x.make() if isinstance(x, Fresh) else x


def fresh(kind, items, label=None):
    """A container of type ``kind`` holding ``items`` (recipes), built per side."""
    return Fresh(label or f"{kind.__name__}({show(items)})", lambda: kind(map(build, items)))


def fresh_dict(kind, pairs):
    """A mapping of type ``kind`` made from a dict of ``pairs`` (recipes), built per side."""
    return Fresh(
        f"{kind.__name__}({show(pairs)})", lambda: kind({build(k): build(v) for k, v in pairs})
    )


def defaultdict_of(d):
    return collections.defaultdict(int, d)


def mappingproxy_of(d):
    return types.MappingProxyType(d)


def own_conversion(cls, step):
    """cls(v, v + step): a subclass that converts to another number than the one it holds."""

    def make(value):
        return cls(value, value + step)

    make.__name__ = cls.__name__  # the example's label
    return make


INT_SUB_OWN_INT = own_conversion(IntSubOwnInt, 1)
FLOAT_SUB_OWN_FLOAT = own_conversion(FloatSubOwnFloat, 1.0)


class Pairs(ReadOnly):
    """A mapping snapshot that is not a dict."""

    def __init__(self, pairs):
        super().__init__(dict(pairs))

    def __repr__(self):
        return f"Pairs({show(list(self.data.items()))})"


class FalseButIterable:
    """False under the truth test: must not be walked."""

    def __len__(self):
        return 0

    def __iter__(self):
        raise AssertionError("walked although false")


class RaisingTruth:
    def __bool__(self):
        raise LookupError("no truth value")


def raising_after(items):
    def gen():
        yield from map(build, items)
        raise LookupError("iteration failed")

    return Fresh(f"raising_after({show(items)})", gen)


def generator(items):
    return Fresh(f"gen({show(items)})", lambda: (build(i) for i in items))


# ---------------------------------------------------------------------------------------------
# Arguments that act while the call runs


class Running:
    """The call being made: on which side ("module" or "model"), through which
    functools.partial when it is made by the "partial" route, and whether an argument's own
    code has changed an argument since it began."""

    side = None
    partial = None
    changed = False
    seen = set()  # what the arguments' own code did, for the run's statistics


RUNNING = Running()


@contextlib.contextmanager
def running(side):
    RUNNING.side, RUNNING.partial, RUNNING.changed = side, None, False
    RUNNING.seen = set()
    try:
        yield RUNNING
    finally:
        RUNNING.side, RUNNING.partial = None, None


def drop_arguments():
    """Empties the partial that is making the call, so that it lets go of the positional
    arguments it passed (the extension got them as a borrowed array)."""
    p = RUNNING.partial
    if p is not None:
        RUNNING.partial, RUNNING.changed = None, True
        RUNNING.seen.add("arguments dropped mid-call")
        p.__setstate__((p.func, (), {}, None))


def call_running(fname, args):
    """``fname(*args)`` on the side that is making the current call."""
    if RUNNING.side == "model":
        return model.call(fname, tuple(args))
    return getattr(synthetic, fname)(*args)


class DropIndex(Index):
    """An integer conversion that first drops the caller's arguments."""

    def __index__(self):
        drop_arguments()
        return self.value


class DropCodes:
    """XID codes whose truth test first drops the caller's arguments."""

    def __init__(self, items):
        self.items = items

    def __bool__(self):
        drop_arguments()
        return bool(self.items)

    def __iter__(self):
        return iter(self.items)


def drop_codes(items):
    return Fresh(f"DropCodes({show(items)})", lambda: DropCodes(list(map(build, items))))


class EqDrops(str):
    """A keyword name whose comparison first drops the caller's arguments."""

    __hash__ = str.__hash__

    def __repr__(self):
        return f"EqDrops({str.__repr__(self)})"

    def __eq__(self, other):
        drop_arguments()
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


def new_text(text):
    """A str made anew for each side, so that only the call's arguments hold it."""
    return Fresh(repr(text), lambda: (text + "\x00")[:-1])


def new_float(value):
    """A float made anew for each side, with the same bits."""
    return Fresh(repr(value), lambda: struct.unpack("d", struct.pack("d", value))[0])


def anew(cls, values):
    """Instances of ``cls``, made anew for each side, of values drawn from ``values``."""
    return st.builds(lambda v: Fresh(f"{cls.__name__}({show(v)})", lambda: cls(v)), values)


# Keys whose hashes collide. Each side gets its own Key objects, made from one KeyRecipe; a
# result's keys are compared by the recipe they come from.

KEY_MODES = ("equal", "raise", "mutate", "drop", "identity")


class KeyRecipe(Fresh):
    __slots__ = ("hash_of", "mode")

    def __init__(self, hash_of, mode):
        super().__init__(f"Key({hash_of!r}, {mode!r})", lambda: Key(self))
        self.hash_of = hash_of
        self.mode = mode


class Key:
    """A key with the hash of ``recipe.hash_of``. While its dict is being built it equals only
    itself; once armed, ``==`` with another object "equal"s it, "raise"s, or "mutate"s the dict
    it was built into (one entry added, the first time) or "drop"s the caller's arguments, and
    then answers as "identity" does."""

    __slots__ = ("recipe", "home", "armed", "done")

    def __init__(self, recipe):
        self.recipe, self.home, self.armed, self.done = recipe, None, False, False

    def __hash__(self):
        return hash(self.recipe.hash_of)

    def __eq__(self, other):
        if self is other:
            return True
        mode = self.recipe.mode if self.armed else "identity"
        if self.armed:
            RUNNING.seen.add("keys of one hash compared")
        if mode == "equal":
            return True
        if mode == "raise":
            raise LookupError(f"compared {self.recipe.label}")
        if mode == "mutate" and not self.done and self.home is not None:
            self.done, RUNNING.changed = True, True
            self.home[sys.intern(f"added by {self.recipe.label}")] = None
        if mode == "drop":
            drop_arguments()
        return NotImplemented

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __repr__(self):
        return self.recipe.label


def token(obj):
    """What a result's key or value is compared by: a Key by its recipe, anything else by
    identity."""
    return ("key", id(obj.recipe)) if isinstance(obj, Key) else id(obj)


def gapped(entries, deleted):
    """A dict with gaps, made per side: ``entries`` (recipes) put in, then the entries at the
    positions ``deleted`` taken out again, then its Keys armed. ``dict()`` of such a dict merges
    it key by key, comparing keys of equal hash, where a copy of a dict without gaps may be a
    plain clone of its table."""

    def make():
        d, keys = {}, []
        for key, value in entries:
            key = build(key)
            d[key] = build(value)
            keys.append(key)
        for i in deleted:
            if keys:
                d.pop(keys[i % len(keys)], None)
        for key in keys:
            if isinstance(key, Key):
                key.home, key.armed = d, True
        return d

    return Fresh(f"gapped({show(entries)}, deleted={deleted})", make)


# Snapshots whose keys() acts first.

OUTER = type("Outer", (), {"__repr__": lambda self: "OUTER"})()  # the list being walked
REENTERED = sys.intern("reentered")


class Reentrant:
    """A snapshot mapping whose ``keys()``, the first time, does ``action`` first:

    - ("call", fname, args): calls the module again (or the model, on its side) with ``args``,
      OUTER standing for the list being walked; a summary of the result becomes the value of
      the key "reentered", an exception ends the outer call;
    - ("drop",): drops the caller's arguments;
    - ("clear",), ("pop",), ("append",): changes the list being walked."""

    def __init__(self, pairs, action):
        self._d = dict(pairs)
        self.action = action
        self.outer = None
        self.done = False

    def keys(self):
        if not self.done:
            self.done = True
            self.act()
        return list(self._d)

    def __getitem__(self, key):
        return self._d[key]

    def act(self):
        kind, outer = self.action[0], self.outer
        if kind == "call":
            _, fname, recipes = self.action
            args = [outer if r is OUTER else build(r) for r in recipes]
            RUNNING.seen.add("called again from keys()")
            self._d[REENTERED] = describe(call_running(fname, args))
        elif kind == "drop":
            drop_arguments()
        elif outer is not None:
            RUNNING.changed = True
            if kind == "clear":
                outer.clear()
            elif kind == "pop" and outer:
                outer.pop()
            elif kind == "append":
                outer.append({REENTERED: None})


def describe(result):
    """A summary of a result, the same object on both sides when the results agree."""
    if isinstance(result, CommandResult):
        return sys.intern(f"CommandResult({describe(result.stdout)})")
    if isinstance(result, str | model.LargeText):
        return sys.intern(f"text of {len(result)}")
    if isinstance(result, list):
        items = [len(d) if isinstance(d, dict) else type(d).__name__ for d in result]
        return sys.intern(f"list of {items}")
    return sys.intern(type(result).__name__)


def reentrant(pairs, action):
    return Fresh(f"Reentrant({show(pairs)}, {show(action)})", lambda: Reentrant(pairs, action))


def snapshot_list(items):
    """The snapshots list, made per side; a Reentrant snapshot that calls or changes the list
    being walked is given it (one that drops the caller's arguments is not, so that nothing but
    the call holds the list)."""

    def make():
        snapshots = list(map(build, items))
        for snapshot in snapshots:
            if isinstance(snapshot, Reentrant) and snapshot.action[0] != "drop":
                snapshot.outer = snapshots
        return snapshots

    return Fresh(f"[{', '.join(map(show, items))}]", make)


# ---------------------------------------------------------------------------------------------
# Strategies

NAN = math.nan

TEXTS = st.one_of(
    st.just(""),
    st.text(st.characters(max_codepoint=0x7F), max_size=12),
    st.text(st.characters(min_codepoint=0x80, max_codepoint=0xFF), max_size=12),
    st.text(st.characters(max_codepoint=0xFFFF, exclude_categories=()), max_size=12),
    st.text(st.characters(min_codepoint=0x10000), max_size=12),
    st.text(max_size=12),
)
STR_SUBS = TEXTS.flatmap(lambda t: st.sampled_from([Text(t), TextShadow(t)]))

_BIG = [2**31, 2**63 - 1, 2**63, 2**64, 10**308, 2**1024, 10**4300]
INTS = st.one_of(
    st.integers(-300, 300),
    st.integers(),
    st.integers(-(2**300), 2**300),
    st.sampled_from(_BIG + [-v for v in _BIG] + [-1, 0, 1]),
)
FLOATS = st.one_of(
    st.floats(),
    st.sampled_from(
        [0.0, -0.0, NAN, -NAN, math.inf, -math.inf, 0.5, -0.5, 1.5, 2.5, -0.4, 35.4, 35.5]
        + [36.5, 99.99, 1e16, 1e-5, 9.999e-5, 5e-324, 1.7976931348623157e308, -1.0, 1e20]
    ),
)
SMALL_FLOATS = st.floats(-300, 300)
REAL_NUMBERS = st.one_of(
    st.builds(Index, INTS),
    st.builds(IntOnly, INTS),
    st.builds(FloatOnly, FLOATS),
    st.builds(TruncOnly, INTS),
    st.builds(ConversionRaises, st.integers(0, 9)),
    st.builds(IntOnly, st.just("7")),
    st.builds(FloatOnly, st.sampled_from([7, "7", None])),
    st.builds(IntSub, INTS),
    st.builds(INT_SUB_OWN_INT, INTS),
    st.builds(FloatSub, FLOATS),
    st.builds(FLOAT_SUB_OWN_FLOAT, FLOATS),
    st.decimals(allow_nan=True, allow_infinity=True),
    st.fractions(),
)
NUMBERS = st.one_of(REAL_NUMBERS, st.complex_numbers(max_magnitude=1e6))
CLASS_NAMES = st.text(
    st.characters(exclude_categories=("Cs",), exclude_characters="\x00"), min_size=1, max_size=90
)


@st.composite
def named_instances(draw):
    """An instance of a class with a generated name, to test how type names reach messages."""
    base, arg = draw(st.sampled_from([(str, "x"), (int, 7), (float, 1.5), (dict, {}), (list, [])]))
    cls = type(draw(CLASS_NAMES), (base,), {"__repr__": lambda self: f"<{type(self).__name__}>"})
    return cls(arg) if draw(st.booleans()) else type(draw(CLASS_NAMES), (), {})()


LEAVES = st.one_of(TEXTS, INTS, st.booleans(), FLOATS, st.none())
SEQUENCE_KINDS = st.sampled_from([list, tuple, set, frozenset, ListSub, collections.deque])
MAPPING_KINDS = st.sampled_from(
    [
        dict,
        DictSub,
        collections.OrderedDict,
        collections.Counter,
        collections.UserDict,
        defaultdict_of,
        mappingproxy_of,
    ]
)
CONTAINERS = st.one_of(
    st.builds(fresh, SEQUENCE_KINDS, st.lists(LEAVES.filter(lambda v: v == v), max_size=4)),
    st.builds(fresh_dict, MAPPING_KINDS, st.lists(st.tuples(TEXTS, LEAVES), max_size=3)),
)
ANYTHING = st.one_of(
    LEAVES,
    STR_SUBS,
    NUMBERS,
    CONTAINERS,
    named_instances(),
    st.sampled_from([b"12", b"", Ellipsis, object(), range(3), 1j]),
    st.builds(lambda b: Fresh(f"bytearray({b!r})", lambda: bytearray(b)), st.binary(max_size=3)),
)


def weighted(*options):
    """One of the strategies, chosen in proportion to its weight (``one_of`` would flatten
    nested choices and weigh every leaf alike). The first option is the simplest choice, the
    one that shrinking goes to."""
    table = [s for weight, s in options for _ in range(weight)]
    # The first option at both ends of the range as well: the integers drawn lean to both.
    first = options[0][0]
    table = table[: first // 2] + table[first:] + table[first // 2 : first]
    return st.integers(0, len(table) - 1).flatmap(table.__getitem__)


def mostly(valid):
    """Mostly values of the kind, sometimes anything."""
    return weighted((8, valid), (1, ANYTHING))


# Counts of every size: up to ROW_LIMIT rows the model builds the inventory text, beyond that
# it checks the text by its length, a sample of its rows and its columns; from 10**15 rows on
# the text cannot be allocated, and past sys.maxsize characters it is refused.
COUNTS = weighted(
    (
        6,
        st.one_of(
            st.integers(-40, 40),
            st.integers(200, 300),
            st.booleans(),
            SMALL_FLOATS,
            st.builds(Index, st.integers(-5, 40)),
            st.builds(INT_SUB_OWN_INT, st.integers(-5, 40)),
            st.builds(FLOAT_SUB_OWN_FLOAT, SMALL_FLOATS),
            st.decimals(-50, 50, places=2),
            st.fractions(-50, 50),
        ),
    ),
    (1, anew(DropIndex, st.integers(-5, 40))),
    (1, st.integers(model.ROW_LIMIT + 1, 30_000)),
    (1, st.one_of(st.integers(10**15, 10**18), st.integers(10**18, 2**64))),
)
VALID_REALS = st.one_of(
    FLOATS,
    FLOATS.map(new_float),
    st.integers(-(2**60), 2**60),
    st.booleans(),
    anew(Index, st.integers(-(10**6), 10**6)),
    anew(FloatOnly, FLOATS),
    anew(IntSub, st.integers(-(10**6), 10**6)),
    anew(FloatSub, FLOATS),
    anew(FLOAT_SUB_OWN_FLOAT, FLOATS),
    anew(DropIndex, st.integers(-300, 300)),
    st.decimals(allow_nan=False, allow_infinity=True),  # a signalling NaN does not convert
    st.sampled_from([Decimal("NaN"), Decimal("-NaN")]),
    st.fractions(),
)
REALS = st.one_of(FLOATS, INTS, st.booleans(), REAL_NUMBERS)
CODE_ITEMS = st.one_of(
    INTS,
    st.booleans(),
    FLOATS,
    NUMBERS,
    st.from_regex(r"\A\s*[-+]?[0-9_]{1,5}\s*\Z"),
    st.text(st.characters(categories=["Nd"]), min_size=1, max_size=4),
    TEXTS,
    st.binary(max_size=3),
    st.none(),
)
CODES = st.one_of(
    st.lists(CODE_ITEMS, max_size=5).flatmap(
        lambda items: st.sampled_from(
            [fresh(list, items), fresh(tuple, items), generator(items), raising_after(items)]
        )
    ),
    st.lists(CODE_ITEMS, max_size=5).map(drop_codes),
    st.lists(st.integers(0, 2**70), max_size=5).flatmap(
        lambda items: st.sampled_from(
            [fresh(set, items), fresh(dict.fromkeys, items, f"dict.fromkeys({show(items)})")]
        )
    ),
    TEXTS,
    st.binary(max_size=4),
    st.sampled_from([None, False, True, 0, 7, (), "", range(4), FalseButIterable()]),
    st.just(RaisingTruth()),
)
# Runs of a probe's first character, or of near misses of it, before (or instead of) the probe:
# the probe search gives up jumping between first characters after a few false starts.
DECOYS = st.builds(
    lambda unit, gap, count: (unit + gap) * count,
    st.sampled_from(["-", "d", "N", synthetic.INVENTORY_PROBE[:-1], "dmes", "NVRM: Xi"]),
    st.sampled_from(["", " "]),
    st.integers(1, 12),
)
COMMANDS = st.lists(
    st.one_of(
        st.sampled_from(
            [
                synthetic.INVENTORY_PROBE,
                synthetic.DMESG_XID_PROBE,
                synthetic.FILESYSTEM_PROBE,
                "dmesg",
                "DMESG",
                "nvrm: xid",
                "nvidia-smi ",
                " | grep ",
            ]
        ),
        TEXTS,
        DECOYS,
    ),
    max_size=4,
).map("".join)


def key_recipes(hashes):
    return st.builds(KeyRecipe, hashes, st.sampled_from(KEY_MODES))


_PARAM_VALUES = {
    "gpu_count": st.one_of(COUNTS, st.sampled_from(["6", " 7 ", "x", None])),
    "gpu_count_delta": st.one_of(COUNTS, st.sampled_from(["-3", "y", None])),
    "gpu_name": mostly(TEXTS),
    "temperature_c": mostly(REALS),
    "driver": mostly(TEXTS),
    "xid_codes": CODES,
    "disk_free_gb": mostly(REALS),
    "disk_free_pct": mostly(REALS),
}
PARAM_ENTRIES = st.one_of(
    st.sampled_from(list(_PARAM_VALUES)).flatmap(lambda k: st.tuples(st.just(k), _PARAM_VALUES[k])),
    st.tuples(st.one_of(TEXTS, st.integers()), LEAVES),
)
# A Key with the hash of a parameter name, with a value for that parameter: once armed, an
# "equal" one updates the baseline's entry under the name.
PARAM_KEY_ENTRIES = st.sampled_from(list(_PARAM_VALUES)).flatmap(
    lambda k: st.tuples(key_recipes(st.just(k)), _PARAM_VALUES[k])
)
DELETED = st.lists(st.integers(0, 15), min_size=1, max_size=3)
PARAMS = weighted(
    (3, st.lists(PARAM_ENTRIES, max_size=5).map(lambda pairs: fresh_dict(dict, pairs))),
    (
        1,
        st.builds(
            gapped, st.lists(st.one_of(PARAM_ENTRIES, PARAM_KEY_ENTRIES), max_size=8), DELETED
        ),
    ),
)

SNAPSHOT_KEYS = st.one_of(
    st.sampled_from(["temperature_c", "gpu_lost", "throttle_reasons", "ecc_dbe"]), TEXTS, INTS
)
# Few hashes, so that Keys collide with each other and with the usual field names.
KEYS = key_recipes(st.sampled_from([0, "gpu_lost", 1]))
SHARED_VALUES = st.one_of(LEAVES, st.lists(st.integers(), max_size=2))  # shared, never rebuilt
SNAPSHOT_PAIRS = st.lists(st.tuples(SNAPSHOT_KEYS, SHARED_VALUES), max_size=4)
GAPPED_ENTRIES = st.lists(
    st.tuples(weighted((2, KEYS), (1, SNAPSHOT_KEYS)), SHARED_VALUES), min_size=2, max_size=10
)
OVERLAYS = st.one_of(
    st.builds(
        fresh_dict, st.just(dict), st.lists(st.tuples(SNAPSHOT_KEYS, SHARED_VALUES), max_size=3)
    ),
    st.builds(gapped, GAPPED_ENTRIES, DELETED),
    st.just(Fresh("{}", dict)),
)
PLAIN_SNAPSHOTS = st.one_of(
    st.builds(
        fresh_dict, st.sampled_from([dict, dict, DictSub, collections.OrderedDict]), SNAPSHOT_PAIRS
    ),
    st.builds(gapped, GAPPED_ENTRIES, DELETED),
    st.builds(lambda p: Fresh(f"Pairs({show(p)})", lambda: Pairs(p)), SNAPSHOT_PAIRS),
    st.builds(lambda p: fresh(list, [fresh(tuple, kv) for kv in p]), SNAPSHOT_PAIRS),
    st.builds(generator, SNAPSHOT_PAIRS),
    st.sampled_from([None, 5, "ab", (), [(1, 2, 3)], [1, 2]]),
)
PLAIN_SNAPSHOT_LISTS = st.lists(PLAIN_SNAPSHOTS, max_size=3).map(snapshot_list)
ACTIONS = weighted(
    (2, st.just(("drop",))),
    (
        2,
        st.tuples(
            st.just("call"),
            st.just("apply_snapshot_overlay"),
            st.tuples(st.one_of(st.just(OUTER), PLAIN_SNAPSHOT_LISTS), OVERLAYS),
        ),
    ),
    (1, st.tuples(st.just("call"), st.just("respond"), st.tuples(COMMANDS, PARAMS))),
    (1, st.tuples(st.sampled_from(["clear", "pop", "append"]))),
)
SNAPSHOTS = weighted(
    (3, PLAIN_SNAPSHOTS),
    (2, st.builds(gapped, GAPPED_ENTRIES, DELETED)),
    (2, st.builds(reentrant, SNAPSHOT_PAIRS, ACTIONS)),
)

ARG_TEXTS = st.one_of(TEXTS, TEXTS.map(new_text))
# Per parameter: values that pass its checks, and odd ones (of the right kind but refused, or
# failing their conversion; None where ANYTHING serves).
ARGUMENTS = {
    "_ok": ((ARG_TEXTS, STR_SUBS),),
    "inventory_csv": (
        (COUNTS, None),
        (ARG_TEXTS, STR_SUBS),
        (VALID_REALS, REALS),
        (ARG_TEXTS, STR_SUBS),
    ),
    "dmesg_xid": ((CODES, None),),
    "filesystem_json": ((VALID_REALS, REALS), (VALID_REALS, REALS)),
    "respond": ((st.one_of(COMMANDS, COMMANDS.map(new_text)), STR_SUBS), (PARAMS, None)),
    "apply_snapshot_overlay": (
        (st.lists(SNAPSHOTS, max_size=4).map(snapshot_list), None),
        (OVERLAYS, None),
    ),
}

# Per function, ways to place arguments whose own code drops the caller's arguments (when the
# call is made through a functools.partial) before the module reads the others: each way is a
# tuple of (parameter index, strategy) pairs.
DROP_INDEXES = anew(DropIndex, st.integers(-300, 300))
DROPPERS = {
    "inventory_csv": (((0, anew(DropIndex, st.integers(-5, 40))),), ((2, DROP_INDEXES),)),
    "dmesg_xid": (((0, st.lists(CODE_ITEMS, max_size=5).map(drop_codes)),),),
    "filesystem_json": (((0, DROP_INDEXES),),),
    # A key compared while HEALTHY is updated with the params, before the command (made anew,
    # and long enough not to be a shared one-character string) is searched.
    "respond": (
        (
            (
                0,
                st.builds(
                    lambda head, tail: new_text(head + tail),
                    st.sampled_from(
                        [
                            "nvidia-smi " + synthetic.INVENTORY_PROBE,
                            f"dmesg | grep '{synthetic.DMESG_XID_PROBE}'",
                            synthetic.FILESYSTEM_PROBE,
                            "ls -l",
                        ]
                    ),
                    COMMANDS,
                ),
            ),
            (
                1,
                st.builds(
                    lambda name, entries: gapped([*entries, (KeyRecipe(name, "drop"), None)], []),
                    st.sampled_from(list(model.pure.HEALTHY)),
                    st.lists(PARAM_ENTRIES, max_size=3),
                ),
            ),
        ),
    ),
    # A snapshot whose keys() drops the list being walked, among others.
    "apply_snapshot_overlay": (
        (
            (
                0,
                st.builds(
                    lambda before, after: snapshot_list(
                        [*before, reentrant([], ("drop",)), *after]
                    ),
                    st.lists(SNAPSHOTS, max_size=2),
                    st.lists(SNAPSHOTS, max_size=2),
                ),
            ),
        ),
    ),
}

# ---------------------------------------------------------------------------------------------
# Calls

ROUTES = ("call", "mapping", "slot", "fastcall", "tp_call", "partial")
# The "partial" route twice as often as each other: arguments dropped mid-call need it.
ROUTE_CHOICES = st.sampled_from(ROUTES + ("partial",))
OTHER_NAMES = st.one_of(
    st.sampled_from(
        ["self", "args", "kwargs", "codes", "stdout", "params", "Command", "gpu_count_"]
    ),
    TEXTS,
)
NON_STR_NAMES = st.sampled_from([0, None, b"codes", 1.5, ("stdout",)])


def name_forms(pname, binding=False):
    """The same name as the literal (interned), as a new str, and as str subclasses; in a call
    meant to bind, only subclasses that bind it."""
    copy = (pname + "\x00")[:-1]
    exact = st.sampled_from([pname, copy])
    binds = [Text(pname), TextShadow(pname), EqDrops(pname)]
    if binding:
        return weighted((14, exact), (1, st.sampled_from(binds)))
    return weighted((4, exact), (1, st.sampled_from([*binds, EqAlways("?"), EqRaises(pname)])))


def rarely(draw, one_in):
    """True about once in ``one_in`` draws; False is the simplest choice."""
    return draw(st.integers(1, one_in)) == one_in


@dataclass(frozen=True)
class Call:
    fname: str
    route: str
    args: tuple
    kw: tuple  # (name, value) pairs in the order passed
    null_kwnames: bool = True

    def __repr__(self):
        return (
            f"Call({self.fname!r}, {self.route!r}, args={show(self.args)}, kw={show(self.kw)}, "
            f"null_kwnames={self.null_kwnames})"
        )

    def materialise(self):
        """Fresh argument objects: positional values, keyword names, keyword values."""
        args = tuple(map(build, self.args))
        if self.route == "fastcall":
            return args, tuple(k for k, _ in self.kw), tuple(build(v) for _, v in self.kw)
        d = {}
        for name, value in self.kw:
            d[name] = build(value)
        return args, tuple(d), tuple(d.values())


@st.composite
def calls(draw, fname):
    """A call of ``fname``. Three in four are meant to bind: values that pass every check, each
    parameter given once, by position or by keyword, and nothing more (the simplest choices).
    The others may be refused anywhere: odd values, parameters left out, extra positional or
    keyword arguments, keyword names that do not bind. A call by the "partial" route passes
    every argument by position (which the partial holds, and drops with it) two times in
    three, and when meant to bind gets an argument of DROPPERS two times in three."""
    pnames = [p for p, _ in SIGNATURES[fname]]
    n_params = len(pnames)
    binding = not rarely(draw, 4)
    route = draw(ROUTE_CHOICES)
    if binding:
        values = [draw(valid) for valid, _ in ARGUMENTS[fname]]
        if route == "partial" and fname in DROPPERS and not rarely(draw, 3):
            for i, dropper in draw(st.sampled_from(DROPPERS[fname])):
                values[i] = draw(dropper)
    else:
        values = [
            draw(weighted((4, valid), (1, ANYTHING if odd is None else odd), (1, ANYTHING)))
            for valid, odd in ARGUMENTS[fname]
        ]
    n = draw(st.integers(0, n_params))
    if route == "partial" and not rarely(draw, 3):
        n = n_params
    extra_positional = []
    if binding:
        kw = [(draw(name_forms(pnames[i], binding)), values[i]) for i in range(n, n_params)]
    else:
        if rarely(draw, 6):
            n = n_params
            extra_positional = draw(st.lists(ANYTHING, min_size=1, max_size=2))
        kw = [
            (draw(name_forms(pnames[i])), values[i])
            for i in range(n, n_params)
            if not rarely(draw, 6)
        ]
        if rarely(draw, 4):
            taken = st.sampled_from(pnames[:n]).flatmap(name_forms) if n else OTHER_NAMES
            names = st.one_of(taken, OTHER_NAMES, NON_STR_NAMES)
            kw += draw(st.lists(st.tuples(names, ANYTHING), min_size=1, max_size=2))
    call = Call(
        fname,
        route,
        tuple(values[:n] + extra_positional),
        tuple(draw(st.permutations(kw))),
        draw(st.booleans()),
    )
    try:
        call.materialise()
    except LookupError:  # two names compared while the keyword dict was built
        reject()
    return call


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.argtypes = (
    ctypes.py_object,
    ctypes.POINTER(ctypes.py_object),
    ctypes.c_size_t,
    ctypes.c_void_p,
)
_vectorcall.restype = ctypes.py_object
_object_call = ctypes.pythonapi.PyObject_Call
_object_call.argtypes = (ctypes.py_object, ctypes.py_object, ctypes.c_void_p)
_object_call.restype = ctypes.py_object


def perform(call, args, names, values):
    fn = getattr(synthetic, call.fname)
    if call.route == "fastcall":
        # The names go to the call as they are: no dict of them is made, which would compare
        # names of equal hash (b"codes" and a str subclass of "codes") before the call.
        stack = (ctypes.py_object * max(1, len(args) + len(values)))(*args, *values)
        kwnames = None if call.null_kwnames and not names else names
        return _vectorcall(fn, stack, len(args), None if kwnames is None else id(kwnames))
    kwargs = dict(zip(names, values, strict=True))
    if call.route == "call":
        return fn(*args, **kwargs)
    if call.route == "mapping":
        return fn(*args, **ReadOnly(kwargs))
    if call.route == "slot":
        return type(fn).__call__(fn, *args, **kwargs)
    assert call.route == "tp_call", call.route
    return _object_call(fn, args, None if call.null_kwnames and not kwargs else id(kwargs))


def through_partial(fn, made):
    """The "partial" route: calls ``fn`` with the call's arguments, popped from the list
    ``made``, through a functools.partial that holds the positional ones (so that
    drop_arguments releases them, unless the caller keeps them too); the keywords are passed at
    the call."""
    args, names, values = made.pop()
    RUNNING.partial = p = functools.partial(fn, *args)
    del args
    return p(**dict(zip(names, values, strict=True)))


def expect(call, args, names, values, entered=None):
    if call.route != "fastcall" and not all(isinstance(k, str) for k in names):
        raise TypeError("keywords must be strings")
    return model.call(call.fname, args, names, values, entered)


def outcome(thunk):
    try:
        return True, thunk()
    except model.Unaffordable:
        raise
    except Exception as exc:  # noqa: BLE001 - every exception is part of the comparison
        return False, exc


def fingerprint(obj):
    """What must not change: the identities of a container's items (and of a dict's keys)."""
    if isinstance(obj, dict):
        return type(obj), [(id(k), id(v)) for k, v in obj.items()]
    if isinstance(obj, list):
        return type(obj), [id(v) for v in obj], [fingerprint(v) for v in obj]
    return id(obj)


def same_overlay_result(got, want, got_in, want_in):
    """``got_in`` is None when the call's arguments were not kept (the "partial" route)."""
    snapshots = None if got_in is None else got_in[0]
    if want is want_in[0]:
        assert got is snapshots if snapshots is not None else type(got) is list
        return
    assert type(got) is list and got is not snapshots and len(got) == len(want)
    inputs = set() if snapshots is None else {id(s) for s in snapshots}
    assert len({id(g) for g in got}) == len(got)
    for i, (g, w) in enumerate(zip(got, want, strict=True)):
        assert type(g) is dict and id(g) not in inputs
        got_items = [(token(k), token(v)) for k, v in g.items()]
        want_items = [(token(k), token(v)) for k, v in w.items()]
        assert got_items == want_items, f"merged snapshot {i}: {show(g)}, expected {show(w)}"


def same_text(got, want):
    if isinstance(want, model.LargeText):
        want.check(got)
    else:
        assert type(got) is type(want)
        assert got == want


def same_result(got, want):
    if isinstance(want, CommandResult):
        assert type(got) is CommandResult
        same_text(got.stdout, want.stdout)
        assert [type(f) for f in got[:2]] == [type(f) for f in want[:2]]
        assert got[:2] == want[:2] and type(got.stderr) is str and got.stderr == want.stderr
        return
    if isinstance(want, str | model.LargeText):
        same_text(got, want)
        return
    assert type(got) is type(want)
    assert got == want


BASELINE = [(k, type(v), v) for k, v in model.pure.HEALTHY.items()]


def agree(call):
    """Runs ``call`` on the module and on the model and checks that they end alike; returns
    labels for the run's statistics: whether the body was entered, what the arguments' own
    code did on the module's side, whether the text was a large inventory, and how the call
    ended."""
    want_in = call.materialise()
    entered = []
    with running("model"):
        try:
            if call.route == "partial":

                def model_entry(*args, **kwargs):
                    return expect(call, args, tuple(kwargs), tuple(kwargs.values()), entered)

                want_ok, want = outcome(lambda: through_partial(model_entry, [want_in]))
            else:
                want_ok, want = outcome(lambda: expect(call, *want_in, entered))
        except model.Unaffordable:
            reject()
    if call.route == "partial":
        # The arguments are made by through_partial and not kept here: they may be gone when
        # the call returns.
        got_in = None
        fn = getattr(synthetic, call.fname)
        with running("module") as run:
            got_ok, got = outcome(lambda: through_partial(fn, [call.materialise()]))
    else:
        got_in = call.materialise()
        before = [fingerprint(a) for a in got_in[0] + got_in[2]]
        with running("module") as run:
            got_ok, got = outcome(lambda: perform(call, *got_in))
        if not run.changed:
            after = [fingerprint(a) for a in got_in[0] + got_in[2]]
            assert after == before, "an argument was changed"
    assert [(k, type(v), v) for k, v in synthetic.HEALTHY.items()] == BASELINE
    reached = ["body entered" if entered else "refused before the body", *sorted(run.seen)]
    if want_ok and isinstance(getattr(want, "stdout", want), model.LargeText):
        reached.append(f"inventory text of more than {model.ROW_LIMIT} rows")
    if not want_ok:
        assert not got_ok, f"returned {show(got)}, expected {want!r}"
        assert (type(got), str(got)) == (type(want), str(want))
        notes = getattr(got, "__notes__", [])
        assert bool(notes) == bool(getattr(want, "__notes__", [])), notes
        assert all(all(w in note for w in model.NOTE_WORDS) for note in notes), notes
        return [*reached, f"raises {type(want).__name__}: {str(want)[:28]}"]
    assert got_ok, f"raised {got!r}, expected {show(want)}"
    if call.fname == "apply_snapshot_overlay":
        want_args = model.bind(call.fname, *want_in)
        got_args = None if got_in is None else model.bind(call.fname, *got_in)
        same_overlay_result(got, want, got_args, want_args)
    else:
        same_result(got, want)
    if call.fname == "_ok" and got_in is not None:
        assert got.stdout is model.bind(call.fname, *got_in)[0]
    return [*reached, "returns"]


# int() of an object with only __trunc__ still works on 3.12 and 3.13, with this warning, on
# both sides of the comparison.
@pytest.mark.filterwarnings("ignore:The delegation of int:DeprecationWarning")
@pytest.mark.parametrize("fname", list(SIGNATURES))
@FUZZ
@given(data=st.data())
def test_module_agrees_with_model(fname, data):
    for label in agree(data.draw(calls(fname), label="call")):
        event(label)


# The overlay's two dict steps alone, with more of the keys that make them differ from a copy of
# the table: every snapshot a dict with gaps and colliding keys, passed the ordinary way (the run
# above meets them among every other kind of snapshot and call).
@FUZZ
@given(
    snapshots=st.lists(st.builds(gapped, GAPPED_ENTRIES, DELETED), min_size=1, max_size=3),
    overlay=st.one_of(st.builds(gapped, GAPPED_ENTRIES, DELETED), OVERLAYS),
)
def test_overlay_of_colliding_keys_agrees_with_dict_and_update(snapshots, overlay):
    call = Call("apply_snapshot_overlay", "call", (snapshot_list(snapshots), overlay), ())
    for label in agree(call):
        event(label)


# A keyword that matches a parameter which an earlier keyword already bound binds it again, the
# later value winning; only a match with a parameter bound by position is a duplicate. From
# Python this takes a str subclass that compares equal to every name; a native caller can
# simply repeat a name in the names tuple.
@pytest.mark.parametrize(
    "call",
    [
        Call("respond", "call", (), (("command", "ls"), (EqAlways("x"), {}))),
        Call("respond", "fastcall", ("ls",), (("params", {"a": 1}), ("params", {}))),
        Call("_ok", "fastcall", (), (("stdout", "a"), ("stdout", "b"))),
    ],
    ids=["name-equal-to-all", "fastcall-repeated-name", "fastcall-repeated-only-name"],
)
def test_keyword_rebinds_a_parameter_bound_by_keyword(call):
    agree(call)


# The first keyword that fails ends the binding: a name that is no str at all is refused before
# a later str subclass is compared, and a comparison that fails ends it before a later name is
# looked at. b"codes" has the hash of "codes"; only a native caller can pass the two together.
@pytest.mark.parametrize(
    "names, ending",
    [
        ((b"codes", EqRaises("codes")), "raises TypeError: dmesg_xid() keywords must be"),
        ((EqRaises("codes"), b"codes"), "raises LookupError: compared 'codes'"),
    ],
)
def test_first_failing_keyword_ends_the_binding(names, ending):
    call = Call("dmesg_xid", "fastcall", (), tuple((name, ()) for name in names), False)
    assert agree(call)[-1] == ending


# The model checks an inventory text of more than ROW_LIMIT rows without building its own copy.
# The check must take the text built row by row, and refuse it with one character changed
# anywhere in a row (sampled or not: at the first and last rows, where the index gains a digit,
# where the bus byte wraps, in between) or with a line too many.
@pytest.mark.parametrize("count", [model.ROW_LIMIT + 1, 1000, 10_001])
@pytest.mark.parametrize("gpu_name", ["H100", "é\U0001f600,"])
def test_large_inventory_check_takes_the_text_and_nothing_else(count, gpu_name):
    args = (count, gpu_name, 35.5, "550.90")
    text = model.pure.inventory_csv(*args)
    large = model.call("inventory_csv", args)
    assert isinstance(large, model.LargeText) and len(large) == len(text)
    large.check(text)
    for row in (0, 9, 10, 99, 100, 228, 229, 256, 345, 777, 999, 1000, count // 2 + 3, count - 1):
        if row >= count:
            continue
        start, end = large.start(row), large.start(row + 1) - 1  # end: the line feed after it
        for at in (start, start + len(str(row)), start + len(str(row)) + 3, end - 1, end):
            if at < len(text):
                changed = text[:at] + chr(ord(text[at]) ^ 1) + text[at + 1 :]
                with pytest.raises(AssertionError):
                    large.check(changed)
    with pytest.raises(AssertionError):
        large.check(text + "\n" + text[: large.start(1)])
