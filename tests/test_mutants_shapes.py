"""What the answers are made of, beyond their text: the str kind of each payload, and long
walks that outgrow a buffer's first size."""

from __future__ import annotations

import pytest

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
