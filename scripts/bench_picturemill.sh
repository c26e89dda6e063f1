#!/usr/bin/env bash
# Decoding speed and peak memory of PictureMill against ffmpeg on one thread, with and without its
# SIMD code (-cpuflags 0), on a 720p CAVLC stream (scripts/make_bench_stream.sh makes it).
# Every decoder writes raw 4:2:0 frames to a file; PictureMill's frames are checked against the
# stream's reference MD5s first. Each decoder runs RUNS times; the fastest run counts.
# Usage: scripts/bench_picturemill.sh [STREAM_DIR] [FRAMES] [BUILD_DIR] [RUNS]
#   STREAM_DIR defaults to build-bench/streams, FRAMES to 300, BUILD_DIR to build-bench, RUNS to 3.
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${1:-build-bench/streams}
frames=${2:-300}
build=${3:-build-bench}
runs=${4:-3}

for tool in ffmpeg /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_picturemill: $tool is missing" >&2; exit 1; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DH264_TESTS=OFF >/dev/null
cmake --build "$build" --target PictureMill strip_vui >/dev/null
stream=$streams/bench_720p_cavlc.264
if [ ! -f "$stream" ]; then
  scripts/make_bench_stream.sh "$streams" "$frames" "$build"
fi
reference=${stream%.264}.md5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seconds and peak resident kilobytes of the fastest of RUNS runs of a command.
measure() {
  local best_time="" best_rss=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
      { echo "bench_picturemill: '$*' failed:" >&2; cat "$work/stderr.txt" >&2; exit 1; }
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' "$work/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if [ -z "$best_time" ] || awk -v a="$wall" -v b="$best_time" 'BEGIN {exit !(a < b)}'; then
      best_time=$wall
      best_rss=$rss
    fi
  done
  echo "$best_time $best_rss"
}

# PictureMill's output must be bit-exact before its speed means anything.
"$build/bin/PictureMill" "$stream" "$work/picturemill.yuv" >/dev/null
IFS=, read -r width height < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$stream")
frame_bytes=$((width * height * 3 / 2))
count=$(( $(stat -c %s "$work/picturemill.yuv") / frame_bytes ))
python3 - "$work/picturemill.yuv" "$frame_bytes" "$reference" <<'EOF'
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

read -r pm_time pm_rss < <(measure "$build/bin/PictureMill" "$stream" "$work/picturemill.yuv")
read -r ff_time ff_rss < <(measure ffmpeg -v error -nostdin -y -threads 1 -i "$stream" \
  -fps_mode passthrough -pix_fmt yuv420p -f rawvideo "$work/ffmpeg.yuv")
read -r fc_time fc_rss < <(measure ffmpeg -v error -nostdin -y -cpuflags 0 -threads 1 -i "$stream" \
  -fps_mode passthrough -pix_fmt yuv420p -f rawvideo "$work/ffmpeg_c.yuv")

echo "stream: $stream (${width}x${height}, $count frames, $(stat -c %s "$stream") bytes), best of $runs runs"
printf '%-34s %9s %9s %12s %14s\n' decoder seconds fps "peak MiB" "time ratio"
row() {
  printf '%-34s %9.3f %9.1f %12.1f %14s\n' "$1" "$2" "$(awk -v n="$count" -v t="$2" 'BEGIN {print n / t}')" \
    "$(awk -v k="$3" 'BEGIN {print k / 1024}')" "$4"
}
row "PictureMill" "$pm_time" "$pm_rss" "1.00"
row "ffmpeg -threads 1" "$ff_time" "$ff_rss" "$(awk -v a="$pm_time" -v b="$ff_time" 'BEGIN {printf "%.2f", a / b}')"
row "ffmpeg -threads 1 -cpuflags 0" "$fc_time" "$fc_rss" "$(awk -v a="$pm_time" -v b="$fc_time" 'BEGIN {printf "%.2f", a / b}')"
echo "time ratio: PictureMill's time over the decoder's (above 1: PictureMill is slower)"
