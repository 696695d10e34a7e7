# Top-level entry points. `make test` sets up a fresh Debian 12 machine, builds everything with
# the sanitizers and runs the whole suite; `make run` builds and starts the application.
BUILD_TEST ?= build/test
BUILD_RUN ?= build/release
BUILD_BENCH ?= build/bench
JOBS ?= $(shell nproc)
# CI builds with warnings as errors (WERROR=ON, .ci/run).
WERROR ?= OFF
# Worktrees of one repository share compiled objects through ccache.
export CCACHE_BASEDIR := $(CURDIR)
# With -g the working folder is part of the hash unless told otherwise; a fresh clone must hit too.
export CCACHE_NOHASHDIR := 1

.PHONY: bootstrap test test-shuffled configure-test build-test run configure-run build-run \
	configure-bench build-bench bench crash-sweep differential clean

bootstrap:
	./scripts/bootstrap.sh

configure-test: bootstrap
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLORA_SANITIZE=ON \
		-DQUILLORA_WERROR=$(WERROR)

build-test: configure-test
	cmake --build $(BUILD_TEST) -j $(JOBS)

test: build-test
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 1800

# Every test program run whole with its tests in a shuffled order (SEED, a positive number; the
# same seed gives the same order), JOBS programs at a time: no test may rely on what another left.
SEED ?= 1
test-shuffled: build-test
	JOBS=$(JOBS) ./scripts/shuffled-run.sh $(BUILD_TEST) $(SEED)

# The whole crash-point sweep: every point of every command of its table (CRASH_SWEEP, a gtest
# filter, names fewer), before and after each file-system mutation, JOBS points at a time. The
# test tree's sweep drives the release tree's driver, built without the sanitizers: the whole sweep
# under them takes over an hour. Prints each command's points swept and failed. CRASH_KNOWN=skip
# leaves out (and names) the commands whose rows still list known failures. A filter that names no
# command fails, rather than passing with nothing swept.
CRASH_SWEEP ?= Commands/CrashSweep.*
CRASH_KNOWN ?= run
crash-sweep: build-test build-run
	@$(BUILD_TEST)/tests/crash_sweep_tests --gtest_list_tests --gtest_filter='$(CRASH_SWEEP)' \
		| grep -q '^  EveryPointLeavesAStateTheNextStartSettles/' || { echo "crash-sweep:" \
		"CRASH_SWEEP='$(CRASH_SWEEP)' names no command of the sweep" >&2; exit 1; }
	QUILLORA_CRASH_SWEEP=full QUILLORA_CRASH_DRIVER=$(BUILD_RUN)/tools/quillora-driver \
		QUILLORA_CRASH_PARALLEL=$(JOBS) QUILLORA_CRASH_KNOWN=$(CRASH_KNOWN) \
		$(BUILD_TEST)/tests/crash_sweep_tests --gtest_filter='$(CRASH_SWEEP)'

# The long differential test of the history against git: hundreds of rounds of random changes on
# random projects, one of 100,000 files, every snapshot's tree compared with git's. The suite runs
# a few seeds of it; QUILLORA_DIFFERENTIAL_SEED=<n> runs one seed alone.
differential: build-test
	QUILLORA_DIFFERENTIAL=long $(BUILD_TEST)/tests/core_history_tests \
		--gtest_filter='Differential.*:Seeds/DifferentialSeed.*'

configure-run: bootstrap
	cmake -S . -B $(BUILD_RUN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORA_TESTS=OFF \
		-DQUILLORA_WERROR=$(WERROR)

build-run: configure-run
	cmake --build $(BUILD_RUN) -j $(JOBS)

run: build-run
	./scripts/run.sh $(BUILD_RUN)

configure-bench: bootstrap
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLORA_TESTS=OFF \
		-DQUILLORA_BENCH=ON -DQUILLORA_WERROR=$(WERROR)

build-bench: configure-bench
	cmake --build $(BUILD_BENCH) -j $(JOBS)

# Runs every benchmark (or those named in BENCH) with BENCH_ARGS, e.g.
# `make bench BENCH=history_bench BENCH_ARGS=--benchmark_min_time=0.01`. BENCH_ARGS reaches the
# programs as words, never as shell syntax: a filter such as 'BM_a|BM_b' stays one argument.
export BENCH_ARGS
bench: build-bench
	set -f; ./scripts/bench.sh "$(BUILD_BENCH)" $$BENCH_ARGS

clean:
	rm -rf build
