#pragma once
#include <array>
#include <cstdint>

namespace h264 {

// Inverse scans: scan index -> raster position row * N + column of the N x N block.
// Table 8-13 (4x4) and Table 8-14 (8x8), frame (zig-zag) and field scans.
extern const std::array<uint8_t, 16> zigzagScan4x4;
extern const std::array<uint8_t, 16> fieldScan4x4;
extern const std::array<uint8_t, 64> zigzagScan8x8;
extern const std::array<uint8_t, 64> fieldScan8x8;

// Default scaling lists of Table 7-3 (4x4) and Table 7-4 (8x8), indexed as the standard
// lists them: by zig-zag scan index.
extern const std::array<uint8_t, 16> default4x4Intra;
extern const std::array<uint8_t, 16> default4x4Inter;
extern const std::array<uint8_t, 64> default8x8Intra;
extern const std::array<uint8_t, 64> default8x8Inter;

// The same default lists in raster order (row * N + column), derived from the tables above.
extern const std::array<uint8_t, 16> default4x4IntraRaster;
extern const std::array<uint8_t, 16> default4x4InterRaster;
extern const std::array<uint8_t, 64> default8x8IntraRaster;
extern const std::array<uint8_t, 64> default8x8InterRaster;

// The raster-order default list of scaling list i (0..5: 4x4 Intra Y, Cb, Cr, Inter Y, Cb, Cr;
// 6: 8x8 Intra Y; 7: 8x8 Inter Y).
const uint8_t* defaultScalingListRaster(uint32_t listIndex);

}  // namespace h264
