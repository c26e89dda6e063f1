#pragma once
#include <cstdint>
#include <vector>

#include "bitstream/status.h"
#include "macroblock/sample_planes.h"

namespace h264 {

// The 16-bit work area of one macroblock, 24 samples wide: luma 16x16 at row 1, column 4;
// Cb 8x8 at row 19, column 4; Cr 8x8 at row 19, column 16. The row above and the columns left
// of each block hold neighbour samples where an operation puts them.
struct MbSampleBuffer {
  static constexpr int Stride = 24;
  static constexpr int Rows = 27;
  int16_t samples[Rows * Stride];
  // Above-right luma samples x = 20..23 of the row above, beside row 0 (intra 8x8).
  int16_t aboveRightExtra[4];

  int16_t* luma() { return samples + 1 * Stride + 4; }
  int16_t* cb() { return samples + 19 * Stride + 4; }
  int16_t* cr() { return samples + 19 * Stride + 16; }
  const int16_t* luma() const { return samples + 1 * Stride + 4; }
  const int16_t* cb() const { return samples + 19 * Stride + 4; }
  const int16_t* cr() const { return samples + 19 * Stride + 16; }
  void clear();
};

// Geometry of a padded 4:2:0 picture: luma stride W + 64, H + 128 rows; chroma half of both.
struct BufferLayout {
  static constexpr int LumaMarginX = 32;
  static constexpr int LumaMarginY = 64;

  int32_t width = 0;   // luma samples, a positive multiple of 16
  int32_t height = 0;
  int32_t lumaStride() const { return width + 2 * LumaMarginX; }
  int32_t chromaStride() const { return lumaStride() / 2; }
  int32_t lumaRows() const { return height + 2 * LumaMarginY; }
  int32_t chromaRows() const { return lumaRows() / 2; }
  // Samples of one chroma plane; the luma plane takes four of these, the allocation six.
  int64_t chromaPlaneSize() const { return int64_t{chromaStride()} * chromaRows(); }
  int64_t lumaOrigin() const { return int64_t{LumaMarginY} * lumaStride() + LumaMarginX; }
  int64_t chromaOrigin() const { return int64_t{LumaMarginY / 2} * chromaStride() + LumaMarginX / 2; }
};

// One picture of 16-bit signed samples (Y, then Cb, then Cr in one allocation) with margins.
class SampleBuffer {
 public:
  // Allocates the picture (zeroed); a buffer that already has this size keeps its samples.
  Status create(int32_t width, int32_t height);
  const BufferLayout& layout() const { return layout_; }
  int16_t* luma() { return samples_.data() + layout_.lumaOrigin(); }
  int16_t* cb() { return samples_.data() + 4 * layout_.chromaPlaneSize() + layout_.chromaOrigin(); }
  int16_t* cr() { return samples_.data() + 5 * layout_.chromaPlaneSize() + layout_.chromaOrigin(); }
  // The frame view of the planes (empty before create).
  ResidualPlanes planes() {
    if (samples_.empty()) return {};
    return {luma(), cb(), cr(), layout_.lumaStride(), layout_.chromaStride(), layout_.width, layout_.height};
  }
  void clear();

 private:
  BufferLayout layout_;
  std::vector<int16_t> samples_;
};

// One picture of 8-bit samples with the same layout and margins: the textures that a layer keeps
// for the layer above (its intra reconstruction before the loop filter, the up-sampled base).
class TextureBuffer {
 public:
  Status create(int32_t width, int32_t height);
  const BufferLayout& layout() const { return layout_; }
  bool empty() const { return samples_.empty(); }
  TexturePlanes planes() {
    if (samples_.empty()) return {};
    uint8_t* base = samples_.data();
    return {base + layout_.lumaOrigin(), base + 4 * layout_.chromaPlaneSize() + layout_.chromaOrigin(),
            base + 5 * layout_.chromaPlaneSize() + layout_.chromaOrigin(), layout_.lumaStride(),
            layout_.chromaStride(), layout_.width, layout_.height};
  }
  void fill(uint8_t value);

 private:
  BufferLayout layout_;
  std::vector<uint8_t> samples_;
};

// Copies the visible samples of one view into another of the same size (Failed otherwise).
template <typename Sample>
Status copyPlanes(const PlanesView<Sample>& from, const PlanesView<Sample>& to);

}  // namespace h264
