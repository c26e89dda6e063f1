#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/targets, clang++ with ASan and UBSan, in build-fuzz/) and runs
# each for a given time on its seed corpus (made from fuzz/seeds/TARGET.txt) and the corpus kept
# from earlier runs. New corpus entries and crash inputs are kept outside the repository.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [-o DIR] [--ci] [TARGET...]
#
#   -t SECONDS   time per target (default 600)
#   -j PARALLEL  targets run at once (default 1; with --ci, one per core)
#   -o DIR       where corpora, seeds, crash inputs and logs go
#                (default $H264_FUZZ_DIR, else ~/.cache/h264-fuzz)
#   --ci         45 seconds per target on the seeds alone; nothing is kept
#   TARGET       nal_unit, sieve, decoder, concealment, trace (default: all)
#
# Exits 0 when no target found anything, 1 when one did (its inputs are under DIR/artifacts), and
# 0 with a SKIPPED line when clang++ or its fuzzer runtime is missing.
set -euo pipefail
# The whole script is one compound command, read before it runs: editing the file while a long run
# goes on does not change that run.
{
cd "$(dirname "$0")/.."

seconds=600
parallel=
dir="${H264_FUZZ_DIR:-${HOME:-/tmp}/.cache/h264-fuzz}"
ci=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds=$2; shift 2 ;;
    -j) parallel=$2; shift 2 ;;
    -o) dir=$2; shift 2 ;;
    --ci) ci=1; seconds=45; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(nal_unit sieve decoder concealment trace)
jobs=$(nproc 2>/dev/null || echo 2)
[ -z "$parallel" ] && { [ $ci -eq 1 ] && parallel=$jobs || parallel=1; }

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzz: SKIPPED - clang++ with its libFuzzer runtime (Debian: clang, libclang-rt-14-dev) is not installed"
  exit 0
fi

echo "== fuzz build (build-fuzz/)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DH264_FUZZ=ON -DH264_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target stream_synth LayerSieve "${targets[@]/%/_fuzzer}"

if [ $ci -eq 1 ]; then
  dir="$probe/run"
fi
mkdir -p "$dir"
# The seed programs' own leaks are not under test here.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

run_target() {
  local target=$1
  local seeds="$dir/seeds/$target" corpus="$dir/corpus/$target" log="$dir/logs/$target.log"
  rm -rf "$seeds"
  mkdir -p "$corpus" "$dir/artifacts" "$dir/logs"
  python3 fuzz/make_seeds.py "$target" "$seeds" --synth build-fuzz/bin/stream_synth \
    --sieve build-fuzz/bin/LayerSieve >/dev/null
  local status=0
  # Leaks count as findings in the targets themselves; a single allocation above 256 MB is one too
  # (no input may make the programs allocate beyond what its level needs).
  ASAN_OPTIONS=detect_leaks=1 build-fuzz/bin/"${target}_fuzzer" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$target-" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  local runs cov edges entries
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  edges=$(grep -oE '\(([0-9]+) inline 8-bit counters\)' "$log" | head -1 | tr -dc '0-9')
  [ -n "$edges" ] && cov="$cov (of $edges instrumented edges)"
  entries=$(find "$corpus" -type f | wc -l)
  if [ $status -eq 0 ]; then
    echo "fuzz: $target: ${runs:-0} runs in ${seconds} s, ${cov:-no coverage line}, corpus $entries entries: ok"
  else
    echo "fuzz: $target: FOUND A FAULT after ${runs:-?} runs (exit $status); log $log:"
    grep -E 'ERROR|SUMMARY|Test unit written|runtime error' "$log" | head -20
  fi
  return $status
}

echo "== fuzzing ${targets[*]} for $seconds s each"
failed=0
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ $failed -eq 0 ] && echo "fuzz: no findings" || echo "fuzz: findings, see above"
exit $failed
}
