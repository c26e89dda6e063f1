#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "macroblock/sample_planes.h"
#include "syntax/resize_parameters.h"

namespace h264 {

// The planes of a picture view by component (0 luma, 1 Cb, 2 Cr), the view moved to a window,
// and copies and fills of rectangles (8-bit texture or 16-bit residual), row by row.

template <typename Sample>
Sample* componentPlane(const PlanesView<Sample>& view, int component) {
  return component == 0 ? view.luma : component == 1 ? view.cb : view.cr;
}
template <typename Sample>
int32_t componentStride(const PlanesView<Sample>& view, int component) {
  return component == 0 ? view.lumaStride : view.chromaStride;
}

// The base view has the base layer's size and the output view the enhancement picture's.
template <typename Sample>
bool viewsMatch(const PlanesView<Sample>& base, const PlanesView<Sample>& out, const ResizeParameters& p) {
  return !base.empty() && !out.empty() && base.width == p.m_iInWidth && base.height == p.m_iInHeight &&
         out.width == p.m_iGlobWidth && out.height == p.m_iGlobHeight;
}

// The view moved to luma sample (x, y), chroma to (x / 2, y / 2), with the given luma size.
template <typename Sample>
PlanesView<Sample> windowView(const PlanesView<Sample>& view, int32_t x, int32_t y, int32_t width, int32_t height) {
  PlanesView<Sample> w = view;
  w.luma += static_cast<ptrdiff_t>(y) * view.lumaStride + x;
  w.cb += static_cast<ptrdiff_t>(y / 2) * view.chromaStride + x / 2;
  w.cr += static_cast<ptrdiff_t>(y / 2) * view.chromaStride + x / 2;
  w.width = width;
  w.height = height;
  return w;
}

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
