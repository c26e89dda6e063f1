/*
 * Finds the rectangles of an enhancement macroblock that lie over intra macroblocks of the base
 * layer and copies up-sampled texture into them. The search checks the geometry, measures coverage
 * once across and once down, and tests each covered base macroblock for intra. The copy then
 * overwrites those rectangles in the prediction, so it has to follow motion compensation. No state
 * is kept between calls; the areas object carries the result from search to copy.
 */
#include "reconstruction/motion_intra_areas.h"

#include <algorithm>
#include <cstddef>

#include "macroblock/mb_data_control.h"
#include "macroblock/sample_buffer.h"

namespace h264 {

namespace {

// The base luma position of window sample u (the mapping of motion up-sampling).
int64_t basePosition(int64_t u, int64_t inSize, int64_t outSize, int64_t baseLimit) {
  const int64_t inside = std::clamp<int64_t>(u, 0, outSize - 1);
  return std::clamp<int64_t>((inSize * inside + outSize / 2) / outSize, 0, baseLimit - 1);
}

// One direction of the macroblock that starts at window sample start: the first covered base
// macroblock, whether a second one is covered, and the first sample of the macroblock over it
// (16 when there is none).
struct Coverage {
  int64_t first = 0;
  int32_t count = 1;
  int32_t split = 16;
};

Coverage coverage(int64_t start, int64_t inSize, int64_t outSize, int64_t baseLimit) {
  Coverage c;
  // With 320 base samples for 480 and start 16, sample 17 maps to 11 and sample 29 to 19, so base
  // macroblocks 0 and 1 are covered; sample 24 is the first to map to 16, giving split 8.
  c.first = basePosition(start + 1, inSize, outSize, baseLimit) / 16;
  if (basePosition(start + 13, inSize, outSize, baseLimit) / 16 == c.first) return c;
  c.count = 2;
  // The mapping never decreases with u and sample 13 is already known to lie beyond first, so the
  // loop finds a split.
  for (int32_t u = 2; u <= 13; ++u) {
    if (basePosition(start + u, inSize, outSize, baseLimit) / 16 > c.first) {
      c.split = u;
      break;
    }
  }
  return c;
}

bool progressive(const LayerFrameStructure& s) { return !s.field_pic_flag && !s.mbaffFrame; }

void overwriteArea(const BaseIntraAreas::Area& a, const uint8_t* from, int32_t fromStride, int16_t* to) {
  for (int32_t y = a.y0; y < a.y1; ++y)
    for (int32_t x = a.x0; x < a.x1; ++x) to[y * MbSampleBuffer::Stride + x] = from[y * fromStride + x];
}

}  // namespace

Status findBaseIntraAreas(const ResizeParameters& p, const MbDataControl& base, int32_t column, int32_t row,
                          BaseIntraAreas& areas, const char*& cause) {
  // Cleared before the checks, so a failure or an early Ok leaves a count of 0 and no areas of an
  // earlier macroblock.
  areas = BaseIntraAreas{};
  if (p.m_iInterlaceMode != 0 || !progressive(p.baseStructure) || !progressive(p.enhancementStructure) ||
      base.mbaffFrame()) {
    cause = BaseIntraAreaCause::kFieldGeometry;
    return Failed;
  }
  if (p.m_iOutWidth <= 0 || p.m_iOutHeight <= 0 || p.m_iInWidth <= 0 || p.m_iInHeight <= 0) {
    cause = BaseIntraAreaCause::kEmptyGeometry;
    return Failed;
  }
  const int64_t baseWidth = int64_t{16} * base.widthInMbs();
  const int64_t baseHeight = int64_t{16} * base.frameHeightInMbs();
  // The macroblock index below stays in range only if the data have exactly the size that coverage
  // clamps to.
  if (base.count() == 0 || baseWidth != p.m_iInWidth || baseHeight != p.m_iInHeight) {
    cause = BaseIntraAreaCause::kBaseSize;
    return Failed;
  }
  const int64_t x = int64_t{16} * column - p.m_iPosX;
  const int64_t y = int64_t{16} * row - p.m_iPosY;
  if (x < 0 || y < 0 || x + 16 > p.m_iOutWidth || y + 16 > p.m_iOutHeight) return Ok;
  const Coverage across = coverage(x, p.m_iInWidth, p.m_iOutWidth, baseWidth);
  const Coverage down = coverage(y, p.m_iInHeight, p.m_iOutHeight, baseHeight);
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t i = k & 1;
    const int32_t j = k >> 1;
    if (i >= across.count || j >= down.count) continue;
    const int64_t index = (down.first + j) * base.widthInMbs() + across.first + i;
    if (!base.mb(static_cast<uint32_t>(index)).isIntra()) continue;
    BaseIntraAreas::Area& a = areas.luma[areas.count++];
    // Split 8 across gives columns 0..7 and 8..15; a direction with one covered macroblock keeps
    // split 16 and spans all 16 samples.
    a.x0 = i == 0 ? 0 : across.split;
    a.x1 = i == 0 ? across.split : 16;
    a.y0 = j == 0 ? 0 : down.split;
    a.y1 = j == 0 ? down.split : 16;
  }
  return Ok;
}

void overwriteBaseIntraAreas(const BaseIntraAreas& areas, const TexturePlanes& texture, int32_t column, int32_t row,
                             MbSampleBuffer& prediction) {
  const ptrdiff_t lumaOffset = ptrdiff_t{16} * row * texture.lumaStride + ptrdiff_t{16} * column;
  const ptrdiff_t chromaOffset = ptrdiff_t{8} * row * texture.chromaStride + ptrdiff_t{8} * column;
  for (int32_t n = 0; n < areas.count; ++n) {
    const BaseIntraAreas::Area& a = areas.luma[n];
    // An odd split leaves no gap or overlap in chroma: split 7 ends the left area and starts the
    // right one at chroma column 4.
    const BaseIntraAreas::Area c = BaseIntraAreas::chroma(a);
    overwriteArea(a, texture.luma + lumaOffset, texture.lumaStride, prediction.luma());
    overwriteArea(c, texture.cb + chromaOffset, texture.chromaStride, prediction.cb());
    overwriteArea(c, texture.cr + chromaOffset, texture.chromaStride, prediction.cr());
  }
}

}  // namespace h264
