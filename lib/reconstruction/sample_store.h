#pragma once
#include <cstdint>

namespace h264 {

// Writes a block of 16-bit samples (fromStride) clipped to 0..255 into an 8-bit picture
// (toStride): 16x16 luma, 8x8 chroma.
void storeClipped16x16(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride);
void storeClipped8x8(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride);

// The plain C++ versions, which the SSE2 ones match sample for sample.
namespace portable {
void storeClipped16x16(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride);
void storeClipped8x8(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride);
}  // namespace portable

}  // namespace h264
