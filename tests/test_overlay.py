"""apply_snapshot_overlay: forcing a fault's fields into every telemetry snapshot."""

from __future__ import annotations

import copy
import gc
from collections import OrderedDict

import pytest
from children import drained
from support import (
    Boom,
    DictSub,
    KeysMapping,
    MappingAfter,
    PairsAfter,
    ReadOnly,
    collect_after,
    once,
    traced_peak,
)

from quorvane.injection import synthetic


def snapshots_of(n: int) -> list[dict]:
    return [
        {"index": i, "temperature_c": 40.0 + i, "gpu_lost": False, "ecc": [i]} for i in range(n)
    ]


@pytest.mark.parametrize("n", [0, 1, 3])
def test_empty_overlay_returns_the_input_list_itself(n):
    snapshots = snapshots_of(n)
    items = list(snapshots)
    result = synthetic.apply_snapshot_overlay(snapshots, {})
    assert result is snapshots
    assert all(a is b for a, b in zip(result, items, strict=True))
    result.append({"extra": 1})
    assert snapshots[-1] == {"extra": 1}


def test_empty_overlay_does_not_walk_the_snapshots():
    # Items that no dict can be built from are not looked at.
    snapshots = [None, 5, "x"]
    assert synthetic.apply_snapshot_overlay(snapshots, {}) is snapshots


def test_overlay_with_no_snapshots_gives_a_new_empty_list():
    snapshots: list = []
    result = synthetic.apply_snapshot_overlay(snapshots, {"gpu_lost": True})
    assert result == [] and result is not snapshots
    assert type(result) is list


def test_keys_keep_their_place_and_new_keys_go_last():
    snapshots = [{"a": 1, "temperature_c": 40.0, "z": 26}, {"temperature_c": 41.0}]
    overlay = {"new": "n", "temperature_c": 99.0, "gpu_lost": True}
    result = synthetic.apply_snapshot_overlay(snapshots, overlay)
    assert [list(s.items()) for s in result] == [
        [("a", 1), ("temperature_c", 99.0), ("z", 26), ("new", "n"), ("gpu_lost", True)],
        [("temperature_c", 99.0), ("new", "n"), ("gpu_lost", True)],
    ]


def test_every_key_is_treated_alike():
    snapshots = [{1: "one", (2, 3): "tuple", "": "empty", None: "none"}]
    overlay = {None: "forced", 1: "forced", "k": None}
    result = synthetic.apply_snapshot_overlay(snapshots, overlay)
    assert list(result[0].items()) == [
        (1, "forced"),
        ((2, 3), "tuple"),
        ("", "empty"),
        (None, "forced"),
        ("k", None),
    ]


def test_inputs_are_unchanged_and_every_snapshot_is_new():
    snapshots = snapshots_of(4)
    items = list(snapshots)
    before = copy.deepcopy(snapshots)
    overlay = {"temperature_c": 40.0, "index": 0}
    overlay_before = dict(overlay)
    result = synthetic.apply_snapshot_overlay(snapshots, overlay)
    assert result is not snapshots and len(result) == 4
    assert all(a is b for a, b in zip(snapshots, items, strict=True))
    assert snapshots == before and overlay == overlay_before
    assert list(overlay) == ["temperature_c", "index"]
    for clone, original in zip(result, snapshots, strict=True):
        assert type(clone) is dict
        assert clone is not original
        assert clone == {**original, "temperature_c": 40.0, "index": 0}
    assert len({id(clone) for clone in result}) == 4


def test_values_are_shared_not_copied():
    forced = ["throttled"]
    snapshots = snapshots_of(3)
    result = synthetic.apply_snapshot_overlay(snapshots, {"throttle_reasons": forced})
    assert all(clone["throttle_reasons"] is forced for clone in result)
    assert all(c["ecc"] is s["ecc"] for c, s in zip(result, snapshots, strict=True))


def test_one_snapshot_listed_twice_gives_two_dicts():
    shared = {"temperature_c": 40.0}
    result = synthetic.apply_snapshot_overlay([shared, shared], {"gpu_lost": True})
    assert result[0] is not result[1]
    assert result[0] == result[1] == {"temperature_c": 40.0, "gpu_lost": True}
    result[0]["x"] = 1
    assert "x" not in result[1] and shared == {"temperature_c": 40.0}


class KeysWithoutValue(KeysMapping):
    def keys(self):
        return [*self.data, "missing"]


@pytest.mark.parametrize(
    ("snapshot", "a"),
    [
        (DictSub(a=1, t=2), 1),
        (OrderedDict([("a", 1), ("t", 2)]), 1),
        (ReadOnly({"a": 1, "t": 2}), 1),
        (KeysMapping({"a": 1, "t": 2}), 1),
        ([("a", 1), ("t", 2)], 1),
        ((("a", 1), ["t", 2]), 1),
        (iter([("a", 1), ("t", 2)]), 1),
        (["a1", "t2"], "1"),
    ],
)
def test_other_snapshot_forms_come_back_as_plain_dicts(snapshot, a):
    [clone] = synthetic.apply_snapshot_overlay([snapshot], {"t": 9, "b": 0})
    assert type(clone) is dict
    assert list(clone.items()) == [("a", a), ("t", 9), ("b", 0)]


@pytest.mark.parametrize(
    ("bad", "exc"),
    [
        (None, TypeError),
        (5, TypeError),
        (1.5, TypeError),
        ([1], TypeError),
        ([("a", 1, 2)], ValueError),
        ([("a",)], ValueError),
        (["abc"], ValueError),
        (KeysWithoutValue({"a": 1}), KeyError),
    ],
)
def test_snapshot_that_no_dict_can_be_built_from(bad, exc):
    with pytest.raises(exc) as want:
        dict(bad)
    snapshots = [{"a": 1}, bad, {"b": 2}]
    before = copy.deepcopy(snapshots[::2])
    with pytest.raises(exc) as got:
        synthetic.apply_snapshot_overlay(snapshots, {"a": 0})
    assert str(got.value) == str(want.value)
    assert snapshots[::2] == before and snapshots[1] is bad


def test_snapshot_errors_pass_through():
    class BadKeys:
        def keys(self):
            raise Boom("keys")

    with pytest.raises(Boom, match="keys"):
        synthetic.apply_snapshot_overlay([{}, BadKeys()], {"a": 1})


# A snapshot's own code (its keys(), item reads or iteration) changes the list being walked, the
# overlay being applied, or the module, or calls back. Each row: the overlay, the snapshots made
# from the list, the overlay and `seen` (a list the row's code may fill), the result, the list
# afterwards (UNCHECKED: not looked at) and what `seen` holds afterwards.
UNCHECKED = object()


def call_back_with_the_same_list(snapshots, seen):
    seen.append(synthetic.apply_snapshot_overlay(snapshots, {"i": 1}))


def clear_and_delete_the_function(snapshots):
    snapshots.clear()
    del synthetic.apply_snapshot_overlay


OWN_CODE_CASES = {
    "grows-the-overlay-read-afresh-for-each-snapshot": (
        {"f": 0},
        lambda snapshots, overlay, seen: [
            {"a": 1},
            MappingAfter({}, on_keys=lambda: overlay.update(late=True)),
            {"b": 2},
        ],
        [{"a": 1, "f": 0}, {"f": 0, "late": True}, {"b": 2, "f": 0, "late": True}],
        UNCHECKED,
        [],
    ),
    "changes-the-overlay-read-in-place-after-the-snapshots-code": (
        {"x": 0},
        lambda snapshots, overlay, seen: [
            MappingAfter({"c": 3}, on_keys=lambda: overlay.update(y=1)),
            {"d": 4},
        ],
        [{"c": 3, "x": 0, "y": 1}, {"d": 4, "x": 0, "y": 1}],
        UNCHECKED,
        [],
    ),
    "empties-the-overlay": (
        {"x": 0},
        lambda snapshots, overlay, seen: [
            MappingAfter({"c": 3}, on_item=collect_after(overlay.clear)),
            {"d": 4},
        ],
        [{"c": 3}, {"d": 4}],
        UNCHECKED,
        [],
    ),
    # Only the list refers to the snapshot that empties it.
    "empties-the-list": (
        {"f": 0},
        lambda snapshots, overlay, seen: [
            MappingAfter({"a": "value of a"}, on_keys=collect_after(snapshots.clear)),
            {"b": 2},
            {"c": 3},
        ],
        [{"a": "value of a", "f": 0}],
        [],
        [],
    ),
    "empties-the-list-later-on": (
        {"f": 0},
        lambda snapshots, overlay, seen: [
            {"b": 2},
            MappingAfter({"a": "value of a"}, on_keys=collect_after(snapshots.clear)),
            {"c": 3},
        ],
        [{"b": 2, "f": 0}, {"a": "value of a", "f": 0}],
        UNCHECKED,
        [],
    ),
    "empties-the-list-and-the-walk-stops": (
        {"gpu_lost": True},
        lambda snapshots, overlay, seen: [
            {"a": 1},
            MappingAfter({"c": 3}, on_keys=collect_after(snapshots.clear)),
            {"b": 2},
        ],
        [{"a": 1, "gpu_lost": True}, {"c": 3, "gpu_lost": True}],
        [],
        [],
    ),
    "pairs-that-shorten-the-list": (
        {"f": 0},
        lambda snapshots, overlay, seen: [
            PairsAfter([("p", 1)], collect_after(snapshots.pop)),
            {"b": 2},
            {"c": 3},
        ],
        [{"p": 1, "f": 0}, {"b": 2, "f": 0}],
        UNCHECKED,
        [],
    ),
    # Read at position 1 before they emptied the list; the walk then stops.
    "pairs-that-empty-the-list-and-delete-the-function": (
        {"x": 0},
        lambda snapshots, overlay, seen: [
            {"a": 1},
            PairsAfter([("p", 1)], collect_after(lambda: clear_and_delete_the_function(snapshots))),
        ],
        [{"a": 1, "x": 0}, {"p": 1, "x": 0}],
        [],
        [],
    ),
    # The walk goes on at position 1 of the shortened list, which now ends there.
    "removes-itself-from-the-list": (
        {"x": 0},
        lambda snapshots, overlay, seen: [
            MappingAfter({"c": 3}, on_item=once(collect_after(lambda: snapshots.pop(0)))),
            {"b": 2},
        ],
        [{"c": 3, "x": 0}],
        [{"b": 2}],
        [],
    ),
    "replaces-the-next-one": (
        {"f": 0},
        lambda snapshots, overlay, seen: [
            MappingAfter(
                {}, on_keys=collect_after(lambda: snapshots.__setitem__(1, {"replaced": True}))
            ),
            {"old": {"payload": list(range(100))}},
        ],
        [{"f": 0}, {"replaced": True, "f": 0}],
        UNCHECKED,
        [],
    ),
    "lengthens-the-list": (
        {"f": 0},
        lambda snapshots, overlay, seen: [
            {"a": 1},
            MappingAfter({}, on_keys=once(lambda: snapshots.append({"appended": True}))),
        ],
        [{"a": 1, "f": 0}, {"f": 0}, {"appended": True, "f": 0}],
        UNCHECKED,
        [],
    ),
    "lengthens-the-list-and-the-new-one-is-walked": (
        {"x": 0},
        lambda snapshots, overlay, seen: [
            MappingAfter({"c": 3}, on_keys=once(lambda: snapshots.append({"d": 4}))),
        ],
        [{"c": 3, "x": 0}, {"d": 4, "x": 0}],
        UNCHECKED,
        [],
    ),
    # Room was made for the one snapshot the list held at the start; the result grows from there
    # as the walk meets the new ones.
    "lengthens-a-list-of-one-by-many": (
        {"x": 0},
        lambda snapshots, overlay, seen: [
            MappingAfter(
                {"c": 3}, on_keys=once(lambda: snapshots.extend({"i": i} for i in range(1000)))
            ),
        ],
        [{"c": 3, "x": 0}, *({"i": i, "x": 0} for i in range(1000))],
        UNCHECKED,
        [],
    ),
    "calls-back-with-the-same-list": (
        {"x": 0},
        lambda snapshots, overlay, seen: [
            MappingAfter(
                {"c": 3}, on_keys=once(lambda: call_back_with_the_same_list(snapshots, seen))
            ),
            {"b": 2},
        ],
        [{"c": 3, "x": 0}, {"b": 2, "x": 0}],
        UNCHECKED,
        [[{"c": 3, "i": 1}, {"b": 2, "i": 1}]],
    ),
}


@pytest.mark.parametrize(
    ("overlay", "make", "result", "after", "seen_after"),
    OWN_CODE_CASES.values(),
    ids=OWN_CODE_CASES.keys(),
)
def test_a_snapshots_own_code_changes_the_list_or_the_overlay(
    overlay, make, result, after, seen_after
):
    snapshots: list = []
    seen: list = []
    snapshots.extend(make(snapshots, overlay, seen))
    apply = synthetic.apply_snapshot_overlay  # a row may delete the module's name
    assert apply(snapshots, overlay) == result
    if after is not UNCHECKED:
        assert snapshots == after
    assert seen == seen_after


# dict subclasses: dict(snapshot) looks `keys` up (and uses it when the subclass has its own
# iteration), so what a subclass does there decides, as it does for the host.
class KeysRaises(dict):
    def keys(self):
        raise Boom("keys")


class KeysPropertyRaises(dict):
    @property
    def keys(self):
        raise Boom("keys attribute")


class LookupOfKeysRaises(dict):
    def __getattribute__(self, name):
        if name == "keys":
            raise Boom("lookup of keys")
        return super().__getattribute__(name)


class OwnIterationKeysRaises(dict):
    def __iter__(self):
        return super().__iter__()

    def keys(self):
        raise Boom("keys with own iteration")


class OwnIterationKeysSubset(dict):
    def __iter__(self):
        return super().__iter__()

    def keys(self):
        return ["a"]


class KeysIsNone(dict):
    keys = None


def outcome_of(call):
    try:
        return [list(d.items()) for d in call()]
    except Exception as e:  # noqa: BLE001  (the outcome is compared, whatever it is)
        return (type(e), str(e))


@pytest.mark.parametrize(
    "subclass",
    [
        KeysRaises,
        KeysPropertyRaises,
        LookupOfKeysRaises,
        OwnIterationKeysRaises,
        OwnIterationKeysSubset,
        KeysIsNone,
    ],
    ids=lambda c: c.__name__,
)
def test_dict_subclass_snapshot_is_copied_as_dict_copies_it(subclass):
    overlay = {"t": 9, "b": 0}

    def by_the_host():
        clone = dict(subclass(a=1, t=2))
        clone.update(overlay)
        return [clone]

    expected = outcome_of(by_the_host)
    got = outcome_of(lambda: synthetic.apply_snapshot_overlay([subclass(a=1, t=2)], overlay))
    assert got == expected


def test_up_to_64_snapshots_are_gathered_in_room_made_once_for_them():
    """The clones are gathered in room made at the start for the list's length, up to 64 (any
    snapshot may fail, so no more is made before they are merged): every snapshot up to the
    64th adds the same to the peak, its clone and its two slots (the room's and the result's),
    and the 65th is the first to grow the room. With the free lists held empty and no
    collection, each clone is allocated alike."""
    snapshot, overlay = {"a": 1}, {"b": 2}

    def peak(n):
        snapshots = [snapshot] * n
        held = drained()
        result, peak = traced_peak(lambda: synthetic.apply_snapshot_overlay(snapshots, overlay))
        assert result == [{"a": 1, "b": 2}] * n
        del held
        return peak

    gc.disable()
    try:
        peaks = [peak(n) for n in range(66)]
    finally:
        gc.enable()
    steps = [peaks[n + 1] - peaks[n] for n in range(65)]
    assert steps[:64] == [steps[0]] * 64
    assert steps[64] > steps[0]
