"""The signal check of the loops whose length the caller sets: the XID lines over the codes and
the overlay over the snapshots look for pending signals at every 4096th step, and a handler that
raises ends the call with its exception. (The inventory rows, which count their steps apart:
tests/test_inventory.py.)"""

from __future__ import annotations

import functools
import itertools

import pytest
from support import pure, with_a_signal_pending

from quorvane.injection import synthetic


def xid_over_a_list(n):
    return functools.partial(synthetic.dmesg_xid, [79] * n), pure.dmesg_xid([79] * n)


def xid_over_an_iterator(n):
    # itertools.repeat runs no Python code: only the walk's own check can see the signal.
    call = functools.partial(synthetic.dmesg_xid, itertools.repeat(79, n))
    return call, pure.dmesg_xid([79] * n)


def overlay_over_snapshots(n):
    snapshots = [{"gpu": i} for i in range(n)]
    overlay = {"gpu_lost": True}
    return (
        functools.partial(synthetic.apply_snapshot_overlay, snapshots, overlay),
        pure.apply_snapshot_overlay(snapshots, overlay),
    )


# The walks check before each step, the one that finds the end included: step 4095 (the 4096th)
# is reached by a walk of 4095 items, not by one of 4094. A list of more than 4096 codes is also
# checked while its lines are sized, after the 4096th.
@pytest.mark.parametrize("walk", [xid_over_a_list, xid_over_an_iterator, overlay_over_snapshots])
@pytest.mark.parametrize(
    ("n", "returned"),
    [
        pytest.param(1, True, id="1"),
        pytest.param(4094, True, id="4094-no-check"),
        pytest.param(4095, False, id="4095-checked"),
        pytest.param(4097, False, id="4097-checked"),
        pytest.param(20_000, False, id="many-checks"),
    ],
)
def test_a_pending_signal_is_handled_at_every_4096th_step(walk, n, returned):
    call, want = walk(n)
    assert with_a_signal_pending(call)[0] == ([want] if returned else [])


@pytest.mark.parametrize("walk", [xid_over_a_list, xid_over_an_iterator, overlay_over_snapshots])
def test_checks_that_find_no_signal_let_the_walk_go_on(walk):
    # Many checks, none of which finds a signal: each lets the walk go on to its whole result.
    call, want = walk(20_000)
    assert call() == want
