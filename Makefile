# Thin wrapper: every target installs what it needs first.
NPROC := $(shell nproc)
BUILD := build
ASAN := build-asan
FUZZ := build-fuzz
BENCH := build-bench
FUZZ_SECONDS ?= 20
KILL_RUNS ?= 300

.PHONY: deps build test test-slow e2e e2e-long run bench fuzz kill clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOR_WERROR=ON
	cmake --build $(BUILD) -j $(NPROC)

# Everything once in the normal build, the whole-program tests with a short
# kill schedule included, then the unit tests again under AddressSanitizer
# and UBSan.
test: build
	scripts/test-all $(BUILD) $(ASAN) $(NPROC)

# The longest browser, window and tunnel tests alone (make test leaves
# them out on a machine of fewer than four cores).
test-slow: build
	ctest --test-dir $(BUILD) -j $(NPROC) -L slow --output-on-failure

# The whole-program tests alone: two programs on private X servers and
# session buses against the local organisation, as people use them (root, or
# sudo, for its namespace).
e2e: build
	ctest --test-dir $(BUILD) -L e2e --output-on-failure

# The long kill schedule: 20 kills of B and 10 of A, three times with fresh
# seeds (each printed; VORLITH_KILL_SEED=... repeats one).
e2e-long: build
	for run in 1 2 3; do \
	  VORLITH_E2E_KILLS=20,10 ctest --test-dir $(BUILD) -R '^e2e_kills$$' --timeout 5400 --output-on-failure -V || exit 1; \
	done

# The program against a local organisation (LINK='vorlith://enroll/…' for a
# real server in the user's own folders, ORG=none for their existing one).
run: build
	LINK='$(LINK)' ORG='$(ORG)' BUILD='$(BUILD)' scripts/run

bench: deps
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOR_BENCH=ON
	cmake --build $(BENCH) -j $(NPROC)
	scripts/bench-report $(BENCH)
	node bench/ui/ui_bench.mjs
	bench/ui/run.sh

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOR_FUZZ=ON
	cmake --build $(FUZZ) -j $(NPROC) --target fuzz_targets
	scripts/run-fuzzers $(FUZZ) $(FUZZ_SECONDS)

# The crash tests with real kills, each killing its program KILL_RUNS times
# (VOR_KILL_SEED=... repeats a run).
kill: build
	VOR_KILL_RUNS=$(KILL_RUNS) ctest --test-dir $(BUILD) -L kill --output-on-failure

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ) $(BENCH)
