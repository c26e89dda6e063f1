#!/usr/bin/env bash
# Regenerates the small foundation streams in testdata/avc/ from synthetic sources:
# x264 encodes, strip_vui removes the VUI, ffmpeg decodes for the per-frame MD5s.
#   testdata/avc/NAME.264      the stream without VUI
#   testdata/avc/NAME.md5      one MD5 per decoded frame (yuv420p, output order)
#   testdata/avc/x264/NAME.264 x264's own output (with VUI), input of the strip_vui tests
#   testdata/avc/manifest.json what each stream holds
# Usage: scripts/make_test_streams.sh [BUILD_DIR]   (strip_vui is taken from BUILD_DIR/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stream_tools.sh

build=${1:-build}
require_stream_tools make_test_streams "$build" x264 ffmpeg python3

out=testdata/avc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out/x264"

testsrc="testsrc2=size={size}:rate={rate}"
mandelbrot="mandelbrot=size={size}:rate={rate}:maxiter=200"

# name | size | frames | source | x264 options
while IFS='|' read -r name size frames source options; do
  [ -z "$name" ] && continue
  # shellcheck disable=SC2086
  python3 scripts/avc_stream.py make --name "$name" --size "$size" --frames "$frames" --source "$source" \
    --out "$out" --work "$work" --strip-vui "$strip_vui" --keep-original "$out/x264" -- $options </dev/null
done <<LIST
baseline_176x144|176x144|8|$testsrc|--profile baseline --crf 26
baseline_352x288|352x288|6|$mandelbrot|--profile baseline --crf 28
high_176x144|176x144|10|$testsrc|--profile high --bframes 2 --b-adapt 0 --crf 26
high_352x288|352x288|8|$mandelbrot|--profile high --bframes 3 --b-adapt 0 --b-pyramid normal --crf 28
LIST

python3 scripts/avc_stream.py manifest --work "$work" --out "$out/manifest.json" \
  --title "Foundation streams: x264 output of synthetic sources with the VUI removed by strip_vui; x264/ holds x264's own output."
if ls "$work"/*.refused >/dev/null 2>&1; then
  echo "make_test_streams: some streams were not admitted" >&2
  exit 1
fi
