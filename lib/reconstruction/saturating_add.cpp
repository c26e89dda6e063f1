/*
 * Adds one array of 16-bit values into another, eight at a time where SSE2 is present and one by
 * one otherwise.
 */
#include "reconstruction/saturating_add.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace h264 {

namespace portable {

void addSaturating(int16_t* to, const int16_t* from, int32_t count) {
  // The sum is formed in 32 bits before clamping, so 32767 + 1 gives 32768 and is stored as 32767.
  for (int32_t i = 0; i < count; ++i)
    to[i] = static_cast<int16_t>(std::clamp(int32_t{to[i]} + from[i], -32768, 32767));
}

}  // namespace portable

#if defined(__SSE2__)

// _mm_adds_epi16 is the saturated sum itself.
void addSaturating(int16_t* to, const int16_t* from, int32_t count) {
  int32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_adds_epi16(a, b));
  }
  // The portable loop finishes the last 0 to 7 samples: with count 20, i stops at 16 and four
  // remain.
  portable::addSaturating(to + i, from + i, count - i);
}

#else

void addSaturating(int16_t* to, const int16_t* from, int32_t count) { portable::addSaturating(to, from, count); }

#endif

}  // namespace h264
