"""An embedding host that finalises the interpreter and initialises a new one in the same process
gets a fresh, working module each time (tests/embed/reinit.c, built here with the C compiler)."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest
from support import CHILDREN, HOST, build_embedding_host, child_source, start_python

SOURCE = Path(__file__).parent / "embed" / "reinit.c"


@pytest.fixture(scope="module")
def reinit_program(tmp_path_factory):
    return build_embedding_host(SOURCE, tmp_path_factory.mktemp("embed") / "reinit")


def test_each_new_interpreter_gets_a_fresh_working_module(reinit_program, tmp_path):
    out = tmp_path / "answers.jsonl"
    # The host runs its first argument as source in each of the interpreters it initialises.
    script = child_source("embedded_round", str(out))
    pythonpath = [HOST, CHILDREN.parent, *(Path(p) for p in sys.path if p)]
    run = start_python([script, "3"], tmp_path, pythonpath, program=reinit_program)
    assert run.returncode == 0, run.stderr
    rounds = [json.loads(line) for line in out.read_text().splitlines()]
    assert len(rounds) == 3
    first = rounds[0]
    assert first[0].count("\n") == 1  # two GPUs
    assert first[1] == ["bash", "-lc", "<synthetic-injection>"]
    assert "Xid (PCI:0000:1b:00): 79" in first[2]
    assert first[4] == [{"temperature_c": 40.0, "gpu_lost": True}]
    assert first[-1] == "Argument 'command' has incorrect type (expected str, got NoneType)"
    assert rounds[1] == first and rounds[2] == first
