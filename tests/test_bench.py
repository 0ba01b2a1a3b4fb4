"""bench/run.py's command line: a bad argument is a usage error (exit 2, no traceback), a report
file appears only at the end of a run and whole, and what the reports hold reads back, pyperf's
file through pyperf itself. Nothing here is a measurement: the one run is a tiny sample, and no
time is compared with anything. Then bench/instructions.py's: its usage errors, and one case
counted in the installed build against itself, which must give the same count."""

from __future__ import annotations

import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pyperf
import pytest
from support import BENCH, HOST, build_text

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
    done = run_bench(*TINY_RUN, "--json", "report.json", "--pyperf", "samples.json")

    assert done.returncode == 0, done.stderr
    # Both whole, nothing else left beside them, with the mode that open() would have given.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report.json", "samples.json"]
    umask = os.umask(0)
    os.umask(umask)
    assert {p.stat().st_mode & 0o777 for p in tmp_path.iterdir()} == {0o666 & ~umask}
    header = next(line for line in done.stdout.splitlines() if line.startswith("target "))
    assert header.split() == ["target", "measured", "goal", "result"]

    report = json.loads((tmp_path / "report.json").read_text())
    assert report["format"] == 2
    assert (report["run"]["repeats"], report["run"]["sample_ms"]) == (3, 0.2)
    assert report["run"]["filter"] == TINY_RUN[1]
    # The machine as pyperf describes it, collected once for the run.
    assert {"cpu_count", "python_version", "timer", "load_avg_1min"} <= set(
        report["run"]["metadata"]
    )
    rows = {row["key"]: row for row in report["rows"]}
    assert list(rows) == TINY_KEYS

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
        for impl in ("native", "pure", "floor"):
            assert row[f"{impl}_ns"] == pytest.approx(series[impl].median() * 1e9 - loop)
            assert row[f"{impl}_mad_ns"] == pytest.approx(series[impl].median_abs_dev() * 1e9)
        assert row["native_over_floor"] == pytest.approx(row["native_ns"] / row["floor_ns"])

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
