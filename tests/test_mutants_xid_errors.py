"""A failure part-way through dmesg_xid ends the call there, with that error: the later items'
own code (an __index__ that raises and catches inside) never runs while it is pending."""

from __future__ import annotations

import pytest

from quorvane.injection import synthetic as s


class CatchesInside:
    """An int-like code whose conversion runs code that raises and catches an exception."""

    ran = 0

    def __index__(self):
        CatchesInside.ran += 1
        try:
            {}["missing"]
        except KeyError:
            pass
        return 13


def test_a_code_that_fails_to_convert_ends_the_call_before_the_next_runs():
    CatchesInside.ran = 0
    with pytest.raises(ValueError, match="Exceeds the limit"):
        s.dmesg_xid([79, 10**5000, CatchesInside()])
    assert CatchesInside.ran == 0
