#!/usr/bin/env bash
# Decoding speed of PictureMill on scalable streams against plain H.264 streams of the same
# picture size: a two-layer dyadic stream (1280x736 over 640x368, P and B pictures, inter-layer
# motion and residual prediction) against its plain twin (stream_synth -T: the top layer's
# pictures as one AVC layer), and an AVC layer with progressive refinement slices against an
# x264 stream of its size and bit rate (CAVLC, P and B pictures, at the constant QP that comes
# nearest to its size, made from its decoded pictures).
# The streams are made by stream_synth once and kept in STREAM_DIR. Every output is checked
# before it is timed: the two-layer stream and its twin against the synthesizer's pictures, the
# x264 stream against ffmpeg's decode; the refinement stream's pictures are compared with the
# synthesizer's and the table says whether they agree. The runs of a stream and of its plain
# counterpart alternate; the table gives the fastest and the median user time.
# Usage: scripts/bench_layers.sh [STREAM_DIR] [BUILD_DIR] [RUNS] [FRAMES] [REFINEMENT_FRAMES]
#   STREAM_DIR defaults to build-bench/layer_streams, BUILD_DIR to build-bench, RUNS to 5,
#   FRAMES (two-layer stream) to 300, REFINEMENT_FRAMES to 60. STREAM_SYNTH names another
#   stream_synth for the refinement stream (the refinement keys need pr_data=1); JOBS the build
#   jobs (4).
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${1:-build-bench/layer_streams}
build=${2:-build-bench}
runs=${3:-5}
frames=${4:-300}
refinement_frames=${5:-60}

for tool in ffmpeg x264 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench_layers: $tool is missing" >&2; exit 1; }
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DH264_TESTS=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target PictureMill stream_synth strip_vui >/dev/null
picturemill=$build/bin/PictureMill
synth=$build/bin/stream_synth
refinement_synth=${STREAM_SYNTH:-$synth}
mkdir -p "$streams"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$streams/two_layers_720p.txt" <<'EOF'
# A dyadic spatial layer 1280x736 over a 640x368 AVC base, P and B pictures.
stream frames=300 gop=4 idr_period=0
layer d=0 level=31 width=640 height=368 data=inter pattern=noise num_ref_frames=2 refs=2 mv_step=4 mv_range=8 p_types=16x16,skip,i16,8x8,16x8 b_types=16x16,direct,8x16,skip,i4
layer d=1 level=40 width=1280 height=736 data=inter pattern=gradient num_ref_frames=2 refs=2 mv_step=2 mv_range=8 residual_prediction=adaptive motion_pred=mixed i_types=base,base_res,i4 p_types=base_res,16x16,base,skip,8x8 b_types=base_res,direct,16x16,base,skip
EOF
# Two refinement levels above the base quality: the synthesizer's refinement slices of quality
# level 3 do not read back in pictures of this size yet.
cat >"$streams/refinement_720p.txt" <<'EOF'
# A 1280x736 AVC layer with progressive refinement slices of quality levels 1 and 2, P and B pictures.
stream frames=300 gop=4 idr_period=0
layer d=0 level=40 width=1280 height=736 data=inter pattern=noise num_ref_frames=2 refs=2 mv_step=4 mv_range=8 p_types=16x16,skip,i16,8x8,16x8 b_types=16x16,direct,8x16,skip,i4 quality=3 pr_data=1
EOF

# Streams are made again when their description or frame count changes.
make_stream() {  # name, synth, frames, then the extra outputs of stream_synth
  local name=$1 tool=$2 count=$3
  shift 3
  local stamp="$streams/$name.stamp"
  local want
  want="$(md5sum <"$streams/$name.txt" | cut -d' ' -f1) $count"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -f "$streams/$name.264" ]; then return; fi
  echo "making $streams/$name.264 ($count frames) ..." >&2
  "$tool" -q -n "$count" "$streams/$name.txt" "$streams/$name.264" "$@"
  echo "$want" >"$stamp"
}

# User seconds of one run (the decoded pictures go to a file, as PictureMill always writes them).
user_time() {
  /usr/bin/time -f '%U' -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
    { echo "bench_layers: '$*' failed:" >&2; cat "$work/stderr.txt" >&2; exit 1; }
  cat "$work/time.txt"
}

# The fastest and the median of a list of seconds.
min_median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f\n", v[1], m}'; }

same_pictures() { cmp -s "$1" "$2" && echo yes || echo NO; }

decode() {  # stream, pictures
  "$picturemill" "$1" "$2" >/dev/null 2>"$work/decode.txt" ||
    { echo "bench_layers: PictureMill fails on $1:" >&2; cat "$work/decode.txt" >&2; exit 1; }
}

rows=()
# Times RUNS alternating runs of PictureMill on a stream and on its plain counterpart.
compare() {  # label, stream, plain stream, target ratio, output check of the stream, of the plain stream
  local label=$1 stream=$2 plain=$3 target=$4 check=$5 plain_check=$6
  local a=() b=()
  for _ in $(seq "$runs"); do
    a+=("$(user_time "$picturemill" "$stream" "$work/out.yuv")")
    b+=("$(user_time "$picturemill" "$plain" "$work/out.yuv")")
  done
  read -r a_min a_median < <(min_median "${a[@]}")
  read -r b_min b_median < <(min_median "${b[@]}")
  rows+=("$(printf '%-26s %9d %9d %8.3f %8.3f %8.3f %8.3f %6.2f %6.2f %6s %5s %5s' "$label" \
    "$(stat -c %s "$stream")" "$(stat -c %s "$plain")" "$a_min" "$a_median" "$b_min" "$b_median" \
    "$(awk -v x="$a_min" -v y="$b_min" 'BEGIN {print x / y}')" \
    "$(awk -v x="$a_median" -v y="$b_median" 'BEGIN {print x / y}')" "$target" "$check" "$plain_check")")
}

# The two-layer stream and its twin decode to the synthesizer's pictures of the top layer.
make_stream two_layers_720p "$synth" "$frames" -T "1:$streams/two_layers_720p_twin.264" -y "$streams/two_layers_720p.yuv"
decode "$streams/two_layers_720p.264" "$work/out.yuv"
two_check=$(same_pictures "$work/out.yuv" "$streams/two_layers_720p.yuv")
decode "$streams/two_layers_720p_twin.264" "$work/out.yuv"
twin_check=$(same_pictures "$work/out.yuv" "$streams/two_layers_720p.yuv")
[ "$two_check" = yes ] && [ "$twin_check" = yes ] ||
  { echo "bench_layers: PictureMill's pictures of the two-layer stream or its twin are not the synthesizer's" >&2; exit 1; }
compare "two layers / twin" "$streams/two_layers_720p.264" "$streams/two_layers_720p_twin.264" 1.3 "$two_check" "$twin_check"

# The refinement stream, when the synthesizer writes refinement slices with real data.
printf 'stream\nlayer d=0 width=48 height=32 data=pcm quality=2 pr_data=1\n' >"$work/probe.txt"
if "$refinement_synth" -q "$work/probe.txt" "$work/probe.264" 2>/dev/null; then
  make_stream refinement_720p "$refinement_synth" "$refinement_frames" -y "$streams/refinement_720p.yuv"
  decode "$streams/refinement_720p.264" "$streams/refinement_720p_decoded.yuv"
  refinement_check=$(same_pictures "$streams/refinement_720p_decoded.yuv" "$streams/refinement_720p.yuv")
  plain=$streams/refinement_720p_plain.264
  if [ ! -f "$plain" ] || [ "$plain" -ot "$streams/refinement_720p.264" ]; then
    # The constant QP whose stream comes nearest to the refinement stream's size (x264's rate
    # control overshoots far on these noisy pictures); PictureMill takes no VUI.
    target=$(stat -c %s "$streams/refinement_720p.264")
    best="" best_distance=""
    for qp in $(seq 10 2 40); do
      x264 --quiet --preset veryfast --profile main --no-cabac --bframes 3 --qp "$qp" --input-res 1280x736 --fps 30 \
        -o "$work/x264_$qp.264" "$streams/refinement_720p_decoded.yuv" 2>/dev/null
      distance=$(( $(stat -c %s "$work/x264_$qp.264") - target ))
      distance=${distance#-}
      if [ -z "$best" ] || [ "$distance" -lt "$best_distance" ]; then best=$qp best_distance=$distance; fi
    done
    "$build/bin/strip_vui" "$work/x264_$best.264" "$plain" >/dev/null
  fi
  decode "$plain" "$work/out.yuv"
  ffmpeg -v error -nostdin -y -threads 1 -i "$plain" -f rawvideo -pix_fmt yuv420p "$work/ffmpeg.yuv"
  plain_check=$(same_pictures "$work/out.yuv" "$work/ffmpeg.yuv")
  [ "$plain_check" = yes ] || { echo "bench_layers: PictureMill's pictures of the x264 stream are not ffmpeg's" >&2; exit 1; }
  compare "refinement (Q0-2) / x264" "$streams/refinement_720p.264" "$plain" 1.5 "$refinement_check" "$plain_check"
else
  echo "bench_layers: $refinement_synth writes no refinement slices with real data (pr_data=1); set STREAM_SYNTH" >&2
fi

echo "PictureMill, user seconds over $runs alternating runs each (fastest, median); ratio: the stream's time over its plain counterpart's"
printf '%-26s %9s %9s %8s %8s %8s %8s %6s %6s %6s %5s %5s\n' stream bytes "plain" min median "plain" "plain" \
  ratio ratio target "pics" "plain"
printf '%-26s %9s %9s %8s %8s %8s %8s %6s %6s %6s %5s %5s\n' "" "" bytes "" "" min median min median "" ok ok
printf '%s\n' "${rows[@]}"
