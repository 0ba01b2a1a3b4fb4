"""The sdist holds the files the build reads, whatever else lies in the tree, and a user's build
of it is the shipped configuration (warnings are not errors there)."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.version import Version
from support import REPO, pip_wheel

pytestmark = [pytest.mark.packaging, pytest.mark.xdist_group("test_sdist")]

# What using a checkout leaves in it: virtual environments (whose packages have src/ folders of
# their own), build trees, built wheels and extensions, caches, an editor's backup files.
LEFT_BEHIND = [
    ".venv/lib/python3.12/site-packages/pkg/src/module.py",
    ".venv/lib/python3.12/site-packages/pkg/src/CMakeLists.txt",
    ".venv-asan/pyvenv.cfg",
    "build/cp312-cp312-linux_x86_64-Release/CMakeCache.txt",
    "build/py313/src/quorvane/injection/synthetic.cpp.o",
    "dist/quorvane_injection_synthetic-0.1.0-cp312-cp312-linux_x86_64.whl",
    "src/quorvane/injection/synthetic.cpython-312-x86_64-linux-gnu.so",
    "src/quorvane/injection/__pycache__/synthetic.cpython-312.pyc",
    "src/quorvane/injection/synthetic.cpp~",
    "src/quorvane/injection/notes.txt",
    "tests/__pycache__/conftest.cpython-312-pytest-9.2.0.pyc",
    "tests/embed/reinit",
    "tests/notes.txt",
    "host/quorvane/__pycache__/monitoring.cpython-312.pyc",
    "host/quorvane/provision/environment.py.orig",
    "bench/floor/build/CMakeCache.txt",
    "bench/floor/synthetic_floor.cpython-312-x86_64-linux-gnu.so",
    "bench/__pycache__/run.cpython-312.pyc",
    "bench/results.json",
    "tools/__pycache__/coverage_gate.cpython-312.pyc",
    "tools/coverage_gate.py.orig",
    "demo/__pycache__/demo.cpython-312.pyc",
    ".hypothesis/examples/0/1",
    ".mypy_cache/3.12/quorvane/injection/synthetic.meta.json",
]


def tracked_files() -> list[str]:
    proc = subprocess.run(
        ["git", "ls-files", "-z"], cwd=REPO, capture_output=True, text=True, check=True
    )
    return [name for name in proc.stdout.split("\0") if name]


def clean_env() -> dict[str, str]:
    """The environment of a user's build: none of the development switches, and no
    SOURCE_DATE_EPOCH (tools/build-wheels sets one)."""
    return {
        k: v
        for k, v in os.environ.items()
        if not k.startswith("SYNTHETIC_") and k != "SOURCE_DATE_EPOCH"
    }


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    tree = tmp_path_factory.mktemp("used-tree")
    for name in tracked_files():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, tree / name)
    for name in LEFT_BEHIND:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_text("left behind\n")
    out = tmp_path_factory.mktemp("sdist")
    proc = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys; from scikit_build_core.build import build_sdist;"
            " print(build_sdist(sys.argv[1]))",
            str(out),
        ],
        cwd=tree,
        env=clean_env(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return out / proc.stdout.split()[-1]


def test_sdist_holds_the_build_sources_and_nothing_else(sdist):
    with tarfile.open(sdist) as archive:
        members = archive.getmembers()
    top = "quorvane_injection_synthetic-0.1.0/"
    assert all(m.name.startswith(top) and m.isfile() for m in members)
    names = {m.name.removeprefix(top) for m in members}
    tracked = tracked_files()
    sources = {n for n in tracked if n.startswith(("src/", "tests/", "host/"))}
    # What the tests run and check besides the module: the benchmark harnesses and the floor
    # extension's source (tests/test_bench.py), the coverage gate and its list
    # (tests/test_coverage_gate.py), the rule mutants' generator and its lists
    # (tests/test_mutant_rules.py); not the floor's build files, nor the rest of tools/.
    harness = {n for n in tracked if re.fullmatch(r"bench/[^/]+\.py|bench/floor/[^/]+\.c", n)}
    assert {"bench/pure.py", "bench/run.py", "bench/floor/synthetic_floor.c"} <= harness
    assert names == {
        *("PKG-INFO", "pyproject.toml", "README.md", "CMakeLists.txt", "requirements-test.txt"),
        *("demo/demo.py", "tools/coverage_gate.py", "tools/coverage-unreachable.txt"),
        *("tools/mutant_rules.py", "tools/mutants-equivalent.txt", "tools/mutants-open.txt"),
        *harness,
        *sources,
    }


@pytest.fixture(scope="module")
def user_wheel(sdist, tmp_path_factory):
    """A user's `pip wheel` of the sdist, and its build tree."""
    out = tmp_path_factory.mktemp("user-wheel")
    wheel = pip_wheel(
        sdist, out, "-Ccmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON", env=clean_env()
    )
    return wheel, out / "build"


def test_sdist_builds_with_the_shipped_configuration(user_wheel):
    # Release, hardened, and no -Werror, so that a compiler with warnings ours lacks still
    # builds it.
    wheel, build = user_wheel
    assert any(n.endswith(".so") for n in zipfile.ZipFile(wheel).namelist())
    (command,) = (
        c
        for c in json.loads((build / "compile_commands.json").read_text())
        if c["file"].endswith("synthetic.cpp")
    )
    flags = command["command"].split()
    assert "-Werror" not in flags
    assert {"-O3", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=3"} <= set(flags)


def test_a_users_builds_of_the_sdist_repeat(sdist, user_wheel, tmp_path_factory):
    # Another build of the sdist, in another directory, with no SOURCE_DATE_EPOCH to date it:
    # the backend's fixed time and the mapped paths give the same wheel byte for byte.
    wheel, _ = user_wheel
    out = tmp_path_factory.mktemp("another-user-wheel-at-a-longer-path")
    env = clean_env()
    again = pip_wheel(sdist, out, "-Ccmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON", env=env)
    assert again.name == wheel.name
    assert again.read_bytes() == wheel.read_bytes()


def test_sdist_pins_the_build_backend_to_the_tested_range(sdist):
    # A user's build installs the backend from this range; CI builds the release wheels from the
    # same range (tools/build-wheels) and the development copy from the pin inside it.
    with tarfile.open(sdist) as archive:
        member = archive.extractfile("quorvane_injection_synthetic-0.1.0/pyproject.toml")
        system = tomllib.load(member)["build-system"]
    assert system["build-backend"] == "scikit_build_core.build"
    (requirement,) = map(Requirement, system["requires"])
    assert requirement.name == "scikit-build-core"
    operators = {spec.operator for spec in requirement.specifier}
    assert operators == {">=", "<"}, requirement  # bounded on both sides
    upper = Version(next(s.version for s in requirement.specifier if s.operator == "<"))
    lower = Version(next(s.version for s in requirement.specifier if s.operator == ">="))
    assert upper.release[:2] == (lower.major, lower.minor + 1), requirement  # one minor series
    pins = [
        Requirement(line)
        for line in (REPO / "requirements-dev.txt").read_text().splitlines()
        if line.startswith("scikit-build-core")
    ]
    (pin,) = pins
    (exact,) = pin.specifier
    assert exact.operator == "==" and exact.version in requirement.specifier, (pin, requirement)


def readme_recipe() -> list[str]:
    """The command lines of README's "Testing a build from the sdist", as written there."""
    text = (REPO / "README.md").read_text()
    section = text.split("\n## Testing a build from the sdist\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"^```sh\n(.*?)^```$", section, re.M | re.S)
    assert block, "no sh block in README's 'Testing a build from the sdist'"
    return block.group(1).splitlines()


@pytest.mark.slow  # the whole suite again, in the unpacked sdist against the build from it
def test_the_readme_recipe_passes_in_the_unpacked_sdist(sdist, tmp_path):
    # What a distribution does: the README's lines run by the shell as they stand there, from a
    # directory that holds the sdist. Two things change, each a word of the text: the venv goes
    # to this test's own directory instead of /tmp/venv, and python3.12 is this interpreter;
    # -n auto is capped by pytest-xdist's own variable, not by an edit of the line.
    lines = readme_recipe()
    tarball = re.match(r"tar xzf (\S+) && cd (\S+)$", lines[0])
    assert tarball, lines[0]
    assert tarball.groups() == (sdist.name, sdist.name.removesuffix(".tar.gz")), lines[0]
    venv = tmp_path / "venv"
    script = "\n".join(lines)
    for word, replacement in (("/tmp/venv", str(venv)), ("python3.12", sys.executable)):
        assert word in script, f"the README recipe no longer says {word}"
        script = script.replace(word, replacement)
    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(sdist, work / sdist.name)
    # A user's shell: none of the development switches, nor this pytest's own (an xdist
    # worker's variables) or its path.
    env = {
        k: v
        for k, v in clean_env().items()
        if not k.startswith("PYTEST_") and k not in ("PYTHONPATH", "VIRTUAL_ENV", "LD_PRELOAD")
    }
    env["PYTEST_XDIST_AUTO_NUM_WORKERS"] = "4"
    proc = subprocess.run(
        ["sh", "-ec", script],
        cwd=work,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    output = proc.stdout + proc.stderr
    assert proc.returncode == 0, output[-20000:]
    closing = proc.stdout.splitlines()[-1]
    assert re.fullmatch(r"=+ \d+ passed(, \d+ (skipped|deselected))* in .*", closing), output
    # The suite ran against the installed build: the venv's extension, not one in the tree.
    tree = work / tarball.group(2)
    loaded = subprocess.run(
        [
            venv / "bin" / "python",
            "-c",
            "import quorvane.injection.synthetic as s; print(s.__file__)",
        ],
        cwd=tree,
        env={**env, "PYTHONPATH": str(tree / "host")},
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    assert Path(loaded).is_relative_to(venv), loaded
