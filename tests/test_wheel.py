"""The wheel: the extension and its type information only, the metadata an index shows, and
an extension built with the hardening flags."""

from __future__ import annotations

import email.parser
import email.policy
import fnmatch
import os
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet
from support import REPO, STUB, build_text, pip_wheel

pytestmark = [pytest.mark.packaging, pytest.mark.xdist_group("test_wheel")]


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel under test: with SYNTHETIC_TEST_DIST set (make ci, after make wheel), the
    release wheel for the running interpreter in that directory, so that a CI run builds it
    once and checks what it ships; otherwise one built here from the checkout."""
    dist = os.environ.get("SYNTHETIC_TEST_DIST")
    if not dist:
        return pip_wheel(REPO, tmp_path_factory.mktemp("wheel"))
    tag = "cp{}{}".format(*sys.version_info[:2])
    found = sorted(Path(dist).glob(f"quorvane_injection_synthetic-*-{tag}-{tag}-*.whl"))
    assert len(found) == 1, f"SYNTHETIC_TEST_DIST={dist}: expected one {tag} wheel, found {found}"
    return found[0]


STUBS = ("quorvane/injection/synthetic.pyi", "quorvane-stubs/injection/synthetic.pyi")


def test_wheel_holds_only_the_extension_its_type_information_and_metadata(wheel):
    # auditwheel's repaired wheel also lists the directories; they hold nothing of their own.
    names = [n for n in zipfile.ZipFile(wheel).namelist() if not n.endswith("/")]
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


def test_wheel_metadata_is_what_an_index_shows(wheel):
    with zipfile.ZipFile(wheel) as archive:
        raw = archive.read("quorvane_injection_synthetic-0.1.0.dist-info/METADATA").decode()
    metadata = email.parser.Parser(policy=email.policy.compat32).parsestr(raw)
    assert metadata["Name"] == "quorvane-injection-synthetic"
    assert metadata["Version"] == "0.1.0"
    assert "fault injection" in metadata["Summary"]
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload().strip() == (REPO / "README.md").read_text().strip()
    running = "{}.{}".format(*sys.version_info[:2])
    assert SpecifierSet(metadata["Requires-Python"]).contains(running)
    classifiers = set(metadata.get_all("Classifier"))
    # One classifier per Python version that tools/build-wheels builds and CI tests.
    assert {
        "Programming Language :: Python :: 3.12",
        "Programming Language :: Python :: 3.13",
        "Programming Language :: Python :: Implementation :: CPython",
        "Typing :: Typed",
    } <= classifiers
    # The backend's owners choose the licence; the package claims none.
    assert not any(key.startswith("License") for key in metadata.keys())
    assert not any(c.startswith("License ::") for c in classifiers)


def test_wheel_extension_is_hardened(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as archive:
        so = next(n for n in archive.namelist() if n.endswith(".so"))
        path = tmp_path / "synthetic.so"
        path.write_bytes(archive.read(so))

    def tool(*args):
        return subprocess.run([*args, str(path)], capture_output=True, text=True, check=True).stdout

    dynamic = tool("readelf", "-d", "-W")
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic), dynamic  # full RELRO with...
    assert "GNU_RELRO" in tool("readelf", "-l", "-W")  # ...a read-only relocation segment
    imports = set(re.findall(r"\bU (\S+?)@", tool("nm", "-D", "-u")))
    assert "__stack_chk_fail" in imports  # stack protector
    assert {"__memcpy_chk", "__memmove_chk"} & imports, imports  # fortified libc calls
    if sysconfig.get_platform().endswith("x86_64"):
        assert "endbr64" in tool("objdump", "-d", "--no-show-raw-insn")  # -fcf-protection


def test_wheel_extension_names_the_release_build(wheel, tmp_path):
    # A host that copies the extension out of the wheel loses the metadata; the binary still
    # says which version and configuration it is.
    with zipfile.ZipFile(wheel) as archive:
        so = next(n for n in archive.namelist() if n.endswith(".so"))
        path = tmp_path / "synthetic.so"
        path.write_bytes(archive.read(so))
    hardening = "stack-protector-strong,stack-clash-protection,"
    if sysconfig.get_platform().endswith("x86_64"):
        hardening += "cf-protection=full,"
    hardening += "fortify-source=3,relro,now,noexecstack"
    assert build_text(path) == (
        f"quorvane-injection-synthetic 0.1.0 build-type=Release hardening={hardening}"
        " sanitizer=none"
    )


# The floor tools/build-wheels repairs the wheels to (its comment says why this one).
FLOOR_TAGS = {"manylinux2014_{arch}", "manylinux_2_17_{arch}"}


@pytest.fixture(scope="module")
def release(wheel):
    """The wheel from dist/ (make wheel) and what tools/build-wheels puts beside it; the wheel
    this module builds for itself is neither repaired nor given a debug file."""
    if not os.environ.get("SYNTHETIC_TEST_DIST"):
        pytest.skip("no release wheels: make ci, or SYNTHETIC_TEST_DIST=dist after make wheel")
    return wheel


def elf_sections(path) -> set[str]:
    out = subprocess.run(
        ["readelf", "-S", "-W", str(path)], capture_output=True, text=True, check=True
    ).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def build_id(path) -> str:
    out = subprocess.run(
        ["readelf", "-n", str(path)], capture_output=True, text=True, check=True
    ).stdout
    (found,) = re.findall(r"Build ID: ([0-9a-f]+)", out)
    return found


def test_release_wheel_is_tagged_with_the_pinned_platform_floor(release):
    # A newer C-library symbol makes auditwheel fail the build instead of raising this tag.
    platform = release.name.removesuffix(".whl").split("-")[-1]
    arch = sysconfig.get_platform().split("-", 1)[1]
    assert set(platform.split(".")) == {t.format(arch=arch) for t in FLOOR_TAGS}, release.name
    with zipfile.ZipFile(release) as archive:
        info = archive.read("quorvane_injection_synthetic-0.1.0.dist-info/WHEEL").decode()
    tags = {line.split(": ", 1)[1] for line in info.splitlines() if line.startswith("Tag: ")}
    tag = "cp{}{}".format(*sys.version_info[:2])
    assert tags == {f"{tag}-{tag}-{t.format(arch=arch)}" for t in FLOOR_TAGS}


def test_release_wheel_has_a_debug_file_of_the_same_build_id(release, tmp_path):
    debug = release.with_suffix(".debug")
    assert debug.is_file(), f"no debug file beside {release.name}"
    with zipfile.ZipFile(release) as archive:
        so = next(n for n in archive.namelist() if n.endswith(".so"))
        path = tmp_path / "synthetic.so"
        path.write_bytes(archive.read(so))
    assert build_id(path) == build_id(debug)
    # The shipped extension is stripped; the symbols and the line tables are in the debug file.
    shipped = elf_sections(path)
    assert not {".symtab", ".debug_info", ".debug_line"} & shipped, shipped
    assert {".symtab", ".debug_info", ".debug_line"} <= elf_sections(debug)
