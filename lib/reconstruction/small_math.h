#pragma once
#include <cstdint>

namespace h264 {

// Small integer rules that several reconstruction stages share.

constexpr int32_t clip3(int32_t low, int32_t high, int32_t value) { return value < low ? low : value > high ? high : value; }
// Clip3 of a wider value (differences of picture order counts, scaled distances) into a range
// that int32_t holds.
constexpr int32_t clip3Wide(int64_t low, int64_t high, int64_t value) {
  return static_cast<int32_t>(value < low ? low : value > high ? high : value);
}
constexpr uint8_t clipSample(int32_t value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// The 8x8 block (raster 0..3) that holds a 4x4 block (raster 0..15).
constexpr int32_t block8x8Of(int32_t block4x4) { return ((block4x4 >> 3) << 1) | ((block4x4 >> 1) & 1); }

}  // namespace h264
