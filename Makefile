# Thin wrapper: every target installs what it needs first.
NPROC := $(shell nproc)
BUILD := build
ASAN := build-asan
FUZZ := build-fuzz
BENCH := build-bench
FUZZ_SECONDS ?= 20

.PHONY: deps build test run bench fuzz clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOR_WERROR=ON
	cmake --build $(BUILD) -j $(NPROC)

# Everything once in the normal build, then the unit tests again under
# AddressSanitizer and UBSan.
test: build
	ctest --test-dir $(BUILD) -j $(NPROC) --output-on-failure
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DVOR_WERROR=ON -DVOR_SANITIZE=ON
	cmake --build $(ASAN) -j $(NPROC) --target unit_tests
	ctest --test-dir $(ASAN) -L unit -j $(NPROC) --output-on-failure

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

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ) $(BENCH)
