# Front door of the project. `make demo` and `make test` install missing
# Debian packages, configure, build and run; `make bench` times the hot paths
# beside outside peers; `make fuzz` runs the file-reader and request fuzzers.

NPROC      := $(shell nproc 2>/dev/null || echo 2)
BUILD      ?= build
TEST_BUILD ?= build-test
OPT_TEST_BUILD ?= build-opt
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps build build-test build-opt-test test demo bench fuzz clean

all: build

deps:
	@bash scripts/setup-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=OFF
	cmake --build $(BUILD) -j $(NPROC)

build-test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(NPROC)

# The end-to-end suites (the command line, the flow effects when the
# service fails, every plug-in off the happy path, the flow service, every
# effect when memory runs out at any allocation) built
# optimised, as users run the deliverables: the sanitizers' allocator never
# hands a freed block out again, so a fault that shows only when a block is
# reused passes there, and their slowness hides how the service shares its
# processors between connections.
E2E_SUITES := test_host test_flowfailures test_every_plugin test_orvisk test_allocfail

build-opt-test: deps
	cmake -S . -B $(OPT_TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=ON -DKX_BENCH=OFF
	cmake --build $(OPT_TEST_BUILD) -j $(NPROC) --target $(E2E_SUITES)

# Every test runs under AddressSanitizer and UndefinedBehaviorSanitizer; then
# the end-to-end suites run again in the optimised tree, each program as one
# process (as a host keeps one process over many renders), so that state
# one test leaves behind meets the next. Most of their time is spent waiting
# on silent or absent services, so all but the service's own suite run side
# by side, their output kept apart and shown in order; the service's suite
# runs alone but for its slow cases (below), since it weighs how the service
# shares the processors. Both halves run even when the first fails, and
# either failing fails the target.
E2E_SIDE_BY_SIDE := $(filter-out test_orvisk,$(E2E_SUITES))

# The service's slow cases: ten clients that read no reply hold every slot
# until the default 60 s transfer limit frees them, some 70 s. They run only
# with KX_SLOW_E2E set, so the sanitizer run skips them. Past a few seconds
# of load they only wait, on a service of their own, and weigh no sharing
# of the processors, so they run beside the other waiting suites as their
# own process, their output shown after theirs, and the lone run leaves
# them out.
ORVISK_SLOW := OrviskDefaults.*

test: build-test build-opt-test
	@status=0; \
	(cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(NPROC)) || status=1; \
	cd $(OPT_TEST_BUILD)/tests || exit 1; \
	for suite in $(E2E_SIDE_BY_SIDE); do \
	  (./$$suite --gtest_brief=1 > $$suite.log 2>&1; echo $$? > $$suite.status) & \
	done; \
	(KX_SLOW_E2E=1 ./test_orvisk --gtest_brief=1 --gtest_filter='$(ORVISK_SLOW)' \
	  > test_orvisk_slow.log 2>&1; echo $$? > test_orvisk_slow.status) & \
	wait; \
	show() { echo "== $$1, optimised build, one process"; cat $$2.log; \
	  [ "$$(cat $$2.status)" = 0 ] || status=1; }; \
	for suite in $(E2E_SIDE_BY_SIDE); do show $$suite $$suite; done; \
	show "test_orvisk $(ORVISK_SLOW)" test_orvisk_slow; \
	echo "== test_orvisk, optimised build, one process"; \
	./test_orvisk --gtest_brief=1 --gtest_filter='-$(ORVISK_SLOW)' || status=1; \
	exit $$status

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_FUZZ=ON -DKX_TESTS=OFF -DKX_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(NPROC)
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(OPT_TEST_BUILD) $(FUZZ_BUILD)
