#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace h264 {

// Copies and fills of rectangles of sample planes (8-bit texture or 16-bit residual), row by row.

template <typename Sample>
void copyPlane(const Sample* from, int32_t fromStride, Sample* to, int32_t toStride, int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(to + static_cast<ptrdiff_t>(y) * toStride, from + static_cast<ptrdiff_t>(y) * fromStride,
                sizeof(Sample) * static_cast<size_t>(width));
}

template <typename Sample>
void fillPlane(Sample* plane, int32_t stride, int32_t width, int32_t height, Sample value) {
  for (int32_t y = 0; y < height; ++y) {
    Sample* row = plane + static_cast<ptrdiff_t>(y) * stride;
    std::fill(row, row + width, value);
  }
}

// Every sample of a width x height plane outside the window gets value.
template <typename Sample>
void fillOutsideWindow(Sample* plane, int32_t stride, int32_t width, int32_t height, int32_t windowX, int32_t windowY,
                       int32_t windowWidth, int32_t windowHeight, Sample value) {
  fillPlane(plane, stride, width, windowY, value);
  const int32_t windowEnd = windowY + windowHeight;
  fillPlane(plane + static_cast<ptrdiff_t>(windowEnd) * stride, stride, width, height - windowEnd, value);
  Sample* row = plane + static_cast<ptrdiff_t>(windowY) * stride;
  fillPlane(row, stride, windowX, windowHeight, value);
  fillPlane(row + windowX + windowWidth, stride, width - windowX - windowWidth, windowHeight, value);
}

}  // namespace h264
