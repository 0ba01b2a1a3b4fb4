"""bench/run.py's command line: a bad argument is a usage error (exit 2, no traceback), a report
file appears only at the end of a run and whole, and what the reports hold reads back, pyperf's
file through pyperf itself. Nothing here is a measurement: the one run is a tiny sample, and no
time is compared with anything. Then bench/instructions.py's: its usage errors, and one case
counted in the installed build against itself, which must give the same count."""

from __future__ import annotations

import datetime
import importlib.util
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import time

import pyperf
import pytest
from support import BENCH, HOST, KeysMapping, build_text, pure

from quorvane.injection import synthetic

RUN = BENCH / "run.py"
INSTRUCTIONS = BENCH / "instructions.py"
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
TINY_RUN = ["--filter", r"^(xid\.none\.pos|fs\.pos)$", "--repeats", "3", "--sample-ms", "0.2"]
TINY_KEYS = ["xid.none.pos", "fs.pos"]  # in the case table's order


@pytest.fixture(scope="module")
def floor_dir(tmp_path_factory):
    """A directory that holds the floor extension, compiled straight from its one C file: the
    harness needs it to load (make bench installs it with scikit-build-core instead)."""
    out = tmp_path_factory.mktemp("floor")
    target = out / f"synthetic_floor{sysconfig.get_config_var('EXT_SUFFIX')}"
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    include = sysconfig.get_paths()["include"]
    source = BENCH / "floor" / "synthetic_floor.c"
    # The compiler runs without the sanitizer runtime that a sanitized suite preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    command = [*compiler, "-shared", "-fPIC", "-O1", f"-I{include}", str(source), "-o", str(target)]
    subprocess.run(command, check=True, capture_output=True, env=env)
    return out


@pytest.fixture
def run_bench(floor_dir, tmp_path):
    """bench/run.py with the floor on its path, in an empty directory of its own (tmp_path)."""

    def run(*args):
        path = [str(floor_dir), str(HOST), os.environ.get("PYTHONPATH", "")]
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, path))}
        return subprocess.run(
            [sys.executable, str(RUN), *args],
            capture_output=True,
            text=True,
            check=False,
            env=env,
            cwd=tmp_path,
            timeout=120,  # a refused argument that slips through starts a real run instead
        )

    return run


def assert_usage_error(done, message, prog="bench/run.py"):
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stdout == ""
    assert done.stderr.startswith(f"usage: {prog} ")
    assert f"{prog}: error: {message}" in done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["--repeats", "0"], "argument --repeats: must be 1 or more, not 0", id="r0"),
        pytest.param(
            ["--repeats", "-2"], "argument --repeats: must be 1 or more, not -2", id="r-2"
        ),
        pytest.param(["--repeats", "1.5"], "argument --repeats: not a whole number", id="r1.5"),
        pytest.param(["--sample-ms", "0"], "argument --sample-ms: must be a positive", id="ms0"),
        pytest.param(["--sample-ms", "-5"], "argument --sample-ms: must be a positive", id="ms-5"),
        pytest.param(["--sample-ms", "nan"], "argument --sample-ms: must be a positive", id="nan"),
        pytest.param(["--sample-ms", "inf"], "argument --sample-ms: must be a positive", id="inf"),
        pytest.param(
            ["--sample-ms", "1e-6"],
            "argument --sample-ms: must be at least 0.01 ms",
            id="ms-too-short",
        ),
        pytest.param(["--sample-ms", "5ms"], "argument --sample-ms: not a number", id="ms-unit"),
        pytest.param(
            ["--sample-ms", "1e9"],
            "argument --sample-ms: must be at most 10000 ms, not 1e9",
            id="ms-too-long",
        ),
        pytest.param(
            ["--repeats", "99999999999999999999"],
            "argument --repeats: must be at most 1000, not 99999999999999999999",
            id="r-too-many",
        ),
        pytest.param(
            ["--filter", "("],
            "argument --filter: not a valid regular expression: missing )",
            id="filter-invalid",
        ),
        pytest.param(
            ["--filter", "no-such-case"], "--filter 'no-such-case' matches no case", id="no-match"
        ),
        pytest.param(
            ["--list", "--filter", "no-such-case"],
            "--filter 'no-such-case' matches no case",
            id="list-no-match",
        ),
        pytest.param(["--json", "."], "--json .: is a directory", id="json-directory"),
        pytest.param(
            ["--pyperf", "missing/p.json"],
            "--pyperf missing/p.json: there is no directory",
            id="pyperf-nowhere",
        ),
        pytest.param(
            ["--json", "r.json", "--pyperf", "./r.json"],
            "--json and --pyperf name the same file",
            id="same-file",
        ),
    ],
)
def test_a_bad_argument_is_a_usage_error_and_writes_nothing(run_bench, tmp_path, args, message):
    # Every case but one would write a report if it ran: none may be left behind, not even empty.
    if "--json" not in args:
        args = [*args, "--json", "report.json"]

    done = run_bench(*args)

    assert_usage_error(done, message)
    assert list(tmp_path.iterdir()) == []


def test_a_refused_run_leaves_the_last_report_as_it_was(run_bench, tmp_path):
    last = tmp_path / "report.json"
    last.write_text('{"format": 2, "rows": ["from last night"]}\n')

    done = run_bench("--filter", "inventroy", "--json", "report.json")

    assert_usage_error(done, "--filter 'inventroy' matches no case")
    assert last.read_text() == '{"format": 2, "rows": ["from last night"]}\n'
    assert [p.name for p in tmp_path.iterdir()] == ["report.json"]


def listed(stdout):
    """--list's lines as (key, label)."""
    return [tuple(line.split(None, 1)) for line in stdout.splitlines()]


@pytest.mark.parametrize(
    ("pattern", "chosen"),
    [
        pytest.param(r"^fs\.", lambda key, label: key.startswith("fs."), id="by-key"),
        pytest.param("by keyword", lambda key, label: "by keyword" in label, id="by-label"),
        pytest.param(r"10\^6", lambda key, label: "10^6" in label, id="by-label-escaped"),
    ],
)
def test_list_names_the_cases_without_timing_or_writing(run_bench, tmp_path, pattern, chosen):
    everything = run_bench("--list")
    some = run_bench("--list", "--filter", pattern, "--json", "r.json")

    assert (everything.returncode, some.returncode) == (0, 0), some.stderr
    cases = listed(everything.stdout)
    keys = [key for key, _ in cases]
    assert len(keys) == len(set(keys)) and {"inv.rows.100000", "fs.pos", "overlay.8"} <= set(keys)
    assert listed(some.stdout) == [(k, label) for k, label in cases if chosen(k, label)] != []
    assert list(tmp_path.iterdir()) == []


def test_a_tiny_run_writes_both_reports_and_they_agree(run_bench, tmp_path):
    started = datetime.datetime.now().isoformat(" ", timespec="seconds")
    done = run_bench(*TINY_RUN, "--json", "report.json", "--pyperf", "samples.json")
    finished = datetime.datetime.now().isoformat(" ", timespec="seconds")

    assert done.returncode == 0, done.stderr
    # Both whole, nothing else left beside them, with the mode that open() would have given.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report.json", "samples.json"]
    umask = os.umask(0)
    os.umask(umask)
    assert {p.stat().st_mode & 0o777 for p in tmp_path.iterdir()} == {0o666 & ~umask}
    header = next(line for line in done.stdout.splitlines() if line.startswith("target "))
    assert header.split() == ["target", "measured", "goal", "result"]

    report = json.loads((tmp_path / "report.json").read_text())
    assert report["format"] == 3
    assert (report["run"]["repeats"], report["run"]["sample_ms"]) == (3, 0.2)
    assert report["run"]["filter"] == TINY_RUN[1]
    # The machine as pyperf describes it, collected once for the run.
    assert {"cpu_count", "python_version", "timer", "load_avg_1min"} <= set(
        report["run"]["metadata"]
    )
    rows = {row["key"]: row for row in report["rows"]}
    assert list(rows) == TINY_KEYS
    # A time is printed only when measured: never one below zero, whatever the machine's load
    # made of the samples (the unmeasured path itself is tested with scripted samples below).
    assert not re.search(r"-\d[\d.]* (ns|us|ms|s)\b", done.stdout), done.stdout
    for label, key in (
        ("dmesg_xid(None) by position", "xid.none.pos"),
        ("filesystem_json by position", "fs.pos"),
    ):
        line = next(line for line in done.stdout.splitlines() if line.startswith(label))
        missing = (
            {"n/a (unmeasured)"} if {"native", "floor"} & set(rows[key]["unmeasured"]) else set()
        )
        assert line.split("x  ")[-1].strip() in {"met", "MISSED", *missing}, line

    suite = pyperf.BenchmarkSuite.load(str(tmp_path / "samples.json"))
    impls = ("native", "pure", "floor", "loop")
    assert sorted(suite.get_benchmark_names()) == sorted(
        f"{k}/{i}" for k in TINY_KEYS for i in impls
    )
    for key, row in rows.items():
        series = {i: suite.get_benchmark(f"{key}/{i}") for i in impls}
        assert all(len(b.get_values()) == 3 and b.get_loops() >= 1 for b in series.values())
        assert all(b.get_unit() == "second" for b in series.values())
        # The JSON's figures are pyperf's medians and MADs of these very samples, the loop's
        # median taken off each time.
        loop = series["loop"].median() * 1e9
        assert row["loop_overhead_ns"] == pytest.approx(loop)
        assert 1 <= row["attempts"] <= 3
        for impl in ("native", "pure", "floor"):
            net = series[impl].median() * 1e9 - loop
            if impl in row["unmeasured"]:  # the machine was too busy to tell it from the loop
                assert row[f"{impl}_ns"] is None and row["attempts"] == 3
            else:
                assert row[f"{impl}_ns"] == pytest.approx(net) and net > 0
            assert row[f"{impl}_mad_ns"] == pytest.approx(series[impl].median_abs_dev() * 1e9)
        if not {"native", "floor"} & set(row["unmeasured"]):
            assert row["native_over_floor"] == pytest.approx(row["native_ns"] / row["floor_ns"])
        # Each series is dated by its own case, within the run, and lasts its share of it.
        for b in series.values():
            (run,) = b.get_runs()
            assert started <= run.get_metadata()["date"][:19] <= finished
            assert run.get_metadata()["duration"] > 0
            assert run.get_metadata()["bench_repeats"] == 3
    dates = [
        suite.get_benchmark(f"{key}/{impl}").get_runs()[0].get_metadata()["date"]
        for key in TINY_KEYS
        for impl in impls
    ]
    # In the order the cases ran, each later than the machine's description at the start.
    assert report["run"]["metadata"]["date"] < dates[0] == dates[3] < dates[4] == dates[7]

    # pyperf's own commands take the file as one of theirs.
    stats = subprocess.run(
        [sys.executable, "-m", "pyperf", "stats", "samples.json"],
        capture_output=True,
        text=True,
        check=False,
        cwd=tmp_path,
    )
    assert stats.returncode == 0, stats.stderr
    assert "fs.pos/native" in stats.stdout and "Median +- MAD" in stats.stdout


@pytest.fixture
def no_floor(tmp_path_factory):
    """A PYTHONPATH entry under which `import synthetic_floor` fails, as it does before make bench
    has installed it, even in a venv where it is installed."""
    out = tmp_path_factory.mktemp("nofloor")
    (out / "synthetic_floor.py").write_text('raise ImportError("not installed")\n')
    return out


@pytest.mark.parametrize(
    ("with_host", "args", "status", "message"),
    [
        pytest.param(False, ["--help"], 0, None, id="help-without-host"),
        pytest.param(True, ["--help"], 0, None, id="help-without-floor"),
        pytest.param(True, ["--list", "--filter", r"^fs\.pos$"], 0, None, id="list-without-floor"),
        pytest.param(
            False, ["--repeats", "0"], 2, "argument --repeats: must be 1 or more", id="usage"
        ),
        pytest.param(
            False, ["--quick"], 3, "cannot import quorvane.provision (No module", id="run-no-host"
        ),
        pytest.param(
            True,
            ["--quick"],
            3,
            "the floor extension `synthetic_floor` is not installed",
            id="run-no-floor",
        ),
    ],
)
def test_what_needs_nothing_installed_runs_without_it(
    no_floor, tmp_path, with_host, args, status, message
):
    # Without the host's packages pure.py cannot be imported either: only the standard library is.
    path = [str(no_floor), *([str(HOST)] if with_host else [])]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path)}
    done = subprocess.run(
        [sys.executable, str(RUN), *args, "--json", "r.json"],
        capture_output=True,
        text=True,
        check=False,
        env=env,
        cwd=tmp_path,
        timeout=120,
    )

    assert done.returncode == status, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    if "--help" in args:
        assert done.stdout.startswith("usage: bench/run.py ") and "exit status:" in done.stdout
        assert done.stderr == ""
    elif "--list" in args:
        assert listed(done.stdout) == [("fs.pos", "filesystem_json 600.0, 70.0, by position")]
    elif status == 2:
        assert_usage_error(done, message)
    else:
        assert done.stdout == "" and message in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_ctrl_c_ends_the_run_with_130_and_no_traceback(floor_dir, tmp_path):
    """SIGINT as the terminal sends it, once the harness is past its imports (the floor is in its
    memory map) and timing samples long enough that the run is still going, whatever the load."""
    path = [str(floor_dir), str(HOST), os.environ.get("PYTHONPATH", "")]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, path))}
    command = [sys.executable, str(RUN), "--filter", r"^fs\.pos$", "--sample-ms", "10000"]
    with subprocess.Popen(
        [*command, "--json", "r.json"],
        env=env,
        cwd=tmp_path,
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as child:
        try:
            deadline = time.monotonic() + 120
            maps = f"/proc/{child.pid}/maps"
            while True:
                assert child.poll() is None and time.monotonic() < deadline, "never got going"
                with open(maps) as mapped:
                    if "synthetic_floor" in mapped.read():
                        break
                time.sleep(0.01)
            child.send_signal(signal.SIGINT)
            stdout, stderr = child.communicate(timeout=120)
        finally:
            child.kill()

    assert child.returncode == 130, stderr
    assert (stdout, stderr) == ("", "bench/run.py: interrupted\n")
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def bench_run(floor_dir, monkeypatch):
    """bench/run.py as a module of this process, with the floor compiled for it."""

    def load(name, path):
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        monkeypatch.setitem(sys.modules, name, module)  # dataclasses look their module up
        spec.loader.exec_module(module)
        return module

    run = load("bench_run", RUN)
    (floor_file,) = floor_dir.iterdir()
    monkeypatch.setattr(run, "synthetic_floor", load("synthetic_floor", floor_file))
    return run


LOOPS = 1000


def scripted(per_call, repeats):
    """A sampler for measure(): the statement of implementation `name` takes per_call[name][a]
    ns a call in attempt a (the last entry holds for later attempts), a number or one per
    repeat. Statements are told apart by the order measure() asks for them."""
    order = ["native", "pure", "floor", "loop"]
    seen = []

    def sampler(impl):
        name = order[len(seen)]
        seen.append(name)
        taken = []

        def timed(n):
            attempt, r = divmod(len(taken), repeats)
            value = per_call[name][min(attempt, len(per_call[name]) - 1)]
            taken.append(n)
            return round(n * (value[r] if isinstance(value, tuple) else value))

        return timed

    return sampler


@pytest.mark.parametrize(
    ("native", "resolution", "attempts", "expected"),
    [
        pytest.param([30.0], 0.0, 1, 20.0, id="measured"),
        pytest.param([10.0], 0.0, 3, None, id="equal-to-the-loop"),
        pytest.param([1.2], 0.0, 3, None, id="below-the-loop"),
        pytest.param([4.0, 12.0], 0.0, 2, 2.0, id="second-attempt"),
        pytest.param([4.0, 9.0, 25.0], 0.0, 3, 15.0, id="third-attempt"),
        pytest.param([4.0, 9.0, 9.5, 25.0], 0.0, 3, None, id="no-fourth-attempt"),
        # The spread of the native samples (MAD 10 ns) is wider than their 5 ns above the loop.
        pytest.param([(5.0, 15.0, 25.0)], 0.0, 3, None, id="within-the-spread"),
        pytest.param([(13.0, 15.0, 17.0)], 0.0, 1, 5.0, id="beyond-the-spread"),
        # 2 ns above the loop, with the clock's resolution per sample of 1000 calls of each.
        pytest.param([12.0], 500.0, 1, 2.0, id="above-the-resolution"),
        pytest.param([12.0], 2000.0, 3, None, id="within-the-resolution"),
    ],
)
def test_a_time_not_told_from_the_empty_loop_is_sampled_again_then_unmeasured(
    bench_run, monkeypatch, native, resolution, attempts, expected
):
    (case,) = [c for c in bench_run.build_cases(quick=True) if c.key == "xid.none.pos"]
    monkeypatch.setattr(bench_run, "_calibrate", lambda timed, target_ns: (LOOPS, []))
    per_call = {"native": native, "pure": [250.0], "floor": [18.0], "loop": [10.0]}

    bench_run.measure(case, 3, 5e6, {}, sampler=scripted(per_call, 3), resolution_ns=resolution)

    assert case.attempts == attempts
    if expected is None:
        assert case.times["native"] is None and case.unmeasured == ["native"]
    else:
        assert case.times["native"] == pytest.approx(expected) and case.unmeasured == []
    assert case.times["pure"] == pytest.approx(240.0) and case.times["floor"] == pytest.approx(8.0)
    # Every series holds the repeats' number of values whatever the attempts, the last
    # attempt's (pyperf's compare_to pairs values); the earlier attempts are its warmups.
    for series in case.runs.values():
        (run,) = series.get_runs()
        assert len(run.values) == 3 and len(run.warmups or ()) == 3 * (attempts - 1)
        assert all(loops == LOOPS for loops, _ in run.warmups or ())
    last = native[min(attempts, len(native)) - 1]
    assert case.runs["native"].get_values() == tuple(
        pytest.approx(v / 1e9) for v in (last if isinstance(last, tuple) else (last,) * 3)
    )


def test_an_unmeasured_time_is_reported_as_such_never_as_a_time(
    bench_run, monkeypatch, tmp_path, capsys
):
    """The whole report of a run in which dmesg_xid(None)'s native calls are no slower than the
    empty loop: the table, the note under it, the target and the JSON say unmeasured."""
    monkeypatch.setattr(bench_run, "_calibrate", lambda timed, target_ns: (LOOPS, []))
    per_call = {"native": [9.0], "pure": [250.0], "floor": [18.0], "loop": [10.0]}
    sampler = scripted(per_call, 3)  # the one case's four statements

    report = tmp_path / "r.json"
    bench_run.main(
        ["--filter", r"^xid\.none\.pos$", "--repeats", "3", "--json", str(report)], sampler=sampler
    )

    out = capsys.readouterr().out
    row = next(line for line in out.splitlines() if line.startswith("dmesg_xid  "))
    assert row.split()[4:8] == ["unmeasured", "240.0", "ns", "-"], row
    assert "  dmesg_xid None, by position: native\n" in out
    target = next(line for line in out.splitlines() if line.startswith("dmesg_xid(None) by pos"))
    assert target.split()[-3:] == ["1.2x", "n/a", "(unmeasured)"], target
    # A target whose case was left out by --filter is still "not run".
    assert "n/a (not run)" in next(
        line for line in out.splitlines() if line.startswith("filesystem_json by pos")
    )
    document = json.loads(report.read_text())
    (json_row,) = document["rows"]
    assert (json_row["native_ns"], json_row["unmeasured"], json_row["attempts"]) == (
        None,
        ["native"],
        3,
    )
    assert (json_row["pure_ns"], json_row["pure_over_native"]) == (pytest.approx(240.0), None)
    entry = next(t for t in document["targets"] if t["label"].startswith("dmesg_xid(None) by pos"))
    assert (entry["measured"], entry["met"], entry["missing"]) == (None, None, "unmeasured")


# --- bench/pure.py -----------------------------------------------------------------------------


class Colliding:
    """A key whose hash is every other one's, and whose comparison, once armed, raises: a dict
    that re-inserts two of them compares them, a copy of the dict's table does not."""

    armed = False

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return 1234

    def __eq__(self, other):
        if Colliding.armed:
            raise LookupError("keys compared")
        return self is other


@pytest.fixture
def baseline_with_a_hole(monkeypatch):
    """HEALTHY's items, two colliding keys and a deleted entry: dict() of it compares the two
    keys (and raises), dict.copy() takes the table over as it is."""
    healthy = dict(synthetic.HEALTHY)
    healthy[Colliding("a")] = 1
    healthy[Colliding("b")] = 2
    healthy["deleted"] = 0
    del healthy["deleted"]
    monkeypatch.setattr(Colliding, "armed", True)
    return healthy


@pytest.mark.parametrize(
    "command",
    [
        pytest.param("x --query-gpu=index,name,temperature.gpu", id="inventory"),
        pytest.param("dmesg | grep 'NVRM: Xid'", id="xid"),
        pytest.param("x disk_free_pct", id="filesystem"),
        pytest.param("uptime", id="other"),
    ],
)
def test_pure_respond_copies_an_exact_healthy_dict_as_the_module_does(
    baseline_with_a_hole, monkeypatch, command
):
    with pytest.raises(LookupError, match="keys compared"):
        dict(baseline_with_a_hole)  # what pure.py did, and what the module never does
    monkeypatch.setattr(synthetic, "HEALTHY", baseline_with_a_hole)
    monkeypatch.setattr(pure, "HEALTHY", baseline_with_a_hole)
    params = {"xid_codes": (79,), "gpu_count": 2}

    native = synthetic.respond(command, params)
    mine = pure.respond(command, params)

    assert (None if mine is None else mine.stdout) == (None if native is None else native.stdout)
    # In the baseline's order, each value replaced in its place (lists compare keys by identity).
    expected = [
        (k, params.get(k, v) if isinstance(k, str) else v) for k, v in baseline_with_a_hole.items()
    ]
    assert list(pure.effective_parameters(params).items()) == expected


@pytest.mark.parametrize(
    ("healthy", "error"),
    [
        pytest.param(None, "argument after \\*\\* must be a mapping, not NoneType", id="none"),
        pytest.param(KeysMapping({"gpu_name": 1}), "gpu_count", id="mapping-without-gpu-count"),
        pytest.param(42, "'int' object is not iterable", id="not-a-mapping"),
    ],
)
def test_pure_respond_builds_other_baselines_as_the_module_does(monkeypatch, healthy, error):
    monkeypatch.setattr(synthetic, "HEALTHY", healthy)
    monkeypatch.setattr(pure, "HEALTHY", healthy)
    for respond in (synthetic.respond, pure.respond):
        with pytest.raises((TypeError, KeyError), match=error) as raised:
            respond("x --query-gpu=index,name,temperature.gpu", {})
        assert raised.type is (KeyError if "gpu_count" in error else TypeError)


# --- bench/instructions.py ---------------------------------------------------------------------


@pytest.fixture
def run_instructions(tmp_path):
    """bench/instructions.py in an empty directory of its own (tmp_path); ``path`` replaces
    PATH, where it looks for valgrind and setarch."""

    def run(*args, path=None):
        env = {**os.environ, "PYTHONPATH": str(HOST)}
        if path is not None:
            env["PATH"] = str(path)
        return subprocess.run(
            [sys.executable, str(INSTRUCTIONS), *args],
            capture_output=True,
            text=True,
            check=False,
            env=env,
            cwd=tmp_path,
            timeout=300,
        )

    return run


def executable(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


@pytest.fixture
def tool_dirs(tmp_path_factory):
    """PATH directories: stand-ins for both tools (none of them is run before the arguments are
    checked), for valgrind only, and an empty one."""
    dirs = {name: tmp_path_factory.mktemp(name) for name in ("both", "valgrind", "none")}
    for name, tools in (("both", ["valgrind", "setarch"]), ("valgrind", ["valgrind"])):
        for tool in tools:
            executable(dirs[name] / tool, "#!/bin/sh\nexit 1\n")
    return dirs


@pytest.fixture
def broken_python(tmp_path_factory):
    """An interpreter that cannot import the extension, as one without it installed fails."""
    return executable(
        tmp_path_factory.mktemp("broken") / "python",
        "#!/bin/sh\necho \"ModuleNotFoundError: No module named 'quorvane.injection.synthetic'\" >&2\n"
        "exit 1\n",
    )


@pytest.mark.parametrize(
    ("args", "tools", "message"),
    [
        pytest.param(
            [], "both", "the following arguments are required: --against", id="no-against"
        ),
        pytest.param(
            ["--against", "no-such-python"],
            "both",
            "argument --against: no-such-python: no such interpreter",
            id="against-missing",
        ),
        pytest.param(
            ["--against", "{broken}"],
            "both",
            "--against {broken}: cannot import quorvane.injection.synthetic:"
            " ModuleNotFoundError: No module named 'quorvane.injection.synthetic'",
            id="against-without-the-module",
        ),
        pytest.param(
            ["--against", "{python}", "--filter", "("],
            "both",
            "argument --filter: not a valid regular expression: missing )",
            id="filter-invalid",
        ),
        pytest.param(
            ["--against", "{python}", "--filter", "no-such-case"],
            "both",
            "--filter 'no-such-case' matches no case",
            id="filter-no-match",
        ),
        pytest.param(
            ["--against", "{python}", "--filter", r"^inv\.rows\.1000000$"],
            "both",
            r"--filter '^inv\\.rows\\.1000000$' matches no case",
            id="million-rows-only-with-full",
        ),
        pytest.param(
            ["--against", "{python}", "--jobs", "0"],
            "both",
            "argument --jobs: must be 1 or more, not 0",
            id="jobs-0",
        ),
        pytest.param(
            ["--against", "{python}", "--json", "."],
            "both",
            "--json .: is a directory",
            id="json-dir",
        ),
        pytest.param(
            ["--against", "{python}"], "none", "valgrind not found on PATH", id="no-valgrind"
        ),
        pytest.param(
            ["--against", "{python}"], "valgrind", "setarch not found on PATH", id="no-setarch"
        ),
    ],
)
def test_instructions_refuses_a_bad_argument_and_writes_nothing(
    run_instructions, tmp_path, tool_dirs, broken_python, args, tools, message
):
    names = {"python": sys.executable, "broken": str(broken_python)}
    args = [arg.format(**names) for arg in args]
    if "--json" not in args:
        args = [*args, "--json", "counts.json"]

    done = run_instructions(*args, path=tool_dirs[tools])

    assert_usage_error(done, message.format(**names), prog="bench/instructions.py")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.slow  # a few valgrind runs of the interpreter, and never under a sanitizer
@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's runtime cannot run under valgrind")
def test_instructions_counts_the_same_build_the_same(run_instructions, tmp_path):
    done = run_instructions(
        "--against", sys.executable, "--filter", r"^xid\.none\.pos$", "--json", "counts.json"
    )

    assert done.returncode == 0, done.stderr
    assert [p.name for p in tmp_path.iterdir()] == ["counts.json"]
    report = json.loads((tmp_path / "counts.json").read_text())
    build = {
        "python": sys.executable,
        "module": synthetic.__file__,
        "build": build_text(synthetic.__file__),
    }
    assert (report["run"]["this"], report["run"]["other"]) == (build, build)
    (row,) = report["rows"]
    assert (row["key"], row["label"]) == ("xid.none.pos", "dmesg_xid None, by position")
    # A cheap call: the run makes the most calls it ever makes, and they count for something.
    none, some = row["this_collected"]
    assert row["calls"] == report["run"]["max_calls"] == 5000
    assert 0 < none < some and row["this"] == (some - none) / 5000
    # The same binary, inputs and environment: the same totals, to the instruction.
    assert row["other_collected"] == row["this_collected"]
    assert (row["other"], row["other_over_this"]) == (row["this"], 1.0)
    printed = next(line for line in done.stdout.splitlines() if line.startswith("xid.none.pos "))
    assert printed.split()[-4:] == ["5000", f"{row['this']:,.1f}", f"{row['this']:,.1f}", "1.000"]
