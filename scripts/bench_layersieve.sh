#!/usr/bin/env bash
# Times LayerSieve on a synthesized stream of about 200 MB: the analysis alone and the
# extraction of the base layer (-l 0), against `cat FILE >/dev/null` and `cp` of the same file
# in the same run. Each command runs several times; the best and the median time are reported.
#
#   scripts/bench_layersieve.sh [BUILD_DIR] [SIZE] [RUNS]     (defaults: build 200M 5)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
size=${2:-200M}
runs=${3:-5}
synth=$build/bin/stream_synth
sieve=$build/bin/LayerSieve
for program in "$synth" "$sieve"; do
  if [ ! -x "$program" ]; then
    echo "bench_layersieve: $program is missing (build the project first)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench_layersieve.XXXXXX")
trap 'rm -rf "$work"' EXIT
stream=$work/stream.264

description=testdata/synth/sieve_benchmark.txt
if [ ! -f "$description" ]; then
  description=$work/description.txt
  cat >"$description" <<'EOF'
stream gop=8 fps=30
layer d=0 width=176 height=144 bytes=4000,2500,1500,1000
layer d=1 width=352 height=288 quality=2 fragments=2 bytes=12000,8000,5000,3000 q_bytes=6000
layer d=2 width=704 height=576 quality=3 bytes=40000,25000,15000,10000 q_bytes=20000,12000 ql_sei=1
EOF
fi
"$synth" -q -s "$size" "$description" "$stream"
bytes=$(stat -c %s "$stream")
echo "stream: $bytes bytes ($description, -s $size)"

# Seconds of one run of a shell command, to the millisecond.
time_once() {
  local start end
  start=$(date +%s%N)
  bash -c "$1" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# "best median" in milliseconds over $runs runs.
time_runs() {
  local samples=()
  for ((i = 0; i < runs; i++)); do samples+=("$(time_once "$1")"); done
  printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR]=$1} END {print a[1], a[int((NR+1)/2)]}'
}

cat "$stream" >/dev/null  # the file is in the page cache for every command below

declare -A best median
report() {
  local name=$1 command=$2 result
  result=$(time_runs "$command")
  best[$name]=${result% *}
  median[$name]=${result#* }
  printf '%-12s best %6d ms   median %6d ms\n' "$name" "${best[$name]}" "${median[$name]}"
}

report cat "cat '$stream' >/dev/null"
report cp "cp '$stream' '$work/copy.264' && rm -f '$work/copy.264'"
report analysis "'$sieve' '$stream'"
report "-l 0" "'$sieve' '$stream' '$work/base.264' -l 0"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }
echo
echo "-l 0 / cp:     $(ratio "${best[-l 0]}" "${best[cp]}") (best)   $(ratio "${median[-l 0]}" "${median[cp]}") (median)   target: 3"
echo "analysis / cp: $(ratio "${best[analysis]}" "${best[cp]}") (best)   $(ratio "${median[analysis]}" "${median[cp]}") (median)"
