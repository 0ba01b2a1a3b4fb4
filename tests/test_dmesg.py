"""dmesg_xid: the kernel-log XID lines that _check_xid_events reads."""

from __future__ import annotations

import functools
import gc
import itertools
import math
import operator
import sys
import tracemalloc

import pytest
from support import (
    Boom,
    Index,
    IntOnly,
    IntSubOwnInt,
    IntSubOwnText,
    implementations,
    traced_peak,
    with_a_signal_pending,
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


def peak_beside_the_iterator(codes):
    """dmesg_xid(codes) with no collection running (what a finalizer allocated would count in
    one peak and not in the other): its text, its traced peak, and the traced peak of making the
    codes' iterator alone."""
    gc.disable()
    try:
        _, iterator = traced_peak(lambda: iter(codes))
        text, peak = traced_peak(lambda: synthetic.dmesg_xid(codes))
    finally:
        gc.enable()
    return text, peak, iterator


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("repeats", [1, 2, 25_000])
def test_exact_int_codes_are_written_into_one_allocation_of_the_texts_size(container, repeats):
    # Lines that need no conversion are measured exactly before any is written: the text is
    # allocated once at its final size and never resized, so nothing but the iterator is
    # allocated beside it, not even a byte of spare room.
    codes = container(XID_CYCLE * repeats)
    text, peak, iterator = peak_beside_the_iterator(codes)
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


@pytest.mark.parametrize("container", [list, tuple])
def test_a_signal_pending_while_a_long_sequence_is_sized_is_handled_before_any_item_converts(
    container,
):
    """The sizing of a list or tuple looks for pending signals between runs of items, so a
    handler that raises ends the call before the first item's own code runs. The signal is
    made pending from C, with no Python frame between it and the call; a handler run only once
    the first item's __index__ starts would run in that frame, before its body."""
    converted = []

    class Code:
        def __index__(self):
            converted.append(True)
            return 79

    codes = container([Code(), *[79] * 10_000])
    returned, handled_in = with_a_signal_pending(functools.partial(synthetic.dmesg_xid, codes))
    assert returned == []
    assert handled_in != ["__index__"]
    assert converted == []


def allocations(call) -> int:
    """How many allocations `call()` makes: the least n for which it still returns with every
    allocation after the n-th failing."""
    _testcapi = pytest.importorskip("_testcapi")
    gc.disable()
    try:
        for n in range(64):
            sys._getframe()
            _testcapi.set_nomemory(n, 0)
            try:
                call()
            except MemoryError:
                _testcapi.remove_mem_hooks()
                continue
            _testcapi.remove_mem_hooks()
            return n
    finally:
        _testcapi.remove_mem_hooks()
        gc.enable()
    pytest.fail("the call never returned")


@pytest.mark.parametrize(
    "codes",
    [
        pytest.param([79], id="one-code"),
        pytest.param((79, 48), id="tuple"),
        pytest.param(XID_CYCLE * 25_000, id="long-list"),
    ],
)
def test_exact_int_codes_make_one_allocation_for_the_text_and_no_resize(codes):
    # The text is allocated at its final size: no growth on the way, no trim at the end (a
    # growth capped at the right size would show in no peak, only here). A str of the text's
    # length made by repetition is one allocation of that size.
    length = len(xid(*codes))
    assert allocations(lambda: synthetic.dmesg_xid(codes)) == allocations(
        lambda: iter(codes)
    ) + allocations(lambda: "x" * length)


def test_exact_int_codes_past_six_digit_timestamps_are_sized_exactly():
    # Their timestamps are formatted one at a time into a few bytes given back at once; the
    # text itself is allocated at its final size, as for the lines before them.
    codes = [79] * (LAST_SIX_DIGITS + 1_000)
    text, peak, iterator = peak_beside_the_iterator(codes)
    assert len(text) == len(codes) * (len(xid_line("79", 0)) + 1) - 1
    assert text.endswith(xid_line("79", len(codes) - 1))
    assert 0 <= peak - (sys.getsizeof(text) + iterator) < 64


def test_a_list_reaching_eight_digit_timestamps_is_sized_exactly():
    """Timestamps from offset 9,987,655 on have eight integer digits, a character more, and a
    list that long is sized with them. The text's allocation is seen alone: the allocations
    after it fail, so the call ends at the first timestamp past the fast range (offset
    987,654 + 1), which allocates, having touched only the lines before it."""
    _testcapi = pytest.importorskip("_testcapi")
    first_eight_digits = 10**7 - 12345
    count = first_eight_digits + 1_000
    codes = [79] * count
    length = count * (len(xid_line("79", 0)) + 1) - 1 + 1_000
    assert xid_line("79", first_eight_digits).startswith("[10000000.678000]")
    gc.disable()
    tracemalloc.start()
    try:
        for n in range(8):
            tracemalloc.reset_peak()
            base = tracemalloc.get_traced_memory()[0]
            sys._getframe()
            _testcapi.set_nomemory(n, 0)
            try:
                synthetic.dmesg_xid(codes)
            except MemoryError:
                pass
            finally:
                _testcapi.remove_mem_hooks()
            peak = tracemalloc.get_traced_memory()[1] - base
            if peak > length // 2:
                break
        else:
            pytest.fail("the text was never allocated")
    finally:
        tracemalloc.stop()
        gc.enable()
    assert 0 <= peak - (sys.getsizeof("") + length) < 1024


@pytest.mark.parametrize(
    "codes",
    [
        pytest.param([79.0, *XID_CYCLE], id="short"),
        pytest.param([79.0, *XID_CYCLE * 25_000], id="long"),
        pytest.param((Index(48), *XID_CYCLE * 25_000), id="tuple"),
    ],
)
def test_a_text_whose_items_convert_to_two_digit_codes_ends_at_its_exact_size(codes):
    # Items that need int() count as two-digit codes in the list's bound, which is exact here:
    # the text grows as lines are written and stops at its final size, with no spare room.
    text, peak, iterator = peak_beside_the_iterator(codes)
    assert text == xid(*codes)
    assert peak == sys.getsizeof(text) + iterator


def test_an_iterator_starts_with_room_for_sixteen_two_digit_lines():
    # The common XIDs have two digits: sixteen of their lines fit the room an iterator's text
    # starts with, and one line costs no more than sixteen. A seventeenth line, or a sixteenth
    # of three-digit codes, is the first to grow it.
    def peak(codes):
        gc.disable()
        try:
            text, peak = traced_peak(lambda: synthetic.dmesg_xid(iter(codes)))
        finally:
            gc.enable()
        assert text == xid(*codes)
        return peak

    room = peak([79] * 16)
    assert peak([79]) == room
    assert peak([79] * 16) >= sys.getsizeof(xid(*[79] * 16))
    assert peak([79] * 17) > room
    assert peak([119] * 16) > room


class IntFailsToConvert(int):
    def __int__(self):
        raise Boom("int")


class ListIteratesOther(list):
    """Holds its items but iterates over one that fails to convert."""

    def __iter__(self):
        return iter(["x"])


class TupleIteratesOther(tuple):
    def __iter__(self):
        return iter(["x"])


MANY = [79] * 200_000


@pytest.mark.parametrize(
    ("codes", "exc"),
    [
        pytest.param([IntFailsToConvert(7), *MANY], Boom, id="int-subclass"),
        pytest.param([10**5000, *MANY], ValueError, id="int-too-long-for-its-text"),
        pytest.param(ListIteratesOther(MANY), ValueError, id="list-subclass"),
        pytest.param(TupleIteratesOther(MANY), ValueError, id="tuple-subclass"),
    ],
)
def test_a_first_item_that_fails_costs_no_room_for_the_items_after_it(codes, exc):
    # Only the exact ints that fit a long long, of an exact list or tuple, are sized before
    # they are converted: an int subclass converts through its own code, an int past a long
    # long's range may be too long for its text, and a subclass of list or tuple iterates as it
    # likes. Its first line fails, so the text holds no room for the 200,000 lines after it.
    _, peak = traced_peak(lambda: pytest.raises(exc, synthetic.dmesg_xid, codes))
    assert peak < 64 * 1024


def test_a_signal_pending_while_an_iterator_is_walked_ends_the_call_there():
    """The walk over the codes looks for pending signals as it goes, so a handler's exception
    ends the call there: the call returns nothing and reads no more codes. The signal is made
    pending from C and the codes come from a C iterator, so no Python frame runs the handler
    before the call ends."""
    codes = itertools.repeat(79, 100_000)
    returned, _ = with_a_signal_pending(functools.partial(synthetic.dmesg_xid, codes))
    assert returned == []
    assert operator.length_hint(codes) > 90_000


def test_a_text_that_cannot_grow_ends_the_call_there():
    """The seventeenth line of an iterator's two-digit codes is the first past the room the
    text starts with: when that growth fails the call ends in MemoryError, and asks the
    caller's iterator for nothing more."""
    _testcapi = pytest.importorskip("_testcapi")
    asked_after = []

    class FailsAtTheSeventeenth:
        given = 0

        def __iter__(self):
            return self

        def __next__(self):
            if self.given == 17:
                _testcapi.remove_mem_hooks()
                asked_after.append(True)
                raise StopIteration
            self.given += 1
            if self.given == 17:
                _testcapi.set_nomemory(0, 0)
            return 79

    gc.disable()
    try:
        with pytest.raises(MemoryError):
            synthetic.dmesg_xid(FailsAtTheSeventeenth())
    finally:
        _testcapi.remove_mem_hooks()
        gc.enable()
    assert asked_after == []
