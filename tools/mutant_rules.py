"""Faults written by rule from the lines of the module's sources (tools/mutants --rules).

Each operator class reads one source line at a time, with its comments and the insides of its
string and character literals masked, and writes every mutant that the class makes of it. The
sources are clang-formatted, which the rules lean on: a binary operator stands between two
spaces (` < `, ` * `), a template's angle brackets and a pointer's star do not.

    compare      ` < ` <-> ` <= `, ` > ` <-> ` >= `, ` == ` <-> ` != `
    condition    `if (c)` / `while (c)` negated; one operand of a `&&` or `||` chain dropped
    constant     an integer literal made 0, 1, n+1, n-1, 2n or n/2; true <-> false
    deletion     a statement that is only a call deleted; a return before the end of its
                 function deleted (`if (c) return x;` keeps its test and does nothing)
    arithmetic   ` + ` <-> ` - `, ` * ` <-> ` / `, ` % ` -> ` * `, `+=` <-> `-=`, `++` <-> `--`
    reference    Ref::steal <-> Ref::new_ref, Py_NewRef(x) / Py_XNewRef(x) -> x, a
                 Py_DECREF / Py_XDECREF / Py_CLEAR statement dropped, .release() -> .get()
    exact-type   PyXxx_CheckExact <-> PyXxx_Check

A mutant is named by its text, not by its line number: the file, the original line and the
mutated line (both stripped of indentation), and, where the same line occurs more than once in
the file, its occurrence. So the list of equivalent mutants (tools/mutants-equivalent.txt) keeps
naming the same fault while code above it moves.
"""

from __future__ import annotations

import hashlib
import re
from dataclasses import dataclass
from pathlib import Path

CLASSES = ("compare", "condition", "constant", "deletion", "arithmetic", "reference", "exact-type")


@dataclass(frozen=True)
class Mutant:
    file: str  # from the repository root
    line: int  # 1-based, in the file as it stands
    occurrence: int  # 1-based among the lines of the file with the same stripped text
    op: str  # the operator class
    original: str  # the whole line as it stands
    mutated: str  # the whole line with the fault

    @property
    def key(self) -> tuple[str, str, str, int]:
        return (self.file, self.original.strip(), self.mutated.strip(), self.occurrence)

    @property
    def id(self) -> str:
        digest = hashlib.sha1("\0".join(map(str, self.key)).encode()).hexdigest()[:10]
        return f"{Path(self.file).stem}-{self.op}-{digest}"

    def apply(self, text: str) -> str:
        lines = text.split("\n")
        assert lines[self.line - 1] == self.original, (self.id, self.line)
        lines[self.line - 1] = self.mutated
        return "\n".join(lines)


# --- masking -------------------------------------------------------------------------------------


def mask_lines(text: str) -> list[str]:
    """The lines of `text` with comments and the insides of string and character literals
    replaced by spaces (same lengths), so that no rule mutates them. Raw strings are not used in
    these sources."""
    out = []
    in_block = False
    for line in text.split("\n"):
        chars = list(line)
        i = 0
        quote = None
        while i < len(chars):
            c = chars[i]
            if in_block:
                if line.startswith("*/", i):
                    in_block = False
                    chars[i] = chars[i + 1] = " "
                    i += 2
                    continue
                chars[i] = " "
            elif quote:
                if c == "\\":
                    chars[i] = " "
                    if i + 1 < len(chars):
                        chars[i + 1] = " "
                    i += 2
                    continue
                if c == quote:
                    quote = None
                else:
                    chars[i] = " "
            elif line.startswith("//", i):
                chars[i:] = " " * (len(chars) - i)
                break
            elif line.startswith("/*", i):
                in_block = True
                chars[i] = chars[i + 1] = " "
                i += 2
                continue
            elif c in "\"'" and not (c == "'" and i > 0 and chars[i - 1].isalnum()):
                quote = c  # a digit separator (1'000) is not a quote
            i += 1
        out.append("".join(chars))
    return out


# --- the operator classes ------------------------------------------------------------------------

COMPARE = {
    " < ": " <= ",
    " <= ": " < ",
    " > ": " >= ",
    " >= ": " > ",
    " == ": " != ",
    " != ": " == ",
}
ARITHMETIC = {" + ": " - ", " - ": " + ", " * ": " / ", " / ": " * ", " % ": " * "}
COMPOUND = {" += ": " -= ", " -= ": " += "}
KEYWORDS = {
    "return",
    "if",
    "while",
    "for",
    "switch",
    "case",
    "else",
    "do",
    "delete",
    "new",
    "sizeof",
    "static_assert",
    "using",
    "typedef",
    "goto",
    "throw",
    "co_return",
}
CALL_STATEMENT = re.compile(r"^(?:\(void\)\s*)?[A-Za-z_][\w:]*(?:(?:\.|->)[A-Za-z_]\w*)*\(.*\);$")
INTEGER = re.compile(r"(?<![\w.'])(\d[\d']*)([uUlLzZ]*)(?![\w.'])")
RELEASES = re.compile(r"^(Py_DECREF|Py_XDECREF|Py_CLEAR)\(.*\);$")
NEWREF = re.compile(r"\bPy_X?NewRef\(")
CHECK = re.compile(r"\b(Py[A-Z][A-Za-z]*_Check)(Exact)?\(")
LOGICAL = (" && ", " || ")


def _sites(masked: str, needle: str):
    start = masked.find(needle)
    while start != -1:
        yield start
        start = masked.find(needle, start + 1)


def _replace(line: str, at: int, old: str, new: str) -> str:
    assert line[at : at + len(old)] == old or old == ""
    return line[:at] + new + line[at + len(old) :]


def _close(masked: str, open_at: int) -> int | None:
    """The index of the bracket that closes the one at `open_at`, on this line, or None."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    depth = 0
    opener = masked[open_at]
    for i in range(open_at, len(masked)):
        if masked[i] == opener:
            depth += 1
        elif masked[i] == pairs[opener]:
            depth -= 1
            if depth == 0:
                return i
    return None


def _group(masked: str, at: int) -> tuple[int, int] | None:
    """The span inside the innermost round brackets around `at` (end exclusive), or None when
    they are not both on this line."""
    depth = 0
    for i in range(at - 1, -1, -1):
        if masked[i] == ")":
            depth += 1
        elif masked[i] == "(":
            if depth == 0:
                close = _close(masked, i)
                return None if close is None else (i + 1, close)
            depth -= 1
    return None


def _top_level(masked: str, start: int, end: int, needle: str) -> list[int]:
    found = []
    depth = 0
    i = start
    while i < end:
        c = masked[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and masked.startswith(needle, i):
            found.append(i)
        i += 1
    return found


def compare(line: str, masked: str):
    for old, new in COMPARE.items():
        for at in _sites(masked, old):
            yield _replace(line, at, old, new)


def arithmetic(line: str, masked: str):
    stripped = masked.strip()
    for old, new in ARITHMETIC.items():
        for at in _sites(masked, old):
            # A line that opens with ` - ` or ` * ` continues an expression; so does one that
            # ends a template's arguments; both are binary all the same.
            yield _replace(line, at, old, new)
    for old, new in COMPOUND.items():
        for at in _sites(masked, old):
            yield _replace(line, at, old, new)
    for old, new in (("++", "--"), ("--", "++")):
        for at in _sites(masked, old):
            if stripped.startswith("#"):
                continue
            yield _replace(line, at, old, new)


def condition(line: str, masked: str):
    for m in re.finditer(r"\b(if|while)\s*\(", masked):
        open_at = m.end() - 1
        close = _close(masked, open_at)
        if close is None:
            continue
        inner = line[open_at + 1 : close]
        yield line[: open_at + 1] + "!(" + inner + ")" + line[close:]
    for needle in LOGICAL:
        other = LOGICAL[1 - LOGICAL.index(needle)]
        for at in _sites(masked, needle):
            span = _group(masked, at)
            if span is None:
                continue
            start, end = span
            ops = _top_level(masked, start, end, needle)
            if at not in ops or _top_level(masked, start, end, other):
                continue  # a mixed chain: precedence decides, left alone
            bounds = [start, *ops, end]
            index = ops.index(at)
            # Dropping the operand after this operator, and, for the first operator, the one
            # before it too: each operand of the chain is dropped once.
            right_end = bounds[index + 2]
            yield line[:at] + line[right_end:]
            if index == 0:
                yield line[:start] + line[at + len(needle) : end].lstrip() + line[end:]


def constant(line: str, masked: str):
    stripped = masked.strip()
    if stripped.startswith("#"):
        return
    for m in INTEGER.finditer(masked):
        digits = m.group(1).replace("'", "")
        if len(digits) > 1 and digits.startswith("0"):
            continue  # octal
        n = int(digits)
        values = []
        for v in (0, 1, n + 1, n - 1, 2 * n, n // 2):
            if v >= 0 and v != n and v not in values:
                values.append(v)
        for v in values:
            yield _replace(line, m.start(1), m.group(1), str(v))
    for old, new in (("true", "false"), ("false", "true")):
        for m in re.finditer(rf"\b{old}\b", masked):
            yield _replace(line, m.start(), old, new)


def deletion(line: str, masked: str, next_line: str | None):
    stripped = masked.strip()
    indent = line[: len(line) - len(line.lstrip())]
    first = re.match(r"[A-Za-z_]\w*", stripped)
    if (
        CALL_STATEMENT.match(stripped)
        and first
        and first.group(0) not in KEYWORDS
        and not RELEASES.match(stripped)  # the reference class drops these
        and stripped.count("(") == stripped.count(")")
    ):
        yield indent + ";"
    one_line = re.match(r"^(if\s*\(.*\))\s*return\b.*;$", stripped)
    if one_line and _close(stripped, stripped.index("(")) == len(one_line.group(1)) - 1:
        yield indent + one_line.group(1) + " {}"
    elif re.match(r"^return\b.*;$", stripped) and next_line is not None:
        # An early return: not the last statement of its function, whose closing brace
        # stands alone in the first column.
        if next_line.strip() != "}" or next_line.startswith(" "):
            following = next_line.strip()
            if following not in ("}", "};") and not following.startswith(("case ", "default:")):
                yield indent + ";"


def reference(line: str, masked: str):
    for old, new in (("Ref::steal(", "Ref::new_ref("), ("Ref::new_ref(", "Ref::steal(")):
        for at in _sites(masked, old):
            if masked[at - 1 : at] not in (":", "_") and not masked[max(0, at - 1) : at].isalnum():
                yield _replace(line, at, old, new)
    for m in NEWREF.finditer(masked):
        close = _close(masked, m.end() - 1)
        if close is not None:
            yield line[: m.start()] + line[m.end() : close] + line[close + 1 :]
    stripped = masked.strip()
    if RELEASES.match(stripped) and stripped.count("(") == stripped.count(")"):
        yield line[: len(line) - len(line.lstrip())] + ";"
    for at in _sites(masked, ".release()"):
        yield _replace(line, at, ".release()", ".get()")


def exact_type(line: str, masked: str):
    for m in CHECK.finditer(masked):
        if m.group(2):
            yield _replace(line, m.start(), m.group(1) + "Exact(", m.group(1) + "(")
        else:
            yield _replace(line, m.start(), m.group(1) + "(", m.group(1) + "Exact(")


# --- the generator --------------------------------------------------------------------------------


def _skipped(masked: str) -> bool:
    stripped = masked.strip()
    return (
        not stripped
        or stripped.startswith("#")  # preprocessor lines: includes, guards, version tests
        or stripped.startswith(("static_assert", "template"))  # compile-time: a fault is no build
    )


def mutants_of_text(file: str, text: str) -> list[Mutant]:
    lines = text.split("\n")
    masked = mask_lines(text)
    counts: dict[str, int] = {}
    result: list[Mutant] = []
    for number, (line, mline) in enumerate(zip(lines, masked, strict=True), 1):
        key = line.strip()
        counts[key] = counts.get(key, 0) + 1
        if _skipped(mline):
            continue
        next_line = next((lines[j] for j in range(number, len(lines)) if lines[j].strip()), None)
        produced: dict[str, str] = {}
        for op, made in (
            ("compare", compare(line, mline)),
            ("condition", condition(line, mline)),
            ("constant", constant(line, mline)),
            ("deletion", deletion(line, mline, next_line)),
            ("arithmetic", arithmetic(line, mline)),
            ("reference", reference(line, mline)),
            ("exact-type", exact_type(line, mline)),
        ):
            for mutated in made:
                if mutated != line and mutated not in produced:
                    produced[mutated] = op
        for mutated, op in produced.items():
            result.append(Mutant(file, number, counts[key], op, line, mutated))
    return result


def mutants_of(repo: Path, files: list[Path]) -> list[Mutant]:
    result = []
    for path in files:
        result += mutants_of_text(str(path.relative_to(repo)), path.read_text())
    return result


# --- the build a line is compiled in ----------------------------------------------------------

HOOK_MACRO = "SYNTHETIC_REENTRY_HOOK"
REENTRY_POINT = re.compile(r"\bSYNTHETIC_REENTRY\s*\(")
HOOK_FILE = "reentry.h"
_IF = re.compile(r"^#\s*(ifdef|ifndef|if)\b\s*(.*)$")
_ELSE = re.compile(r"^#\s*(else|elif)\b")
_ENDIF = re.compile(r"^#\s*endif\b")


def hooked_lines(file: str, text: str) -> set[int]:
    """The lines (1-based) that mean something only in a build with the reentry hook: those in
    a branch that SYNTHETIC_REENTRY_HOOK selects (`#ifdef SYNTHETIC_REENTRY_HOOK`, the `#else` of
    an `#ifndef`), and, outside the branch the hook leaves out, every line of reentry.h and every
    line that names a reentry point (SYNTHETIC_REENTRY(...), nothing in a release build). A
    mutant of such a line cannot show in the release build; one in a branch the hook leaves out
    (the `#else` of an `#ifdef SYNTHETIC_REENTRY_HOOK`) shows only there."""
    # One entry per open #if: True in the hook's branch, False in the other, None when the
    # condition is not the hook's.
    stack: list[bool | None] = []
    in_hook_file = Path(file).name == HOOK_FILE
    result = set()
    for number, masked in enumerate(mask_lines(text), 1):
        stripped = masked.strip()
        opened = _IF.match(stripped)
        if opened:
            kind, condition = opened.groups()
            names_hook = re.fullmatch(
                rf"(?:defined\s*\(\s*)?{HOOK_MACRO}(?:\s*\))?", condition.strip()
            )
            stack.append(None if not names_hook else kind != "ifndef")
            continue
        if _ELSE.match(stripped):
            if stack and stack[-1] is not None:
                stack[-1] = not stack[-1]
            continue
        if _ENDIF.match(stripped):
            if stack:
                stack.pop()
            continue
        branches = [b for b in stack if b is not None]
        if False in branches:
            continue  # compiled only without the hook
        if True in branches or in_hook_file or REENTRY_POINT.search(masked):
            result.add(number)
    return result


# --- the equivalence list -------------------------------------------------------------------------


@dataclass
class Equivalent:
    file: str
    line: str
    mutated: str
    occurrence: int | None  # None: every occurrence of the line
    why: str
    where: int  # the entry's line in the list, for messages
    python: tuple[str, ...] | None = None  # equivalent on these versions only ("3.12")

    def matches(self, m: Mutant) -> bool:
        return (
            m.file == self.file
            and m.original.strip() == self.line
            and m.mutated.strip() == self.mutated
            and (self.occurrence is None or self.occurrence == m.occurrence)
        )


class ListError(Exception):
    pass


def read_equivalents(text: str) -> list[Equivalent]:
    """Entries of blank-line-separated blocks:

        file: src/quorvane/injection/handles.h
        line: the original line, stripped
        mutant: the mutated line, stripped
        occurrence: 2            (optional: which of several equal lines)
        python: 3.12             (optional: equivalent on these versions only; it runs on others)
        why: the reason, continued on lines indented by four spaces

    A `file:` line holds for the entries after it, until the next one."""
    entries = []
    file = None
    block: dict[str, str] = {}
    start = 0
    last = None

    def flush():
        nonlocal block
        if not block:
            return
        for field in ("line", "mutant", "why"):
            if field not in block:
                raise ListError(f"line {start}: an entry without {field}:")
        if file is None:
            raise ListError(f"line {start}: an entry before any file:")
        occurrence = block.get("occurrence")
        entries.append(
            Equivalent(
                file,
                block["line"],
                block["mutant"],
                int(occurrence) if occurrence else None,
                block["why"].strip(),
                start,
                tuple(block["python"].split()) if "python" in block else None,
            )
        )
        block = {}

    for number, raw in enumerate(text.split("\n"), 1):
        if raw.startswith("#"):
            continue
        if not raw.strip():
            flush()
            last = None
            continue
        if raw.startswith("    ") and last == "why":
            block["why"] += " " + raw.strip()
            continue
        name, sep, value = raw.partition(":")
        if not sep or name not in ("file", "line", "mutant", "occurrence", "python", "why"):
            raise ListError(f"line {number}: not a field: {raw!r}")
        value = value.strip()
        if name == "file":
            flush()
            file = value
            last = None
            continue
        if not block:
            start = number
        if name in block:
            raise ListError(f"line {number}: {name}: twice in one entry")
        block[name] = value
        last = name
    flush()
    return entries


def stale_entries(entries: list[Equivalent], mutants: list[Mutant]) -> list[str]:
    """The entries that name no mutant the rules write today."""
    return [
        f"line {e.where}: {e.file}: no mutant turns {e.line!r} into {e.mutated!r}"
        for e in entries
        if not any(e.matches(m) for m in mutants)
    ]


def equivalent_reason(entries: list[Equivalent], m: Mutant, version: str) -> str | None:
    """Why `m` is equivalent on Python `version` ("3.12"), or None: it is to run."""
    for e in entries:
        if e.matches(m) and (e.python is None or version in e.python):
            return e.why
    return None


# --- the lines a change touches -------------------------------------------------------------------


def touched(mutants: list[Mutant], base_lines: set[str]) -> list[Mutant]:
    """The mutants of the lines a change touches: lines whose text, stripped of indentation, is
    on no line of the sources at the base commit, in any file. A line moved to another place or
    file, or reindented, keeps its text and is not touched; a line edited in place, or new, is.
    A line only deleted leaves nothing to mutate; its neighbours are not touched by it."""
    return [m for m in mutants if m.original.strip() not in base_lines]


def in_fixed_sample(m: Mutant, modulus: int) -> bool:
    """Whether `m` is in the fixed sample: chosen by the text of its line and of its fault alone
    (not its file or occurrence), so the same faults stay in it while code moves, to another
    place or another file."""
    text = f"{m.original.strip()}\0{m.mutated.strip()}"
    return int(hashlib.sha1(text.encode()).hexdigest()[:10], 16) % modulus == 0
