"""Instructions per call of two builds of quorvane.injection.synthetic, counted by callgrind.

Compares the build that this interpreter imports ("this") with the one that ``--against``'s
interpreter imports ("other"), case by case over bench/run.py's table (the 10^6-row cases only
with ``--full``). Each case runs in a process of its own under ``valgrind --tool=callgrind``,
with the hash seed fixed and ASLR off, once with no counted calls and once with N: the
difference over N is the instructions of one call (and one step of the loop that makes it). The
counts repeat exactly for the same binary, inputs and environment, so two builds can be
compared on a loaded machine, where wall-clock ratios move by several percent from run to run.
Both interpreters run from the same path (their venvs through one link, in turn), as the path
alone moves the counts.
Instructions are not time: cache misses, branch mispredictions and stalls are not counted.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import TextIO

BENCH = Path(__file__).resolve().parent
HOST = BENCH.parent / "host"
CHILD = BENCH / "instructions_child.py"
if str(HOST) not in sys.path:
    sys.path.insert(0, str(HOST))  # run.py imports the host's CommandResult

import run  # noqa: E402  (needs the host stand-in on the path)

# N per case: enough calls that one run counts about CALL_BUDGET instructions in them (judged
# from one call), at most MAX_CALLS, at least one.
CALL_BUDGET = 50_000_000
MAX_CALLS = 5_000
VALGRIND = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
COLLECTED = re.compile(r"^==\d+== Collected : (\d+)$", re.MULTILINE)


def child_env() -> dict[str, str]:
    """The counted processes' environment: the caller's, without any PYTHON* variable but the
    host's path and a fixed hash seed (str and bytes hashes steer dict and set probing)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(PYTHONPATH=str(HOST), PYTHONHASHSEED="0")
    return env


@dataclass
class Build:
    name: str  # "this" or "other"
    python: str
    module: str = ""  # the extension's file, as the counted processes import it
    text: str | None = None  # its .quorvane.build section; None when readelf cannot give it
    venv: str | None = None  # the venv the interpreter belongs to, if it is one's
    counted: str = ""  # the interpreter's path in the counted processes

    def describe(self) -> dict[str, str | None]:
        return {"python": self.python, "module": self.module, "build": self.text}


def build_text(path: str) -> str | None:
    """The build description kept in the extension's .quorvane.build section."""
    try:
        out = subprocess.run(
            ["readelf", "-W", "-p", ".quorvane.build", path],
            capture_output=True,
            text=True,
            check=False,
        ).stdout
    except OSError:
        return None
    texts = [
        line.split("]", 1)[1].strip() for line in out.splitlines() if line.strip().startswith("[")
    ]
    return texts[0] if len(texts) == 1 else None


def probe(parser: argparse.ArgumentParser, build: Build, option: str) -> None:
    """Which extension the interpreter loads, in the counted processes' environment. The run
    also leaves behind the bytecode caches they will read, so that none is written while one
    of them is counted."""
    done = subprocess.run(
        [build.python, str(CHILD), "--where"],
        capture_output=True,
        text=True,
        check=False,
        env=child_env(),
        timeout=120,
    )
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        parser.error(f"{option} {build.python}: cannot import quorvane.injection.synthetic: {last}")
    where = json.loads(done.stdout)
    build.module = where["module"]
    build.text = build_text(build.module)
    prefix = where["prefix"]
    if prefix != where["base_prefix"] and os.path.commonpath([build.python, prefix]) == prefix:
        build.venv = prefix


class CountFailed(Exception):
    pass


@dataclass
class Counting:
    """Runs the counted processes, at most ``jobs`` at a time, one build after the other, each
    from the same path: its venv through the one link ``directory``/venv (an interpreter outside
    a venv runs from where it is). The interpreter's path and the strings made from it
    (sys.prefix, sys.path, the module's file) shape the heap and the interpreter's dicts, and
    with them the counts: the same binary gave up to 1.3% more or less on some rows through
    venvs of different names, and a few hundred instructions more or less per run through two
    links of different names.

    For each statement file (cases that make the same call share one): this build with 0 and 1
    calls; N follows from the one call; then this build with N calls, and the other with 0 and
    N. Every total is kept by (build, file, calls)."""

    builds: list[Build]
    files: dict[Path, str]  # statement file -> the first case's key, for messages
    directory: Path
    jobs: int
    totals: dict[tuple[str, Path, int], int] = field(default_factory=dict)
    calls: dict[Path, int] = field(default_factory=dict)

    def count(self, build: Build, file: Path, calls: int) -> int:
        command = ["setarch", "-R", *VALGRIND, build.counted, str(CHILD), str(file), str(calls)]
        done = subprocess.run(command, capture_output=True, text=True, check=False, env=child_env())
        found = COLLECTED.findall(done.stderr)
        if done.returncode != 0 or len(found) != 1:
            tail = "\n".join(done.stderr.strip().splitlines()[-12:])
            raise CountFailed(
                f"{build.name} build ({build.python}), case {self.files[file]}, {calls} calls:"
                f" exit status {done.returncode}\n{tail}"
            )
        return int(found[0])

    def place(self, build: Build) -> None:
        build.counted = build.python
        if build.venv is not None:
            alias = self.directory / "venv"
            alias.unlink(missing_ok=True)
            alias.symlink_to(build.venv, target_is_directory=True)
            build.counted = str(alias / os.path.relpath(build.python, build.venv))

    def run(self, progress: bool) -> None:
        this, other = self.builds
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            self.place(this)
            self.batch(pool, this, [(f, n) for f in self.files for n in (0, 1)], progress)
            for file in self.files:
                one = self.totals["this", file, 1] - self.totals["this", file, 0]
                self.calls[file] = max(1, min(MAX_CALLS, CALL_BUDGET // max(1, one)))
            self.batch(pool, this, list(self.calls.items()), progress)
            self.place(other)
            runs = [(f, n) for f, calls in self.calls.items() for n in (0, calls)]
            self.batch(pool, other, runs, progress)

    def batch(
        self,
        pool: concurrent.futures.Executor,
        build: Build,
        runs: list[tuple[Path, int]],
        progress: bool,
    ) -> None:
        """The runs of one build that are not counted yet, all done when this returns."""
        runs = [(f, n) for f, n in runs if (build.name, f, n) not in self.totals]
        futures = {pool.submit(self.count, build, f, n): (f, n) for f, n in runs}
        try:
            for i, future in enumerate(concurrent.futures.as_completed(futures), 1):
                file, calls = futures[future]
                self.totals[build.name, file, calls] = future.result()
                if progress:
                    line = f"  {build.name} build: {i}/{len(runs)} runs counted"
                    print(f"{line:<48}", end="\r", file=sys.stderr, flush=True)
        except BaseException:
            for future in futures:
                future.cancel()
            raise
        finally:
            if progress:
                print(" " * 48, end="\r", file=sys.stderr, flush=True)

    def collected(self, build: Build, file: Path) -> list[int]:
        """The totals of the runs with no counted call and with N."""
        return [self.totals[build.name, file, n] for n in (0, self.calls[file])]

    def per_call(self, build: Build, file: Path) -> float:
        none, some = self.collected(build, file)
        return (some - none) / self.calls[file]


def fmt_count(x: float) -> str:
    return f"{x:,.1f}"


def report(
    counting: Counting, cases: list[run.Case], files: dict[str, Path]
) -> tuple[str, list[dict[str, object]]]:
    this, other = counting.builds
    rows, lines = [], []
    for case in cases:
        file = files[case.key]
        mine, theirs = counting.per_call(this, file), counting.per_call(other, file)
        calls = counting.calls[file]
        rows.append(
            {
                "key": case.key,
                "label": case.label,
                "calls": calls,
                "this": mine,
                "other": theirs,
                "other_over_this": theirs / mine,
                "this_collected": counting.collected(this, file),
                "other_collected": counting.collected(other, file),
            }
        )
        lines.append(
            [
                case.key,
                case.label,
                str(calls),
                fmt_count(mine),
                fmt_count(theirs),
                f"{theirs / mine:.3f}",
            ]
        )
    header = ["key", "case", "calls", "this", "other", "other/this"]
    return run.table(header, lines, right={2, 3, 4, 5}), rows


EPILOG = """\
exit status: 0 when every case was counted in both builds; 1 when a counted run failed (its
stderr is printed); 2 for a bad argument, including a --filter that matches no case, an
interpreter that cannot import the extension, and valgrind or setarch not found. The JSON file
is written only at the end of a run, whole.
"""


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(
        prog="bench/instructions.py",
        description=__doc__.splitlines()[0],
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--against",
        metavar="OTHER_PYTHON",
        required=True,
        help="the interpreter whose build is compared with this one's (another venv's python)",
    )
    parser.add_argument(
        "--filter",
        metavar="REGEX",
        type=run._regex,
        help="count only cases whose key or label matches",
    )
    parser.add_argument("--full", action="store_true", help="the 10^6-row cases too")
    parser.add_argument(
        "--jobs",
        metavar="N",
        type=run._count,
        help="counted processes at a time (default: the cores this process may use)",
    )
    parser.add_argument("--json", metavar="FILE", help="also write the rows to FILE as JSON")
    args = parser.parse_args(argv)

    started = datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds")
    for tool in ("valgrind", "setarch"):
        if shutil.which(tool) is None:
            parser.error(f"{tool} not found on PATH (Debian: apt-get install {tool})")
    if args.json:
        run._check_writable(parser, "--json", args.json)
    against = shutil.which(args.against)
    if against is None:
        parser.error(f"argument --against: {args.against}: no such interpreter")
    cases = run.build_cases(quick=not args.full, with_floor=False)
    if args.filter:
        cases = run.select(cases, args.filter)
        if not cases:
            parser.error(f"--filter {args.filter.pattern!r} matches no case")
    builds = [Build("this", sys.executable), Build("other", os.path.abspath(against))]
    for build, option in zip(builds, ("this interpreter", "--against"), strict=True):
        probe(parser, build, option)
    jobs = args.jobs or len(os.sched_getaffinity(0))

    with tempfile.TemporaryDirectory(prefix="instructions-") as name:
        directory = Path(name)
        files: dict[str, Path] = {}  # case key -> its statement file
        written: dict[bytes, Path] = {}
        for case in cases:
            arguments = dict(case.native.bindings())
            del arguments["f"]  # the counted process takes it from its own build
            document = {
                "function": case.function,
                "statement": case.native.stmt,
                "arguments": arguments,
            }
            data = pickle.dumps(document)
            if data not in written:  # the .typed cases make the same call as their plain ones
                written[data] = directory / f"{case.key}.pickle"
                written[data].write_bytes(data)
            files[case.key] = written[data]
        owners: dict[Path, str] = {}
        for key, file in files.items():
            owners.setdefault(file, key)
        counting = Counting(builds, owners, directory, jobs)
        try:
            counting.run(progress=sys.stderr.isatty())
        except CountFailed as failure:
            sys.exit(f"bench/instructions.py: a counted run failed: {failure}")

    text, rows = report(counting, cases, files)
    print("Instructions per call, counted by callgrind ((total(N) - total(0)) / N calls;")
    print("PYTHONHASHSEED=0, ASLR off; each figure includes one step of the calling loop)")
    for build in builds:
        print(f"  {build.name + ':':<7}{build.text or build.python}")
        print(f"         {build.python} -> {build.module}")
    print()
    print(text)
    if args.json:
        document = {
            "format": 1,
            "run": {
                "filter": args.filter.pattern if args.filter else None,
                "full": args.full,
                "call_budget": CALL_BUDGET,
                "max_calls": MAX_CALLS,
                "started": started,
                "this": builds[0].describe(),
                "other": builds[1].describe(),
            },
            "rows": rows,
        }

        def dump(out: TextIO) -> None:
            json.dump(document, out, indent=1)
            out.write("\n")

        run.write_file(args.json, dump)
        print(f"\nwritten to {args.json}")


if __name__ == "__main__":
    main(sys.argv[1:])
