"""apply_snapshot_overlay: forcing a fault's fields into every telemetry snapshot."""

from __future__ import annotations

import copy
import gc
from collections import OrderedDict

import pytest
from support import Boom, DictSub, KeysMapping, ReadOnly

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


class ClearsOnKeys:
    """A mapping whose keys() empties the list it sits in; only that list refers to it."""

    def __init__(self, owner):
        self.owner = owner

    def keys(self):
        self.owner.clear()
        gc.collect()
        return ["a"]

    def __getitem__(self, key):
        return f"value of {key}"


class PopsOnIter:
    """A pair iterable that removes the last item of its list while it is read."""

    def __init__(self, owner):
        self.owner = owner

    def __iter__(self):
        self.owner.pop()
        gc.collect()
        yield ("p", 1)


class ReplacesNext:
    """A mapping whose keys() puts a new snapshot after itself, dropping the old one."""

    def __init__(self, owner):
        self.owner = owner

    def keys(self):
        here = next(i for i, s in enumerate(self.owner) if s is self)
        self.owner[here + 1] = {"replaced": True}
        gc.collect()
        return []


class AppendsOnce:
    def __init__(self, owner):
        self.owner = owner

    def keys(self):
        self.owner.append({"appended": True})
        self.keys = lambda: []
        return []

    def __getitem__(self, key):
        raise KeyError(key)


class GrowsOverlay:
    """A mapping whose keys() adds a field to the overlay being applied."""

    def __init__(self, overlay):
        self.overlay = overlay

    def keys(self):
        self.overlay["late"] = True
        return []


def test_overlay_is_read_afresh_for_each_snapshot():
    overlay = {"f": 0}
    result = synthetic.apply_snapshot_overlay([{"a": 1}, GrowsOverlay(overlay), {"b": 2}], overlay)
    assert result == [{"a": 1, "f": 0}, {"f": 0, "late": True}, {"b": 2, "f": 0, "late": True}]


def test_snapshot_that_empties_the_list():
    snapshots: list = []
    snapshots.extend([ClearsOnKeys(snapshots), {"b": 2}, {"c": 3}])
    result = synthetic.apply_snapshot_overlay(snapshots, {"f": 0})
    assert result == [{"a": "value of a", "f": 0}]
    assert snapshots == []


def test_snapshot_that_empties_the_list_later_on():
    snapshots: list = []
    snapshots.extend([{"b": 2}, ClearsOnKeys(snapshots), {"c": 3}])
    result = synthetic.apply_snapshot_overlay(snapshots, {"f": 0})
    assert result == [{"b": 2, "f": 0}, {"a": "value of a", "f": 0}]


def test_snapshot_that_shortens_the_list():
    snapshots: list = []
    snapshots.extend([PopsOnIter(snapshots), {"b": 2}, {"c": 3}])
    result = synthetic.apply_snapshot_overlay(snapshots, {"f": 0})
    assert result == [{"p": 1, "f": 0}, {"b": 2, "f": 0}]


def test_snapshot_that_replaces_the_next_one():
    snapshots: list = []
    snapshots.extend([ReplacesNext(snapshots), {"old": {"payload": list(range(100))}}])
    result = synthetic.apply_snapshot_overlay(snapshots, {"f": 0})
    assert result == [{"f": 0}, {"replaced": True, "f": 0}]


def test_snapshot_that_lengthens_the_list():
    snapshots: list = []
    snapshots.extend([{"a": 1}, AppendsOnce(snapshots)])
    result = synthetic.apply_snapshot_overlay(snapshots, {"f": 0})
    assert result == [{"a": 1, "f": 0}, {"f": 0}, {"appended": True, "f": 0}]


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
