#include "decoder/motion_field_conversion.h"

#include <algorithm>

#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"

namespace h264 {

namespace {

// Renumbered reference indices (stored as ref_idx + 1; 0 and below stay as they are where the
// formulas leave them): a field index names every other field of the frames, a frame index two
// fields.
int8_t fieldToFrameIndex(int8_t r) { return r >= 0 ? static_cast<int8_t>(((r - 1) >> 1) + 1) : r; }
int8_t frameToFieldIndex(int8_t r) { return r >= 0 ? static_cast<int8_t>(2 * r - 1) : r; }

uint16_t listUsageOf(const MacroblockData& mb) {
  uint16_t usage = 0;
  for (int j = 0; j < 4; ++j) {
    if (mb.motion[0]->refIdx[j] > 0) usage |= static_cast<uint16_t>(1u << (4 * j));
    if (mb.motion[1]->refIdx[j] > 0) usage |= static_cast<uint16_t>(2u << (4 * j));
  }
  return usage;
}

// Every field of the record and its motion and mvd records (the coefficient store stays).
void copyRecord(const MacroblockData& from, MacroblockData& to) {
  to.sliceId = from.sliceId;
  to.baseModeFlag = from.baseModeFlag;
  to.mbMode = from.mbMode;
  to.cbpBits = from.cbpBits;
  to.codedBlockBits = from.codedBlockBits;
  to.listUsage = from.listUsage;
  to.chromaPredMode = from.chromaPredMode;
  std::copy(std::begin(from.blockModes), std::end(from.blockModes), to.blockModes);
  std::copy(std::begin(from.intraPredModes), std::end(from.intraPredModes), to.intraPredModes);
  to.qp = from.qp;
  to.residualPredFlags = from.residualPredFlags;
  to.transformSize8x8Flag = from.transformSize8x8Flag;
  to.skipFlag = from.skipFlag;
  to.inCropWindow = from.inCropWindow;
  to.fieldFlag = from.fieldFlag;
  to.smoothedRefFlag = from.smoothedRefFlag;
  for (int list = 0; list < 2; ++list) {
    *to.motion[list] = *from.motion[list];
    *to.mvd[list] = *from.mvd[list];
  }
}

void setFieldFlag(MacroblockData& mb, bool field) {
  mb.fieldFlag = field;
  for (int list = 0; list < 2; ++list) {
    mb.motion[list]->fieldFlag = field;
    mb.mvd[list]->fieldFlag = field;
  }
}

// Kinds FieldToFrame and FrameToField: the macroblock as it is, its indices renumbered.
void renumberedCopy(const MacroblockData& from, FieldConversionKind kind, bool targetField, MacroblockData& to) {
  copyRecord(from, to);
  if (from.isIntra()) {
    for (int list = 0; list < 2; ++list) to.motion[list]->clear(-1);
  } else {
    for (int list = 0; list < 2; ++list)
      for (int8_t& r : to.motion[list]->refIdx)
        r = kind == FieldConversionKind::FieldToFrame ? fieldToFrameIndex(r) : frameToFieldIndex(r);
  }
  setFieldFlag(to, targetField);
}

// The 4x4 row `row` (0..3) of one half (columns 2 half, 2 half + 1) of a motion record.
void copyHalfRow(const MotionData& from, int fromRow, int half, MotionData& to, int toRow) {
  to.mv[4 * toRow + 2 * half] = from.mv[4 * fromRow + 2 * half];
  to.mv[4 * toRow + 2 * half + 1] = from.mv[4 * fromRow + 2 * half + 1];
}

// A frame macroblock splits on a side when the reference indices of its upper and lower 8x8
// blocks there differ.
bool splitsOnSide(const MotionData& m, int half) { return m.refIdx[half] != m.refIdx[half + 2]; }

// Rule F: one list of the field macroblock of a frame pair (top: T's upper rows and B's, bottom:
// their lower rows); the rows between are taken where the frame macroblock is not split.
void frameToFieldMotion(const MotionData& t, const MotionData& b, bool sameSlice, bool bottom, MotionData& out) {
  out.clear(-1);
  for (int half = 0; half < 2; ++half) {
    const bool wholeT = sameSlice && !splitsOnSide(t, half);
    const bool wholeB = sameSlice && !splitsOnSide(b, half);
    if (!bottom) {
      copyHalfRow(t, 0, half, out, 0);
      copyHalfRow(t, wholeT ? 2 : 1, half, out, 1);
      copyHalfRow(b, 0, half, out, 2);
      copyHalfRow(b, wholeB ? 2 : 1, half, out, 3);
    } else {
      copyHalfRow(t, wholeT ? 1 : 2, half, out, 0);
      copyHalfRow(t, 3, half, out, 1);
      copyHalfRow(b, wholeB ? 1 : 2, half, out, 2);
      copyHalfRow(b, 3, half, out, 3);
    }
  }
  const int first = bottom ? 2 : 0;
  out.refIdx[0] = frameToFieldIndex(t.refIdx[first]);
  out.refIdx[1] = frameToFieldIndex(t.refIdx[first + 1]);
  out.refIdx[2] = frameToFieldIndex(b.refIdx[first]);
  out.refIdx[3] = frameToFieldIndex(b.refIdx[first + 1]);
  for (Mv& v : out.mv) v.y = static_cast<int16_t>(v.y / 2);
  out.fieldFlag = true;
}

// Rule R: one list of a frame macroblock of a field pair: the top frame macroblock from the
// upper halves (8x8 blocks 0 and 1, rows 0 and 1) of m, the bottom one from the lower halves;
// a half whose block of m is not used comes from o. Each row taken fills two rows.
void fieldToFrameMotion(const MotionData& m, const MotionData& o, bool bottom, MotionData& out) {
  out.clear(-1);
  const int firstBlock = bottom ? 2 : 0;
  const int firstRow = bottom ? 2 : 0;
  for (int half = 0; half < 2; ++half) {
    const MotionData& from = m.refIdx[firstBlock + half] <= -1 ? o : m;
    for (int k = 0; k < 2; ++k) {
      copyHalfRow(from, firstRow + k, half, out, 2 * k);
      copyHalfRow(from, firstRow + k, half, out, 2 * k + 1);
    }
    const int8_t r = fieldToFrameIndex(from.refIdx[firstBlock + half]);
    out.refIdx[half] = r;
    out.refIdx[half + 2] = r;
  }
  for (Mv& v : out.mv) v.y = static_cast<int16_t>(std::clamp(2 * int32_t{v.y}, -32768, 32767));
  out.fieldFlag = false;
}

// Rule M: the block modes from where the vectors of the 4x4 blocks of each 8x8 block differ,
// list 0 first, list 1 from list 0's result.
void blockModesFromVectors(MacroblockData& mb) {
  static constexpr int kBlocks[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
  for (int j = 0; j < 4; ++j) {
    int32_t mode = Block8x8;
    for (int list = 0; list < 2; ++list) {
      const Mv* mv = mb.motion[list]->mv;
      const Mv tl = mv[kBlocks[j][0]], tr = mv[kBlocks[j][1]], bl = mv[kBlocks[j][2]], br = mv[kBlocks[j][3]];
      if (!(tl == bl) || !(tr == br)) mode = mode == Block8x8 ? Block8x4 : Block4x4;
      if (!(tl == tr) || !(bl == br)) mode = mode == Block8x8 ? Block4x8 : Block4x4;
    }
    mb.blockModes[j] = mode;
  }
}

// Kind PairConversion: one result macroblock from its first and second source.
void convertInPair(const MacroblockData& first, const MacroblockData& second, bool firstIsField, bool secondIsField,
                   bool bottom, bool targetField, MacroblockData& out) {
  const MacroblockData* m = &first;
  const MacroblockData* o = &second;
  bool mField = firstIsField;
  // A frame macroblock over a pair with one intra macroblock: the inter one stands for both.
  if (targetField && !firstIsField && first.isIntra() != second.isIntra()) {
    m = o = first.isIntra() ? &second : &first;
    mField = first.isIntra() ? secondIsField : firstIsField;
  }
  copyRecord(*m, out);
  for (int list = 0; list < 2; ++list) out.mvd[list]->clear();
  if (m->isIntra()) {
    for (int list = 0; list < 2; ++list) out.motion[list]->clear(-1);
    setFieldFlag(out, targetField);
    return;
  }
  if (mField == targetField) {
    setFieldFlag(out, targetField);
    return;
  }
  out.mbMode = Inter8x8;
  out.baseModeFlag = false;
  if (targetField) {
    // The rows come from the frame macroblocks at their places: T above B.
    const MacroblockData& t = bottom ? *o : *m;
    const MacroblockData& b = bottom ? *m : *o;
    const bool sameSlice = t.sliceId == b.sliceId;
    for (int list = 0; list < 2; ++list)
      frameToFieldMotion(*t.motion[list], *b.motion[list], sameSlice, bottom, *out.motion[list]);
    if (m->sliceId != o->sliceId)
      std::fill(std::begin(out.blockModes), std::end(out.blockModes), static_cast<int32_t>(Block4x4));
    else
      blockModesFromVectors(out);
  } else {
    for (int list = 0; list < 2; ++list) fieldToFrameMotion(*m->motion[list], *o->motion[list], bottom, *out.motion[list]);
    blockModesFromVectors(out);
  }
  out.listUsage = listUsageOf(out);
  setFieldFlag(out, targetField);
}

}  // namespace

bool needsFieldConversion(const FieldConversionInput& in) {
  return in.baseMbaffFrame || in.enhancementMbaffFrame || in.baseFieldPicture != in.enhancementFieldPicture;
}

FieldConversionKind fieldConversionKind(const FieldConversionInput& in) {
  if (!in.targetField && in.baseFieldPicture) return FieldConversionKind::FieldToFrame;
  const bool progressiveFrame = !in.baseFieldPicture && !in.baseMbaffFrame;
  if (in.targetField && progressiveFrame && in.outHeight >= 2 * in.inHeight) return FieldConversionKind::FrameToField;
  return FieldConversionKind::PairConversion;
}

Status convertFieldMotion(const MbDataControl& base, const FieldConversionInput& in, MbDataControl& converted) {
  const uint32_t width = base.widthInMbs();
  const uint32_t height = base.frameHeightInMbs();
  if (width == 0 || height == 0 || height % 2 != 0 || base.count() < width * height) return Failed;
  H264_RETURN_ON_ERROR(converted.initPicture(width, height, false));
  const FieldConversionKind kind = fieldConversionKind(in);
  const uint32_t fieldRow = in.baseBottomField ? 1 : 0;
  for (uint32_t pair = 0; pair < height / 2; ++pair) {
    for (uint32_t column = 0; column < width; ++column) {
      const uint32_t top = 2 * pair * width + column;
      const uint32_t bottom = top + width;
      // A field picture gives only its own field's macroblock of the pair.
      const uint32_t own = (2 * pair + fieldRow) * width + column;
      const MacroblockData& t = base.mb(in.baseFieldPicture ? own : top);
      const MacroblockData& b = base.mb(in.baseFieldPicture ? own : bottom);
      const bool tField = in.baseFieldPicture || t.fieldFlag;
      const bool bField = in.baseFieldPicture || b.fieldFlag;
      if (kind == FieldConversionKind::PairConversion) {
        convertInPair(t, b, tField, bField, false, in.targetField, converted.mb(top));
        convertInPair(b, t, bField, tField, true, in.targetField, converted.mb(bottom));
      } else {
        renumberedCopy(t, kind, in.targetField, converted.mb(top));
        renumberedCopy(b, kind, in.targetField, converted.mb(bottom));
      }
    }
  }
  return Ok;
}

}  // namespace h264
