// Fragment mode of the refinement decoder: cycle c of every block comes from fragment c.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "recon_reference.h"
#include "refinement_test_support.h"

namespace refinementtest {
namespace {

constexpr int kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr int kZigzag8x8[42] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40,
                                48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22};

int scale4x4(int level, int qp, int raster) { return reconref::scale4x4(level, 16, qp, raster / 4, raster % 4); }
int scale8x8(int level, int qp, int raster) { return reconref::scale8x8(level, 16, qp, raster / 8, raster % 8); }

bool called(const ScriptedReader& r, int slot) { return std::find(r.calls.begin(), r.calls.end(), slot) != r.calls.end(); }

void append(std::deque<Symbol>& script, const std::vector<Symbol>& symbols) {
  script.insert(script.end(), symbols.begin(), symbols.end());
}

// One intra 4x4 macroblock in two fragments (grouping 8: positions 0..7, then 8..15): its
// first block refined and given two new coefficients by fragment 0, its end read from
// fragment 1.
class TwoFragments {
 public:
  TwoFragments() : f(setup()) {
    MacroblockData& mb = f.mb();
    mb.cbpBits = CbpBits::fromCodedBlockPattern(0x01);
    mb.coefficients->coefficient[0] = 3;
    second = f.cabac.addFragment();
    append(f.cabac.script, {sym(ChromaStartCycle, 1), sym(Luma8x8Cbp, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                            sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0), sym(LumaBlockFlag, 1), sym(LumaBlockFlag, 0),
                            sym(LumaBlockFlag, 0), sym(LumaBlockFlag, 0)});
    append(f.cabac.script, {sym(RefinementSymbol, 1), run(5, -1, false), run(0, 1, false)});
    second->script.push_back(run(0, 0, true));
    f.cabac.script.push_back(sym(EndFlag, 1));
  }
  static PictureSetup setup() {
    PictureSetup s;
    s.softEnd = true;
    s.groupingSize = 8;
    return s;
  }
  RefinementFixture f;
  ScriptedReader* second = nullptr;
};

TEST(RefinementFragments, EachFragmentCarriesItsCycle) {
  TwoFragments t;
  RefinementFixture& f = t.f;
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[0], scale4x4(3, 28, 0) + scale4x4(1, 22, 0));
  EXPECT_EQ(a[kZigzag4x4[6]], scale4x4(-1, 22, kZigzag4x4[6]));
  EXPECT_EQ(a[kZigzag4x4[7]], scale4x4(1, 22, kZigzag4x4[7]));
  EXPECT_EQ(f.mb().qp, 22);  // every coefficient counted
  ASSERT_EQ(f.cabac.runs.size(), 2u);
  EXPECT_EQ(f.cabac.runs[0].position, 1);
  EXPECT_EQ(f.cabac.runs[0].lastZero, 15);
  EXPECT_EQ(f.cabac.runs[0].kind, ResidualKind::Luma4x4);
  EXPECT_TRUE(f.cabac.runs[0].first);
  EXPECT_EQ(f.cabac.runs[1].position, 7);
  EXPECT_FALSE(f.cabac.runs[1].first);
  ASSERT_EQ(t.second->runs.size(), 1u);
  EXPECT_EQ(t.second->runs[0].position, 8);
  EXPECT_EQ(f.cabac.lastFinishAll, 2u);
  EXPECT_TRUE(f.decoder->addAll());
  EXPECT_FALSE(f.decoder->cutShort());
  EXPECT_EQ(f.picture->quality_level, 1u);  // one above the picture's
  EXPECT_TRUE(called(f.cabac, 65));
  EXPECT_TRUE(called(f.cabac, 66));
  // The contexts of the refined and the new coefficients.
  const MbRefinementState& e = *f.decoder->state(0);
  EXPECT_EQ(e.refinementContext[0], 1);
  EXPECT_EQ(e.refinementContext[6], 1);
  EXPECT_EQ(e.refinementContext[7], 1);
}

// A fragment that runs out of bits is dropped with the later ones; what came before counts.
TEST(RefinementFragments, AFragmentThatRunsOutIsDropped) {
  TwoFragments t;
  RefinementFixture& f = t.f;
  t.second->budget = 0;
  t.second->endOfBits = true;
  t.second->script.clear();
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[kZigzag4x4[6]], scale4x4(-1, 22, kZigzag4x4[6]));
  EXPECT_EQ(a[kZigzag4x4[7]], scale4x4(1, 22, kZigzag4x4[7]));
  EXPECT_EQ(f.cabac.lastFinishAll, 1u);
  EXPECT_FALSE(f.decoder->cutShort());
  EXPECT_EQ(f.picture->quality_level, 1u);
}

// Running out of bits with the soft end off cuts the slice short: the quality level stays, and
// the decoded coefficients are still accumulated.
TEST(RefinementFragments, ReadStopCutsTheSliceShort) {
  TwoFragments t;
  RefinementFixture& f = t.f;
  f.cabac.budget = 12;  // through the first run
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  EXPECT_TRUE(f.decoder->cutShort());
  EXPECT_EQ(f.picture->quality_level, 0u);
  EXPECT_TRUE(called(f.cabac, 61));
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[0], scale4x4(3, 28, 0) + scale4x4(1, 22, 0));
  EXPECT_EQ(a[kZigzag4x4[7]], 0);
}

// Chroma blocks that the coded block pattern declares uncoded start at their end: only the
// chroma DC blocks of a chroma cbp of 1 read their flags and runs.
TEST(RefinementFragments, UncodedChromaBlocksStartAtTheirEnd) {
  PictureSetup setup;
  setup.softEnd = true;
  RefinementFixture f(setup);
  append(f.cabac.script, {sym(ChromaStartCycle, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                          sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 1), sym(ChromaCbp1, 0), sym(QpDelta, 0)});
  append(f.cabac.script, {sym(ChromaDcFlag, 1), run(0, 1, false), run(0, 0, true), sym(ChromaDcFlag, 0), sym(EndFlag, 1)});
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  // The QP delta 0 on the slice QP 28 gives the refinement QPc 28: v(4, 0) << 4.
  EXPECT_EQ(f.mb().coefficients->coefficient[256], 256);
  EXPECT_TRUE(f.mb().codedBlockBits & (1u << CodedBlockBits::ChromaDcShift));
  EXPECT_FALSE(f.mb().codedBlockBits & (1u << (CodedBlockBits::ChromaDcShift + 1)));
  ASSERT_EQ(f.cabac.runs.size(), 2u);
  EXPECT_EQ(f.cabac.runs[0].kind, ResidualKind::ChromaDc);
  EXPECT_EQ(f.cabac.runs[0].lastZero, 3);
}

// An 8x8 block read whole (CABAC) carries 8x8 positions; a run that reaches beyond the last
// fragment's cycle still places its coefficient.
TEST(RefinementFragments, Luma8x8BlockWhole) {
  PictureSetup setup;
  setup.softEnd = true;
  setup.groupingSize = 8;
  setup.transform8x8Mode = true;
  RefinementFixture f(setup);
  MacroblockData& mb = f.mb();
  mb.mbMode = Inter16x16;
  mb.transformSize8x8Flag = true;
  mb.cbpBits = CbpBits::fromCodedBlockPattern(0x01);
  mb.coefficients->coefficient[0] = 4;
  append(f.cabac.script, {sym(ChromaStartCycle, 1), sym(Luma8x8Cbp, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                          sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0)});
  append(f.cabac.script, {sym(RefinementSymbol, 0), run(40, 1, false), sym(EndFlag, 1)});
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  ASSERT_EQ(f.cabac.runs.size(), 1u);
  EXPECT_EQ(f.cabac.runs[0].kind, ResidualKind::Luma8x8);
  EXPECT_EQ(f.cabac.runs[0].lastZero, 63);
  const int16_t* a = f.mb().coefficients->coefficient;
  EXPECT_EQ(a[kZigzag8x8[41]], scale8x8(1, 22, kZigzag8x8[41]));
  EXPECT_EQ(a[0], scale8x8(4, 28, 0));
  EXPECT_EQ(f.mb().codedBlockBits & 0x33u, 0x33u);
}

// A macroblock whose runs count more than its 384 coefficients fails the slice before
// anything is accumulated.
TEST(RefinementFragments, MoreThan384DecidedFailsTheSlice) {
  TwoFragments t;
  RefinementFixture& f = t.f;
  f.cabac.script[11] = run(400, 1, false);
  ASSERT_EQ(f.open(), Ok);
  const int16_t before = f.mb().coefficients->coefficient[0];
  EXPECT_EQ(f.decode(), Failed);
  EXPECT_STREQ(f.decoder->failureCause(), RefinementDecoder::kTooManyDecided);
  EXPECT_EQ(f.mb().coefficients->coefficient[0], before);
  EXPECT_EQ(f.picture->quality_level, 0u);
  EXPECT_TRUE(called(f.cabac, 66));  // the fragment readers were released
}

// The add-all of fragment mode belongs to its slice: a cycle-mode slice that follows adds only
// what it decided.
TEST(RefinementFragments, AddAllEndsWithItsSlice) {
  TwoFragments t;
  RefinementFixture& f = t.f;
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  ASSERT_TRUE(f.decoder->addAll());
  std::unique_ptr<SliceHeader> cycleSlice = f.makeSlice(2);
  cycleSlice->softEnd = false;
  ScriptedReader& r = f.cabac;
  r.script.clear();
  append(r.script, {sym(ChromaStartCycle, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 1), sym(Luma8x8Cbp, 0),
                    sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0), sym(LumaBlockFlag, 1), sym(LumaBlockFlag, 0),
                    sym(LumaBlockFlag, 0), sym(LumaBlockFlag, 0)});
  // The three coefficients of raster block 0 are refined; raster block 2 gets a new coefficient
  // at position 0, and the reader leaves a value at position 9, which the slice, cut before
  // the end of the block, never decides.
  for (int i = 0; i < 3; ++i) r.script.push_back(sym(LumaRefinement, 0));
  r.script.push_back(significance(LumaSignificance, 1, false, {{32 + kZigzag4x4[0], 1}, {32 + kZigzag4x4[9], 5}}));
  r.script.push_back(significance(LumaSignificance, 0, true));
  r.budget = 14;
  const int16_t* a = f.mb().coefficients->coefficient;
  const int16_t before = a[32 + kZigzag4x4[9]];
  ASSERT_EQ(f.decoder->decodeRefinementSlice(*cycleSlice, f.bits), Ok);
  EXPECT_EQ(r.symbolsLeft(), 1u);
  EXPECT_FALSE(f.decoder->addAll());
  EXPECT_NE(a[32], 0);
  EXPECT_EQ(a[32 + kZigzag4x4[9]], before);
  EXPECT_EQ(f.picture->quality_level, 2u);
}

}  // namespace
}  // namespace refinementtest
