#pragma once
#include <cstdint>

namespace h264 {

// Inter-layer texture up-sampling of luma: the six-tap kernel of each 1/16 phase, taps for the
// base samples k - 2 .. k + 3; every row sums to 32.
inline constexpr int8_t kLumaUpsamplingKernel[16][6] = {
    {0, 0, 32, 0, 0, 0},    {0, -1, 32, 2, -1, 0},  {0, -2, 31, 4, -1, 0},  {0, -3, 30, 6, -1, 0},
    {0, -3, 28, 8, -1, 0},  {0, -4, 26, 11, -1, 0}, {0, -4, 24, 14, -2, 0}, {0, -3, 22, 16, -3, 0},
    {0, -3, 19, 19, -3, 0}, {0, -3, 16, 22, -3, 0}, {0, -2, 14, 24, -4, 0}, {0, -1, 11, 26, -4, 0},
    {0, -1, 8, 28, -3, 0},  {0, -1, 6, 30, -3, 0},  {0, -1, 4, 31, -2, 0},  {0, -1, 2, 32, -1, 0},
};

// Chroma uses the bilinear kernel 32 - 2 phase, 2 phase on the base samples k and k + 1, laid
// out like the luma kernel.
inline constexpr int8_t kChromaUpsamplingKernel[16][6] = {
    {0, 0, 32, 0, 0, 0},  {0, 0, 30, 2, 0, 0},  {0, 0, 28, 4, 0, 0},  {0, 0, 26, 6, 0, 0},
    {0, 0, 24, 8, 0, 0},  {0, 0, 22, 10, 0, 0}, {0, 0, 20, 12, 0, 0}, {0, 0, 18, 14, 0, 0},
    {0, 0, 16, 16, 0, 0}, {0, 0, 14, 18, 0, 0}, {0, 0, 12, 20, 0, 0}, {0, 0, 10, 22, 0, 0},
    {0, 0, 8, 24, 0, 0},  {0, 0, 6, 26, 0, 0},  {0, 0, 4, 28, 0, 0},  {0, 0, 2, 30, 0, 0},
};

}  // namespace h264
