# Thin wrapper over CMake for the everyday commands. The builds are the
# presets of CMakePresets.json: PRESET=ci (warnings as errors) is what CI runs.
PRESET ?= dev
BUILD ?= build
# The benchmark builds and runs in a release tree of its own.
RELEASE ?= build-release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all build run test demo bench install clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake --preset $(PRESET) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd run && ../$(BUILD)/tolvane

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	python3 tools/demo.py $(BUILD)/tolvane

# Release build of the service and the benchmark, then one run: a table on
# standard output and the same figures in $(RELEASE)/bench.json.
bench:
	cmake --preset release
	cmake --build $(RELEASE) -j $(JOBS) --target tolvane tolvane_bench
	$(RELEASE)/bench/tolvane_bench $(RELEASE)/tolvane tools/ami_peer.py $(RELEASE)/bench.json $(BENCH_FLAGS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
