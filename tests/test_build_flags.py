"""The compiler and linker flags each build configuration gets from CMakeLists.txt.

Configures (does not build) the project with CMake and reads the generated commands: the
shipped build is hardened and has no -Werror, development builds add -Werror, debug builds are
unoptimised with container assertions, and the sanitizer option keeps its own optimisation
level out of debug builds.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tomllib

import pytest
from support import REPO

pytestmark = [pytest.mark.packaging, pytest.mark.xdist_group("test_build_flags")]

HARDENING = {"-fstack-protector-strong", "-fstack-clash-protection"}
if sysconfig.get_platform().endswith("x86_64"):
    HARDENING.add("-fcf-protection=full")
FORTIFY = {"-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=3"}
LINK_HARDENING = {"-Wl,-z,relro", "-Wl,-z,now", "-Wl,-z,noexecstack"}
SANITIZE = "-fsanitize=address,undefined"
# In the order CMakeLists.txt names them in the build text.
ORDERED_HARDENING = ["-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection=full"]


CONFIGURATIONS = {
    "release": ("Release", {}),
    "werror": ("Release", {"SYNTHETIC_WERROR": "ON"}),
    "debug": ("Debug", {}),
    "debug-sanitize": ("Debug", {"SYNTHETIC_SANITIZE": "ON"}),
    "sanitize": ("Release", {"SYNTHETIC_SANITIZE": "ON"}),
    "unhardened": ("Release", {"SYNTHETIC_HARDEN": "OFF"}),
    "coverage": ("Release", {"SYNTHETIC_COVERAGE": "ON"}),
}


@pytest.fixture(scope="module")
def flags(tmp_path_factory):
    """{configuration: (compile flags, link flags)} of the extension; configured side by side."""
    cmake = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")
    assert cmake, "cmake not found (requirements-dev.txt installs it)"
    # No development switch, and none of the sanitizer run's preloading in the compilers.
    drop = {"LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}
    env = {k: v for k, v in os.environ.items() if not k.startswith("SYNTHETIC_") and k not in drop}
    root = tmp_path_factory.mktemp("configure")
    running = {}
    for name, (build_type, options) in CONFIGURATIONS.items():
        command = [
            cmake,
            "-S",
            str(REPO),
            "-B",
            str(root / name),
            "-G",
            "Ninja",
            f"-DCMAKE_BUILD_TYPE={build_type}",
            "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
            *(f"-D{option}={value}" for option, value in options.items()),
        ]
        running[name] = subprocess.Popen(
            command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
        )
    found = {}
    for name, proc in running.items():
        output = proc.communicate(timeout=300)[0]
        assert proc.returncode == 0, output
        commands = json.loads((root / name / "compile_commands.json").read_text())
        by_file = {os.path.basename(c["file"]): c["command"] for c in commands}
        assert set(by_file) == {"synthetic.cpp", "build_info.cpp"}, by_file
        (info,) = (
            arg.removeprefix("-DSYNTHETIC_BUILD_INFO=")
            for arg in shlex.split(by_file["build_info.cpp"])
            if arg.startswith("-DSYNTHETIC_BUILD_INFO=")
        )
        ninja = (root / name / "build.ninja").read_text()
        link = re.search(r"^build \S*synthetic\S*\.so: \w*LINKER\w*.*?\n\n", ninja, re.M | re.S)
        assert link, "no link step for the extension in build.ninja"
        link_flags = re.search(r"LINK_FLAGS = (.*)", link.group(0)).group(1).split()
        found[name] = set(by_file["synthetic.cpp"].split()), set(link_flags), info
    return found


def test_shipped_release_build_is_hardened_without_werror(flags):
    compile_flags, link, _ = flags["release"]
    assert "-Werror" not in compile_flags
    assert HARDENING | FORTIFY | {"-O3"} <= compile_flags
    assert "-D_GLIBCXX_ASSERTIONS" not in compile_flags
    assert LINK_HARDENING <= link


def test_development_build_turns_warnings_into_errors(flags):
    assert "-Werror" in flags["werror"][0]


@pytest.mark.parametrize("name", ["debug", "debug-sanitize"])
def test_debug_build_is_unoptimised_with_container_assertions(flags, name):
    compile_flags, _, _ = flags[name]
    assert {"-O0", "-g", "-D_GLIBCXX_ASSERTIONS"} <= compile_flags
    assert not {"-O1", "-O2", "-O3"} & compile_flags
    assert not FORTIFY & compile_flags  # glibc's fortified calls need optimisation
    assert (SANITIZE in compile_flags) == (name == "debug-sanitize")


def test_sanitized_release_build_leaves_the_checked_calls_to_the_sanitizer(flags):
    compile_flags, _, _ = flags["sanitize"]
    assert {SANITIZE, "-O1"} <= compile_flags
    assert not FORTIFY & compile_flags
    assert HARDENING <= compile_flags


def test_hardening_can_be_switched_off_for_measurement(flags):
    compile_flags, link, _ = flags["unhardened"]
    assert not (HARDENING | FORTIFY) & compile_flags
    assert not LINK_HARDENING & link


def test_coverage_build_is_instrumented_and_unoptimised(flags):
    """The build make coverage measures: gcov counters updated atomically (the suite runs the
    module in several threads and processes at once), unoptimised, and without fortified calls,
    which need optimisation."""
    compile_flags, link, _ = flags["coverage"]
    assert {"--coverage", "-fprofile-update=atomic", "-O0"} <= compile_flags
    assert "--coverage" in link
    assert not FORTIFY & compile_flags
    for name in set(CONFIGURATIONS) - {"coverage"}:
        assert "--coverage" not in flags[name][0] | flags[name][1], name


@pytest.mark.parametrize("name", list(CONFIGURATIONS))
def test_build_text_describes_the_configuration_as_built(flags, name):
    # The text build_info.cpp keeps in the binary, as a plain CMake configure (no
    # scikit-build-core) gets it: the version read from pyproject.toml, and each hardening
    # entry and the sanitizer exactly where the compile and link flags have them.
    compile_flags, link, info = flags[name]
    version = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    hardening = [f.removeprefix("-f") for f in ORDERED_HARDENING if f in compile_flags]
    if FORTIFY <= compile_flags:
        hardening.append("fortify-source=3")
    if LINK_HARDENING <= link:
        hardening += ["relro", "now", "noexecstack"]
    sanitizer = "address,undefined" if SANITIZE in compile_flags else "none"
    assert json.loads(info) == (  # a C string literal, of characters JSON reads alike
        f"quorvane-injection-synthetic {version} build-type={CONFIGURATIONS[name][0]}"
        f" hardening={','.join(hardening) or 'none'} sanitizer={sanitizer}"
    )
