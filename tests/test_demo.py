"""The demo runs every named fault through the detection path and refuses bad input clearly."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo", "demo.py")


def run_demo(*args):
    return subprocess.run(
        [sys.executable, DEMO, *args], capture_output=True, text=True, check=False
    )


def verdict(stdout):
    lines = [line for line in stdout.splitlines() if line.startswith("Verdict: ")]
    assert len(lines) == 1, stdout
    return lines[0].removeprefix("Verdict: ")


NAMED_FAULTS = {
    "healthy": "nothing detected",
    "gpu-lost": "fault detected: gpu_missing, gpu_lost",
    "xid-79": "fault detected: xid_79",
    "xid-48": "fault detected: xid_48",
    "disk-full": "fault detected: disk_full",
    "overheat": "fault detected: gpu_overheat, gpu_throttled",
}


@pytest.mark.parametrize(("name", "expected"), NAMED_FAULTS.items())
def test_named_fault_in_detail(name, expected):
    done = run_demo(name)

    assert done.returncode == 0, done.stderr
    assert verdict(done.stdout) == expected


def test_fault_given_as_json():
    done = run_demo("--json", '{"params": {"xid_codes": [79, 48]}, "overlay": {"gpu_lost": true}}')

    assert done.returncode == 0, done.stderr
    assert verdict(done.stdout) == "fault detected: xid_79, xid_48, gpu_lost"


def test_list_and_default_overview_cover_every_named_fault():
    listed = run_demo("--list")
    overview = run_demo()

    assert (listed.returncode, overview.returncode) == (0, 0)
    names = [line.split()[0] for line in listed.stdout.splitlines() if line[:1].isalnum()]
    assert names[: len(NAMED_FAULTS)] == list(NAMED_FAULTS)
    conclusions = [
        line.strip().removeprefix("-> ")
        for line in overview.stdout.splitlines()
        if line.strip().startswith("-> ")
    ]
    assert conclusions == list(NAMED_FAULTS.values())


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["no-such-fault"], "unknown fault 'no-such-fault'", id="unknown-fault"),
        pytest.param(["--json", "{bad"], "not valid JSON", id="malformed-json"),
        pytest.param(["--json", "[1]"], "expected an object", id="json-not-an-object"),
        pytest.param(["--json", '{"parms": {}}'], "unknown key 'parms'", id="json-unknown-key"),
        pytest.param(["--json", '{"params": [1]}'], "'params' must be an object", id="json-params"),
        pytest.param(
            ["--json", '{"params": {"gpu_cnt": 1}}'], "unknown parameter 'gpu_cnt'", id="json-typo"
        ),
        pytest.param(
            ["--json", '{"overlay": {"gpu_gone": true}}'],
            "unknown telemetry field 'gpu_gone'",
            id="json-overlay-typo",
        ),
        pytest.param(
            ["--json", '{"params": {"gpu_count": "many"}}'],
            "refused the fault: ValueError",
            id="json-refused-by-module",
        ),
        pytest.param(["xid-79", "--json", "{}"], "not both", id="name-and-json"),
    ],
)
def test_bad_input_is_an_error_exit(args, message):
    done = run_demo(*args)

    assert done.returncode == 2
    assert done.stdout == ""
    assert "demo.py: error: " in done.stderr
    assert message in done.stderr
