#pragma once
#include <cstdint>
#include <cstdlib>

namespace synth {

// The choices of the macroblock coders: a hash of the seed, the layer, the access unit, the
// macroblock and a salt, and transform levels drawn from it.

inline uint32_t mixBits(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ull;
  value ^= value >> 33;
  return static_cast<uint32_t>(value);
}

// Mostly small levels, sometimes large ones (longer level codes and suffix lengths).
inline int16_t levelOf(uint32_t h) {
  static constexpr int16_t magnitudes[12] = {1, 1, 1, 2, 2, 3, 4, 6, 9, 14, 20, 30};
  const int16_t magnitude = magnitudes[(h >> 4) % 12];
  return (h >> 9) & 1 ? static_cast<int16_t>(-magnitude) : magnitude;
}

// Keeps the dequantised coefficients of a block small enough that every intermediate value of
// the inverse transform fits 16 bits, as a conforming stream must: the sum of their magnitudes
// (each level times its largest scale at this QP) stays within the budget; levels are halved,
// then dropped from the highest scan position, until it does.
inline void limitLevels(int16_t* levels, uint32_t count, int qp, int budget) {
  const int scale = 29 * (1 << (qp / 6));  // above every normAdjust entry
  auto total = [&]() {
    int sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += std::abs(levels[i]) * scale;
    return sum;
  };
  for (uint32_t i = 0; i < count && total() > budget; ++i)
    for (uint32_t j = 0; j < count; ++j)
      if (std::abs(levels[j]) > 1) levels[j] = static_cast<int16_t>(levels[j] / 2);
  for (uint32_t i = count; i > 0 && total() > budget; --i) levels[i - 1] = 0;
}

inline constexpr int kBlockBudget = 4096;

}  // namespace synth
