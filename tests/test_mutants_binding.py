"""The binding and the function objects where the suite's other tables do not reach: a keyword
name of another str kind, and the signature attributes read again and again."""

from __future__ import annotations

import os

import pytest
from support import run_child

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
@pytest.mark.parametrize("read", ["__text_signature__", "__signature__", "inspect.signature"])
def test_reading_a_signature_again_and_again_leaves_no_block(read, tmp_path):
    # Counted in a child of its own: a test worker's other threads allocate meanwhile.
    grown, reads = run_child("signature_read_blocks", read, cwd=tmp_path)
    # inspect and the interpreter's free lists keep a few blocks of their own (some 50 were seen
    # in a fresh child after its warm-up, so the count is not held to zero); one object lost a
    # read would leave 1000.
    assert grown < reads // 2, f"{grown} blocks left by {reads} reads"
