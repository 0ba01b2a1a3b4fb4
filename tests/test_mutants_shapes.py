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
