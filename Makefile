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
DEBIAN_PACKAGES ?= cmake g++ make libgtest-dev libssl-dev python3

# The Windows program, cross-built with mingw-w64.
WINDOWS ?= build-windows
WINDOWS_PACKAGES = cmake make g++-mingw-w64-x86-64-posix zip

.PHONY: all configure build run test demo bench install uninstall deb clean packages windows windows-tools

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

# The tree is configured again whenever PRESET (or CMAKE_FLAGS) differs from
# what it was configured with, so that PRESET=ci always builds with warnings
# as errors. $(BUILD)/.tolvane-preset remembers it.
PRESET_STAMP = $(BUILD)/.tolvane-preset
configure: packages
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ "$$(cat $(PRESET_STAMP) 2>/dev/null)" != "$(PRESET) $(CMAKE_FLAGS)" ]; then \
		echo "cmake --preset $(PRESET) $(CMAKE_FLAGS)"; \
		cmake --preset $(PRESET) $(CMAKE_FLAGS) && echo "$(PRESET) $(CMAKE_FLAGS)" > $(PRESET_STAMP); \
	fi

build: packages configure
	cmake --build $(BUILD) -j $(JOBS)

# make run builds the service alone; make test what the tests run (the
# service and the unit tests); make build everything, the benchmark too.
run: packages configure
	cmake --build $(BUILD) -j $(JOBS) --target tolvane
	cd run && ../$(BUILD)/tolvane

test: packages configure
	cmake --build $(BUILD) -j $(JOBS) --target tolvane unit_tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	python3 tools/demo.py $(BUILD)/tolvane

# Release build of the service and the benchmark, then one run: a table on
# standard output and the same figures in $(RELEASE)/bench.json. With
# TOLVANE_ASTERISK set (an unpacked Asterisk), also rows against that server.
bench:
	cmake --preset release
	cmake --build $(RELEASE) -j $(JOBS) --target tolvane tolvane_bench
	$(RELEASE)/bench/tolvane_bench $(RELEASE)/tolvane tools/ami_peer.py $(RELEASE)/bench.json $(BENCH_FLAGS)

# DESTDIR (as packagers use it) puts the whole tree below that directory.
# The binary is installed stripped.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip

# Removes what make install put there (as listed in $(BUILD)/install_manifest.txt,
# below the same DESTDIR); the operator's configuration directory stays.
uninstall:
	@if [ ! -f $(BUILD)/install_manifest.txt ]; then echo "Nothing installed from $(BUILD)."; exit 1; fi
	@while IFS= read -r f; do \
		case "$$f" in */etc/tolvane/*) continue;; esac; \
		f="$(DESTDIR)$$f"; \
		[ -e "$$f" ] || [ -L "$$f" ] || continue; echo "Removing $$f"; rm -f "$$f"; \
	done < $(BUILD)/install_manifest.txt

# make deb: the Debian package, built with dpkg-buildpackage and debhelper in a
# scratch copy of the source (packaging/deb.sh): build-deb/tolvane_<version>-1_<arch>.deb,
# checked by lintian (an error fails). The build/ tree is left alone.
DEB_PACKAGES = cmake g++ make libssl-dev debhelper dpkg-dev lintian
deb:
	@$(MAKE) --no-print-directory packages DEBIAN_PACKAGES="$(DEB_PACKAGES)"
	JOBS=$(JOBS) bash packaging/deb.sh

# make windows: $(WINDOWS)/tolvane.exe (static, runs without any DLL of the
# compiler) and $(WINDOWS)/tolvane-windows.zip with the exe, config.txt,
# help.txt (CR LF line ends for Notepad) and README.txt, the README's section
# for Windows users.
windows: windows-tools
	cmake -S . -B $(WINDOWS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF
	cmake --build $(WINDOWS) -j $(JOBS) --target tolvane
	rm -rf $(WINDOWS)/zip $(WINDOWS)/tolvane-windows.zip
	mkdir -p $(WINDOWS)/zip/tolvane
	cp $(WINDOWS)/tolvane.exe $(WINDOWS)/zip/tolvane/
	for f in config.txt help.txt; do sed 's/\r*$$/\r/' run/$$f > $(WINDOWS)/zip/tolvane/$$f; done
	sed -n '/^## Windows$$/,/^## /p' README.md | sed '$$d' | sed 's/\r*$$/\r/' > $(WINDOWS)/zip/tolvane/README.txt
	cd $(WINDOWS)/zip && zip -q -r ../tolvane-windows.zip tolvane
	@echo "Built $(WINDOWS)/tolvane.exe and $(WINDOWS)/tolvane-windows.zip"

# Installs the cross compiler when it is missing (as root), or says how.
windows-tools:
	@missing=""; for p in $(WINDOWS_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    export DEBIAN_FRONTEND=noninteractive; apt-get update -qq || true; \
	    apt-get install -y -qq $$missing || exit 1; \
	  else \
	    echo "make windows needs:$$missing"; \
	    echo "Install them with: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

clean:
	rm -rf $(BUILD) $(WINDOWS)
