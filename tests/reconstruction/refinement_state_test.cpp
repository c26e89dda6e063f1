/*
 * Checks how the scan of a block is cut into refinement cycles, and how the state of a macroblock
 * is first derived and later reset. The cycle tests fill a slice header, build the luma ends and
 * then the chroma ends in the same RefinementCycles, because the chroma step works from what the
 * luma step left there. The state tests put modes and coefficients into a Record, derive an
 * MbRefinementState and compare its flags and next positions. Luma 4x4 coefficients are stored by
 * raster block and entry, but their state is indexed by coding order and scan position.
 */
#include "reconstruction/refinement_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "macroblock/macroblock_data.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {
namespace {

// The zig-zag scan of a 4x4 block and the first entries of the 8x8 one (Tables 8-13, 8-14).
constexpr int kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr int kZigzag8x8Start[10] = {0, 1, 8, 16, 9, 2, 3, 10, 17, 24};

// One row of the table. The three end vectors run in parallel with one entry per cycle, and an end
// is inclusive. In each row the luma and AC ends finish at 15 and the DC ends at 3.
struct CycleCase {
  const char* name;
  bool codingMode;
  uint32_t groupingSize;
  std::vector<uint32_t> vectorLengths;
  uint32_t chromaStart;
  std::vector<int32_t> lumaEnd, dcEnd, acEnd;
};

// Cases print as their names (the bytes of the record would change from build to build).
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class CycleTables : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CycleTables, EndsOfEveryCycle) {
  const CycleCase& c = GetParam();
  SliceHeader slice(std::make_shared<SequenceParameterSet>(), std::make_shared<PictureParameterSet>());
  slice.codingMode = c.codingMode;
  slice.groupingSize = c.groupingSize;
  slice.vectorLengthCount = static_cast<uint32_t>(c.vectorLengths.size());
  for (size_t i = 0; i < c.vectorLengths.size(); ++i) slice.vectorLengths[i] = c.vectorLengths[i];
  RefinementCycles cycles;
  ASSERT_EQ(buildLumaCycleEnds(slice, cycles), Ok);
  buildChromaCycleEnds(c.chromaStart, cycles);
  // Asserted before the loop because k also indexes the expected vectors, and a longer result
  // would read past their ends.
  ASSERT_EQ(cycles.count, static_cast<int32_t>(c.lumaEnd.size()));
  for (int32_t k = 0; k < cycles.count; ++k) {
    EXPECT_EQ(cycles.lumaEnd[k], c.lumaEnd[k]) << "cycle " << k;
    EXPECT_EQ(cycles.dcEnd[k], c.dcEnd[k]) << "cycle " << k;
    EXPECT_EQ(cycles.acEnd[k], c.acEnd[k]) << "cycle " << k;
  }
}

// With codingMode off the luma ends step by groupingSize, so 4 gives 3, 7, 11, 15. With it on the
// lengths add up: 3, 5, 8 have the running sums 3, 8, 16 and so the ends 2, 7, 15.
INSTANTIATE_TEST_SUITE_P(
    Refinement, CycleTables,
    ::testing::Values(
        CycleCase{"Grouping4Start1", false, 4, {}, 1, {3, 7, 11, 15}, {2, 3, 3, 3}, {2, 3, 5, 15}},
        CycleCase{"Grouping16", false, 16, {}, 1, {15}, {3}, {15}},
        CycleCase{"Grouping1Start2", false, 1, {}, 2,
                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                  {0, 0, 1, 1, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
                  {0, 0, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 15}},
        // Ends past 15 stop at the first that reaches it.
        CycleCase{"Grouping3", false, 3, {}, 0, {2, 5, 8, 11, 14, 15}, {1, 2, 3, 3, 3, 3}, {1, 2, 3, 4, 5, 15}},
        CycleCase{"VectorLengths", true, 1, {3, 5, 8}, 1, {2, 7, 15}, {1, 3, 3}, {2, 3, 15}}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

// A grouping of 0 never advances, and the lengths 4 and 4 sum to 8, which puts the last end at 7
// instead of 15.
TEST(CycleTables, LengthsThatNeverReachTheLastPositionAreRefused) {
  SliceHeader slice(std::make_shared<SequenceParameterSet>(), std::make_shared<PictureParameterSet>());
  RefinementCycles cycles;
  slice.groupingSize = 0;
  EXPECT_EQ(buildLumaCycleEnds(slice, cycles), Failed);
  slice.codingMode = true;
  slice.vectorLengthCount = 2;
  slice.vectorLengths[0] = 4;
  slice.vectorLengths[1] = 4;
  EXPECT_EQ(buildLumaCycleEnds(slice, cycles), Failed);
}

// A macroblock record with its own stores.
struct Record {
  CoefficientStore store;
  MotionData motion[4];
  MvdData mvd[2];
  MacroblockData mb;
  // The record points into itself, so it is used where it was built; a copy would still refer to
  // the stores of the first one. Entries 2 and 3 of motion back the saved motion, apart from the
  // current motion in 0 and 1.
  Record() {
    store.clear();
    mb.coefficients = &store;
    mb.motion[0] = &motion[0];
    mb.motion[1] = &motion[1];
    mb.savedMotion.motion[0] = &motion[2];
    mb.savedMotion.motion[1] = &motion[3];
    mb.mvd[0] = &mvd[0];
    mb.mvd[1] = &mvd[1];
  }
};

TEST(InitialRefinementState, Luma4x4BlocksFromTheirCoefficients) {
  Record r;
  r.mb.mbMode = IntraNxN;
  // Bit 1 names 8x8 block 1, while the coefficients below go to raster block 5, which lies in 8x8
  // block 0. Flags taken from the pattern and flags taken from the coefficients can so be told
  // apart.
  r.mb.cbpBits = CbpBits::fromCodedBlockPattern(0x02);
  // Raster block 5 is coding index 3: scan positions 0 and 2 (negative).
  r.store.coefficient[16 * 5 + kZigzag4x4[0]] = 4;
  r.store.coefficient[16 * 5 + kZigzag4x4[2]] = -1;
  MbRefinementState e;
  setInitialRefinementState(r.mb, e, RefinementStateRules{});
  EXPECT_EQ(e.coefficientState[16 * 3 + 0], MbRefinementState::Significant);
  EXPECT_EQ(e.coefficientState[16 * 3 + 2], MbRefinementState::Significant | MbRefinementState::Negative);
  EXPECT_EQ(e.coefficientState[16 * 3 + 1], 0);
  // Position 0 is already significant, so the first open one is 1; the empty block 0 starts at 0.
  EXPECT_EQ(e.nextPosition[3], 1);
  EXPECT_EQ(e.nextPosition[0], 0);
  EXPECT_EQ(e.blockFlags[5], MbRefinementState::Coded);
  EXPECT_EQ(e.blockFlags[4], 0);
  EXPECT_EQ(e.luma8x8Flags[1], 1);
  EXPECT_EQ(e.luma8x8Flags[0], 0);
  EXPECT_EQ(e.mbFlags, MbRefinementState::HasResidual | MbRefinementState::TransformSettled);
  EXPECT_EQ(e.nextDcPosition[0], 0);
  // AC scanning starts at 1 even in an empty block, because position 0 belongs to the DC pass.
  EXPECT_EQ(e.nextAcPosition[7], 1);
  EXPECT_EQ(e.decidedCount, 0);
  uint8_t map[16];
  lumaSignificance4x4(e, 5, false, map);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(map[i], i == kZigzag4x4[0] || i == kZigzag4x4[2] ? 1 : 0) << i;
}

TEST(InitialRefinementState, Luma8x8BlockWholeWithCabacAndInPartsWithCavlc) {
  for (bool cabac : {true, false}) {
    Record r;
    r.mb.mbMode = Inter16x16;
    r.mb.transformSize8x8Flag = true;
    r.mb.cbpBits = CbpBits::fromCodedBlockPattern(0x02);
    for (int p : {0, 1, 5}) r.store.coefficient[64 + kZigzag8x8Start[p]] = 3;
    MbRefinementState e;
    RefinementStateRules rules;
    rules.cabac = cabac;
    rules.transform8x8Mode = true;
    setInitialRefinementState(r.mb, e, rules);
    for (int p : {0, 1, 5}) EXPECT_TRUE(e.significant(64 + p)) << p;
    if (cabac) {
      // With CABAC the 8x8 block is one scan, tracked in the first of its four slots: 0 and 1 are
      // significant, so 2 is the next open position.
      EXPECT_EQ(e.nextPosition[4], 2);
      EXPECT_EQ(e.nextPosition[5], 0);
    } else {
      // Part s holds the 8x8 positions 4j + s.
      EXPECT_EQ(e.nextPosition[4], 1);
      // Part 1 holds positions 1, 5, 9 and so on. Both 1 and 5 are significant, so its index 2,
      // position 9, comes next.
      EXPECT_EQ(e.nextPosition[5], 2);
      EXPECT_EQ(e.nextPosition[6], 0);
      EXPECT_EQ(e.nextPosition[7], 0);
    }
    for (int raster : {2, 3, 6, 7}) EXPECT_EQ(e.blockFlags[raster], 1) << raster;
    EXPECT_EQ(e.blockFlags[0], 0);
    // Luma cbp settles the transform size; the inter macroblock has residual.
    EXPECT_EQ(e.mbFlags, MbRefinementState::HasResidual | MbRefinementState::TransformSettled);
    EXPECT_TRUE(r.mb.hasSavedMotion);
  }
}

// An inter macroblock keeps the size open while the 8x8 mode is on and no luma bit is set. Pattern
// 0x10 has only a chroma bit, so it gives residual and still leaves the size open. The Intra16x16
// mode is settled and has residual even with an empty pattern.
TEST(InitialRefinementState, TransformSizeOpenOnlyWhereItCanStillBeChosen) {
  struct Case {
    int32_t mode;
    uint32_t cbp;
    bool transform8x8Mode;
    uint32_t flags;
  } cases[] = {
      {Inter16x16, 0x00, true, 0},
      {Inter16x16, 0x10, true, MbRefinementState::HasResidual},
      {Inter16x16, 0x00, false, MbRefinementState::TransformSettled},
      {Inter8x16, 0x01, true, MbRefinementState::HasResidual | MbRefinementState::TransformSettled},
      {Intra16x16 + 12, 0x00, true, MbRefinementState::HasResidual | MbRefinementState::TransformSettled},
      {IntraBase, 0x00, true, 0},
  };
  for (const Case& c : cases) {
    Record r;
    r.mb.mbMode = c.mode;
    r.mb.cbpBits = CbpBits::fromCodedBlockPattern(c.cbp);
    MbRefinementState e;
    RefinementStateRules rules;
    rules.transform8x8Mode = c.transform8x8Mode;
    setInitialRefinementState(r.mb, e, rules);
    EXPECT_EQ(e.mbFlags, c.flags) << "mode " << c.mode;
  }
}

TEST(InitialRefinementState, ChromaBlocksFromTheirCoefficients) {
  Record r;
  r.mb.mbMode = IntraNxN;
  r.store.coefficient[256 + 16 * 1] = 2;                     // Cb DC of block 1
  r.store.coefficient[320 + 16 * 2 + kZigzag4x4[1]] = -2;    // Cr block 2, AC positions 1, 2
  r.store.coefficient[320 + 16 * 2 + kZigzag4x4[2]] = 1;
  MbRefinementState e;
  setInitialRefinementState(r.mb, e, RefinementStateRules{});
  // DC positions count the four blocks of a component: block 1 is significant but block 0 is not,
  // so the first open position is still 0.
  EXPECT_EQ(e.nextDcPosition[0], 0);
  EXPECT_TRUE(e.significant(256 + 16));
  EXPECT_EQ(e.chromaDcFlags[0], 1);
  EXPECT_EQ(e.chromaDcFlags[1], 0);
  // Index 6 is 4 * 1 + 2, block 2 of Cr. Its positions 1 and 2 are significant, so scanning
  // resumes at 3.
  EXPECT_EQ(e.nextAcPosition[6], 3);
  EXPECT_EQ(e.chromaAcFlags[6], 1);
  EXPECT_EQ(e.chromaAcFlags[5], 0);
  uint8_t map[64];
  chromaComponentSignificance(e, 1, false, map);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(map[i], i == 32 + kZigzag4x4[1] || i == 32 + kZigzag4x4[2] ? 1 : 0) << i;
}

// I_PCM samples are the macroblock's prediction: they enter refinement as zero coefficients.
TEST(InitialRefinementState, PcmSamplesAreNotRefinedAsCoefficients) {
  Record r;
  r.mb.mbMode = IntraPcm;
  r.mb.cbpBits = CbpBits::fromCodedBlockPattern(0x2F);
  r.mb.codedBlockBits = 0xFFFF;
  for (int i = 0; i < 384; ++i) r.store.pcmSamples()[i] = static_cast<uint8_t>(i * 7 + 1);
  MbRefinementState e;
  setInitialRefinementState(r.mb, e, RefinementStateRules{});
  for (int i = 0; i < 384; ++i) EXPECT_EQ(e.coefficientState[i], 0) << i;
  for (int i = 0; i < 384; ++i) EXPECT_EQ(r.store.coefficient[i], 0) << i;
  // The pattern and block bits go together with the samples; otherwise the macroblock would
  // announce residual that the zeroed store does not hold.
  EXPECT_EQ(r.mb.cbpBits, 0u);
  EXPECT_EQ(r.mb.codedBlockBits, 0u);
  EXPECT_EQ(e.mbFlags, MbRefinementState::TransformSettled);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(e.nextPosition[k], 0);
}

TEST(RefinementStateReset, KeepsSignificanceAndStartsEveryBlockAtItsFirstOpenPosition) {
  Record r;
  r.mb.mbMode = IntraNxN;
  r.mb.cbpBits = CbpBits::fromCodedBlockPattern(0x01);
  MbRefinementState e;
  setInitialRefinementState(r.mb, e, RefinementStateRules{});
  // The coefficient store stays empty here, so significance that survives the reset can only come
  // from the state itself. The per-pass marks and the extra bit 0x100 have to vanish.
  e.coefficientState[0] = MbRefinementState::Significant | MbRefinementState::NewSignificant | MbRefinementState::Decided;
  e.coefficientState[1] = MbRefinementState::Decided;
  e.decidedCount = 2;
  e.mbFlags |= 0x100;
  e.blockFlags[0] = MbRefinementState::Coded | MbRefinementState::Handled;
  e.chromaDcFlags[1] = MbRefinementState::Handled;
  resetRefinementState(r.mb, e, RefinementStateRules{});
  EXPECT_EQ(e.coefficientState[0], MbRefinementState::Significant);
  EXPECT_EQ(e.coefficientState[1], 0);
  EXPECT_EQ(e.decidedCount, 0);
  EXPECT_EQ(e.mbFlags, MbRefinementState::HasResidual | MbRefinementState::TransformSettled);
  EXPECT_EQ(e.blockFlags[0], MbRefinementState::Coded);
  EXPECT_EQ(e.chromaDcFlags[1], 0);
  EXPECT_EQ(e.nextPosition[0], 1);
  EXPECT_EQ(e.luma8x8Flags[0], 1);
}

}  // namespace
}  // namespace h264
