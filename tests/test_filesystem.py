"""filesystem_json: the filesystem probe's JSON document, written by the json module."""

from __future__ import annotations

import concurrent.futures
import json
import math
import sys

import pytest
from support import Text, builtin, document, implementations, run_child

from quorvane.injection import synthetic


@implementations
def test_healthy_text(impl):
    assert impl.filesystem_json(600.0, 70.0) == (
        '{"disk_free_gb": 600.0, "disk_free_pct": 70.0, '
        '"disk_total_gb": 1024.0, "inode_free_pct": 70.0}'
    )


@implementations
@pytest.mark.parametrize(
    ("free_gb", "free_pct", "gb_text", "pct_text"),
    [
        (5, 0, "5.0", "0.0"),
        (True, False, "1.0", "0.0"),
        (-1.0, -0.5, "-1.0", "-0.5"),
        (-0.0, 0.0, "-0.0", "0.0"),
        (4096.25, 250.0, "4096.25", "250.0"),
        (1e16, 0.00001, "1e+16", "1e-05"),
        (1.5e16, 9.999e-05, "1.5e+16", "9.999e-05"),
        (9999999999999998.0, 0.0001, "9999999999999998.0", "0.0001"),
        (0.1 + 0.2, 1 / 3, "0.30000000000000004", "0.3333333333333333"),
        (5e-324, 1.7976931348623157e308, "5e-324", "1.7976931348623157e+308"),
        (math.nan, math.inf, "NaN", "Infinity"),
        (-math.nan, -math.inf, "NaN", "-Infinity"),
        (2**53 + 1, -(2**60), "9007199254740992.0", "-1.152921504606847e+18"),
    ],
)
def test_numbers_are_written_unchanged(impl, free_gb, free_pct, gb_text, pct_text):
    assert impl.filesystem_json(free_gb, free_pct) == document(gb_text, pct_text)


def test_two_calls_give_identical_text():
    assert synthetic.filesystem_json(12.5, 3.0) == synthetic.filesystem_json(12.5, 3.0)


class RecordingJson:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def dumps(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_dumps_receives_the_mapping_and_sort_keys(namespace):
    fake = RecordingJson("text")
    namespace["json"] = fake
    assert synthetic.filesystem_json(3, 42.5) == "text"
    [(args, kwargs)] = fake.calls
    assert kwargs == {"sort_keys": True}
    assert kwargs["sort_keys"] is True
    [mapping] = args
    assert type(mapping) is dict
    assert list(mapping.items()) == [
        ("disk_total_gb", 1024.0),
        ("disk_free_gb", 3.0),
        ("disk_free_pct", 42.5),
        ("inode_free_pct", 70.0),
    ]
    assert all(type(v) is float for v in mapping.values())


def test_each_call_builds_a_new_mapping(namespace):
    fake = RecordingJson("")
    namespace["json"] = fake
    synthetic.filesystem_json(1.0, 2.0)
    fake.calls[0][0][0]["disk_total_gb"] = -1.0
    synthetic.filesystem_json(1.0, 2.0)
    assert fake.calls[1][0][0]["disk_total_gb"] == 1024.0
    assert fake.calls[0][0][0] is not fake.calls[1][0][0]


def test_result_of_dumps_is_returned_as_is(namespace):
    text = "".join(["not ", "json"])
    namespace["json"] = RecordingJson(text)
    assert synthetic.filesystem_json(1.0, 2.0) is text


def test_none_from_dumps_is_returned(namespace):
    namespace["json"] = RecordingJson(None)
    assert synthetic.filesystem_json(1.0, 2.0) is None


@pytest.mark.parametrize(
    ("result", "type_name"),
    [(Text("{}"), "Text"), (0, "int"), (b"{}", "bytes"), ({}, "dict")],
)
def test_other_results_from_dumps_are_refused(namespace, result, type_name):
    namespace["json"] = RecordingJson(result)
    with pytest.raises(TypeError, match=rf"^Expected str, got {type_name}$"):
        synthetic.filesystem_json(1.0, 2.0)


def test_json_is_looked_up_at_every_call(namespace):
    namespace["json"] = RecordingJson("first")
    assert synthetic.filesystem_json(1.0, 2.0) == "first"
    namespace["json"] = json
    assert synthetic.filesystem_json(1.0, 2.0) == document("1.0", "2.0")


def test_missing_json_raises_name_error(namespace):
    del namespace["json"]
    with pytest.raises(NameError, match=r"^name 'json' is not defined$"):
        synthetic.filesystem_json(1.0, 2.0)


def test_json_falls_back_to_builtins(namespace):
    del namespace["json"]
    with builtin("json", RecordingJson("from builtins")):
        assert synthetic.filesystem_json(1.0, 2.0) == "from builtins"


def test_json_without_dumps_raises_attribute_error(namespace):
    namespace["json"] = object()
    with pytest.raises(AttributeError, match="dumps"):
        synthetic.filesystem_json(1.0, 2.0)


def test_dumps_error_passes_through(namespace):
    class Broken:
        @staticmethod
        def dumps(obj, **kwargs):
            raise ZeroDivisionError("from dumps")

    namespace["json"] = Broken
    with pytest.raises(ZeroDivisionError, match="from dumps"):
        synthetic.filesystem_json(1.0, 2.0)


@pytest.mark.skipif(
    sys.version_info[:3] == (3, 13, 0),
    reason="CPython 3.13.0 crashes in PyType_FromSpec when one allocation fails",
)
def test_a_cold_import_with_any_one_allocation_failing_makes_every_figure_on_retry():
    """The document's fixed figures are made once, by the import: a figure whose allocation
    fails alone must fail that import, so that the next one makes it. In a fresh interpreter
    for each point, with the free lists drained (a float is then allocated, not reused), each
    allocation of the import fails alone; every import up to the first that no failure reaches
    fails cleanly, and the next one gives the whole document."""

    def fails_at(n):
        return run_child("cold_import_one_failing", n, env={"PYTHONHASHSEED": "0"}, timeout=600)

    points = 0
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        # Every child's outcome is read (any() of the map alone would stop at the first).
        while any(list(pool.map(fails_at, range(points, points + 4)))):
            points += 4
            assert points < 5000, "the import never succeeded"
    assert points > 0, "no allocation of the import was ever failed"
