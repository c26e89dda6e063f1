#pragma once
#include <array>
#include <cstdint>

namespace h264 {

// Sample aspect ratios of Table E-1, indexed by aspect_ratio_idc 0..16 (0: unspecified, 0:0).
struct SampleAspectRatio {
  uint16_t width;
  uint16_t height;
};
extern const std::array<SampleAspectRatio, 17> sampleAspectRatios;

}  // namespace h264
