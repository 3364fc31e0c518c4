# `make run` sets up a fresh Debian 12 machine, builds the page and the
# program, and opens the application's window.
# `make test` sets up a fresh Debian 12 machine, builds and runs every test.
# `make bench` builds and runs the benchmarks of the evidence tools (a few
# minutes; BENCH_ARGS passes options on, e.g. BENCH_ARGS=--smoke).
# `make check-sanitize` builds everything a second time with the address and
# undefined-behaviour sanitizers (in build-sanitize) and runs every test there.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench check-sanitize clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostraval
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no graphical display here (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2; \
	  echo "Start it from a desktop session, or try it on a virtual screen: xvfb-run $(BUILD_DIR)/ostraval" >&2; \
	  exit 1; \
	fi
	$(BUILD_DIR)/ostraval

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target ostraval_bench
	$(BUILD_DIR)/bench/ostraval_bench run $(BENCH_ARGS)

check-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DOSTRAVAL_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
