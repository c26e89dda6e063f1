#!/usr/bin/env bash
# Regenerates the decoder corpus in testdata/corpus/: small x264 streams of synthetic sources
# covering the coding tools of plain H.264 that x264 writes, VUI removed by strip_vui; and a few
# streams as x264 writes them (VUI, frame cropping where the size is not a whole number of
# macroblocks), which PictureMill decodes in its standard-streams mode (-std).
#   testdata/corpus/NAME.264     the stream
#   testdata/corpus/NAME.md5     one MD5 per decoded frame (yuv420p, output order), from ffmpeg
#   testdata/corpus/manifest.json  size, frames, profile, entropy coding, interlacing and the
#                                features of each stream (read back from its headers)
#   testdata/corpus/cqm_*.cfg    the quantisation matrix files some streams were made with
# A stream is admitted only when ffmpeg's frames equal x264's own reconstruction frame by
# frame; the others are listed under "not_admitted" in the manifest.
# Usage: scripts/make_corpus.sh [BUILD_DIR] [NAME_FILTER]   (strip_vui is taken from BUILD_DIR/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stream_tools.sh

build=${1:-build}
filter=${2:-}
require_stream_tools make_corpus "$build" x264 ffmpeg python3

out=testdata/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$filter" ]; then
  rm -rf "$out"
fi
mkdir -p "$out"

# Quantisation matrices (raster order). cqm_a: custom intra luma, chroma lists equal to the
# defaults (so they are sent as "use default" or left to fall back), custom inter chroma and
# 8x8 inter. cqm_b: every list custom, chroma V equal to chroma U.
cat > "$out/cqm_a.cfg" <<'CQM'
INTRA4X4_LUMA =
6,12,19,26,12,19,26,31,19,26,31,35,26,31,35,40
INTRA4X4_CHROMAU =
6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42
INTRA4X4_CHROMAV =
6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42
INTER4X4_LUMA =
10,14,20,24,14,20,24,27,20,24,27,30,24,27,30,34
INTER4X4_CHROMAU =
16,20,24,28,20,24,28,32,24,28,32,36,28,32,36,40
INTER4X4_CHROMAV =
18,22,26,30,22,26,30,34,26,30,34,38,30,34,38,42
INTRA8X8_LUMA =
6,10,13,16,18,23,25,27,10,11,16,18,23,25,27,29,13,16,18,23,25,27,29,31,16,18,23,25,27,29,31,33,18,23,25,27,29,31,33,36,23,25,27,29,31,33,36,38,25,27,29,31,33,36,38,40,27,29,31,33,36,38,40,42
INTER8X8_LUMA =
9,13,15,17,19,21,23,25,13,15,17,19,21,23,25,27,15,17,19,21,23,25,27,29,17,19,21,23,25,27,29,31,19,21,23,25,27,29,31,33,21,23,25,27,29,31,33,35,23,25,27,29,31,33,35,37,25,27,29,31,33,35,37,39
CQM
cat > "$out/cqm_b.cfg" <<'CQM'
INTRA4X4_LUMA =
8,11,14,17,11,14,17,20,14,17,20,23,17,20,23,26
INTRA4X4_CHROMAU =
12,16,22,30,16,22,30,40,22,30,40,52,30,40,52,64
INTRA4X4_CHROMAV =
12,16,22,30,16,22,30,40,22,30,40,52,30,40,52,64
INTER4X4_LUMA =
16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16
INTER4X4_CHROMAU =
4,8,16,32,8,16,32,64,16,32,64,128,32,64,128,255
INTER4X4_CHROMAV =
24,24,24,24,24,24,24,24,24,24,24,24,24,24,24,24
INTRA8X8_LUMA =
4,5,6,7,8,9,10,11,5,6,7,8,9,10,11,12,6,7,8,9,10,11,12,13,7,8,9,10,11,12,13,14,8,9,10,11,12,13,14,15,9,10,11,12,13,14,15,16,10,11,12,13,14,15,16,17,11,12,13,14,15,16,17,18
INTER8X8_LUMA =
20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,20,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30,30
CQM

# Sources (ffmpeg lavfi graphs; {size} and {rate} are filled in).
moving="testsrc2=size={size}:rate={rate}"
detail="mandelbrot=size={size}:rate={rate}:maxiter=200"
fade="testsrc2=size={size}:rate={rate},fade=in:0:8,fade=out:14:10"
noise="nullsrc=size={size}:rate={rate},geq=lum=random(1)*255:cb=128+random(2)*40:cr=128"
life="life=size={size}:rate={rate}:seed=7:mold=8:ratio=0.2:death_color=#302010:life_color=#E0C080"
fields_tff="testsrc2=size={size}:rate=50,tinterlace=interleave_top"
fields_bff="testsrc2=size={size}:rate=50,tinterlace=interleave_bottom"
fade_fields="testsrc2=size={size}:rate=50,tinterlace=interleave_top,fade=in:0:8"

# name | size | frames | source | x264 options [ | declared features ]
cases=$(cat <<LIST
cavlc_baseline_ip_176x144|176x144|15|$moving|--profile baseline --ref 1
cavlc_baseline_ref4_352x288|352x288|8|$detail|--profile baseline --ref 4
cavlc_baseline_slices3_176x144|176x144|8|$moving|--profile baseline --slices 3
cavlc_baseline_336x96|336x96|10|$detail|--profile baseline --ref 2
cavlc_baseline_qp45_64x64|64x64|16|$moving|--profile baseline --qp 45
cavlc_baseline_constrained_intra_176x144|176x144|10|$detail|--profile baseline --constrained-intra --slices 2
cavlc_main_b_nopyramid_176x144|176x144|12|$moving|--profile main --no-cabac --bframes 2 --b-pyramid none --b-adapt 0|b-pyramid-none
cavlc_main_b_strict_176x144|176x144|14|$moving|--profile main --no-cabac --bframes 3 --b-pyramid strict --b-adapt 0|b-pyramid-strict
cavlc_high_b_normal_176x144|176x144|14|$detail|--profile high --no-cabac --bframes 3 --b-pyramid normal --b-adapt 0|b-pyramid-normal
cavlc_slices4_176x144|176x144|10|$moving|--no-cabac --slices 4 --bframes 2
cavlc_slice_max_size_176x144|176x144|8|$detail|--no-cabac --slice-max-size 500 --bframes 1
cavlc_ref16_176x144|176x144|30|$moving|--no-cabac --ref 16 --bframes 2 --b-pyramid normal --mixed-refs
cavlc_ref8_pyramid_64x64|64x64|30|$life|--no-cabac --ref 8 --bframes 3 --b-pyramid strict --b-adapt 0
cavlc_weightp1_176x144|176x144|20|$fade|--no-cabac --profile main --weightp 1 --bframes 0
cavlc_weightp2_176x144|176x144|20|$fade|--no-cabac --weightp 2 --bframes 2 --ref 3
cavlc_weightb_176x144|176x144|16|$fade|--no-cabac --weightb --weightp 0 --bframes 3 --b-adapt 0
cavlc_direct_temporal_176x144|176x144|14|$moving|--no-cabac --bframes 3 --direct temporal --b-adapt 0
cavlc_direct_spatial_176x144|176x144|14|$detail|--no-cabac --bframes 3 --direct spatial --b-adapt 0 --no-weightb
cavlc_8x8dct_176x144|176x144|10|$detail|--no-cabac --profile high --8x8dct --bframes 1 --partitions all
cavlc_partitions_all_176x144|176x144|10|$moving|--no-cabac --partitions all --subme 9 --trellis 2 --me umh --bframes 2|p4x4
cavlc_cqm_jvt_176x144|176x144|8|$moving|--no-cabac --cqm jvt --bframes 1
cavlc_cqmfile_a_176x144|176x144|8|$detail|--no-cabac --cqmfile cqm_a.cfg --bframes 2
cavlc_cqmfile_b_176x144|176x144|8|$moving|--no-cabac --cqmfile cqm_b.cfg --bframes 1 --no-8x8dct
cavlc_constrained_intra_176x144|176x144|12|$moving|--no-cabac --constrained-intra --bframes 1 --profile main
cavlc_deblock_m3_2_176x144|176x144|8|$moving|--no-cabac --deblock -3:2
cavlc_deblock_6_m6_176x144|176x144|8|$detail|--no-cabac --deblock 6:-6 --bframes 1
cavlc_no_deblock_176x144|176x144|8|$moving|--no-cabac --no-deblock --bframes 1
cavlc_qp1_64x64|64x64|6|$moving|--no-cabac --qp 1 --bframes 1
cavlc_qp51_176x144|176x144|12|$moving|--no-cabac --qp 51 --bframes 2
cavlc_chroma_qp_offset_176x144|176x144|8|$moving|--no-cabac --chroma-qp-offset 8 --qp 36
cavlc_intra_only_176x144|176x144|8|$detail|--no-cabac --keyint 1
cavlc_pcm_64x64|64x64|4|$noise|--no-cabac --qp 1 --no-psy --profile high
cavlc_open_gop_176x144|176x144|20|$moving|--no-cabac --open-gop --keyint 8 --min-keyint 8 --bframes 2 --b-adapt 0|open-gop
cavlc_short_gop_64x64|64x64|20|$detail|--no-cabac --keyint 4 --min-keyint 1 --bframes 1
cavlc_336x96|336x96|12|$moving|--no-cabac --bframes 1 --ref 2
cavlc_64x64|64x64|20|$detail|--no-cabac --bframes 2
cabac_main_b_176x144|176x144|12|$moving|--profile main --bframes 3 --b-adapt 0
cabac_high_pyramid_normal_176x144|176x144|14|$detail|--bframes 3 --b-pyramid normal --b-adapt 0|b-pyramid-normal
cabac_high_pyramid_strict_176x144|176x144|14|$moving|--bframes 3 --b-pyramid strict --b-adapt 0|b-pyramid-strict
cabac_weightp1_176x144|176x144|20|$fade|--profile main --weightp 1 --bframes 0
cabac_weightp2_176x144|176x144|20|$fade|--weightp 2 --bframes 2 --ref 3
cabac_weightb_176x144|176x144|16|$fade|--weightb --weightp 0 --bframes 3 --b-adapt 0
cabac_direct_temporal_176x144|176x144|14|$moving|--bframes 3 --direct temporal --b-adapt 0
cabac_direct_spatial_176x144|176x144|14|$detail|--bframes 3 --direct spatial --b-adapt 0 --no-weightb
cabac_no8x8_176x144|176x144|10|$moving|--no-8x8dct --bframes 2
cabac_partitions_all_176x144|176x144|10|$detail|--partitions all --subme 10 --trellis 2 --me umh --bframes 2|p4x4
cabac_cqm_jvt_176x144|176x144|8|$detail|--cqm jvt --bframes 1
cabac_cqmfile_a_176x144|176x144|8|$moving|--cqmfile cqm_a.cfg --bframes 2
cabac_cqmfile_b_176x144|176x144|8|$detail|--cqmfile cqm_b.cfg --bframes 1
cabac_ref16_176x144|176x144|30|$detail|--ref 16 --bframes 2 --b-pyramid normal --mixed-refs
cabac_slices4_352x288|352x288|6|$detail|--slices 4 --bframes 1
cabac_slice_max_size_176x144|176x144|8|$moving|--slice-max-size 400 --bframes 2
cabac_constrained_intra_176x144|176x144|12|$detail|--constrained-intra --bframes 1
cabac_deblock_m2_3_176x144|176x144|8|$moving|--deblock -2:3 --bframes 1
cabac_no_deblock_176x144|176x144|8|$detail|--no-deblock
cabac_qp1_64x64|64x64|6|$detail|--qp 1 --bframes 1
cabac_qp51_176x144|176x144|12|$detail|--qp 51 --bframes 2
cabac_intra_only_176x144|176x144|8|$moving|--keyint 1
cabac_pcm_64x64|64x64|4|$noise|--qp 1 --no-psy --subme 9
cabac_open_gop_176x144|176x144|20|$detail|--open-gop --keyint 8 --min-keyint 8 --bframes 2 --b-adapt 0|open-gop
cabac_336x96|336x96|12|$moving|--bframes 2 --ref 3
cabac_64x64|64x64|20|$moving|--bframes 2 --weightp 2
cabac_352x288|352x288|8|$moving|--bframes 2
mbaff_cavlc_tff_176x160|176x160|10|$fields_tff|--interlaced --tff --no-cabac --bframes 2|tff
mbaff_cavlc_bff_176x160|176x160|10|$fields_bff|--interlaced --bff --no-cabac --bframes 2|bff
mbaff_cavlc_intra_only_176x160|176x160|6|$fields_tff|--interlaced --tff --no-cabac --keyint 1|tff
mbaff_cavlc_ref4_p_352x288|352x288|6|$fields_tff|--interlaced --tff --no-cabac --ref 4 --bframes 0|tff
mbaff_cavlc_temporal_176x160|176x160|10|$fields_bff|--interlaced --bff --no-cabac --bframes 2 --direct temporal --b-adapt 0|bff
mbaff_cabac_main_176x160|176x160|10|$fields_tff|--profile main --interlaced --tff --bframes 2|tff
mbaff_cavlc_main_352x288|352x288|6|$fields_bff|--profile main --no-cabac --interlaced --bff --bframes 1|bff
mbaff_cabac_tff_176x160|176x160|12|$fields_tff|--interlaced --tff --bframes 3 --b-pyramid normal --b-adapt 0|tff
mbaff_cabac_bff_352x288|352x288|6|$fields_bff|--interlaced --bff --bframes 2|bff
mbaff_cabac_weightp_176x160|176x160|14|$fade_fields|--interlaced --tff --weightp 2 --bframes 2|tff
mbaff_cabac_temporal_176x160|176x160|10|$fields_tff|--interlaced --tff --bframes 2 --direct temporal --b-adapt 0|tff
mbaff_cabac_cqm_176x160|176x160|8|$fields_tff|--interlaced --tff --cqm jvt --bframes 1|tff
mbaff_cabac_slices3_176x160|176x160|8|$fields_bff|--interlaced --bff --slices 3 --bframes 1|bff
mbaff_cabac_constrained_intra_176x160|176x160|8|$fields_tff|--interlaced --tff --constrained-intra --bframes 1|tff
mbaff_cabac_ref8_64x64|64x64|20|$fields_tff|--interlaced --tff --ref 8 --bframes 2|tff
mbaff_cabac_336x96|336x96|10|$fields_bff|--interlaced --bff --bframes 1|bff
mbaff_cabac_pcm_64x64|64x64|4|$noise|--interlaced --tff --qp 1 --no-psy --subme 9|tff
fake_interlaced_cabac_176x160|176x160|10|$moving|--fake-interlaced --tff --bframes 2|fake-interlaced
fake_interlaced_cavlc_176x160|176x160|10|$detail|--fake-interlaced --bff --no-cabac --bframes 1|fake-interlaced
LIST
)

# The same for streams kept as x264 writes them.
standard_cases=$(cat <<LIST
std_vui_cabac_176x144|176x144|12|$moving|--bframes 2 --ref 3
std_vui_sar_chromaloc_cavlc_176x144|176x144|8|$detail|--profile baseline --sar 12:11 --colorprim bt709 --transfer bt709 --colormatrix bt709 --chromaloc 1
std_vui_hrd_176x144|176x144|12|$moving|--bitrate 300 --vbv-maxrate 400 --vbv-bufsize 800 --nal-hrd vbr --bframes 2
std_vui_mbaff_176x160|176x160|8|$fields_tff|--interlaced --tff --bframes 2|tff
std_crop_100x58|100x58|8|$detail|--bframes 1
std_crop_1080p_cabac|1920x1080|3|$moving|--bframes 1
std_crop_1080p_cavlc|1920x1080|3|$detail|--no-cabac --ref 2
LIST
)

failed=()
make_streams() {
  local list=$1
  shift
  while IFS='|' read -r name size frames source options declared; do
    [ -z "$name" ] && continue
    if [ -n "$filter" ] && [[ "$name" != *$filter* ]]; then continue; fi
    feature_args=()
    for feature in $declared; do feature_args+=(--feature "$feature"); done
    # shellcheck disable=SC2086
    python3 scripts/avc_stream.py make --name "$name" --size "$size" --frames "$frames" --source "$source" \
      --out "$out" --work "$work" --strip-vui "$strip_vui" "$@" "${feature_args[@]}" -- $options </dev/null || {
      status=$?
      [ $status -eq 3 ] || failed+=("$name")  # 3: not admitted, listed in the manifest
    }
  done <<< "$list"
}
make_streams "$cases"
make_streams "$standard_cases" --keep-vui

if [ -z "$filter" ]; then
  python3 scripts/avc_stream.py manifest --work "$work" --out "$out/manifest.json" \
    --title "Decoder corpus: x264 output of synthetic sources with the VUI removed by strip_vui, and (std_*, standard_streams true) as x264 wrote it, VUI and frame cropping kept; features read back from the headers (declared ones: b-pyramid-*, tff, bff, fake-interlaced, open-gop, p4x4)."
fi
du -sh "$out"
if [ ${#failed[@]} -ne 0 ]; then
  echo "make_corpus: could not make ${failed[*]}" >&2
  exit 1
fi
