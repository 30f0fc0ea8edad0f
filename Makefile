# Every target sets itself up: it finds Python 3.12, makes .venv, installs the
# package with its test extras from this tree (incrementally), then runs.
SHELL := /bin/bash
VENV ?= .venv
BUILD_DIR ?= build/{wheel_tag}
PY := $(VENV)/bin/python
STAMP := $(VENV)/.installed
SOURCES := $(shell find strategy installer zorvik_host -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' \) 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: test check sanitize demo bench install clean

$(PY):
	python312=$$(tools/find-python312) && "$$python312" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet "scikit-build-core>=0.10" "cmake>=3.21" ninja

$(STAMP): $(PY) $(SOURCES)
	$(PY) -m pip install --quiet --no-build-isolation -C build-dir="$(BUILD_DIR)" ".[test]"
	@touch $(STAMP)

install: $(STAMP)

# The whole suite, then the whole suite again under the sanitizers.
test: check sanitize

# The whole suite on the normal build (the quick loop while working).
check: $(STAMP)
	$(PY) -m pytest -q

# The whole suite against an AddressSanitizer + UBSan build of both modules,
# kept in its own venv and build dir; any sanitizer report fails the run.
ASAN_VENV ?= .venv-asan
ASAN_BUILD_DIR ?= build/asan
sanitize:
	ZORVIK_SANITIZE=ON $(MAKE) VENV=$(ASAN_VENV) BUILD_DIR=$(ASAN_BUILD_DIR) install
	tools/run-sanitized $(ASAN_BUILD_DIR)/reports $(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider

# A full rehearsal: the best base unit for the virtual table, then a session
# with the defaults (its curve, record and mail land in the data directory).
demo: $(STAMP)
	$(VENV)/bin/zorvik best-unit
	$(VENV)/bin/zorvik play

bench: $(STAMP)
	$(PY) bench/bench_analysis.py
	$(PY) bench/bench_exact.py

clean:
	rm -rf build $(VENV) $(ASAN_VENV)
