# Entry points: `make demo` and `make test` do the whole set-up on a fresh machine.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

PYTHON      ?= /usr/bin/python3
JOBS        ?= $(shell nproc)
BUILD       ?= build
VENV        ?= .venv
FUZZ_SECONDS ?= 60
# ON turns warnings in project code into errors (CI sets it).
WERROR      ?= OFF
CMAKE_FLAGS := -G Ninja -DPython_EXECUTABLE=$(PYTHON) -DVELMAR_WERROR=$(WERROR)
# The CMake target of the Python module: all that the demos run.
MODULE_TARGET := velmar_gateway

.PHONY: all deps build demo test test-cpp test-python test-sanitize test-tsan fuzz bench wheel clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(VENV)/bin/python: | deps
	$(PYTHON) -m venv --system-site-packages $(VENV)

# Builds the module alone, in the same tree `make test` completes later.
demo: deps $(BUILD)/build.ninja $(VENV)/bin/python
	cmake --build $(BUILD) -j $(JOBS) --target $(MODULE_TARGET)
	PYTHONPATH=$(BUILD)/python $(VENV)/bin/python examples/demo.py
	PYTHONPATH=$(BUILD)/python $(VENV)/bin/python examples/provider_demo.py

test: build $(VENV)/bin/python
	$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: $(VENV)/bin/python
	PYTHONPATH=$(BUILD)/python $(VENV)/bin/python -m pytest tests/python -q

# The C++ tests, then the Python tests against the module, under
# AddressSanitizer and UndefinedBehaviorSanitizer. The interpreter is not
# instrumented, so the sanitizer runtimes are preloaded into it, and leak
# detection is off: the interpreter keeps much of its memory until exit.
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-sanitize: deps $(VENV)/bin/python
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DVELMAR_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	LD_PRELOAD="$(SANITIZER_RUNTIMES)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH=build-asan/python VELMAR_BUILD_DIR=build-asan \
	  $(VENV)/bin/python -m pytest tests/python -q -p no:cacheprovider

# Every C++ test under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMAR_SANITIZE=thread -DVELMAR_MODULE=OFF
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# libFuzzer targets, each run for FUZZ_SECONDS.
fuzz: deps
	CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELMAR_FUZZ=ON -DVELMAR_TESTS=OFF -DVELMAR_MODULE=OFF
	cmake --build build-fuzz -j $(JOBS)
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

bench: deps $(VENV)/bin/python
	cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELMAR_BENCH=ON -DVELMAR_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench $(VENV)/bin/python

wheel: deps
	$(PYTHON) -m pip wheel --no-deps -w dist .

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-bench dist
