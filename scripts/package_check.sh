#!/usr/bin/env bash
# Checks the installable library and the Debian package of a Release build:
#   1. cmake --install into a temporary prefix; examples/decode_md5 is built against the installed
#      CMake package (find_package(h264)) and once more through pkg-config, and its per-frame MD5s
#      of corpus streams are those of the corpus (ffmpeg's);
#   2. cpack -G DEB makes the .deb; its control data and contents are inspected, its
#      dependencies must be installed packages, and the programs extracted from it run.
# Usage: scripts/package_check.sh [BUILD_DIR]   (default build/, configured and built already)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package_check: $*" >&2
  exit 1
}

# The MD5 column of decode_md5's lines must equal the corpus checksums of the stream.
check_sums() {
  local program=$1 stream=$2 option=$3
  "$program" $option "testdata/corpus/$stream.264" "$work/$stream.sums" >/dev/null ||
    fail "$program could not decode $stream"
  awk -F', ' '{print $5}' "$work/$stream.sums" | cmp -s - "testdata/corpus/$stream.md5" ||
    fail "$program: the frames of $stream differ from the corpus checksums"
}

echo "== install into a temporary prefix, example built against it"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/PictureMill bin/LayerSieve bin/strip_vui lib/libh264.a include/h264/decoder.h \
            include/h264/decoder/h264_decoder_api.h lib/cmake/h264/h264Config.cmake lib/pkgconfig/h264.pc; do
  [ -e "$prefix/$file" ] || fail "cmake --install did not install $file"
done
cmake -S examples/decode_md5 -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example" >/dev/null
check_sums "$work/example/decode_md5" std_crop_100x58 -std
check_sums "$work/example/decode_md5" cabac_main_b_176x144 ""
# shellcheck disable=SC2046
g++ -std=c++17 -O1 examples/decode_md5/main.cpp $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs h264) \
  -o "$work/decode_md5_pkgconfig"
check_sums "$work/decode_md5_pkgconfig" std_vui_cabac_176x144 -std
echo "example: CMake package and pkg-config builds give the corpus checksums"

echo "== Debian package"
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null 2>&1) || fail "cpack -G DEB failed"
deb=$(ls "$work"/deb/*.deb)
dpkg-deb --info "$deb" >"$work/info"
grep -q '^ Package: h264toolkit$' "$work/info" || fail "the package is not named h264toolkit"
depends=$(sed -n 's/^ Depends: //p' "$work/info")
[ -n "$depends" ] || fail "the package declares no dependencies"
for package in $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    fail "dependency $package is not an installed package"
done
dpkg-deb --contents "$deb" | awk '{print $6}' >"$work/contents"
for file in ./usr/bin/PictureMill ./usr/bin/LayerSieve ./usr/bin/strip_vui ./usr/lib/libh264.a \
            ./usr/include/h264/decoder.h ./usr/lib/cmake/h264/h264Config.cmake ./usr/lib/pkgconfig/h264.pc; do
  grep -qx "$file" "$work/contents" || fail "the package lacks $file"
done
! grep -q '_tests$\|stream_synth' "$work/contents" || fail "the package holds test programs"
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/PictureMill" testdata/corpus/std_crop_100x58.264 /dev/null -std -md5 "$work/deb.md5" >/dev/null 2>&1 ||
  fail "the packaged PictureMill does not run"
grep -v '^#' "$work/deb.md5" | awk -F', ' '{print $4}' | cmp -s - testdata/corpus/std_crop_100x58.md5 ||
  fail "the packaged PictureMill gives other frames"
"$work/root/usr/bin/LayerSieve" -h >/dev/null || fail "the packaged LayerSieve does not run"
cmake -S examples/decode_md5 -B "$work/example-deb" -G Ninja -DCMAKE_PREFIX_PATH="$work/root/usr" >/dev/null
cmake --build "$work/example-deb" >/dev/null
check_sums "$work/example-deb/decode_md5" std_crop_100x58 -std
echo "package: $(basename "$deb"), Depends: $depends; its programs and its library work"
