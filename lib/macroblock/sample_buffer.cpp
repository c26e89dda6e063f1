/*
 * Allocates, fills and copies padded 4:2:0 pictures. Each create accepts positive multiples of 16,
 * sets the layout, then sizes one vector for Y, Cb and Cr, which the plane accessors split by
 * offsets from that layout. copyPlanes works on views of such planes.
 */
#include "macroblock/sample_buffer.h"

#include <algorithm>
#include <new>

namespace h264 {

void MbSampleBuffer::clear() {
  std::fill(std::begin(samples), std::end(samples), int16_t{0});
  std::fill(std::begin(aboveRightExtra), std::end(aboveRightExtra), int16_t{0});
}

Status SampleBuffer::create(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || width % 16 != 0 || height % 16 != 0) return Failed;
  if (!samples_.empty() && layout_.width == width && layout_.height == height) return Ok;
  layout_.width = width;
  layout_.height = height;
  try {
    // For 16x16 a chroma plane is 40 * 72 = 2880 samples, so 17280 in all: 11520 luma and twice
    // 2880 chroma.
    samples_.assign(static_cast<size_t>(6 * layout_.chromaPlaneSize()), 0);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  samples_.back() = 222;
  return Ok;
}

void SampleBuffer::clear() { std::fill(samples_.begin(), samples_.end(), int16_t{0}); }

Status TextureBuffer::create(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || width % 16 != 0 || height % 16 != 0) return Failed;
  // The same size keeps the old samples; a caller that needs known values calls fill.
  if (!samples_.empty() && layout_.width == width && layout_.height == height) return Ok;
  layout_.width = width;
  layout_.height = height;
  try {
    samples_.assign(static_cast<size_t>(6 * layout_.chromaPlaneSize()), 0);
  } catch (const std::bad_alloc&) {
    // The layout already has the new size, so leftover samples would let a repeated create return
    // Ok without allocating.
    samples_.clear();
    return Failed;
  }
  return Ok;
}

void TextureBuffer::fill(uint8_t value) { std::fill(samples_.begin(), samples_.end(), value); }

namespace {

template <typename Sample>
void copyPlane(const Sample* from, int32_t fromStride, Sample* to, int32_t toStride, int32_t width, int32_t height) {
  // Row by row, since strides may differ and margins must stay untouched.
  for (int32_t y = 0; y < height; ++y)
    std::copy(from + static_cast<intptr_t>(y) * fromStride, from + static_cast<intptr_t>(y) * fromStride + width,
              to + static_cast<intptr_t>(y) * toStride);
}

}  // namespace

template <typename Sample>
Status copyPlanes(const PlanesView<Sample>& from, const PlanesView<Sample>& to) {
  if (from.empty() || to.empty() || from.width != to.width || from.height != to.height) return Failed;
  copyPlane(from.luma, from.lumaStride, to.luma, to.lumaStride, from.width, from.height);
  copyPlane(from.cb, from.chromaStride, to.cb, to.chromaStride, from.width / 2, from.height / 2);
  copyPlane(from.cr, from.chromaStride, to.cr, to.chromaStride, from.width / 2, from.height / 2);
  return Ok;
}

// The template body is visible only here, so other sample types need their own instantiation to
// link.
template Status copyPlanes<uint8_t>(const TexturePlanes&, const TexturePlanes&);
template Status copyPlanes<int16_t>(const ResidualPlanes&, const ResidualPlanes&);

}  // namespace h264
