# Front door of the build. `make test` and `make demo` do all the set-up on a
# fresh Debian 12 machine (as root they install the missing packages).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Tests run at twice the cores: most of them wait more than they compute. Those
# that measure time or use a whole core take more than one of ctest's places
# (ZENDRI_TIMING_PROCESSORS, ZENDRI_CORE_PROCESSORS in cmake/Zendri.cmake).
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
FUZZ_SECONDS ?= 60
PYTHON := /usr/bin/python3
# One compiler cache for developer builds and CI (.ci/run uses the same folder),
# so that the builds made while working warm the CI run on this machine. A
# CCACHE_DIR from the environment wins; an unwritable folder is left alone.
ZENDRI_CCACHE_DIR := /var/cache/zendri-ccache
ifeq ($(origin CCACHE_DIR),undefined)
ifeq ($(shell mkdir -p $(ZENDRI_CCACHE_DIR) 2>/dev/null && test -w $(ZENDRI_CCACHE_DIR) && echo yes),yes)
export CCACHE_DIR := $(ZENDRI_CCACHE_DIR)
endif
endif
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 8G
# Each stage gets TERM when make dies, SIGKILL included (its parent-death
# signal): what `kill make` gives it, so the stage ends its command and all
# it started rather than leaving them to run on without an owner.
# make names itself (the parent of this $(shell)), so that a stage started as
# make died, before the signal was armed, ends at once.
STAGE := env ZENDRI_STAGE_PARENT=$(shell echo $$PPID) setpriv --pdeathsig TERM tools/stage
CONFIGURE = cmake -S . -G Ninja -DPython3_EXECUTABLE=$(PYTHON)

.PHONY: all deps build test test-loaded demo bench session-load sanitize tsan fuzz torture clean

all: build

deps:
	@$(STAGE) deps tools/install-deps

build: deps
	@$(STAGE) configure $(CONFIGURE) -B build
	@$(STAGE) build cmake --build build -j $(JOBS)

# ctest and pytest run side by side (tools/run-tests); each prints its own
# summary line, and "tests" the time of both.
test: build
	@$(STAGE) tests tools/run-tests build $(TEST_JOBS)

# The whole suite beside one busy process per core at normal priority
# (tools/run-loaded): what a shared machine or CI runner does to it. Under
# `taskset -c 0,1 make test-loaded` the suite and the load share two cores.
test-loaded: build
	@$(STAGE) test-loaded tools/run-loaded build $(TEST_JOBS)

demo: build
	@$(STAGE) demo examples/run build

# Long torture runs of every plug-in bundle with random seeds
# (TORTURE_SECONDS per bundle, 10 minutes by default).
TORTURE_SECONDS ?= 600
torture: build
	@$(STAGE) torture tools/run-torture build $(TORTURE_SECONDS)

bench: deps
	@$(STAGE) configure $(CONFIGURE) -B build
	@$(STAGE) build cmake --build build -j $(JOBS)
	@$(STAGE) bench tools/run-benchmarks build

# A whole session played in real time on a private real-time JACK server
# (tools/session-load): one line of figures per track count.
SESSION_TRACKS ?= 8,32,64
SESSION_SECONDS ?= 30
session-load: build
	@$(STAGE) session-load tools/session-load build --tracks $(SESSION_TRACKS) --seconds $(SESSION_SECONDS) $(if $(SESSION_CORES),--cores $(SESSION_CORES))

# The leak check at exit scans the thread-local blocks of libraries loaded
# with dlopen (every plug-in's). GCC 12's runtime, recording those blocks as
# __tls_get_addr hands them out, takes one that starts 16 bytes past a page
# for an old C library's and reads a made-up range from the heap chunk's
# header, and the check crashes ("Tracer caught signal 11"): in whichever
# tests the heap's history puts a block there. Without that recording the
# blocks are found as the heap chunks they are, through each thread's block
# table (tests/support/leak_check_tls_child.cpp).
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp UBSAN_OPTIONS=print_stacktrace=1
sanitize: deps
	@$(STAGE) configure $(CONFIGURE) -B build-sanitize -DZENDRI_SANITIZE=ON -DZENDRI_BENCH=OFF
	@$(STAGE) build cmake --build build-sanitize -j $(JOBS)
	@$(STAGE) ctest tools/own-shm env $(SANITIZE_ENV) ctest --test-dir build-sanitize -j $(JOBS) --output-on-failure --timeout 1200
	@$(STAGE) pytest tools/run-pytest build-sanitize asan

tsan: deps
	@$(STAGE) configure $(CONFIGURE) -B build-tsan -DZENDRI_TSAN=ON -DZENDRI_BENCH=OFF
	@$(STAGE) build cmake --build build-tsan -j $(JOBS)
	@$(STAGE) ctest tools/own-shm env TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L concurrency -j $(JOBS) --output-on-failure --timeout 1200

fuzz: deps
	@$(STAGE) configure env CC=clang CXX=clang++ $(CONFIGURE) -B build-fuzz -DZENDRI_FUZZ=ON -DZENDRI_BENCH=OFF
	@$(STAGE) build tools/run-fuzzers build-fuzz build $(JOBS)
	@$(STAGE) fuzz tools/run-fuzzers build-fuzz run $(FUZZ_SECONDS)

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
