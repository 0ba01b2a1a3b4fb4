"""What the answers are made of, beyond their text: the str kind of each payload, wide strs
copied within their own characters, and long walks that outgrow a buffer's first size (how far
and how often the buffer grows)."""

from __future__ import annotations

import gc
import os
import sys

import pytest
from support import libasan, start_python, traced_peak, xid

from quorvane.injection import synthetic as s

# Every answer built from ASCII arguments is an ASCII str, as the host's own str operations would
# make it: a wider kind compares equal but is not the same str (isascii(), its size, its hash
# path).
ASCII_ANSWERS = [
    ("inventory", lambda: s.inventory_csv(3, "NVIDIA H100", 35.0, "550.90.07")),
    ("inventory, one row", lambda: s.inventory_csv(1, "A", 35.5, "1")),
    ("dmesg", lambda: s.dmesg_xid([79, 48])),
    ("filesystem", lambda: s.filesystem_json(600.0, 70.0)),
]


@pytest.mark.parametrize(("name", "make"), ASCII_ANSWERS, ids=[n for n, _ in ASCII_ANSWERS])
def test_an_answer_from_ascii_arguments_is_an_ascii_str(name, make):
    assert make().isascii()


def test_a_wider_name_widens_the_inventory_and_keeps_it_whole():
    out = s.inventory_csv(2, "Tésla", 35.0, "550")
    assert not out.isascii() and out.count("Tésla") == 2


@pytest.mark.parametrize("count", [8, 9, 17, 1000])
def test_an_overlay_over_many_snapshots_keeps_each_one(count):
    """The merged list grows past its first sizes (8, then half as much again each time)."""
    snapshots = [{"gpu": i} for i in range(count)]
    merged = s.apply_snapshot_overlay(snapshots, {"t": 1})
    assert merged == [{"gpu": i, "t": 1} for i in range(count)]
    assert all(m is not snap for m, snap in zip(merged, snapshots, strict=True))


class Colliding:
    """Keys of one hash whose equality the test turns on once they are in a dict."""

    same = False

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return Colliding.same or (isinstance(other, Colliding) and other.n == self.n)


def test_an_overlay_clones_a_sparse_snapshot_as_dict_does(monkeypatch):
    """A dict with deleted entries is copied key by key (no table clone), and two of its keys
    that have come to compare equal leave one entry: the first key with the last value, as
    dict(snapshot) gives it."""
    snapshot = dict.fromkeys(range(20))
    first, second = Colliding(1), Colliding(2)
    snapshot[first] = "first"
    snapshot[second] = "second"
    for i in range(20):
        del snapshot[i]
    monkeypatch.setattr(Colliding, "same", True)
    expected = dict(snapshot)
    expected.update({"t": 1})
    (merged,) = s.apply_snapshot_overlay([snapshot], {"t": 1})
    assert [(k, v) for k, v in merged.items()] == [(k, v) for k, v in expected.items()]
    assert next(iter(merged)) is first and merged[first] == "second"


def test_a_code_too_long_to_write_in_decimal_raises_as_str_does():
    code = 10**5000
    with pytest.raises(ValueError) as host:
        str(code)
    with pytest.raises(ValueError) as module:
        s.dmesg_xid([79, code])
    assert str(module.value) == str(host.value)
    assert s.dmesg_xid([79]).endswith("79, pid=0, Channel 00000010")  # and it works afterwards


# --- wide strs copied into the text: within their own characters ---------------------------------

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# (name, driver, rows): each kind of str into a text of its own kind (copied whole) and into a
# wider one (character by character), in a single row too, where little follows the str before
# the text's end. Long enough that a copy of the wrong size runs far past the str it reads.
WIDE_ROWS = [
    ("GPU \u20ac" * 25, "550", 1),
    ("GPU \u20ac" * 25, "550", 3),
    ("GPU", "drv \u20ac" * 25, 1),
    ("GPU \U0001f680" * 25, "550", 1),
    ("GPU", "drv \U0001f680" * 25, 2),
    ("T\u00e9sla" * 20, "drv \u20ac", 1),
    ("GPU \U0001f680", "drv \u20ac" * 25, 1),
    ("T\u00e9sla" * 20, "\U0001f680", 2),
]

WIDE_CHILD = """
from quorvane.injection import synthetic

for name, driver, rows in {rows!r}:
    got = synthetic.inventory_csv(rows, name, 35.0, driver)
    want = "\\n".join(
        f"{{i}}, {{name}}, 35, {{driver}}, 00000000:{{0x1B + i:02X}}:00.0" for i in range(rows)
    )
    assert got == want, (name, driver, rows, got)
print("[]")
"""


def test_wide_names_and_drivers_are_copied_within_their_strs():
    """The copies run in a child under AddressSanitizer's runtime with every object from malloc:
    its memcpy checks both ends of every copy, so a str read or written past its characters is
    reported there (and ends the child) even in a build without instrumentation."""
    env = {}
    if not UNDER_ASAN:  # the sanitizer run's own setting, with its reports, is inherited
        env = {
            "LD_PRELOAD": libasan(),
            "PYTHONMALLOC": "malloc",
            "ASAN_OPTIONS": "detect_leaks=0:intercept_tls_get_addr=0:halt_on_error=1",
        }
    proc = start_python(["-c", WIDE_CHILD.format(rows=WIDE_ROWS)], env=env, timeout=120)
    assert proc.returncode == 0 and "AddressSanitizer" not in proc.stderr, proc.stderr[-4000:]


# --- the XID text's growth: by doubling, and to the exact length when the bound is right -------

# The first room holds 16 lines of two-digit codes; a plain iterator tells no size, so the text
# doubles from there. One line past a doubled room is the worst case of doubling: nearly twice
# the text, and no more.
FIRST_ROOM_LINES = 16


@pytest.mark.parametrize("lines", [FIRST_ROOM_LINES + 1, FIRST_ROOM_LINES * 2**8 + 1])
def test_an_iterators_text_holds_at_most_twice_its_length(lines):
    codes = [79] * lines
    text, peak = traced_peak(lambda: s.dmesg_xid(iter(codes)))
    assert text == xid(*codes)
    assert peak <= 2.05 * sys.getsizeof(text)


def allocations(call) -> int:
    """How many allocations `call()` makes: the fewest that, allowed to succeed with every later
    one failing, let it return."""
    testcapi = pytest.importorskip("_testcapi")

    def succeeds(allowed):
        sys._getframe()
        testcapi.set_nomemory(allowed, 0)
        try:
            call()
        except MemoryError:
            return False
        finally:
            testcapi.remove_mem_hooks()
        return True

    high = 1
    while not succeeds(high):
        high *= 2
    low = high // 2  # fails (or is 0)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if succeeds(middle) else (middle, high)
    return 0 if succeeds(0) else high


def test_an_iterators_text_is_resized_once_a_doubling():
    """A hundred times the lines take some seven resizes more, not one a line (set_nomemory
    counts a resize once, or twice where the object allocator hands a large block on to the raw
    one)."""
    lines = 100
    codes = [79] * lines
    more_codes = [79] * (100 * lines)
    gc.disable()  # a collection's finalizers would allocate inside the count
    try:
        few = allocations(lambda: s.dmesg_xid(iter(codes)))
        many = allocations(lambda: s.dmesg_xid(iter(more_codes)))
    finally:
        gc.enable()
    assert 0 < few < many < 3 * few


@pytest.mark.parametrize("container", [list, tuple])
def test_a_right_bound_ends_the_growth_at_the_texts_length(container):
    """The leading ints are sized exactly and their room made first; the last item needs int(),
    so its line grows the text, and the list's bound, exact here, is where that growth stops:
    the text is never larger than its length."""
    codes = container([79] * 1000 + ["48"])
    text, peak = traced_peak(lambda: s.dmesg_xid(codes))
    assert text == xid(*[79] * 1000, 48)
    assert peak <= 1.05 * sys.getsizeof(text)
