#!/usr/bin/env bash
# The Windows leg of CI, after `make test` on Linux: cross-builds the service
# and the unit tests with mingw-w64 (GoogleTest from the sources Debian ships in
# libgtest-dev), runs the unit tests under Wine, then the end-to-end suite
# against tolvane.exe under Wine. The scripted peer and the clients stay
# native Python on 127.0.0.1. Then `make windows` builds the zip.
#
#   bash .ci/windows.sh
#
# Environment: JOBS (default 2), WINDOWS_TESTS (the build tree, default
# build-windows-tests), WINDOWS_LEG_SECONDS (the whole leg's bound, default
# 2700: every test also has its own time-out).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

JOBS=${JOBS:-2}
DIR=${WINDOWS_TESTS:-build-windows-tests}
LIMIT=${WINDOWS_LEG_SECONDS:-2700}
started=$(date +%s)

STEP_LABEL=windows
# shellcheck source=steps.sh
source "$ROOT/.ci/steps.sh"
# Seconds the leg has left; fails the leg when too few remain.
rest=0
time_left() {
  rest=$(( LIMIT - ($(date +%s) - started) ))
  [ "$rest" -gt 60 ] || { echo "==== windows: out of time (${LIMIT} s)"; exit 1; }
}
# The skipped tests of the last CTest run, each with its reason.
show_skips() {
  local log="$DIR/Testing/Temporary/LastTest.log"
  # unittest: "test_x (...) ... skipped 'reason'"; GoogleTest: "file:line: Skipped"
  # with the reason on the next line.
  grep -h -E "\.\.\. skipped ['\"]" "$log" | sed 's/^/    skipped: /' || true
  grep -h -A1 -E ": Skipped$" "$log" | grep -v -E "^--$" | sed 's/^/    skipped: /' || true
  grep -q -E "\.\.\. skipped ['\"]|: Skipped$" "$log" || echo "    (none skipped)"
}

need=()
for pkg in cmake make g++-mingw-w64-x86-64-posix wine64 libgtest-dev python3 zip; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  begin "installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq "${need[@]}" >/dev/null
  end "install"
fi

# Wine: quiet, a prefix of its own under the build tree, and one wineserver
# kept running for the whole leg (the first start of a prefix takes seconds,
# later starts are quick while the server runs).
export WINEDEBUG=-all
export WINEPREFIX="$ROOT/$DIR/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$DIR"
begin "wine prefix"
timeout 300 wineboot -i >/dev/null 2>&1 || true
# The server wineboot started ends shortly after it; the next one stays.
timeout 60 wineserver -w || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# Wine's own background programs (services.exe, winedevice.exe) start with the
# first program of a server and outlive it: started here, they hold no pipe
# of a test runner, which would wait for them to close it.
timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
end "wine prefix"

begin "cross build"
cmake -S . -B "$DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_GTEST_SOURCE=/usr/src/googletest -DCMAKE_CROSSCOMPILING_EMULATOR=wine \
  -DTOLVANE_BENCH=OFF >/dev/null
cmake --build "$DIR" -j "$JOBS" >/dev/null
end "cross build"

# GoogleTest's own report (every test, and the reason of each skip) goes to the
# log; CTest gives the verdict.
begin "unit tests under Wine"
time_left
(cd "$DIR" && timeout "$rest" ctest -R '^unit_tests$' -V)
echo "Skipped under Wine:"
show_skips
end "unit tests under Wine"

begin "end-to-end tests against tolvane.exe under Wine"
time_left
(cd "$DIR" && timeout "$rest" ctest -E '^unit_tests$' -j "$JOBS" --output-on-failure --timeout 900)
echo "Skipped under Wine:"
show_skips
end "end-to-end tests under Wine"

begin "make windows"
make windows JOBS="$JOBS" >/dev/null
unzip -l build-windows/tolvane-windows.zip
end "make windows"

echo "==== windows: the Windows leg took $(( $(date +%s) - started )) s"
