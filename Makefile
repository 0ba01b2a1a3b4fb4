# One-stop commands; each sets up what it needs on a fresh machine.
#   make demo   - build and run the fault-injection demo
#   make test   - build and run the test suite
#   make bench  - build and run the benchmarks
#   make lint   - ruff, clang-format and clang-tidy; fails on any finding
#   make mutants - plant each fault of tools/mutants.toml in turn; fails when one survives
#   make ci     - lint, the test suite, the mutation check, the sanitizer, Python 3.13 and
#                 valgrind runs, then the release wheels (make wheel), each tested in a fresh venv
# PYTHON=/path/to/python3.12 picks the interpreter; the default is pyenv's newest 3.12.
PYTHON ?= $(shell tools/find-python 3.12)
VENV ?= .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-installed
export PYTHONPATH := $(CURDIR)/host
# Development and CI builds turn compiler warnings into errors; a user's build of the sdist,
# with a compiler that may know warnings ours does not, keeps them warnings.
export SYNTHETIC_WERROR ?= ON

.PHONY: venv build demo test lint format bench clean test-sanitized test-py313 valgrind fuzz ci \
	debug wheel test-wheels mutants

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

test: build
	$(VPY) -m pytest -q $(PYTEST_ARGS)

lint: $(STAMP)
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

# Each fault of tools/mutants.toml planted in its own build and run against the tests chosen for
# it; any fault that survives fails. MUTANTS_JOBS caps the parallel jobs (default: every core);
# ARGS picks rows (ARGS="overlay-*") or passes options (ARGS=--check).
mutants: $(STAMP)
	$(VPY) tools/mutants $(ARGS)

# Hardening runs; each builds its own copy of the extension.
test-sanitized:
	tools/test-sanitized

test-py313:
	tools/test-python313

valgrind: build
	tools/valgrind-check

fuzz: build
	tools/fuzz-long

# Unoptimised, unstripped, container assertions, in .venv-debug; SANITIZE=1 adds ASan + UBSan.
debug:
	SANITIZE=$(SANITIZE) tools/build-debug

# manylinux wheels for CPython 3.12 and 3.13 in dist/, each installed into a fresh venv and
# tested there by test-wheels.
wheel: $(STAMP)
	VENV=$(VENV) tools/build-wheels

test-wheels: wheel
	tools/test-wheels

# Everything CI runs; lint first, the quickest to fail.
ci: lint test mutants test-sanitized test-py313 valgrind test-wheels

clean:
	rm -rf build dist $(VENV)
