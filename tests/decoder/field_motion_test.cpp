// Motion up-sampling between frame and field macroblocks: the conversion of the base data
// (frame pairs to field macroblocks, field pairs to frame macroblocks, the renumbering of
// reference indices, intra macroblocks in a pair), the vertical cases of the derivation (field
// targets over frames, frames over field pictures, fields over fields) and the copy of layers
// of the same size, against closed forms worked out by hand.
#include <gtest/gtest.h>

#include "decoder/motion_field_conversion.h"
#include "decoder/motion_upsampling.h"
#include "decoder/resize_setup.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"
#include "syntax/resize_parameters.h"

namespace h264 {
namespace {

void setField(MacroblockData& m, bool field) {
  m.fieldFlag = field;
  for (int list = 0; list < 2; ++list) m.motion[list]->fieldFlag = field;
}

void setIntra(MacroblockData& m) {
  m.mbMode = IntraNxN;
  m.listUsage = 0;
  for (int list = 0; list < 2; ++list) m.motion[list]->clear(-1);
}

// List 0 only: a vector per 4x4 block from mv(block), one stored reference index per 8x8 block.
template <typename MvOf>
void setInter(MacroblockData& m, MvOf mv, const int8_t (&ref)[4], int32_t mode = Inter8x8, int32_t blocks = Block4x4) {
  m.mbMode = mode;
  for (int32_t& b : m.blockModes) b = blocks;
  m.motion[0]->clear(-1);
  m.motion[1]->clear(-1);
  for (int b = 0; b < 16; ++b) m.motion[0]->mv[b] = mv(b);
  for (int j = 0; j < 4; ++j) m.motion[0]->refIdx[j] = ref[j];
  m.listUsage = 0;
  for (int j = 0; j < 4; ++j)
    if (ref[j] > 0) m.listUsage = static_cast<uint16_t>(m.listUsage | (1u << (4 * j)));
}

void setInter16x16(MacroblockData& m, Mv mv, int8_t ref) {
  const int8_t refs[4] = {ref, ref, ref, ref};
  setInter(m, [mv](int) { return mv; }, refs, Inter16x16, Block8x8);
}

Mv mv(int x, int y) { return Mv{static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

// The 4x4 row `row` of list 0, as four vectors.
std::vector<Mv> rowOf(const MacroblockData& m, int row) {
  return {m.motion[0]->mv[4 * row], m.motion[0]->mv[4 * row + 1], m.motion[0]->mv[4 * row + 2],
          m.motion[0]->mv[4 * row + 3]};
}
std::vector<Mv> rowOf(std::initializer_list<Mv> v) { return v; }

struct Pair {
  MbDataControl base;
  MbDataControl converted;
  FieldConversionInput input;
  explicit Pair(uint32_t width = 1, uint32_t height = 2) {
    EXPECT_EQ(base.initPicture(width, height, false), Ok);
    for (uint32_t i = 0; i < base.count(); ++i) setInter16x16(base.mb(i), Mv{}, 1);
    input.outHeight = input.inHeight = 16 * height;  // the same size: no renumbering kind
  }
  MacroblockData& t() { return base.mb(0); }
  MacroblockData& b() { return base.mb(base.widthInMbs()); }
  MacroblockData& top() { return converted.mb(0); }
  MacroblockData& bottom() { return converted.mb(converted.widthInMbs()); }
  void convert() { ASSERT_EQ(convertFieldMotion(base, input, converted), Ok); }
};

// A frame pair becomes two field macroblocks: the top one from the upper rows of T and B, the
// bottom one from their lower rows; vertical vectors halved (toward zero), indices 2r - 1.
TEST(FieldMotionConversion, FramePairToFieldMacroblocks) {
  Pair p;
  p.input.targetField = true;  // a field target over a frame of the same height: rule F
  const int8_t tRefs[4] = {2, 2, 2, 2};
  const int8_t bRefs[4] = {1, 1, 3, 3};  // B splits on both sides
  setInter(p.t(), [](int b) { return mv(b, 4 * b + 1); }, tRefs);
  setInter(p.b(), [](int b) { return mv(100 + b, -4 * b - 3); }, bRefs);
  ASSERT_EQ(fieldConversionKind(p.input), FieldConversionKind::PairConversion);
  p.convert();
  auto half = [](int b, int base, int sign, int add) { return mv(base + b, (sign * 4 * b + add) / 2); };
  // Top: T row 0, T row 2 (T is whole on both sides), B row 0, B row 1 (B splits).
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(rowOf(p.top(), 0)[c], half(c, 0, 1, 1));
    EXPECT_EQ(rowOf(p.top(), 1)[c], half(8 + c, 0, 1, 1));
    EXPECT_EQ(rowOf(p.top(), 2)[c], half(c, 100, -1, -3));
    EXPECT_EQ(rowOf(p.top(), 3)[c], half(4 + c, 100, -1, -3));
    // Bottom: T row 1, T row 3, B row 2, B row 3.
    EXPECT_EQ(rowOf(p.bottom(), 0)[c], half(4 + c, 0, 1, 1));
    EXPECT_EQ(rowOf(p.bottom(), 1)[c], half(12 + c, 0, 1, 1));
    EXPECT_EQ(rowOf(p.bottom(), 2)[c], half(8 + c, 100, -1, -3));
    EXPECT_EQ(rowOf(p.bottom(), 3)[c], half(12 + c, 100, -1, -3));
  }
  const int8_t topRefs[4] = {3, 3, 1, 1};
  const int8_t bottomRefs[4] = {3, 3, 5, 5};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(p.top().motion[0]->refIdx[j], topRefs[j]) << j;
    EXPECT_EQ(p.bottom().motion[0]->refIdx[j], bottomRefs[j]) << j;
    EXPECT_EQ(p.top().motion[1]->refIdx[j], -1) << j;
    // Every 4x4 vector differs from its neighbours: 4x4 blocks.
    EXPECT_EQ(p.top().blockModes[j], Block4x4) << j;
  }
  EXPECT_EQ(p.top().mbMode, Inter8x8);
  EXPECT_EQ(p.top().listUsage, 0x1111);
  EXPECT_TRUE(p.top().fieldFlag);
  EXPECT_TRUE(p.bottom().motion[0]->fieldFlag);
}

// Rows 1 and 2 of a whole frame macroblock are only taken from the same slice; macroblocks of
// two slices give 4x4 blocks.
TEST(FieldMotionConversion, FramePairOfTwoSlicesTakesTheNearestRows) {
  Pair p;
  p.input.targetField = true;
  setInter16x16(p.t(), mv(4, 8), 1);
  const int8_t refs[4] = {1, 1, 1, 1};
  setInter(p.b(), [](int b) { return mv(0, 2 * (b / 4)); }, refs, Inter8x8, Block8x8);
  p.t().sliceId = 0;
  p.b().sliceId = 1;
  p.convert();
  EXPECT_EQ(rowOf(p.top(), 3), rowOf({mv(0, 1), mv(0, 1), mv(0, 1), mv(0, 1)}));  // B row 1, halved
  EXPECT_EQ(rowOf(p.bottom(), 2), rowOf({mv(0, 2), mv(0, 2), mv(0, 2), mv(0, 2)}));  // B row 2
  for (int j = 0; j < 4; ++j) EXPECT_EQ(p.top().blockModes[j], Block4x4);
  // The same slice: B's rows 2 and 1 instead, and block modes from the vectors.
  p.b().sliceId = 0;
  p.convert();
  EXPECT_EQ(rowOf(p.top(), 3), rowOf({mv(0, 2), mv(0, 2), mv(0, 2), mv(0, 2)}));
  EXPECT_EQ(rowOf(p.bottom(), 2), rowOf({mv(0, 1), mv(0, 1), mv(0, 1), mv(0, 1)}));
  EXPECT_EQ(p.top().blockModes[0], Block8x8);  // T rows 0 and 2 alike
  EXPECT_EQ(p.top().blockModes[2], Block8x4);  // B rows 0 and 2 differ
}

// A field pair becomes two frame macroblocks: the top one from the upper halves of the field
// macroblocks (each row twice), the bottom one from the lower halves; vertical vectors doubled,
// indices ((r - 1) >> 1) + 1; a half whose block is not used comes from the other macroblock.
TEST(FieldMotionConversion, FieldPairToFrameMacroblocks) {
  Pair p;
  p.input.baseMbaffFrame = true;  // the field pair of an MBAFF frame, a frame target
  const int8_t tRefs[4] = {-1, 3, 2, 4};
  setInter(p.t(), [](int b) { return mv(b, b - 5); }, tRefs);
  const int8_t bRefs[4] = {5, 6, 1, 2};
  setInter(p.b(), [](int b) { return mv(50 + b, 2 * b); }, bRefs);
  setField(p.t(), true);
  setField(p.b(), true);
  p.convert();
  // Top: left half from B (T's block 0 is not used), right half from T; rows 0, 0, 1, 1.
  for (int k = 0; k < 2; ++k)
    for (int r = 2 * k; r < 2 * k + 2; ++r) {
      EXPECT_EQ(rowOf(p.top(), r)[0], mv(50 + 4 * k, 2 * 2 * (4 * k))) << r;
      EXPECT_EQ(rowOf(p.top(), r)[1], mv(51 + 4 * k, 2 * 2 * (4 * k + 1))) << r;
      EXPECT_EQ(rowOf(p.top(), r)[2], mv(2 + 4 * k, 2 * (4 * k - 3))) << r;
      EXPECT_EQ(rowOf(p.top(), r)[3], mv(3 + 4 * k, 2 * (4 * k - 2))) << r;
    }
  // Bottom: B's rows 2 and 3 on both sides.
  EXPECT_EQ(rowOf(p.bottom(), 1)[0], mv(58, 32));
  EXPECT_EQ(rowOf(p.bottom(), 3)[3], mv(65, 60));
  const int8_t topRefs[4] = {3, 2, 3, 2};     // B's 5 -> 3, T's 3 -> 2
  const int8_t bottomRefs[4] = {1, 1, 1, 1};  // B's 1 -> 1, B's 2 -> 1
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(p.top().motion[0]->refIdx[j], topRefs[j]) << j;
    EXPECT_EQ(p.bottom().motion[0]->refIdx[j], bottomRefs[j]) << j;
  }
  EXPECT_EQ(p.top().mbMode, Inter8x8);
  EXPECT_FALSE(p.top().fieldFlag);
  EXPECT_EQ(p.top().blockModes[0], Block4x8);  // each row taken twice: the columns differ, the rows not
}

TEST(FieldMotionConversion, IntraMacroblocksInAPair) {
  // A frame pair with one intra macroblock: the inter one stands for both fields.
  Pair p;
  p.input.targetField = true;
  setIntra(p.t());
  setInter16x16(p.b(), mv(2, 9), 1);
  p.convert();
  for (MacroblockData* m : {&p.top(), &p.bottom()}) {
    EXPECT_EQ(m->mbMode, Inter8x8);
    EXPECT_EQ(rowOf(*m, 0)[0], mv(2, 4));
    EXPECT_EQ(rowOf(*m, 3)[3], mv(2, 4));
    EXPECT_EQ(m->motion[0]->refIdx[0], 1);
    EXPECT_EQ(m->blockModes[0], Block8x8);
  }
  // Both intra: intra field macroblocks without motion.
  setIntra(p.b());
  p.convert();
  EXPECT_EQ(p.top().mbMode, IntraNxN);
  EXPECT_EQ(p.bottom().motion[0]->refIdx[1], -1);
  EXPECT_TRUE(p.bottom().fieldFlag);
  // A field pair with an intra top macroblock, frame target: the top frame macroblock is intra.
  Pair f;
  f.input.baseMbaffFrame = true;
  setIntra(f.t());
  setField(f.t(), true);
  setField(f.b(), true);
  f.convert();
  EXPECT_EQ(f.top().mbMode, IntraNxN);
  EXPECT_EQ(f.bottom().mbMode, Inter8x8);
}

// Field pictures to frames renumber the field indices; progressive frames enlarged twice or more
// to fields renumber the frame indices; vectors stay.
TEST(FieldMotionConversion, RenumberingKinds) {
  Pair p;
  p.input.baseFieldPicture = true;
  setInter16x16(p.t(), mv(3, 7), 4);
  setInter16x16(p.b(), mv(1, 1), 2);
  ASSERT_EQ(fieldConversionKind(p.input), FieldConversionKind::FieldToFrame);
  p.convert();
  // A top field picture: both results stand for its macroblock (T).
  EXPECT_EQ(p.top().motion[0]->refIdx[0], 2);
  EXPECT_EQ(p.bottom().motion[0]->refIdx[0], 2);
  EXPECT_EQ(p.top().motion[0]->mv[5], mv(3, 7));
  EXPECT_FALSE(p.top().fieldFlag);
  p.input.baseBottomField = true;
  p.convert();
  EXPECT_EQ(p.top().motion[0]->refIdx[0], 1);
  EXPECT_EQ(p.top().motion[0]->mv[5], mv(1, 1));

  Pair q;
  q.input.targetField = true;
  q.input.enhancementFieldPicture = true;
  q.input.outHeight = 64;
  q.input.inHeight = 32;
  setInter16x16(q.t(), mv(3, 7), 2);
  ASSERT_EQ(fieldConversionKind(q.input), FieldConversionKind::FrameToField);
  q.convert();
  EXPECT_EQ(q.top().motion[0]->refIdx[3], 3);
  EXPECT_EQ(q.top().motion[0]->mv[15], mv(3, 7));
  EXPECT_EQ(q.top().mbMode, Inter16x16);
  EXPECT_TRUE(q.top().fieldFlag);
  q.input.outHeight = 62;  // below twice: the pair conversion
  EXPECT_EQ(fieldConversionKind(q.input), FieldConversionKind::PairConversion);
}

// The whole up-sampling of a layer pair, with a window over the whole enhancement picture.
struct Layers {
  MbDataControl base;
  MbDataControl target;
  ResizeParameters parameters;
  MotionUpsamplingInput input;
  const char* cause = nullptr;

  Layers(uint32_t baseWidth, uint32_t baseHeight, uint32_t width, uint32_t height) {
    EXPECT_EQ(base.initPicture(baseWidth, baseHeight, false), Ok);
    EXPECT_EQ(target.initPicture(width, height, false), Ok);
    ResizeParameters& p = parameters;
    p.m_iInWidth = static_cast<int32_t>(16 * baseWidth);
    p.m_iInHeight = static_cast<int32_t>(16 * baseHeight);
    p.m_iGlobWidth = static_cast<int32_t>(16 * width);
    p.m_iGlobHeight = static_cast<int32_t>(16 * height);
    p.m_iExtendedSpatialScalability = 1;
    p.m_bCrop = true;
    p.m_iOutWidth = p.m_iGlobWidth;
    p.m_iOutHeight = p.m_iGlobHeight;
    p.m_iSpatialScalabilityType = spatialScalabilityType(p);
    for (uint32_t i = 0; i < base.count(); ++i) setInter16x16(base.mb(i), Mv{}, 1);
  }
  Status run(bool targetField) { return upsampleMotion(base, &parameters, targetField, input, target, cause); }
  MacroblockData& baseMb(uint32_t column, uint32_t row) { return base.mb(row * base.widthInMbs() + column); }
  MacroblockData& out(uint32_t column, uint32_t row) { return target.mb(row * target.widthInMbs() + column); }
};

// A field picture over a progressive frame enlarged twice: each base frame macroblock row gives
// both field rows of its place, vectors scaled horizontally only (field units over frame rows),
// indices renumbered for fields.
TEST(FieldMotionUpsampling, FieldOverProgressiveFrameEnlargedTwice) {
  Layers l(3, 2, 6, 4);
  ASSERT_EQ(l.parameters.m_iSpatialScalabilityType, 1);
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t c = 0; c < 3; ++c) setInter16x16(l.baseMb(c, r), mv(4 * int(c) + 2, 10 * int(r) - 6), 2);
  l.input.enhancementFieldPicture = true;
  ASSERT_EQ(l.run(true), Ok) << l.cause;
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 6; ++c) {
      const MacroblockData& m = l.out(c, r);
      SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
      // Field row r / 2 of 32 field rows over 32 frame rows: base row r / 2... of the 2 base rows
      // the frame grid's rows 0, 1 take base row 0 and rows 2, 3 base row 1.
      EXPECT_EQ(m.motion[0]->mv[0], mv(2 * (4 * int(c / 2) + 2), 10 * int(r / 2) - 6));
      EXPECT_EQ(m.motion[0]->refIdx[0], 3);
      EXPECT_TRUE(m.fieldFlag);
      EXPECT_TRUE(m.motion[0]->fieldFlag);
      EXPECT_EQ(m.mbMode, Inter16x16);
    }
}

// A progressive frame over a field picture: the field's rows only, its height halved, so the
// vertical vectors (field units) scale twice as much as the picture.
TEST(FieldMotionUpsampling, FrameOverFieldPictureTakesTheFieldsRows) {
  for (bool bottom : {false, true}) {
    SCOPED_TRACE(bottom ? "bottom field" : "top field");
    Layers l(3, 4, 6, 8);  // frames of 48x64 and 96x128; the base field has 2 macroblock rows
    for (uint32_t r = 0; r < 4; ++r)
      for (uint32_t c = 0; c < 3; ++c) setInter16x16(l.baseMb(c, r), mv(int(c), 3 + int(r)), 3);
    l.input.baseFieldPicture = true;
    l.input.baseBottomField = bottom;
    ASSERT_EQ(l.run(false), Ok) << l.cause;
    for (uint32_t r = 0; r < 8; ++r) {
      // Enhancement row r lies over base field row r / 4, grid row 2 (r / 4) + parity.
      const int baseRow = 2 * int(r / 4) + (bottom ? 1 : 0);
      EXPECT_EQ(l.out(1, r).motion[0]->mv[0], mv(0, 4 * (3 + baseRow))) << r;  // column 1 over base column 0
      EXPECT_EQ(l.out(1, r).motion[0]->refIdx[2], 2) << r;                       // field index 2 -> frame 1
      EXPECT_FALSE(l.out(1, r).fieldFlag);
    }
  }
  // The same frame size: not a copy, the same derivation with a vertical ratio of 2.
  Layers s(2, 4, 2, 4);
  ASSERT_EQ(s.parameters.m_iSpatialScalabilityType, 0);
  for (uint32_t r = 0; r < 4; ++r) setInter16x16(s.baseMb(0, r), mv(1, 2 + int(r)), 1);
  s.input.baseFieldPicture = true;
  ASSERT_EQ(s.run(false), Ok) << s.cause;
  for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(s.out(0, r).motion[0]->mv[0], mv(1, 2 * (2 + 2 * int(r / 2)))) << r;
}

// A field picture over a progressive frame of the same size: the frame pairs become field
// macroblocks and are copied, each row of the frame grid its parity's field macroblock.
TEST(FieldMotionUpsampling, FieldOverFrameOfTheSameSizeCopiesTheConvertedPairs) {
  Layers l(2, 4, 2, 4);
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 2; ++c) setInter16x16(l.baseMb(c, r), mv(int(c), 8 * int(r)), 1);
  l.input.enhancementFieldPicture = true;
  ASSERT_EQ(l.run(true), Ok) << l.cause;
  for (uint32_t pair = 0; pair < 2; ++pair)
    for (uint32_t parity = 0; parity < 2; ++parity) {
      const MacroblockData& m = l.out(1, 2 * pair + parity);
      SCOPED_TRACE("pair " + std::to_string(pair) + " parity " + std::to_string(parity));
      EXPECT_EQ(rowOf(m, 0)[0], mv(1, 4 * int(2 * pair)));      // T (halved)
      EXPECT_EQ(rowOf(m, 3)[0], mv(1, 4 * int(2 * pair + 1)));  // B (halved)
      EXPECT_EQ(m.motion[0]->refIdx[0], 1);
      EXPECT_EQ(m.mbMode, Inter8x8);
      EXPECT_EQ(m.listUsage, 0x1111);
      EXPECT_TRUE(m.inCropWindow);
    }
}

// A window smaller than a field picture's frame: the copy stays inside the window's rows of the
// frame grid (it never reaches rows beyond the picture, whatever the field).
TEST(FieldMotionUpsampling, FieldCopyStaysInsideTheWindowRows) {
  Layers l(2, 4, 2, 8);
  l.parameters.m_iPosY = 32;
  l.parameters.m_iOutHeight = 64;
  l.parameters.m_iSpatialScalabilityType = spatialScalabilityType(l.parameters);
  ASSERT_EQ(l.parameters.m_iSpatialScalabilityType, 0);
  for (uint32_t i = 0; i < l.target.count(); ++i) l.target.mb(i).mbMode = Inter16x8;  // untouched marks
  l.input.enhancementFieldPicture = true;
  ASSERT_EQ(l.run(true), Ok) << l.cause;
  for (uint32_t r = 0; r < 8; ++r) {
    const bool inside = r >= 2 && r < 6;
    EXPECT_EQ(l.out(0, r).mbMode, inside ? Inter8x8 : Inter16x8) << r;
  }
}

// Fields over fields of the same size copy the base field's own rows for both parities.
TEST(FieldMotionUpsampling, FieldOverFieldPictureCopiesTheFieldsOwnRows) {
  Layers l(2, 4, 2, 4);
  for (uint32_t r = 0; r < 4; ++r) setInter16x16(l.baseMb(0, r), mv(0, int(r) + 1), 1);
  l.input.baseFieldPicture = true;
  l.input.baseBottomField = true;
  l.input.enhancementFieldPicture = true;
  ASSERT_EQ(l.run(true), Ok) << l.cause;
  for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(l.out(0, r).motion[0]->mv[0], mv(0, 2 * int(r / 2) + 2)) << r;
}

// An MBAFF frame over a progressive frame enlarged twice: the first up-sampling is of frame
// macroblocks in pairs of rows, the second of field macroblocks (both parities over the base
// rows of their pair), marked as field data.
TEST(FieldMotionUpsampling, MbaffFrameGetsFrameAndFieldMotion) {
  Layers l(2, 2, 4, 4);
  setInter16x16(l.baseMb(0, 0), mv(2, 6), 1);
  setInter16x16(l.baseMb(0, 1), mv(2, -6), 1);
  l.input.enhancementMbaffFrame = true;
  ASSERT_EQ(l.run(false), Ok) << l.cause;
  EXPECT_EQ(l.out(0, 0).motion[0]->mv[0], mv(4, 12));
  EXPECT_EQ(l.out(0, 2).motion[0]->mv[0], mv(4, -12));
  EXPECT_FALSE(l.out(0, 1).fieldFlag);
  ASSERT_EQ(l.run(true), Ok) << l.cause;
  // Field macroblock rows 0 and 1 (pair 0) lie over field rows 0..15, base frame rows 0..15.
  EXPECT_EQ(l.out(0, 0).motion[0]->mv[0], mv(4, 6));
  EXPECT_EQ(l.out(0, 1).motion[0]->mv[0], mv(4, 6));
  EXPECT_EQ(l.out(0, 3).motion[0]->mv[15], mv(4, -6));
  EXPECT_TRUE(l.out(0, 1).fieldFlag);
  EXPECT_EQ(l.out(0, 1).motion[0]->refIdx[0], 1);  // 2 r - 1 of the stored 1
}

// An MBAFF enhancement frame over an MBAFF base of 3/2 its size: field targets read the base
// taken as two fields (the converted pairs), frame targets the converted frame pairs.
TEST(FieldMotionUpsampling, MbaffOverMbaffThreeHalves) {
  Layers l(2, 4, 3, 6);
  ASSERT_EQ(l.parameters.m_iSpatialScalabilityType, 3);
  // Base pair 0 of column 0: field macroblocks with vertical vectors 8 (top) and 16 (bottom).
  setInter16x16(l.baseMb(0, 0), mv(0, 8), 1);
  setInter16x16(l.baseMb(0, 1), mv(0, 16), 1);
  setField(l.baseMb(0, 0), true);
  setField(l.baseMb(0, 1), true);
  l.input.baseMbaffFrame = true;
  l.input.enhancementMbaffFrame = true;
  ASSERT_EQ(l.run(true), Ok) << l.cause;
  // Field rows: 32 base field rows to 48; the top field macroblock of the enhancement's pair 0
  // lies over base field rows 0..10 (top field macroblock of base pair 0): 8 * 3/2.
  EXPECT_EQ(l.out(0, 0).motion[0]->mv[0], mv(0, 12));
  EXPECT_EQ(l.out(0, 1).motion[0]->mv[0], mv(0, 24));
  ASSERT_EQ(l.run(false), Ok) << l.cause;
  // Frame rows: the top frame macroblock of base pair 0 from the field macroblocks' upper
  // halves, doubled (16 and 32), scaled 3/2: the enhancement's first row reads base rows 0..10.
  EXPECT_EQ(l.out(0, 0).motion[0]->mv[0], mv(0, 24));
  EXPECT_FALSE(l.out(0, 0).fieldFlag);
}

}  // namespace
}  // namespace h264
