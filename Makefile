# The two commands of the README. Both install what is missing first (scripts/setup).
JOBS  := $(shell nproc)
BUILD := build
TEST_BUILD := build-test
GEN   := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: setup build run test clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Boots the simulated dashcam in a fresh device box and shows its console.
run: build
	bash sim/run $(BUILD)

# The test configuration: AddressSanitizer and UBSan, every test through ctest. The plain
# build of `make run` is built first, so that it too stays free of warnings.
test: build
	cmake -S . -B $(TEST_BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DDASHCAM_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
