#!/usr/bin/env bash
# Decoding speed and peak memory of PictureMill against ffmpeg on one thread, with and without its
# SIMD code (-cpuflags 0), on the two 720p streams of scripts/make_bench_stream.sh: CAVLC Main
# profile without B-frames, and CABAC High profile with B-frames and the 8x8 transform.
# Every decoder writes raw 4:2:0 frames to a file; PictureMill's frames are checked against each
# stream's reference MD5s first. Each decoder runs RUNS times; the fastest run counts (wall and
# user seconds are taken from their own fastest runs, since the machine may be shared).
# Usage: scripts/bench_picturemill.sh [STREAM_DIR] [FRAMES] [BUILD_DIR] [RUNS]
#   STREAM_DIR defaults to build-bench/streams, FRAMES to 300, BUILD_DIR to build-bench, RUNS to 3.
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${1:-build-bench/streams}
frames=${2:-300}
build=${3:-build-bench}
runs=${4:-3}

for tool in ffmpeg ffprobe python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_picturemill: $tool is missing" >&2; exit 1; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DH264_TESTS=OFF >/dev/null
cmake --build "$build" --target PictureMill strip_vui >/dev/null
names=(bench_720p_cavlc bench_720p_cabac)
for name in "${names[@]}"; do
  if [ ! -f "$streams/$name.264" ] || [ ! -f "$streams/$name.md5" ]; then
    scripts/make_bench_stream.sh "$streams" "$frames" "$build"
    break
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall seconds, user seconds and peak resident kilobytes of the fastest of RUNS runs of a command
# (the peak memory is that of the fastest run by wall time).
measure() {
  local best_wall="" best_user="" best_rss=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
      { echo "bench_picturemill: '$*' failed:" >&2; cat "$work/stderr.txt" >&2; exit 1; }
    local wall user rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/time.txt")
    user=$(awk -F': ' '/User time \(seconds\)/ {print $2}' "$work/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN {exit !(a < b)}'; then
      best_wall=$wall
      best_rss=$rss
    fi
    if [ -z "$best_user" ] || awk -v a="$user" -v b="$best_user" 'BEGIN {exit !(a < b)}'; then
      best_user=$user
    fi
  done
  echo "$best_wall $best_user $best_rss"
}

# PictureMill's output must be bit-exact before its speed means anything.
check_output() {
  local stream=$1 frame_bytes=$2
  "$build/bin/PictureMill" "$stream" "$work/picturemill.yuv" >/dev/null
  python3 - "$work/picturemill.yuv" "$frame_bytes" "${stream%.264}.md5" <<'EOF'
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
size = int(sys.argv[2])
ref = [l.strip() for l in open(sys.argv[3]) if l.strip()]
ours = [hashlib.md5(data[i:i + size]).hexdigest() for i in range(0, len(data), size)]
if ours != ref:
    bad = next((i for i, (a, b) in enumerate(zip(ours, ref)) if a != b), min(len(ours), len(ref)))
    sys.exit(f"bench_picturemill: PictureMill output differs from the reference at frame {bad} "
             f"({len(ours)} frames, {len(ref)} expected)")
EOF
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

summary=()
for name in "${names[@]}"; do
  stream=$streams/$name.264
  IFS=, read -r width height < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$stream")
  frame_bytes=$((width * height * 3 / 2))
  check_output "$stream" "$frame_bytes"
  count=$(( $(stat -c %s "$work/picturemill.yuv") / frame_bytes ))

  read -r pm_wall pm_user pm_rss < <(measure "$build/bin/PictureMill" "$stream" "$work/picturemill.yuv")
  read -r ff_wall ff_user ff_rss < <(measure ffmpeg -v error -nostdin -y -threads 1 -i "$stream" \
    -fps_mode passthrough -pix_fmt yuv420p -f rawvideo "$work/ffmpeg.yuv")
  read -r fc_wall fc_user fc_rss < <(measure ffmpeg -v error -nostdin -y -cpuflags 0 -threads 1 -i "$stream" \
    -fps_mode passthrough -pix_fmt yuv420p -f rawvideo "$work/ffmpeg.yuv")
  rm -f "$work/picturemill.yuv" "$work/ffmpeg.yuv"

  echo "stream: $stream (${width}x${height}, $count frames, $(stat -c %s "$stream") bytes), best of $runs runs"
  printf '%-30s %8s %8s %8s %9s %11s %11s\n' decoder wall user fps "peak MiB" "wall ratio" "user ratio"
  row() {
    printf '%-30s %8.3f %8.3f %8.1f %9.1f %11s %11s\n' "$1" "$2" "$3" \
      "$(awk -v n="$count" -v t="$2" 'BEGIN {print n / t}')" "$(awk -v k="$4" 'BEGIN {print k / 1024}')" \
      "$(ratio "$pm_wall" "$2")" "$(ratio "$pm_user" "$3")"
  }
  row "PictureMill" "$pm_wall" "$pm_user" "$pm_rss"
  row "ffmpeg -threads 1" "$ff_wall" "$ff_user" "$ff_rss"
  row "ffmpeg -threads 1 -cpuflags 0" "$fc_wall" "$fc_user" "$fc_rss"
  echo
  summary+=("$(printf '%-18s PictureMill %6.3f s user: %5sx ffmpeg -threads 1, %5sx ffmpeg -cpuflags 0' \
    "$name" "$pm_user" "$(ratio "$pm_user" "$ff_user")" "$(ratio "$pm_user" "$fc_user")")")
done
printf '%s\n' "${summary[@]}"
echo "ratios: PictureMill's time over the decoder's (above 1: PictureMill is slower)"
