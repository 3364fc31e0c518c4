# `make test` sets up a fresh Debian 12 machine, builds and runs every test.
# `make bench` builds and runs the benchmarks of the evidence tools (a few
# minutes; BENCH_ARGS passes options on, e.g. BENCH_ARGS=--smoke).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test bench clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostraval_bench
	$(BUILD_DIR)/bench/ostraval_bench run $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
