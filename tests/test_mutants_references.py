"""References the module takes, and gives back, where no other test looks: the strings of each
command record, and the failed import steps. A reference not taken there is invisible wherever
the interpreter makes the object immortal (every interned str on 3.12), and shows on 3.13."""

from __future__ import annotations

import os
import sys

import pytest
from support import HOST, make_host_tree, run_python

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


def test_each_function_holds_its_own_references_to_its_name(tmp_path):
    """The import takes four references to each function's name: the module's own, for the
    builders' lookups at call time, the function's name and qualified name, and the namespace's
    key. __name__, __qualname__ and __reduce__ take none away; the function, replaced in the
    namespace and dropped, gives back its two; the module's own outlasts the namespace's. Counted where the
    names are mortal: on 3.13, interned by a caller whose code never spells them, before the
    import (which then interns to the caller's objects)."""
    tree = make_host_tree(tmp_path / "tree", _PLAIN_HOST)
    code = """
        import gc, json, sys

        def count(i):
            return sys.getrefcount(names[i])

        names = [sys.intern(text[::-1]) for text in SPELLED_BACKWARDS]
        before = [count(i) for i in range(len(names))]
        from quorvane.injection import synthetic as s

        # The namespace changed as a dict: setattr on 3.13 leaves a count of its own on the name.
        ns = vars(s)
        out = {}
        for i in range(len(names)):
            if before[i] > 1000:  # immortal
                continue
            imported = count(i) - before[i]
            fn = ns[names[i]]
            start = count(i)
            for _ in range(1000):
                fn.__name__, fn.__qualname__, fn.__reduce__()
            read = count(i) - start
            ns[names[i]] = None
            del fn
            gc.collect()
            dropped = count(i) - start
            del ns[names[i]]
            out[names[i]] = [imported, read, dropped, count(i) - before[i]]
        print(json.dumps(out))
    """
    # respond is left out: the standard library's own code spells it.
    names = ["_ok", "inventory_csv", "dmesg_xid", "filesystem_json", "apply_snapshot_overlay"]
    code = code.replace("SPELLED_BACKWARDS", repr([name[::-1] for name in names]))
    out = run_python(code, [tree], tmp_path)
    if sys.version_info < (3, 13):
        assert out == {}  # every interned str is immortal here: nothing to count
        pytest.skip("every interned str is immortal on 3.12")
    assert out == {name: [4, 0, -2, 1] for name in names}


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


# Imports through the import steps alone (_imp), in a fresh interpreter with the cycle collector
# off, so that the reference counts read are moved by the module's steps and nothing else.
_COUNTED_IMPORT = """
    import _imp, builtins, gc, importlib.util, json, sys, typing
    import quorvane.injection, quorvane.provision
    NAME, ENVIRONMENT = "quorvane.injection.synthetic", "quorvane.provision.environment"
    if {environment_first}:
        import quorvane.provision.environment
    # A name of its own, which no code object holds: its count is the module's doing.
    spec = importlib.util.find_spec("".join(["quorvane.", "injection.", "synthetic"]))
    gc.disable()
    builtins_before = sys.getrefcount(vars(builtins))
    name_before = sys.getrefcount(spec.name)
    sys.modules["json"] = None
    for _ in range(50):
        try:
            _imp.exec_dynamic(_imp.create_dynamic(spec))
        except ImportError:
            pass
    failed_name = sys.getrefcount(spec.name) - name_before
    sys.modules["json"] = json
    _imp.exec_dynamic(module := _imp.create_dynamic(spec))
    print(json.dumps({{
        "builtins": sys.getrefcount(vars(builtins)) - builtins_before,
        "failed_imports_name": failed_name,
        "module_name": [module.__name__ is spec.name, sys.getrefcount(spec.name) - name_before],
        "command_result": sys.getrefcount(sys.modules[ENVIRONMENT].CommandResult),
        "any": sys.getrefcount(typing.Any),
    }}))
"""


def test_the_import_steps_take_and_give_back_their_references_to_the_hosts_objects(tmp_path):
    """The module holds a reference of its own to the builtins namespace and to its name; a
    failed import gives back the import spec's name it took; the objects it imports are held
    alike whether it took them from a registered module or through the import system."""
    warm = run_python(_COUNTED_IMPORT.format(environment_first=True), [HOST], tmp_path)
    cold = run_python(_COUNTED_IMPORT.format(environment_first=False), [HOST], tmp_path)
    assert warm["builtins"] == 1
    assert warm["failed_imports_name"] == cold["failed_imports_name"] == 0
    # Held as the module's __name__ and by the module object itself.
    assert warm["module_name"] == cold["module_name"] == [True, 2]
    # The environment imported by the module's import of it, or beforehand by the host.
    assert cold["command_result"] == warm["command_result"]
    assert cold["any"] == warm["any"]


def test_a_registered_submodule_standing_in_is_held_by_the_namespace(tmp_path):
    """CommandResult missing from the environment, a registered submodule of that name stands
    in: the namespace holds one reference of its own to it, as to any imported object."""
    tree = make_host_tree(tmp_path / "tree", "SOMETHING_ELSE = 1\n")
    code = """
        import gc, json, sys, types
        import quorvane.provision.environment
        gc.disable()
        sub = types.ModuleType("quorvane.provision.environment.CommandResult")
        sys.modules[sub.__name__] = sub
        before = sys.getrefcount(sub)
        from quorvane.injection import synthetic
        bound = synthetic.CommandResult is sub
        after = sys.getrefcount(sub)
        del synthetic.CommandResult
        print(json.dumps([bound, after - before, sys.getrefcount(sub) - before]))
    """
    assert run_python(code, [tree], tmp_path) == [True, 1, 0]
