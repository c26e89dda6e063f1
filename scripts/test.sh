#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build (then the
# installed library with the example built against it, and the Debian package) and once with
# AddressSanitizer and UndefinedBehaviorSanitizer; then runs each fuzz target briefly. Under CI
# (CI set) the fuzz stage is left out unless H264_CI_FUZZ=1: its clang build doubles the time on a
# two-core machine, and the tests above already replay every saved fuzz input through the harnesses.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup_packages.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== normal build (build/)"
run_build build -DCMAKE_BUILD_TYPE=Release

echo "== installed library, example and Debian package (scripts/package_check.sh)"
bash scripts/package_check.sh build

echo "== sanitizer build (build-sanitize/)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DH264_SANITIZE=ON

if [ -n "${CI:-}" ] && [ "${H264_CI_FUZZ:-0}" != 1 ]; then
  echo "== fuzz targets not run under CI (H264_CI_FUZZ=1 runs them; scripts/fuzz.sh alone too)"
else
  echo "== fuzz targets, 45 s each on their seeds (build-fuzz/)"
  bash scripts/fuzz.sh --ci
fi

echo "all tests passed"
