"""The demo runs every named fault through the detection path, exits by its verdict, reports it
as text or JSON, and refuses bad input with an error exit, never a traceback."""

from __future__ import annotations

import importlib.util
import json
import os
import resource
import subprocess
import sys

import pytest

from quorvane.injection import synthetic

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo", "demo.py")
# The address space a demo run may use: a bad input must be refused, not built. Left out under
# AddressSanitizer, which reserves far more address space than that for its shadow memory.
ADDRESS_SPACE_LIMIT = 1 << 30
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


def run_demo(*args, columns=None, python_flags=(), stdin="", cwd=None):
    """The demo's run; its standard input is ``stdin`` (never the terminal pytest runs in)."""
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
    if columns is not None:
        env["COLUMNS"] = str(columns)
    return subprocess.run(
        [sys.executable, *python_flags, DEMO, *args],
        input=stdin,
        capture_output=True,
        text=True,
        check=False,
        env=env,
        cwd=cwd,
        preexec_fn=None if UNDER_ASAN else _limit_memory,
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
XID_79_AND_48 = '{"params": {"xid_codes": [79, 48]}, "overlay": {"gpu_lost": true}}'


@pytest.mark.parametrize(("name", "expected"), NAMED_FAULTS.items())
def test_named_fault_in_detail(name, expected):
    done = run_demo(name)

    assert done.returncode == 0, done.stderr
    assert verdict(done.stdout) == expected
    assert "Expectation: expected " in done.stdout and done.stdout.count(": met\n") == 1
    assert "Healthy baseline: nothing detected" in done.stdout


def echoed_fault(stdout):
    """The fault that the detail view echoes on its first line, and where it says it came from."""
    first = stdout.splitlines()[0]
    assert first.startswith("Fault from "), stdout
    where, _, document = first.removeprefix("Fault from ").partition(": ")
    return where, json.loads(document)


@pytest.mark.parametrize(
    ("how", "where"),
    [
        pytest.param("text", "--fault", id="text"),
        pytest.param("file", "--fault @{path}", id="file"),
        pytest.param("file-with-bom", "--fault @{path}", id="file-with-bom"),
        pytest.param("stdin", "--fault @-", id="stdin"),
    ],
)
def test_fault_given_as_text_a_file_or_standard_input(tmp_path, how, where):
    path = tmp_path / "fault.json"
    stdin = ""
    if how == "text":
        value = XID_79_AND_48
    elif how == "stdin":
        value, stdin = "@-", XID_79_AND_48
    else:
        bom = b"\xef\xbb\xbf" if how == "file-with-bom" else b""
        path.write_bytes(bom + XID_79_AND_48.encode() + b"\n")
        value = f"@{path}"

    done = run_demo("--fault", value, columns=1000, stdin=stdin)

    assert done.returncode == 0, done.stderr
    assert verdict(done.stdout) == "fault detected: xid_79, xid_48, gpu_lost"
    assert echoed_fault(done.stdout) == (where.format(path=path), json.loads(XID_79_AND_48))


@pytest.mark.parametrize(
    ("document", "echo"),
    [
        pytest.param(
            {"params": {"xid_codes": [79]}, "overlay": {"gpu_lost": True}, "expect": ["xid_79"]},
            None,
            id="all-three",
        ),
        pytest.param(
            {"expect": []}, {"params": {}, "overlay": {}, "expect": []}, id="expect-empty"
        ),
        pytest.param(
            {"expect": ["gpu_lost"], "overlay": {"gpu_lost": True}},
            {"params": {}, "overlay": {"gpu_lost": True}, "expect": ["gpu_lost"]},
            id="expect-first",
        ),
        pytest.param(
            {"params": {"xid_codes": [48]}},
            {"params": {"xid_codes": [48]}, "overlay": {}},
            id="no-expect",
        ),
    ],
)
def test_the_detail_view_echoes_the_whole_fault(document, echo):
    done = run_demo("--fault", json.dumps(document), columns=1000)

    assert done.returncode in (0, 1), done.stderr
    # What was given comes back whole; what was left out is the empty default, and a fault
    # without "expect" is echoed without one (any finding counts).
    assert echoed_fault(done.stdout) == ("--fault", echo or document)


def test_list_and_default_overview_cover_every_named_fault():
    listed = run_demo("--list")
    overview = run_demo()

    assert (listed.returncode, overview.returncode) == (0, 0), overview.stderr
    names = [line.split()[0] for line in listed.stdout.splitlines() if line[:1].isalnum()]
    assert names[: len(NAMED_FAULTS)] == list(NAMED_FAULTS)
    conclusions = [
        line.strip().removeprefix("-> ")
        for line in overview.stdout.splitlines()
        if line.strip().startswith("-> ")
    ]
    assert conclusions == [f"{v} (as expected)" for v in NAMED_FAULTS.values()]


@pytest.mark.parametrize(
    ("document", "status", "expectation"),
    [
        pytest.param('{"params": {"xid_codes": [79]}}', 0, "expected any finding: met", id="any"),
        pytest.param(
            "{}", 1, "expected any finding: NOT MET, nothing was detected", id="nothing-injected"
        ),
        pytest.param('{"expect": []}', 0, "expected nothing: met", id="nothing-expected"),
        pytest.param(
            '{"params": {"xid_codes": [79]}, "expect": ["xid_79"]}', 0, "met", id="as-expected"
        ),
        pytest.param(
            '{"params": {"xid_codes": [79]}, "expect": ["xid_79", "disk_full"]}',
            1,
            "NOT MET (missing disk_full)",
            id="one-missing",
        ),
        pytest.param(
            '{"params": {"xid_codes": [79, 48]}, "expect": ["xid_79"]}',
            1,
            "NOT MET (unexpected xid_48)",
            id="one-unexpected",
        ),
    ],
)
def test_exit_status_follows_the_verdict(document, status, expectation):
    done = run_demo("--fault", document)

    assert done.returncode == status, done.stderr
    (line,) = [line for line in done.stdout.splitlines() if line.startswith("Expectation: ")]
    assert line.endswith(expectation)


@pytest.mark.parametrize(
    "args",
    [
        pytest.param([], id="overview"),
        pytest.param(["gpu-lost"], id="named"),
        pytest.param(["--fault", XID_79_AND_48], id="json-detected"),
        pytest.param(["--fault", '{"expect": ["xid_79"]}'], id="json-missed"),
    ],
)
def test_json_format_gives_the_same_verdicts(args):
    text = run_demo(*args)
    machine = run_demo(*args, "--format", "json", columns=40)

    assert machine.returncode == text.returncode, machine.stderr
    report = json.loads(machine.stdout)
    assert report["ok"] is (text.returncode == 0)
    assert report["baseline"] == {"ok": True, "findings": []}
    if args:  # one fault in detail
        text_verdicts = [verdict(text.stdout)]
        text_ok = [
            line.endswith(": met")
            for line in text.stdout.splitlines()
            if line.startswith("Expectation: ")
        ]
    else:  # the overview: "-> VERDICT (as expected)" or "-> VERDICT <- expected ...: NOT MET"
        conclusions = [
            line.strip().removeprefix("-> ")
            for line in text.stdout.splitlines()
            if line.strip().startswith("-> ")
        ]
        text_verdicts = [c.removesuffix(" (as expected)").split(" <- ")[0] for c in conclusions]
        text_ok = [c.endswith(" (as expected)") for c in conclusions]
    assert [fault["verdict"] for fault in report["faults"]] == text_verdicts
    assert [fault["ok"] for fault in report["faults"]] == text_ok


def test_a_healthy_baseline_that_reports_something_fails_the_run(monkeypatch, capsys):
    spec = importlib.util.spec_from_file_location("demo_under_test", DEMO)
    demo = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, spec.name, demo)
    spec.loader.exec_module(demo)
    # The fault itself is detected exactly as expected; only the baseline is wrong.
    monkeypatch.setitem(synthetic.HEALTHY, "disk_free_gb", 1.0)

    status = demo.main(
        ["--fault", '{"params": {"xid_codes": [48]}, "expect": ["xid_48", "disk_full"]}']
    )

    out = capsys.readouterr().out
    assert status == 1
    assert "Expectation: expected xid_48, disk_full: met" in out
    assert "Healthy baseline: fault detected: disk_full: NOT MET" in out


@pytest.mark.parametrize("columns", [None, 48, 72])
@pytest.mark.parametrize(
    "args",
    [
        pytest.param([], id="overview"),
        pytest.param(["--list"], id="list"),
        pytest.param(["overheat"], id="named"),
        pytest.param(
            [
                "--fault",
                '{"params": {"xid_codes": [79], "gpu_name": "NVIDIA-H100-' + "X" * 80 + '"}}',
            ],
            id="long-name",
        ),
    ],
)
def test_lines_fit_the_terminal_width(args, columns):
    done = run_demo(*args, columns=columns)

    assert done.returncode == 0, done.stderr
    width = columns or 100  # not a terminal and no COLUMNS: 100
    too_long = [line for line in done.stdout.splitlines() if len(line) > width]
    assert not too_long, too_long


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["no-such-fault"], "unknown fault 'no-such-fault'", id="unknown-fault"),
        pytest.param(["xid-79", "--fault", "{}"], "not both", id="name-and-fault"),
        pytest.param(["--json", "{}"], "--json is now --fault", id="old-option-name"),
        pytest.param(["--list", "xid-79"], "--list takes no fault", id="list-and-fault"),
        pytest.param(["--format", "yaml"], "invalid choice: 'yaml'", id="unknown-format"),
        pytest.param(["--fault", "{bad"], "not valid JSON", id="malformed-json"),
        pytest.param(["--fault", "[" * 100_000], "cannot be read", id="json-nested-too-deep"),
        pytest.param(
            ["--fault", '{"params": {"gpu_count": 1' + "0" * 5000 + "}}"],
            "cannot be read: Exceeds the limit",
            id="json-integer-too-long",
        ),
        pytest.param(["--fault", "[1]"], "expected an object", id="json-not-an-object"),
        pytest.param(["--fault", '{"parms": {}}'], "unknown key 'parms'", id="json-unknown-key"),
        pytest.param(
            ["--fault", '{"params": [1]}'], "'params' must be an object", id="json-params"
        ),
        pytest.param(["--fault", '{"expect": "xid_79"}'], "'expect' must be a list", id="expect"),
        pytest.param(
            ["--fault", '{"params": {"gpu_cnt": 1}}'], "unknown parameter 'gpu_cnt'", id="json-typo"
        ),
        pytest.param(
            ["--fault", '{"overlay": {"gpu_gone": true}}'],
            "unknown telemetry field 'gpu_gone'",
            id="json-overlay-typo",
        ),
        pytest.param(
            ["--fault", '{"params": {"gpu_count": "many"}}'],
            "refused the fault: ValueError",
            id="gpu-count-not-a-number",
        ),
        pytest.param(
            ["--fault", '{"params": {"gpu_name": 5}}'],
            "refused the fault: TypeError: Argument 'gpu_name' has incorrect type",
            id="gpu-name-not-text",
        ),
        pytest.param(
            ["--fault", '{"params": {"disk_free_pct": "low"}}'],
            "refused the fault: TypeError",
            id="disk-figure-not-a-number",
        ),
        pytest.param(
            ["--fault", '{"params": {"gpu_count": Infinity}}'],
            "refused the fault: OverflowError",
            id="gpu-count-infinite",
        ),
        # Each of these would need gigabytes or terabytes; the demo refuses them unbuilt.
        pytest.param(
            ["--fault", '{"params": {"gpu_count": 100000000000}}'],
            "make 100000000000 GPUs; the demo lists at most 1024",
            id="gpu-count-1e11",
        ),
        pytest.param(
            ["--fault", '{"params": {"gpu_count": 100000000}}'],
            "make 100000000 GPUs; the demo lists at most 1024",
            id="gpu-count-1e8",
        ),
        pytest.param(
            ["--fault", '{"params": {"gpu_count": "4", "gpu_count_delta": 1e300}}'],
            "make more than 10^15 GPUs",
            id="gpu-count-delta-huge",
        ),
        pytest.param(
            ["--fault", '{"overlay": {"temperature_c": 1' + "0" * 400 + "}}"],
            "the detection path failed on this fault: OverflowError",
            id="overlay-beyond-float",
        ),
    ],
)
def test_bad_input_is_an_error_exit(args, message):
    done = run_demo(*args)

    assert done.returncode == 2
    assert done.stdout == ""
    assert "demo.py: error: " in done.stderr
    assert message in done.stderr
    assert "Traceback" not in done.stderr


@pytest.fixture
def fault_files(tmp_path):
    """Files that --fault @FILE must refuse, by the name a test case gives them."""
    (tmp_path / "not-utf8.json").write_bytes(b'{"params": {"gpu_name": "\xff"}}')
    (tmp_path / "too-long.json").write_bytes(b"{" + b" " * (1 << 20) + b"}")
    (tmp_path / "bad.json").write_text('{"parms": {}}')
    (tmp_path / "a-directory").mkdir()
    return tmp_path


@pytest.mark.parametrize(
    ("value", "message"),
    [
        pytest.param("@", "--fault @: name a file after the @", id="nothing-after-at"),
        pytest.param("@missing.json", "cannot read it: No such file or directory", id="missing"),
        pytest.param("@a-directory", "cannot read it: Is a directory", id="directory"),
        pytest.param("@not-utf8.json", "not UTF-8 text", id="not-utf8"),
        pytest.param("@too-long.json", "longer than 1048576 bytes", id="too-long"),
        pytest.param("@bad.json", "unknown key 'parms'", id="bad-content"),
    ],
)
def test_a_fault_file_that_cannot_be_used_is_an_error_exit(fault_files, value, message):
    done = run_demo("--fault", value, cwd=fault_files)

    assert done.returncode == 2
    assert done.stdout == ""
    # Every message names the option and the file as given, so that a script's log says which.
    assert f"demo.py: error: --fault {value}: " in done.stderr
    assert message in done.stderr
    assert "Traceback" not in done.stderr


def test_gpu_count_as_text_and_at_the_bound_is_accepted():
    done = run_demo("--fault", '{"params": {"gpu_count": "1024"}}', "--format", "json")

    assert done.returncode == 0, done.stderr
    (fault,) = json.loads(done.stdout)["faults"]
    assert fault["detected"] == ["gpu_unexpected"]


def test_missing_extension_is_an_error_exit_without_a_verdict():
    done = run_demo(python_flags=["-S"])  # no site-packages: the extension is not found

    assert done.returncode == 2
    assert done.stdout == ""
    assert "demo.py: error: cannot load the extension" in done.stderr
