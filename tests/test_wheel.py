"""The wheel carries the extension and its stub only."""

from __future__ import annotations

import fnmatch
import subprocess
import sys
import zipfile

import pytest
from _surface_support import REPO, STUB


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "--no-build-isolation",
            "--no-deps",
            "-w",
            str(out),
            f"-Cbuild-dir={out / 'build'}",  # leaves the shared build/ directory alone
            ".",
        ],
        cwd=REPO,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    wheels = list(out.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_wheel_holds_only_the_extension_the_stub_and_its_metadata(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    dist_info = [n for n in names if n.split("/", 1)[0].endswith(".dist-info")]
    payload = sorted(set(names) - set(dist_info))
    assert len(payload) == 2, payload
    assert fnmatch.fnmatch(payload[0], "quorvane/injection/synthetic.cpython-*.so"), payload
    assert payload[1] == "quorvane/injection/synthetic.pyi"
    assert {n.split("/", 1)[0] for n in dist_info} == {
        "quorvane_injection_synthetic-0.1.0.dist-info"
    }
    assert {n.split("/", 1)[1] for n in dist_info} >= {"METADATA", "WHEEL", "RECORD"}


def test_wheel_stub_is_the_source_stub(wheel):
    with zipfile.ZipFile(wheel) as archive:
        assert archive.read("quorvane/injection/synthetic.pyi").decode() == STUB.read_text()


def test_wheel_is_built_for_the_running_interpreter(wheel):
    version = "{}{}".format(*sys.version_info[:2])
    tag = f"cp{version}"
    assert wheel.name.startswith(f"quorvane_injection_synthetic-0.1.0-{tag}-{tag}-")
    with zipfile.ZipFile(wheel) as archive:
        so = next(n for n in archive.namelist() if n.endswith(".so"))
    assert so.startswith(f"quorvane/injection/synthetic.cpython-{version}-")
