# Thin wrapper around CMake: `make test`, `make demo`, `make bench`, `make fuzz`.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
# Extra CMake settings for the build, e.g. CMAKE_ARGS=-DCMAKE_CXX_FLAGS=-march=native
CMAKE_ARGS ?=

.PHONY: all deps configure build test test-asan demo bench fuzz clean

all: build

# Installs what building and testing need when it is missing (as root), or names the command.
deps:
	tools/setup-deps build

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# -O1: the sanitizers see the same code, and the heavier numerical tests run several times faster.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DDRIVER_SANITIZE=ON \
	  -DDRIVER_BENCH=OFF >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target demo
	$(BUILD)/demo

bench: build
	$(BUILD)/driver_bench

# libFuzzer targets (clang++), each run FUZZ_SECONDS over the seeds in fuzz/corpus/.
fuzz:
	tools/setup-deps fuzz
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-clang build-native
