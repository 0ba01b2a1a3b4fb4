"""The layout check of make lint (tools/layout_check.py), on a small git repository of its own:
a tracked file that a Layout block does not name fails it, and so does an entry that names no
tracked file."""

from __future__ import annotations

import shutil
import subprocess
import sys

import pytest
from support import REPO

if not (REPO / "tools" / "layout_check.py").exists():
    pytest.skip("tools/ is the checkout's, not the sdist's", allow_module_level=True)
if str(REPO / "tools") not in sys.path:
    sys.path.insert(0, str(REPO / "tools"))
import layout_check  # noqa: E402  (tools/ is put on the path just above)

LAYOUT = """\
# Project

## Layout

```
Makefile, tools/gate.py  the commands, the gate
README.md              the document; CONTRIBUTING.md, a word of a description,
                       and an indented line: CONTRIBUTING.md

tests/test_*.py        one file per function
tests/embed/           the C host
```

## Next
"""
FILES = [
    "Makefile",
    "README.md",
    "CONTRIBUTING.md",
    "tests/test_a.py",
    "tests/test_b.py",
    "tests/embed/host.c",
    "tests/embed/sub/more.c",
    "tools/gate.py",
]


def check(files, layout=LAYOUT):
    return layout_check.faults(files, layout_check.layout_block(layout, "DOC"), "DOC")


def test_every_file_named_passes():
    # CONTRIBUTING.md is the first word of no entry line: it must fail on its own.
    assert check([f for f in FILES if f != "CONTRIBUTING.md"]) == []


@pytest.mark.parametrize(
    ("extra", "why"),
    [
        ("tools/new-tool", "a new file beside named ones"),
        ("tests/support.py", "a glob names only what it matches"),
        ("tests/embed.py", "a directory entry names only what lies under it"),
        ("tests/test_dir/case.py", "a * does not cross a /"),
        ("CONTRIBUTING.md", "a word of a description is no entry"),
    ],
)
def test_a_tracked_file_not_named_fails(extra, why):
    files = [f for f in FILES if f != "CONTRIBUTING.md"] + [extra]
    assert check(files) == [
        f"DOC, Layout: {extra} is tracked but not named (add a line that begins with its path,"
        " or with a glob or directory that covers it)"
    ], why


@pytest.mark.parametrize(
    "gone", ["tools/gate.py", "tests/embed/host.c", "tests/test_a.py"], ids=str
)
def test_an_entry_that_names_nothing_fails(gone):
    files = [f for f in FILES if f != "CONTRIBUTING.md"]
    entry = {"tools/gate.py": "tools/gate.py", "tests/embed/host.c": "tests/embed/"}.get(gone)
    if entry is None:
        # One of the glob's files remains: the entry still names something.
        files.remove(gone)
        assert check(files) == []
        return
    files = [f for f in files if not f.startswith(entry)]
    assert check(files) == [f"DOC, Layout: '{entry}' names no tracked file"]


@pytest.mark.parametrize(
    "text",
    ["# Project\n\nno layout\n", "## Layout\n\nno block\n\n## Next\n```\nMakefile\n```\n"],
    ids=["no heading", "no block under it"],
)
def test_a_document_without_a_layout_block_is_an_error(text):
    with pytest.raises(layout_check.LayoutError):
        layout_check.layout_block(text, "DOC")


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_the_command_reads_what_git_tracks(tmp_path):
    """Exit status 0, then 1 once a tracked file is named nowhere; an untracked one is not
    checked."""

    def git(*args):
        subprocess.run(["git", "-C", str(tmp_path), *args], check=True, capture_output=True)

    def run():
        return subprocess.run(
            [sys.executable, str(REPO / "tools" / "layout_check.py"), str(tmp_path)],
            capture_output=True,
            text=True,
            timeout=60,
        )

    git("init", "-q")
    layout = LAYOUT.replace("README.md ", "CONTRIBUTING.md\nREADME.md ")
    for name in FILES:
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(layout if name.endswith(".md") else "x\n")
    git("add", ".")
    assert run().returncode == 0, run().stderr

    (tmp_path / "tools" / "untracked").write_text("x\n")
    assert run().returncode == 0

    git("add", "tools/untracked")
    proc = run()
    assert proc.returncode == 1
    # Named in neither document: one line for each.
    assert proc.stderr.count("tools/untracked is tracked but not named") == 2, proc.stderr
