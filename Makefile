# Entry points. Every target first makes sure the Debian packages are present.
BUILD_DIR ?= build
# Build and test jobs: one a core (nproc, else getconf, else 2).
JOBS ?= $(shell nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

.PHONY: setup configure build test macos-check sanitizers sanitizer-asan sanitizer-tsan demo bench fuzz clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Everything CI runs: the macOS compile check (early: it takes a minute or two
# and fails on the first Linux-only call), the whole suite (its sandbox, fault
# and end-to-end tests side by side too: each looks at its own sandboxes),
# then the unit and integration tests under AddressSanitizer with UBSan and
# under ThreadSanitizer, then each fuzz target briefly.
test: build
	$(MAKE) macos-check
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)
	$(MAKE) sanitizers
	$(MAKE) fuzz FUZZ_SECONDS=15

# Every product source and the unit and window tests compiled for
# aarch64-macos and x86_64-macos with zig's clang against the macOS libc
# headers, with libc++'s availability annotations, through CMake's Apple
# branch; nothing is linked or run (scripts/macos-check).
macos-check: setup
	JOBS=$(JOBS) bash scripts/macos-check

# AddressSanitizer with UBSan and ThreadSanitizer side by side, each building
# with half the jobs and testing with all (the tests under ThreadSanitizer end
# last); each one's output is shown whole once it is done.
HALF_JOBS = $(shell echo $$(( ($(JOBS) + 1) / 2 )))
TEST_JOBS ?= $(JOBS)
sanitizers: setup
	$(MAKE) -j2 --output-sync=target sanitizer-asan sanitizer-tsan JOBS=$(HALF_JOBS) TEST_JOBS=$(JOBS)

sanitizer-asan sanitizer-tsan: sanitizer-%:
	cmake --preset $*
	cmake --build --preset $* -j$(JOBS)
	ctest --preset $* -j$(TEST_JOBS)

# Runs every fuzz target for FUZZ_SECONDS on its seed corpus (a copy, so the
# committed seeds stay small), side by side; crashes are written to
# build-fuzz/crashes/.
FUZZ_SECONDS ?= 300
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j$(JOBS)
	bash fuzz/run $(FUZZ_SECONDS)

# The installer for real, in the macOS-shaped sandbox, with a window (under Xvfb
# when there is no display, taking a screenshot of every state).
demo: build
	bash scripts/demo $(BUILD_DIR)

# Benchmarks side by side with command-line tools; builds its own release tree.
bench: setup
	bash bench/run

clean:
	rm -rf $(BUILD_DIR)
