"""References the module takes, and gives back, where no other test looks: the strings of each
command record, and the failed import steps. A reference not taken there is invisible wherever
the interpreter makes the object immortal (every interned str on 3.12), and shows on 3.13."""

from __future__ import annotations

import os

import pytest
from support import make_host_tree, run_python

# A host whose own code has none of the command's words: a literal "bash" in a module's code is
# made immortal by 3.13, and the module's interned copy would then be that one.
_PLAIN_HOST = """
from typing import NamedTuple


class CommandResult(NamedTuple):
    command: list
    returncode: int
    stdout: str
    stderr: str
"""


def test_each_record_takes_its_own_references_to_the_command_words(tmp_path):
    """Every record's command list holds a reference of its own to each word: dropping the
    records may not take away the module's."""
    tree = make_host_tree(tmp_path / "tree", _PLAIN_HOST)
    code = """
        import json, sys
        from quorvane.injection import synthetic as s
        kept = s._ok("x").command
        before = [sys.getrefcount(word) for word in kept]
        for _ in range(200):
            s._ok("x")
        print(json.dumps([before, [sys.getrefcount(word) for word in kept], len(kept)]))
    """
    before, after, words = run_python(code, [tree], tmp_path)
    assert words == 3
    assert after == before


# Counted in tracemalloc blocks: under PYTHONMALLOC=malloc (as the sanitizer run sets) the
# count grew by about a block an attempt with the build of the commit before this test as well;
# the sanitizer run checks leaks its own way (LeakSanitizer, the object count).
@pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC") == "malloc",
    reason="tracemalloc block counts move under PYTHONMALLOC=malloc",
)
def test_failed_imports_through_the_submodule_fallback_leave_no_block(tmp_path):
    """CommandResult missing, and no registered submodule of that name to stand in: each
    attempt fails with ImportError, and none of them may leave a block behind (the submodule's
    full name is made for the lookup and given back)."""
    tree = make_host_tree(tmp_path / "tree", "SOMETHING_ELSE = 1\n")
    code = """
        import gc, importlib, json, tracemalloc
        NAME = "quorvane.injection.synthetic"

        def attempt(times):
            for _ in range(times):
                try:
                    importlib.import_module(NAME)
                except ImportError:
                    continue
                raise SystemExit("the import succeeded")

        attempt(20)
        gc.collect()
        tracemalloc.start()
        attempt(20)
        gc.collect()
        before = len(tracemalloc.take_snapshot().traces)
        attempt(1000)
        gc.collect()
        print(json.dumps(len(tracemalloc.take_snapshot().traces) - before))
    """
    # A block kept by each attempt would be 1000; the interpreter's own caches were seen to keep
    # up to 106 with nothing leaked.
    assert run_python(code, [tree], tmp_path) < 500
