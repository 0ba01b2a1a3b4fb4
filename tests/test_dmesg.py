"""dmesg_xid: the kernel-log XID lines that _check_xid_events reads."""

from __future__ import annotations

import ctypes
import functools
import gc
import itertools
import math
import operator
import signal
import sys

import pytest
from support import (
    Boom,
    Index,
    IntOnly,
    IntSubOwnInt,
    IntSubOwnText,
    implementations,
    traced_peak,
    xid,
    xid_line,
)

from quorvane.injection import synthetic


@implementations
@pytest.mark.parametrize("codes", [None, False, 0, 0.0, [], (), "", {}, set(), b"", range(0)])
def test_falsy_codes_give_the_empty_string(impl, codes):
    assert impl.dmesg_xid(codes) == ""


def test_falsy_codes_are_not_iterated():
    class FalseButIterable:
        def __bool__(self):
            return False

        def __iter__(self):
            raise AssertionError("iterated")

    assert synthetic.dmesg_xid(FalseButIterable()) == ""


@implementations
@pytest.mark.parametrize(
    ("codes", "expected"),
    [
        ([79], "[  12345.678000] NVRM: Xid (PCI:0000:1b:00): 79, pid=0, Channel 00000010"),
        (
            (79, 48),
            "[  12345.678000] NVRM: Xid (PCI:0000:1b:00): 79, pid=0, Channel 00000010\n"
            "[  12346.678000] NVRM: Xid (PCI:0000:1b:00): 48, pid=0, Channel 00000010",
        ),
        (
            [48, 48, 13],
            "[  12345.678000] NVRM: Xid (PCI:0000:1b:00): 48, pid=0, Channel 00000010\n"
            "[  12346.678000] NVRM: Xid (PCI:0000:1b:00): 48, pid=0, Channel 00000010\n"
            "[  12347.678000] NVRM: Xid (PCI:0000:1b:00): 13, pid=0, Channel 00000010",
        ),
    ],
)
def test_exact_lines(impl, codes, expected):
    assert impl.dmesg_xid(codes) == expected


@pytest.mark.parametrize(
    ("item", "code"),
    [
        (" 79 ", "79"),
        ("79", "79"),
        ("-0", "0"),
        ("1_000", "1000"),
        (79.9, "79"),
        (-79.9, "-79"),
        (True, "1"),
        (False, "0"),
        (-5, "-5"),
        (0, "0"),
        (IntSubOwnText(43), "43"),
        (IntSubOwnInt(43, 5), "5"),
        (IntOnly(31), "31"),
        (Index(62), "62"),
        (10**100, "1" + "0" * 100),
        (-(10**100), "-1" + "0" * 100),
        (2**64, "18446744073709551616"),
        (-(2**63), "-9223372036854775808"),
    ],
)
def test_code_text_is_the_decimal_text_of_int(item, code):
    assert synthetic.dmesg_xid([item]) == xid_line(code, 0)


@pytest.mark.parametrize(
    ("codes", "expected_codes"),
    [
        ("79", ["7", "9"]),
        ((c for c in (5, 6, 7)), ["5", "6", "7"]),
        ({13: "a", 48: "b"}, ["13", "48"]),
        (range(3), ["0", "1", "2"]),
        (iter([8]), ["8"]),
    ],
)
def test_any_iterable_is_walked_in_its_own_order(codes, expected_codes):
    assert synthetic.dmesg_xid(codes) == "\n".join(
        xid_line(c, i) for i, c in enumerate(expected_codes)
    )


def test_set_is_walked_in_its_iteration_order():
    codes = {94, 13, 79, 48}
    assert synthetic.dmesg_xid(codes) == xid(*list(codes))


def test_moderate_list_matches_the_reference():
    codes = [(i * 7919) % 200 - 20 for i in range(5000)]
    text = synthetic.dmesg_xid(codes)
    assert text == xid(*codes)
    assert not text.endswith("\n")
    assert synthetic.dmesg_xid(codes) == text


# 12345.678 + 987654 is the last timestamp whose integer part has six digits; the lines after it
# are formatted another way.
LAST_SIX_DIGITS = 987_654


def test_timestamps_past_six_integer_digits():
    # Cheap enough for every run: the lines up to a million are all as wide as the first, so
    # the text is checked by position, in full only from a little before the change.
    count = LAST_SIX_DIGITS + 1_000
    text = synthetic.dmesg_xid(itertools.repeat(0, count))
    width = len(xid_line("0", 0)) + 1
    assert len(text) == count * width - 1
    assert text[::width] == "[" * count
    assert text[width - 1 :: width] == "\n" * (count - 1)
    assert text.count(xid_line("0", 0)[8:]) == count
    first = LAST_SIX_DIGITS - 20
    assert text[first * width :] == "\n".join(xid_line("0", i) for i in range(first, count))
    assert xid_line("0", LAST_SIX_DIGITS).startswith("[ 999999.678000]")
    assert xid_line("0", LAST_SIX_DIGITS + 1).startswith("[1000000.678000]")


@pytest.mark.slow
def test_every_line_up_to_a_million():
    count = 1_000_005
    text = synthetic.dmesg_xid(0 for _ in range(count))
    lines = text.split("\n")
    assert len(lines) == count
    assert not text.endswith("\n")
    for i in [*range(987_640, 987_670), *range(count - 5, count)]:
        assert lines[i] == xid_line("0", i), i
    assert text == xid(*itertools.repeat(0, count))


@pytest.mark.parametrize(
    ("codes", "exc"),
    [
        (79, TypeError),
        (True, TypeError),
        (1.5, TypeError),
        ([79, "x"], ValueError),
        ([79, ""], ValueError),
        ([79, None], TypeError),
        ([79, [1]], TypeError),
        ([79, 3j], TypeError),
        ([79, math.nan], ValueError),
        ([79, math.inf], OverflowError),
        ([79, -math.inf], OverflowError),
    ],
)
def test_errors_are_those_of_iteration_and_int(codes, exc):
    with pytest.raises(exc) as got:
        synthetic.dmesg_xid(codes)
    # The interpreter raises the very same error for the same operation.
    with pytest.raises(exc) as want:
        [int(c) for c in codes]
    assert str(got.value) == str(want.value)


def test_int_too_long_for_its_decimal_text():
    limit = sys.get_int_max_str_digits()
    assert limit > 0
    big = 10 ** (limit + 1)
    with pytest.raises(ValueError) as want:
        str(big)
    with pytest.raises(ValueError) as got:
        synthetic.dmesg_xid([1, big])
    assert str(got.value) == str(want.value)


def test_int_at_the_decimal_text_limit_is_written():
    big = 10 ** (sys.get_int_max_str_digits() - 1)
    assert synthetic.dmesg_xid([big]) == xid_line(str(big), 0)


def test_truth_test_error_passes_through():
    class BadBool:
        def __bool__(self):
            raise Boom("truth")

        def __iter__(self):
            return iter([1])

    with pytest.raises(Boom, match="truth"):
        synthetic.dmesg_xid(BadBool())


def test_iteration_error_passes_through():
    def codes():
        yield 79
        yield 48
        raise Boom("mid-way")

    with pytest.raises(Boom, match="mid-way"):
        synthetic.dmesg_xid(codes())


def test_int_conversion_error_passes_through():
    class BadInt:
        def __int__(self):
            raise Boom("int")

    with pytest.raises(Boom, match="int"):
        synthetic.dmesg_xid([1, BadInt()])


def test_codes_is_not_changed():
    codes = [79, "48", 13.5]
    synthetic.dmesg_xid(codes)
    assert codes == [79, "48", 13.5]


def test_codes_by_keyword():
    assert synthetic.dmesg_xid(codes=[7]) == xid_line("7", 0)


# --- memory: the text itself, and only for the lines converted --------------------------------

XID_CYCLE = [79, 48, 13, 31, 119, -5, 10**12, 0]


@pytest.mark.parametrize(
    "codes",
    [
        pytest.param(XID_CYCLE * 25_000, id="list"),
        pytest.param(tuple(XID_CYCLE * 25_000), id="tuple"),
        pytest.param([79] * 1_000_100, id="list-past-six-digit-timestamps"),
        # Its first item needs int(): the text grows as items are converted, capped by the
        # list's bound, which is exact here, so it ends at the text's length, not past it.
        pytest.param([79.0, *XID_CYCLE * 25_000], id="list-converted-from-its-first-item"),
    ],
)
def test_peak_memory_of_a_list_or_tuple_is_its_text(codes):
    # A list or tuple is sized before any item is converted: the text grows up to that size and
    # not past it, so the peak is the result itself (plus a little).
    text, peak = traced_peak(lambda: synthetic.dmesg_xid(codes))
    assert len(text) == len(xid(*codes))
    assert peak <= 1.05 * sys.getsizeof(text)


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("repeats", [1, 2, 25_000])
def test_exact_int_codes_are_written_into_one_allocation_of_the_texts_size(container, repeats):
    # Lines that need no conversion are measured exactly before any is written: the text is
    # allocated once at its final size and never resized, so nothing but the iterator is
    # allocated beside it, not even a byte of spare room. No collection runs meanwhile: what a
    # finalizer allocated would count in one peak and not in the other.
    codes = container(XID_CYCLE * repeats)
    gc.disable()
    try:
        _, iterator = traced_peak(lambda: iter(codes))
        text, peak = traced_peak(lambda: synthetic.dmesg_xid(codes))
    finally:
        gc.enable()
    assert text == xid(*codes)
    assert peak == sys.getsizeof(text) + iterator


class Shortens:
    """An item whose conversion shortens the list it is in to its first `keep` items."""

    def __init__(self, codes: list, keep: int):
        self.codes, self.keep = codes, keep

    def __index__(self):
        del self.codes[self.keep :]
        return 79


def shortened_list() -> list:
    # Sized at the start for 200,017 lines (about 16 MB); once line 17 is made only 20 remain.
    codes = [79] * 16
    codes += [Shortens(codes, 20)] + [79] * 200_000
    return codes


def test_a_list_shortened_mid_call_costs_only_the_lines_made():
    codes = shortened_list()
    _, shortening = traced_peak(lambda: codes[16].__index__())  # what the item's code takes
    codes = shortened_list()
    text, peak = traced_peak(lambda: synthetic.dmesg_xid(codes))
    assert text == xid(*[79] * 20)
    assert peak < shortening + 64 * 1024


def test_an_iterator_grows_the_text_with_its_lines():
    # No size is known in advance: growth by doubling, then one exact resize at the end.
    text, peak = traced_peak(lambda: synthetic.dmesg_xid(iter(XID_CYCLE * 25_000)))
    assert text == xid(*XID_CYCLE * 25_000)
    assert peak <= 2.05 * sys.getsizeof(text)


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("container", [list, tuple])
def test_a_signal_pending_while_a_long_sequence_is_sized_is_handled_before_any_item_converts(
    container,
):
    """The sizing of a list or tuple looks for pending signals between runs of items, so a
    handler that raises ends the call before the first item's own code runs. The signal is
    made pending from C, with no Python frame between it and the call; a handler run only once
    the first item's __index__ starts would run in that frame, before its body."""
    set_pending = ctypes.pythonapi.PyErr_SetInterruptEx
    set_pending.argtypes = [ctypes.c_int]
    converted = []

    class Code:
        def __index__(self):
            converted.append(True)
            return 79

    handled_in = []

    def interrupted(signum, frame):
        handled_in.append(frame.f_code.co_name)
        raise Interrupted

    codes = container([Code(), *[79] * 10_000])
    old = signal.signal(signal.SIGUSR1, interrupted)
    try:
        with pytest.raises(Interrupted):
            list(
                map(
                    operator.call,
                    [
                        functools.partial(set_pending, signal.SIGUSR1),
                        functools.partial(synthetic.dmesg_xid, codes),
                    ],
                )
            )
    finally:
        signal.signal(signal.SIGUSR1, old)
    assert handled_in != ["__index__"]
    assert handled_in and converted == []
