/*
 * Holds the constant scan orders and default scaling lists, and derives raster-order copies of the
 * defaults at compile time. The scan arrays turn a scan index into a block position, and toRaster
 * uses the zig-zag ones to rearrange the defaults, so that defaultScalingListRaster can hand out
 * lists in the same order as the parsed ones. The header must stay included: its extern
 * declarations give these constexpr arrays external linkage, which they would otherwise lack.
 */
#include "syntax/scan_tables.h"

#include <cstddef>

namespace h264 {

// Table 8-13, frame (zig-zag) and field scans of 4x4 blocks.
constexpr std::array<uint8_t, 16> zigzagScan4x4 = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Runs down the columns faster than the zig-zag scan: index 1 is position 4, which is row 1,
// column 0.
constexpr std::array<uint8_t, 16> fieldScan4x4 = {0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

// Table 8-14, frame (zig-zag) and field scans of 8x8 blocks.
constexpr std::array<uint8_t, 64> zigzagScan8x8 = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Begins with 0, 8, 16, three rows down the first column, before it moves to position 1.
constexpr std::array<uint8_t, 64> fieldScan8x8 = {
    0,  8,  16, 1,  9,  24, 32, 17, 2,  25, 40, 48, 56, 33, 10, 3,  18, 41, 49, 57, 26, 11,
    4,  19, 34, 42, 50, 58, 27, 12, 5,  20, 35, 43, 51, 59, 28, 13, 6,  21, 36, 44, 52, 60,
    29, 14, 22, 37, 45, 53, 61, 30, 7,  15, 38, 46, 54, 62, 23, 31, 39, 47, 55, 63};

// Table 7-3, Default_4x4_Intra and Default_4x4_Inter, by zig-zag scan index.
constexpr std::array<uint8_t, 16> default4x4Intra = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
constexpr std::array<uint8_t, 16> default4x4Inter = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};

// Table 7-4, Default_8x8_Intra and Default_8x8_Inter, by 8x8 zig-zag scan index.
constexpr std::array<uint8_t, 64> default8x8Intra = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr std::array<uint8_t, 64> default8x8Inter = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

namespace {

// Every position must occur once in scan, since one left out would keep the initial 0. With
// default4x4Intra, index 2 holds 13 and scans to position 4, so raster[4] becomes 13; the first
// row comes out as 6, 13, 20, 28. Both arrays share N, so a table paired with a scan of another
// size does not compile.
template <std::size_t N>
constexpr std::array<uint8_t, N> toRaster(const std::array<uint8_t, N>& byScanIndex,
                                          const std::array<uint8_t, N>& scan) {
  std::array<uint8_t, N> raster{};
  for (std::size_t k = 0; k < N; ++k) raster[scan[k]] = byScanIndex[k];
  return raster;
}

}  // namespace

constexpr std::array<uint8_t, 16> default4x4IntraRaster = toRaster(default4x4Intra, zigzagScan4x4);
constexpr std::array<uint8_t, 16> default4x4InterRaster = toRaster(default4x4Inter, zigzagScan4x4);
constexpr std::array<uint8_t, 64> default8x8IntraRaster = toRaster(default8x8Intra, zigzagScan8x8);
constexpr std::array<uint8_t, 64> default8x8InterRaster = toRaster(default8x8Inter, zigzagScan8x8);

// The three colour components of a 4x4 group share one table. The pointer refers to static storage
// and stays valid; it covers 16 bytes for indices below 6 and 64 for 6 and 7. Any other index
// gives null, so callers must keep to the range before copying.
const uint8_t* defaultScalingListRaster(uint32_t listIndex) {
  switch (listIndex) {
    case 0: case 1: case 2: return default4x4IntraRaster.data();
    case 3: case 4: case 5: return default4x4InterRaster.data();
    case 6: return default8x8IntraRaster.data();
    case 7: return default8x8InterRaster.data();
    default: return nullptr;
  }
}

}  // namespace h264
