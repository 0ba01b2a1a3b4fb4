"""The coverage gate (tools/coverage_gate.py) on a small source and tracefile of its own: what
passes, and each way an unexecuted line or a stale entry of the list fails it."""

from __future__ import annotations

import json
import sys

import pytest
from support import REPO

if str(REPO / "tools") not in sys.path:
    sys.path.insert(0, str(REPO / "tools"))
import coverage_gate as gate_module  # noqa: E402  (tools/ is put on the path just above)

SOURCE = """\
int f(int x) {
    if (x < 0) {
        return -1;
    }
    return 0;
}

int g(int x) {
    if (x < 0) {
        return -1;
    }
    return 1;
}
"""
FILE = "src/m.cpp"
# Executable lines and their counts: line 3 (f's -1) never runs, line 10 (g's -1) runs.
COUNTS = {1: 4, 2: 4, 3: 0, 5: 4, 8: 2, 9: 2, 10: 1, 12: 1}


def tracefile(counts=COUNTS, extra=None):
    lines = [
        {"line_number": n, "count": c, "branches": [{"branchno": 0, "count": c}]}
        for n, c in counts.items()
    ]
    lines += extra or []
    return {"gcovr/format_version": "0.14", "files": [{"file": FILE, "lines": lines}]}


def run_gate(tmp_path, listing, report=None):
    (tmp_path / "src").mkdir(exist_ok=True)
    (tmp_path / FILE).write_text(SOURCE)
    (tmp_path / "list.txt").write_text(listing)
    (tmp_path / "report.json").write_text(json.dumps(report or tracefile()))
    argv = ["--root", str(tmp_path), "--list", str(tmp_path / "list.txt")]
    argv += ["--uncovered", str(tmp_path / "uncovered.txt"), str(tmp_path / "report.json")]
    return gate_module.main(argv)


LISTED_F = f"""\
# f's negative branch
file: {FILE}
after: int f(int x) {{
line: return -1;
why: nothing calls f with a negative value;
    the reason goes on over two lines
"""


def test_a_run_whose_only_unexecuted_line_is_listed_passes(tmp_path, capsys):
    assert run_gate(tmp_path, LISTED_F) == 0
    out = capsys.readouterr().out
    assert f"{FILE}:3: return -1; [listed]" in out
    assert "lines 7 of 8 executed (87.5%)" in out
    assert "branches 7 of 8 taken (87.5%)" in out
    assert (tmp_path / "uncovered.txt").read_text() == f"{FILE}:3: return -1; [listed]\n"


def test_an_unexecuted_line_not_listed_fails(tmp_path, capsys):
    assert run_gate(tmp_path, "") == 1
    assert f"{FILE}:3: not executed by the suite, and not listed" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("listing", "message"),
    [
        pytest.param(
            LISTED_F + f"\nfile: {FILE}\nafter: int g(int x) {{\nline: return -1;\nwhy: w\n",
            f"{FILE}:10 is listed as unreachable but the suite executed it 1 times",
            id="listed-line-executed",
        ),
        pytest.param(
            LISTED_F + f"\nfile: {FILE}\nafter: int f(int x) {{\nline: return 2;\nwhy: w\n",
            "matches no line: no line 'return 2;' below line 1",
            id="text-matches-nothing",
        ),
        pytest.param(
            f"file: {FILE}\nline: return -1;\nwhy: w\n",
            "'return -1;' is the text of 2 lines (3, 10): add 'after:'",
            id="text-ambiguous",
        ),
        pytest.param(
            f"file: {FILE}\nafter: int h(\nline: return -1;\nwhy: w\n",
            "'after: int h(' occurs in 0 lines, not in one",
            id="anchor-matches-nothing",
        ),
        pytest.param(
            f"file: {FILE}\nafter: (int x) {{\nline: return -1;\nwhy: w\n",
            "'after: (int x) {' occurs in 2 lines, not in one",
            id="anchor-ambiguous",
        ),
        pytest.param(
            LISTED_F + f"\nfile: {FILE}\nafter: int f(int x) {{\nline: }}\nwhy: w\n",
            f"{FILE}:4 is not an executable line",
            id="line-without-code",
        ),
        pytest.param(
            LISTED_F + "\n" + LISTED_F,
            f"names {FILE}:3, as list.txt:2 does",
            id="line-named-twice",
        ),
        pytest.param(
            LISTED_F.replace("why:", "reason:"),
            "list.txt:6: expected 'file:', 'after:', 'line:' or 'why:'",
            id="unknown-key",
        ),
        pytest.param(
            f"file: {FILE}\nafter: int f(int x) {{\nline: return -1;\n",
            "list.txt:1: the entry has no 'why:'",
            id="no-reason",
        ),
        pytest.param(
            "file: src/other.cpp\nline: return -1;\nwhy: w\n",
            "src/other.cpp has no coverage data",
            id="file-not-measured",
        ),
    ],
)
def test_a_stale_or_malformed_entry_fails(tmp_path, capsys, listing, message):
    assert run_gate(tmp_path, listing) == 1
    assert message in capsys.readouterr().err


def test_an_entry_names_a_block_below_a_chain_of_anchors(tmp_path, capsys):
    """Two lines in one entry, found below an anchor path that passes an executed line of the
    same text first."""
    counts = {**COUNTS, 3: 1, 9: 0, 10: 0}
    listing = (
        f"file: {FILE}\nafter: int f(int x) {{\nafter: return -1;\n"
        "line: if (x < 0) {\nline: return -1;\nwhy: g is never called with a negative value\n"
    )
    assert run_gate(tmp_path, listing, tracefile(counts)) == 0
    assert f"{FILE}:9: if (x < 0) {{ [listed]" in capsys.readouterr().out


def test_a_line_shared_by_several_functions_counts_once_and_runs_if_any_ran_it(tmp_path, capsys):
    """Template instances each bring their own record of a line: the line is executed when one
    of them ran it, and a never-run instance does not make it a line not executed."""
    report = tracefile(extra=[{"line_number": 12, "count": 0, "branches": []}])
    assert run_gate(tmp_path, LISTED_F, report) == 0
    assert "lines 7 of 8 executed" in capsys.readouterr().out


def test_a_line_gcovr_excluded_fails(tmp_path, capsys):
    report = tracefile(extra=[{"line_number": 13, "count": 0, "gcovr/excluded": True}])
    assert run_gate(tmp_path, LISTED_F, report) == 1
    assert f"{FILE}:13: excluded by gcovr" in capsys.readouterr().err


def test_a_tracefile_without_the_source_fails(tmp_path, capsys):
    """A run that measured nothing must not pass on an empty list."""
    assert run_gate(tmp_path, "", {"gcovr/format_version": "0.14", "files": []}) == 1
    assert f"{FILE}: no coverage data for this source" in capsys.readouterr().err


CODELESS = f"""\
file: {FILE}
why: holds data only
"""


def test_a_source_listed_as_holding_no_code_needs_no_data_and_fails_once_it_has_some(
    tmp_path, capsys
):
    """A data-only source (no executable line, hence no counts) is excused by an entry
    without lines; the same entry fails as soon as the tracefile shows code in that file."""
    assert run_gate(tmp_path, CODELESS, {"gcovr/format_version": "0.14", "files": []}) == 0
    capsys.readouterr()
    assert run_gate(tmp_path, CODELESS + "\n" + LISTED_F) == 1
    assert "is listed as holding no code but has executable lines" in capsys.readouterr().err


def test_the_project_list_parses():
    """The list the gate reads in CI is well formed (whether it matches the sources is the
    coverage run's to check)."""
    text = (REPO / "tools" / "coverage-unreachable.txt").read_text()
    entries, errors = gate_module.parse_list(text, "coverage-unreachable.txt")
    assert errors == []
    assert entries and all(e.file.startswith("src/") for e in entries)
