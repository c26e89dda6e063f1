#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

struct ScalingLists;

// Colour components of a macroblock, as QpSet and the scaling lists index them.
enum Component : int32_t { LumaComponent = 0, CbComponent = 1, CrComponent = 2 };

// The quantisation parameters of one macroblock: luma QP and the QPc of Cb and Cr
// (Table 8-15 applied to qp plus each component's own offset, clipped to 0..51).
struct QpSet {
  int32_t qp[3] = {0, 0, 0};
  int32_t div6[3] = {0, 0, 0};
  int32_t mod6[3] = {0, 0, 0};
};
QpSet makeQpSet(int32_t qp, int32_t cbQpIndexOffset, int32_t crQpIndexOffset);

// Scaling list indices: 0..5 the 4x4 lists (intra Y, Cb, Cr, inter Y, Cb, Cr), 6 and 7 the 8x8
// lists (intra Y, inter Y).
inline int32_t scalingList4x4Index(bool intra, int32_t component) { return (intra ? 0 : 3) + component; }
inline int32_t scalingList8x8Index(bool intra) { return intra ? 6 : 7; }

// LevelScale4x4 and LevelScale8x8 of 8.5.9 for the eight lists of a slice: weight times
// normAdjust, per qp % 6 and raster position inside the block (at most 255 x 58, so 16 bits
// hold them and the scaling multiplies 16 by 16 bits).
class LevelScaleTables {
 public:
  LevelScaleTables();  // flat lists
  void build(const ScalingLists& lists);
  // Builds from raw raster-order weights (16 per 4x4 list, 64 per 8x8 list).
  void build(const uint8_t (&weights4x4)[6][16], const uint8_t (&weights8x8)[2][64]);

  const int16_t* scale4x4(int32_t list, int32_t qpMod6) const { return scale4x4_[list][qpMod6]; }
  // list 6 or 7.
  const int16_t* scale8x8(int32_t list, int32_t qpMod6) const { return scale8x8_[list - 6][qpMod6]; }

 private:
  int16_t scale4x4_[6][6][16];
  int16_t scale8x8_[2][6][64];
};

// Scaling of transform coefficient levels (8.5.12.1, 8.5.13.1). Levels and results are in raster
// order inside the block; results are kept as 16-bit values, the range a conforming stream keeps
// to. For Intra16x16 and chroma blocks the caller replaces entry 0 by the output of the DC
// transform. Both return whether any entry after the first is not zero, so that a block with
// only a DC can take the short path.
bool dequantise4x4(const int16_t* levels, int16_t* out, const int16_t* levelScale, int32_t qpDiv6);
bool dequantise8x8(const int16_t* levels, int16_t* out, const int16_t* levelScale, int32_t qpDiv6);

// Intra16x16 luma DC (8.5.10): the inverse Hadamard of the 4x4 DC levels (raster, one per 4x4
// block in raster order), scaled with levelScale = LevelScale4x4(qp % 6, 0, 0).
void invertLumaDc(const int16_t* dcLevels, int16_t* dc, int32_t levelScale, int32_t qpDiv6);
// The same transform for DC values that already carry their scale (the accumulated
// coefficients of a refined picture): the inverse Hadamard, then (f + 2) >> 2, which is 8.5.10
// with a flat list.
void invertScaledLumaDc(const int16_t* dc, int16_t* out);
// Chroma DC of 4:2:0 (8.5.11.2): the 2x2 inverse of the four DC levels of one component
// (blocks top-left, top-right, bottom-left, bottom-right), levelScale of its QPc and list.
void invertChromaDc(const int16_t* dcLevels, int16_t* dc, int32_t levelScale, int32_t qpDiv6);

// The same transforms added into 8-bit samples, each clipped to 0..255: the plain kernels of
// kernel_table.h.
void inverse4x4AddPixels(uint8_t* samples, ptrdiff_t stride, const int16_t* block);
void inverse8x8AddPixels(uint8_t* samples, ptrdiff_t stride, const int16_t* block);
void dcOnly4x4AddPixels(uint8_t* samples, ptrdiff_t stride, int32_t dc);
void dcOnly8x8AddPixels(uint8_t* samples, ptrdiff_t stride, int32_t dc);

// Inverse transforms (8.5.12.2, 8.5.13.2) added into a block of 16-bit samples with the
// (x + 32) >> 6 rounding. With clipEnabled every written sample is clipped to 0..255; without,
// the residual sum is stored as it is.
class Transform {
 public:
  bool clipEnabled = true;

  void inverse4x4Add(int16_t* samples, int32_t stride, const int16_t* block) const;
  void inverse8x8Add(int16_t* samples, int32_t stride, const int16_t* block) const;
  // The same for a block whose only non-zero entry is its DC.
  void dcOnly4x4Add(int16_t* samples, int32_t stride, int32_t dc) const;
  void dcOnly8x8Add(int16_t* samples, int32_t stride, int32_t dc) const;

  // Levels of a base layer re-scaled to the enhancement QP for coefficient combination (AVC
  // rewrite): d = (level << (delta / 6)) x s[delta % 6] with s = 8, 9, 10, 11, 13, 14 and
  // delta = baseQp - enhancementQp, moved 4 away from zero and divided by 8. Failed for a base
  // QP below the enhancement QP, for which the combination is not defined.
  Status scaleBaseLevels(int16_t* out, const int16_t* baseLevels, int32_t enhancementQp, int32_t baseQp,
                         int32_t count) const;
};

}  // namespace h264
