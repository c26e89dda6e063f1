/*
 * Builds the inter prediction of one macroblock at a time from its reference pictures, either into
 * a 16-bit work buffer or straight into the 8-bit picture. The slice comes first: it fixes the
 * filters, the weighting mode and the implicit weight tables, which stay in members until the next
 * slice. For each macroblock the motion is derived, then the clamp range, origin and parity are
 * set, and only then may blocks be predicted, since address and weight lookups read those members.
 * The macroblock mode is split into rectangles; each one is located in its references,
 * interpolated per list, then copied, averaged or weighted. The kLayer template argument separates
 * scalable layers, with selectable filters and a recorded failure cause, from plain AVC
 * macroblocks.
 */
#include "reconstruction/motion_compensation.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "macroblock/picture.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/sample_buffer.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

// The value comes in as 64 bits so that a difference of two 32-bit picture order counts cannot
// overflow before it is limited; the bounds passed here all fit the 32-bit result.
inline int32_t clip3(int64_t low, int64_t high, int64_t v) {
  return static_cast<int32_t>(v < low ? low : v > high ? high : v);
}

// Vectors have 16-bit components, so a clamp bound outside that range could not take effect
// anyway; limiting the bounds keeps the narrowing in clampForFetch exact. In column 600 the lower
// bound -64 * 600 - 96 = -38496 becomes -32768.
inline int32_t saturate16(int64_t v) { return clip3(-32768, 32767, v); }

// Vertical offset of the chroma vector (eighth chroma samples) when a field predicts from a field
// of the other parity (Table 8-10): the chroma rows of a bottom field lie a quarter chroma row
// lower than those of a top field. Frames have none.
inline int32_t chromaFieldOffset(const MbAccess& access, const Picture& reference) {
  if (access.picStructure == FramePicture || reference.structure == FramePicture) return 0;
  // A bottom field predicting from a top field gets +2, a top field from a bottom field -2, and
  // equal parities cancel to 0.
  return 2 * ((access.picStructure == BottomField ? 1 : 0) - (reference.structure == BottomField ? 1 : 0));
}

// Rows of a field reference are clamped inside that field (8.4.2.2), which the margins of the
// frame buffer cannot give: near the field's top and bottom the rows a block reads are gathered
// into a small buffer, each the nearest row of the field. Returns the block's origin, in the
// buffer when gathered.
constexpr int32_t kGatherStride = 32;
// y is the block's row in the field and may lie outside it; above and left are the extra rows and
// columns the filter reads before the origin, while rows and columns count the whole window. The
// returned pointer equals origin exactly when nothing was gathered, which is how the caller knows
// which stride applies.
const uint8_t* fieldRows(const uint8_t* origin, int32_t stride, int32_t fieldHeight, ptrdiff_t y, int32_t above,
                         int32_t rows, int32_t left, int32_t columns, uint8_t* buffer) {
  if (y - above >= 0 && y - above + rows <= fieldHeight) return origin;
  // Undoing y rows gives the field's first row even when origin itself points above or below the
  // field. Only rows are clamped here; columns outside the picture still come from the side
  // margins.
  const uint8_t* rowZero = origin - y * stride - left;  // row 0 of the field at the first column read
  for (int32_t r = 0; r < rows; ++r) {
    // For a 4-row luma block at y = -1 with above = 2, the window starts at row -3, so the first
    // four of its nine rows are all copies of row 0.
    const ptrdiff_t source = std::clamp<ptrdiff_t>(y - above + r, 0, fieldHeight - 1);
    std::memcpy(buffer + r * kGatherStride, rowZero + source * stride, static_cast<size_t>(columns));
  }
  // Stepping past the leading rows and columns lets a kernel read at negative offsets from the
  // result, just as it would in the picture.
  return buffer + above * kGatherStride + left;
}

// Rows of an interpolated block (kInterpolationStride apart) into the picture.
void copyRows(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* from, int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y, dst += dstStride, from += kInterpolationStride)
    std::memcpy(dst, from, static_cast<size_t>(width));
}

// The four 4x4 blocks of each 8x8 block (raster indices).
constexpr int32_t kBlocksOf8x8[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};

// uniformMotion loads the sixteen vectors as eight 64-bit words, which needs vectors of exactly
// four bytes with no gaps between them.
static_assert(sizeof(Mv) == sizeof(uint32_t) && sizeof(MotionData::mv) == 64, "vectors compare as words");

// Every 4x4 block of both lists has the vector of block 0, and every 8x8 block the reference
// index of block 0.
bool uniformMotion(const MacroblockData& mb) {
  // Differences are gathered by OR with no early exit. A list that is not used is compared too; a
  // mismatch there only makes the caller split the macroblock, and the prediction stays the same.
  uint64_t differs = 0;
  for (int32_t list = 0; list < 2; ++list) {
    const MotionData& motion = *mb.motion[list];
    uint32_t first = 0;
    std::memcpy(&first, &motion.mv[0], sizeof(first));
    // Both halves hold the same vector, so one XOR tests two vectors and the byte order of the
    // machine does not matter.
    const uint64_t firstPair = uint64_t{first} | uint64_t{first} << 32;
    uint64_t words[8];  // two vectors a word
    std::memcpy(words, motion.mv, sizeof(words));
    for (uint64_t w : words) differs |= w ^ firstPair;
    for (int32_t k = 1; k < 4; ++k) differs |= static_cast<uint64_t>(motion.refIdx[k] != motion.refIdx[0]);
  }
  return differs == 0;
}

// Only vectors are compared. Reference indices are stored per 8x8 block, so this suffices only
// when both 4x4 blocks belong to the same 8x8 block, as they do for predictDirect8x8.
bool sameMotion(const MacroblockData& mb, int32_t first, int32_t block4x4) {
  return mb.motion[0]->mv[first] == mb.motion[0]->mv[block4x4] && mb.motion[1]->mv[first] == mb.motion[1]->mv[block4x4];
}

}  // namespace

// Has to run before any macroblock of the slice. The slice is kept by pointer and read again for
// weights and slice type, so it must outlive the prediction of its macroblocks.
void MotionCompensator::setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current) {
  slice_ = &slice;
  predictor_.setSlice(slice, lists, current);
  widthInMbs_ = current.width / 16;
  heightInMbs_ = current.height / 16;
  // Field macroblocks inside a frame exist only when the sequence allows them and the slice codes
  // a frame, not a single field.
  mbaff_ = slice.sps() != nullptr && slice.sps()->mb_adaptive_frame_field_flag && !slice.field_pic_flag;
  // One compensator serves every layer: each slice brings its own filters.
  if (slice.isScalable())
    setLayerFilters(slice);
  else
    setFilters(LumaFilter::SixTap, ChromaFilter::Bilinear, false);
  // Reset before the early return, so that a slice without a picture parameter set does not
  // inherit the weighting of the slice before it.
  weighting_ = Weighting::Plain;
  const PictureParameterSet* pps = slice.pps();
  if (pps == nullptr) return;
  if (slice.isP() && pps->weighted_pred_flag) {
    weighting_ = Weighting::Explicit;
  } else if (slice.isB() && pps->weighted_bipred_idc == 1) {
    weighting_ = Weighting::Explicit;
  } else if (slice.isB() && pps->weighted_bipred_idc == 2) {
    weighting_ = Weighting::Implicit;
    // The tables depend on the current picture order count and on this slice's lists, so they are
    // rebuilt for each slice that uses implicit weighting.
    setupImplicitWeights(lists, current);
    if (mbaff_) setupImplicitFieldWeights(lists, current);
  }
}

void MotionCompensator::setFilters(LumaFilter luma, ChromaFilter chroma, bool chromaRoundingBit) {
  lumaFilter_ = luma;
  chromaFilter_ = chroma;
  chromaRoundingBit_ = chromaRoundingBit;
}

void MotionCompensator::setLayerFilters(const SliceHeader& slice) {
  const SequenceParameterSet* sps = slice.sps();
  LumaFilter luma = LumaFilter::SixTap;
  ChromaFilter chroma = ChromaFilter::Bilinear;
  if (sps != nullptr) {
    // The four-tap luma filter wins when both luma flags are set; the chroma filter is chosen
    // independently of luma.
    if (sps->four_tap_motion_compensation_y)
      luma = LumaFilter::FourTap;
    else if (sps->rdco_motion_compensation_y)
      luma = LumaFilter::ReducedComplexity;
    if (sps->rdco_motion_compensation_c) chroma = ChromaFilter::ReducedComplexity;
  }
  // The chroma rounding bit follows the lowest bit of frame_num: odd frame numbers round with 1,
  // even ones with 0.
  setFilters(luma, chroma, (slice.frame_num & 1) != 0);
}

// Implicit weights from the distances in picture order: w1 = DistScaleFactor >> 2, w0 = 64 - w1,
// or 32 and 32 for equal distances, long-term references and out-of-range factors.
void MotionCompensator::setupImplicitWeights(const ReferenceLists& lists, const Picture& current) {
  // Longer lists are cut to the size of the weight table; pairs beyond it get no entry written.
  const int32_t count0 = std::min(lists.size[0], kMaxImplicitReferences);
  const int32_t count1 = std::min(lists.size[1], kMaxImplicitReferences);
  for (int32_t i = 0; i < count0; ++i) {
    for (int32_t j = 0; j < count1; ++j) {
      const Picture* picture0 = lists.entries[0][i];
      const Picture* picture1 = lists.entries[1][j];
      // The equal weight is stored first, so each continue below leaves a valid entry behind
      // instead of one from an earlier slice.
      implicitW1_[i][j] = 32;
      if (picture0 == nullptr || picture1 == nullptr || picture0->isLongTerm || picture1->isLongTerm) continue;
      const int64_t poc0 = picture0->poc;
      // td is the distance between the two references and tb the distance from the list 0
      // reference to the current picture, both limited to 8 signed bits.
      const int32_t td = clip3(-128, 127, int64_t{picture1->poc} - poc0);
      // Both references at the same picture order count would divide by zero two lines below.
      if (td == 0) continue;
      const int32_t tb = clip3(-128, 127, int64_t{current.poc} - poc0);
      // With the references at 0 and 8 and the current picture at 2: td = 8, tb = 2, tx = 16388 /
      // 8 = 2048, scale = 4128 >> 6 = 64. So w1 = 16 and w0 = 48, and the nearer reference counts
      // more.
      const int32_t tx = (16384 + std::abs(td / 2)) / td;
      const int32_t scale = clip3(-1024, 1023, (tb * tx + 32) >> 6);
      // The clipped scale can still give -256 to 255 after the shift. Keeping w1 within -64 to 128
      // keeps w0 = 64 - w1 in the same range.
      if ((scale >> 2) < -64 || (scale >> 2) > 128) continue;
      implicitW1_[i][j] = static_cast<int16_t>(scale >> 2);
    }
  }
}

// Field macroblocks weigh by the POCs of the fields: the current frame's field of their parity
// and the fields their field lists hold (8.4.2.3.1).
void MotionCompensator::setupImplicitFieldWeights(const ReferenceLists& lists, const Picture& current) {
  const int32_t count0 = std::min(lists.fieldSize[0], kMaxImplicitFieldReferences);
  const int32_t count1 = std::min(lists.fieldSize[1], kMaxImplicitFieldReferences);
  // Index 0 is the top field and 1 the bottom field, the same numbering as parity_, which later
  // selects the table.
  const Picture* fields[2] = {current.topField, current.bottomField};
  for (int32_t parity = 0; parity < 2; ++parity) {
    // Without a separate field picture the order count of the whole frame stands in.
    const int64_t poc = fields[parity] != nullptr ? fields[parity]->poc : current.poc;
    for (int32_t i = 0; i < count0; ++i) {
      for (int32_t j = 0; j < count1; ++j) {
        // The lists differ by parity, so the same index pair can name other fields, and have
        // another weight, in a top than in a bottom field macroblock.
        const Picture* picture0 = lists.fieldEntries[parity][0][i];
        const Picture* picture1 = lists.fieldEntries[parity][1][j];
        implicitFieldW1_[parity][i][j] = 32;
        if (picture0 == nullptr || picture1 == nullptr || picture0->isLongTerm || picture1->isLongTerm) continue;
        const int64_t poc0 = picture0->poc;
        const int32_t td = clip3(-128, 127, int64_t{picture1->poc} - poc0);
        if (td == 0) continue;
        const int32_t tb = clip3(-128, 127, poc - poc0);
        const int32_t tx = (16384 + std::abs(td / 2)) / td;
        const int32_t scale = clip3(-1024, 1023, (tb * tx + 32) >> 6);
        if ((scale >> 2) < -64 || (scale >> 2) > 128) continue;
        implicitFieldW1_[parity][i][j] = static_cast<int16_t>(scale >> 2);
      }
    }
  }
}

// Explicit weights of one component (0 luma, 1 Cb, 2 Cr) for the lists in use (stored reference
// indices, 0 for a list not used). Entries without their flag weigh 2^logWD with offset 0.
SampleWeights MotionCompensator::explicitWeights(int32_t component, int32_t refIdx0, int32_t refIdx1) const {
  const int32_t logWD =
      static_cast<int32_t>(component == 0 ? slice_->luma_log_weight_denom : slice_->chroma_log_weight_denom);
  // 2^logWD is a weight of one in this fixed-point scale, so a list without flags contributes its
  // samples unchanged.
  int32_t weight[2] = {1 << logWD, 1 << logWD};
  int32_t offset[2] = {0, 0};
  const int32_t refIdx[2] = {refIdx0, refIdx1};
  for (int32_t list = 0; list < 2; ++list) {
    // A field macroblock's indices count fields: two per entry of the weight table.
    const int32_t entry = (refIdx[list] - 1) >> (fieldMb_ ? 1 : 0);
    // An unused list has index 0, which gives entry -1 with or without the shift and keeps the
    // default weight. In a field macroblock indices 1 and 2 share entry 0, and 3 and 4 share entry
    // 1.
    if (entry < 0 || entry >= static_cast<int32_t>(SliceHeader::WeightEntries)) continue;
    const PredictionWeight& w = slice_->weights[list][entry];
    if (component == 0 && w.luma_weight_flag) {
      weight[list] = w.luma_weight;
      offset[list] = w.luma_offset;
    } else if (component > 0 && w.chroma_weight_flag) {
      weight[list] = w.chroma_weight[component - 1];
      offset[list] = w.chroma_offset[component - 1];
    }
  }
  SampleWeights result;
  result.logWD = logWD;
  // With both lists in use the two offsets merge into one, rounded up on a half: 3 and 4 give (3 +
  // 4 + 1) >> 1 = 4.
  if (refIdx0 >= 1 && refIdx1 >= 1) {
    result.w0 = weight[0];
    result.w1 = weight[1];
    result.offset = (offset[0] + offset[1] + 1) >> 1;
  } else {
    // With a single list its weight goes into w0 whichever list it is; w1 is not set and must not
    // be read for such a block.
    const int32_t list = refIdx0 >= 1 ? 0 : 1;
    result.w0 = weight[list];
    result.offset = offset[list];
  }
  return result;
}

// Bit 0 says that a used list has luma weights, bit 1 that it has chroma weights. Asking once per
// block lets componentWeights skip the table for components without any. Entries are found exactly
// as in explicitWeights, and the two must stay in step.
uint32_t MotionCompensator::explicitWeightFlags(int32_t refIdx0, int32_t refIdx1) const {
  uint32_t flags = 0;
  const int32_t refIdx[2] = {refIdx0, refIdx1};
  for (int32_t list = 0; list < 2; ++list) {
    const int32_t entry = (refIdx[list] - 1) >> (fieldMb_ ? 1 : 0);
    if (entry < 0 || entry >= static_cast<int32_t>(SliceHeader::WeightEntries)) continue;
    const PredictionWeight& w = slice_->weights[list][entry];
    flags |= (w.luma_weight_flag ? 1u : 0u) | (w.chroma_weight_flag ? 2u : 0u);
  }
  return flags;
}

// Vectors are clamped so that every fetch stays within the replicated margins of the reference
// (32 luma columns, 64 rows); beyond the picture the margins give what an unrestricted vector would.
// A field macroblock of an MBAFF frame counts rows in its field: its pair's row, half the height.
inline void MotionCompensator::setClampRange(const MbAccess& access) {
  // The members set here are shared state for all blocks of the macroblock: clampForFetch,
  // locateSources, componentWeights and prefetchAhead read them, so this must run before each
  // macroblock's first prediction.
  fieldMb_ = access.mbaff && access.current->fieldFlag;
  // The top macroblock of a field pair holds the top field. The value matters only while fieldMb_
  // is set.
  parity_ = access.isTopMb ? 0 : 1;
  const int64_t column = access.column;
  const int64_t row = fieldMb_ ? access.row >> 1 : access.row;
  const int64_t height = fieldMb_ ? heightInMbs_ / 2 : heightInMbs_;
  lumaX_ = 16 * access.column;
  lumaY_ = static_cast<int32_t>(16 * row);
  // Bounds are in quarter samples. In column 0 the minimum of -96 moves a block 24 samples left; a
  // 16-wide block then covers -24 to -9, and with the filter's reach -26 to -6: inside the margin
  // and wholly outside the picture, where each row is constant.
  mvMinX_ = saturate16(-64 * column - 96);
  // At this bound a 16-wide block starts 8 samples past the right edge and the filter reads up to
  // 26 past it, again within the 32-column margin.
  mvMaxX_ = saturate16(64 * (widthInMbs_ - column) + 32);
  mvMinY_ = saturate16(-64 * row - 96);
  mvMaxY_ = saturate16(64 * (height - row) + 32);
}

Mv MotionCompensator::clampForFetch(Mv mv) const {
  return Mv{static_cast<int16_t>(std::clamp<int32_t>(mv.x, mvMinX_, mvMaxX_)),
            static_cast<int16_t>(std::clamp<int32_t>(mv.y, mvMinY_, mvMaxY_))};
}

// Works out, for each list in use, the addresses, strides and fractional positions of one block
// without interpolating anything. It fails when an index names no picture or when neither list is
// used, so the callers have written nothing to their target at that point.
template <bool kLayer>
Status MotionCompensator::locateSources(const MbAccess& access, int32_t x, int32_t y, int32_t size,
                                        BlockSources& sources) {
  const MacroblockData& mb = *access.current;
  // Raster indices inside the macroblock: x = 8, y = 4 gives 4x4 block 6 and 8x8 block 1. Only the
  // motion of the block's top left corner is read, so the caller must pass rectangles whose motion
  // is uniform.
  const int32_t block4x4 = (y >> 2) * 4 + (x >> 2);
  const int32_t block8x8 = (y >> 3) * 2 + (x >> 3);
  const int32_t width = predictionBlockWidth(size);
  const int32_t height = predictionBlockHeight(size);
  for (int32_t list = 0; list < 2; ++list) {
    sources.refIdx[list] = 0;
    const MotionData& motion = *mb.motion[list];
    const int32_t r = motion.refIdx[block8x8];
    // Stored indices start at 1; anything lower means that the list is not used.
    if (r < 1) continue;
    const Picture* reference = predictor_.referencePicture(access, list, r);
    if (reference == nullptr || (kLayer && r > MotionPredictor::kMaxLayerReferences)) {
      if constexpr (kLayer) failureCause_ = MotionPredictor::kNoReferencePicture;
      return Failed;
    }
    sources.refIdx[list] = r;
    BlockSource& source = sources.list[list];
    // The fractions below are taken from the clamped vector too, so the integer and fractional
    // parts always belong together.
    const Mv mv = clampForFetch(motion.mv[block4x4]);
    // The arithmetic shift rounds down, which matches the masked fraction: -5 gives -2 whole
    // samples and a fraction of 3 quarters, that is -1.25.
    const ptrdiff_t lumaX = lumaX_ + x + (mv.x >> 2);
    const ptrdiff_t lumaY = lumaY_ + y + (mv.y >> 2);
    const int32_t chromaMvY = mv.y + chromaFieldOffset(access, *reference);
    // The reduced-complexity chroma rounds the eighth-sample vector to quarters, the integer
    // part with it (a position rounded up to the next sample moves there).
    const int32_t chromaRound = kLayer && chromaFilter_ == ChromaFilter::ReducedComplexity && chromaRoundingBit_;
    // Chroma has half the resolution, so a quarter luma sample is an eighth chroma sample: the
    // same vector is shifted by 3 instead of 2.
    const ptrdiff_t chromaX = (lumaX_ + x) / 2 + ((mv.x + chromaRound) >> 3);
    const ptrdiff_t chromaY = (lumaY_ + y) / 2 + ((chromaMvY + chromaRound) >> 3);
    const ptrdiff_t chromaOffset = chromaY * reference->chromaStride + chromaX;
    source.luma = reference->luma + lumaY * reference->lumaStride + lumaX;
    source.cb = reference->cb + chromaOffset;
    source.cr = reference->cr + chromaOffset;
    source.lumaStride = reference->lumaStride;
    source.chromaStride = reference->chromaStride;
    // Only field references need their rows checked; a frame reference relies on the clamped
    // vector and the margins.
    if (reference->structure != FramePicture) {
      // The six-tap filter reads two samples before the block and three after it in both
      // directions, hence 5 extra rows and columns with 2 of them leading.
      const uint8_t* l = fieldRows(source.luma, source.lumaStride, reference->height, lumaY, 2, height + 5, 2,
                                   width + 5, source.gathered[0]);
      const int32_t chromaHeight = reference->height / 2;
      // Bilinear chroma needs one more row and column after the block and none before it.
      const uint8_t* b = fieldRows(source.cb, source.chromaStride, chromaHeight, chromaY, 0, height / 2 + 1, 0,
                                   width / 2 + 1, source.gathered[1]);
      const uint8_t* c = fieldRows(source.cr, source.chromaStride, chromaHeight, chromaY, 0, height / 2 + 1, 0,
                                   width / 2 + 1, source.gathered[2]);
      // The stride changes only for planes that were really gathered. Cb and Cr have the same rows
      // and window, so the test on Cb answers for both.
      if (l != source.luma) source.lumaStride = kGatherStride;
      if (b != source.cb) source.chromaStride = kGatherStride;
      // These pointers may now lead into source.gathered, so they are good only as long as the
      // caller keeps its BlockSources.
      source.luma = l;
      source.cb = b;
      source.cr = c;
    }
    // The sixteen luma kernels are ordered by vertical, then horizontal quarter: the vector (6, 9)
    // has fractions 2 and 1 and takes kernel 1 * 4 + 2 = 6.
    source.lumaPosition = (mv.y & 3) * 4 + (mv.x & 3);
    source.xFrac = mv.x & 7;
    source.yFrac = chromaMvY & 7;
    if (kLayer && chromaFilter_ == ChromaFilter::ReducedComplexity) {
      // Quarter positions, 0 to 3, replace the eighths. With the rounding bit set, mv.x = 7
      // becomes 8: the fraction is 0 and the integer part above has moved on by one sample.
      source.xFrac = ((mv.x + chromaRound) >> 1) & 3;
      source.yFrac = ((chromaMvY + chromaRound) >> 1) & 3;
    }
  }
  // A block without any reference cannot be predicted; callers may therefore assume that at least
  // one list is in use.
  if (sources.refIdx[0] == 0 && sources.refIdx[1] == 0) {
    if constexpr (kLayer) failureCause_ = MotionPredictor::kNoReferencePicture;
    return Failed;
  }
  return Ok;
}

// The weights of one component (0 luma, 1 Cb, 2 Cr) for the two indices; false when they
// reproduce the plain copy or average.
bool MotionCompensator::componentWeights(int32_t component, const int32_t (&refIdx)[2], uint32_t weightFlags,
                                         SampleWeights& weights) const {
  const bool pair = refIdx[0] != 0 && refIdx[1] != 0;
  // Cb and Cr share bit 1 of the flags. Even with a flag set, the weights may turn out to be a
  // plain copy, which the test below finds.
  if (weighting_ == Weighting::Explicit && ((weightFlags >> (component == 0 ? 0 : 1)) & 1) != 0) {
    weights = explicitWeights(component, refIdx[0], refIdx[1]);
    const int32_t unit = 1 << weights.logWD;
    return weights.w0 != unit || (pair && weights.w1 != unit) || weights.offset != 0;
  }
  // Implicit weights exist only for two references; a block of one list falls through to the plain
  // copy.
  if (weighting_ == Weighting::Implicit && pair) {
    // The weights add up to 64, and logWD = 5 makes the pair formula shift by 6. At 32 each, (32a
    // + 32b + 32) >> 6 equals the plain average (a + b + 1) >> 1, hence the test for 32.
    weights.logWD = 5;
    weights.w1 = fieldMb_ ? implicitFieldWeight1(parity_, refIdx[0], refIdx[1]) : implicitWeight1(refIdx[0], refIdx[1]);
    weights.w0 = 64 - weights.w1;
    return weights.w1 != 32;
  }
  return false;
}

// Predicts one rectangle into the work buffer: each used list is interpolated into its own 8-bit
// block, then one or both blocks are combined per component. x and y are luma offsets inside the
// macroblock.
template <bool kLayer>
Status MotionCompensator::predictBlock(const MbAccess& access, int32_t x, int32_t y, int32_t size,
                                       MbSampleBuffer& prediction) {
  const int32_t width = predictionBlockWidth(size);
  const int32_t height = predictionBlockHeight(size);
  alignas(16) uint8_t luma[2][16 * kInterpolationStride];
  alignas(16) uint8_t cb[2][8 * kInterpolationStride];
  alignas(16) uint8_t cr[2][8 * kInterpolationStride];
  BlockSources sources;
  H264_RETURN_ON_ERROR(locateSources<kLayer>(access, x, y, size, sources));
  const int32_t(&refIdx)[2] = sources.refIdx;
  for (int32_t list = 0; list < 2; ++list) {
    if (refIdx[list] == 0) continue;
    const BlockSource& source = sources.list[list];
    if constexpr (kLayer) {
      // layerLuma_ is chosen by startLayerPrediction, which has to run first for the macroblock.
      layerLuma_[size][source.lumaPosition](source.luma, source.lumaStride, luma[list]);
      const ChromaInterpolation chroma = chromaFilter_ == ChromaFilter::ReducedComplexity
                                             ? kReducedComplexityChromaKernels[size]
                                             : kInterpolationKernels.chroma[size];
      chroma(source.cb, source.chromaStride, cb[list], source.xFrac, source.yFrac);
      chroma(source.cr, source.chromaStride, cr[list], source.xFrac, source.yFrac);
    } else {
      kInterpolationKernels.luma[size][source.lumaPosition](source.luma, source.lumaStride, luma[list]);
      const ChromaInterpolation chroma = kInterpolationKernels.chroma[size];
      chroma(source.cb, source.chromaStride, cb[list], source.xFrac, source.yFrac);
      chroma(source.cr, source.chromaStride, cr[list], source.xFrac, source.yFrac);
    }
  }

  constexpr int32_t stride = MbSampleBuffer::Stride;
  // The three components of the work buffer share one stride; chroma offsets are half the luma
  // ones.
  int16_t* dst[3] = {prediction.luma() + y * stride + x, prediction.cb() + (y / 2) * stride + x / 2,
                     prediction.cr() + (y / 2) * stride + x / 2};
  const uint8_t* p0[3] = {luma[0], cb[0], cr[0]};
  const uint8_t* p1[3] = {luma[1], cb[1], cr[1]};
  // Weights that reproduce the plain copy or average take the plain routines.
  const bool pair = refIdx[0] != 0 && refIdx[1] != 0;
  const uint32_t weightFlags = weighting_ == Weighting::Explicit ? explicitWeightFlags(refIdx[0], refIdx[1]) : 0;
  for (int32_t c = 0; c < 3; ++c) {
    const int32_t w = c == 0 ? width : width / 2;
    const int32_t h = c == 0 ? height : height / 2;
    SampleWeights weights;
    // Decided per component, so weighted luma can go together with plain chroma in the same block.
    const bool weighted = componentWeights(c, refIdx, weightFlags, weights);
    if (pair) {
      if (weighted)
        predictWeightedPair(p0[c], p1[c], weights, dst[c], stride, w, h);
      else
        predictAverage(p0[c], p1[c], dst[c], stride, w, h);
    } else {
      // Only the block of the used list was filled; the other one holds indeterminate bytes.
      const uint8_t* p = refIdx[0] != 0 ? p0[c] : p1[c];
      if (weighted)
        predictWeighted(p, weights, dst[c], stride, w, h);
      else
        predictPlain(p, dst[c], stride, w, h);
    }
  }
  return Ok;
}

// The same straight into the 8-bit picture: a block of one list without weights is interpolated
// in place, the others through interpolated blocks of both lists.
template <bool kLayer>
Status MotionCompensator::predictBlock(const MbAccess& access, int32_t x, int32_t y, int32_t size,
                                       PictureTarget& target) {
  static_assert(!kLayer, "scalable layers predict into the work buffer");
  BlockSources sources;
  H264_RETURN_ON_ERROR(locateSources<false>(access, x, y, size, sources));
  const int32_t(&refIdx)[2] = sources.refIdx;
  const KernelTable& k = *target.kernels;
  // The target's pointers are the macroblock's origin in the picture, so the block's offsets are
  // added to them with the picture's own strides.
  uint8_t* const dst[3] = {target.luma + y * target.lumaStride + x, target.cb + (y / 2) * target.chromaStride + x / 2,
                           target.cr + (y / 2) * target.chromaStride + x / 2};
  const bool pair = refIdx[0] != 0 && refIdx[1] != 0;
  const uint32_t weightFlags = weighting_ == Weighting::Explicit ? explicitWeightFlags(refIdx[0], refIdx[1]) : 0;
  SampleWeights weights[3];
  bool anyWeighted = false;
  bool weighted[3] = {false, false, false};
  if (weighting_ != Weighting::Plain) {
    for (int32_t c = 0; c < 3; ++c) {
      weighted[c] = componentWeights(c, refIdx, weightFlags, weights[c]);
      anyWeighted = anyWeighted || weighted[c];
    }
  }
  // The common case skips the intermediate blocks. One weighted component is enough to send all
  // three through them, because chroma is interpolated by a single call for Cb and Cr.
  if (!pair && !anyWeighted) {
    const BlockSource& source = sources.list[refIdx[0] != 0 ? 0 : 1];
    k.luma[size][source.lumaPosition](dst[0], target.lumaStride, source.luma, source.lumaStride);
    k.chroma[size](dst[1], dst[2], target.chromaStride, source.cb, source.cr, source.chromaStride, source.xFrac,
                   source.yFrac);
    return Ok;
  }
  alignas(16) uint8_t luma[2][16 * kInterpolationStride];
  alignas(16) uint8_t cb[2][8 * kInterpolationStride];
  alignas(16) uint8_t cr[2][8 * kInterpolationStride];
  for (int32_t list = 0; list < 2; ++list) {
    if (refIdx[list] == 0) continue;
    const BlockSource& source = sources.list[list];
    k.luma[size][source.lumaPosition](luma[list], kInterpolationStride, source.luma, source.lumaStride);
    k.chroma[size](cb[list], cr[list], kInterpolationStride, source.cb, source.cr, source.chromaStride, source.xFrac,
                   source.yFrac);
  }
  const int32_t width = predictionBlockWidth(size);
  const int32_t height = predictionBlockHeight(size);
  const uint8_t* p0[3] = {luma[0], cb[0], cr[0]};
  const uint8_t* p1[3] = {luma[1], cb[1], cr[1]};
  for (int32_t c = 0; c < 3; ++c) {
    // These kernels are selected by a width index and take only the height as an argument, unlike
    // the work buffer routines, which take both.
    const int32_t w = widthIndexOf(c == 0 ? width : width / 2);
    const int32_t h = c == 0 ? height : height / 2;
    const ptrdiff_t stride = c == 0 ? target.lumaStride : target.chromaStride;
    if (pair) {
      if (weighted[c])
        k.weightedPair[w](dst[c], stride, p0[c], p1[c], weights[c], h);
      else
        k.average[w](dst[c], stride, p0[c], p1[c], h);
    } else {
      // A component without weights gets here when another component of the same block is
      // weighted; its samples are then simply copied.
      const uint8_t* p = refIdx[0] != 0 ? p0[c] : p1[c];
      if (weighted[c])
        k.weighted[w](dst[c], stride, p, weights[c], h);
      else
        copyRows(dst[c], stride, p, c == 0 ? width : width / 2, h);
    }
  }
  return Ok;
}

// A direct 8x8 block whose four 4x4 blocks move alike is predicted as one block.
template <bool kLayer, typename Target>
Status MotionCompensator::predictDirect8x8(const MbAccess& access, int32_t block8x8, Target& prediction) {
  const MacroblockData& mb = *access.current;
  const int32_t* blocks = kBlocksOf8x8[block8x8];
  const int32_t x = (block8x8 & 1) * 8;
  const int32_t y = (block8x8 >> 1) * 8;
  // Comparing vectors is enough, as the four blocks share the reference indices of their 8x8
  // block. One 8x8 call also filters fewer surplus rows and columns than four 4x4 calls.
  if (sameMotion(mb, blocks[0], blocks[1]) && sameMotion(mb, blocks[0], blocks[2]) &&
      sameMotion(mb, blocks[0], blocks[3]))
    return predictBlock<kLayer>(access, x, y, Block8x8Size, prediction);
  for (int32_t i = 0; i < 4; ++i)
    H264_RETURN_ON_ERROR(predictBlock<kLayer>(access, x + 4 * (i & 1), y + 4 * (i >> 1), Block4x4Size, prediction));
  return Ok;
}

template <bool kLayer, typename Target>
Status MotionCompensator::predictSkipB(const MbAccess& access, Target& prediction) {
  // A skipped B macroblock can carry different motion in each 4x4 block, so the single 16x16
  // prediction is allowed only after all of it has been compared.
  if (uniformMotion(*access.current)) return predictBlock<kLayer>(access, 0, 0, Block16x16Size, prediction);
  for (int32_t k = 0; k < 4; ++k) H264_RETURN_ON_ERROR(predictDirect8x8<kLayer>(access, k, prediction));
  return Ok;
}

// Splits an 8x8 block by its sub-macroblock mode. Each part is predicted with the vector stored at
// its own top left 4x4 block: the second 8x4 half starts at y + 4, the second 4x8 half at x + 4.
template <bool kLayer, typename Target>
Status MotionCompensator::predictSubMacroblock(const MbAccess& access, int32_t block8x8, Target& prediction) {
  const int32_t x = (block8x8 & 1) * 8;
  const int32_t y = (block8x8 >> 1) * 8;
  switch (access.current->blockModes[block8x8]) {
    case Direct:
      return predictDirect8x8<kLayer>(access, block8x8, prediction);
    case Block8x8:
      return predictBlock<kLayer>(access, x, y, Block8x8Size, prediction);
    case Block8x4:
      H264_RETURN_ON_ERROR(predictBlock<kLayer>(access, x, y, Block8x4Size, prediction));
      return predictBlock<kLayer>(access, x, y + 4, Block8x4Size, prediction);
    case Block4x8:
      H264_RETURN_ON_ERROR(predictBlock<kLayer>(access, x, y, Block4x8Size, prediction));
      return predictBlock<kLayer>(access, x + 4, y, Block4x8Size, prediction);
    case Block4x4:
      for (int32_t i = 0; i < 4; ++i)
        H264_RETURN_ON_ERROR(
            predictBlock<kLayer>(access, x + 4 * (i & 1), y + 4 * (i >> 1), Block4x4Size, prediction));
      return Ok;
    default:
      // Only the layer path reports a cause; a base macroblock just fails.
      if constexpr (kLayer) failureCause_ = kCaseNotDefined;
      return Failed;
  }
}

Status MotionCompensator::compensateBaseMb(MbAccess& access, MbSampleBuffer& prediction, bool computeMotion) {
  if (slice_ == nullptr || access.current == nullptr) return Failed;
  MacroblockData& mb = *access.current;
  if (!mb.isInter()) return Failed;
  // The filters of scalable layers, the smoothed reference and the unclipped prediction of
  // refinement never serve AVC macroblocks.
  if (lumaFilter_ != LumaFilter::SixTap || chromaFilter_ != ChromaFilter::Bilinear || !clipEnabled_ ||
      mb.smoothedRefFlag)
    return layerOnlyPrediction();
  // With computeMotion false the macroblock must already hold its motion, for example from
  // deriveMotionBase.
  if (computeMotion) H264_RETURN_ON_ERROR(predictor_.deriveMotion(access));
  // Needs the macroblock's fieldFlag and must come before the prediction, which uses the origin
  // and bounds it sets.
  setClampRange(access);
  return predictBaseMb(access, prediction);
}

Status MotionCompensator::compensateBaseMb(MbAccess& access, PictureTarget& target) {
  if (slice_ == nullptr || access.current == nullptr || target.kernels == nullptr) return Failed;
  MacroblockData& mb = *access.current;
  if (!mb.isInter()) return Failed;
  if (lumaFilter_ != LumaFilter::SixTap || chromaFilter_ != ChromaFilter::Bilinear || !clipEnabled_ ||
      mb.smoothedRefFlag)
    return layerOnlyPrediction();
  // Unlike the work buffer variant, this one derives the motion on each call.
  H264_RETURN_ON_ERROR(predictor_.deriveMotion(access));
  setClampRange(access);
  // Must follow the motion and the clamp range, as it uses both. List 0 is fetched before the
  // prediction and list 1 after it, which spreads the memory requests.
  prefetchAhead(access, 0);
  const Status status = predictBaseMb(access, target);
  prefetchAhead(access, 1);
  return status;
}

// The reference samples that the macroblocks a few places to the right will likely read, by the
// vector of this one's first block, asked of the memory ahead of time: a quarter of the luma rows
// and one chroma row per macroblock, so that a run of macroblocks covers them all. Only a hint:
// nothing is read.
void MotionCompensator::prefetchAhead(const MbAccess& access, int32_t list) {
  const MotionData& motion = *access.current->motion[list];
  const Picture* reference = motion.refPic[0];
  // A macroblock without a reference in this list offers no guess, so nothing is requested.
  if (motion.refIdx[0] < 1 || reference == nullptr) return;
  const Mv mv = clampForFetch(motion.mv[0]);
  // 64 samples are four macroblocks ahead and 8 more reach the middle of that one. Near the right
  // edge this runs past the row, which needs no check because a prefetch does not fault.
  const ptrdiff_t x = lumaX_ + (mv.x >> 2) + 8 + 64;
  // Columns 0 to 3 ask for luma rows 0-3, 4-7, 8-11 and 12-15, then the pattern repeats.
  const ptrdiff_t y = lumaY_ + (mv.y >> 2) + (access.column & 3) * 4;
  const uint8_t* luma = reference->luma + y * reference->lumaStride + x;
  for (int32_t row = 0; row < 4; ++row) __builtin_prefetch(luma + row * reference->lumaStride);
  const ptrdiff_t chroma = (y / 2 + (access.column & 4)) * reference->chromaStride + x / 2;
  __builtin_prefetch(reference->cb + chroma);
  __builtin_prefetch(reference->cr + chroma);
}

// Maps the macroblock mode to rectangles for either target. It expects the motion and the clamp
// range to be in place and stops at the first rectangle that fails, which may leave the earlier
// ones already written.
template <typename Target>
Status MotionCompensator::predictBaseMb(MbAccess& access, Target& prediction) {
  MacroblockData& mb = *access.current;
  switch (mb.mbMode) {
    case Skip:
      // A skipped P macroblock has one vector for its whole area, while in a B slice the motion
      // may vary inside it.
      return slice_->isB() ? predictSkipB<false>(access, prediction)
                           : predictBlock<false>(access, 0, 0, Block16x16Size, prediction);
    case Inter16x16:
      return predictBlock<false>(access, 0, 0, Block16x16Size, prediction);
    case Inter16x8:
      H264_RETURN_ON_ERROR(predictBlock<false>(access, 0, 0, Block16x8Size, prediction));
      return predictBlock<false>(access, 0, 8, Block16x8Size, prediction);
    case Inter8x16:
      H264_RETURN_ON_ERROR(predictBlock<false>(access, 0, 0, Block8x16Size, prediction));
      return predictBlock<false>(access, 8, 0, Block8x16Size, prediction);
    case Inter8x8:
    case Inter8x8Ref0:
      for (int32_t k = 0; k < 4; ++k) H264_RETURN_ON_ERROR(predictSubMacroblock<false>(access, k, prediction));
      return Ok;
    default:
      return Failed;
  }
}

// Derives the motion without predicting, so that compensateBaseMb can be called later with
// computeMotion false.
Status MotionCompensator::deriveMotionBase(MbAccess& access) {
  if (slice_ == nullptr || access.current == nullptr) return Failed;
  return predictor_.deriveMotion(access);
}

namespace {

// The inheritance of a base-mode macroblock: everything that describes its motion. The
// macroblock keeps its own sliceId and its baseModeFlag (the base layer's motion comes with
// that flag cleared).
void inheritMotion(const MacroblockData& base, MacroblockData& mb) {
  mb.mbMode = base.mbMode;
  std::copy(std::begin(base.blockModes), std::end(base.blockModes), mb.blockModes);
  mb.listUsage = base.listUsage;
  // The clamp range and the weight lookup depend on this flag, so it has to travel with the
  // vectors it was coded for.
  mb.fieldFlag = base.fieldFlag;
  for (int32_t list = 0; list < 2; ++list) {
    *mb.motion[list] = *base.motion[list];
    *mb.mvd[list] = *base.mvd[list];
  }
}

}  // namespace

Status MotionCompensator::deriveMotion(MbAccess& access, const MbAccess* baseAccess) {
  // Cleared so that a cause left by an earlier macroblock is not taken for this one's. The check
  // below fails with no cause set.
  failureCause_ = nullptr;
  if (slice_ == nullptr || access.current == nullptr) return Failed;
  MacroblockData& mb = *access.current;
  const MacroblockData* base = baseAccess != nullptr ? baseAccess->current : nullptr;
  if (mb.baseModeFlag) {
    if (base == nullptr) return fail(MotionPredictor::kNoBaseMotion);
    // An intra base block has no motion to pass on: the mode becomes IntraBase and the result is
    // Ok, so the caller must look at mbMode before it predicts.
    if (base->isIntra()) {
      mb.mbMode = IntraBase;
      return Ok;
    }
    inheritMotion(*base, mb);
    // Tested again after copying, because mbMode is now the one of the base macroblock.
    if (!mb.isInter()) return fail(kCaseNotDefined);
    return predictor_.resolveLayerReferences(access, failureCause_);
  }
  if (!mb.isInter()) return fail(kCaseNotDefined);
  // The base may be null here; it is required only for base-mode macroblocks.
  return predictor_.deriveLayerMotion(access, base, failureCause_);
}

// Common start of both layer entry points: checks the macroblock, picks the luma kernels and sets
// the clamp range. No layer block may be predicted before it, as layerLuma_ and the origin would
// be those of another macroblock.
Status MotionCompensator::startLayerPrediction(const MbAccess& access, bool smoothed) {
  failureCause_ = nullptr;
  if (slice_ == nullptr || access.current == nullptr) return Failed;
  if (!access.current->isInter()) return fail(kCaseNotDefined);
  if (!clipEnabled_) return fail(kUnclippedNotBuilt);
  // The layer's filters come before the smoothed reference of the macroblock.
  if (lumaFilter_ == LumaFilter::FourTap)
    layerLuma_ = kFourTapLumaKernels.at;
  else if (lumaFilter_ == LumaFilter::ReducedComplexity)
    layerLuma_ = kReducedComplexityLumaKernels.at;
  else if (smoothed)
    layerLuma_ = kSmoothedLumaKernels.at;
  else
    layerLuma_ = kInterpolationKernels.luma;
  setClampRange(access);
  return Ok;
}

// predictBlock reads only the reference index of a partition's first 8x8 block. This checks that
// the others agree and, if they do not, predicts the 8x8 blocks one by one, each with its own
// index and vector.
Status MotionCompensator::predictLayerPartition(const MbAccess& access, int32_t x, int32_t y, int32_t size,
                                                MbSampleBuffer& prediction) {
  const MacroblockData& mb = *access.current;
  int32_t blocks[4];
  int32_t count = 0;
  // Collects the 8x8 blocks the partition covers, four at most: a 16x8 partition at y = 8 gives
  // blocks 2 and 3.
  for (int32_t by = y; by < y + predictionBlockHeight(size); by += 8)
    for (int32_t bx = x; bx < x + predictionBlockWidth(size); bx += 8) blocks[count++] = (by >> 3) * 2 + (bx >> 3);
  bool agree = true;
  for (int32_t list = 0; list < 2; ++list) {
    const int8_t* refIdx = mb.motion[list]->refIdx;
    for (int32_t i = 1; i < count; ++i) agree = agree && refIdx[blocks[i]] == refIdx[blocks[0]];
  }
  // Only the indices are compared; the vectors are taken to be those of the partition.
  if (agree) return predictBlock<true>(access, x, y, size, prediction);
  for (int32_t i = 0; i < count; ++i)
    H264_RETURN_ON_ERROR(predictBlock<true>(access, (blocks[i] & 1) * 8, (blocks[i] >> 1) * 8, Block8x8Size, prediction));
  return Ok;
}

Status MotionCompensator::compensateMb(MbAccess& access, MbSampleBuffer& prediction, bool smoothed) {
  H264_RETURN_ON_ERROR(startLayerPrediction(access, smoothed));
  switch (access.current->mbMode) {
    case Skip:
      // In a B slice the vectors may differ below the 8x8 level, which predictLayerPartition would
      // not notice, so the comparing path is used.
      return slice_->isB() ? predictSkipB<true>(access, prediction)
                           : predictLayerPartition(access, 0, 0, Block16x16Size, prediction);
    case Inter16x16:
      return predictLayerPartition(access, 0, 0, Block16x16Size, prediction);
    case Inter16x8:
      H264_RETURN_ON_ERROR(predictLayerPartition(access, 0, 0, Block16x8Size, prediction));
      return predictLayerPartition(access, 0, 8, Block16x8Size, prediction);
    case Inter8x16:
      H264_RETURN_ON_ERROR(predictLayerPartition(access, 0, 0, Block8x16Size, prediction));
      return predictLayerPartition(access, 8, 0, Block8x16Size, prediction);
    case Inter8x8:
    case Inter8x8Ref0:
      for (int32_t k = 0; k < 4; ++k) H264_RETURN_ON_ERROR(predictSubMacroblock<true>(access, k, prediction));
      return Ok;
    default:
      return fail(kCaseNotDefined);
  }
}

// One 8x8 block: its sub-partitions in an Inter8x8 macroblock; in the other modes the block has
// the motion of the partition that holds it (or 4x4 motion, taken over from the base layer).
Status MotionCompensator::compensate8x8(int32_t block8x8, MbAccess& access, MbSampleBuffer& prediction,
                                        bool smoothed) {
  // Checked first because the number directly indexes the block tables and the block modes.
  if (block8x8 < 0 || block8x8 > 3) return Failed;
  H264_RETURN_ON_ERROR(startLayerPrediction(access, smoothed));
  const int32_t mode = access.current->mbMode;
  if (mode == Inter8x8 || mode == Inter8x8Ref0) return predictSubMacroblock<true>(access, block8x8, prediction);
  // The direct path looks at the vectors and not at the sub-macroblock mode, so it serves any
  // other mode: one 8x8 prediction where the four vectors agree, four 4x4 ones where they do not.
  return predictDirect8x8<true>(access, block8x8, prediction);
}

}  // namespace h264
