# Entry points. Every target first makes sure the Debian packages are present.
BUILD_DIR ?= build
JOBS ?= 2

.PHONY: setup configure build test demo bench fuzz clean

setup:
	bash scripts/setup

configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

# The installer for real, in the macOS-shaped sandbox, with a window (under Xvfb
# when there is no display, taking a screenshot of every state).
demo: build
	bash scripts/demo $(BUILD_DIR)

# Benchmarks side by side with command-line tools; builds its own release tree.
bench: setup
	bash bench/run

clean:
	rm -rf $(BUILD_DIR)
