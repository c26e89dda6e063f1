#!/usr/bin/env bash
# Source coverage that the kept fuzz corpora reach: builds the fuzz targets once more with clang's
# coverage mapping (build-fuzzcov/), runs each target once over its corpus and seeds (those kept by
# scripts/fuzz.sh), and prints, per target, the share of lines and functions of lib/ and apps/ that
# ran; the per-file reports stay in build-fuzzcov/TARGET-coverage.txt. Nothing is fuzzed here.
#
#   scripts/fuzz_coverage.sh [-o DIR] [TARGET...]
#
#   -o DIR   the folder scripts/fuzz.sh kept its corpora in (default $H264_FUZZ_DIR, else
#            ~/.cache/h264-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${H264_FUZZ_DIR:-${HOME:-/tmp}/.cache/h264-fuzz}"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -o) dir=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(nal_unit sieve decoder trace)

profdata=$(command -v llvm-profdata || command -v llvm-profdata-14 || true)
cov=$(command -v llvm-cov || command -v llvm-cov-14 || true)
if [ -z "$profdata" ] || [ -z "$cov" ] || ! command -v clang++ >/dev/null; then
  echo "fuzz_coverage: clang++, llvm-profdata and llvm-cov are needed" >&2
  exit 1
fi

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B build-fuzzcov -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DH264_FUZZ=ON -DH264_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null
cmake --build build-fuzzcov -j "$(nproc)" --target "${targets[@]/%/_fuzzer}" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=0
printf '%-10s %8s  %-28s %-28s\n' target inputs "lines of lib/ and apps/" "functions"
for target in "${targets[@]}"; do
  inputs=()
  for folder in "$dir/corpus/$target" "$dir/seeds/$target"; do
    [ -d "$folder" ] && inputs+=("$folder")
  done
  [ ${#inputs[@]} -eq 0 ] && { echo "$target: no corpus under $dir" >&2; continue; }
  count=$(find "${inputs[@]}" -type f | wc -l)
  LLVM_PROFILE_FILE="$work/$target-%p.profraw" build-fuzzcov/bin/"${target}_fuzzer" -runs=0 \
    -close_fd_mask=3 -timeout=60 -rss_limit_mb=4096 "${inputs[@]}" >"$work/$target.log" 2>&1
  "$profdata" merge -sparse "$work/$target"-*.profraw -o "$work/$target.profdata"
  "$cov" report build-fuzzcov/bin/"${target}_fuzzer" -instr-profile="$work/$target.profdata" \
    -ignore-filename-regex='(fuzz|tests|tools|/usr)/' >"build-fuzzcov/$target-coverage.txt"
  total=$(tail -1 "build-fuzzcov/$target-coverage.txt")
  # TOTAL regions missed cover functions missed executed lines missed cover [branches ...]
  read -r _ _ _ _ fn fnmiss fncov ln lnmiss lncov _ <<<"$total"
  printf '%-10s %8s  %-28s %-28s\n' "$target" "$count" "$((ln - lnmiss)) of $ln ($lncov)" \
    "$((fn - fnmiss)) of $fn ($fncov)"
done
