"""Host code that runs while a call is in progress.

Every argument conversion, truth test, iteration, mapping read, keyword comparison, the
CommandResult constructor and json.dumps can run the caller's Python code in the middle of a
call. These cases use that code to empty or change the caller's containers, to rebind or delete
the module's names, to collect garbage and to call back into the module. Each call must end in a
result or an ordinary exception: no crash, no SystemError, and the caller's objects that the
callback leaves alone are left alone by the module too.
"""

from __future__ import annotations

import gc
import json

import pytest
from quorvane.provision.environment import CommandResult
from support import (
    ARGV,
    DMESG,
    FILESYSTEM,
    INVENTORY,
    Boom,
    EqAfter,
    FloatAfter,
    IndexAfter,
    IntAfter,
    MappingAfter,
    Recorder,
    Text,
    collect_after,
    inventory,
    once,
    xid,
)

from quorvane.injection import synthetic as s


def run(call, /, *args, **kwargs):
    """The call's result or the exception it raised, which must be an ordinary one. (`call` is
    positional-only, so that no keyword name is compared with a parameter name of this helper.)"""
    try:
        return call(*args, **kwargs)
    except Exception as exc:
        assert not isinstance(exc, SystemError), repr(exc)
        return exc


def delete(*names):
    return collect_after(lambda: [delattr(s, n) for n in names])


def rebind(**values):
    return collect_after(lambda: [setattr(s, n, v) for n, v in values.items()])


DELETED = object()  # in a table of values a name is rebound to: the name is deleted instead


def raise_(exc):
    def raiser(*args, **kwargs):
        raise exc

    return raiser


# --- argument conversions ---------------------------------------------------------------------


def test_count_conversion_that_changes_the_module_and_collects():
    count = IndexAfter(2, delete("inventory_csv", "HEALTHY", "json", "CommandResult"))
    assert run(s.inventory_csv, count, "G", 35.0, "d") == inventory(2, "G", 35.0, "d")


@pytest.mark.parametrize("conversion", [IndexAfter, IntAfter])
def test_count_conversion_error_reaches_the_caller_unchanged(conversion):
    error = Boom("no count")
    assert run(s.inventory_csv, conversion(1, raise_(error)), "G", 1, "d") is error


def test_conversion_results_that_are_not_numbers():
    assert isinstance(run(s.inventory_csv, IndexAfter("2", gc.collect), "G", 1, "d"), TypeError)
    assert isinstance(run(s.filesystem_json, FloatAfter("2", gc.collect), 1), TypeError)
    huge = IndexAfter(10**30, gc.collect)
    assert isinstance(run(s.inventory_csv, huge, "G", 1, "d"), OverflowError)


def test_temperature_conversion_that_calls_back_into_the_module():
    inner = []
    temperature = FloatAfter(35.5, lambda: inner.append(s.inventory_csv(1, "H", 20.0, "e")))
    assert run(s.inventory_csv, 2, "G", temperature, "d") == inventory(2, "G", 36.0, "d")
    assert inner == [inventory(1, "H", 20.0, "e")]


def test_json_rebound_by_a_conversion_is_the_one_the_body_uses():
    dumps = Recorder("recorded")
    free = FloatAfter(5.0, rebind(json=Dumps(dumps)))
    assert run(s.filesystem_json, free, 1) == "recorded"
    assert dumps.calls == [
        (
            (
                {
                    "disk_total_gb": 1024.0,
                    "disk_free_gb": 5.0,
                    "disk_free_pct": 1.0,
                    "inode_free_pct": 70.0,
                },
            ),
            {"sort_keys": True},
        )
    ]


def test_json_deleted_by_a_conversion():
    free = FloatAfter(5.0, delete("json"))
    error = run(s.filesystem_json, 1.0, free)
    assert isinstance(error, NameError) and str(error) == "name 'json' is not defined"


# --- json.dumps and the CommandResult constructor ---------------------------------------------


class Dumps:
    """An object to bind as the module's json: its dumps is `dumps`, read through a property
    that first runs `on_read`."""

    def __init__(self, dumps, on_read=None):
        self._dumps = dumps
        self.on_read = on_read

    @property
    def dumps(self):
        if self.on_read:
            self.on_read()
        return self._dumps


def calls_back(document, **options):
    s.json = json  # the inner call uses the host's json and must not come back here
    inner = s.filesystem_json(1, 2)
    assert inner.startswith('{"disk_free_gb": 1.0')
    return json.dumps(document, **options)


@pytest.mark.parametrize(
    ("json_object", "expected"),
    [
        pytest.param(
            Dumps(json.dumps, on_read=delete("json")), "normal", id="dumps-read-deletes-json"
        ),
        pytest.param(
            Dumps(calls_back, on_read=gc.collect),
            "normal",
            id="dumps-calls-back",
        ),
        pytest.param(Dumps(lambda d, **k: Text("x")), TypeError, id="dumps-returns-str-subclass"),
        pytest.param(Dumps(lambda d, **k: b"{}"), TypeError, id="dumps-returns-bytes"),
        pytest.param(Dumps(lambda d, **k: None), None, id="dumps-returns-none"),
        pytest.param(Dumps(raise_(Boom())), Boom, id="dumps-raises"),
        pytest.param(object(), AttributeError, id="no-dumps"),
    ],
)
def test_rebound_json(json_object, expected):
    normal = s.filesystem_json(600.0, 70.0)
    s.json = json_object
    got = run(s.filesystem_json, 600.0, 70.0)
    if expected == "normal":
        assert got == normal
    elif isinstance(expected, type):
        assert type(got) is expected
    else:
        assert got == expected


def test_dumps_that_keeps_and_changes_the_document():
    normal = s.filesystem_json(600.0, 70.0)
    kept = []

    def dumps(document, **options):
        kept.append(document)
        document.clear()
        document["changed"] = True
        return json.dumps(document, **options)

    s.json = Dumps(dumps)
    assert run(s.filesystem_json, 600.0, 70.0) == '{"changed": true}'
    # The document was made for that call alone; the next call makes a new one.
    s.json = json
    assert s.filesystem_json(600.0, 70.0) == normal
    assert kept == [{"changed": True}]


def test_command_result_that_deletes_itself_and_calls_back():
    records = []

    def record(*args):
        del s.CommandResult
        gc.collect()
        inner = run(s._ok, "inner")
        args[0].clear()  # the command vector is this record's own list
        records.append(inner)
        return args

    s.CommandResult = record
    text = "".join(["out", "put"])
    got = run(s._ok, text)
    assert got[0] == [] and got[1:] == (0, "output", "") and got[2] is text
    assert isinstance(records[0], NameError) and "CommandResult" in str(records[0])
    s.CommandResult = CommandResult
    assert s._ok("again").command == ARGV


def test_command_result_errors_reach_the_caller_unchanged():
    error = Boom()
    s.CommandResult = raise_(error)
    assert run(s.respond, DMESG, {"xid_codes": [79]}) is error
    s.CommandResult = 5
    got = run(s._ok, "x")
    assert type(got) is TypeError and str(got) == "'int' object is not callable"


def test_command_result_that_calls_respond_again():
    inner = []

    def constructor(*args):
        inner.append(run(s.respond, INVENTORY, {"gpu_count": 1}))
        return args

    s.CommandResult = once_with_default(constructor, default=CommandResult)
    got = run(s.respond, DMESG, {"xid_codes": [79]})
    assert got == (ARGV, 0, xid(79), "")
    assert inner == [CommandResult(ARGV, 0, inventory(1), "")]


def once_with_default(first, default):
    """`first` for the first call, `default` for every later (re-entrant) one."""
    calls = []

    def call(*args):
        calls.append(None)
        return (first if len(calls) == 1 else default)(*args)

    return call


# --- dmesg_xid: truth test, iteration and the items' conversions ------------------------------


class Codes:
    """Codes whose truth test and iteration run callbacks."""

    def __init__(self, items, on_bool=None, on_next=None):
        self.items = items
        self.on_bool = on_bool
        self.on_next = on_next

    def __bool__(self):
        if self.on_bool:
            self.on_bool()
        return bool(self.items)

    def __iter__(self):
        for item in list(self.items):
            if self.on_next:
                self.on_next()
            yield item


def test_codes_truth_test_error_reaches_the_caller_unchanged():
    error = Boom()
    assert run(s.dmesg_xid, Codes([79], on_bool=raise_(error))) is error


def test_codes_truth_test_that_empties_the_codes():
    codes = Codes([79, 48])
    codes.on_bool = collect_after(codes.items.clear)
    assert run(s.dmesg_xid, codes) == ""  # the truth test saw the emptied list


def test_iteration_that_calls_back_and_collects():
    inner = []
    codes = Codes([79, 48], on_next=collect_after(lambda: inner.append(s.dmesg_xid([13, 31]))))
    assert run(s.dmesg_xid, codes) == xid(79, 48)
    assert inner == [xid(13, 31)] * 2


def test_item_conversion_that_empties_the_list_being_walked():
    codes = [79, None, 48]
    codes[1] = IndexAfter(7, collect_after(codes.clear))
    assert run(s.dmesg_xid, codes) == xid(79, 7)
    assert codes == []


def test_item_conversion_that_grows_the_list_being_walked():
    codes = [79, None]
    codes[1] = IndexAfter(7, once(collect_after(lambda: codes.append(48))))
    assert run(s.dmesg_xid, codes) == xid(79, 7, 48)


def test_item_conversion_that_drops_the_last_reference_to_the_item():
    codes = [None]
    codes[0] = IndexAfter(7, collect_after(codes.pop))
    assert run(s.dmesg_xid, codes) == xid(7)


def test_iteration_that_fails_half_way_gives_no_text():
    error = Boom()
    codes = Codes([79, 48, 13])
    calls = []

    def fail_third():
        calls.append(1)
        if len(calls) == 3:
            raise error

    codes.on_next = fail_third
    assert run(s.dmesg_xid, codes) is error


# --- apply_snapshot_overlay: the overlay's keys (a snapshot's own code: test_overlay.py) -------


@pytest.mark.parametrize(
    ("target", "expected"),
    [
        ("overlay", RuntimeError("dict mutated during update")),
        ("snapshots", [{"temperature_c": 99.0, "ecc": 0}]),
        ("snapshot", [{"temperature_c": 99.0, "ecc": 0}, {"temperature_c": 99.0}]),
    ],
)
def test_overlay_key_comparison_that_changes_the_containers(target, expected):
    snapshot = {"temperature_c": 40.0, "ecc": 0}
    snapshots = [snapshot, {"temperature_c": 41.0}]
    overlay = {}
    action = {"overlay": overlay.clear, "snapshots": snapshots.clear, "snapshot": snapshot.clear}
    # The key equals the snapshot's own key, so it is compared while the overlay is merged into
    # the first clone, after the snapshot was copied.
    overlay[EqAfter("temperature_c", once(collect_after(action[target])))] = 99.0
    got = run(s.apply_snapshot_overlay, snapshots, overlay)
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and got.args == expected.args
    else:
        assert got == expected


def test_unrelated_caller_objects_are_left_alone():
    value = ["shared"]
    plain = {"temperature_c": 40.0, "mutable": value}
    snapshots = [plain, MappingAfter({"c": 3}, on_keys=gc.collect)]
    overlay = {"gpu_lost": True, "throttle_reasons": value}
    got = run(s.apply_snapshot_overlay, snapshots, overlay)
    assert plain == {"temperature_c": 40.0, "mutable": ["shared"]}
    assert overlay == {"gpu_lost": True, "throttle_reasons": ["shared"]}
    assert (
        got[0] is not plain and got[0]["mutable"] is value and got[1]["throttle_reasons"] is value
    )


# --- respond: the caller's values, HEALTHY and the names it resolves --------------------------


def test_count_conversion_that_deletes_ok_before_it_is_resolved():
    params = {"gpu_count": IntAfter(2, delete("_ok"))}
    got = run(s.respond, INVENTORY, params)
    assert isinstance(got, NameError) and str(got) == "name '_ok' is not defined"


def test_count_conversion_that_rebinds_the_builder():
    params = {"gpu_count": IntAfter(2, rebind(inventory_csv=lambda *a: repr(a)))}
    got = run(s.respond, INVENTORY, params)
    assert got.stdout == repr((2, "NVIDIA H100 80GB HBM3", 35.0, "550.90.07"))


def test_count_conversion_that_changes_params_and_healthy():
    params = {"gpu_count": None, "gpu_name": "G"}

    def change():
        params.clear()
        s.HEALTHY.clear()
        s.HEALTHY["unrelated"] = 1
        gc.collect()

    params["gpu_count"] = IntAfter(3, change)
    got = run(s.respond, INVENTORY, params)
    # The effective parameters were copied before any of the caller's code ran.
    assert got.stdout == inventory(3, "G")


def test_healthy_mapping_whose_reads_delete_it():
    baseline = dict(s.HEALTHY)
    s.HEALTHY = MappingAfter(baseline, on_keys=delete("HEALTHY"), on_item=gc.collect)
    got = run(s.respond, FILESYSTEM, {"disk_free_gb": 1.5})
    assert got.stdout.startswith('{"disk_free_gb": 1.5, "disk_free_pct": 70.0')
    assert "HEALTHY" not in vars(s)


def test_params_key_comparison_that_changes_params_and_module():
    params = {}
    params[EqAfter("gpu_count", collect_after(lambda: (params.clear(), delattr(s, "HEALTHY"))))] = 2
    got = run(s.respond, INVENTORY, params)
    assert type(got) is RuntimeError and got.args == ("dict mutated during update",)


def test_codes_truth_test_that_rebinds_ok_during_the_xid_probe():
    codes = Codes([79], on_bool=rebind(_ok=raise_(Boom()), dmesg_xid=None))
    got = run(s.respond, DMESG, {"xid_codes": codes})
    # _ok and dmesg_xid were resolved before the codes were read: the call ends normally.
    assert type(got) is CommandResult and got.stdout == xid(79)


def test_builder_that_deletes_itself_and_calls_back():
    real = s.filesystem_json

    def builder(free_gb, free_pct):
        del s.filesystem_json
        gc.collect()
        inner = run(s.respond, FILESYSTEM, {})
        assert isinstance(inner, NameError) and "filesystem_json" in str(inner)
        return real(free_gb, free_pct)

    s.filesystem_json = builder
    got = run(s.respond, FILESYSTEM, {})
    assert got.stdout == real(600.0, 70.0)


@pytest.mark.parametrize(
    ("name", "value", "command", "message"),
    [
        ("INVENTORY_PROBE", 5, INVENTORY, "'in <string>' requires string as left operand, not int"),
        (
            "DMESG_XID_PROBE",
            b"Xid",
            DMESG,
            "'in <string>' requires string as left operand, not bytes",
        ),
        (
            "FILESYSTEM_PROBE",
            None,
            FILESYSTEM,
            "'in <string>' requires string as left operand, not NoneType",
        ),
        ("_ok", None, DMESG, "'NoneType' object is not callable"),
        ("dmesg_xid", "x", DMESG, "'str' object is not callable"),
        ("filesystem_json", None, FILESYSTEM, "'NoneType' object is not callable"),
        ("INVENTORY_PROBE", DELETED, INVENTORY, "name 'INVENTORY_PROBE' is not defined"),
        ("_ok", DELETED, FILESYSTEM, "name '_ok' is not defined"),
        ("inventory_csv", DELETED, INVENTORY, "name 'inventory_csv' is not defined"),
    ],
)
def test_names_changed_while_params_are_merged(name, value, command, message):
    # Merging params compares this key with the baseline's "gpu_count": the callback runs after
    # HEALTHY was copied and before any other name is resolved.
    action = delete(name) if value is DELETED else rebind(**{name: value})
    got = run(s.respond, command, {EqAfter("gpu_count", action): 1})
    assert isinstance(got, (TypeError, NameError)) and str(got) == message


@pytest.mark.parametrize("command", [INVENTORY, DMESG, FILESYSTEM, "uptime"])
def test_comparison_that_raises_while_params_are_merged(command):
    # The merge fails: its error is the call's, and no builder or _ok runs after it.
    builders = {
        name: Recorder() for name in ("_ok", "inventory_csv", "dmesg_xid", "filesystem_json")
    }
    vars(s).update(builders)
    got = run(s.respond, command, {EqAfter("gpu_count", raise_(Boom("merge"))): 1})
    assert type(got) is Boom and got.args == ("merge",)
    assert all(not recorder.calls for recorder in builders.values())


def test_healthy_changed_while_params_are_merged_counts_from_the_next_call():
    got = run(s.respond, "uptime", {EqAfter("gpu_count", rebind(HEALTHY=None)): 1})
    assert got is None
    got = run(s.respond, "uptime", {})
    assert (
        type(got) is TypeError and str(got) == "argument after ** must be a mapping, not NoneType"
    )


# --- keyword names of a str subclass --------------------------------------------------------


@pytest.mark.parametrize("classic", [False, True], ids=["fast-call", "classic-call"])
def test_keyword_name_comparison_that_changes_the_module_and_values(classic):
    params = {"gpu_count": 2}

    def action():
        params.clear()
        del s.respond
        gc.collect()

    function = s.respond
    kwargs = {EqAfter("params", once(action)): params, "command": INVENTORY}
    got = run(type(function).__call__, function, **kwargs) if classic else run(function, **kwargs)
    # params was emptied before the body ran: the baseline answers.
    assert type(got) is CommandResult and got.stdout == inventory(8)


@pytest.mark.parametrize("classic", [False, True], ids=["fast-call", "classic-call"])
def test_keyword_name_comparison_errors_reach_the_caller_unchanged(classic):
    error = Boom()
    kwargs = {EqAfter("stdout", raise_(error)): "x"}
    got = run(type(s._ok).__call__, s._ok, **kwargs) if classic else run(s._ok, **kwargs)
    assert got is error


def test_keyword_name_comparison_with_a_failing_truth_value():
    error = Boom()

    class Verdict:
        def __bool__(self):
            raise error

    class Odd(str):
        def __eq__(self, other):
            return Verdict()

        __hash__ = str.__hash__

    assert run(s._ok, **{Odd("stdout"): "x"}) is error


def test_keyword_name_comparison_that_calls_back_with_keywords():
    inner = []
    name = EqAfter(
        "codes", once(lambda: inner.append(s.dmesg_xid(**{EqAfter("codes", gc.collect): [13]})))
    )
    assert run(s.dmesg_xid, **{name: [79]}) == xid(79)
    assert inner == [xid(13)]
