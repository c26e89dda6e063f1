#!/usr/bin/env bash
# Makes the decoder benchmark streams (not committed) in a given folder, VUI removed:
#   DIR/bench_720p_cavlc.264  1280x720, CAVLC, Main profile, no B-frames, FRAMES frames
#   DIR/bench_720p_cabac.264  1280x720, High profile, CABAC, B-frames, 8x8 transform, FRAMES frames
# with DIR/NAME.md5 (ffmpeg's per-frame MD5s) beside each stream.
# Usage: scripts/make_bench_stream.sh DIR [FRAMES] [BUILD_DIR]   (FRAMES defaults to 300)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stream_tools.sh

if [ $# -lt 1 ]; then
  echo "usage: scripts/make_bench_stream.sh DIR [FRAMES] [BUILD_DIR]" >&2
  exit 2
fi
mkdir -p "$1"
dir=$(cd "$1" && pwd)
frames=${2:-300}
build=${3:-build}
require_stream_tools make_bench_stream "$build" x264 ffmpeg

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source=$work/source.yuv
ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=1280x720:rate=30" -frames:v "$frames" \
  -pix_fmt yuv420p -f rawvideo "$source"

encode() {
  local name=$1
  shift
  x264 --quiet --no-progress --input-res 1280x720 --fps 30 --frames "$frames" "$@" -o "$work/$name.264" "$source"
  "$strip_vui" "$work/$name.264" "$dir/$name.264" >/dev/null
  ffmpeg -v error -nostdin -strict strict -i "$dir/$name.264" -fps_mode passthrough -f framemd5 -pix_fmt yuv420p - \
    | grep -v '^#' | awk '{print $NF}' > "$dir/$name.md5"
  echo "$dir/$name.264: $(stat -c %s "$dir/$name.264") bytes, $(wc -l < "$dir/$name.md5") frames"
}

encode bench_720p_cavlc --profile main --no-cabac --bframes 0 --ref 3 --crf 23
encode bench_720p_cabac --profile high --bframes 3 --b-pyramid normal --8x8dct --ref 4 --crf 23
