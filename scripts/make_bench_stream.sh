#!/usr/bin/env bash
# Makes the decoder benchmark streams (not committed) in a given folder, VUI removed, from
# ffmpeg's testsrc2 pattern at 30 frames a second:
#   DIR/bench_720p_cavlc.264       1280x720, Main profile, CAVLC, no B-frames, 3 references
#   DIR/bench_720p_cabac.264       1280x720, High profile, CABAC, B-frames, 8x8 transform, 4 references
#   DIR/bench_720p_veryfast.264    1280x720, High profile, x264 --preset veryfast (CABAC, B-frames)
#   DIR/bench_1088_medium.264      1920x1088, High profile, x264 --preset medium (CABAC, B-frames)
#   DIR/bench_1088_veryfast.264    1920x1088, High profile, x264 --preset veryfast
# each of FRAMES frames (heights that need no cropping), with DIR/NAME.md5 (ffmpeg's per-frame
# MD5s) beside each stream. Streams that exist with their MD5s are kept.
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

# source SIZE: the raw testsrc2 frames of that size (made once per run of the script).
source_of() {
  local size=$1
  if [ ! -f "$work/source_$size.yuv" ]; then
    ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v "$frames" \
      -pix_fmt yuv420p -f rawvideo "$work/source_$size.yuv"
  fi
  echo "$work/source_$size.yuv"
}

encode() {
  local name=$1 size=$2
  shift 2
  if [ -f "$dir/$name.264" ] && [ -f "$dir/$name.md5" ]; then return; fi
  local source
  source=$(source_of "$size")
  x264 --quiet --no-progress --input-res "$size" --fps 30 --frames "$frames" "$@" -o "$work/$name.264" "$source"
  "$strip_vui" "$work/$name.264" "$dir/$name.264" >/dev/null
  ffmpeg -v error -nostdin -strict strict -i "$dir/$name.264" -fps_mode passthrough -f framemd5 -pix_fmt yuv420p - \
    | grep -v '^#' | awk '{print $NF}' > "$dir/$name.md5"
  echo "$dir/$name.264: $(stat -c %s "$dir/$name.264") bytes, $(wc -l < "$dir/$name.md5") frames"
}

encode bench_720p_cavlc 1280x720 --profile main --no-cabac --bframes 0 --ref 3 --crf 23
encode bench_720p_cabac 1280x720 --profile high --bframes 3 --b-pyramid normal --8x8dct --ref 4 --crf 23
encode bench_720p_veryfast 1280x720 --preset veryfast --profile high --crf 23
encode bench_1088_medium 1920x1088 --preset medium --profile high --crf 23
encode bench_1088_veryfast 1920x1088 --preset veryfast --profile high --crf 23
