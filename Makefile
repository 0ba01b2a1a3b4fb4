# One-stop commands; each sets up what it needs on a fresh machine.
#   make demo   - build and run the fault-injection demo
#   make test   - build and run the test suite, in parallel (pytest-xdist)
#   make test-quick - the same without the packaging, typing and long-loop tests: the edit loop
#   make bench  - build and run the benchmarks
#   make bench-instructions AGAINST=/path/to/python - this build against that interpreter's,
#                 by instructions per call (callgrind)
#   make lint   - ruff, clang-format, clang-tidy and the layout check (every tracked file named
#                 in README's and CONTRIBUTING's Layout); fails on any finding
#   make coverage - the suite against a gcov build; fails on a line of src/ that no test runs
#   make mutants - plant each fault of tools/mutants.toml in turn, on 3.12 and 3.13; fails when
#                  one survives
#   make mutants-all - every fault written by rule (tools/mutant_rules.py); prints the score
#   make mutants-gate - the rule faults of the lines changed since tools/mutants-base, and a
#                  fixed sample; fails on a survivor not listed in tools/mutants-equivalent.txt
#   make ci     - lint, the release sdist and wheels (make wheel), the test suite (checking
#                 dist/'s wheel), the coverage gate, the mutation checks, then the sanitizer run
#                 and beside it the Python 3.13 and valgrind runs and each wheel in a fresh venv
# PYTHON=/path/to/python3.12 picks the interpreter; the default is pyenv's newest 3.12.
PYTHON ?= $(shell tools/find-python 3.12)
VENV ?= .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-installed
export PYTHONPATH := $(CURDIR)/host
# Development and CI builds turn compiler warnings into errors; a user's build of the sdist,
# with a compiler that may know warnings ours does not, keeps them warnings.
export SYNTHETIC_WERROR ?= ON

.PHONY: venv build demo test test-quick lint format bench bench-instructions clean test-sanitized \
	test-py313 valgrind fuzz ci ci-beside-sanitized debug wheel test-wheels coverage mutants \
	mutants-all mutants-gate

$(STAMP): requirements-dev.txt requirements-test.txt
	@test -n "$(PYTHON)" || { echo "no Python 3.12 found; set PYTHON=..."; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(STAMP)

build: $(STAMP)
	$(VPY) -m pip install -q --no-build-isolation --no-deps --force-reinstall .

demo: build
	$(VPY) demo/demo.py $(ARGS)

# pytest-xdist workers: one per core this process may use (nproc follows taskset), at most 8;
# past that the wall time is the longest cases'. TEST_JOBS=0 runs the suite in one process.
# --dist loadgroup keeps each packaging file's cases on one worker, so that its wheel, sdist or
# checker run is made once.
TEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 1); [ "$$n" -gt 8 ] && n=8; echo $$n)
XDIST = $(if $(filter 0,$(TEST_JOBS)),,-n $(TEST_JOBS) --dist loadgroup)
BESIDE_JOBS = $(shell n=$$(nproc 2>/dev/null || echo 2); n=$$((n - 1)); [ "$$n" -lt 1 ] && n=1; \
	[ "$$n" -gt 8 ] && n=8; echo $$n)
# The wheel test_wheel.py checks: a release wheel in this directory (make ci sets it to dist/,
# after make wheel), or, when empty, one the test builds itself.
TEST_DIST ?=

test: build
	SYNTHETIC_TEST_DIST=$(TEST_DIST) $(VPY) -m pytest -q $(XDIST) $(PYTEST_ARGS)

QUICK = not slow and not loops and not packaging
test-quick: build
	$(VPY) -m pytest -q $(XDIST) -m "$(QUICK)" $(PYTEST_ARGS)

lint: $(STAMP)
	$(VPY) tools/layout_check.py
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror src/quorvane/injection/*.cpp src/quorvane/injection/*.h
	VENV=$(VENV) tools/clang-tidy-check

format: $(STAMP)
	$(VENV)/bin/ruff format .
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/clang-format -i src/quorvane/injection/*.cpp src/quorvane/injection/*.h

bench: build
	$(VPY) -m pip install -q --no-build-isolation --no-deps --force-reinstall ./bench/floor
	$(VPY) bench/run.py $(ARGS)

# Instructions per call of this build and of the one AGAINST's interpreter imports (another
# venv's python), under callgrind; needs no floor extension. ARGS="--filter xid --json FILE".
bench-instructions: build
	@test -n "$(AGAINST)" || { echo "set AGAINST=/path/to/python, the other build's interpreter"; exit 2; }
	$(VPY) bench/instructions.py --against $(AGAINST) $(ARGS)

# Each fault of tools/mutants.toml planted in its own build and run against the tests chosen for
# it; any fault that survives fails. MUTANTS_JOBS caps the parallel jobs (default: one per core
# the process may use);
# ARGS picks rows (ARGS="overlay-*") or passes options (ARGS=--check).
# The hand table runs on both interpreters: a reference fault can be harmless on one only
# (3.12 makes every interned str immortal, 3.13 does not). The 3.13 venv is the one
# tools/test-python313 makes.
PYTHON313 ?= $(shell env -u PYTHON tools/find-python 3.13)
VENV313 ?= .venv313
STAMP313 := $(VENV313)/.deps-installed
$(STAMP313): requirements-dev.txt requirements-test.txt
	@test -n "$(PYTHON313)" || { echo "no Python 3.13 found; set PYTHON313=..."; exit 1; }
	$(PYTHON313) -m venv $(VENV313)
	$(VENV313)/bin/python -m pip install -q --upgrade pip
	$(VENV313)/bin/python -m pip install -q -r requirements-dev.txt
	touch $@

mutants: $(STAMP) $(STAMP313)
	$(VPY) tools/mutants $(ARGS)
	$(VENV313)/bin/python tools/mutants $(ARGS)

# The faults written by rule: every one (mutants-all, about an hour on 6 jobs; prints killed over
# total by operator class), or the gate CI runs: the mutants of the lines whose text is new since
# the commit in tools/mutants-base, and the fixed sample (one mutant in 25, chosen by its text).
# MUTANTS_PYTHON=$(VENV313)/bin/python runs them on 3.13. ARGS="--sample 300 --seed 1".
MUTANTS_PYTHON ?= $(VPY)
mutants-all: $(STAMP)
	$(MUTANTS_PYTHON) tools/mutants --rules $(ARGS)

mutants-gate: $(STAMP)
	$(MUTANTS_PYTHON) tools/mutants --rules --gate $(ARGS)

# Hardening runs; each builds its own copy of the extension.
test-sanitized:
	tools/test-sanitized

test-py313:
	SYNTHETIC_TEST_DIST=$(TEST_DIST) tools/test-python313

valgrind: build
	tools/valgrind-check

fuzz: build
	tools/fuzz-long

# Line and branch coverage of src/ over the whole suite, in .venv-coverage; reports in
# build/coverage/report. Fails on a line not executed that tools/coverage-unreachable.txt does
# not name, and on a line named there that the suite executes.
coverage:
	tools/coverage $(PYTEST_ARGS)

# Unoptimised, unstripped, container assertions, in .venv-debug; SANITIZE=1 adds ASan + UBSan.
debug:
	SANITIZE=$(SANITIZE) tools/build-debug

# The sdist, and from it manylinux wheels for CPython 3.12 and 3.13 with their debug files, in
# dist/; test-wheels installs each wheel into a fresh venv and tests it there.
wheel: $(STAMP)
	VENV=$(VENV) tools/build-wheels

test-wheels: wheel
	tools/test-wheels

# Everything CI runs; lint first, the quickest to fail. The wheels are built once, before the
# suites, which check them in dist/ (TEST_DIST) instead of building their own. The sanitizer
# run's suite is serial (one process, whose leaks are checked as it ends), so the 3.13 run,
# valgrind and the wheels' suites run beside it, each target's output printed whole as it ends.
ci: TEST_DIST = $(CURDIR)/dist
ci: lint wheel test coverage mutants mutants-gate
	$(MAKE) -j2 --output-sync=target TEST_DIST=$(TEST_DIST) test-sanitized ci-beside-sanitized

# Their builds (.venv and dist/) are made by then: valgrind and the wheels' tests run here
# without their targets, which would build them again while the 3.13 run reads dist/. Their
# suites leave the sanitizer run's serial one, the longest, a core of its own: one worker fewer
# than the cores (at least one, at most 8). On two cores, beside their two workers each, it took
# 811 s; 605 s in a run where they had stopped early.
ci-beside-sanitized: export TEST_JOBS = $(BESIDE_JOBS)
ci-beside-sanitized: test-py313
	tools/valgrind-check
	tools/test-wheels

clean:
	rm -rf build dist $(VENV)
