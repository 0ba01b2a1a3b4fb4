"""Call binding, conversions and exact-type tests, for all six functions."""

from __future__ import annotations

import collections
import decimal
import fractions
import json
import math
import sys
import types

import pytest
from support import (
    FUNCTIONS,
    PARAMS,
    ConversionRaises,
    DictSub,
    EqAlways,
    EqNever,
    EqRaises,
    FloatOnly,
    FloatSubOwnFloat,
    Index,
    IntOnly,
    IntSubOwnInt,
    ListSub,
    Recorder,
    Text,
    case_id,
    fn,
    inventory,
    native_call,
    run_child,
    valid_args,
)

from quorvane.injection import synthetic


def count_message(name: str, given: int) -> str:
    n = len(PARAMS[name])
    return f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"


def type_message(param: str, expected: str, got: str) -> str:
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def kwargs_of(name: str, args: tuple) -> dict:
    return dict(zip(PARAMS[name], args, strict=True))


def rows(text: str) -> int:
    return 0 if text == "" else text.count("\n") + 1


def raises(exc_type, message, call, *args, **kwargs):
    with pytest.raises(exc_type) as info:
        call(*args, **kwargs)
    assert str(info.value) == message
    return info.value


# --- binding errors: the count, duplicate and unexpected keywords -----------------------------


def duplicate_message(name: str, keyword: str) -> str:
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected_message(name: str, keyword: str) -> str:
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def _generic_binding_cases():
    for name in FUNCTIONS:
        first, *_ = PARAMS[name]
        n = len(PARAMS[name])
        args = valid_args(name)
        yield name, args, {}, None  # the valid call itself
        yield name, (), {}, count_message(name, 0)
        yield name, (*args, 0), {}, count_message(name, n + 1)
        # too many positions: no keyword is looked at
        yield name, (*args, 0), {"not_examined": 1}, count_message(name, n + 1)
        yield name, args, {first: args[0]}, duplicate_message(name, first)
        yield name, args, {"extra": 1}, unexpected_message(name, "extra")
        # keywords are checked before the count
        yield name, (), {"extra": 1}, unexpected_message(name, "extra")
        if n > 1:
            second = PARAMS[name][1]
            yield name, args[:-1], {}, count_message(name, n - 1)
            # params[1] binds, then params[0] is bound already
            yield name, args[:1], {second: args[1], first: args[0]}, duplicate_message(name, first)
            yield name, args[:1], {"extra": 1, second: args[1]}, unexpected_message(name, "extra")


BINDING_CASES = [
    *_generic_binding_cases(),
    # with keywords, "given" is the position of the first unbound parameter
    ("respond", (), {"command": "x"}, count_message("respond", 1)),
    ("respond", (), {"params": {}}, count_message("respond", 0)),
    ("apply_snapshot_overlay", (), {"overlay": {}}, count_message("apply_snapshot_overlay", 0)),
    ("inventory_csv", (1,), {"driver": "d"}, count_message("inventory_csv", 1)),
    (
        "inventory_csv",
        (1,),
        {"temperature_c": 1.0, "driver": "d"},
        count_message("inventory_csv", 1),
    ),
    ("inventory_csv", (1, "n"), {"driver": "d"}, count_message("inventory_csv", 2)),
    (
        "inventory_csv",
        (),
        {"gpu_name": "n", "temperature_c": 1.0, "driver": "d"},
        count_message("inventory_csv", 0),
    ),
    (
        "inventory_csv",
        (),
        {"gpu_count": 1, "gpu_name": "n", "driver": "d"},
        count_message("inventory_csv", 2),
    ),
    ("filesystem_json", (), {"disk_free_pct": 1.0}, count_message("filesystem_json", 0)),
    ("respond", ("x", {}, 3), {"x": 4}, count_message("respond", 3)),
    ("respond", ("x",), {"command": "y"}, duplicate_message("respond", "command")),
    ("respond", ("x", {}), {"extra": 1}, unexpected_message("respond", "extra")),
    ("respond", ("x",), {"Params": {}}, unexpected_message("respond", "Params")),  # case-sensitive
    # the first keyword that fails ends the binding
    ("respond", ("x",), {"extra": 1, "command": "y"}, unexpected_message("respond", "extra")),
    ("respond", ("x",), {"command": "y", "extra": 1}, duplicate_message("respond", "command")),
]


@pytest.mark.parametrize(("name", "args", "kwargs", "message"), BINDING_CASES)
def test_binding_errors(name, args, kwargs, message):
    if message is None:
        fn(name)(*args, **kwargs)
        return
    raises(TypeError, message, fn(name), *args, **kwargs)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_an_empty_keyword_set_is_no_keywords(name):
    args = valid_args(name)
    raises(TypeError, count_message(name, len(args) - 1), fn(name), *args[:-1], **{})
    raises(TypeError, count_message(name, len(args) + 1), fn(name), *args, 0, **{})


# --- keywords bind like positions --------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_keywords_in_any_order_bind_like_positions(name):
    f = fn(name)
    expected = f(*valid_args(name))
    assert f(**kwargs_of(name, valid_args(name))) == expected
    assert f(**dict(reversed(kwargs_of(name, valid_args(name)).items()))) == expected
    args = valid_args(name)
    assert f(args[0], **dict(list(kwargs_of(name, args).items())[1:])) == expected


def test_respond_keyword_order_runs_like_the_positional_call():
    command = "nvidia-smi --query-gpu=index,name,temperature.gpu"
    assert synthetic.respond(params={"gpu_count": 2}, command=command) == synthetic.respond(
        command, {"gpu_count": 2}
    )


@pytest.mark.parametrize("name", FUNCTIONS)
def test_keyword_names_match_by_text_when_not_interned(name):
    keys = ["".join(list(p)) for p in PARAMS[name]]
    assert all(k is not p for k, p in zip(keys, PARAMS[name], strict=True))
    args = valid_args(name)
    assert fn(name)(**dict(zip(keys, args, strict=True))) == fn(name)(*valid_args(name))


def look_alike(name: str) -> str:
    """A str of the same length as the ASCII `name` whose first len(name) bytes of data are
    `name`'s, in two-byte characters: "stdout" gives "\u7473\u6f64\u7475\u4e00\u4e00\u4e00"."""
    data = name.encode("ascii") + b"\x4e" * (len(name) % 2)
    text = (data + b"\x00\x4e" * (len(name) - len(data) // 2)).decode("utf-16-le")
    assert len(text) == len(name) and text != name
    return text


@pytest.mark.parametrize(
    ("name", "param"), [(name, param) for name in FUNCTIONS for param in PARAMS[name]]
)
def test_a_keyword_whose_bytes_only_look_like_a_parameter_name_is_unexpected(name, param):
    # Equal length and equal leading bytes, but two-byte characters: another text.
    key = look_alike(param)
    args = valid_args(name)
    kwargs = {p: a for p, a in zip(PARAMS[name], args, strict=True) if p != param}
    raises(TypeError, unexpected_message(name, key), fn(name), **kwargs, **{key: "x"})


def test_non_interned_keyword_equal_to_a_positional_parameter_is_a_duplicate():
    key = "".join(["com", "mand"])
    message = "respond() got multiple values for keyword argument 'command'"
    raises(TypeError, message, lambda: synthetic.respond("x", **{key: "y"}))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_str_subclass_keywords_match_by_equality(name):
    args = valid_args(name)
    kwargs = {Text(p): a for p, a in zip(PARAMS[name], args, strict=True)}
    assert fn(name)(**kwargs) == fn(name)(*valid_args(name))


def test_str_subclass_keyword_equal_to_a_positional_parameter_is_a_duplicate():
    message = "respond() got multiple values for keyword argument 'command'"
    raises(TypeError, message, lambda: synthetic.respond("x", **{Text("command"): "y"}))


def test_keyword_equality_error_passes_through():
    key = EqRaises("params")
    with pytest.raises(LookupError) as info:
        synthetic.respond("x", **{key: {}})
    assert info.value is key.error


def test_keyword_equality_is_not_consulted_after_an_earlier_keyword_failed():
    message = "respond() got an unexpected keyword argument 'extra'"
    raises(TypeError, message, lambda: synthetic.respond("x", extra=1, **{EqRaises("params"): {}}))


def test_keyword_equality_decides_the_match():
    # Equal to every name: binds the first parameter not bound by position.
    assert synthetic.respond("ls", **{EqAlways("whatever"): {}}) is None
    assert synthetic.respond(**{EqAlways("whatever"): "ls", "params": {}}) is None
    # a later keyword equal to an already bound keyword parameter takes its place
    assert synthetic.respond(command=1, **{EqAlways("whatever"): "ls"}, params={}) is None
    message = "respond() got multiple values for keyword argument 'whatever'"
    raises(TypeError, message, lambda: synthetic.respond("ls", {}, **{EqAlways("whatever"): 1}))
    # Equal to nothing: even the right text is unexpected.
    message = "respond() got an unexpected keyword argument 'params'"
    raises(TypeError, message, lambda: synthetic.respond("ls", **{EqNever("params"): {}}))


def test_keywords_bind_from_the_calls_own_copy_when_a_keyword_name_frees_the_callers_array(
    tmp_path,
):
    # A native caller passes a list's own item array; the first keyword name (a str subclass,
    # compared by its __eq__) empties that list, which frees the array and its values, then
    # fills arrays of the same size with another value (children.py). The later keyword's value
    # must still be the one the caller passed: read from the call's own copy, never from the
    # caller's array.
    document, emptied = run_child("keywords_bound_from_the_calls_own_copy", cwd=tmp_path)
    assert emptied
    assert (document["disk_free_gb"], document["disk_free_pct"]) == (1.5, 2.5)


# --- keyword dictionaries and the classic call slot --------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_classic_call_slot_binds_like_the_fast_call(name):
    f = fn(name)
    call = type(f).__call__
    expected = f(*valid_args(name))
    assert call(f, *valid_args(name)) == expected
    assert call(f, **kwargs_of(name, valid_args(name))) == expected
    args = valid_args(name)
    assert call(f, args[0], **dict(list(kwargs_of(name, args).items())[1:])) == expected
    raises(TypeError, count_message(name, 0), call, f)
    raises(TypeError, count_message(name, 0), call, f, **{})
    message = f"{name}() got an unexpected keyword argument 'extra'"
    raises(TypeError, message, call, f, *valid_args(name), extra=1)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_keyword_dictionary_keys_must_be_strings(name):
    f = fn(name)
    call = type(f).__call__  # the function's own classic call slot
    args = valid_args(name)
    thunks = [
        lambda: f(**{1: 2}),
        lambda: f(*args, **{1: 2}),
        lambda: call(f, **{1: 2}),
        lambda: call(f, *args, **{1: 2}),
        # screened before any binding: the unexpected "extra" is not reported
        lambda: f(*args, **{"extra": 1, 2: 3}),
        lambda: call(f, *args, **{"extra": 1, 2: 3}),
        lambda: call(f, **{Text("extra"): 1, 2: 3}),
    ]
    for thunk in thunks:
        raises(TypeError, "keywords must be strings", thunk)


def test_classic_call_slot_accepts_str_subclass_keys():
    f = synthetic.respond
    assert type(f).__call__(f, "ls", **{Text("params"): {}}) is None


# A native caller can put any object into the names tuple of a fast call.
NATIVE_CASES = [
    ("respond", ("x",), (1,), ({},), TypeError, "respond() keywords must be strings"),
    ("respond", ("x",), ("params", 1), ({}, 2), TypeError, "respond() keywords must be strings"),
    ("_ok", (), (b"stdout",), ("x",), TypeError, "_ok() keywords must be strings"),
    ("respond", ("x", {}, 3), (1,), (2,), TypeError, count_message("respond", 3)),
    # a repeated keyword takes the parameter's place; the parameter after it stays unbound
    ("respond", (), ("params", "params"), ({}, {}), TypeError, count_message("respond", 0)),
    ("respond", ("x", {}), (), (), None, None),  # an empty names tuple: no keywords
    ("respond", ("x",), ("params",), ({},), None, None),
]


def test_native_repeated_keyword_takes_the_parameters_place():
    assert native_call(synthetic._ok, (), ("stdout", "stdout"), (None, "second")).stdout == "second"


@pytest.mark.parametrize(("name", "args", "names", "values", "exc", "message"), NATIVE_CASES)
def test_native_fast_call(name, args, names, values, exc, message):
    if exc is None:
        assert native_call(fn(name), args, names, values) is None
        return
    raises(exc, message, native_call, fn(name), args, names, values)


# --- integer parameter (gpu_count) -------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected_rows"),
    [
        (3, 3),
        (True, 1),
        (False, 0),
        (2.9, 2),
        (-2.9, 0),
        (0.99, 0),
        (Index(3), 3),
        (IntOnly(2), 2),
        (IntSubOwnInt(5, 2), 2),
        (decimal.Decimal("2.7"), 2),
        (fractions.Fraction(7, 2), 3),
        (-5, 0),
    ],
)
def test_gpu_count_conversion(value, expected_rows):
    expected = inventory(expected_rows, "n", 35.0, "d")
    assert synthetic.inventory_csv(value, "n", 35.0, "d") == expected
    keywords = {"gpu_count": value, "gpu_name": "n", "temperature_c": 35.0, "driver": "d"}
    assert synthetic.inventory_csv(**keywords) == expected


@pytest.mark.parametrize(
    ("value", "got"),
    [
        ("5", "str"),
        (None, "NoneType"),
        (b"5", "bytes"),
        ([], "list"),
        (Text("5"), "Text"),
        (object(), "object"),
    ],
)
def test_gpu_count_without_number_protocol_is_refused_without_note(value, got):
    error = raises(
        TypeError,
        type_message("gpu_count", "int", got),
        synthetic.inventory_csv,
        value,
        "n",
        1.0,
        "d",
    )
    assert not hasattr(error, "__notes__")


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 1 + 2j, FloatOnly(2.5)], ids=repr)
def test_gpu_count_conversion_error_is_the_hosts(value):
    with pytest.raises(Exception) as expected:
        int(value)
    with pytest.raises(expected.type) as info:
        synthetic.inventory_csv(value, "n", 1.0, "d")
    assert str(info.value) == str(expected.value)
    assert not hasattr(info.value, "__notes__")


def test_gpu_count_conversion_error_passes_through_unchanged():
    count = ConversionRaises()
    with pytest.raises(LookupError) as info:
        synthetic.inventory_csv(count, "n", 1.0, "d")
    assert info.value is count.error


def test_gpu_count_huge_int_reaches_the_body_unchanged():
    assert synthetic.inventory_csv(-(10**100), "n", 1.0, "d") == ""


# --- real parameters ---------------------------------------------------------------------------


REALS = [
    (35, 35.0),
    (True, 1.0),
    (False, 0.0),
    (-1.0, -1.0),
    (-1, -1.0),
    (FloatSubOwnFloat(2.5, 99.0), 2.5),  # the held value, not float()
    (FloatOnly(2.25), 2.25),
    (FloatOnly(-1.0), -1.0),
    (Index(7), 7.0),
    (decimal.Decimal("2.5"), 2.5),
    (fractions.Fraction(1, 4), 0.25),
    (2**53 + 1, 9007199254740992.0),
    (-0.0, -0.0),
]


@pytest.mark.parametrize("position", [0, 1])
@pytest.mark.parametrize(("value", "expected"), REALS, ids=repr)
def test_real_conversion(position, value, expected):
    args = [600.0, 70.0]
    args[position] = value
    document = json.loads(synthetic.filesystem_json(*args))
    got = document[["disk_free_gb", "disk_free_pct"][position]]
    assert type(got) is float
    assert repr(got) == repr(expected)


def test_temperature_conversion_reaches_the_body():
    assert synthetic.inventory_csv(1, "n", True, "d") == "0, n, 1, d, 00000000:1B:00.0"
    assert synthetic.inventory_csv(1, "n", Index(90), "d") == "0, n, 90, d, 00000000:1B:00.0"


@pytest.mark.parametrize(
    ("value", "exc", "message"),
    [
        ("x", TypeError, "must be real number, not str"),
        ("35", TypeError, "must be real number, not str"),
        (None, TypeError, "must be real number, not NoneType"),
        ([], TypeError, "must be real number, not list"),
        (1 + 2j, TypeError, "must be real number, not complex"),
        (10**400, OverflowError, "int too large to convert to float"),
        (FloatOnly(3), TypeError, "FloatOnly.__float__ returned non-float (type int)"),
    ],
    ids=case_id,
)
@pytest.mark.parametrize("position", [0, 1])
def test_real_conversion_errors_are_the_hosts(value, exc, message, position):
    args = [600.0, 70.0]
    args[position] = value
    error = raises(exc, message, synthetic.filesystem_json, *args)
    assert not hasattr(error, "__notes__")


def test_real_conversion_error_passes_through_unchanged():
    free = ConversionRaises()
    with pytest.raises(LookupError) as info:
        synthetic.filesystem_json(1.0, free)
    assert info.value is free.error


# --- exact-type parameters ---------------------------------------------------------------------

EXACT_PARAMS = [
    ("_ok", 0, "str"),
    ("inventory_csv", 1, "str"),
    ("inventory_csv", 3, "str"),
    ("respond", 0, "str"),
    ("respond", 1, "dict"),
    ("apply_snapshot_overlay", 0, "list"),
    ("apply_snapshot_overlay", 1, "dict"),
]


NOT_SUBCLASSES = {
    "str": [(None, "NoneType"), (b"x", "bytes"), (1, "int")],
    "dict": [
        (None, "NoneType"),
        ([], "list"),
        (collections.UserDict(), "UserDict"),
        (types.MappingProxyType({}), "mappingproxy"),
    ],
    "list": [(None, "NoneType"), ((), "tuple"), (collections.UserList(), "UserList")],
}
SUBCLASSES = {
    "str": [(Text("x"), "Text")],
    "dict": [
        (collections.OrderedDict(), "collections.OrderedDict"),
        (collections.defaultdict(list), "collections.defaultdict"),
        (collections.Counter(), "Counter"),
        (DictSub(), "DictSub"),
    ],
    "list": [(ListSub(), "ListSub")],
}


def _exact_cases(table):
    for name, index, expected in EXACT_PARAMS:
        for value, got in table[expected]:
            yield pytest.param(name, index, expected, value, got, id=f"{name}-{index}-{got}")


def _call_with(name, index, value):
    args = list(valid_args(name))
    args[index] = value
    return fn(name)(*args)


@pytest.mark.parametrize(
    ("name", "index", "expected", "value", "got"), list(_exact_cases(NOT_SUBCLASSES))
)
def test_exact_type_error_without_note(name, index, expected, value, got):
    param = PARAMS[name][index]
    error = raises(TypeError, type_message(param, expected, got), _call_with, name, index, value)
    assert not hasattr(error, "__notes__")


_notes_seen: set[str] = set()


@pytest.mark.parametrize(
    ("name", "index", "expected", "value", "got"), list(_exact_cases(SUBCLASSES))
)
def test_exact_type_error_for_a_subclass_carries_the_note(name, index, expected, value, got):
    param = PARAMS[name][index]
    error = raises(TypeError, type_message(param, expected, got), _call_with, name, index, value)
    assert len(error.__notes__) == 1
    note = error.__notes__[0]
    assert "subclass" in note.lower() and "PEP 484" in note
    _notes_seen.add(note)
    assert len(_notes_seen) == 1  # one fixed text


def test_dmesg_xid_binds_anything():
    for value in (None, 0, "", (), {}, Text("")):
        assert synthetic.dmesg_xid(value) == ""
    assert synthetic.dmesg_xid(codes=[79]).endswith("): 79, pid=0, Channel 00000010")


# --- order of checks ---------------------------------------------------------------------------

ORDER_CASES = [
    # a binding error hides every conversion and test
    ("inventory_csv", (None, None, None), TypeError, count_message("inventory_csv", 3)),
    (
        "inventory_csv",
        (None, None, None, None),
        TypeError,
        type_message("gpu_count", "int", "NoneType"),
    ),
    ("inventory_csv", ("5", "n", "x", "d"), TypeError, type_message("gpu_count", "int", "str")),
    (
        "inventory_csv",
        (math.nan, None, "x", None),
        ValueError,
        "cannot convert float NaN to integer",
    ),
    # a failed conversion hides the exact-type test of an earlier parameter
    ("inventory_csv", (1, None, "x", None), TypeError, "must be real number, not str"),
    (
        "inventory_csv",
        (1, None, 35.0, None),
        TypeError,
        type_message("gpu_name", "str", "NoneType"),
    ),
    ("inventory_csv", (1, "n", 35.0, None), TypeError, type_message("driver", "str", "NoneType")),
    (
        "inventory_csv",
        (1, Text("n"), 35.0, None),
        TypeError,
        type_message("gpu_name", "str", "Text"),
    ),
    ("filesystem_json", ("a", None), TypeError, "must be real number, not str"),
    ("filesystem_json", (1, None), TypeError, "must be real number, not NoneType"),
    ("respond", (None, None), TypeError, type_message("command", "str", "NoneType")),
    ("respond", ("x", None), TypeError, type_message("params", "dict", "NoneType")),
    ("respond", (Text("x"), DictSub()), TypeError, type_message("command", "str", "Text")),
    (
        "apply_snapshot_overlay",
        (None, None),
        TypeError,
        type_message("snapshots", "list", "NoneType"),
    ),
    ("apply_snapshot_overlay", ([], None), TypeError, type_message("overlay", "dict", "NoneType")),
    ("_ok", (None,), TypeError, type_message("stdout", "str", "NoneType")),
]


@pytest.mark.parametrize(("name", "args", "exc", "message"), ORDER_CASES)
def test_only_the_first_failing_rule_is_reported(name, args, exc, message):
    raises(exc, message, fn(name), *args)


def test_conversions_run_in_parameter_order_and_stop_at_the_first_failure():
    seen = []

    class Tracked:
        def __init__(self, label, value):
            self.label, self.value = label, value

        def __float__(self):
            seen.append(self.label)
            if self.value is None:
                raise ValueError(self.label)
            return self.value

        def __index__(self):
            seen.append(self.label)
            return self.value

    synthetic.filesystem_json(Tracked("gb", 1.0), Tracked("pct", 2.0))
    assert seen == ["gb", "pct"]
    seen.clear()
    with pytest.raises(ValueError, match="gb"):
        synthetic.filesystem_json(Tracked("gb", None), Tracked("pct", 2.0))
    assert seen == ["gb"]
    seen.clear()
    synthetic.inventory_csv(Tracked("count", 1), "n", Tracked("temp", 3.0), "d")
    assert seen == ["count", "temp"]


# --- rejected calls do nothing -----------------------------------------------------------------


class RecordingMapping:
    """A mapping that records every use, for HEALTHY and for snapshots."""

    def __init__(self, data):
        self.data, self.uses = dict(data), []

    def keys(self):
        self.uses.append("keys")
        return self.data.keys()

    def __getitem__(self, key):
        self.uses.append(key)
        return self.data[key]


class RecordingCodes:
    def __init__(self):
        self.uses = []

    def __bool__(self):
        self.uses.append("bool")
        return True

    def __iter__(self):
        self.uses.append("iter")
        return iter(())


def test_rejected_ok_does_not_call_command_result(namespace):
    recorder = Recorder("made")
    namespace["CommandResult"] = recorder
    for call in (
        # stdout not exactly a str; its message and note: test_exact_type_error_* (_ok-0-...)
        lambda: synthetic._ok(Text("x")),
        lambda: synthetic._ok(None),
        lambda: synthetic._ok(b"x"),
        lambda: synthetic._ok(1),
        lambda: synthetic._ok("x", "y"),
        lambda: synthetic._ok(stdout="x", extra=1),
    ):
        with pytest.raises(TypeError):
            call()
    assert recorder.calls == []
    assert synthetic._ok("x") == "made"  # the probe works
    assert len(recorder.calls) == 1


def test_rejected_respond_does_not_read_healthy_and_leaves_params_alone(namespace):
    healthy = RecordingMapping(synthetic.HEALTHY)
    params = collections.OrderedDict(gpu_count=1)
    namespace["HEALTHY"] = healthy
    with pytest.raises(TypeError):
        synthetic.respond("ls", params)
    with pytest.raises(TypeError):
        synthetic.respond(Text("ls"), {})
    assert healthy.uses == []
    assert synthetic.respond("ls", {}) is None
    assert healthy.uses != []  # the probe works
    assert params == collections.OrderedDict(gpu_count=1)


def test_rejected_filesystem_json_does_not_touch_json(namespace):
    recorder = Recorder("{}")

    class FakeJson:
        dumps = recorder

    namespace["json"] = FakeJson
    for args in (("x", 1.0), (1.0, "x"), (1.0,), (1.0, 2.0, 3.0)):
        with pytest.raises(TypeError):
            synthetic.filesystem_json(*args)
    assert recorder.calls == []
    assert synthetic.filesystem_json(1.0, 2.0) == "{}"
    assert len(recorder.calls) == 1


def test_rejected_overlay_does_not_read_snapshots():
    snapshot = RecordingMapping({"a": 1})
    snapshots = [snapshot]
    overlay = collections.OrderedDict(b=2)
    with pytest.raises(TypeError):
        synthetic.apply_snapshot_overlay(snapshots, overlay)
    with pytest.raises(TypeError):
        synthetic.apply_snapshot_overlay(tuple(snapshots), {"b": 2})
    assert snapshot.uses == [] and snapshots == [snapshot] and overlay == {"b": 2}
    assert synthetic.apply_snapshot_overlay(snapshots, {"b": 2}) == [{"a": 1, "b": 2}]
    assert snapshot.uses != []  # the probe works


def test_rejected_dmesg_xid_does_not_touch_codes():
    codes = RecordingCodes()
    for call in (
        lambda: synthetic.dmesg_xid(codes, 1),
        lambda: synthetic.dmesg_xid(codes, codes=codes),
        lambda: synthetic.dmesg_xid(codes=codes, extra=1),
    ):
        with pytest.raises(TypeError):
            call()
    assert codes.uses == []
    assert synthetic.dmesg_xid(codes) == ""
    assert codes.uses == ["bool", "iter"]  # the probe works


def test_conversion_leaves_the_argument_alone():
    value = decimal.Decimal("3.5")
    synthetic.inventory_csv(value, "n", value, "d")
    assert value == decimal.Decimal("3.5")


def test_reference_counts_of_rejected_arguments_are_unchanged():
    params = {"k": object()}
    before = sys.getrefcount(params)
    for _ in range(100):
        with pytest.raises(TypeError):
            synthetic.respond(None, params)
    assert sys.getrefcount(params) == before
