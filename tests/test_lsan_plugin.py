"""tools/lsan_plugin.py against the sanitizer runtime itself: how tools/test-sanitized writes
paths into the sanitizer options (quote_value) and how the plugin reads them back
(parse_options), so that a checkout path with a space, a comma, a colon or a quote reaches the
runtime whole; and the leak check of a child interpreter as it exits (watch_child)."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from support import REPO, libasan

if not (REPO / "tools" / "lsan_plugin.py").exists():
    pytest.skip("tools/ is the checkout's, not the sdist's", allow_module_level=True)
if str(REPO / "tools") not in sys.path:
    sys.path.insert(0, str(REPO / "tools"))
import lsan_plugin  # noqa: E402  (tools/ is put on the path just above)

# Directory names the runtime's parser would split or stop at if they went in bare.
AWKWARD = ["plain", "with space", "comma,here", "colon:here", 'double"quote', "single'quote"]


def runtime_log(options, tmp_path):
    """Runs a program under the AddressSanitizer runtime with ASAN_OPTIONS=options (verbosity=1,
    so that it writes to its log); returns (exit status, stderr, the log files it wrote under
    tmp_path, relative)."""
    env = {**os.environ, "LD_PRELOAD": libasan(), "ASAN_OPTIONS": options}
    env.pop("LSAN_OPTIONS", None)
    proc = subprocess.run(["true"], env=env, capture_output=True, text=True, timeout=60)
    logs = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    return proc.returncode, proc.stderr, logs


@pytest.mark.parametrize("name", AWKWARD)
def test_a_quoted_path_reaches_the_runtime_whole(name, tmp_path):
    directory = tmp_path / name
    directory.mkdir()
    target = str(directory / "asan")
    options = (
        f"detect_leaks=0:verbosity=1:log_path={lsan_plugin.quote_value(target)}:halt_on_error=1"
    )
    # The plugin reads the path back as the runtime does ...
    assert lsan_plugin.parse_options(options) == {
        "detect_leaks": "0",
        "verbosity": "1",
        "log_path": target,
        "halt_on_error": "1",
    }
    # ... and the runtime writes its log there (log_path.PID).
    status, stderr, logs = runtime_log(options, tmp_path)
    assert status == 0, stderr
    assert len(logs) == 1 and logs[0].startswith(f"{name}/asan."), logs


def test_a_value_with_both_quotes_is_refused():
    with pytest.raises(ValueError, match="both kinds of quote"):
        lsan_plugin.quote_value("""it's "here\"""")


@pytest.mark.parametrize(
    "template",
    [
        "verbosity=1:log_path={path}/asan",  # the bare path: split at the space
        "verbosity=1:log_path='{path}/asan",  # unterminated
        "verbosity=1 log_path",  # a name without a value
    ],
)
def test_the_plugin_refuses_what_the_runtime_refuses(template, tmp_path):
    directory = tmp_path / "with space"
    directory.mkdir()
    options = template.format(path=directory)
    with pytest.raises(ValueError):
        lsan_plugin.parse_options(options)
    status, _, logs = runtime_log(f"detect_leaks=0:{options}", tmp_path)
    assert status != 0 and logs == []


LEAK = """
import ctypes
block = bytes(range(200)) * 5
ctypes.pythonapi.Py_IncRef(ctypes.py_object(block))  # one reference that nobody holds
del block
"""


@pytest.mark.parametrize("leaks", [False, True], ids=["clean", "a lost block"])
def test_a_child_interpreter_is_leak_checked_as_it_exits(leaks, tmp_path):
    """The child's exit status and output stay its own; the verdict is a file of the reports
    directory: child-checked.PID, or child.PID with the runtime's report beside it."""
    reports = tmp_path / "reports"
    reports.mkdir()
    code = "import lsan_plugin\nlsan_plugin.watch_child()\n" + (LEAK if leaks else "")
    options = "detect_leaks=1:leak_check_at_exit=0:intercept_tls_get_addr=0"
    env = {
        **os.environ,
        "LD_PRELOAD": libasan(),
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": f"{options}:log_path={lsan_plugin.quote_value(str(reports / 'asan'))}",
        "PYTHONPATH": str(REPO / "tools"),
        lsan_plugin.CHILD_REPORTS: str(reports),
    }
    env.pop("LSAN_OPTIONS", None)
    proc = subprocess.run(
        [sys.executable, "-c", code + "print('done')"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (proc.returncode, proc.stdout) == (0, "done\n"), proc.stderr
    notes = {p.name.split(".")[0]: p.read_text() for p in reports.glob("child*")}
    if not leaks:
        assert list(notes) == ["child-checked"], notes
        return
    assert list(notes) == ["child"], notes
    assert "LeakSanitizer found leaks" in notes["child"]
    report = "".join(p.read_text() for p in reports.glob("asan.*"))
    assert "Direct leak of 1033 byte(s) in 1 object(s)" in report, report
