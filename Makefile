# Front door of the project. `make demo` and `make test` install missing
# Debian packages, configure, build and run; `make bench` times the hot paths
# beside outside peers; `make fuzz` runs the file-reader and request fuzzers.

NPROC      := $(shell nproc 2>/dev/null || echo 2)
BUILD      ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps build build-test test demo bench fuzz clean

all: build

deps:
	@bash scripts/setup-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF
	cmake --build $(BUILD) -j $(NPROC)

build-test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(NPROC)

# Every test runs under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build-test
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(NPROC)

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_FUZZ=ON -DKX_TESTS=OFF -DKX_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(NPROC)
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD)
