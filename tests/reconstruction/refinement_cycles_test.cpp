// Cycle mode of the refinement decoder, driven by scripted refinement symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recon_reference.h"
#include "refinement_test_support.h"

namespace refinementtest {
namespace {

constexpr int kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr int kZigzag8x8[10] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};

// Flat-list dequantisation of one entry, from the standard's formulas.
int scale4x4(int level, int qp, int raster) { return reconref::scale4x4(level, 16, qp, raster / 4, raster % 4); }
int scale8x8(int level, int qp, int raster) { return reconref::scale8x8(level, 16, qp, raster / 8, raster % 8); }

std::vector<Symbol> header(std::vector<int> lumaCbp, int chroma0, std::vector<int> blockFlags) {
  std::vector<Symbol> s;
  for (int bit : lumaCbp) s.push_back(sym(Luma8x8Cbp, bit));
  s.push_back(sym(ChromaCbp0, chroma0));
  for (int flag : blockFlags) s.push_back(sym(LumaBlockFlag, flag));
  return s;
}

void append(std::deque<Symbol>& script, const std::vector<Symbol>& symbols) {
  script.insert(script.end(), symbols.begin(), symbols.end());
}

// One intra 4x4 macroblock with two coefficients in its first block, refined by one cycle:
// refinement symbols for both, then two significance runs, the first ending on a new
// coefficient four positions on.
class OneBlockRefinement {
 public:
  explicit OneBlockRefinement(int32_t budget = -1, bool endOfBits = false) : f(PictureSetup{}) {
    MacroblockData& mb = f.mb();
    mb.cbpBits = CbpBits::fromCodedBlockPattern(0x01);
    mb.coefficients->coefficient[kZigzag4x4[0]] = 3;
    mb.coefficients->coefficient[kZigzag4x4[1]] = -1;
    ScriptedReader& r = f.cabac;
    r.budget = budget;
    r.endOfBits = endOfBits;
    r.script.push_back(sym(ChromaStartCycle, 1));
    append(r.script, header({1, 0, 0, 0}, 0, {1, 0, 0, 0}));
    r.script.push_back(sym(LumaRefinement, 1));  // position 0: the sign of +3
    r.script.push_back(sym(LumaRefinement, 0));  // position 1: no change
    r.script.push_back(significance(LumaSignificance, 3, false, {{kZigzag4x4[4], -1}}));
    r.script.push_back(significance(LumaSignificance, 0, true));
    r.script.push_back(sym(EndFlag, 1));
  }
  RefinementFixture f;
};

TEST(RefinementCycles, RefinesOldAndFindsNewCoefficients) {
  OneBlockRefinement t;
  RefinementFixture& f = t.f;
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[kZigzag4x4[0]], scale4x4(3, 28, kZigzag4x4[0]) + scale4x4(1, 22, kZigzag4x4[0]));
  EXPECT_EQ(a[kZigzag4x4[1]], scale4x4(-1, 28, kZigzag4x4[1]));
  EXPECT_EQ(a[kZigzag4x4[4]], scale4x4(-1, 22, kZigzag4x4[4]));
  for (int p : {2, 3, 5, 6, 15}) EXPECT_EQ(a[kZigzag4x4[p]], 0) << p;
  // Every coefficient was decided: the refinement QP, 6 below the picture's.
  EXPECT_EQ(f.mb().qp, 22);
  const MbRefinementState& e = *f.decoder->state(0);
  EXPECT_TRUE(e.significant(4));
  EXPECT_EQ(e.nextPosition[0], 2);
  EXPECT_EQ(e.refinementContext[0], 1);  // 0 * 4 + same sign
  EXPECT_EQ(e.refinementContext[1], 0);
  EXPECT_EQ(e.refinementContext[4], 1);  // new
  EXPECT_EQ(e.decidedCount, 0);          // reset after the slice
  const std::vector<ScriptedReader::PassCall> expected = {
      {LumaRefinement, 0, 0, false, 0},
      {LumaRefinement, 0, 1, false, 0},
      {LumaSignificance, 0, 2, false, 0},
      {LumaSignificance, 0, 5, true, 0},
  };
  EXPECT_EQ(f.cabac.passes, expected);
  EXPECT_EQ(f.picture->quality_level, 1u);
  EXPECT_FALSE(f.decoder->cutShort());
  EXPECT_FALSE(f.decoder->addAll());
  EXPECT_TRUE(f.decoder->refinementDecoded());
  EXPECT_TRUE(f.decoder->refined(1));
  // Cycle mode reads the unit as one bit string: no fragment readers.
  for (int slot : f.cabac.calls) EXPECT_NE(slot, 65);
}

// A run counts only the positions that are not significant: it steps over the old coefficient
// at position 3, which keeps its refinement for when the walk reaches it.
TEST(RefinementCycles, RunsStepOverSignificantCoefficients) {
  RefinementFixture f;
  MacroblockData& mb = f.mb();
  mb.cbpBits = CbpBits::fromCodedBlockPattern(0x01);
  for (int p : {0, 1, 3}) mb.coefficients->coefficient[kZigzag4x4[p]] = 2;
  ScriptedReader& r = f.cabac;
  r.script.push_back(sym(ChromaStartCycle, 1));
  append(r.script, header({1, 0, 0, 0}, 0, {1, 0, 0, 0}));
  append(r.script, {sym(LumaRefinement, 0), sym(LumaRefinement, 0),
                    significance(LumaSignificance, 3, false, {{kZigzag4x4[5], 1}}), sym(LumaRefinement, 2),
                    significance(LumaSignificance, 0, true), sym(EndFlag, 1)});
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const std::vector<ScriptedReader::PassCall> expected = {
      {LumaRefinement, 0, 0, false, 0}, {LumaRefinement, 0, 1, false, 0}, {LumaSignificance, 0, 2, false, 0},
      {LumaRefinement, 0, 3, false, 0}, {LumaSignificance, 0, 6, true, 0}};
  EXPECT_EQ(f.cabac.passes, expected);
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[kZigzag4x4[5]], scale4x4(1, 22, kZigzag4x4[5]));
  EXPECT_EQ(a[kZigzag4x4[3]], scale4x4(2, 28, kZigzag4x4[3]) + scale4x4(-1, 22, kZigzag4x4[3]));
  EXPECT_EQ(f.decoder->state(0)->refinementContext[3], 2);
  EXPECT_EQ(f.decoder->state(0)->nextPosition[0], 2);
}

// A slice may end after any symbol: what was decided until then is accumulated, and the QP of
// the macroblock rises by the share it left undecided.
TEST(RefinementCycles, CutAfterEverySymbol) {
  struct Expected {
    bool first, fourth;
    uint8_t qp;
  };
  for (bool endOfBits : {false, true}) {
    for (int32_t n = 0; n <= 16; ++n) {
      OneBlockRefinement t(n, endOfBits);
      RefinementFixture& f = t.f;
      ASSERT_EQ(f.open(), Ok);
      ASSERT_EQ(f.decode(), Ok) << n;
      // 10 symbols before the passes (T, the coded block pattern, the block flags).
      const Expected e = n < 10 ? Expected{false, false, 28} : n < 11 ? Expected{false, false, 22}
                       : n < 13 ? Expected{true, false, 22} : Expected{true, true, 22};
      const int16_t* a = f.mb().coefficients->coefficient;
      EXPECT_EQ(a[0], scale4x4(3, 28, 0) + (e.first ? scale4x4(1, 22, 0) : 0)) << n;
      EXPECT_EQ(a[kZigzag4x4[4]], e.fourth ? scale4x4(-1, 22, kZigzag4x4[4]) : 0) << n;
      EXPECT_EQ(f.mb().qp, e.qp) << n;
      EXPECT_EQ(f.picture->quality_level, 1u);
      EXPECT_TRUE(f.cabac.errors.empty()) << n;
    }
  }
}

// A coefficient-free macroblock refined to three coefficients over a flat residual picture:
// the flat value plus the inverse transform of the dequantised refinement levels, at the QP
// the refinement QP delta sets.
TEST(RefinementCycles, FlatPictureTakesTheInverseTransformOfTheRefinement) {
  PictureSetup setup;
  setup.refinementQpDelta = 0;  // refinement slice QP 26
  RefinementFixture f(setup);
  ScriptedReader& r = f.cabac;
  r.script.push_back(sym(ChromaStartCycle, 1));
  append(r.script, {sym(Luma8x8Cbp, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                    sym(ChromaCbp0, 0), sym(QpDelta, 4)});
  append(r.script, {sym(LumaBlockFlag, 1), sym(LumaBlockFlag, 0), sym(LumaBlockFlag, 0), sym(LumaBlockFlag, 1)});
  // Raster block 0: +2 at position 0, -1 at position 2; raster block 5: +1 at position 0.
  r.script.push_back(significance(LumaSignificance, 1, false, {{kZigzag4x4[0], 2}}));
  r.script.push_back(significance(LumaSignificance, 2, false, {{kZigzag4x4[2], -1}}));
  r.script.push_back(significance(LumaSignificance, 0, true));
  r.script.push_back(significance(LumaSignificance, 1, false, {{80 + kZigzag4x4[0], 1}}));
  r.script.push_back(significance(LumaSignificance, 0, true));
  r.script.push_back(sym(EndFlag, 1));
  ASSERT_EQ(f.open(), Ok);
  const ResidualPlanes residual = f.decoder->residualPicture();
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) residual.luma[y * residual.lumaStride + x] = 7;
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  EXPECT_EQ(f.cabac.lastQpPredictor, 26);
  EXPECT_EQ(f.mb().qp, 30);
  SampleBuffer out;
  ASSERT_EQ(out.create(16, 16), Ok);
  ASSERT_EQ(f.decoder->applyRefinement(out.planes()), Ok);
  int levels[16][16] = {};
  levels[0][kZigzag4x4[0]] = 2;
  levels[0][kZigzag4x4[2]] = -1;
  levels[5][0] = 1;
  const ResidualPlanes planes = out.planes();
  for (int b = 0; b < 16; ++b) {
    int d[4][4], res[4][4];
    for (int i = 0; i < 16; ++i) d[i / 4][i % 4] = scale4x4(levels[b][i], 30, i);
    reconref::inverse4x4(d, res);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        EXPECT_EQ(planes.luma[(4 * (b / 4) + y) * planes.lumaStride + 4 * (b % 4) + x], 7 + res[y][x]) << b;
  }
}

// The CAVLC coded block pattern comes in runs over the uncoded 8x8 blocks (order 0, 2, 3, 1),
// the first run inverting Luma_CBP_first_flag; chroma in runs of values reached by transitions.
TEST(RefinementCycles, CavlcCodedBlockPatternRuns) {
  PictureSetup setup;
  setup.cabac = false;
  setup.widthInMbs = 2;
  RefinementFixture f(setup);
  BitWriteBuffer bits;
  bits.writeFlag(false);  // Luma_CBP_first_flag
  bits.writeFlag(false);  // Chroma_CBP_first
  bits.writeUe(1);        // macroblock 0: blocks 0, 2 coded
  bits.writeUe(0);        // block 3 not
  bits.writeUe(5);        // blocks 1 and the next five coded
  bits.writeFlag(true);   // Chroma_CBP_transition: 0 -> 2
  bits.writeUe(0);
  bits.writeFlag(false);  // macroblock 1: 2 -> 0
  bits.writeUe(3);
  f.setBits(bits);
  ScriptedReader& r = f.cavlc;
  r.script.push_back(sym(ChromaStartCycle, 1));
  r.script.push_back(sym(QpDelta, 3));
  for (int i = 0; i < 12; ++i) r.script.push_back(sym(LumaBlockFlag, 0));
  for (int i = 0; i < 2; ++i) r.script.push_back(sym(ChromaDcFlag, 0));
  for (int i = 0; i < 8; ++i) r.script.push_back(sym(ChromaAcFlag, 0));
  r.script.push_back(sym(QpDelta, -2));
  for (int i = 0; i < 16; ++i) r.script.push_back(sym(LumaBlockFlag, 0));
  r.script.push_back(sym(EndFlag, 1));
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const MacroblockData& r0 = f.decoder->refinementControl().mb(0);
  const MacroblockData& r1 = f.decoder->refinementControl().mb(1);
  EXPECT_EQ(CbpBits::lumaCbp(r0.cbpBits), 0x7u);
  EXPECT_EQ(CbpBits::chromaCbp(r0.cbpBits), 2u);
  EXPECT_EQ(CbpBits::lumaCbp(r1.cbpBits), 0xFu);
  EXPECT_EQ(CbpBits::chromaCbp(r1.cbpBits), 0u);
  EXPECT_EQ(r0.qp, 31);
  EXPECT_EQ(r1.qp, 29);
  EXPECT_EQ(f.mb(0).qp, 31);
  EXPECT_EQ(f.mb(1).qp, 29);
  // With CAVLC the slice ends with the fragment stop set.
  EXPECT_NE(std::find(f.cavlc.calls.begin(), f.cavlc.calls.end(), 61), f.cavlc.calls.end());
}

// Chroma over four cycles (grouping 4, chroma start 1: DC ends 2, 3, 3, 3 and AC ends 2, 3, 5,
// 15): the DC refinement and significance of the first cycle, the AC run that the second
// cycle finishes.
TEST(RefinementCycles, ChromaFollowsTheCycleTables) {
  PictureSetup setup;
  setup.groupingSize = 4;
  RefinementFixture f(setup);
  MacroblockData& mb = f.mb();
  mb.cbpBits = CbpBits::fromCodedBlockPattern(0x10);
  mb.coefficients->coefficient[256] = 2;  // Cb DC 0
  ScriptedReader& r = f.cabac;
  r.script.push_back(sym(ChromaStartCycle, 1));
  append(r.script, {sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                    sym(ChromaCbp0, 1), sym(ChromaCbp1, 1)});
  // Cycle 0: Cb DC 0 refined, DC 1 new, the rest of Cb DC ended; Cr DC uncoded; Cb AC block 0
  // gets a coefficient at position 2, the other AC blocks are uncoded.
  append(r.script, {sym(ChromaRefinement, 1), sym(ChromaDcFlag, 1),
                    significance(ChromaSignificance, 1, false, {{256 + 16, -1}}),
                    significance(ChromaSignificance, 0, true), sym(ChromaDcFlag, 0)});
  append(r.script, {sym(ChromaAcFlag, 1), significance(ChromaSignificance, 2, false, {{256 + kZigzag4x4[2], 3}})});
  for (int q = 1; q < 8; ++q) r.script.push_back(sym(ChromaAcFlag, 0));
  // Cycle 1: the AC block ends.
  r.script.push_back(significance(ChromaSignificance, 0, true));
  r.script.push_back(sym(EndFlag, 1));
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const std::vector<ScriptedReader::PassCall> expected = {
      {ChromaRefinement, 0, 0, false, 0}, {ChromaSignificance, 0, 1, false, 0}, {ChromaSignificance, 0, 2, true, 0},
      {ChromaSignificance, 0, 1, false, 0}, {ChromaSignificance, 0, 3, true, 0},
  };
  EXPECT_EQ(f.cabac.passes, expected);
  // QPc 22 of the refinement: DC scale v(4, 0) << 3 = 128.
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[256], 2 * 256 + 128);  // QPc 28 of the picture: v(4, 0) << 4 = 256
  EXPECT_EQ(a[256 + 16], -128);
  EXPECT_EQ(a[256 + kZigzag4x4[2]], scale4x4(3, 22, kZigzag4x4[2]));
  EXPECT_EQ(CbpBits::chromaCbp(f.mb().cbpBits), 2u);
  EXPECT_EQ(f.mb().qp, 22);
}

// An 8x8 block of an 8x8-transform macroblock: read whole with CABAC, as four interleaved parts
// with CAVLC.
TEST(RefinementCycles, Luma8x8WholeWithCabac) {
  PictureSetup setup;
  setup.transform8x8Mode = true;
  RefinementFixture f(setup);
  MacroblockData& mb = f.mb();
  mb.mbMode = Inter16x16;
  mb.transformSize8x8Flag = true;
  mb.cbpBits = CbpBits::fromCodedBlockPattern(0x02);
  mb.coefficients->coefficient[64 + kZigzag8x8[0]] = 5;
  ScriptedReader& r = f.cabac;
  r.script.push_back(sym(ChromaStartCycle, 1));
  append(r.script, {sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0)});
  append(r.script, {sym(Luma8x8Refinement, 2), significance(Luma8x8Significance, 0, false, {{64 + kZigzag8x8[1], 2}}),
                    significance(Luma8x8Significance, 0, true), sym(EndFlag, 1)});
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const std::vector<ScriptedReader::PassCall> expected = {
      {Luma8x8Refinement, 1, 0, false, 0}, {Luma8x8Significance, 1, 1, false, 0}, {Luma8x8Significance, 1, 2, true, 0}};
  EXPECT_EQ(f.cabac.passes, expected);
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[64], scale8x8(5, 28, 0) + scale8x8(-1, 22, 0));
  EXPECT_EQ(a[64 + kZigzag8x8[1]], scale8x8(2, 22, kZigzag8x8[1]));
  EXPECT_EQ(f.mb().qp, 22);
}

// An uncoded 8x8 block of an 8x8-transform macroblock whose transform was chosen before this
// slice is still one block under CABAC: its old coefficients are refined in 8x8 scan order.
TEST(RefinementCycles, Luma8x8LayoutFollowsTheMacroblocksTransform) {
  PictureSetup setup;
  setup.transform8x8Mode = true;
  RefinementFixture f(setup);
  MacroblockData& mb = f.mb();
  mb.mbMode = Inter16x16;
  mb.transformSize8x8Flag = true;
  mb.cbpBits = CbpBits::fromCodedBlockPattern(0x03);
  mb.coefficients->coefficient[kZigzag8x8[1]] = 2;
  mb.coefficients->coefficient[kZigzag8x8[4]] = -3;
  ScriptedReader& r = f.cabac;
  r.script.push_back(sym(ChromaStartCycle, 1));
  append(r.script, {sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0)});
  append(r.script, {sym(Luma8x8Refinement, 1), sym(Luma8x8Refinement, 2), significance(Luma8x8Significance, 0, true),
                    sym(EndFlag, 1)});
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const std::vector<ScriptedReader::PassCall> expected = {
      {Luma8x8Refinement, 0, 1, false, 0}, {Luma8x8Refinement, 0, 4, false, 0}, {Luma8x8Significance, 1, 0, false, 0}};
  EXPECT_EQ(f.cabac.passes, expected);
  EXPECT_EQ(f.mb().coefficients->coefficient[kZigzag8x8[4]], scale8x8(-3, 28, kZigzag8x8[4]) + scale8x8(1, 22, kZigzag8x8[4]));
}

// The transform size of a macroblock that had no luma coefficients is read once its refinement
// codes luma, with its QP, and its blocks then follow the 8x8 layout.
TEST(RefinementCycles, TransformSizeDecidedWithTheFirstLumaRefinement) {
  PictureSetup setup;
  setup.transform8x8Mode = true;
  RefinementFixture f(setup);
  f.mb().mbMode = Inter16x16;
  ScriptedReader& r = f.cabac;
  r.script.push_back(sym(ChromaStartCycle, 1));
  append(r.script, {sym(Luma8x8Cbp, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0),
                    sym(TransformFlag, 1), sym(QpDelta, -2)});
  append(r.script, {significance(Luma8x8Significance, 0, false, {{kZigzag8x8[0], 1}}),
                    significance(Luma8x8Significance, 0, true), sym(EndFlag, 1)});
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  EXPECT_TRUE(f.mb().transformSize8x8Flag);
  EXPECT_EQ(f.mb().qp, 26);
  EXPECT_EQ(f.mb().coefficients->coefficient[0], scale8x8(1, 26, 0));
  EXPECT_EQ(f.decoder->state(0)->mbFlags, MbRefinementState::HasResidual | MbRefinementState::TransformSettled);
  // A second slice reads neither again.
  std::unique_ptr<SliceHeader> next = f.makeSlice(2);
  r.script.clear();
  r.passes.clear();
  append(r.script, {sym(ChromaStartCycle, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                    sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0), sym(Luma8x8Refinement, 0), sym(EndFlag, 1)});
  ASSERT_EQ(f.decoder->decodeRefinementSlice(*next, f.bits), Ok);
  f.expectScriptDone();
}

TEST(RefinementCycles, Luma8x8InPartsWithCavlc) {
  PictureSetup setup;
  setup.transform8x8Mode = true;
  setup.cabac = false;
  RefinementFixture f(setup);
  MacroblockData& mb = f.mb();
  mb.mbMode = Inter16x16;
  mb.transformSize8x8Flag = true;
  mb.cbpBits = CbpBits::fromCodedBlockPattern(0x01);
  mb.coefficients->coefficient[kZigzag8x8[0]] = 5;
  BitWriteBuffer bits;
  bits.writeFlag(true);  // Luma_CBP_first_flag: the first run turns it off
  bits.writeFlag(true);  // Chroma_CBP_first 1
  bits.writeUe(2);       // blocks 2, 3, 1 uncoded
  bits.writeFlag(true);  // chroma 1 -> 0
  bits.writeUe(0);
  f.setBits(bits);
  ScriptedReader& r = f.cavlc;
  r.script.push_back(sym(ChromaStartCycle, 1));
  append(r.script, {sym(LumaBlockFlag, 1), sym(LumaBlockFlag, 0), sym(LumaBlockFlag, 1), sym(LumaBlockFlag, 0)});
  // The first part: position 0 refined, a new coefficient at 8x8 position 4, then its end; the
  // third part ends at once.
  append(r.script, {sym(Luma8x8Refinement, 0), significance(LumaSignificance, 1, false, {{kZigzag8x8[4], -1}}),
                    significance(LumaSignificance, 0, true), significance(LumaSignificance, 0, true),
                    sym(EndFlag, 1)});
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  // Positions of a part count in 4x4 units: the first part at 1 and 2 (8x8 positions 4 and 8).
  const std::vector<ScriptedReader::PassCall> expected = {{Luma8x8Refinement, 0, 0, false, 0},
                                                          {LumaSignificance, 0, 1, false, 0},
                                                          {LumaSignificance, 0, 2, true, 0},
                                                          {LumaSignificance, 4, 0, false, 0}};
  EXPECT_EQ(f.cavlc.passes, expected);
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[0], scale8x8(5, 28, 0));
  EXPECT_EQ(a[kZigzag8x8[4]], scale8x8(-1, 22, kZigzag8x8[4]));
  EXPECT_EQ(CbpBits::lumaCbp(f.decoder->refinementControl().mb(0).cbpBits), 0x1u);
  EXPECT_EQ(f.mb().qp, 22);
}

// With luma and chroma apart no chroma start cycle is read; the luma part ends with
// finishLumaPart, whose failure fails the slice, and chroma is not refined by such a slice.
TEST(RefinementCycles, LumaAndChromaApart) {
  for (Status lumaPart : {Ok, Failed}) {
    PictureSetup setup;
    setup.lumaChromaSep = true;
    setup.groupingSize = 8;
    RefinementFixture f(setup);
    f.mb().cbpBits = CbpBits::fromCodedBlockPattern(0x10);
    f.mb().coefficients->coefficient[256] = 1;  // a chroma DC that is not refined
    ScriptedReader& r = f.cabac;
    r.finishLumaPartStatus = lumaPart;
    append(r.script, {sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 1),
                      sym(ChromaCbp1, 0)});
    if (lumaPart == Ok) r.script.push_back(sym(EndFlag, 1));
    ASSERT_EQ(f.open(), Ok);
    EXPECT_EQ(f.decode(), lumaPart) << lumaPart;
    f.expectScriptDone();
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), 60), 1);
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), ChromaStartCycle), 0);
    EXPECT_TRUE(f.cabac.passes.empty());
  }
}

// A macroblock whose refinement codes no luma block and no chroma is decided by its header.
TEST(RefinementCycles, UncodedRefinementDecidesEverything) {
  RefinementFixture f;
  f.mb().cbpBits = CbpBits::fromCodedBlockPattern(0x01);
  ScriptedReader& r = f.cabac;
  r.script.push_back(sym(ChromaStartCycle, 1));
  append(r.script, header({0, 0, 0, 0}, 0, {}));
  r.script.push_back(sym(EndFlag, 1));
  ASSERT_EQ(f.open(), Ok);
  // Budget the end flag away: the slice ends early, yet every coefficient was decided.
  r.budget = 6;
  ASSERT_EQ(f.decode(), Ok);
  EXPECT_EQ(f.mb().qp, 22);
}

TEST(RefinementDecoder, RefusesWhatIsNotOpenOrLiesOutsideThePicture) {
  PictureSetup setup;
  setup.widthInMbs = 2;
  RefinementFixture f(setup);
  EXPECT_EQ(f.decode(), Failed);
  EXPECT_STREQ(f.decoder->failureCause(), RefinementDecoder::kNotOpen);
  SampleBuffer out;
  ASSERT_EQ(out.create(32, 16), Ok);
  EXPECT_EQ(f.decoder->applyRefinement(out.planes()), Failed);
  EXPECT_EQ(f.decoder->closeRefinementPicture(), Failed);
  EXPECT_EQ(f.decoder->prepareMotionRefinement(), Failed);
  ASSERT_EQ(f.open(), Ok);
  EXPECT_EQ(f.open(), Failed);  // one picture at a time
  f.slice->first_mb_in_slice = 1;
  f.slice->numMbsInSlice = 2;   // macroblocks 1 and 2 of a two-macroblock picture
  EXPECT_EQ(f.decode(), Failed);
  EXPECT_STREQ(f.decoder->failureCause(), RefinementDecoder::kExtentOutsidePicture);
  SampleBuffer small;
  ASSERT_EQ(small.create(16, 16), Ok);
  EXPECT_EQ(f.decoder->applyRefinement(small.planes()), Failed);
  EXPECT_EQ(f.decoder->closeRefinementPicture(), Ok);
  EXPECT_TRUE(f.decoder->firstSliceMark());
  EXPECT_FALSE(f.decoder->pictureOpen());
}

// A reader that names its refinement symbols as not built fails the slice by that cause instead
// of ending it quietly as if it had run out of bits.
TEST(RefinementDecoder, ReadersWithoutRefinementSymbolsFailTheSlice) {
  RefinementFixture f;
  ASSERT_EQ(f.open(), Ok);
  f.cabac.refinementNotBuilt = true;
  for (bool fragments : {false, true}) {
    f.slice->softEnd = fragments;
    EXPECT_EQ(f.decode(), Failed) << fragments;
    EXPECT_STREQ(f.decoder->failureCause(), MbSymbolReader::kRefinementNotBuilt) << fragments;
  }
  std::unique_ptr<RefinementDecoder> decoder;
  ASSERT_EQ(RefinementDecoder::create(decoder), Ok);
  ASSERT_EQ(decoder->init(f.parser, &f.motion, &f.cavlc, &f.cavlc, &f.cabac), Ok);
  EXPECT_EQ(decoder->init(f.parser, &f.motion, &f.cavlc, &f.cavlc, &f.cabac), Failed);  // set up once
}

}  // namespace
}  // namespace refinementtest
