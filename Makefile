# Thin wrapper over CMake for the everyday commands. The builds are the
# presets of CMakePresets.json: PRESET=ci (warnings as errors) is what CI runs.
PRESET ?= dev
BUILD ?= build
# The benchmark builds and runs in a release tree of its own.
RELEASE ?= build-release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
# The Debian packages the build and the tests need. "make run" and "make test"
# install the missing ones when run as root; otherwise they print the line
# that does it and stop.
DEBIAN_PACKAGES ?= cmake g++ make libgtest-dev python3

.PHONY: all build run test demo bench install clean packages

all: build

# Nothing to do on a machine without dpkg: the tools are expected to be there.
packages:
	@command -v dpkg >/dev/null 2>&1 || exit 0; \
	missing=""; \
	for pkg in $(DEBIAN_PACKAGES); do dpkg -s "$$pkg" >/dev/null 2>&1 || missing="$$missing $$pkg"; done; \
	[ -n "$$missing" ] || exit 0; \
	if [ "$$(id -u)" = 0 ]; then \
		echo "Installing the missing Debian packages:$$missing"; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq || true; \
		apt-get install -y$$missing; \
	else \
		echo "Missing Debian packages:$$missing. Install them as root, then run make again:"; \
		echo "    apt-get install -y$$missing"; \
		exit 1; \
	fi

$(BUILD)/CMakeCache.txt: | packages
	cmake --preset $(PRESET) $(CMAKE_FLAGS)

build: packages $(BUILD)/CMakeCache.txt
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
