"""The rule mutants' generator (tools/mutant_rules.py): the faults each operator class writes on
a small C++ snippet, what it leaves alone, the list of equivalent mutants and its stale-entry
check, and which mutants the CI gate counts as touched by a change."""

from __future__ import annotations

import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import mutant_rules as rules  # noqa: E402

SNIPPET = textwrap.dedent(
    """\
    #include <Python.h>
    // if (a < b) return 1;  a comment is left alone
    int f(PyObject* o, int n) {
        if (n < 0 || n >= kMax) return -1;
        const char* s = "a < b && c";
        Ref held = Ref::steal(PyLong_FromLong(n * 2));
        Ref other = Ref::new_ref(o);
        PyObject* t = Py_NewRef(o);
        Py_DECREF(t);
        if (!PyUnicode_CheckExact(o) && PyList_Check(o)) return 0;
        total += n;
        std::array<int, 3> a{};
        flush(held.get());
        return PyList_Append(o, held.release()) == 0;
    }
    """
)


def mutated(op: str) -> set[str]:
    return {m.mutated.strip() for m in rules.mutants_of_text("f.cpp", SNIPPET) if m.op == op}


@pytest.mark.parametrize(
    ("op", "expected"),
    [
        ("compare", {"if (n <= 0 || n >= kMax) return -1;", "if (n < 0 || n > kMax) return -1;"}),
        (
            "condition",
            {
                "if (!(n < 0 || n >= kMax)) return -1;",
                "if (n < 0) return -1;",
                "if (n >= kMax) return -1;",
                "if (PyList_Check(o)) return 0;",
                "if (!PyUnicode_CheckExact(o)) return 0;",
            },
        ),
        (
            "constant",
            {
                "Ref held = Ref::steal(PyLong_FromLong(n * 0));",
                "Ref held = Ref::steal(PyLong_FromLong(n * 1));",
                "Ref held = Ref::steal(PyLong_FromLong(n * 3));",
                "Ref held = Ref::steal(PyLong_FromLong(n * 4));",
                "if (n < 1 || n >= kMax) return -1;",
                "if (n < 0 || n >= kMax) return -2;",
                "if (n < 0 || n >= kMax) return -0;",
            },
        ),
        (
            "deletion",
            {
                ";",
                "if (n < 0 || n >= kMax) {}",
                "if (!PyUnicode_CheckExact(o) && PyList_Check(o)) {}",
            },
        ),
        (
            "arithmetic",
            {"Ref held = Ref::steal(PyLong_FromLong(n / 2));", "total -= n;"},
        ),
        (
            "reference",
            {
                "Ref held = Ref::new_ref(PyLong_FromLong(n * 2));",
                "Ref other = Ref::steal(o);",
                "PyObject* t = o;",
                ";",
                "return PyList_Append(o, held.get()) == 0;",
            },
        ),
        (
            "exact-type",
            {
                "if (!PyUnicode_Check(o) && PyList_Check(o)) return 0;",
                "if (!PyUnicode_CheckExact(o) && PyList_CheckExact(o)) return 0;",
            },
        ),
    ],
)
def test_each_operator_class_writes_its_faults(op, expected):
    assert expected <= mutated(op), expected - mutated(op)


def test_comments_strings_templates_and_the_last_return_are_left_alone():
    everything = rules.mutants_of_text("f.cpp", SNIPPET)
    touched_lines = {m.original.strip() for m in everything}
    assert "// if (a < b) return 1;  a comment is left alone" not in touched_lines
    assert "#include <Python.h>" not in touched_lines
    for m in everything:
        if m.original.strip().startswith("const char* s"):
            # Only the literal's neighbours could change, and nothing outside it is an operator.
            assert '"a < b && c"' in m.mutated, m
        if m.original.strip().startswith("std::array"):
            assert "<int, " in m.mutated and m.op == "constant", m  # the brackets are no `<`
    # The call statement is deleted; the function's last return is not (its brace follows).
    deleted = {
        m.original.strip() for m in everything if m.op == "deletion" and m.mutated.strip() == ";"
    }
    assert deleted == {"flush(held.get());"}
    assert all(m.op in rules.CLASSES for m in everything)


def test_a_mutant_is_named_by_its_text_not_its_line():
    before = rules.mutants_of_text("f.cpp", SNIPPET)
    after = rules.mutants_of_text("f.cpp", "// a new first line\n" + SNIPPET)
    assert [m.id for m in before] == [m.id for m in after]
    assert [m.line + 1 for m in before] == [m.line for m in after]
    # A mutant planted on text that has changed under it refuses, instead of planting elsewhere.
    with pytest.raises(AssertionError):
        before[0].apply("// a new first line\n" + SNIPPET)
    # Equal lines are told apart by their occurrence.
    twice = rules.mutants_of_text("g.cpp", "x = a + b;\nx = a + b;\n")
    assert len({m.id for m in twice}) == len(twice) == 2


EQUIVALENTS = """\
# a comment
file: f.cpp
line: total += n;
mutant: total -= n;
why: the total is only
    ever compared with zero

line: Py_DECREF(t);
mutant: ;
occurrence: 2
why: there is no second one

line: Ref other = Ref::new_ref(o);
mutant: Ref other = Ref::steal(o);
python: 3.12
why: immortal there
"""


def test_equivalence_list_reasons_and_stale_entries():
    mutants = rules.mutants_of_text("f.cpp", SNIPPET)
    entries = rules.read_equivalents(EQUIVALENTS)
    assert len(entries) == 3
    arith = next(m for m in mutants if m.mutated.strip() == "total -= n;")
    why = "the total is only ever compared with zero"
    assert rules.equivalent_reason(entries, arith, "3.13") == why
    # An entry for one version leaves the mutant to run on the others.
    steal = next(m for m in mutants if m.mutated.strip() == "Ref other = Ref::steal(o);")
    assert rules.equivalent_reason(entries, steal, "3.12") == "immortal there"
    assert rules.equivalent_reason(entries, steal, "3.13") is None
    stale = rules.stale_entries(entries, mutants)
    assert len(stale) == 1 and "Py_DECREF(t);" in stale[0]
    # Once the line is gone from the code, its entry is stale as well.
    edited = SNIPPET.replace("total += n;", "total += n + 0;")
    assert len(rules.stale_entries(entries, rules.mutants_of_text("f.cpp", edited))) == 2
    assert rules.equivalent_reason(entries, arith, "3.12") == why  # matched by its text


@pytest.mark.parametrize(
    "text",
    [
        "line: x;\nmutant: y;\nwhy: no file\n",
        "file: f.cpp\nline: x;\nwhy: no mutant\n",
        "file: f.cpp\nline: x;\nline: y;\nmutant: z;\nwhy: twice\n",
        "file: f.cpp\nreason: not a field\n",
    ],
)
def test_a_malformed_equivalence_list_is_refused(text):
    with pytest.raises(rules.ListError):
        rules.read_equivalents(text)


def test_the_project_list_names_only_mutants_the_rules_write():
    repo = Path(__file__).resolve().parent.parent
    sources = sorted(
        p for p in (repo / "src" / "quorvane" / "injection").iterdir() if p.suffix in (".cpp", ".h")
    )
    entries = rules.read_equivalents((repo / "tools" / "mutants-equivalent.txt").read_text())
    mutants = rules.mutants_of(repo, sources)
    assert rules.stale_entries(entries, mutants) == []
    # The open survivors: each a mutant the rules write, and none listed as equivalent too.
    still_open = rules.read_equivalents((repo / "tools" / "mutants-open.txt").read_text())
    assert rules.stale_entries(still_open, mutants) == []
    both = [
        m.id
        for m in mutants
        if rules.equivalent_reason(entries, m, "3.12") is not None
        and rules.equivalent_reason(still_open, m, "3.12") is not None
    ]
    assert both == []


def test_the_lines_a_change_touches_are_those_with_new_text():
    base = SNIPPET
    moved = SNIPPET.replace("    total += n;\n", "").replace(
        "    flush(held.get());\n", "    flush(held.get());\n        total += n;\n"
    )
    edited = moved.replace("std::array<int, 3> a{};", "std::array<int, 4> a{};")
    base_lines = {line.strip() for line in base.split("\n")}
    changed = rules.touched(rules.mutants_of_text("f.cpp", edited), base_lines)
    # The moved, reindented line is not touched; the edited one is, with every mutant of it.
    assert {m.original.strip() for m in changed} == {"std::array<int, 4> a{};"}
    assert rules.touched(rules.mutants_of_text("f.cpp", base), base_lines) == []


def test_the_fixed_sample_follows_the_text():
    mutants = rules.mutants_of_text("f.cpp", SNIPPET)
    chosen = {m.key for m in mutants if rules.in_fixed_sample(m, 3)}
    moved = rules.mutants_of_text("f.cpp", "\n\n" + SNIPPET)
    assert chosen == {m.key for m in moved if rules.in_fixed_sample(m, 3)}
    # Moved to another file, the same faults are chosen.
    elsewhere = rules.mutants_of_text("g.h", SNIPPET)
    assert {k[1:] for k in chosen} == {m.key[1:] for m in elsewhere if rules.in_fixed_sample(m, 3)}
    assert 0 < len(chosen) < len(mutants)


HOOKED_SNIPPET = textwrap.dedent(
    """\
    void f(Ref& r, PyObject* o) {
        if (o != nullptr) SYNTHETIC_REENTRY("release");
        // SYNTHETIC_REENTRY("in a comment") is no point
        r = Ref::new_ref(o);
    #ifdef SYNTHETIC_REENTRY_HOOK
        constexpr int kRun = 1;
    #if PY_VERSION_HEX >= 0x030D0000
        int nested = 2;
    #else
        int nested_other = 3;
    #endif
    #else
        constexpr int kRun = 64;
        SYNTHETIC_REENTRY("never reached");
    #endif
    #ifndef SYNTHETIC_REENTRY_HOOK
        int release_only = 4;
    #else
        int hook_only = 5;
    #endif
    #if defined(SYNTHETIC_REENTRY_HOOK)
        int also_hook_only = 6;
    #endif
        int after = 7;
    }
    """
)


@pytest.mark.parametrize(
    ("file", "text", "expected"),
    [
        (
            "f.cpp",
            HOOKED_SNIPPET,
            {
                'if (o != nullptr) SYNTHETIC_REENTRY("release");',
                "constexpr int kRun = 1;",
                "int nested = 2;",
                "int nested_other = 3;",
                "int hook_only = 5;",
                "int also_hook_only = 6;",
            },
        ),
        # Every line of the hook's own header, but those the hook leaves out.
        (
            "src/reentry.h",
            "int a = 1;\n#ifdef SYNTHETIC_REENTRY_HOOK\nint b = 2;\n#else\nint c = 3;\n#endif\n",
            {"int a = 1;", "int b = 2;"},
        ),
    ],
)
def test_the_lines_only_the_hooked_build_compiles(file, text, expected):
    lines = text.split("\n")
    hooked = {lines[n - 1].strip() for n in rules.hooked_lines(file, text)}
    assert {line for line in hooked if line and not line.startswith(("#", "//"))} == expected


def test_the_project_mutants_of_reentry_points_and_the_hook_are_the_hooked_builds():
    repo = Path(__file__).resolve().parent.parent
    sources = repo / "src" / "quorvane" / "injection"
    runs = []
    for path in sorted(p for p in sources.iterdir() if p.suffix in (".cpp", ".h")):
        text = path.read_text()
        hooked = rules.hooked_lines(path.name, text)
        for m in rules.mutants_of_text(path.name, text):
            names_point = "SYNTHETIC_REENTRY(" in rules.mask_lines(m.original)[0]
            if names_point or path.name == "reentry.h":
                assert m.line in hooked, m
            if m.original.strip() == "constexpr Py_ssize_t kSizesRun = kSignalInterval;":
                assert m.line not in hooked, m  # the release build's branch
            elif "kSizesRun = " in m.original:
                assert m.line in hooked, m
                runs.append(m)
    assert runs  # the hooked build's run of one item between signal checks has its mutants
