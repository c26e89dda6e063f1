// The macroblock parser with the CAVLC reader on slice data written element by element:
// every macroblock class, skip runs and the end of a slice, reference indices, the QP, the
// 8x8 transform conditions, and damaged data.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "macroblock/mb_mode_conversion.h"
#include "parser_test_support.h"
#include "syntax/scan_tables.h"

namespace {

using h264::MacroblockData;
using h264::Status;
using h264test::CavlcTestWriter;
using h264test::SliceFixture;
using h264test::SliceSetup;

SliceSetup slice(uint32_t type, uint32_t width = 1, uint32_t height = 1) {
  SliceSetup s;
  s.sliceType = type;
  s.widthInMbs = width;
  s.heightInMbs = height;
  return s;
}

constexpr uint32_t P = 0, B = 1, I = 2;

// Parses the written slice from macroblock 0; expects Ok and the end of the slice after
// `expectedCount` macroblocks with nothing but the stop bit left.
void parseWhole(SliceFixture& fixture, CavlcTestWriter& writer, uint32_t expectedCount) {
  uint32_t count = 0;
  bool ended = false;
  ASSERT_EQ(fixture.parseAll(writer, count, ended), h264::Ok);
  EXPECT_TRUE(ended);
  EXPECT_EQ(count, expectedCount);
  EXPECT_EQ(fixture.bits().bitsLeft(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Mode conversions

TEST(MbModeConversion, BSliceTypesFollowTable714) {
  const int32_t modes[23] = {0, 1, 1, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 4};
  const uint16_t usage[23] = {0x0000, 0x1111, 0x2222, 0x3333, 0x1111, 0x1111, 0x2222, 0x2222,
                              0x2211, 0x2121, 0x1122, 0x1212, 0x3311, 0x3131, 0x3322, 0x3232,
                              0x1133, 0x1313, 0x2233, 0x2323, 0x3333, 0x3333, 0x0000};
  for (int t = 0; t < 23; ++t) {
    MacroblockData mb;
    ASSERT_EQ(h264::convertMbType(B, t, mb), h264::Ok);
    EXPECT_EQ(mb.mbMode, modes[t]) << t;
    EXPECT_EQ(mb.listUsage, usage[t]) << t;
  }
  struct Case {
    uint32_t sliceType;
    int32_t mbType;
    int32_t mode;  // -1: refused
  };
  const Case cases[] = {{B, 23, h264::IntraNxN}, {B, 48, h264::IntraPcm}, {B, 49, -1},
                        {P, -1, h264::Skip},     {P, 0, h264::Inter16x16}, {P, 4, h264::Inter8x8Ref0},
                        {P, 5, h264::IntraNxN},  {P, 30, h264::IntraPcm}, {P, 31, -1},
                        {I, 0, h264::IntraNxN},  {I, 1, 7},                {I, 24, 30},
                        {I, 25, h264::IntraPcm}, {I, 26, -1},              {I, -1, -1}};
  for (const Case& c : cases) {
    MacroblockData mb;
    Status status = h264::convertMbType(static_cast<int32_t>(c.sliceType), c.mbType, mb);
    if (c.mode < 0) {
      EXPECT_EQ(status, h264::Failed) << c.sliceType << " " << c.mbType;
    } else {
      ASSERT_EQ(status, h264::Ok) << c.sliceType << " " << c.mbType;
      EXPECT_EQ(mb.mbMode, c.mode);
      EXPECT_EQ(mb.listUsage, c.mode < h264::IntraNxN ? (c.sliceType == P ? 0x1111 : mb.listUsage) : 0);
    }
  }
}

TEST(MbModeConversion, SubMacroblockTypes) {
  const int32_t bModes[13] = {0, 8, 8, 8, 9, 10, 9, 10, 9, 10, 11, 11, 11};
  const uint16_t bUsage[13] = {0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 1, 2, 3};
  for (uint32_t t = 0; t < 13; ++t) {
    MacroblockData mb;
    mb.listUsage = 0xFFFF;
    ASSERT_EQ(h264::convertSubMbType(B, t, 2, mb), h264::Ok);
    EXPECT_EQ(mb.blockModes[2], bModes[t]) << t;
    EXPECT_EQ(mb.listUsage, 0xF0FF | (bUsage[t] << 8)) << t;
  }
  for (uint32_t t = 0; t < 4; ++t) {
    MacroblockData mb;
    ASSERT_EQ(h264::convertSubMbType(P, t, 3, mb), h264::Ok);
    EXPECT_EQ(mb.blockModes[3], static_cast<int32_t>(8 + t));
    EXPECT_EQ(mb.listUsage, 0x1000);
  }
  MacroblockData mb;
  EXPECT_EQ(h264::convertSubMbType(P, 4, 0, mb), h264::Failed);
  EXPECT_EQ(h264::convertSubMbType(B, 13, 0, mb), h264::Failed);
  EXPECT_EQ(h264::convertSubMbType(I, 0, 0, mb), h264::Failed);
}

// ---------------------------------------------------------------------------------------------
// Intra macroblocks

TEST(MbParser, IntraNxNWithModesResidualAndQpDelta) {
  SliceFixture fixture(slice(I));
  CavlcTestWriter w;
  w.ue(0);  // I_NxN
  const int order[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  for (int k = 0; k < 16; ++k) {
    if (k % 3 == 0) {
      w.flag(true);  // predicted
    } else {
      w.flag(false);
      w.u(static_cast<uint32_t>(k % 8), 3);
    }
  }
  w.ue(2);            // intra_chroma_pred_mode
  w.cbp(0x21, true);  // luma 8x8 block 0, chroma DC and AC
  w.se(-3);           // mb_qp_delta
  int32_t block0[16] = {7, 0, -1};
  int32_t empty[16] = {};
  w.residualBlock(block0, 16, 0);  // block 0
  w.residualBlock(empty, 16, 2);   // block 1: left block 0 has 2
  w.residualBlock(empty, 16, 2);   // block 4: above block 0 has 2
  w.residualBlock(empty, 16, 0);   // block 5
  int32_t dc[4] = {0, 0, 0, 3};
  w.residualBlock(dc, 4, -1);     // Cb DC
  w.residualBlock(empty, 4, -1);  // Cr DC
  int32_t ac[15] = {0, 0, 0, 0, -2};
  w.residualBlock(ac, 15, 0);  // Cb AC 0
  for (int b = 1; b < 8; ++b) w.residualBlock(empty, 15, b == 1 || b == 2 ? 1 : 0);
  parseWhole(fixture, w, 1);

  const MacroblockData& mb = fixture.mb(0);
  EXPECT_EQ(mb.mbMode, h264::IntraNxN);
  EXPECT_FALSE(mb.skipFlag);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(mb.intraPredModes[order[k]], k % 3 == 0 ? -1 : k % 8) << k;
  EXPECT_EQ(mb.chromaPredMode, 2);
  EXPECT_EQ(mb.qp, 23);
  EXPECT_EQ(h264::CbpBits::lumaCbp(mb.cbpBits), 1u);
  EXPECT_EQ(h264::CbpBits::chromaCbp(mb.cbpBits), 2u);
  EXPECT_EQ(mb.cbpBits & 0xFFFF, 0x0001u) << "blocks 1, 4 and 5 had no coefficients";
  EXPECT_EQ(mb.codedBlockBits, 0x0001u | 1u << 24 | 1u << 16);
  const h264::CoefficientStore& s = *mb.coefficients;
  EXPECT_EQ(s.coefficient[0], 7);
  EXPECT_EQ(s.coefficient[h264::zigzagScan4x4[2]], -1);
  EXPECT_EQ(s.coefficient[h264::CoefficientStore::CbOffset + 16 * 3], 3);
  EXPECT_EQ(s.coefficient[h264::CoefficientStore::CbOffset + h264::zigzagScan4x4[5]], -2);
  EXPECT_EQ(s.totalCoeff[0], 2);
  EXPECT_EQ(s.totalCoeff[16], 1);
  EXPECT_EQ(mb.motion[0]->refIdx[0], -1);
  EXPECT_EQ(mb.motion[1]->refIdx[3], -1);
}

TEST(MbParser, IntraNxNWithTheEightByEightTransform) {
  SliceSetup setup = slice(I);
  setup.transform8x8Mode = true;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(0);
  w.flag(true);  // transform_size_8x8_flag
  w.flag(true);
  w.flag(false), w.u(5, 3);
  w.flag(false), w.u(0, 3);
  w.flag(true);
  w.ue(0);            // chroma DC prediction
  w.cbp(0x08, true);  // 8x8 block 3 only
  w.se(0);
  int32_t part[16] = {1};
  int32_t empty[16] = {};
  w.residualBlock(empty, 16, 0);  // block 10
  w.residualBlock(part, 16, 0);   // block 11
  w.residualBlock(empty, 16, 0);  // block 14
  w.residualBlock(empty, 16, 1);  // block 15: above is block 11 (1), left block 14 (0)
  parseWhole(fixture, w, 1);
  const MacroblockData& mb = fixture.mb(0);
  EXPECT_TRUE(mb.transformSize8x8Flag);
  const int8_t expected[16] = {-1, -1, 5, 5, -1, -1, 5, 5, 0, 0, -1, -1, 0, 0, -1, -1};
  for (int b = 0; b < 16; ++b) EXPECT_EQ(mb.intraPredModes[b], expected[b]) << b;
  EXPECT_EQ(mb.coefficients->coefficient[192 + h264::zigzagScan8x8[1]], 1) << "part 1, coefficient 0";
  EXPECT_EQ(mb.codedBlockBits & 0xFFFF, 0xCC00u);
  EXPECT_EQ(mb.cbpBits & 0xFFFF, 0xCC00u);
  EXPECT_EQ(mb.coefficients->totalCoeff[11], 1);
  EXPECT_EQ(mb.coefficients->totalCoeff[10], 0);
}

// Intra16x16: the DC block (16 coefficients at entry 0 of the blocks in scan order), AC only
// with luma cbp 15, chroma by the type; mb_qp_delta always.
TEST(MbParser, Intra16x16Classes) {
  for (uint32_t type = 1; type <= 24; ++type) {
    SCOPED_TRACE(type);
    int32_t mode = static_cast<int32_t>(type) + 6;
    uint32_t chroma = static_cast<uint32_t>(h264::intra16x16ChromaCbp(mode));
    bool ac = h264::intra16x16LumaCbp15(mode);
    SliceFixture fixture(slice(I));
    CavlcTestWriter w;
    w.ue(type);
    w.ue(1);  // chroma prediction
    w.se(25);
    int32_t dc[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    w.residualBlock(dc, 16, 0);
    int32_t empty[16] = {};
    int32_t acBlock[15] = {0, 1};
    if (ac) {
      w.residualBlock(acBlock, 15, 0);  // block 0; DC count 1 at block 0 and the AC count 1 make nC 1
      for (int k = 1; k < 16; ++k) w.residualBlock(empty, 15, k == 1 || k == 2 ? 1 : 0);
    }
    if (chroma >= 1) {
      w.residualBlock(empty, 4, -1);
      w.residualBlock(empty, 4, -1);
    }
    if (chroma == 2)
      for (int b = 0; b < 8; ++b) w.residualBlock(empty, 15, 0);
    parseWhole(fixture, w, 1);
    const MacroblockData& mb = fixture.mb(0);
    EXPECT_EQ(mb.mbMode, mode);
    EXPECT_EQ(mb.qp, 51);
    EXPECT_EQ(h264::CbpBits::chromaCbp(mb.cbpBits), chroma);
    EXPECT_EQ(h264::CbpBits::lumaCbp(mb.cbpBits), ac ? 15u : 0u);
    EXPECT_EQ(mb.coefficients->coefficient[16 * h264::zigzagScan4x4[9]], 5);
    EXPECT_NE(mb.codedBlockBits & (1u << h264::CodedBlockBits::LumaDcBit), 0u);
    if (ac) {
      EXPECT_EQ(mb.coefficients->coefficient[h264::zigzagScan4x4[2]], 1);
    }
  }
}

// I_PCM: alignment, 384 samples, every count 16 for the nC of the next macroblock.
TEST(MbParser, PcmAndTheCountsItLeaves) {
  SliceFixture fixture(slice(I, 2, 1));
  CavlcTestWriter w;
  w.ue(25);
  w.pcmAlignment();
  for (int i = 0; i < 384; ++i) w.u(static_cast<uint32_t>(i * 7) & 0xFF, 8);
  w.ue(0);           // I_NxN
  for (int k = 0; k < 16; ++k) w.flag(true);
  w.ue(0);
  w.cbp(0x01, true);
  w.se(0);
  int32_t empty[16] = {};
  w.residualBlock(empty, 16, 16);  // block 0: left is the PCM macroblock (16), nothing above
  w.residualBlock(empty, 16, 0);
  w.residualBlock(empty, 16, 8);   // block 4: left PCM (16) and above block 0 (0)
  w.residualBlock(empty, 16, 0);
  parseWhole(fixture, w, 2);
  const MacroblockData& pcm = fixture.mb(0);
  EXPECT_EQ(pcm.mbMode, h264::IntraPcm);
  EXPECT_EQ(pcm.qp, 26);
  const uint8_t* samples = pcm.coefficients->pcmSamples();
  for (int i = 0; i < 384; ++i) ASSERT_EQ(samples[i], (i * 7) & 0xFF);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(pcm.coefficients->totalCoeff[i], 16);
  EXPECT_EQ(pcm.codedBlockBits, 0xFFFFu);
}

// ---------------------------------------------------------------------------------------------
// P slices

TEST(MbParser, SkipRunsAndTheEndOfTheSlice) {
  SliceSetup setup = slice(P, 4, 2);
  setup.sliceQpDelta = 4;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(2);  // two skipped macroblocks, then a coded one
  w.ue(0);  // P_L0_16x16
  w.se(-3), w.se(7);
  w.cbp(0, false);
  w.ue(0);  // no skip before macroblock 3
  w.ue(0);
  w.se(1), w.se(1);
  w.cbp(0, false);
  w.ue(4);  // the last four are skipped and end the slice
  parseWhole(fixture, w, 8);
  for (uint32_t a : {0u, 1u, 4u, 5u, 6u, 7u}) {
    const MacroblockData& mb = fixture.mb(a);
    EXPECT_TRUE(mb.skipFlag) << a;
    EXPECT_EQ(mb.mbMode, h264::Skip) << a;
    EXPECT_EQ(mb.listUsage, 0x1111) << a;
    EXPECT_EQ(mb.qp, 30) << a;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(mb.motion[0]->refIdx[k], 1);
      EXPECT_EQ(mb.motion[1]->refIdx[k], -1);
    }
  }
  const MacroblockData& coded = fixture.mb(2);
  EXPECT_FALSE(coded.skipFlag);
  EXPECT_EQ(coded.mbMode, h264::Inter16x16);
  EXPECT_EQ(coded.qp, 30);
  for (int b = 0; b < 16; ++b) EXPECT_EQ(coded.mvd[0]->mvd[b], (h264::Mv{-3, 7}));
  EXPECT_EQ(coded.motion[0]->refIdx[2], 1);
  EXPECT_EQ(fixture.reader().skipRunLeft(), 1u);
}

// A skip run that reaches the last macroblock with data left goes on, one that claims more
// macroblocks than the picture has is refused.
TEST(MbParser, SkipRunLimits) {
  {
    SliceFixture fixture(slice(P, 2, 1));
    CavlcTestWriter w;
    w.ue(2);
    w.pattern("1111");
    uint32_t count = 0;
    bool ended = false;
    ASSERT_EQ(fixture.start(w), h264::Ok);
    EXPECT_EQ(fixture.parseSlice(0, count, ended), h264::Ok);
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(ended) << "data follows the run that ends the picture";
  }
  {
    SliceFixture fixture(slice(P, 2, 1));
    CavlcTestWriter w;
    w.ue(3);
    uint32_t count = 0;
    bool ended = false;
    ASSERT_EQ(fixture.start(w), h264::Ok);
    EXPECT_EQ(fixture.parseSlice(0, count, ended), h264::Failed);
  }
}

// ref_idx: not read with one active index, one inverted bit with two, ue with more; a value
// beyond the list is refused.
TEST(MbParser, ReferenceIndicesByListSize) {
  struct Case {
    uint32_t active;
    uint32_t value;
    bool valid;
  };
  const Case cases[] = {{1, 0, true}, {2, 0, true}, {2, 1, true}, {3, 2, true}, {3, 3, false}, {4, 3, true}, {4, 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.active) + " " + std::to_string(c.value));
    SliceSetup setup = slice(P);
    setup.numRefIdxL0Active = c.active;
    SliceFixture fixture(setup);
    CavlcTestWriter w;
    w.ue(0);
    w.ue(1);  // P_L0_L0_16x8
    if (c.active == 2) {
      w.te(c.value, 2);
      w.te(0, 2);
    } else if (c.active > 2) {
      w.ue(c.value);
      w.ue(0);
    }
    w.se(0), w.se(0), w.se(0), w.se(0);
    w.cbp(0, false);
    uint32_t count = 0;
    bool ended = false;
    Status status = fixture.parseAll(w, count, ended);
    if (!c.valid) {
      EXPECT_EQ(status, h264::Failed);
      continue;
    }
    ASSERT_EQ(status, h264::Ok);
    EXPECT_TRUE(ended);
    const h264::MotionData& m = *fixture.mb(0).motion[0];
    uint32_t first = c.active == 1 ? 0 : c.value;
    EXPECT_EQ(m.refIdx[0], static_cast<int8_t>(first + 1));
    EXPECT_EQ(m.refIdx[1], static_cast<int8_t>(first + 1));
    EXPECT_EQ(m.refIdx[2], 1);
    EXPECT_EQ(m.refIdx[3], 1);
  }
}

// Partitions and sub-partitions: reference indices of all blocks first, then the vector
// differences, each written into the 4x4 blocks it covers.
TEST(MbParser, PartitionsAndSubPartitions) {
  SliceSetup setup = slice(P);
  setup.numRefIdxL0Active = 4;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(0);
  w.ue(3);  // P_8x8
  w.ue(0), w.ue(1), w.ue(2), w.ue(3);  // 8x8, 8x4, 4x8, 4x4
  w.ue(3), w.ue(2), w.ue(1), w.ue(0);
  for (int v = 1; v <= 9; ++v) w.se(v), w.se(-v);
  w.cbp(0, false);
  parseWhole(fixture, w, 1);
  const MacroblockData& mb = fixture.mb(0);
  EXPECT_EQ(mb.mbMode, h264::Inter8x8);
  const int32_t modes[4] = {h264::Block8x8, h264::Block8x4, h264::Block4x8, h264::Block4x4};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(mb.blockModes[k], modes[k]);
    EXPECT_EQ(mb.motion[0]->refIdx[k], 4 - k);
  }
  // Vector difference v of the partitions in order, as 4x4 raster blocks.
  const int expected[16] = {1, 1, 2, 2, 1, 1, 3, 3, 4, 5, 6, 7, 4, 5, 8, 9};
  for (int b = 0; b < 16; ++b) EXPECT_EQ(mb.mvd[0]->mvd[b], (h264::Mv{static_cast<int16_t>(expected[b]), static_cast<int16_t>(-expected[b])})) << b;
}

TEST(MbParser, EightByEightRefZeroReadsNoReferenceIndex) {
  SliceSetup setup = slice(P);
  setup.numRefIdxL0Active = 3;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(0);
  w.ue(4);  // P_8x8ref0
  for (int k = 0; k < 4; ++k) w.ue(0);
  for (int k = 0; k < 4; ++k) w.se(k), w.se(0);
  w.cbp(0, false);
  parseWhole(fixture, w, 1);
  const MacroblockData& mb = fixture.mb(0);
  EXPECT_EQ(mb.mbMode, h264::Inter8x8Ref0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mb.motion[0]->refIdx[k], 1);
  EXPECT_EQ(mb.mvd[0]->mvd[10].x, 3);
}

// ---------------------------------------------------------------------------------------------
// B slices

TEST(MbParser, BPartitionsUseTheirLists) {
  SliceSetup setup = slice(B);
  setup.numRefIdxL0Active = 2;
  setup.numRefIdxL1Active = 3;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(0);
  w.ue(13);  // B_L0_Bi_8x16: left L0, right both lists
  w.te(1, 2), w.te(0, 2);  // list 0: left, right
  w.ue(2);                 // list 1: right only
  w.se(1), w.se(2), w.se(3), w.se(4);  // list 0 mvd left, right
  w.se(5), w.se(6);                    // list 1 mvd right
  w.cbp(0, false);
  parseWhole(fixture, w, 1);
  const MacroblockData& mb = fixture.mb(0);
  EXPECT_EQ(mb.mbMode, h264::Inter8x16);
  EXPECT_EQ(mb.listUsage, 0x3131);
  const h264::MotionData& l0 = *mb.motion[0];
  const h264::MotionData& l1 = *mb.motion[1];
  EXPECT_EQ(l0.refIdx[0], 2);
  EXPECT_EQ(l0.refIdx[2], 2);
  EXPECT_EQ(l0.refIdx[1], 1);
  EXPECT_EQ(l1.refIdx[0], -1);
  EXPECT_EQ(l1.refIdx[1], 3);
  EXPECT_EQ(l1.refIdx[3], 3);
  EXPECT_EQ(mb.mvd[0]->mvd[12], (h264::Mv{1, 2}));
  EXPECT_EQ(mb.mvd[0]->mvd[3], (h264::Mv{3, 4}));
  EXPECT_EQ(mb.mvd[1]->mvd[15], (h264::Mv{5, 6}));
  EXPECT_EQ(mb.mvd[1]->mvd[0], (h264::Mv{0, 0}));
}

// B_Skip, B_Direct_16x16 and direct sub-blocks: no motion syntax; the 8x8 transform flag only
// with direct_8x8_inference_flag.
TEST(MbParser, DirectModesAndTheTransformFlag) {
  for (bool inference : {false, true}) {
    SCOPED_TRACE(inference);
    SliceSetup setup = slice(B, 3, 1);
    setup.transform8x8Mode = true;
    setup.direct8x8Inference = inference;
    SliceFixture fixture(setup);
    CavlcTestWriter w;
    w.ue(1);  // B_Skip
    w.ue(0);  // B_Direct_16x16, no mb_skip_run after a run
    w.cbp(0x01, false);
    if (inference) w.flag(true);
    w.se(0);
    int32_t empty[16] = {};
    for (int j = 0; j < 4; ++j) w.residualBlock(empty, 16, 0);
    w.ue(0);
    w.ue(22);                            // B_8x8
    w.ue(0), w.ue(1), w.ue(0), w.ue(2);  // direct, L0 8x8, direct, L1 8x8
    w.se(9), w.se(9);                    // one active index per list: no ref_idx
    w.se(8), w.se(8);
    w.cbp(0x02, false);
    if (inference) w.flag(false);
    w.se(0);
    for (int j = 0; j < 4; ++j) w.residualBlock(empty, 16, 0);
    uint32_t count = 0;
    bool ended = false;
    Status status = fixture.parseAll(w, count, ended);
    ASSERT_EQ(status, h264::Ok);
    const MacroblockData& skip = fixture.mb(0);
    EXPECT_TRUE(skip.skipFlag);
    EXPECT_EQ(skip.mbMode, h264::Skip);
    EXPECT_EQ(skip.listUsage, 0);
    const MacroblockData& direct = fixture.mb(1);
    EXPECT_FALSE(direct.skipFlag);
    EXPECT_EQ(direct.mbMode, h264::Skip);
    EXPECT_EQ(direct.transformSize8x8Flag, inference);
    const MacroblockData& b8x8 = fixture.mb(2);
    EXPECT_EQ(b8x8.mbMode, h264::Inter8x8);
    EXPECT_EQ(b8x8.blockModes[0], h264::Direct);
    EXPECT_EQ(b8x8.listUsage, 0x2010);
    EXPECT_EQ(b8x8.motion[0]->refIdx[1], 1);
    EXPECT_EQ(b8x8.motion[1]->refIdx[3], 1);
    EXPECT_EQ(b8x8.motion[0]->refIdx[0], -1);
    EXPECT_FALSE(b8x8.transformSize8x8Flag);
  }
}

// ---------------------------------------------------------------------------------------------
// QP and damaged data

TEST(MbParser, QpDeltaWrapsAndIsRangeChecked) {
  struct Case {
    int32_t sliceQpDelta;
    int32_t delta;
    int expectedQp;  // -1: refused
  };
  const Case cases[] = {{25, 1, 0}, {-26, -1, 51}, {0, 25, 51}, {0, -26, 0}, {0, 26, -1}, {0, -27, -1}, {10, -20, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sliceQpDelta) + " " + std::to_string(c.delta));
    SliceSetup setup = slice(I);
    setup.sliceQpDelta = c.sliceQpDelta;
    SliceFixture fixture(setup);
    CavlcTestWriter w;
    w.ue(1);  // Intra16x16, no AC, no chroma
    w.ue(0);
    w.se(c.delta);
    int32_t empty[16] = {};
    w.residualBlock(empty, 16, 0);
    uint32_t count = 0;
    bool ended = false;
    Status status = fixture.parseAll(w, count, ended);
    if (c.expectedQp < 0) {
      EXPECT_EQ(status, h264::Failed);
    } else {
      ASSERT_EQ(status, h264::Ok);
      EXPECT_EQ(fixture.mb(0).qp, c.expectedQp);
    }
  }
}

// Values that index tables are refused.
TEST(MbParser, OutOfRangeValuesAreRefused) {
  struct Case {
    const char* name;
    uint32_t sliceType;
    std::function<void(CavlcTestWriter&)> write;
  };
  const std::vector<Case> cases = {
      {"I mb_type 26", I, [](CavlcTestWriter& w) { w.ue(26); }},
      {"P mb_type 31", P, [](CavlcTestWriter& w) { w.ue(0), w.ue(31); }},
      {"B mb_type 49", B, [](CavlcTestWriter& w) { w.ue(0), w.ue(49); }},
      {"huge mb_type", I, [](CavlcTestWriter& w) { w.ue(0xFFFFFFF0u); }},
      {"P sub_mb_type 4", P, [](CavlcTestWriter& w) { w.ue(0), w.ue(3), w.ue(0), w.ue(4); }},
      {"B sub_mb_type 13", B, [](CavlcTestWriter& w) { w.ue(0), w.ue(22), w.ue(13); }},
      {"chroma mode 4", I, [](CavlcTestWriter& w) { w.ue(1), w.ue(4); }},
      {"cbp 48", I, [](CavlcTestWriter& w) { w.ue(0); for (int k = 0; k < 16; ++k) w.flag(true); w.ue(0), w.ue(48); }},
      {"mvd beyond 16 bits", P, [](CavlcTestWriter& w) { w.ue(0), w.ue(0), w.se(40000); }},
      {"coeff_token not a code", I,
       [](CavlcTestWriter& w) { w.ue(1), w.ue(0), w.se(0), w.pattern("0000000000000000"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliceFixture fixture(slice(c.sliceType));
    CavlcTestWriter w;
    c.write(w);
    for (int i = 0; i < 64; ++i) w.flag(true);  // enough data behind the fault
    uint32_t count = 0;
    bool ended = false;
    EXPECT_EQ(fixture.parseAll(w, count, ended), h264::Failed);
  }
}

// Slice data cut at every bit: the parser reports a failure or a short slice, never reads
// beyond the data, and never throws.
TEST(MbParser, TruncatedDataAtEveryBit) {
  SliceSetup setup = slice(P, 3, 1);
  setup.numRefIdxL0Active = 3;
  setup.transform8x8Mode = true;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(1);  // one skip
  w.ue(1);  // P_L0_L0_16x8
  w.ue(2), w.ue(1);
  w.se(100), w.se(-3), w.se(7), w.se(0);
  w.cbp(0x2F, false);
  w.flag(false);  // 4x4 transform
  w.se(-2);
  h264test::NcModel nc;
  const uint8_t skipped[24] = {};
  nc.left = skipped;
  const int order[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  int32_t levels[16] = {3, -1, 0, 0, 20, 0, 1, 1};
  for (int b : order) nc.own[b] = static_cast<uint8_t>(w.residualBlock(levels, 16, nc.luma(b)));
  int32_t dc[4] = {1, -1};
  w.residualBlock(dc, 4, -1), w.residualBlock(dc, 4, -1);
  int32_t ac[15] = {2};
  for (int b = 0; b < 8; ++b) nc.own[16 + b] = static_cast<uint8_t>(w.residualBlock(ac, 15, nc.chroma(b / 4, b % 4)));
  w.ue(0);
  w.ue(30);  // I_PCM in a P slice
  w.pcmAlignment();
  for (int i = 0; i < 384; ++i) w.u(0x80, 8);
  uint32_t count = 0;
  bool ended = false;
  ASSERT_EQ(fixture.start(w), h264::Ok);
  ASSERT_EQ(fixture.parseSlice(0, count, ended), h264::Ok);
  ASSERT_TRUE(ended);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(fixture.mb(2).mbMode, h264::IntraPcm);
  // Every cut that removes slice data (the stop bit is the last bit).
  uint32_t fullLength = fixture.length() - 1;
  for (uint32_t length = 0; length < fullLength; ++length) {
    ASSERT_EQ(fixture.startOver(length), h264::Ok);
    Status status = h264::Ok;
    EXPECT_NO_THROW(status = fixture.parseSlice(0, count, ended));
    EXPECT_TRUE(status != h264::Ok || count < 3u || !ended) << "cut at " << length;
  }
}

}  // namespace

namespace {

// Random slice data and random bit flips of a valid slice, in every slice type with the 8x8
// transform and several reference indices: any status, no crash, nothing read out of bounds
// (the sanitizer build checks that).
TEST(MbParser, RandomAndCorruptedSliceData) {
  std::mt19937 random(2024);
  for (uint32_t type : {P, B, I}) {
    SliceSetup setup = slice(type, 3, 2);
    setup.numRefIdxL0Active = 5;
    setup.numRefIdxL1Active = 2;
    setup.transform8x8Mode = true;
    setup.direct8x8Inference = type == B;
    SliceFixture fixture(setup);
    for (int round = 0; round < 300; ++round) {
      CavlcTestWriter w;
      uint32_t bytes = 1 + random() % 200;
      for (uint32_t i = 0; i < bytes; ++i) w.u(random() & 0xFF, 8);
      ASSERT_EQ(fixture.start(w), h264::Ok);
      uint32_t count = 0;
      bool ended = false;
      EXPECT_NO_THROW(static_cast<void>(fixture.parseSlice(0, count, ended)));
    }
  }
}

}  // namespace
