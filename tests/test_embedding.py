"""An embedding host that finalises the interpreter and initialises a new one in the same process
gets a fresh, working module each time (tests/embed/reinit.c, built here with the C compiler)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from support import HOST, build_embedding_host, extension_root

SOURCE = Path(__file__).parent / "embed" / "reinit.c"

SCRIPT = """
import json, sys
from quorvane.injection import synthetic as s
inventory = s.respond("nvidia-smi --query-gpu=index,name,temperature.gpu", {"gpu_count_delta": -6})
answers = [
    inventory.stdout,
    inventory.command,
    s.respond("dmesg | grep 'NVRM: Xid'", {"xid_codes": [79]}).stdout,
    s.filesystem_json(12.0, 1.5),
    s.apply_snapshot_overlay([{"temperature_c": 40.0}], {"gpu_lost": True}),
    s._ok.__qualname__,
    sorted(s.HEALTHY),
]
try:
    s.respond(None, {})
except TypeError as e:
    answers.append(str(e))
with open(OUT, "a") as f:
    f.write(json.dumps(answers) + "\\n")
"""


@pytest.fixture(scope="module")
def reinit_program(tmp_path_factory):
    return build_embedding_host(SOURCE, tmp_path_factory.mktemp("embed") / "reinit")


def test_each_new_interpreter_gets_a_fresh_working_module(reinit_program, tmp_path):
    out = tmp_path / "answers.jsonl"
    script = SCRIPT.replace("OUT", repr(str(out)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(HOST), str(extension_root()), *(p for p in sys.path if p)]
    )
    run = subprocess.run(
        [str(reinit_program), script, "3"], env=env, capture_output=True, text=True, timeout=120
    )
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
