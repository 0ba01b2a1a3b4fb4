"""The loaded extension says which build it is, in text that readelf and strings find: the
package version from pyproject.toml and the configuration it was built with, true to what the
binary itself shows. The module's namespace holds no name for it (test_surface.py)."""

from __future__ import annotations

import re
import subprocess
import tomllib

from support import REPO, build_text

from quorvane.injection import synthetic

FIELDS = re.compile(
    r"quorvane-injection-synthetic (?P<version>\S+) build-type=(?P<build_type>\S+)"
    r" hardening=(?P<hardening>\S+) sanitizer=(?P<sanitizer>\S+)"
)


def test_loaded_extension_names_its_version_and_configuration():
    text = build_text(synthetic.__file__)
    fields = FIELDS.fullmatch(text)
    assert fields, text
    assert (
        fields["version"]
        == tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    )
    assert fields["build_type"] in {"Release", "Debug", "RelWithDebInfo", "MinSizeRel"}
    imports = subprocess.run(
        ["nm", "-D", "-u", synthetic.__file__], capture_output=True, text=True, check=True
    ).stdout
    # The sanitizer run's build says so, and no other build claims it.
    sanitized = "__asan_" in imports
    assert (fields["sanitizer"] == "address,undefined") == sanitized, text
    assert fields["sanitizer"] in {"address,undefined", "none"}
    hardening = fields["hardening"].split(",")
    assert ("stack-protector-strong" in hardening) == ("__stack_chk_fail" in imports), text
    if "fortify-source=3" in hardening:
        assert re.search(r"\b__\w+_chk\b", imports.replace("__stack_chk_fail", "")), imports


def test_strings_finds_the_same_text():
    out = subprocess.run(
        ["strings", "-a", synthetic.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert build_text(synthetic.__file__) in out.splitlines()
