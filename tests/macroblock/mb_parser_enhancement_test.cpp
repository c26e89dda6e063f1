// Macroblocks of scalable-layer slices (EI, EP, EB) with the CAVLC reader, written element by
// element as the macroblock syntax of the scalable layers orders them: skipped macroblocks,
// where base_mode_flag comes from, base-mode macroblocks, motion prediction flags and the
// reference indices they make absent, residual prediction and the smoothed reference flag, the
// 8x8 transform with base mode, intra macroblocks, MBAFF pairs and data cut short. Each slice
// must end exactly where the writer ended it, so an element read too many or too few fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "parser_test_support.h"
#include "syntax/scan_tables.h"

namespace {

using h264::MacroblockData;
using h264::MotionData;
using h264::Mv;
using h264::Ok;
using h264::Status;
using h264test::CavlcTestWriter;
using h264test::SliceFixture;
using h264test::SliceSetup;

constexpr uint32_t P = 0, B = 1, I = 2;
constexpr int kTopLeft4x4Of8x8[4] = {0, 2, 8, 10};

// A slice of a scalable layer that predicts from base layer 0, every macroblock inside the crop
// window unless the test says otherwise.
SliceSetup layer(uint32_t type, uint32_t width = 1, uint32_t height = 1) {
  SliceSetup s;
  s.sliceType = type;
  s.widthInMbs = width;
  s.heightInMbs = height;
  s.scalable = true;
  s.baseId = 0;
  return s;
}

// Parses the written slice from macroblock 0 and expects its end after expectedCount
// macroblocks with only the stop bit left. dirtyFirst fills macroblock 0 with values no parse
// leaves before it is parsed, so that the test sees what the parse writes.
void parseLayer(SliceFixture& fixture, CavlcTestWriter& w, uint32_t expectedCount, bool dirtyFirst = false) {
  ASSERT_EQ(fixture.start(w), Ok);
  if (dirtyFirst) {
    MacroblockData& mb = *fixture.access(0).current;
    mb.baseModeFlag = true;
    mb.mbMode = h264::IntraPcm;
    mb.listUsage = 0x2222;
    mb.residualPredFlags = 0xFFFF;
    mb.smoothedRefFlag = true;
    mb.transformSize8x8Flag = true;
    mb.chromaPredMode = 3;
    for (int8_t& m : mb.intraPredModes) m = 5;
    for (int32_t& b : mb.blockModes) b = h264::Block4x4;
    for (int list = 0; list < 2; ++list) {
      mb.motion[list]->clear(5);
      mb.motion[list]->motionPredFlags = 0xFFFF;
      for (Mv& v : mb.mvd[list]->mvd) v = Mv{7, -7};
    }
  }
  uint32_t count = 0;
  bool ended = false;
  ASSERT_EQ(fixture.parseSlice(0, count, ended), Ok);
  EXPECT_TRUE(ended);
  EXPECT_EQ(count, expectedCount);
  EXPECT_EQ(fixture.bits().bitsLeft(), 1u);
}

void expectRefIdx(const MotionData& m, int8_t value, uint16_t motionPredFlags) {
  for (int k = 0; k < 4; ++k) EXPECT_EQ(m.refIdx[k], value) << "8x8 block " << k;
  EXPECT_EQ(m.motionPredFlags, motionPredFlags);
}

void expectNoMvd(const MacroblockData& mb) {
  for (int list = 0; list < 2; ++list)
    for (int b = 0; b < 16; ++b) EXPECT_EQ(mb.mvd[list]->mvd[b], Mv{}) << list << " " << b;
}

void expectDcIntraModes(const MacroblockData& mb) {
  for (int b = 0; b < 16; ++b) EXPECT_EQ(mb.intraPredModes[b], 2) << b;
  EXPECT_EQ(mb.chromaPredMode, 0);
}

// ---------------------------------------------------------------------------------------------
// Skipped macroblocks

// Whatever the slice's defaults, a skipped macroblock has no base mode, no residual prediction
// and no motion prediction; in B slices both lists take ref_idx 0.
TEST(MbParserEnhancement, SkippedMacroblocksTakeNothingFromTheBaseLayer) {
  for (uint32_t type : {P, B}) {
    SCOPED_TRACE(type);
    SliceSetup setup = layer(type, 3, 1);
    setup.sliceQpDelta = -4;
    setup.defaultBaseMode = true;
    setup.adaptiveMotionPrediction = false;
    setup.defaultMotionPrediction = true;
    setup.useSmoothedRef = true;  // with adaptive_residual_prediction_flag 0: residual prediction
    SliceFixture fixture(setup);
    CavlcTestWriter w;
    w.ue(3);  // the whole slice is skipped
    parseLayer(fixture, w, 3, true);
    for (uint32_t a = 0; a < 3; ++a) {
      SCOPED_TRACE(a);
      const MacroblockData& mb = fixture.mb(a);
      EXPECT_TRUE(mb.skipFlag);
      EXPECT_EQ(mb.mbMode, h264::Skip);
      EXPECT_FALSE(mb.baseModeFlag);
      EXPECT_EQ(mb.residualPredFlags, 0);
      EXPECT_FALSE(mb.smoothedRefFlag);
      EXPECT_FALSE(mb.transformSize8x8Flag);
      EXPECT_EQ(mb.cbpBits, 0u);
      EXPECT_EQ(mb.qp, 22);
      EXPECT_EQ(mb.listUsage, type == B ? 0x3333 : 0x1111);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(mb.blockModes[k], h264::Block8x8);
      expectRefIdx(*mb.motion[0], 1, 0);
      expectRefIdx(*mb.motion[1], type == B ? 1 : -1, 0);
      expectNoMvd(mb);
      expectDcIntraModes(mb);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// base_mode_flag

// base_mode_flag is 0 without a base layer and outside the crop window; inside it is read with
// adaptive_prediction_flag, else it is default_base_mode_flag.
TEST(MbParserEnhancement, WhereBaseModeFlagComesFrom) {
  struct Case {
    const char* name;
    bool hasBase;
    bool inCrop;
    bool adaptivePrediction;
    bool defaultBaseMode;
    int written;  // the coded flag, -1 when it is not in the stream
    bool expected;
  };
  const Case cases[] = {
      {"no base layer", false, true, false, true, -1, false},
      {"outside the window, adaptive", true, false, true, true, -1, false},
      {"outside the window, default 1", true, false, false, true, -1, false},
      {"adaptive, coded 1", true, true, true, true, 1, true},
      {"adaptive, coded 0", true, true, true, true, 0, false},
      {"default 1", true, true, false, true, -1, true},
      {"default 0", true, true, false, false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliceSetup setup = layer(P);
    if (!c.hasBase) setup.baseId = -1;
    setup.adaptivePrediction = c.adaptivePrediction;
    setup.defaultBaseMode = c.defaultBaseMode;
    setup.adaptiveMotionPrediction = c.adaptivePrediction;  // as the header leaves it
    setup.useSmoothedRef = false;
    SliceFixture fixture(setup);
    fixture.setCropWindow([&](uint32_t) { return c.inCrop; });
    CavlcTestWriter w;
    w.ue(0);  // mb_skip_run
    if (c.written >= 0) w.flag(c.written != 0);
    if (!c.expected) {
      w.ue(0);  // P_L0_16x16
      // motion_prediction_flag_l0
      if (c.hasBase && c.inCrop && c.adaptivePrediction) w.flag(false);
      w.se(5), w.se(-6);
    }
    w.cbp(0, false);
    parseLayer(fixture, w, 1, true);
    const MacroblockData& mb = fixture.mb(0);
    EXPECT_EQ(mb.baseModeFlag, c.expected);
    EXPECT_FALSE(mb.skipFlag);
    if (c.expected) {
      EXPECT_EQ(mb.mbMode, h264::Skip);
      EXPECT_EQ(mb.listUsage, 0);
      expectNoMvd(mb);
    } else {
      EXPECT_EQ(mb.mbMode, h264::Inter16x16);
      EXPECT_EQ(mb.mvd[0]->mvd[15], (Mv{5, -6}));
      expectRefIdx(*mb.motion[0], 1, 0);
    }
  }
}

// A base-mode macroblock has no mb_type and no motion syntax: coded_block_pattern with the
// inter column, the transform size flag whenever the 8x8 transform is on and luma is coded,
// mb_qp_delta, the residual prediction flags, then the residual. Its record keeps the reset
// mode and cleared motion until decoding inherits them.
TEST(MbParserEnhancement, BaseModeMacroblocksCarryOnlyTheirResidual) {
  SliceSetup setup = layer(P, 2, 1);
  setup.transform8x8Mode = true;
  setup.adaptivePrediction = true;
  setup.adaptiveResidualPrediction = true;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(0);
  w.flag(true);  // base_mode_flag
  w.ue(2);       // coded_block_pattern 1 in the inter column (15 in the intra one)
  w.flag(true);  // transform_size_8x8_flag
  w.se(-2);
  w.flag(true);  // residual_prediction_flag
  w.flag(true);  // smoothed reference flag
  int32_t first[16] = {4};
  int32_t empty[16] = {};
  w.residualBlock(first, 16, 0);  // the four 4x4 parts of 8x8 block 0, nC below 2 for all
  w.residualBlock(empty, 16, 1);
  w.residualBlock(empty, 16, 1);
  w.residualBlock(empty, 16, 0);
  w.ue(0);
  w.flag(true);   // base_mode_flag
  w.ue(0);        // coded_block_pattern 0: no transform flag, no QP delta
  w.flag(false);  // residual_prediction_flag 0: no smoothed reference flag
  parseLayer(fixture, w, 2, true);

  const MacroblockData& mb = fixture.mb(0);
  EXPECT_TRUE(mb.baseModeFlag);
  EXPECT_EQ(mb.mbMode, h264::Skip);
  EXPECT_EQ(mb.listUsage, 0);
  EXPECT_TRUE(mb.transformSize8x8Flag);
  EXPECT_EQ(h264::CbpBits::lumaCbp(mb.cbpBits), 1u);
  EXPECT_EQ(h264::CbpBits::chromaCbp(mb.cbpBits), 0u);
  EXPECT_EQ(mb.qp, 24);
  EXPECT_EQ(mb.residualPredFlags, 0xFFFF);
  EXPECT_TRUE(mb.smoothedRefFlag);
  EXPECT_EQ(mb.coefficients->coefficient[h264::zigzagScan8x8[0]], 4);
  EXPECT_EQ(mb.codedBlockBits & 0xFFFF, 0x0033u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mb.blockModes[k], h264::Block8x8);
  expectRefIdx(*mb.motion[0], -1, 0);
  expectRefIdx(*mb.motion[1], -1, 0);
  expectNoMvd(mb);
  expectDcIntraModes(mb);

  const MacroblockData& second = fixture.mb(1);
  EXPECT_TRUE(second.baseModeFlag);
  EXPECT_EQ(second.cbpBits, 0u);
  EXPECT_FALSE(second.transformSize8x8Flag);
  EXPECT_EQ(second.qp, 24) << "the QP of the macroblock before";
  EXPECT_EQ(second.residualPredFlags, 0);
  EXPECT_FALSE(second.smoothedRefFlag);
}

// transform_size_8x8_flag: with base mode whenever the picture parameter set allows it and luma
// is coded; without base mode only where the partitions admit it.
TEST(MbParserEnhancement, TransformSizeFlagWithBaseMode) {
  struct Case {
    const char* name;
    bool baseMode;
    bool subBlocks;  // P_8x8 with a 4x4 sub-block, else P_L0_16x16 (without base mode)
    bool transform8x8Mode;
    uint32_t cbp;
    bool read;
  };
  const Case cases[] = {
      {"base mode", true, false, true, 0x01, true},
      {"base mode, 8x8 transform off", true, false, false, 0x01, false},
      {"base mode, chroma only", true, false, true, 0x10, false},
      {"P_8x8 with 4x4 sub-blocks", false, true, true, 0x01, false},
      {"P_L0_16x16", false, false, true, 0x01, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliceSetup setup = layer(P);
    setup.transform8x8Mode = c.transform8x8Mode;
    setup.defaultBaseMode = c.baseMode;
    setup.adaptiveMotionPrediction = false;
    setup.useSmoothedRef = false;
    SliceFixture fixture(setup);
    CavlcTestWriter w;
    w.ue(0);
    if (!c.baseMode) {
      if (c.subBlocks) {
        w.ue(3);  // P_8x8
        w.ue(0), w.ue(0), w.ue(3), w.ue(0);
        for (int i = 0; i < 7; ++i) w.se(i), w.se(0);
      } else {
        w.ue(0);
        w.se(1), w.se(1);
      }
    }
    w.cbp(c.cbp, false);
    if (c.read) w.flag(true);
    w.se(0);
    int32_t empty[16] = {};
    if ((c.cbp & 15) != 0)
      for (int j = 0; j < 4; ++j) w.residualBlock(empty, 16, 0);
    if ((c.cbp >> 4) != 0) w.residualBlock(empty, 4, -1), w.residualBlock(empty, 4, -1);
    parseLayer(fixture, w, 1);
    EXPECT_EQ(fixture.mb(0).transformSize8x8Flag, c.read);
    EXPECT_EQ(fixture.mb(0).baseModeFlag, c.baseMode);
  }
}

// ---------------------------------------------------------------------------------------------
// Residual prediction

// residual_prediction_flag is read for base-mode and inter macroblocks where the slice adapts
// it (not in I slices), after mb_qp_delta and whether or not the macroblock is coded; without
// adaptation it is set for them when the slice has a base and use_smoothed_ref_flag. The
// smoothed reference flag follows a set residual_prediction_flag of a base-mode macroblock with
// use_smoothed_ref_flag and without AVC_rewrite_flag.
TEST(MbParserEnhancement, ResidualPredictionAndSmoothedReferenceFlags) {
  enum Kind { BaseMode, Inter, Intra };
  struct Case {
    const char* name;
    uint32_t sliceType;
    bool adaptive;
    bool hasBase;
    bool useSmoothedRef;
    bool avcRewrite;
    Kind kind;
    bool coded;
    int residualBit;  // -1: not in the stream
    int smoothedBit;
    uint16_t residualPredFlags;
    bool smoothedRefFlag;
  };
  const Case cases[] = {
      {"base mode, both flags 1", P, true, true, true, false, BaseMode, false, 1, 1, 0xFFFF, true},
      {"base mode, smoothed 0", P, true, true, true, false, BaseMode, false, 1, 0, 0xFFFF, false},
      {"base mode, coded, both flags 1", P, true, true, true, false, BaseMode, true, 1, 1, 0xFFFF, true},
      {"base mode, residual 0", P, true, true, true, false, BaseMode, false, 0, -1, 0, false},
      {"base mode, AVC rewrite", P, true, true, true, true, BaseMode, false, 1, -1, 0xFFFF, false},
      {"base mode, no smoothing", P, true, true, false, false, BaseMode, false, 1, -1, 0xFFFF, false},
      {"inter", P, true, true, true, false, Inter, false, 1, -1, 0xFFFF, false},
      {"inter, coded", P, true, true, true, false, Inter, true, 0, -1, 0, false},
      {"intra", P, true, true, true, false, Intra, false, -1, -1, 0, false},
      {"I slice, base mode", I, true, true, true, false, BaseMode, false, -1, -1, 0, false},
      {"default, inter", P, false, true, true, false, Inter, false, -1, -1, 0xFFFF, false},
      {"default without smoothing, inter", P, false, true, false, false, Inter, false, -1, -1, 0, false},
      {"default without a base layer, inter", P, false, false, true, false, Inter, false, -1, -1, 0, false},
      {"default, I slice, base mode", I, false, true, true, false, BaseMode, false, -1, -1, 0xFFFF, false},
      {"default, I slice, intra", I, false, true, true, false, Intra, false, -1, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliceSetup setup = layer(c.sliceType);
    if (!c.hasBase) setup.baseId = -1;
    setup.adaptiveResidualPrediction = c.adaptive;
    setup.useSmoothedRef = c.useSmoothedRef;
    setup.avcRewrite = c.avcRewrite;
    setup.defaultBaseMode = c.kind == BaseMode;
    setup.adaptiveMotionPrediction = false;
    SliceFixture fixture(setup);
    CavlcTestWriter w;
    if (c.sliceType != I) w.ue(0);
    if (c.kind == Inter) {
      w.ue(0);
      w.se(1), w.se(-1);
    } else if (c.kind == Intra) {
      w.ue(c.sliceType == I ? 0 : 5);  // I_NxN
      for (int k = 0; k < 16; ++k) w.flag(true);
      w.ue(0);
    }
    w.cbp(c.coded ? 0x10 : 0, c.kind == Intra);
    if (c.coded) w.se(3);
    if (c.residualBit >= 0) w.flag(c.residualBit != 0);
    if (c.smoothedBit >= 0) w.flag(c.smoothedBit != 0);
    int32_t empty[4] = {};
    if (c.coded) w.residualBlock(empty, 4, -1), w.residualBlock(empty, 4, -1);
    parseLayer(fixture, w, 1, true);
    const MacroblockData& mb = fixture.mb(0);
    EXPECT_EQ(mb.baseModeFlag, c.kind == BaseMode);
    EXPECT_EQ(mb.residualPredFlags, c.residualPredFlags);
    EXPECT_EQ(mb.smoothedRefFlag, c.smoothedRefFlag);
    EXPECT_EQ(mb.qp, c.coded ? 29 : 26);
  }
}

// ---------------------------------------------------------------------------------------------
// Motion prediction flags and reference indices

// One partition of a macroblock type: its top-left 4x4 block, the 4x4 blocks it covers, the
// lists it uses (bit 0 list 0, bit 1 list 1) and whether it is a direct 8x8 block.
struct Partition {
  int block;
  uint16_t mask;
  int lists;
  bool direct = false;
};

struct MotionCase {
  const char* name;
  uint32_t sliceType;
  uint32_t mbType;
  std::vector<uint32_t> subMbTypes;
  std::vector<Partition> partitions;
  bool adaptivePrediction;
  bool adaptiveMotionPrediction;
  bool defaultMotionPrediction;
  bool mayUseBase;       // the slice has a base and the macroblock lies in the crop window
  uint32_t flagBits;     // bit 2 * partition + list: the motion_prediction_flag written
  bool refZero = false;  // P_8x8ref0
};

const uint16_t k16x8[2] = {0x00FF, 0xFF00};
const uint16_t k8x16[2] = {0x3333, 0xCCCC};
const uint16_t k8x8[4] = {0x0033, 0x00CC, 0x3300, 0xCC00};

std::vector<Partition> sixteenByEight(int top, int bottom) { return {{0, k16x8[0], top}, {8, k16x8[1], bottom}}; }
std::vector<Partition> eightBySixteen(int left, int right) { return {{0, k8x16[0], left}, {2, k8x16[1], right}}; }
std::vector<Partition> eightByEight(const int lists[4]) {
  std::vector<Partition> parts;
  for (int k = 0; k < 4; ++k)
    parts.push_back({kTopLeft4x4Of8x8[k], k8x8[k], lists[k] == 0 ? 3 : lists[k], lists[k] == 0});
  return parts;
}

// Per list: the flags (read per partition that uses the list, direct blocks none, or all from
// the default), then per list the reference indices of the partitions that use it unless their
// flag is set and adaptive_prediction_flag is, then per list the vector differences.
TEST(MbParserEnhancement, MotionPredictionFlagsAndTheReferenceIndicesTheyReplace) {
  const int bSubLists[4] = {0, 1, 2, 3};  // B_Direct_8x8, B_L0_8x8, B_L1_8x8, B_Bi_8x8
  const int pSubLists[4] = {1, 1, 1, 1};
  const std::vector<MotionCase> cases = {
      {"P 16x16 predicted", P, 0, {}, {{0, 0xFFFF, 1}}, true, true, false, true, 0x1},
      {"P 16x16 not predicted", P, 0, {}, {{0, 0xFFFF, 1}}, true, true, false, true, 0x0},
      {"P 16x8", P, 1, {}, sixteenByEight(1, 1), true, true, false, true, 0x1},
      {"P 8x16", P, 2, {}, eightBySixteen(1, 1), true, true, false, true, 0x4},
      {"P 8x8", P, 3, {0, 0, 0, 0}, eightByEight(pSubLists), true, true, false, true, 0x41},
      {"P 8x8ref0", P, 4, {0, 0, 0, 0}, eightByEight(pSubLists), true, true, false, true, 0x14, true},
      {"adaptive motion alone: indices read", P, 1, {}, sixteenByEight(1, 1), false, true, false, true, 0x5},
      {"default flag 1", P, 0, {}, {{0, 0xFFFF, 1}}, false, false, true, true, 0},
      {"default flag 0", P, 0, {}, {{0, 0xFFFF, 1}}, false, false, false, true, 0},
      {"outside the window or without a base", P, 1, {}, sixteenByEight(1, 1), true, true, true, false, 0},
      {"B L0/Bi 16x8", B, 12, {}, sixteenByEight(1, 3), true, true, false, true, 0x1 | 0x8},
      {"B 8x8, direct block", B, 22, {0, 1, 2, 3}, eightByEight(bSubLists), true, true, false, true, 0xC4},
      {"B Bi/Bi 8x16, default flags", B, 21, {}, eightBySixteen(3, 3), false, false, true, true, 0},
  };
  for (const MotionCase& c : cases) {
    SCOPED_TRACE(c.name);
    SliceSetup setup = layer(c.sliceType);
    setup.numRefIdxL0Active = 3;
    setup.numRefIdxL1Active = 3;
    setup.adaptivePrediction = c.adaptivePrediction;
    setup.defaultBaseMode = false;
    setup.adaptiveMotionPrediction = c.adaptiveMotionPrediction;
    setup.defaultMotionPrediction = c.defaultMotionPrediction;
    setup.useSmoothedRef = false;
    SliceFixture fixture(setup);
    fixture.setCropWindow([&](uint32_t) { return c.mayUseBase; });
    const int lists = c.sliceType == B ? 2 : 1;
    const int parts = static_cast<int>(c.partitions.size());
    auto uses = [&](int part, int list) { return (c.partitions[part].lists >> list) & 1; };
    auto flagOf = [&](int part, int list) -> bool {
      if (!c.mayUseBase) return false;
      if (!c.adaptiveMotionPrediction) return c.defaultMotionPrediction;
      return !c.partitions[part].direct && ((c.flagBits >> (2 * part + list)) & 1) != 0;
    };
    auto refValue = [](int part, int list) { return static_cast<uint32_t>((part + 2 * list) % 3); };
    auto mvdOf = [](int part, int list) { return static_cast<int16_t>(10 * part + list + 1); };

    CavlcTestWriter w;
    w.ue(0);
    if (c.mayUseBase && c.adaptivePrediction) w.flag(false);  // base_mode_flag
    w.ue(c.mbType);
    for (uint32_t sub : c.subMbTypes) w.ue(sub);
    if (c.mayUseBase && c.adaptiveMotionPrediction)
      for (int list = 0; list < lists; ++list)
        for (int part = 0; part < parts; ++part)
          if (uses(part, list) && !c.partitions[part].direct) w.flag(flagOf(part, list));
    if (!c.refZero)
      for (int list = 0; list < lists; ++list)
        for (int part = 0; part < parts; ++part)
          if (uses(part, list) && !c.partitions[part].direct && !(c.adaptivePrediction && flagOf(part, list)))
            w.ue(refValue(part, list));
    for (int list = 0; list < lists; ++list)
      for (int part = 0; part < parts; ++part)
        if (uses(part, list) && !c.partitions[part].direct) w.se(mvdOf(part, list)), w.se(-mvdOf(part, list));
    w.cbp(0, false);
    parseLayer(fixture, w, 1, true);

    const MacroblockData& mb = fixture.mb(0);
    EXPECT_FALSE(mb.baseModeFlag);
    for (int list = 0; list < lists; ++list) {
      SCOPED_TRACE(list);
      const MotionData& motion = *mb.motion[list];
      uint16_t expectedFlags = 0;
      for (int part = 0; part < parts; ++part)
        if (flagOf(part, list)) expectedFlags |= c.partitions[part].mask;
      if (c.mayUseBase && !c.adaptiveMotionPrediction && c.defaultMotionPrediction) expectedFlags = 0xFFFF;
      EXPECT_EQ(motion.motionPredFlags, expectedFlags);
      for (int k = 0; k < 4; ++k) {
        int part = 0;
        while ((c.partitions[part].mask >> kTopLeft4x4Of8x8[k] & 1) == 0) ++part;
        int8_t expected = -1;
        if (c.partitions[part].direct || (c.refZero && uses(part, list)))
          expected = 1;
        else if (uses(part, list) && !(c.adaptivePrediction && flagOf(part, list)))
          expected = static_cast<int8_t>(refValue(part, list) + 1);
        EXPECT_EQ(motion.refIdx[k], expected) << "8x8 block " << k;
        EXPECT_EQ(mb.usesList(k, list), uses(part, list) != 0) << "8x8 block " << k;
      }
      for (int part = 0; part < parts; ++part) {
        Mv expected{};
        if (uses(part, list) && !c.partitions[part].direct)
          expected = Mv{mvdOf(part, list), static_cast<int16_t>(-mvdOf(part, list))};
        EXPECT_EQ(mb.mvd[list]->mvd[c.partitions[part].block], expected) << "partition " << part;
      }
    }
  }
}

// B_Direct_16x16 of a scalable layer: no motion syntax, ref_idx 0 in both lists for the whole
// macroblock, no motion prediction flags even where the slice's default sets them.
TEST(MbParserEnhancement, DirectSixteenBySixteenHasNoMotionSyntax) {
  SliceSetup setup = layer(B);
  setup.numRefIdxL0Active = 3;
  setup.defaultBaseMode = false;
  setup.adaptiveMotionPrediction = false;
  setup.defaultMotionPrediction = true;
  setup.useSmoothedRef = false;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(0);
  w.ue(0);  // B_Direct_16x16
  w.cbp(0, false);
  parseLayer(fixture, w, 1, true);
  const MacroblockData& mb = fixture.mb(0);
  EXPECT_FALSE(mb.skipFlag);
  EXPECT_EQ(mb.mbMode, h264::Skip);
  EXPECT_EQ(mb.listUsage, 0x3333);
  expectRefIdx(*mb.motion[0], 1, 0);
  expectRefIdx(*mb.motion[1], 1, 0);
  expectNoMvd(mb);
}

// ---------------------------------------------------------------------------------------------
// Intra macroblocks

// Intra macroblocks of an EI slice after their base_mode_flag: I_NxN with the 8x8 transform,
// Intra16x16, I_PCM; no residual prediction flag for any of them.
TEST(MbParserEnhancement, IntraMacroblocksOfAnEiSlice) {
  SliceSetup setup = layer(I, 3, 1);
  setup.transform8x8Mode = true;
  setup.adaptivePrediction = true;
  setup.adaptiveResidualPrediction = true;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.flag(false);  // base_mode_flag
  w.ue(0);        // I_NxN
  w.flag(true);   // transform_size_8x8_flag
  for (int k = 0; k < 4; ++k) w.flag(false), w.u(static_cast<uint32_t>(k + 3), 3);
  w.ue(1);
  w.cbp(0, true);
  w.flag(false);
  w.ue(3 + 4 * 1);  // Intra16x16, prediction mode 2, chroma cbp 1, no AC
  w.ue(2);
  w.se(-1);
  int32_t dc[16] = {0, 3};
  w.residualBlock(dc, 16, 0);
  int32_t empty[4] = {};
  w.residualBlock(empty, 4, -1), w.residualBlock(empty, 4, -1);
  w.flag(false);
  w.ue(25);  // I_PCM
  w.pcmAlignment();
  for (int i = 0; i < 384; ++i) w.u(static_cast<uint32_t>(255 - i) & 0xFF, 8);
  parseLayer(fixture, w, 3);

  const MacroblockData& nxn = fixture.mb(0);
  EXPECT_EQ(nxn.mbMode, h264::IntraNxN);
  EXPECT_TRUE(nxn.transformSize8x8Flag);
  for (int b = 0; b < 16; ++b) EXPECT_EQ(nxn.intraPredModes[b], ((b >> 3) << 1 | (b >> 1 & 1)) + 3) << b;
  EXPECT_EQ(nxn.chromaPredMode, 1);
  EXPECT_EQ(nxn.qp, 26);
  expectRefIdx(*nxn.motion[0], -1, 0);
  const MacroblockData& i16 = fixture.mb(1);
  EXPECT_EQ(i16.mbMode, h264::Intra16x16 + 2 + 4);
  EXPECT_EQ(i16.chromaPredMode, 2);
  EXPECT_EQ(i16.qp, 25);
  EXPECT_EQ(i16.coefficients->coefficient[16 * h264::zigzagScan4x4[1]], 3);
  EXPECT_EQ(h264::CbpBits::chromaCbp(i16.cbpBits), 1u);
  const MacroblockData& pcm = fixture.mb(2);
  EXPECT_EQ(pcm.mbMode, h264::IntraPcm);
  EXPECT_EQ(pcm.qp, 25);
  EXPECT_EQ(pcm.coefficients->pcmSamples()[383], 255 - 383 + 256);
  for (uint32_t a = 0; a < 3; ++a) {
    EXPECT_FALSE(fixture.mb(a).baseModeFlag) << a;
    EXPECT_EQ(fixture.mb(a).residualPredFlags, 0) << a;
  }
}

// ---------------------------------------------------------------------------------------------
// MBAFF pairs

// mb_field_decoding_flag comes before base_mode_flag: in the top macroblock of a pair, and in
// the bottom one when the top was skipped.
TEST(MbParserEnhancement, MbaffPairsReadTheFieldFlagBeforeBaseModeFlag) {
  SliceSetup setup = layer(P, 1, 4);
  setup.mbaff = true;
  setup.adaptivePrediction = true;
  setup.useSmoothedRef = false;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(1);       // the top macroblock of pair 0 is skipped
  w.flag(true);  // the bottom one: field pair
  w.flag(true);  // base_mode_flag
  w.ue(0);
  w.ue(0);        // pair 1, top
  w.flag(false);  // frame pair
  w.flag(false);  // base_mode_flag
  w.ue(0);        // P_L0_16x16
  w.flag(false);  // motion_prediction_flag_l0
  w.se(3), w.se(4);
  w.ue(0);
  w.ue(0);  // pair 1, bottom: no field flag
  w.flag(true);
  w.ue(0);
  parseLayer(fixture, w, 4);
  const bool field[4] = {true, true, false, false};
  const bool base[4] = {false, true, false, true};
  for (uint32_t a = 0; a < 4; ++a) {
    EXPECT_EQ(fixture.mb(a).fieldFlag, field[a]) << a;
    EXPECT_EQ(fixture.mb(a).baseModeFlag, base[a]) << a;
  }
  EXPECT_TRUE(fixture.mb(0).skipFlag);
  EXPECT_EQ(fixture.mb(2).mvd[0]->mvd[5], (Mv{3, 4}));
}

// ---------------------------------------------------------------------------------------------
// Damaged data

// An EB slice cut at every bit: a failure or a short slice, never an exception, never a read
// beyond the data (the sanitizer build checks that).
TEST(MbParserEnhancement, CutShortSliceFailsCleanly) {
  SliceSetup setup = layer(B, 4, 1);
  setup.numRefIdxL0Active = 3;
  setup.numRefIdxL1Active = 2;
  setup.transform8x8Mode = true;
  setup.adaptivePrediction = true;
  setup.adaptiveResidualPrediction = true;
  SliceFixture fixture(setup);
  CavlcTestWriter w;
  w.ue(1);       // a skipped macroblock
  w.flag(true);  // base mode
  w.cbp(0x21, false);
  w.flag(false);  // 4x4 transform
  w.se(2);
  w.flag(true), w.flag(false);  // residual prediction, smoothed reference
  int32_t levels[16] = {2, 0, -1, 1};
  h264test::NcModel nc;
  const uint8_t skipped[24] = {};
  nc.left = skipped;
  for (int b : {0, 1, 4, 5}) nc.own[b] = static_cast<uint8_t>(w.residualBlock(levels, 16, nc.luma(b)));
  int32_t dc[4] = {1};
  w.residualBlock(dc, 4, -1), w.residualBlock(dc, 4, -1);
  int32_t ac[15] = {0, 1};
  for (int b = 0; b < 8; ++b) nc.own[16 + b] = static_cast<uint8_t>(w.residualBlock(ac, 15, nc.chroma(b / 4, b % 4)));
  w.ue(0);
  w.flag(false);  // no base mode
  w.ue(22);       // B_8x8
  w.ue(0), w.ue(3), w.ue(1), w.ue(2);
  w.flag(true), w.flag(false);  // list 0 flags of blocks 1 and 2
  w.flag(false), w.flag(true);  // list 1 flags of blocks 1 and 3
  w.ue(2);                      // list 0 ref_idx of block 2
  w.te(0, 2);                   // list 1 ref_idx of block 1
  for (int i = 0; i < 4; ++i) w.se(i - 2), w.se(2 - i);
  w.cbp(0, false);
  w.flag(true);  // residual prediction
  w.ue(0);
  w.flag(false);
  w.ue(23);  // I_NxN
  w.flag(false);
  for (int k = 0; k < 16; ++k) w.flag(true);
  w.ue(0);
  w.cbp(0, true);
  uint32_t count = 0;
  bool ended = false;
  ASSERT_EQ(fixture.start(w), Ok);
  ASSERT_EQ(fixture.parseSlice(0, count, ended), Ok);
  ASSERT_TRUE(ended);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(fixture.mb(2).motion[0]->refIdx[2], 3);
  EXPECT_EQ(fixture.mb(2).motion[1]->refIdx[1], 1);
  EXPECT_EQ(fixture.mb(2).motion[0]->refIdx[1], -1) << "predicted from the base layer";
  uint32_t fullLength = fixture.length() - 1;
  for (uint32_t length = 0; length < fullLength; ++length) {
    ASSERT_EQ(fixture.startOver(length), Ok);
    Status status = Ok;
    EXPECT_NO_THROW(status = fixture.parseSlice(0, count, ended));
    EXPECT_TRUE(status != Ok || count < 4u || !ended) << "cut at " << length;
  }
}

// Random data in slices of every type and every combination of the prediction controls: any
// status, no crash.
TEST(MbParserEnhancement, RandomSliceData) {
  std::mt19937 random(77);
  for (uint32_t type : {P, B, I}) {
    for (int controls = 0; controls < 8; ++controls) {
      SliceSetup setup = layer(type, 3, 2);
      setup.numRefIdxL0Active = 4;
      setup.numRefIdxL1Active = 2;
      setup.transform8x8Mode = true;
      setup.adaptivePrediction = (controls & 1) != 0;
      setup.defaultBaseMode = (controls & 2) != 0;
      setup.adaptiveMotionPrediction = (controls & 1) != 0 || (controls & 4) != 0;
      setup.defaultMotionPrediction = (controls & 2) != 0;
      setup.adaptiveResidualPrediction = (controls & 4) != 0;
      SliceFixture fixture(setup);
      fixture.setCropWindow([](uint32_t address) { return address % 4 != 3; });
      for (int round = 0; round < 40; ++round) {
        CavlcTestWriter w;
        uint32_t bytes = 1 + random() % 120;
        for (uint32_t i = 0; i < bytes; ++i) w.u(random() & 0xFF, 8);
        ASSERT_EQ(fixture.start(w), Ok);
        uint32_t count = 0;
        bool ended = false;
        EXPECT_NO_THROW(static_cast<void>(fixture.parseSlice(0, count, ended)));
      }
    }
  }
}

}  // namespace
