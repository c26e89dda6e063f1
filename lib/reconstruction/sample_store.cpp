/*
 * Stores blocks of 16-bit samples as clipped 8-bit picture rows, in one scalar and one SSE2 form.
 * The portable functions share the storeBlock template and exist in every build; the functions in
 * the outer namespace use SSE2 where the compiler offers it and otherwise forward to the portable
 * ones, so callers use the same names either way.
 */
#include "reconstruction/sample_store.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace h264 {

namespace {

inline uint8_t clipToByte(int16_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Both strides count elements of their own type, so fromStride steps in 16-bit samples and
// toStride in bytes. A sample of -5 is stored as 0 and one of 300 as 255.
template <int N>
void storeBlock(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride) {
  for (int32_t y = 0; y < N; ++y, from += fromStride, to += toStride)
    for (int32_t x = 0; x < N; ++x) to[x] = clipToByte(from[x]);
}

}  // namespace

namespace portable {

void storeClipped16x16(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride) {
  storeBlock<16>(from, fromStride, to, toStride);
}

void storeClipped8x8(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride) {
  storeBlock<8>(from, fromStride, to, toStride);
}

}  // namespace portable

#if defined(__SSE2__)

// _mm_packus_epi16 saturates signed 16-bit values to 0..255: the clip itself.
void storeClipped16x16(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride) {
  for (int32_t y = 0; y < 16; ++y, from += fromStride, to += toStride) {
    // Unaligned loads and stores, so neither pointer needs 16-byte alignment.
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(low, high));
  }
}

void storeClipped8x8(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride) {
  for (int32_t y = 0; y < 8; ++y, from += fromStride, to += toStride) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // The row is packed with itself only to fill the register; storing the low half writes exactly
    // 8 bytes and leaves the picture to the right untouched.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(row, row));
  }
}

#else

void storeClipped16x16(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride) {
  portable::storeClipped16x16(from, fromStride, to, toStride);
}

void storeClipped8x8(const int16_t* from, int32_t fromStride, uint8_t* to, int32_t toStride) {
  portable::storeClipped8x8(from, fromStride, to, toStride);
}

#endif

}  // namespace h264
