# The two commands of the README (and `make fuzz`). Each installs what is missing first
# (scripts/setup).
JOBS  := $(shell nproc)
BUILD := build
TEST_BUILD := build-test
GCC_BUILD := build-gcc
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS := 60
GEN   := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CLANG := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: setup build run test gcc-check fuzz clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Boots the simulated dashcam in a fresh device box on a card as sold (dashctl's boot scenario
# formats it), shows its console and plays the scenario SCENARIO (sim/scenario.py; default
# "drive": boot, driving, impact, cloud, parking, doze, power off), ending after it. SCENARIO=free
# (the card formatted by the board) leaves the device running until Ctrl-C. Builds only what
# runs there (dashctl, the box, the FUSE host, the recorder and the card's tools).
SCENARIO := drive
RUN_TARGETS := dashctl box trfs_fuse capture_recorder card_format card_mount volsize volsplit mkfs.trfs mkfs.trfs2 \
  fsck.trfs fsck.trfs2
run: setup
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	bash sim/run $(BUILD) $(if $(filter free,$(SCENARIO)),,--blank --scenario $(SCENARIO))

# The test configuration: clang with AddressSanitizer and UBSan (clang's UBSan also catches
# signed overflow), every test through ctest, each fuzz target for a few seconds. The plain
# GCC build is `make build`, and the benchmarks (no test runs them) are built there; both are
# left out here so that the tests stay within half an hour on a two-core machine (CI compiles
# them with GCC apart, `make gcc-check`).
# The tests mostly wait for the device's own timers and peers, not for the processor: ctest runs
# twice as many at once as there are cores. After a red run, the failed tests' own reasons are
# repeated last (scripts/test_failures), where a CI log's tail shows them.
test: setup
	cmake -S . -B $(TEST_BUILD) $(GEN) $(CLANG) -DCMAKE_BUILD_TYPE=Debug -DDASHCAM_SANITIZE=ON \
	  -DDASHCAM_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $$(( $(JOBS) * 2 )) || \
	  { /usr/bin/python3 $(CURDIR)/scripts/test_failures . ; exit 1; }

# GCC compiles every target `make build` compiles (the tests and the benchmarks among them)
# with its optimisation: g++ warns where clang does not, much of it only at -O2, and warnings
# are errors. Without debug information, which only costs time: nothing runs from this build.
# .ci/run calls it before `make test` (43 minutes of CPU, so about 22 on two cores).
GCC_FLAGS := -O2 -DNDEBUG
gcc-check: setup
	cmake -S . -B $(GCC_BUILD) $(GEN) -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(GCC_FLAGS)" \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(GCC_FLAGS)"
	cmake --build $(GCC_BUILD) -j $(JOBS)

# Every libFuzzer target, with every library instrumented, for FUZZ_SECONDS each.
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) $(GEN) $(CLANG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDASHCAM_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run_all $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(GCC_BUILD) $(FUZZ_BUILD)
