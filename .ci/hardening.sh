#!/usr/bin/env bash
# Hardening run, after `make test`: static checks, the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, and
# a short run of every fuzz target. Any finding fails the run.
#
#   bash .ci/hardening.sh [step ...]     steps: static asan tsan fuzz (default: all)
#
# Environment: FUZZ_SECONDS (per target, default 20), JOBS (default nproc),
# TIDY_BUILD (the tree whose compile_commands.json clang-tidy reads, default
# "build", as `make test` left it). The build trees are the presets asan,
# tsan and fuzz of CMakePresets.json (build-asan, build-tsan, build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
TIDY_BUILD=${TIDY_BUILD:-build}
STEPS=("$@")
[ ${#STEPS[@]} -gt 0 ] || STEPS=(static asan tsan fuzz)

# Reports stop the process and fail its test. The e2e harness also fails a
# test whose service printed a sanitizer report to standard error.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

STEP_LABEL=hardening
# shellcheck source=steps.sh
source "$ROOT/.ci/steps.sh"

run_static() {
  begin "clang-tidy"
  if [ ! -f "$TIDY_BUILD/compile_commands.json" ]; then
    cmake --preset dev >/dev/null
  fi
  # Sources only: the tests and fuzz targets are not held to these checks.
  # The Windows side of the platform layer has no place in this (Linux)
  # compilation database; the mingw-w64 build of .ci/windows.sh checks it.
  local sources
  sources=$(find src -name '*.cpp' ! -path 'src/platform/windows.cpp' ! -path 'src/platform/tls_none.cpp' | sort)
  local log
  log=$(mktemp)
  # shellcheck disable=SC2086
  if ! printf '%s\n' $sources | xargs -P "$JOBS" -n 4 clang-tidy -p "$TIDY_BUILD" --quiet --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1; then
    grep -v ' warnings generated\.$' "$log"
    echo "clang-tidy found problems"
    return 1
  fi
  rm -f "$log"
  end "clang-tidy"

  begin "cppcheck"
  cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
    --std=c++17 --language=c++ -q -I src src
  end "cppcheck"
}

# Builds the tree and runs the whole suite (unit and e2e) in it.
run_sanitized_suite() {
  local kind=$1 dir=$2
  begin "$kind build"
  cmake --preset "$kind" >/dev/null
  cmake --build "$dir" -j "$JOBS" >/dev/null
  end "$kind build"
  begin "$kind suite"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS")
  end "$kind suite"
}

run_fuzz() {
  local dir=build-fuzz
  begin "fuzz build"
  cmake --preset fuzz >/dev/null
  cmake --build "$dir" -j "$JOBS" >/dev/null
  end "fuzz build"
  # New inputs go to a scratch folder; the checked-in corpus is only read.
  local scratch
  scratch=$(mktemp -d)
  for target in fuzz_text fuzz_config fuzz_response fuzz_command fuzz_json fuzz_http; do
    begin "$target for ${FUZZ_SECONDS} s"
    mkdir -p "$scratch/$target"
    (cd "$scratch" && "$ROOT/$dir/fuzz/$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 "$scratch/$target" "$ROOT/fuzz/corpus/$target" \
        > "$scratch/$target.log" 2>&1) || {
      tail -n 80 "$scratch/$target.log"
      echo "fuzz target $target failed; the input is in $scratch"
      return 1
    }
    grep -a -E '^stat::number_of_executed_units|^Done' "$scratch/$target.log" || true
    end "$target"
  done
  rm -rf "$scratch"
}

started=$(date +%s)
for s in "${STEPS[@]}"; do
  case "$s" in
    static) run_static ;;
    asan) run_sanitized_suite asan build-asan ;;
    tsan) run_sanitized_suite tsan build-tsan ;;
    fuzz) run_fuzz ;;
    *) echo "unknown step $s"; exit 2 ;;
  esac
done
echo "==== hardening: all steps passed in $(( $(date +%s) - started )) s"
