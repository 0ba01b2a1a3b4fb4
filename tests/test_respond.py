"""respond: probe recognition, effective parameters and the calls to the builders."""

from __future__ import annotations

import copy
import math
import sys
import types

import pytest
from quorvane.provision.environment import CommandResult
from support import (
    BASELINE,
    DMESG,
    FILESYSTEM,
    HEALTHY_INVENTORY,
    INVENTORY,
    OTHER,
    Boom,
    EqRaisesWithHashOf,
    IntSubOwnInt,
    ReadOnly,
    Recorder,
    document,
    implementations,
    inventory,
    ok,
    xid,
)

from quorvane.injection import synthetic


@implementations
def test_healthy_inventory_probe(impl):
    result = impl.respond(INVENTORY, {})
    assert type(result) is CommandResult
    assert result == ok(HEALTHY_INVENTORY)


@implementations
def test_healthy_dmesg_and_filesystem_probes(impl):
    assert impl.respond(DMESG, {}) == ok("")
    assert impl.respond(FILESYSTEM, {}) == ok(document("600.0", "70.0"))


def test_fault_values_reach_the_builders():
    params = {
        "gpu_name": "A100",
        "temperature_c": 91.5,
        "driver": "535",
        "xid_codes": [79, 48],
        "disk_free_gb": 3,
        "disk_free_pct": 0.5,
    }
    assert synthetic.respond(INVENTORY, params).stdout == inventory(8, "A100", 91.5, "535")
    assert synthetic.respond(DMESG, params).stdout == (xid(79, 48))
    assert synthetic.respond(FILESYSTEM, params).stdout == document("3.0", "0.5")


@pytest.mark.parametrize(
    ("params", "rows"),
    [
        ({"gpu_count_delta": -3}, 5),
        ({"gpu_count_delta": -20}, 0),
        ({"gpu_count_delta": -8}, 0),
        ({"gpu_count_delta": 0}, 8),
        ({"gpu_count_delta": 2.9}, 10),
        ({"gpu_count_delta": "-1"}, 7),
        ({"gpu_count_delta": True}, 9),
        ({"gpu_count": 7.9}, 7),
        ({"gpu_count": -3.9, "gpu_count_delta": 5}, 2),
        ({"gpu_count": "6"}, 6),
        ({"gpu_count": " 6 "}, 6),
        ({"gpu_count": True}, 1),
        ({"gpu_count": 0}, 0),
        ({"gpu_count": -4}, 0),
        ({"gpu_count": 10**30, "gpu_count_delta": 3 - 10**30}, 3),
        ({"gpu_count": 2**64, "gpu_count_delta": -(2**64) + 1}, 1),
        ({"gpu_count": 2**63 - 1, "gpu_count_delta": -(2**63) + 2}, 1),
        ({"gpu_count": -(2**63), "gpu_count_delta": -(2**63)}, 0),
        ({"gpu_count": IntSubOwnInt(5, 2)}, 2),
        ({"gpu_count_delta": IntSubOwnInt(-5, 2)}, 10),
        ({"gpu_count": IntSubOwnInt(2**70, 2), "gpu_count_delta": IntSubOwnInt(-(2**70), 2)}, 4),
    ],
)
def test_gpu_count_and_delta(params, rows):
    assert synthetic.respond(INVENTORY, params) == ok(inventory(rows))


@pytest.mark.parametrize(
    ("params", "count"),
    [
        ({"gpu_count": 3, "gpu_count_delta": -4}, 0),
        ({"gpu_count": -(2**70)}, 0),
        ({"gpu_count": 2**70, "gpu_count_delta": -(2**71)}, 0),
        ({"gpu_count": 2**70, "gpu_count_delta": -(2**70)}, 0),
        ({"gpu_count": 2**70}, 2**70),
        ({"gpu_count": IntSubOwnInt(2**70, 2)}, 2),
        ({"gpu_count": 2**70, "gpu_count_delta": 1}, 2**70 + 1),
        ({"gpu_count": 1000, "gpu_count_delta": 5}, 1005),
    ],
    ids=[
        *("small", "big", "big-sum", "big-sum-zero", "big-positive", "int-subclass"),
        *("big-sum-positive", "small-sum-uncached"),
    ],
)
def test_inventory_builder_gets_max_of_the_sum_and_zero_as_an_int(namespace, params, count):
    recorder = Recorder("inv")
    namespace["inventory_csv"] = recorder
    assert synthetic.respond(INVENTORY, params) == ok("inv")
    [(args, kwargs)] = recorder.calls
    assert kwargs == {} and type(args[0]) is int and args[0] == count
    if count > 256 and all(args[0] is not value for value in params.values()):
        # A sum made by the call (none of the interpreter's shared small ints): the builder's
        # arguments hold the only reference to it (and getrefcount's own argument).
        references = sys.getrefcount(args[0])
        assert references == 2


@pytest.mark.parametrize(
    ("params", "exc"),
    [
        ({"gpu_count": "x"}, ValueError),
        ({"gpu_count": "7.5"}, ValueError),
        ({"gpu_count": None}, TypeError),
        ({"gpu_count": [8]}, TypeError),
        ({"gpu_count": math.nan}, ValueError),
        ({"gpu_count_delta": None}, TypeError),
        ({"gpu_count_delta": "minus one"}, ValueError),
        ({"gpu_count_delta": math.inf}, OverflowError),
        # both fail: gpu_count is converted first
        ({"gpu_count": "x", "gpu_count_delta": None}, ValueError),
        ({"gpu_count": None, "gpu_count_delta": "x"}, TypeError),
        ({"gpu_count": "x", "gpu_count_delta": "y"}, ValueError),
        ({"gpu_count": math.inf, "gpu_count_delta": math.nan}, OverflowError),
    ],
)
def test_gpu_count_conversion_errors(params, exc):
    effective = {**BASELINE, **params}
    with pytest.raises(exc) as want:
        int(effective["gpu_count"]) + int(effective.get("gpu_count_delta", 0))
    with pytest.raises(exc) as got:
        synthetic.respond(INVENTORY, params)
    assert str(got.value) == str(want.value)


PARAMS = {"gpu_count": 1, "xid_codes": [79], "disk_free_gb": 5.0}
ANSWERS = {
    "inventory": ok(inventory(1)),
    "dmesg": ok(xid(79)),
    "filesystem": ok(document("5.0", "70.0")),
    None: None,
}


@implementations
@pytest.mark.parametrize(
    ("command", "probe"),
    [
        (INVENTORY, "inventory"),
        ("--query-gpu=index,name,temperature.gpu", "inventory"),
        (DMESG, "dmesg"),
        ("sudo dmesg -T|grep -E 'NVRM: Xid'", "dmesg"),
        ("NVRM: Xid ... dmesg", "dmesg"),
        (FILESYSTEM, "filesystem"),
        ("disk_free_pct", "filesystem"),
        ("grep 'NVRM: Xid' /var/log/kern.log", None),
        ("grep 'NVRM: Xid' /var/log/kern.log; echo disk_free_pct", "filesystem"),
        ("dmesg", None),
        ("dmesg | grep Xid", None),
        ("DMESG | grep 'NVRM: Xid'", None),
        ("dmesg | grep 'nvrm: xid'", None),
        (f"{DMESG}; {INVENTORY}", "inventory"),
        (f"{FILESYSTEM}; {DMESG}", "dmesg"),
        (f"{FILESYSTEM}; {DMESG}; {INVENTORY}", "inventory"),
        ("nvidia-smi --query-gpu=index,name", None),
        ("nvidia-smi --QUERY-GPU=index,name,temperature.gpu", None),
        ("DISK_FREE_PCT", None),
        ("df -h /data /d1 /d2 /d3 /d4 /d5 /d6 /d7; echo disk_free_pct", "filesystem"),
        (
            "nvidia-smi -i 0 -l 1 -c 2 -d -x -a -r -q --query-gpu=index,name,temperature.gpu",
            "inventory",
        ),
        (OTHER, None),
        ("", None),
    ],
)
def test_probe_recognition(impl, command, probe):
    assert impl.respond(command, PARAMS) == ANSWERS[probe]


# The search for each substring jumps from one occurrence of its first character to the next
# and, after a few that do not begin the substring, searches the rest of the command in one
# pass. Commands with fewer and with more such decoys before the substring, which ends the
# command, or before a near miss of it there; the decoys apart or back to back with it.
SUBSTRINGS = [
    ("inventory", "", "--query-gpu=index,name,temperature.gpu"),
    ("dmesg", "grep 'NVRM: Xid' /var/log/kern.log; ", "dmesg"),  # one more "d" in "Xid"
    ("dmesg", "dmesg | grep '", "NVRM: Xid"),
    ("filesystem", "df -h ", "disk_free_pct"),  # and one in "df"
]


@pytest.mark.parametrize(("probe", "before", "substring"), SUBSTRINGS)
@pytest.mark.parametrize(
    ("count", "near", "gap"),
    [
        (0, False, " "),
        (7, False, " "),
        (8, False, " "),
        (9, False, " "),
        (40, False, " "),
        (7, False, ""),
        (8, False, ""),
        (9, False, ""),
        (3, True, " "),  # a near miss may hold the first character more than once
        (20, True, ""),
        (12, False, " é"),  # still one byte per character
    ],
)
def test_probe_found_after_decoys(probe, before, substring, count, near, gap):
    unit = substring[:-1] if near else substring[0]
    noise = (unit + gap) * count
    assert synthetic.respond(before + noise + substring, PARAMS) == ANSWERS[probe]
    assert synthetic.respond(before + noise + substring[:-1], PARAMS) is None


# The byte search reads the command's own characters and nothing beside them: neither the
# NUL that ends its storage nor the header before it. A probe ending in NUL would match the
# former; the latter, for a non-ASCII text of one byte a character, ends with a pointer that is
# null (eight zero bytes) until the text's UTF-8 form is asked for, so each command is made
# afresh. A one-character probe is searched for too.
SEARCH_EDGES = [
    pytest.param("x", "\0", id="nul-probe-past-the-end"),
    pytest.param("xa", "a\0", id="probe-ending-in-nul-at-the-end"),
    pytest.param("\0\xe9\xe9", "\0\0", id="nul-probe-before-the-start"),
    pytest.param("\0\0\xe9", "\0\0", id="nul-probe-at-the-start"),
    pytest.param("x\0", "\0", id="nul-probe-at-the-end"),
    pytest.param("ascii only", "z", id="one-character-probe-absent"),
    pytest.param("caf\xe9", "\xe8", id="one-latin-character-probe-absent"),
    pytest.param("caf\xe9", "\xe9", id="one-latin-character-probe-present"),
]


@pytest.mark.parametrize(("command", "probe"), SEARCH_EDGES)
def test_probe_search_reads_only_the_commands_characters(namespace, command, probe):
    namespace["INVENTORY_PROBE"] = probe
    command = command.encode("latin-1").decode("latin-1")
    assert synthetic.respond(command, PARAMS) == ANSWERS[probe_by_the_hosts_in(command)]


def test_a_long_probe_of_one_repeated_character_is_found_in_linear_time(namespace):
    # Every character of the command starts a near miss as long as the probe: a search that
    # tried each one in turn would compare some 2**42 characters (minutes) in each call.
    namespace["INVENTORY_PROBE"] = "a" * 2**21 + "b"
    command = "a" * 2**22
    assert synthetic.respond(command, PARAMS) is None
    assert synthetic.respond(command + "b", PARAMS) == ANSWERS["inventory"]


def test_params_and_baseline_are_unchanged():
    healthy = synthetic.HEALTHY
    before = copy.deepcopy(healthy)
    codes = [79]
    params = {"gpu_count": 2, "gpu_name": "X", "xid_codes": codes, "disk_free_pct": 1.0, "z": 0}
    params_before = copy.copy(params)
    for command in (INVENTORY, DMESG, FILESYSTEM, OTHER):
        synthetic.respond(command, params)
    assert synthetic.HEALTHY is healthy
    assert list(healthy.items()) == list(before.items()) == list(BASELINE.items())
    assert type(healthy["gpu_count"]) is int and type(healthy["xid_codes"]) is tuple
    assert list(params.items()) == list(params_before.items())
    assert params["xid_codes"] is codes and codes == [79]


def test_xid_codes_object_reaches_dmesg_xid(namespace):
    recorder = Recorder("lines")
    namespace["dmesg_xid"] = recorder
    codes = [79, "not checked here"]
    assert synthetic.respond(DMESG, {"xid_codes": codes}) == ok("lines")
    [(args, kwargs)] = recorder.calls
    assert kwargs == {}
    assert len(args) == 1 and args[0] is codes


def test_builders_get_the_values_unconverted(namespace):
    inventory_rec = Recorder("inv")
    fs_rec = Recorder("fs")
    namespace["inventory_csv"] = inventory_rec
    namespace["filesystem_json"] = fs_rec
    name, temp, drv, gb, pct = object(), "hot", b"drv", [1], None
    params = {
        "gpu_count": "3",
        "gpu_name": name,
        "temperature_c": temp,
        "driver": drv,
        "disk_free_gb": gb,
        "disk_free_pct": pct,
    }
    assert synthetic.respond(INVENTORY, params) == ok("inv")
    assert synthetic.respond(FILESYSTEM, params) == ok("fs")
    [(args, kwargs)] = inventory_rec.calls
    assert kwargs == {} and type(args[0]) is int and args[0] == 3
    assert all(a is b for a, b in zip(args[1:], (name, temp, drv), strict=True))
    [(args, kwargs)] = fs_rec.calls
    assert kwargs == {} and args[0] is gb and args[1] is pct


def test_ok_wraps_the_builder_result(namespace):
    text = "".join(["built", " text"])
    sentinel = object()
    ok_rec = Recorder(sentinel)
    namespace["inventory_csv"] = Recorder(text)
    namespace["_ok"] = ok_rec
    assert synthetic.respond(INVENTORY, {}) is sentinel
    [(args, kwargs)] = ok_rec.calls
    assert kwargs == {} and len(args) == 1 and args[0] is text


def test_rebound_builder_result_reaches_the_real_ok(namespace):
    namespace["filesystem_json"] = Recorder("{}")
    assert synthetic.respond(FILESYSTEM, {}) == ok("{}")
    namespace["filesystem_json"] = Recorder(None)
    with pytest.raises(TypeError, match=r"^Argument 'stdout' has incorrect type"):
        synthetic.respond(FILESYSTEM, {})


def test_baseline_changed_in_place_is_seen(namespace):
    synthetic.HEALTHY["gpu_count"] = 2
    assert synthetic.respond(INVENTORY, {}) == ok(inventory(2))


class Overriding(dict):
    """A dict subclass whose own methods say something other than its storage."""

    def __iter__(self):
        return iter(list(super().keys()))

    def keys(self):
        return list(super().keys())

    def __getitem__(self, key):
        return 2 if key == "gpu_count" else super().__getitem__(key)


@pytest.mark.parametrize(
    "healthy",
    [
        Overriding(BASELINE),
        ReadOnly({**BASELINE, "gpu_count": 2}),
        types.MappingProxyType({**BASELINE, "gpu_count": 2}),
        list({**BASELINE, "gpu_count": 2}.items()),
    ],
)
def test_baseline_that_is_not_a_dict_is_converted(namespace, healthy):
    namespace["HEALTHY"] = healthy
    assert synthetic.respond(INVENTORY, {}) == ok(inventory(2))
    assert synthetic.respond(INVENTORY, {"gpu_count": 1}) == ok(inventory(1))


class KeysFails(dict):
    """A dict subclass whose keys attribute raises `error` when it is looked up."""

    error: BaseException

    @property
    def keys(self):
        raise self.error


@pytest.mark.parametrize(
    "error",
    [RuntimeError("keys"), AttributeError("keys")],
    ids=["keys-raises", "keys-missing"],
)
def test_baseline_dict_subclass_is_converted_by_dict(namespace, error):
    # dict(HEALTHY) looks the keys method up even for a dict subclass: an error propagates, and
    # without one the subclass is read as a sequence of pairs.
    healthy = KeysFails(BASELINE)
    healthy.error = error
    namespace["HEALTHY"] = healthy
    with pytest.raises(Exception) as want:
        dict(healthy)
    with pytest.raises(type(want.value)) as got:
        synthetic.respond(OTHER, {})
    assert str(got.value) == str(want.value)


def test_baseline_none(namespace):
    namespace["HEALTHY"] = None
    with pytest.raises(TypeError, match=r"^argument after \*\* must be a mapping, not NoneType$"):
        synthetic.respond(OTHER, {})


def test_baseline_no_dict_can_be_built_from(namespace):
    namespace["HEALTHY"] = 5
    with pytest.raises(TypeError) as want:
        dict(5)
    with pytest.raises(TypeError) as got:
        synthetic.respond(OTHER, {})
    assert str(got.value) == str(want.value)


def test_baseline_missing_fails_every_command(namespace):
    del namespace["HEALTHY"]
    with pytest.raises(NameError, match=r"^name 'HEALTHY' is not defined$"):
        synthetic.respond(OTHER, {})


def without(*keys: str) -> dict:
    return {k: v for k, v in BASELINE.items() if k not in keys}


@pytest.mark.parametrize(
    ("command", "healthy", "params", "missing", "exc", "message"),
    [
        # _ok and the builder are resolved before the keys are read ...
        (INVENTORY, without("gpu_name"), {}, ["_ok"], NameError, "name '_ok' is not defined"),
        (INVENTORY, BASELINE, {}, ["_ok", "inventory_csv"], NameError, "name '_ok' is not defined"),
        (
            INVENTORY,
            without("gpu_name"),
            {},
            ["inventory_csv"],
            NameError,
            "name 'inventory_csv' is not defined",
        ),
        (DMESG, without("xid_codes"), {}, ["_ok"], NameError, "name '_ok' is not defined"),
        (DMESG, without("xid_codes"), {}, ["dmesg_xid"], NameError, "dmesg_xid"),
        (FILESYSTEM, without("disk_free_gb"), {}, ["filesystem_json"], NameError, "filesystem_"),
        # ... but after the GPU count has been worked out.
        (INVENTORY, BASELINE, {"gpu_count": "x"}, ["_ok"], ValueError, "invalid literal"),
        (INVENTORY, without("gpu_count"), {}, ["_ok"], KeyError, "'gpu_count'"),
        # The keys are read in argument order.
        (INVENTORY, without("gpu_name", "temperature_c", "driver"), {}, [], KeyError, "'gpu_name'"),
        (INVENTORY, without("temperature_c", "driver"), {}, [], KeyError, "'temperature_c'"),
        (INVENTORY, without("driver"), {}, [], KeyError, "'driver'"),
        (DMESG, without("xid_codes"), {}, [], KeyError, "'xid_codes'"),
        (FILESYSTEM, without("disk_free_gb", "disk_free_pct"), {}, [], KeyError, "'disk_free_gb'"),
        (FILESYSTEM, without("disk_free_pct"), {}, [], KeyError, "'disk_free_pct'"),
    ],
)
def test_order_of_lookups(namespace, command, healthy, params, missing, exc, message):
    namespace["HEALTHY"] = healthy
    for name in missing:
        del namespace[name]
    with pytest.raises(exc, match=message):
        synthetic.respond(command, params)


# Every key respond reads, by probe; gpu_count_delta is read from params only.
READ_KEYS = [
    (INVENTORY, "gpu_count"),
    (INVENTORY, "gpu_count_delta"),
    (INVENTORY, "gpu_name"),
    (INVENTORY, "temperature_c"),
    (INVENTORY, "driver"),
    (DMESG, "xid_codes"),
    (FILESYSTEM, "disk_free_gb"),
    (FILESYSTEM, "disk_free_pct"),
]


@pytest.mark.parametrize("source", ["HEALTHY", "params"])
@pytest.mark.parametrize(("command", "key"), READ_KEYS, ids=[key for _, key in READ_KEYS])
def test_an_error_from_a_colliding_keys_equality_passes_through_the_read(
    namespace, source, command, key
):
    # The key itself is missing; its lookup reaches the colliding key's entry, whose == raises.
    error = Boom(key)
    collider = EqRaisesWithHashOf(key, error)
    healthy, params = without(key), {}
    (healthy if source == "HEALTHY" else params)[collider] = 1
    effective = dict(healthy)
    effective.update(params)
    with pytest.raises(Boom) as want:
        effective[key] if key != "gpu_count_delta" else effective.get(key, 0)
    assert want.value is error
    namespace["HEALTHY"] = healthy
    with pytest.raises(Boom) as got:
        synthetic.respond(command, params)
    assert got.value is error


def test_key_supplied_by_params_needs_no_baseline_entry(namespace):
    namespace["HEALTHY"] = without("gpu_name")
    assert synthetic.respond(INVENTORY, {"gpu_name": "G"}) == ok(inventory(8, "G"))


def test_missing_builder_of_another_probe_does_not_matter(namespace):
    del namespace["filesystem_json"]
    del namespace["dmesg_xid"]
    assert synthetic.respond(INVENTORY, {"gpu_count": 1}) == ok(inventory(1))
    assert synthetic.respond(OTHER, {}) is None


def test_xid_constant_is_resolved_only_for_dmesg_commands(namespace):
    del namespace["DMESG_XID_PROBE"]
    assert synthetic.respond(OTHER, {}) is None
    assert synthetic.respond(FILESYSTEM, {}) == ok(document("600.0", "70.0"))
    with pytest.raises(NameError, match=r"^name 'DMESG_XID_PROBE' is not defined$"):
        synthetic.respond("dmesg", {})


def test_rebound_probe_constants_change_recognition(namespace):
    namespace["INVENTORY_PROBE"] = "gpus?"
    namespace["DMESG_XID_PROBE"] = "kernel"
    assert synthetic.respond("gpus?", {"gpu_count": 1}) == ok(inventory(1))
    assert synthetic.respond("dmesg kernel", {"xid_codes": [5]}) == ok(xid(5))
    assert synthetic.respond(DMESG, {}) is None
    assert synthetic.respond(INVENTORY, {}) is None


@pytest.mark.parametrize(
    ("name", "command"),
    [
        ("INVENTORY_PROBE", OTHER),
        ("DMESG_XID_PROBE", "dmesg"),
        ("FILESYSTEM_PROBE", OTHER),
    ],
)
# A small int, and a float made at run time: an object smaller than a str's header, whose
# memory past its end a text test of it would read (the sanitized build sees that).
@pytest.mark.parametrize("make", [lambda: 5, lambda: float("2.5")], ids=["int", "float"])
def test_probe_constant_that_is_not_a_str(namespace, name, command, make):
    namespace[name] = probe = make()
    with pytest.raises(TypeError) as want:
        probe in command  # noqa: B015
    with pytest.raises(TypeError) as got:
        synthetic.respond(command, {})
    assert str(got.value) == str(want.value)


def test_later_probe_constants_are_not_tested_once_one_matches(namespace):
    namespace["DMESG_XID_PROBE"] = 5
    namespace["FILESYSTEM_PROBE"] = None
    assert synthetic.respond(INVENTORY, {"gpu_count": 1}) == ok(inventory(1))


@pytest.mark.parametrize(
    ("command", "params", "exc", "message"),
    [
        (INVENTORY, {"gpu_name": 7}, TypeError, "Argument 'gpu_name' has incorrect type"),
        (INVENTORY, {"driver": None}, TypeError, "Argument 'driver' has incorrect type"),
        (INVENTORY, {"temperature_c": "hot"}, TypeError, "must be real number, not str"),
        (DMESG, {"xid_codes": 79}, TypeError, "not iterable"),
        (DMESG, {"xid_codes": ["x"]}, ValueError, "invalid literal"),
        (FILESYSTEM, {"disk_free_gb": None}, TypeError, "must be real number, not NoneType"),
        (FILESYSTEM, {"disk_free_pct": 10**400}, OverflowError, "too large"),
        (INVENTORY, {"gpu_count": 10**17, "gpu_name": "g" * 100}, OverflowError, "too long"),
    ],
)
def test_builder_argument_errors_reach_the_caller(command, params, exc, message):
    with pytest.raises(exc, match=message):
        synthetic.respond(command, params)


# --- probe constants as the host rebinds them: the host's own `in` decides -------------------


def probe_by_the_hosts_in(command: str) -> str | None:
    """The probe that Python's own `in` picks for `command`, with the constants as bound now."""
    if synthetic.INVENTORY_PROBE in command:
        return "inventory"
    if "dmesg" in command and synthetic.DMESG_XID_PROBE in command:
        return "dmesg"
    if synthetic.FILESYSTEM_PROBE in command:
        return "filesystem"
    return None


@pytest.mark.parametrize("name", ["INVENTORY_PROBE", "DMESG_XID_PROBE", "FILESYSTEM_PROBE"])
@pytest.mark.parametrize(
    "command",
    [OTHER, "", "dmesg", "dmesg \u20ac", "caf\xe9", DMESG, INVENTORY],
    ids=["other", "empty", "dmesg-alone", "dmesg-2-byte", "1-byte-latin", "dmesg-probe", "inv"],
)
def test_an_empty_probe_constant_is_in_every_command(namespace, name, command):
    namespace[name] = ""
    assert synthetic.respond(command, PARAMS) == ANSWERS[probe_by_the_hosts_in(command)]


# Commands and probes of every width (one, two or four bytes a character), among them pairs
# whose stored bytes line up across widths: "\u20ac" is stored as the bytes AC 20, as is
# "\xac " in one-byte form; "\U0001f600" as 00 F6 01 00, as is "\uf600\x01" in two-byte form.
WIDTHS = [
    pytest.param("x\xac", "\u20ac", id="2-byte-probe-low-byte-in-1-byte-command"),
    pytest.param("x\xac ", "\u20ac", id="2-byte-probe-bytes-in-1-byte-command"),
    pytest.param("x\u20ac", "\xac", id="1-byte-probe-low-byte-of-2-byte-command"),
    pytest.param("a\u20acb", "\u20ac", id="2-byte-probe-in-2-byte-command"),
    pytest.param("a\u20acb", "a\u20ac", id="mixed-probe-in-2-byte-command"),
    pytest.param("run \u20ac", "run", id="ascii-probe-in-2-byte-command"),
    pytest.param("caf\xe9", "\xe9", id="latin-probe-in-latin-command"),
    pytest.param("ascii only", "\u20ac", id="2-byte-probe-in-ascii-command"),
    pytest.param("\uf600\x01", "\U0001f600", id="4-byte-probe-bytes-in-2-byte-command"),
    pytest.param("\U0001f600", "\uf600", id="2-byte-probe-low-half-of-4-byte-command"),
    pytest.param("x\U0001f600\U0001f601", "\U0001f601", id="4-byte-probe-in-4-byte-command"),
    pytest.param("x\U0001f600 caf\xe9", "f\xe9", id="latin-probe-in-4-byte-command"),
    pytest.param("\U0001f600", "\U0001f600\U0001f600", id="probe-longer-than-command"),
]


@pytest.mark.parametrize("name", ["INVENTORY_PROBE", "DMESG_XID_PROBE", "FILESYSTEM_PROBE"])
@pytest.mark.parametrize(("command", "probe"), WIDTHS)
def test_probe_of_any_width_matches_as_the_hosts_in_does(namespace, name, command, probe):
    namespace[name] = probe
    if name == "DMESG_XID_PROBE":
        command = "dmesg " + command
    assert synthetic.respond(command, PARAMS) == ANSWERS[probe_by_the_hosts_in(command)]


# --- the GPU count at the edges of 64-bit integers: the host's arithmetic, then the builder ---


@pytest.mark.parametrize(
    ("base", "delta"),
    [
        pytest.param(2**63 - 1, 1, id="max+1"),
        pytest.param(2**62, 2**62, id="half+half"),
        pytest.param(2**63 - 1, 2**63 - 1, id="max+max"),
        pytest.param(2**63, -1, id="past-max-1"),
        pytest.param(-1, 2**63, id="minus-1+past-max"),
        pytest.param(2**63 - 1, 0, id="max+0"),
        pytest.param(-(2**63), -1, id="min-1"),
        pytest.param(-(2**63), 2**63 - 1, id="min+max"),
        pytest.param(2**63 - 1, -(2**63), id="max+min"),
        pytest.param(-(2**63) + 5, 2**63 - 2, id="min+5+max-1"),
    ],
)
def test_gpu_count_sum_at_the_64_bit_edges(base, delta):
    count = max(base + delta, 0)
    params = {"gpu_count": base, "gpu_count_delta": delta}
    if count <= 8:
        assert synthetic.respond(INVENTORY, params) == ok(inventory(count))
        return
    with pytest.raises(OverflowError) as want:
        synthetic.inventory_csv(count, BASELINE["gpu_name"], 35.0, BASELINE["driver"])
    with pytest.raises(OverflowError) as got:
        synthetic.respond(INVENTORY, params)
    assert str(got.value) == str(want.value)
