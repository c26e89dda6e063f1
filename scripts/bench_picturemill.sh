#!/usr/bin/env bash
# Decoding speed and peak memory of PictureMill against ffmpeg on one thread, with its SIMD code
# and without it (-cpuflags 0), on the streams of scripts/make_bench_stream.sh (720p CAVLC Main,
# 720p and 1920x1088 High-profile CABAC with B-frames and the 8x8 transform).
#
# PictureMill's frames are checked against each stream's reference MD5s (ffmpeg's) first. Then
# every decoder writes its raw 4:2:0 frames to /dev/null RUNS times, the runs interleaved (one run
# of each decoder on each stream, then the next round), so that a machine shared with other work
# slows all of them alike. Reported per stream and decoder: the minimum and the median of the
# user and wall seconds, and the peak resident memory (its largest value over the runs); then one
# table of PictureMill's ratios over each ffmpeg (above 1: PictureMill is slower or larger).
#
# Usage: scripts/bench_picturemill.sh [STREAM_DIR] [FRAMES] [BUILD_DIR] [RUNS] [NAME...]
#   STREAM_DIR defaults to build-bench/streams, FRAMES to 300, BUILD_DIR to build-bench, RUNS
#   to 5; NAMEs (bench_720p_cavlc ...) pick streams, all five by default. A BUILD_DIR that holds
#   bin/PictureMill is used as it is; otherwise it is configured (Release) and built.
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${1:-build-bench/streams}
frames=${2:-300}
build=${3:-build-bench}
runs=${4:-5}
shift $(($# < 4 ? $# : 4))
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(bench_720p_cavlc bench_720p_cabac bench_720p_veryfast bench_1088_medium bench_1088_veryfast)
fi

for tool in ffmpeg ffprobe python3; do
  command -v "$tool" >/dev/null || { echo "bench_picturemill: $tool is missing" >&2; exit 1; }
done

if [ ! -x "$build/bin/PictureMill" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DH264_TESTS=OFF >/dev/null
  cmake --build "$build" --target PictureMill strip_vui >/dev/null
fi
for name in "${names[@]}"; do
  if [ ! -f "$streams/$name.264" ] || [ ! -f "$streams/$name.md5" ]; then
    scripts/make_bench_stream.sh "$streams" "$frames" "$build"
    break
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# PictureMill's output must be bit-exact before its speed means anything.
check_output() {
  local stream=$1 frame_bytes=$2
  "$build/bin/PictureMill" "$stream" "$work/picturemill.yuv" >/dev/null 2>&1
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
  rm -f "$work/picturemill.yuv"
}

list=$work/streams.txt
: >"$list"
for name in "${names[@]}"; do
  stream=$streams/$name.264
  IFS=, read -r width height < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$stream")
  check_output "$stream" $((width * height * 3 / 2))
  echo "$name $stream ${width}x${height} $(wc -l <"${stream%.264}.md5") $(stat -c %s "$stream")" >>"$list"
done

python3 - "$list" "$build/bin/PictureMill" "$runs" <<'EOF'
import os, statistics, subprocess, sys, time

list_file, picturemill, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
streams = [line.split() for line in open(list_file) if line.strip()]
ffmpeg = ['ffmpeg', '-v', 'error', '-nostdin', '-y', '-threads', '1']
raw = ['-fps_mode', 'passthrough', '-pix_fmt', 'yuv420p', '-f', 'rawvideo', '/dev/null']
decoders = [
    ('PictureMill', lambda s: [picturemill, s, '/dev/null']),
    ('ffmpeg -threads 1', lambda s: ffmpeg + ['-i', s] + raw),
    ('ffmpeg -threads 1 -cpuflags 0', lambda s: ffmpeg + ['-cpuflags', '0', '-i', s] + raw),
]

# User seconds, wall seconds and peak resident KiB of one run (the rusage of the child alone).
def measure(command):
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    error = child.stderr.read().decode(errors='replace')
    child.stderr.close()
    if status != 0:
        sys.exit(f"bench_picturemill: '{' '.join(command)}' failed:\n{error}")
    return usage.ru_utime, wall, usage.ru_maxrss

results = {(s[0], d[0]): [] for s in streams for d in decoders}
for _ in range(runs):
    for name, path, *_ in streams:
        for decoder, command in decoders:
            results[(name, decoder)].append(measure(command(path)))

def stats(name, decoder):
    r = results[(name, decoder)]
    user = [u for u, _, _ in r]
    wall = [w for _, w, _ in r]
    return min(user), statistics.median(user), min(wall), statistics.median(wall), max(m for _, _, m in r) / 1024

print(f"{runs} interleaved runs per decoder and stream; output to /dev/null; seconds; peak resident MiB")
for name, path, size, frames, length in streams:
    print(f"\n{path} ({size}, {frames} frames, {length} bytes)")
    print(f"{'decoder':<30} {'user min':>8} {'user med':>8} {'wall min':>8} {'wall med':>8} {'fps':>7} {'peak MiB':>8}")
    for decoder, _ in decoders:
        u_min, u_med, w_min, w_med, rss = stats(name, decoder)
        print(f"{decoder:<30} {u_min:8.3f} {u_med:8.3f} {w_min:8.3f} {w_med:8.3f} {int(frames) / u_min:7.1f} {rss:8.1f}")

print("\nPictureMill over ffmpeg -threads 1 (SIMD) and over ffmpeg -threads 1 -cpuflags 0 (no SIMD):")
print(f"{'stream':<20} {'user min':>8} {'user med':>8} {'peak mem':>8}   {'user min':>8} {'user med':>8} {'peak mem':>8}")
for name, *_ in streams:
    pm = stats(name, 'PictureMill')
    row = f"{name:<20}"
    for other in ('ffmpeg -threads 1', 'ffmpeg -threads 1 -cpuflags 0'):
        o = stats(name, other)
        row += f" {pm[0] / o[0]:8.2f} {pm[1] / o[1]:8.2f} {pm[4] / o[4]:8.2f}  "
    print(row.rstrip())
print("ratios above 1: PictureMill is slower or needs more memory")
EOF
