"""inventory_csv: the GPU inventory text the host's inventory parser reads."""

from __future__ import annotations

import functools
import math
import random
import struct
import sys
from pathlib import Path

import pytest
from support import (
    DRIVER,
    HEALTHY_INVENTORY,
    NAME,
    IntSubOwnText,
    implementations,
    inventory,
    traced_peak,
    with_a_signal_pending,
)

from quorvane.injection import synthetic


def bus_ids(text: str) -> list[str]:
    return [row.rsplit(", ", 1)[1] for row in text.split("\n")]


@implementations
def test_healthy_inventory_text(impl):
    assert impl.inventory_csv(8, NAME, 35.0, DRIVER) == HEALTHY_INVENTORY


@implementations
@pytest.mark.parametrize("count", [0, -1, -8, -(2**63), -(10**30)])
def test_no_rows_is_the_empty_string(impl, count):
    assert impl.inventory_csv(count, NAME, 35.0, DRIVER) == ""


@implementations
def test_bus_byte_wraps_modulo_256_and_keeps_two_digits(impl):
    ids = bus_ids(impl.inventory_csv(300, "g", 0.0, "d"))
    assert len(ids) == 300
    assert ids[0] == "00000000:1B:00.0"
    assert ids[228] == "00000000:FF:00.0"
    assert ids[229] == "00000000:00:00.0"
    assert ids[229 + 0x0F] == "00000000:0F:00.0"
    assert ids[229 + 0x10] == "00000000:10:00.0"
    assert ids[256] == ids[0]
    assert all(len(b) == 16 for b in ids)
    assert ids == [f"00000000:{(27 + i) % 256:02X}:00.0" for i in range(300)]


@pytest.mark.parametrize(
    "count",
    [
        10,
        11,
        100,
        101,
        1000,
        1001,
        100_001,
        pytest.param(1_000_001, marks=pytest.mark.slow),
    ],
)
def test_index_column_across_digit_widths(count):
    # The text for N rows is a prefix of the one for more rows, so the largest counts cover
    # every smaller index; the small ones check where the text ends.
    assert synthetic.inventory_csv(count, "g", 0.0, "d") == inventory(count, "g", 0.0, "d")


@implementations
@pytest.mark.parametrize(
    ("temperature", "text"),
    [
        (35.0, "35"),
        (40.0, "40"),
        (35.4, "35"),
        (35.5, "36"),
        (36.5, "36"),
        (0.5, "0"),
        (1.5, "2"),
        (2.5, "2"),
        (-2.5, "-2"),
        (99.99, "100"),
        (0.49999999999999994, "0"),
        (0.0, "0"),
        (-0.0, "-0"),
        (-0.4, "-0"),
        (-0.5, "-0"),
        (-5e-324, "-0"),
        (5e-324, "0"),
        (1e15 + 0.5, "1000000000000000"),
        (1e15 + 1.5, "1000000000000002"),
        (999999999999999.5, "1000000000000000"),
        (4503599627370495.5, "4503599627370496"),
        (1e16 + 2, "10000000000000002"),
        (1e20, "100000000000000000000"),
        (-1e20, "-100000000000000000000"),
        (2.0**70, "1180591620717411303424"),
        (math.nan, "nan"),
        (-math.nan, "nan"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
    ],
)
def test_temperature_fixed_point_text(impl, temperature, text):
    # one row: the whole text, with no line feed after it
    row = impl.inventory_csv(1, "g", temperature, "d")
    assert row == f"0, g, {text}, d, 00000000:1B:00.0"


@pytest.mark.parametrize(
    "temperature", [1e308, -1e308, 1.7976931348623157e308, 2.0**1000 + 2.0**948]
)
def test_huge_temperature_prints_every_digit_of_the_double(temperature):
    # A whole double's exact value is its int value: every digit, no exponent.
    row = synthetic.inventory_csv(1, "g", temperature, "d")
    assert row == f"0, g, {int(temperature)}, d, 00000000:1B:00.0"


def _temperature_sample() -> list[float]:
    rng = random.Random(0x51A7)
    values: list[float] = []
    # Every bit pattern is a double: all exponents, subnormals, nans with payloads, both signs.
    values += [
        struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(3000)
    ]
    # Halves, where ties go to the even neighbour, over the whole range of exact halves.
    for _ in range(6000):
        bound = 2 ** rng.randrange(1, 53)
        k = rng.randrange(-bound, bound)
        values += [k + 0.5, math.nextafter(k + 0.5, math.inf), math.nextafter(k + 0.5, -math.inf)]
    # Around 1e15, where the text changes from one way of rounding to another.
    for _ in range(3000):
        v = 1e15 + rng.uniform(-1e3, 1e3)
        values += [v, -v, math.floor(v) + 0.5, math.floor(v) - 0.5]
    for e in range(40, 60):
        values += [2.0**e, 2.0**e - 0.5, 2.0**e + 0.5, -(2.0**e) - 0.5]
    values += [math.nextafter(1e15, 0.0), 1e15, math.nextafter(1e15, math.inf)]
    # Ordinary temperatures and tiny magnitudes of both signs.
    values += [rng.uniform(-300.0, 300.0) for _ in range(2000)]
    values += [-rng.random() * 10.0 ** -rng.randrange(0, 320) for _ in range(500)]
    values += [rng.random() * 10.0 ** rng.randrange(0, 309) for _ in range(500)]
    values += [struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_0000_0001))[0]]
    return values


def test_temperature_agrees_with_the_interpreter_on_a_random_sample():
    mismatches = []
    for value in _temperature_sample():
        got = synthetic.inventory_csv(1, "", value, "")
        want = f"0, , {format(value, '.0f')}, , 00000000:1B:00.0"
        if got != want:
            mismatches.append((value.hex(), want, got))
    assert mismatches == []


@pytest.mark.parametrize(
    ("name", "driver"),
    [
        ("", ""),
        ("Tesla", "535.1"),
        ("Café é", "ascii"),
        ("ascii", "\xff\xe9"),
        ("€ BMP 中文", "550"),
        ("ascii", "ドライバ"),
        ("😀 astral", "\U0010ffff"),
        ("é", "😀"),
        ("😀", "é"),
        ("a, b", "c,d"),
        ("line\nbreak", "\r\n"),
        ("nul\x00inside", "tab\t"),
        ("lone \ud800 surrogate", "\udfff"),
        # A two-byte text copied into a four-byte one, the name's way and the driver's.
        ("€ BMP", "😀"),
        ("😀", "ドライバ"),
    ],
)
def test_name_and_driver_are_copied_verbatim(name, driver):
    assert synthetic.inventory_csv(3, name, -1.5, driver) == inventory(3, name, -1.5, driver)


def test_empty_name_leaves_an_empty_column():
    assert synthetic.inventory_csv(1, "", 35.0, DRIVER).startswith("0, , 35, ")


def test_long_texts_are_copied_whole():
    name = "x" * 100_000 + "é"
    driver = "😀" * 50_000
    assert synthetic.inventory_csv(4, name, 1.0, driver) == inventory(4, name, 1.0, driver)


def test_count_of_an_int_subclass_is_written_from_its_value_not_its_str():
    # bool, float and the other numbers a count converts from: test_gpu_count_conversion
    assert synthetic.inventory_csv(IntSubOwnText(3), "g", 1.0, "d") == inventory(3, "g", 1.0, "d")


def test_count_too_large_for_a_string_is_refused_at_once():
    with pytest.raises(OverflowError, match=r"^join\(\) result is too long for a Python string$"):
        synthetic.inventory_csv(10**30, "g", 0.0, "d")


def test_count_whose_text_fits_but_cannot_be_allocated():
    # About 3e18 characters: a valid length that no machine can allocate.
    with pytest.raises(MemoryError):
        synthetic.inventory_csv(10**17, "g", 0.0, "d")


def inventory_length(count: int, name: str, temperature_text: str, driver: str) -> int:
    """The length of the inventory text of ``count`` rows, worked out without building it."""
    if count <= 0:
        return 0
    index_digits, width, low = 0, 1, 0
    while low < count:
        high = 10**width
        index_digits += (min(count, high) - low) * width
        low, width = high, width + 1
    rest = len(inventory(1, name, 0.0, driver)) - 2 + len(temperature_text)
    return index_digits + count * rest + count - 1


# The largest count whose rows "N, g, 0, d, 00000000:XX:00.0" fit in the longest str.
FITS = 202_923_546_694_910_585
# A count and a name whose text is exactly sys.maxsize characters long.
EXACT = 9_720_214_065_295_982
EXACT_NAME = "g" * 906


@pytest.mark.parametrize(
    ("count", "name", "exc"),
    [
        # Longer than sys.maxsize characters: refused, whichever sum gets too large first.
        (10**17, "g" * 100, OverflowError),  # the whole length, below 2**64
        (FITS + 1, "g", OverflowError),
        (10**17, "g" * 141, OverflowError),  # 2**64 passed by adding the line feeds
        (10**17, "g" * 144, OverflowError),  # ... by adding the index digits to the rest
        (10**17, "g" * 200, OverflowError),  # ... by the rows without their index
        (2**63 - 1, "g", OverflowError),  # ... by the index digits alone
        (2**63, "g", OverflowError),
        # Not longer than that, but no memory for it.
        (FITS, "g", MemoryError),
        # Exactly the longest str: a valid length, as str.join allows it; one row more is not.
        (EXACT, EXACT_NAME, MemoryError),
        (EXACT + 1, EXACT_NAME, OverflowError),
        (10**17, "\U0001f680", MemoryError),  # four bytes a character
    ],
    ids=lambda v: f"name{len(v)}" if isinstance(v, str) else None,
)
def test_count_too_large_for_the_text(count, name, exc):
    assert (inventory_length(count, name, "0", "d") > sys.maxsize) == (exc is OverflowError)
    with pytest.raises(exc) as info:
        synthetic.inventory_csv(count, name, 0.0, "d")
    if exc is OverflowError:
        assert str(info.value) == "join() result is too long for a Python string"


def test_the_exact_case_is_the_longest_str():
    assert inventory_length(EXACT, EXACT_NAME, "0", "d") == sys.maxsize


def test_inventory_length_of_small_counts():
    for count, name in [(0, "g"), (1, ""), (11, "é"), (101, "g" * 30), (1234, "\U0001f680")]:
        text = inventory(count, name, 0.0, "d")
        assert (
            inventory_length(count, name, "0", "d")
            == len(text)
            == len(synthetic.inventory_csv(count, name, 0.0, "d"))
        )


def test_peak_memory_is_the_text_itself():
    # The length follows from the arguments: one allocation of exactly that size.
    text, peak = traced_peak(lambda: synthetic.inventory_csv(200_000, NAME, 35.0, DRIVER))
    assert text == inventory(200_000)
    assert peak <= 1.05 * sys.getsizeof(text)


@pytest.mark.parametrize(
    ("count", "returned"),
    [
        pytest.param(4096, True, id="no-check-before-row-4096"),
        pytest.param(4097, False, id="checked-after-row-4096"),
        pytest.param(200_000, False, id="many-checks"),
    ],
)
def test_a_pending_signal_is_handled_at_the_check_after_every_4096th_row(count, returned):
    """The rows look for pending signals after every 4096th row, and a handler that raises ends
    the call with its exception. The signal is made pending from C just before the call, with
    no Python frame between them: a text of 4096 rows is whole before any check, and the
    handler runs only once the interpreter looks again, after the call has returned."""
    call = functools.partial(synthetic.inventory_csv, count, NAME, 35.0, DRIVER)
    assert with_a_signal_pending(call)[0] == ([inventory(count)] if returned else [])


def test_writer_checks_are_built_into_sanitized_builds_only_there():
    # The writers' end checks are compiled in where NDEBUG is not defined or the build is
    # sanitized; the stripped release build has none.
    so = Path(synthetic.__file__).read_bytes()
    marker = b"synthetic writer check failed"
    if b"__asan_" in so:
        assert marker in so
    elif b".debug_info" not in so:
        assert marker not in so
    else:
        pytest.skip("an unstripped build without a sanitizer: a debug build has the checks")
