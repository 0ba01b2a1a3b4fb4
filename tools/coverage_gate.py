"""The coverage gate: every executable line of the module's sources is executed by the test
suite, or is named in tools/coverage-unreachable.txt with the reason it cannot be reached.

    python tools/coverage_gate.py [--root DIR] [--list FILE] [--uncovered OUT] COVERAGE.json

COVERAGE.json is gcovr's JSON tracefile of a run of the suite (tools/coverage writes it). The
gate fails (exit 1) when

- an executable line was not executed and the list does not name it;
- a line the list names was executed (the suite reaches it: take it off the list);
- an entry of the list names no line, more than one line, or a line without code, or two
  entries name the same line;
- the tracefile holds a line excluded by gcovr (the list is the one place a line is excused);
- a .cpp file under src/ has no executable line in the tracefile (nothing was measured), unless
  an entry without `line:` names it as a file that holds no code; such an entry fails when the
  tracefile has an executable line of that file.

An entry names its lines by file and text, never by number, so that edits elsewhere in the file
leave it valid:

    file: src/quorvane/injection/synthetic.cpp
    after: bool ensure_constants() {
    after: process.sort_keys_kwnames = make_tuple_of(
    line: return false;
    why: ...

`line` is a line's text without its leading and trailing blanks. Without `after`, exactly one
line of the file must have the text of the first `line`. With `after`, the first `after` must
occur (as a part of a line) in exactly one line of the file, each further `after` finds the
first line below the one before that holds its text, and the first `line` is the first line
below the last `after` with its text. Each further `line` is the first line below the one
before with its text: one entry can name a block. `why` may go on over the lines after it;
entries are separated by blank lines, and a line starting with `#` is a comment. An entry with
only `file:` and `why:` names a source that holds no executable line at all (data only).

The line figure and the branch figure are printed; only the lines are gated.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
from pathlib import Path

KEYS = ("file", "after", "line", "why")


@dataclasses.dataclass
class Entry:
    where: str  # "LIST:N", the entry's first line in the list
    file: str = ""
    after: list[str] = dataclasses.field(default_factory=list)
    lines: list[str] = dataclasses.field(default_factory=list)
    why: str = ""


def parse_list(text: str, name: str) -> tuple[list[Entry], list[str]]:
    """The entries of the list and the errors in its form."""
    entries: list[Entry] = []
    errors: list[str] = []
    current: Entry | None = None
    last_key = ""
    for number, raw in enumerate(text.splitlines(), 1):
        stripped = raw.strip()
        if stripped.startswith("#"):
            continue
        if not stripped:
            current = None
            continue
        key, sep, value = stripped.partition(":")
        value = value.strip()
        if sep and key in KEYS and not raw[0].isspace():
            if current is None:
                current = Entry(where=f"{name}:{number}")
                entries.append(current)
            if key == "after":
                if current.lines:
                    errors.append(f"{name}:{number}: 'after:' comes before the entry's lines")
                current.after.append(value)
            elif key == "line":
                current.lines.append(value)
            elif getattr(current, key):
                errors.append(f"{name}:{number}: '{key}:' given twice in one entry")
            else:
                setattr(current, key, value)
            last_key = key
        elif current is not None and raw[0].isspace() and last_key == "why":
            current.why += " " + stripped
        else:
            errors.append(f"{name}:{number}: expected 'file:', 'after:', 'line:' or 'why:'")
    for entry in entries:
        required = ("file", "lines", "why") if entry.after else ("file", "why")
        for key in required:
            if not getattr(entry, key):
                errors.append(f"{entry.where}: the entry has no '{key.rstrip('s')}:'")
    return entries, errors


def locate(entry: Entry, source: list[str]) -> tuple[list[int], str]:
    """The 1-based numbers of the lines that `entry` names in `source`, or [] and why not."""
    texts = [line.strip() for line in source]

    def below(start: int, wanted, what: str) -> tuple[int | None, str]:
        for i in range(start, len(texts)):
            if wanted(i):
                return i, ""
        return None, f"no line {what} below line {start}"

    start = 0
    for n, after in enumerate(entry.after):
        if n == 0:
            anchors = [i for i, text in enumerate(source) if after in text]
            if len(anchors) != 1:
                return [], f"'after: {after}' occurs in {len(anchors)} lines, not in one"
            start = anchors[0] + 1
            continue
        found, why_not = below(start, lambda i, a=after: a in source[i], f"holding '{after}'")
        if found is None:
            return [], why_not
        start = found + 1
    numbers: list[int] = []
    for n, line in enumerate(entry.lines):
        if n == 0 and not entry.after:
            found_all = [i for i, text in enumerate(texts) if text == line]
            if len(found_all) != 1:
                where = ", ".join(str(i + 1) for i in found_all)
                more = f" ({where}): add 'after:'" if found_all else ""
                return [], f"'{line}' is the text of {len(found_all)} lines{more}"
            found: int | None = found_all[0]
        else:
            found, why_not = below(start, lambda i, t=line: texts[i] == t, f"'{line}'")
            if found is None:
                return [], why_not
        numbers.append(found + 1)
        start = found + 1
    return numbers, ""


def line_counts(report: dict, root: Path) -> tuple[dict[str, dict[int, int]], list[str]]:
    """{file: {line: count}} of the executable lines in gcovr's tracefile, and the lines gcovr
    excluded. A line that several functions share (inlined or instantiated code) sums them."""
    counts: dict[str, dict[int, int]] = {}
    excluded: list[str] = []
    for record in report["files"]:
        name = Path(record["file"])
        if name.is_absolute():
            name = name.relative_to(root)
        lines = counts.setdefault(name.as_posix(), {})
        for line in record["lines"]:
            number = line["line_number"]
            if line.get("gcovr/excluded") or line.get("gcovr/noncode"):
                excluded.append(f"{name.as_posix()}:{number}")
                continue
            lines[number] = lines.get(number, 0) + line["count"]
    return counts, excluded


def branch_figure(report: dict) -> tuple[int, int]:
    """(taken, total) branches; a branch that several functions share on one line (by its
    number there) is taken when any of them took it, as gcovr's --merge-lines counts."""
    branches: dict[tuple[str, int, int], bool] = {}
    for record in report["files"]:
        for line in record["lines"]:
            for branch in line.get("branches", ()):
                key = (record["file"], line["line_number"], branch["branchno"])
                branches[key] = branches.get(key, False) or branch["count"] > 0
    return sum(branches.values()), len(branches)


def gate(report: dict, entries: list[Entry], root: Path) -> tuple[list[str], list[str], dict]:
    """(failures, lines not executed as "file:line: text", figures) of one run."""
    failures: list[str] = []
    counts, excluded = line_counts(report, root)
    for where in excluded:
        failures.append(f"{where}: excluded by gcovr; only the list may excuse a line")
    # A run that measured nothing (no counts written, a filter that matches no file) would
    # otherwise pass with an empty list.
    codeless = {entry.file: entry for entry in entries if not entry.lines}
    for name, entry in codeless.items():
        if counts.get(name):
            failures.append(
                f"{entry.where}: {name} is listed as holding no code but has executable lines"
            )
    for unit in sorted((root / "src").rglob("*.cpp")):
        name = unit.relative_to(root).as_posix()
        if not counts.get(name) and name not in codeless:
            failures.append(f"{name}: no coverage data for this source")
    sources: dict[str, list[str]] = {}
    for name in counts:
        sources[name] = (root / name).read_text().splitlines()

    listed: dict[tuple[str, int], Entry] = {}
    for entry in entries:
        if not entry.lines:
            continue
        if entry.file not in counts:
            failures.append(f"{entry.where}: {entry.file} has no coverage data")
            continue
        numbers, why_not = locate(entry, sources[entry.file])
        if not numbers:
            failures.append(f"{entry.where}: matches no line: {why_not}")
            continue
        for number in numbers:
            key = (entry.file, number)
            if key in listed:
                failures.append(
                    f"{entry.where}: names {entry.file}:{number}, as {listed[key].where} does"
                )
                continue
            listed[key] = entry
            count = counts[entry.file].get(number)
            if count is None:
                failures.append(f"{entry.where}: {entry.file}:{number} is not an executable line")
            elif count:
                failures.append(
                    f"{entry.where}: {entry.file}:{number} is listed as unreachable but the "
                    f"suite executed it {count} times: take it off the list"
                )

    uncovered: list[str] = []
    executed = total = 0
    for name in sorted(counts):
        for number, count in sorted(counts[name].items()):
            total += 1
            executed += count > 0
            if count:
                continue
            text = sources[name][number - 1].strip()
            entry = listed.get((name, number))
            uncovered.append(f"{name}:{number}: {text}" + (" [listed]" if entry else ""))
            if entry is None:
                failures.append(f"{name}:{number}: not executed by the suite, and not listed")
    branches = branch_figure(report)
    figures = {"lines": (executed, total), "listed": len(listed), "branches": branches}
    return failures, uncovered, figures


def percent(part: int, whole: int) -> str:
    return f"{100 * part / whole:.1f}%" if whole else "-"


def main(argv: list[str] | None = None) -> int:
    here = Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report", type=Path, help="gcovr's JSON tracefile")
    parser.add_argument("--root", type=Path, default=here.parent)
    parser.add_argument("--list", type=Path, default=here / "coverage-unreachable.txt")
    parser.add_argument("--uncovered", type=Path, help="write the lines not executed here")
    args = parser.parse_args(argv)

    root = args.root.resolve()
    entries, failures = parse_list(args.list.read_text(), args.list.name)
    found, uncovered, figures = gate(json.loads(args.report.read_text()), entries, root)
    failures += found
    if args.uncovered:
        args.uncovered.write_text("".join(line + "\n" for line in uncovered))

    executed, total = figures["lines"]
    taken, branches = figures["branches"]
    print(f"coverage-gate: lines not executed ({len(uncovered)}, {figures['listed']} listed):")
    for line in uncovered:
        print("  " + line)
    print(f"coverage-gate: lines {executed} of {total} executed ({percent(executed, total)})")
    print(f"coverage-gate: branches {taken} of {branches} taken ({percent(taken, branches)})")
    if failures:
        for failure in failures:
            print("coverage-gate: FAIL " + failure, file=sys.stderr)
        return 1
    print("coverage-gate: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
