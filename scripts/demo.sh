#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds in Release, and runs both programs on the
# sample streams kept in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup_packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

out=${DEMO_OUT:-build/demo}
mkdir -p "$out"

echo
echo "== PictureMill: decode a plain H.264 sample stream to YUV"
build/bin/PictureMill testdata/avc/baseline_176x144.264 "$out/baseline_176x144.yuv" || true
[ -f "$out/baseline_176x144.yuv" ] && ls -l "$out/baseline_176x144.yuv"

echo
echo "== LayerSieve: synthesize a two-layer scalable stream, analyse it, extract its base layer"
build/bin/stream_synth testdata/synth/two_layers.txt "$out/two_layers.264"
build/bin/LayerSieve "$out/two_layers.264"
build/bin/LayerSieve "$out/two_layers.264" "$out/base_layer.264" -l 0
build/bin/LayerSieve "$out/base_layer.264"
