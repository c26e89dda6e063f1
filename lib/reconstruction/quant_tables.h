#pragma once
#include <array>
#include <cstdint>

namespace h264 {

// normAdjust of the inverse scaling (8.5.9) per m = qP % 6, in the standard's column order.
// 4x4, [m][k]: k 0 for (row % 2, column % 2) = (0, 0), 1 for (1, 1), 2 otherwise.
extern const uint8_t kNormAdjust4x4V[6][3];
// 8x8, [m][k]: k 0 for row % 4 = 0 and column % 4 = 0; 1 for row % 2 = 1 and column % 2 = 1;
// 2 for row % 4 = 2 and column % 4 = 2; 3 for (row % 4 = 0 and column % 2 = 1) or
// (row % 2 = 1 and column % 4 = 0); 4 for (row % 4 = 0 and column % 4 = 2) or
// (row % 4 = 2 and column % 4 = 0); 5 otherwise.
extern const uint8_t kNormAdjust8x8V[6][6];

// The same expanded to every position, [m][row * N + column], derived from the above.
extern const std::array<std::array<uint8_t, 16>, 6> kNormAdjust4x4;
extern const std::array<std::array<uint8_t, 64>, 6> kNormAdjust8x8;

// Table 8-15, QPc per qPI 0..51 (QPc equals qPI below 30).
extern const uint8_t kChromaQp[52];

}  // namespace h264
