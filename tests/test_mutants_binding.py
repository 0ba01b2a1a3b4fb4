"""The binding and the function objects where the suite's other tables do not reach: a keyword
name of another str kind, and the signature attributes read again and again."""

from __future__ import annotations

import gc
import inspect
import os
import tracemalloc

import pytest

from quorvane.injection import synthetic as s

# Counted in tracemalloc blocks, which the sanitizer run (every object through the C allocator,
# PYTHONMALLOC=malloc, with AddressSanitizer preloaded) moves without a leak that LeakSanitizer
# or the object count sees: there the signature reads grew by about one and a half blocks a read,
# where a debug build of the same code stayed flat, under PYTHONMALLOC=malloc too.
counts_blocks = pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC") == "malloc",
    reason="tracemalloc block counts move under PYTHONMALLOC=malloc",
)


@pytest.mark.parametrize(
    "name",
    [
        "std\u0151ut",  # latin-2: two bytes a character, the length of "stdout"
        "\u0101\u0101\u0101\u0101\u0101\u0101",
        "\U0001f680stdou",
    ],
)
def test_a_keyword_of_another_str_kind_is_not_a_parameter(name):
    assert len(name) == len("stdout")
    with pytest.raises(TypeError, match="unexpected keyword"):
        s._ok(**{name: "x"})


@counts_blocks
@pytest.mark.parametrize(
    "read",
    [
        lambda f: f.__text_signature__,
        lambda f: f.__signature__,
        inspect.signature,
    ],
    ids=["__text_signature__", "__signature__", "inspect.signature"],
)
def test_reading_a_signature_again_and_again_leaves_no_block(read):
    functions = [s._ok, s.inventory_csv, s.dmesg_xid, s.respond, s.apply_snapshot_overlay]
    for f in functions:
        read(f)
    gc.collect()
    tracemalloc.start()
    try:
        for f in functions:
            read(f)
        gc.collect()
        before = len(tracemalloc.take_snapshot().traces)
        for _ in range(200):
            for f in functions:
                read(f)
        gc.collect()
        after = len(tracemalloc.take_snapshot().traces)
    finally:
        tracemalloc.stop()
    # inspect keeps a few blocks of its own; one object lost a read would leave 1000.
    reads = 200 * len(functions)
    assert after - before < reads // 2, f"{after - before} blocks left by {reads} reads"
