"""Checks the Layout blocks of README.md and CONTRIBUTING.md against the files git tracks, for
make lint: every tracked file must be named in each block, and every entry must name a tracked
file.

A block is the first fenced code block after a "## Layout" heading. In it, a line that begins in
the first column is an entry: its first word is a path from the repository root, and so is the
word after each word that ends in a comma (`Makefile, CMakeLists.txt`); the rest of the line,
with any indented lines below it, describes them. A path names

- the file at that path (`tools/coverage_gate.py`);
- with a `*` or `?`, every file whose path it matches, neither crossing a `/`
  (`tests/test_*.py`, `requirements-*.txt`);
- ending in `/`, every file under that directory (`tests/embed/`).

    tools/layout_check.py [ROOT]

Exit status 0 when both blocks name every tracked file and nothing else, 1 when not (each fault
on its own line), 2 when the tracked files or a block cannot be read.
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

DOCUMENTS = ("README.md", "CONTRIBUTING.md")


class LayoutError(Exception):
    """A document without a readable Layout block."""


def layout_block(text: str, document: str) -> list[str]:
    """The lines of the first fenced block after the document's "## Layout" heading."""
    lines = text.splitlines()
    try:
        start = lines.index("## Layout")
    except ValueError:
        raise LayoutError(f"{document}: no '## Layout' heading") from None
    block = None
    for number in range(start + 1, len(lines)):
        line = lines[number]
        if line.startswith("## "):
            break
        if line.startswith("```"):
            if block is None:
                block = []
                continue
            return block
        if block is not None:
            block.append(line)
    raise LayoutError(f"{document}: no fenced block under '## Layout'")


def entries(block: list[str]) -> list[str]:
    """The paths that the block's entries (the lines that begin in the first column) name."""
    paths = []
    for line in block:
        if line[:1] not in ("", " ", "\t"):
            for word in line.split():
                paths.append(word.removesuffix(","))
                if not word.endswith(","):
                    break
    return paths


def pattern(entry: str) -> re.Pattern[str]:
    """The tracked paths ``entry`` names, as a regular expression."""
    if entry.endswith("/"):
        return re.compile(re.escape(entry) + ".+")
    text = "".join("[^/]*" if c == "*" else "[^/]" if c == "?" else re.escape(c) for c in entry)
    return re.compile(text)


def faults(files: list[str], block: list[str], document: str) -> list[str]:
    """What is wrong with ``document``'s block for the tracked ``files``, one line each."""
    found = []
    patterns = [(entry, pattern(entry)) for entry in entries(block)]
    for entry, regex in patterns:
        if not any(regex.fullmatch(f) for f in files):
            found.append(f"{document}, Layout: '{entry}' names no tracked file")
    for f in files:
        if not any(regex.fullmatch(f) for _, regex in patterns):
            found.append(
                f"{document}, Layout: {f} is tracked but not named (add a line"
                " that begins with its path, or with a glob or directory that covers it)"
            )
    return found


def tracked_files(root: Path) -> list[str]:
    proc = subprocess.run(
        ["git", "-C", str(root), "ls-files", "-z"], capture_output=True, check=False
    )
    if proc.returncode != 0:
        raise LayoutError(f"git ls-files failed: {proc.stderr.decode(errors='replace').strip()}")
    return sorted(name for name in proc.stdout.decode().split("\0") if name)


def main(argv: list[str]) -> int:
    root = Path(argv[0]) if argv else Path(__file__).resolve().parent.parent
    try:
        files = tracked_files(root)
        found = []
        for document in DOCUMENTS:
            text = (root / document).read_text(encoding="utf-8")
            found += faults(files, layout_block(text, document), document)
    except (LayoutError, OSError) as error:
        print(f"layout_check: {error}", file=sys.stderr)
        return 2
    for line in found:
        print(f"layout_check: {line}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
