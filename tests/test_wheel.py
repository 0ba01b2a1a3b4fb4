"""The wheel carries the extension and its type information only."""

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


STUBS = ("quorvane/injection/synthetic.pyi", "quorvane-stubs/injection/synthetic.pyi")


def test_wheel_holds_only_the_extension_its_type_information_and_metadata(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    dist_info = [n for n in names if n.split("/", 1)[0].endswith(".dist-info")]
    payload = set(names) - set(dist_info)
    extension = [
        n for n in payload if fnmatch.fnmatch(n, "quorvane/injection/synthetic.cpython-*.so")
    ]
    assert len(extension) == 1, payload
    # No __init__.pyi in the stub package: the host's own packages stay the host's.
    assert payload - set(extension) == {*STUBS, "quorvane-stubs/py.typed"}
    assert {n.split("/", 1)[0] for n in dist_info} == {
        "quorvane_injection_synthetic-0.1.0.dist-info"
    }
    assert {n.split("/", 1)[1] for n in dist_info} >= {"METADATA", "WHEEL", "RECORD"}


def test_wheel_stubs_are_the_source_stub_in_a_partial_stub_package(wheel):
    with zipfile.ZipFile(wheel) as archive:
        for name in STUBS:
            assert archive.read(name).decode() == STUB.read_text(), name
        assert archive.read("quorvane-stubs/py.typed") == b"partial\n"


def test_wheel_is_built_for_the_running_interpreter(wheel):
    version = "{}{}".format(*sys.version_info[:2])
    tag = f"cp{version}"
    assert wheel.name.startswith(f"quorvane_injection_synthetic-0.1.0-{tag}-{tag}-")
    with zipfile.ZipFile(wheel) as archive:
        so = next(n for n in archive.namelist() if n.endswith(".so"))
    assert so.startswith(f"quorvane/injection/synthetic.cpython-{version}-")
