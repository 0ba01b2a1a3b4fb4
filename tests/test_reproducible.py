"""One commit gives the same release artefacts byte for byte from any checkout path: the sdist,
the repaired wheels and their debug files that tools/build-wheels (make wheel) writes. Two
clones of the commit at paths of different lengths each build them, and every file is compared.
The paths compiled in are one fixed prefix, the archives' timestamps the commit's, and README's
gdb line that maps the prefix to a checkout shows that checkout's source lines."""

from __future__ import annotations

import datetime
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
from support import REPO

pytestmark = [
    pytest.mark.packaging,
    pytest.mark.slow,  # four wheel builds
    pytest.mark.xdist_group("test_reproducible"),
]

SOURCE = "src/quorvane/injection/synthetic.cpp"


def tracked_files() -> list[str]:
    proc = subprocess.run(
        ["git", "ls-files", "-z"], cwd=REPO, capture_output=True, text=True, check=True
    )
    return [name for name in proc.stdout.split("\0") if name]


def commit_time() -> int:
    out = subprocess.run(
        ["git", "log", "-1", "--format=%ct"], cwd=REPO, capture_output=True, text=True, check=True
    )
    return int(out.stdout)


def copy_tracked(dest: Path) -> None:
    for name in tracked_files():
        if (REPO / name).is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(REPO / name, dest / name)


def checkout(dest: Path) -> Path:
    """A clone of the commit at `dest`, with the working tree's edits of tracked files on top
    (none in CI's fresh clone), so that a run before a commit tests the files as they are."""
    dest.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["git", "clone", "--quiet", str(REPO), str(dest)], check=True)
    copy_tracked(dest)
    return dest


# The commit time of the repository that the export lies in.
OUTER_COMMIT_TIME = 1700000000


def export(dest: Path) -> Path:
    """The same files as an archive of the commit unpacks them: no checkout of their own, but
    inside another repository's directory (whose commit is not theirs)."""
    outer = dest.parent
    outer.mkdir(parents=True)
    date = {"GIT_COMMITTER_DATE": f"@{OUTER_COMMIT_TIME} +0000"}
    git = ["git", "-c", "user.name=other", "-c", "user.email=other@example.invalid"]
    subprocess.run([*git, "init", "--quiet"], cwd=outer, check=True)
    subprocess.run(
        [*git, "commit", "--quiet", "--allow-empty", "-m", "other"],
        cwd=outer,
        env={**os.environ, **date},
        check=True,
    )
    copy_tracked(dest)
    return dest


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """{tree: its dist/}, in this order: two checkouts of the commit, at paths of different
    lengths, and an export of it; tools/build-wheels builds the three side by side."""
    root = tmp_path_factory.mktemp("reproducible")
    trees = [
        checkout(root / "a"),
        checkout(root / "a-checkout-at-a-longer-path" / "quorvane"),
        export(root / "export" / "tree"),
    ]
    # The development environment less what would make the builds alike from outside: the
    # script finds the timestamps itself, and the build switches are its own.
    drop = {"SOURCE_DATE_EPOCH", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "LSAN_OPTIONS"}
    env = {k: v for k, v in os.environ.items() if not k.startswith("SYNTHETIC_") and k not in drop}
    env["VENV"] = sys.prefix  # auditwheel, patchelf, check-wheel-contents, scikit-build-core
    running = {}
    for tree in trees:
        log = (tree.parent / f"{tree.name}-build-wheels.log").open("w")
        running[tree] = subprocess.Popen(
            [str(tree / "tools" / "build-wheels")],
            cwd=tree,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
        )
    for tree, proc in running.items():
        proc.wait(timeout=1200)
        log = tree.parent / f"{tree.name}-build-wheels.log"
        assert proc.returncode == 0, log.read_text()[-20000:]
    return {tree: tree / "dist" for tree in trees}


@pytest.fixture(scope="module")
def builds(built):
    """The two checkouts' builds."""
    return dict(list(built.items())[:2])


def artefacts(dist: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(dist.glob("quorvane_injection_synthetic-*"))}


def archive_differences(a: Path, b: Path) -> list[str]:
    """What differs between two archives of one name, member by member, for the report."""

    def members(path):
        if path.suffix == ".whl":
            with zipfile.ZipFile(path) as z:
                return {i.filename: (i.date_time, i.external_attr, z.read(i)) for i in z.infolist()}
        if path.name.endswith(".tar.gz"):
            with tarfile.open(path) as t:
                return {
                    m.name: (m.mtime, m.mode, m.uid, m.gid, t.extractfile(m).read())
                    for m in t.getmembers()
                }
        return {}

    if not a.name.endswith((".whl", ".tar.gz")):
        return ["the bytes"]
    ma, mb = members(a), members(b)
    if list(ma) != list(mb):
        return [f"member order or names: {list(ma)} / {list(mb)}"]
    return [name for name in ma if ma[name] != mb[name]]


def test_two_checkouts_of_one_commit_build_the_same_files_byte_for_byte(builds):
    (a, dist_a), (b, dist_b) = builds.items()
    files_a, files_b = artefacts(dist_a), artefacts(dist_b)
    assert list(files_a) == list(files_b)
    # The sdist, and a wheel and its debug file for each of the two interpreters.
    assert sorted(Path(n).suffix for n in files_a) == [".debug", ".debug", ".gz", ".whl", ".whl"]
    differing = {
        name: archive_differences(dist_a / name, dist_b / name)
        for name in files_a
        if files_a[name] != files_b[name]
    }
    assert not differing, differing


def compiled(dist: Path) -> dict[str, bytes]:
    """The debug files, and the extension out of each wheel: the files the compiler wrote."""
    found = {p.name: p.read_bytes() for p in dist.glob("*.debug")}
    for wheel in dist.glob("*.whl"):
        with zipfile.ZipFile(wheel) as archive:
            (so,) = (n for n in archive.namelist() if n.endswith(".so"))
            found[f"{wheel.name}:{so}"] = archive.read(so)
    return found


def test_no_checkout_or_build_path_is_compiled_in(built):
    # Each tree's own path (its build trees lie inside it) and pip's unpacked sdist are mapped
    # to the one prefix that README's gdb line names.
    prefix, _ = readme_substitute_path()
    for tree, dist in built.items():
        for name, data in compiled(dist).items():
            for path in (str(tree), "pip-req-build-"):
                held = path.encode() in data
                assert not held, f"{name} holds {path}"
            if name.endswith(".debug"):
                held = f"{prefix}/{SOURCE}".encode() in data
                assert held, f"{name} does not name {prefix}/{SOURCE}"


def archive_times(dist: Path) -> tuple[set[int], dict[str, set[tuple]]]:
    """The sdist's member times, and each wheel's entry times."""
    (sdist,) = dist.glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        sdist_times = {int(m.mtime) for m in archive.getmembers()}
    wheels = {}
    for wheel in dist.glob("*.whl"):
        with zipfile.ZipFile(wheel) as archive:
            wheels[wheel.name] = {i.date_time for i in archive.infolist()}
    return sdist_times, wheels


def zip_time(epoch: int) -> tuple:
    """A zip entry's time for `epoch`: UTC here, to two seconds."""
    return datetime.datetime.fromtimestamp(epoch - epoch % 2, datetime.UTC).timetuple()[:6]


def test_the_archives_are_dated_by_the_commit(builds):
    epoch = commit_time()
    sdist_times, wheels = archive_times(next(iter(builds.values())))
    assert sdist_times == {epoch}
    assert wheels and all(times == {zip_time(epoch)} for times in wheels.values()), wheels


def test_outside_git_the_wheels_are_dated_by_the_sdist_and_compiled_alike(built):
    # No commit of their own to date them by (the repository around them is another's): the
    # sdist has the backend's fixed time, and the wheels the sdist's, not the time of the
    # build. What the compiler wrote does not depend on either.
    trees = list(built)
    export = built[trees[2]]
    (sdist_time,), wheels = archive_times(export)
    assert sdist_time not in (commit_time(), OUTER_COMMIT_TIME)
    assert wheels and all(times == {zip_time(sdist_time)} for times in wheels.values()), wheels
    ours, theirs = compiled(export), compiled(built[trees[0]])
    assert list(ours) == list(theirs)
    assert [name for name in ours if ours[name] != theirs[name]] == []


def readme_substitute_path() -> tuple[str, str]:
    text = (REPO / "README.md").read_text()
    section = text.split("\n## Debugging a crash\n", 1)[1].split("\n## ", 1)[0]
    (found,) = re.findall(r"set substitute-path (\S+) (\S+)", section)
    return found


@pytest.mark.skipif(shutil.which("gdb") is None, reason="gdb is not installed")
def test_the_readme_gdb_line_shows_a_checkouts_source_lines(builds):
    # README's `set substitute-path PREFIX /path/to/checkout`, with a checkout for the second
    # word: gdb reads the listed lines from that checkout's file. Without the line it finds no
    # file, so the lines come through the mapping and not from a path left in the debug file.
    prefix, _ = readme_substitute_path()
    tree, dist = list(builds.items())[1]
    (debug, *_) = sorted(dist.glob("*.debug"))
    wanted = (tree / SOURCE).read_text().splitlines()[:3]

    def gdb(*commands):
        args = [a for c in commands for a in ("-ex", c)]
        proc = subprocess.run(
            ["gdb", "-batch", "-nx", *args, str(debug)],
            capture_output=True,
            text=True,
            timeout=120,
            stdin=subprocess.DEVNULL,
        )
        return proc.stdout + proc.stderr

    listing = gdb(f"set substitute-path {prefix} {tree}", "list synthetic.cpp:1,3")
    assert [f"{n}\t{line}" for n, line in enumerate(wanted, 1)] == listing.splitlines()[-3:]
    unmapped = gdb("list synthetic.cpp:1,3")
    assert f"{prefix}/{SOURCE}: No such file or directory" in unmapped, unmapped


@pytest.fixture
def release_dist():
    dist = os.environ.get("SYNTHETIC_TEST_DIST")
    if not dist:
        pytest.skip("no release artefacts: make ci, or SYNTHETIC_TEST_DIST=dist after make wheel")
    return Path(dist)


def test_the_release_artefacts_in_dist_are_these(builds, release_dist):
    # make ci builds dist/ in its own checkout before the suite; the same commit, a third path.
    dist = next(iter(builds.values()))
    built, released = artefacts(dist), artefacts(release_dist)
    assert list(released) == list(built)
    # A file that git does not track but the sdist's patterns take (a new test not yet added)
    # is in dist/'s sdist only: the checkouts hold the tracked files.
    differing = {
        name: archive_differences(release_dist / name, dist / name)
        for name in built
        if released[name] != built[name]
    }
    assert not differing, differing
