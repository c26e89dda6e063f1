#pragma once
#include <cstddef>
#include <cstdint>

#include "macroblock/picture.h"
#include "macroblock/sample_buffer.h"

namespace h264 {

// The three planes of a 4:2:0 picture: luma and the two chroma planes (first sample of each)
// with their row strides in samples. Texture planes hold 8-bit samples, residual planes 16-bit
// signed values.
template <typename Sample>
struct Planes420 {
  Sample* luma = nullptr;
  Sample* cb = nullptr;
  Sample* cr = nullptr;
  int32_t lumaStride = 0;
  int32_t chromaStride = 0;

  Sample* plane(int component) const { return component == 0 ? luma : component == 1 ? cb : cr; }
  int32_t stride(int component) const { return component == 0 ? lumaStride : chromaStride; }
  operator Planes420<const Sample>() const { return {luma, cb, cr, lumaStride, chromaStride}; }
};

using TexturePlanes = Planes420<uint8_t>;
using ConstTexturePlanes = Planes420<const uint8_t>;
using ResidualPlanes = Planes420<int16_t>;
using ConstResidualPlanes = Planes420<const int16_t>;

// The planes moved to luma sample (x, y) (chroma to (x / 2, y / 2)).
template <typename Sample>
Planes420<Sample> atLumaPosition(const Planes420<Sample>& planes, int32_t x, int32_t y) {
  Planes420<Sample> p = planes;
  p.luma += static_cast<ptrdiff_t>(y) * planes.lumaStride + x;
  p.cb += static_cast<ptrdiff_t>(y / 2) * planes.chromaStride + x / 2;
  p.cr += static_cast<ptrdiff_t>(y / 2) * planes.chromaStride + x / 2;
  return p;
}

inline TexturePlanes texturePlanesOf(const Picture& picture) {
  return {picture.luma, picture.cb, picture.cr, picture.lumaStride, picture.chromaStride};
}
inline ResidualPlanes residualPlanesOf(SampleBuffer& buffer) {
  return {buffer.luma(), buffer.cb(), buffer.cr(), buffer.layout().lumaStride(), buffer.layout().chromaStride()};
}

}  // namespace h264
