#include "decoder/motion_upsampling.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"
#include "syntax/resize_parameters.h"

namespace h264 {
namespace {

// A vector component scaled from inSize to outSize: the magnitude rounded with half the input
// size, the sign put back.
int scaledModel(int v, int outSize, int inSize) {
  int magnitude = v < 0 ? -v : v;
  int scaled = (magnitude * outSize + inSize / 2) / inSize;
  return v < 0 ? -scaled : scaled;
}

Mv scaledModel(Mv v, int outWidth, int inWidth, int outHeight, int inHeight) {
  return Mv{static_cast<int16_t>(scaledModel(v.x, outWidth, inWidth)),
            static_cast<int16_t>(scaledModel(v.y, outHeight, inHeight))};
}

void setIntra(MacroblockData& m) {
  m.mbMode = IntraNxN;
  m.listUsage = 0;
  for (int list = 0; list < 2; ++list) m.motion[list]->clear(-1);
}

// One partition over the whole macroblock in list 0 (and list 1 when ref1 is valid).
void setInter16x16(MacroblockData& m, Mv mv0, int8_t ref0, Mv mv1 = {}, int8_t ref1 = -1) {
  m.mbMode = Inter16x16;
  for (int32_t& b : m.blockModes) b = Block8x8;
  m.motion[0]->clear(ref0);
  m.motion[1]->clear(ref1);
  for (int b = 0; b < 16; ++b) {
    m.motion[0]->mv[b] = mv0;
    m.motion[1]->mv[b] = mv1;
  }
  m.listUsage = static_cast<uint16_t>(0x1111 | (ref1 > 0 ? 0x2222 : 0));
}

// A distinct list-0 vector per 4x4 block of covered macroblock k (even components, so that a
// ratio of 3/2 scales them exactly).
Mv distinctMv(int k, int b) {
  int n = 16 * k + b;
  return Mv{static_cast<int16_t>(2 * n + 2), static_cast<int16_t>(-2 * n - 4)};
}

// Sixteen 4x4 partitions, each with its own vector; reference index 1 in list 0.
void setInter4x4(MacroblockData& m, int k) {
  m.mbMode = Inter8x8;
  for (int32_t& b : m.blockModes) b = Block4x4;
  m.motion[0]->clear(1);
  m.motion[1]->clear(-1);
  for (int b = 0; b < 16; ++b) m.motion[0]->mv[b] = distinctMv(k, b);
  m.listUsage = 0x1111;
}

struct Layers {
  MbDataControl base;
  MbDataControl target;
  ResizeParameters parameters;
  MotionUpsamplingInput input;
  const char* cause = nullptr;

  // Base and enhancement sizes in macroblocks; the window covers the whole enhancement picture.
  Layers(uint32_t baseWidth, uint32_t baseHeight, uint32_t width, uint32_t height, int32_t type) {
    EXPECT_EQ(base.initPicture(baseWidth, baseHeight, false), Ok);
    EXPECT_EQ(target.initPicture(width, height, false), Ok);
    ResizeParameters& p = parameters;
    p.m_iSpatialScalabilityType = type;
    p.m_iInWidth = static_cast<int32_t>(16 * baseWidth);
    p.m_iInHeight = static_cast<int32_t>(16 * baseHeight);
    p.m_iGlobWidth = static_cast<int32_t>(16 * width);
    p.m_iGlobHeight = static_cast<int32_t>(16 * height);
    setWindow(0, 0, p.m_iGlobWidth, p.m_iGlobHeight);
    for (uint32_t i = 0; i < base.count(); ++i) setInter16x16(base.mb(i), Mv{}, 1);
  }
  void setWindow(int32_t x, int32_t y, int32_t width, int32_t height) {
    parameters.m_iExtendedSpatialScalability = 1;
    parameters.m_bCrop = true;
    parameters.m_iPosX = x;
    parameters.m_iPosY = y;
    parameters.m_iOutWidth = width;
    parameters.m_iOutHeight = height;
  }
  Status run(bool targetField = false) { return upsampleMotion(base, &parameters, targetField, input, target, cause); }
  MacroblockData& baseMb(uint32_t column, uint32_t row) { return base.mb(row * base.widthInMbs() + column); }
  MacroblockData& out(uint32_t column, uint32_t row) { return target.mb(row * target.widthInMbs() + column); }
};

TEST(MotionUpsampling, DyadicSamplePositionsAreOddBaseSamples) {
  // Enhancement samples 1, 5, 9, 13 of the first macroblock, 176 -> 352.
  const int expected[4] = {1, 3, 5, 7};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(motionBasePosition(4 * i + 1, 176, 352, 176), expected[i]) << i;
  // Positions are kept inside the window and the base picture.
  EXPECT_EQ(motionBasePosition(-7, 176, 352, 176), 0);
  EXPECT_EQ(motionBasePosition(5000, 176, 352, 176), 175);
  EXPECT_EQ(motionBasePosition(351, 400, 352, 176), 175);  // a record larger than the base array
}

TEST(MotionUpsampling, VectorScalingTable) {
  struct Case {
    int v, out, in, expected;
  } cases[] = {
      {-3, 352, 176, -6},       {5, 288, 144, 10},  // dyadic
      {-3, 264, 176, -5},       {5, 216, 144, 8},   // 3/2
      {0, 264, 176, 0},         {0, 352, 176, 0},
      {1, 264, 176, 2},         {-1, 264, 176, -2},          // 1.5 rounds away from zero
      {30000, 352, 176, 32767}, {-30000, 352, 176, -32768},  // kept in 16 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaleMotionComponent(c.v, c.out, c.in), c.expected) << c.v << " " << c.out << "/" << c.in;
    if (c.expected > -32768 && c.expected < 32767) {
      EXPECT_EQ(scaledModel(c.v, c.out, c.in), c.expected);
    }
  }
}

// Base Inter16x16 macroblocks with distinct vectors in both lists; every enhancement 4x4 block
// takes the scaled vectors of the base macroblock that holds its sample position, the block and
// macroblock modes follow from which base macroblocks the blocks come from.
struct ModelCase {
  const char* name;
  uint32_t baseWidth, baseHeight, width, height;
  int32_t type;
  int32_t posX, posY, outWidth, outHeight;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class MotionUpsamplingModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(MotionUpsamplingModel, MatchesIndependentModel) {
  const ModelCase& c = GetParam();
  Layers l(c.baseWidth, c.baseHeight, c.width, c.height, c.type);
  l.setWindow(c.posX, c.posY, c.outWidth, c.outHeight);
  auto baseMv = [](uint32_t i, int list) {
    int n = static_cast<int>(i);
    return list == 0 ? Mv{static_cast<int16_t>(7 * n - 11), static_cast<int16_t>(5 - 3 * n)}
                     : Mv{static_cast<int16_t>(-2 * n - 1), static_cast<int16_t>(n + 3)};
  };
  for (uint32_t i = 0; i < l.base.count(); ++i) setInter16x16(l.base.mb(i), baseMv(i, 0), 1, baseMv(i, 1), 2);
  ASSERT_EQ(l.run(), Ok) << l.cause;

  const int inW = l.parameters.m_iInWidth, inH = l.parameters.m_iInHeight;
  for (uint32_t row = 0; row < c.height; ++row) {
    for (uint32_t column = 0; column < c.width; ++column) {
      SCOPED_TRACE(std::string(c.name) + " macroblock " + std::to_string(column) + "," + std::to_string(row));
      const MacroblockData& m = l.out(column, row);
      const int x = 16 * static_cast<int>(column) - c.posX;
      const int y = 16 * static_cast<int>(row) - c.posY;
      const bool inside = x >= 0 && y >= 0 && x + 16 <= c.outWidth && y + 16 <= c.outHeight;
      EXPECT_EQ(m.inCropWindow, inside);
      if (!inside) {
        EXPECT_EQ(m.mbMode, Skip);
        EXPECT_EQ(m.listUsage, 0);
        EXPECT_EQ(m.motion[0]->refIdx[0], -1);
        continue;
      }
      uint32_t source[16];
      for (int n = 0; n < 16; ++n) {
        int u = x + 4 * (n & 3) + 1;
        int v = y + 4 * (n >> 2) + 1;
        int bx = (inW * u + c.outWidth / 2) / c.outWidth;
        int by = (inH * v + c.outHeight / 2) / c.outHeight;
        source[n] = static_cast<uint32_t>(by / 16) * c.baseWidth + static_cast<uint32_t>(bx / 16);
        for (int list = 0; list < 2; ++list)
          EXPECT_EQ(m.motion[list]->mv[n], scaledModel(baseMv(source[n], list), c.outWidth, inW, c.outHeight, inH))
              << "list " << list << " block " << n;
      }
      const int corner[4] = {0, 2, 8, 10};
      int expectedModes[4];
      for (int j = 0; j < 4; ++j) {
        int tl = corner[j];
        bool vertical = source[tl] != source[tl + 4] || source[tl + 1] != source[tl + 5];
        bool horizontal = source[tl] != source[tl + 1] || source[tl + 4] != source[tl + 5];
        expectedModes[j] = vertical && horizontal ? Block4x4 : vertical ? Block8x4 : horizontal ? Block4x8 : Block8x8;
        EXPECT_EQ(m.blockModes[j], expectedModes[j]) << "8x8 block " << j;
        EXPECT_EQ(m.motion[0]->refIdx[j], 1);
        EXPECT_EQ(m.motion[1]->refIdx[j], 2);
      }
      auto whole = [&](int a, int b) {
        return expectedModes[a] == Block8x8 && expectedModes[b] == Block8x8 && source[corner[a]] == source[corner[b]];
      };
      bool h = whole(0, 1) && whole(2, 3);
      bool v = whole(0, 2) && whole(1, 3);
      EXPECT_EQ(m.mbMode, h && v ? Inter16x16 : h ? Inter16x8 : v ? Inter8x16 : Inter8x8);
      EXPECT_EQ(m.listUsage, 0x3333);
      EXPECT_FALSE(m.baseModeFlag);
      EXPECT_FALSE(m.fieldFlag);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ratios, MotionUpsamplingModel,
                         ::testing::Values(ModelCase{"dyadic", 11, 9, 22, 18, 1, 0, 0, 352, 288},
                                           ModelCase{"three_halves", 4, 2, 6, 3, 3, 0, 0, 96, 48},
                                           ModelCase{"window", 3, 2, 8, 5, 3, 8, 4, 104, 72},
                                           ModelCase{"window_past_left_and_bottom", 3, 2, 8, 5, 3, -24, 8, 120, 96},
                                           ModelCase{"dyadic_window", 2, 2, 6, 5, 1, 16, 16, 64, 64}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

TEST(MotionUpsampling, DyadicColumnMappingAndCodedBlocks) {
  Layers l(11, 9, 22, 18, 1);
  MacroblockData& b = l.baseMb(0, 0);
  setInter4x4(b, 0);
  b.cbpBits = (1u << 0) | (1u << 5);
  ASSERT_EQ(l.run(), Ok);
  const MacroblockData& m = l.out(0, 0);
  // Enhancement 4x4 columns and rows 0, 1 sample base 4x4 column / row 0, 2 and 3 sample 1.
  for (int n = 0; n < 16; ++n) {
    int baseBlock = ((n & 3) >> 1) + 4 * ((n >> 2) >> 1);
    EXPECT_EQ(m.motion[0]->mv[n], scaledModel(distinctMv(0, baseBlock), 352, 176, 288, 144)) << n;
  }
  // Each enhancement 8x8 block comes from one base 4x4 partition, a different one each.
  for (int j = 0; j < 4; ++j) EXPECT_EQ(m.blockModes[j], Block8x8);
  EXPECT_EQ(m.mbMode, Inter8x8);
  EXPECT_EQ(m.cbpBits, 0xCC33u);  // base blocks 0 and 5: enhancement 0, 1, 4, 5 and 10, 11, 14, 15
}

TEST(MotionUpsampling, BaseInter16x16GivesFourInter16x16) {
  Layers l(2, 2, 4, 4, 1);
  for (uint32_t i = 0; i < 4; ++i) setIntra(l.base.mb(i));
  setInter16x16(l.baseMb(0, 0), Mv{-3, 5}, 2);
  l.out(1, 1).baseModeFlag = true;
  ASSERT_EQ(l.run(), Ok);
  for (uint32_t row = 0; row < 4; ++row) {
    for (uint32_t column = 0; column < 4; ++column) {
      const MacroblockData& m = l.out(column, row);
      SCOPED_TRACE(std::to_string(column) + "," + std::to_string(row));
      EXPECT_TRUE(m.inCropWindow);
      EXPECT_FALSE(m.baseModeFlag);
      if (row < 2 && column < 2) {
        EXPECT_EQ(m.mbMode, Inter16x16);
        EXPECT_EQ(m.listUsage, 0x1111);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(m.motion[0]->refIdx[j], 2);
        for (int n = 0; n < 16; ++n) EXPECT_EQ(m.motion[0]->mv[n], (Mv{-6, 10}));
      } else {
        // Covered only by intra base macroblocks.
        EXPECT_EQ(m.mbMode, IntraNxN);
        EXPECT_EQ(m.listUsage, 0);
        EXPECT_EQ(m.cbpBits, 0u);
        for (int list = 0; list < 2; ++list)
          for (int j = 0; j < 4; ++j) EXPECT_EQ(m.motion[list]->refIdx[j], -1);
        for (int n = 0; n < 16; ++n) EXPECT_EQ(m.motion[0]->mv[n], Mv{});
      }
    }
  }
}

TEST(MotionUpsampling, ThreeHalvesScalesVectors) {
  Layers l(2, 2, 3, 3, 3);
  for (uint32_t i = 0; i < 4; ++i) setInter16x16(l.base.mb(i), Mv{-3, 5}, 1);
  ASSERT_EQ(l.run(), Ok);
  for (uint32_t i = 0; i < 9; ++i)
    for (int n = 0; n < 16; ++n) EXPECT_EQ(l.target.mb(i).motion[0]->mv[n], (Mv{-5, 8})) << i << " " << n;
  EXPECT_EQ(l.out(0, 0).mbMode, Inter16x16);
  EXPECT_EQ(l.out(1, 0).mbMode, Inter8x16);  // left half from one base macroblock, right half from the next
  EXPECT_EQ(l.out(0, 1).mbMode, Inter16x8);
  EXPECT_EQ(l.out(1, 1).mbMode, Inter8x8);
}

TEST(MotionUpsampling, SkipBaseTakesTheDirectBlockMode) {
  for (bool direct8x8 : {true, false}) {
    SCOPED_TRACE(direct8x8);
    Layers l(2, 2, 4, 4, 1);
    l.input.direct8x8Inference = direct8x8;
    MacroblockData& s = l.baseMb(0, 0);
    setInter16x16(s, Mv{4, -4}, 1);
    s.mbMode = Skip;
    s.listUsage = 0;  // rebuilt from the reference indices
    ASSERT_EQ(l.run(), Ok);
    for (uint32_t row = 0; row < 2; ++row) {
      for (uint32_t column = 0; column < 2; ++column) {
        const MacroblockData& m = l.out(column, row);
        // With 4x4 direct blocks every base 4x4 block is a partition of its own.
        EXPECT_EQ(m.mbMode, direct8x8 ? Inter16x16 : Inter8x8);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(m.blockModes[j], Block8x8);
        EXPECT_EQ(m.listUsage, 0x1111);
        EXPECT_EQ(m.motion[0]->mv[15], (Mv{8, -8}));
      }
    }
  }
}

// The base blocks that the sixteen enhancement 4x4 blocks (raster) take their motion from:
// (covered macroblock k, base 4x4 block b).
using Sources = std::vector<std::pair<int, int>>;

struct HoleCase {
  const char* name;
  std::set<int> intra;  // covered macroblocks that are intra, the others have sixteen 4x4 partitions
  Sources expected;
};

// Base 2x2 macroblocks; the enhancement macroblock at column 1, row 1 is the only one inside the
// window, and it covers all four base macroblocks.
void checkHoleCase(Layers& l, const HoleCase& c) {
  SCOPED_TRACE(c.name);
  for (int k = 0; k < 4; ++k) {
    MacroblockData& b = l.baseMb(k & 1, k >> 1);
    if (c.intra.count(k))
      setIntra(b);
    else
      setInter4x4(b, k);
  }
  ASSERT_EQ(l.run(), Ok) << l.cause;
  const MacroblockData& m = l.out(1, 1);
  const ResizeParameters& p = l.parameters;
  for (int n = 0; n < 16; ++n) {
    auto [k, b] = c.expected[n];
    EXPECT_EQ(m.motion[0]->mv[n],
              scaledModel(distinctMv(k, b), p.m_iOutWidth, p.m_iInWidth, p.m_iOutHeight, p.m_iInHeight))
        << "block " << n << " from " << k << "/" << b;
  }
  for (int j = 0; j < 4; ++j) EXPECT_EQ(m.motion[0]->refIdx[j], 1);
  EXPECT_EQ(m.listUsage, 0x1111);
}

// Window at (4, 4) over a base of the same size: enhancement 4x4 column (and row) 0 samples the
// last base 4x4 column of base macroblock column 0, columns 1 to 3 the base columns 0 to 2 of
// macroblock column 1; so each 8x8 block of the first one takes a 4x4 block from each covered
// macroblock.
//   row 0: (0,15) (1,12) (1,13) (1,14)     row 1: (2,3) (3,0) (3,1) (3,2)
//   row 2: (2,7)  (3,4)  (3,5)  (3,6)      row 3: (2,11) (3,8) (3,9) (3,10)
TEST(MotionUpsampling, IntraHolesInside8x8Blocks) {
  // clang-format off
  const HoleCase cases[] = {
      {"k0_intra", {0},
       {{1, 12}, {1, 12}, {1, 13}, {1, 14}, {2, 3}, {3, 0}, {3, 1}, {3, 2},
        {2, 7}, {3, 4}, {3, 5}, {3, 6}, {2, 11}, {3, 8}, {3, 9}, {3, 10}}},
      // The top row's holes take the blocks below them.
      {"k0_k1_intra", {0, 1},
       {{2, 3}, {3, 0}, {3, 1}, {3, 2}, {2, 3}, {3, 0}, {3, 1}, {3, 2},
        {2, 7}, {3, 4}, {3, 5}, {3, 6}, {2, 11}, {3, 8}, {3, 9}, {3, 10}}},
      // Top-left: neither neighbour is inter, so the one below first takes the diagonal.
      {"only_k3_inter", {0, 1, 2},
       {{3, 0}, {3, 0}, {3, 1}, {3, 2}, {3, 0}, {3, 0}, {3, 1}, {3, 2},
        {3, 4}, {3, 4}, {3, 5}, {3, 6}, {3, 8}, {3, 8}, {3, 9}, {3, 10}}},
      {"k1_k2_intra", {1, 2},
       {{0, 15}, {0, 15}, {3, 1}, {3, 2}, {3, 0}, {3, 0}, {3, 1}, {3, 2},
        {3, 4}, {3, 4}, {3, 5}, {3, 6}, {3, 8}, {3, 8}, {3, 9}, {3, 10}}},
      // The lower 8x8 blocks are wholly intra and take the blocks above them.
      {"k2_k3_intra", {2, 3},
       {{0, 15}, {1, 12}, {1, 13}, {1, 14}, {0, 15}, {1, 12}, {1, 13}, {1, 14},
        {0, 15}, {1, 12}, {1, 13}, {1, 14}, {0, 15}, {1, 12}, {1, 13}, {1, 14}}},
  };
  // clang-format on
  for (const HoleCase& c : cases) {
    Layers l(2, 2, 3, 3, 3);
    l.setWindow(4, 4, 32, 32);
    checkHoleCase(l, c);
    EXPECT_TRUE(l.out(1, 1).inCropWindow);
    EXPECT_FALSE(l.out(0, 0).inCropWindow);
  }
}

// 32 -> 48 in both directions: the enhancement macroblock at column 1, row 1 takes each of its
// 8x8 blocks from another base macroblock:
//   8x8 block 0 from k0 blocks 10 11 / 14 15, block 1 from k1 8 8 / 12 12,
//   block 2 from k2 2 3 / 2 3, block 3 from k3 0 0 / 0 0.
TEST(MotionUpsampling, WhollyIntra8x8Blocks) {
  auto assemble = [](std::pair<int, int> const(&q)[4][4]) {
    Sources s(16);
    const int corner[4] = {0, 2, 8, 10};
    for (int j = 0; j < 4; ++j)
      for (int p = 0; p < 4; ++p) s[corner[j] + (p & 1) + 4 * (p >> 1)] = q[j][p];
    return s;
  };
  // clang-format off
  const std::pair<int, int> original[4][4] = {{{0, 10}, {0, 11}, {0, 14}, {0, 15}},
                                              {{1, 8}, {1, 8}, {1, 12}, {1, 12}},
                                              {{2, 2}, {2, 3}, {2, 2}, {2, 3}},
                                              {{3, 0}, {3, 0}, {3, 0}, {3, 0}}};
  const std::pair<int, int> horizontal[4][4] = {
      {{1, 8}, {1, 8}, {1, 12}, {1, 12}}, {{1, 8}, {1, 8}, {1, 12}, {1, 12}},
      {{2, 2}, {2, 3}, {2, 2}, {2, 3}}, {{3, 0}, {3, 0}, {3, 0}, {3, 0}}};
  const std::pair<int, int> vertical[4][4] = {
      {{2, 2}, {2, 3}, {2, 2}, {2, 3}}, {{3, 0}, {3, 0}, {3, 0}, {3, 0}},
      {{2, 2}, {2, 3}, {2, 2}, {2, 3}}, {{3, 0}, {3, 0}, {3, 0}, {3, 0}}};
  const std::pair<int, int> diagonal[4][4] = {
      {{0, 10}, {0, 11}, {0, 14}, {0, 15}}, {{0, 10}, {0, 11}, {0, 14}, {0, 15}},
      {{0, 10}, {0, 11}, {0, 14}, {0, 15}}, {{0, 10}, {0, 11}, {0, 14}, {0, 15}}};
  const std::pair<int, int> onlyK3[4][4] = {
      {{3, 0}, {3, 0}, {3, 0}, {3, 0}}, {{3, 0}, {3, 0}, {3, 0}, {3, 0}},
      {{3, 0}, {3, 0}, {3, 0}, {3, 0}}, {{3, 0}, {3, 0}, {3, 0}, {3, 0}}};
  // clang-format on
  const HoleCase cases[] = {
      {"all_inter", {}, assemble(original)},          {"horizontal", {0}, assemble(horizontal)},
      {"vertical", {0, 1}, assemble(vertical)},       {"diagonal", {1, 2, 3}, assemble(diagonal)},
      {"only_k3_inter", {0, 1, 2}, assemble(onlyK3)},
  };
  for (const HoleCase& c : cases) {
    Layers l(2, 2, 3, 3, 3);
    checkHoleCase(l, c);
  }
  // The whole macroblock from one base partition is one partition.
  Layers l(2, 2, 3, 3, 3);
  checkHoleCase(l, cases[4]);
  EXPECT_EQ(l.out(1, 1).mbMode, Inter16x16);
}

struct ReferenceCase {
  const char* name;
  int8_t refs[4];     // list 0 reference index of covered macroblocks k0..k3 (stored values)
  int8_t chosen;      // list 0 index of the enhancement 8x8 block 0
  int vectorFrom[4];  // the covered macroblock whose vector each of its 4x4 blocks ends with
};

// In the window-at-(4, 4) layout 8x8 block 0 of the enhancement macroblock takes one 4x4 block
// from each covered macroblock, each its own partition (Block4x4).
TEST(MotionUpsampling, ReferenceIndexUnification) {
  const ReferenceCase cases[] = {
      {"2_1_1_3", {2, 1, 1, 3}, 1, {1, 1, 2, 2}},        {"vertical", {2, 3, 1, 4}, 1, {2, 2, 2, 2}},
      {"diagonal_first", {2, 3, 4, 1}, 1, {3, 3, 3, 3}}, {"not_available_is_not_valid", {0, 2, 0, 0}, 2, {1, 1, 1, 1}},
      {"same_index", {1, 1, 1, 1}, 1, {0, 1, 2, 3}},     {"none_valid", {-1, 0, -1, -1}, -1, {-1, -1, -1, -1}},
  };
  const Mv vectors[4] = {{10, 11}, {-20, 21}, {30, -31}, {-40, -41}};
  const int blocks[4] = {0, 1, 4, 5};  // 8x8 block 0: top-left, top-right, bottom-left, bottom-right
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Layers l(2, 2, 3, 3, 3);
    l.setWindow(4, 4, 32, 32);
    for (int k = 0; k < 4; ++k) setInter16x16(l.baseMb(k & 1, k >> 1), vectors[k], c.refs[k], vectors[3 - k], -1);
    ASSERT_EQ(l.run(), Ok);
    const MacroblockData& m = l.out(1, 1);
    EXPECT_EQ(m.blockModes[0], Block4x4);
    EXPECT_EQ(m.mbMode, Inter8x8);
    EXPECT_EQ(m.motion[0]->refIdx[0], c.chosen);
    for (int p = 0; p < 4; ++p)
      EXPECT_EQ(m.motion[0]->mv[blocks[p]], c.vectorFrom[p] < 0 ? Mv{} : vectors[c.vectorFrom[p]]) << p;
    // List 1 is used nowhere: no index, no vectors.
    EXPECT_EQ(m.motion[1]->refIdx[0], -1);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(m.motion[1]->mv[blocks[p]], Mv{}) << p;
    EXPECT_EQ(m.listUsage & 0xF, c.chosen > 0 ? 1 : 0);
  }
}

// Same size, window at macroblock (1, 2) of a 5x4 picture over a 3x2 base.
TEST(MotionUpsampling, SameSizeCopiesIntoTheWindow) {
  for (bool direct8x8 : {true, false}) {
    SCOPED_TRACE(direct8x8);
    Layers l(3, 2, 5, 4, 0);
    l.setWindow(16, 32, 48, 32);
    l.input.direct8x8Inference = direct8x8;
    const int32_t direct = direct8x8 ? Block8x8 : Block4x4;

    MacroblockData& skip = l.baseMb(0, 0);
    setInter16x16(skip, Mv{3, -1}, 1, Mv{-5, 2}, 1);
    skip.mbMode = Skip;
    skip.listUsage = 0;
    skip.mvd[0]->mvd[3] = Mv{1, 1};

    MacroblockData& b8x8 = l.baseMb(1, 0);
    b8x8.mbMode = Inter8x8;
    const int32_t modes[4] = {Direct, Block8x4, Direct, Block4x4};
    std::copy(modes, modes + 4, b8x8.blockModes);
    const int8_t refs0[4] = {1, 1, -1, 2};
    const int8_t refs1[4] = {1, -1, 2, 2};
    std::copy(refs0, refs0 + 4, b8x8.motion[0]->refIdx);
    std::copy(refs1, refs1 + 4, b8x8.motion[1]->refIdx);
    b8x8.motion[0]->mv[9] = Mv{7, 8};
    b8x8.listUsage = 0x0010;  // as parsed: the direct blocks carry none

    MacroblockData& b16x8 = l.baseMb(2, 0);
    setInter16x16(b16x8, Mv{2, 2}, 1, Mv{4, 4}, 2);
    b16x8.mbMode = Inter16x8;
    b16x8.listUsage = 0x2211;  // copied as it is
    b16x8.baseModeFlag = true;
    b16x8.fieldFlag = true;
    b16x8.cbpBits = 0x30000F0F;
    b16x8.transformSize8x8Flag = true;

    setIntra(l.baseMb(0, 1));
    l.baseMb(0, 1).mbMode = Intra16x16 + 3;

    MacroblockData& marker = l.out(0, 0);  // outside the window: left alone
    marker.mbMode = Inter16x8;
    marker.cbpBits = 0xABCD;
    marker.motion[0]->mv[0] = Mv{99, 99};
    l.out(4, 3).mbMode = Inter8x16;

    ASSERT_EQ(l.run(), Ok) << l.cause;

    const MacroblockData& a = l.out(1, 2);
    EXPECT_EQ(a.mbMode, Inter8x8);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(a.blockModes[j], direct);
    EXPECT_EQ(a.listUsage, 0x3333);
    EXPECT_EQ(a.motion[0]->mv[5], (Mv{3, -1}));
    EXPECT_EQ(a.motion[1]->mv[5], (Mv{-5, 2}));
    EXPECT_EQ(a.mvd[0]->mvd[3], (Mv{1, 1}));
    EXPECT_TRUE(a.inCropWindow);

    const MacroblockData& b = l.out(2, 2);
    EXPECT_EQ(b.mbMode, Inter8x8);
    const int32_t expectedModes[4] = {direct, Block8x4, direct, Block4x4};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.blockModes[j], expectedModes[j]) << j;
    EXPECT_EQ(b.listUsage, 0x3213);
    EXPECT_EQ(b.motion[0]->mv[9], (Mv{7, 8}));
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.motion[1]->refIdx[j], refs1[j]);

    const MacroblockData& c = l.out(3, 2);
    EXPECT_EQ(c.mbMode, Inter16x8);
    EXPECT_EQ(c.listUsage, 0x2211);
    EXPECT_FALSE(c.baseModeFlag);
    EXPECT_TRUE(c.fieldFlag);
    EXPECT_EQ(c.motion[1]->refIdx[3], 2);
    EXPECT_EQ(c.cbpBits, 0x30000F0Fu) << "the coded blocks that residual prediction adds";
    EXPECT_TRUE(c.transformSize8x8Flag);

    const MacroblockData& d = l.out(1, 3);
    EXPECT_EQ(d.mbMode, Intra16x16 + 3);
    EXPECT_EQ(d.listUsage, 0);
    EXPECT_EQ(d.motion[0]->refIdx[0], -1);

    EXPECT_EQ(marker.mbMode, Inter16x8);
    EXPECT_EQ(marker.cbpBits, 0xABCDu);
    EXPECT_EQ(marker.motion[0]->mv[0], (Mv{99, 99}));
    EXPECT_FALSE(marker.inCropWindow);
    EXPECT_EQ(l.out(4, 3).mbMode, Inter8x16);
    EXPECT_FALSE(l.out(4, 3).inCropWindow);
    EXPECT_FALSE(l.out(0, 2).inCropWindow);
  }
}

// Mode 2: the window of the current picture gives the geometry; every vector gets four times the
// distance from the current window's corner to that of its reference picture.
struct WindowFixture {
  Layers l{2, 2, 4, 3, 3};
  MotionUpsamplingWindows windows;
  std::map<int32_t, MotionWindow> stored;
  int lookups = 0;

  WindowFixture() {
    l.setWindow(0, 0, 64, 48);  // the record's own window is not the picture's
    l.parameters.m_iExtendedSpatialScalability = 2;
    stored[4] = MotionWindow{16, 0, 48, 48};
    stored[8] = MotionWindow{0, 0, 48, 48};
    stored[136] = MotionWindow{32, 16, 48, 48};  // 8 + 128: a separate picture
    windows.windowOf = [this](int32_t poc) -> std::optional<MotionWindow> {
      ++lookups;
      auto it = stored.find(poc);
      if (it == stored.end()) return std::nullopt;
      return it->second;
    };
    windows.currentPoc = 4;
    windows.referencePocs[0][0] = 8;
    windows.referencePocs[0][1] = 136;
    windows.referenceCount[0] = 2;
    windows.referencePocs[1][0] = 264;  // no window stored
    windows.referenceCount[1] = 1;
    l.input.windows = &windows;
    setInter16x16(l.baseMb(0, 0), Mv{2, -2}, 1, Mv{4, 4}, 1);
    setInter16x16(l.baseMb(1, 0), Mv{2, 2}, 2, Mv{6, 6}, -1);
    setIntra(l.baseMb(0, 1));
    setIntra(l.baseMb(1, 1));
  }
};

TEST(MotionUpsampling, PictureWindowOffsetsPerReference) {
  WindowFixture f;
  Layers& l = f.l;
  ASSERT_EQ(l.run(), Ok) << l.cause;
  EXPECT_LE(f.lookups, 1 + 2 + 1);         // once per picture, not per macroblock
  EXPECT_FALSE(l.out(0, 0).inCropWindow);  // left of the current window
  EXPECT_EQ(l.out(0, 0).listUsage, 0);

  // From base macroblock (0, 0): list 0 index 1 is POC 8, list 1 index 1 has no window.
  const MacroblockData& a = l.out(1, 0);
  EXPECT_TRUE(a.inCropWindow);
  EXPECT_EQ(a.mbMode, Inter16x16);
  EXPECT_EQ(a.motion[0]->mv[0], (Mv{3 + 4 * (0 - 16), -3 + 4 * (0 - 0)}));
  EXPECT_EQ(a.motion[1]->mv[15], (Mv{6, 6}));
  EXPECT_EQ(a.listUsage, 0x3333);

  // From base macroblock (1, 0): list 0 index 2 is POC 136; list 1 unused gets zero vectors.
  const MacroblockData& b = l.out(3, 0);
  EXPECT_EQ(b.motion[0]->refIdx[0], 2);
  EXPECT_EQ(b.motion[0]->mv[6], (Mv{3 + 4 * (32 - 16), 3 + 4 * (16 - 0)}));
  EXPECT_EQ(b.motion[1]->refIdx[0], -1);
  EXPECT_EQ(b.motion[1]->mv[6], Mv{});
  EXPECT_EQ(b.listUsage, 0x1111);
}

TEST(MotionUpsampling, PictureWindowsMissing) {
  {
    WindowFixture f;
    f.windows.currentPoc = 12;
    EXPECT_EQ(f.l.run(), Failed);
    EXPECT_STREQ(f.l.cause, MotionUpsamplingCause::kNoCurrentWindow);
  }
  {
    WindowFixture f;
    f.l.input.windows = nullptr;
    EXPECT_EQ(f.l.run(), Failed);
    EXPECT_STREQ(f.l.cause, MotionUpsamplingCause::kNoPictureWindows);
  }
  {
    WindowFixture f;
    f.stored[4] = MotionWindow{16, 0, 0, 48};
    EXPECT_EQ(f.l.run(), Failed);
    EXPECT_STREQ(f.l.cause, MotionUpsamplingCause::kEmptyWindow);
  }
  {
    // A reference index beyond the list takes no offset.
    WindowFixture f;
    f.windows.referenceCount[0] = 1;
    ASSERT_EQ(f.l.run(), Ok);
    EXPECT_EQ(f.l.out(3, 0).motion[0]->mv[6], (Mv{3, 3}));
  }
}

struct OddWindow {
  const char* name;
  int32_t type;
  int32_t inWidth, inHeight;  // the record's base size
  int32_t posX, posY, outWidth, outHeight;
  Status expected;
  const char* cause;
};

// Windows that leave the picture, records that do not match the base, and empty windows: never
// an access outside the base or target arrays (the sanitizer build checks), empty ones refused.
TEST(MotionUpsampling, WindowsOutsideThePicture) {
  const OddWindow cases[] = {
      {"around_the_picture", 3, 176, 144, -40, -24, 432, 336, Ok, nullptr},
      {"past_right_and_bottom", 3, 176, 144, 300, 250, 200, 200, Ok, nullptr},
      {"wholly_outside", 3, 176, 144, 400, 0, 100, 100, Ok, nullptr},
      {"record_larger_than_base", 3, 320, 288, 0, 0, 352, 288, Ok, nullptr},
      {"narrower_than_base", 3, 176, 144, 0, 0, 100, 60, Ok, nullptr},
      {"extreme_values", 3, 176, 144, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, Ok, nullptr},
      {"huge_window", 3, 176, 144, -1073741824, -1073741824, INT32_MAX, INT32_MAX, Ok, nullptr},
      {"extreme_corner", 3, 176, 144, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, Ok, nullptr},
      {"same_size_shifted_out", 0, 176, 144, -32, -48, 176, 144, Ok, nullptr},
      {"same_size_past_right", 0, 176, 144, 320, 272, 176, 144, Ok, nullptr},
      {"same_size_wider_than_base", 0, 176, 144, 0, 0, 352, 288, Ok, nullptr},
      {"empty_width", 3, 176, 144, 0, 0, 0, 288, Failed, MotionUpsamplingCause::kEmptyWindow},
      {"negative_height", 1, 176, 144, 0, 0, 352, -16, Failed, MotionUpsamplingCause::kEmptyWindow},
      {"same_size_empty", 0, 176, 144, 0, 0, 176, 0, Failed, MotionUpsamplingCause::kEmptyWindow},
      {"no_base_width", 3, 0, 144, 0, 0, 352, 288, Failed, MotionUpsamplingCause::kNoBaseSize},
      {"unknown_type", 2, 176, 144, 0, 0, 352, 288, Failed, MotionUpsamplingCause::kUnknownType},
  };
  for (const OddWindow& c : cases) {
    SCOPED_TRACE(c.name);
    Layers l(11, 9, 22, 18, c.type);
    for (uint32_t i = 0; i < l.base.count(); i += 3) setIntra(l.base.mb(i));
    for (uint32_t i = 1; i < l.base.count(); i += 5) setInter4x4(l.base.mb(i), 1);
    l.parameters.m_iInWidth = c.inWidth;
    l.parameters.m_iInHeight = c.inHeight;
    l.setWindow(c.posX, c.posY, c.outWidth, c.outHeight);
    EXPECT_EQ(l.run(), c.expected);
    if (c.cause != nullptr) {
      EXPECT_STREQ(l.cause, c.cause);
    }
    if (c.expected != Ok) continue;
    for (uint32_t i = 0; i < l.target.count(); ++i) {
      const MacroblockData& m = l.target.mb(i);
      for (int list = 0; list < 2; ++list)
        for (int j = 0; j < 4; ++j) EXPECT_TRUE(m.motion[list]->refIdx[j] == -1 || m.motion[list]->refIdx[j] == 1);
    }
  }
}

TEST(MotionUpsampling, WithoutRecordCopiesAsIs) {
  MbDataControl base, target;
  ASSERT_EQ(base.initPicture(3, 2, false), Ok);
  ASSERT_EQ(target.initPicture(3, 2, false), Ok);
  MacroblockData& m = base.mb(4);
  setInter16x16(m, Mv{-7, 9}, 3, Mv{1, 2}, 1);
  m.mbMode = Skip;
  m.sliceId = 2;
  m.cbpBits = 0x1234;
  m.qp = 33;
  m.baseModeFlag = true;
  m.fieldFlag = true;
  m.transformSize8x8Flag = true;
  m.mvd[1]->mvd[2] = Mv{5, 5};
  setIntra(base.mb(1));
  base.mb(1).intraPredModes[3] = 7;
  const char* cause = nullptr;
  ASSERT_EQ(upsampleMotion(base, nullptr, false, MotionUpsamplingInput{}, target, cause), Ok);
  const MacroblockData& t = target.mb(4);
  EXPECT_EQ(t.mbMode, Skip);
  EXPECT_EQ(t.sliceId, 2);
  EXPECT_EQ(t.cbpBits, 0x1234u);
  EXPECT_EQ(t.qp, 33);
  EXPECT_TRUE(t.baseModeFlag);
  EXPECT_TRUE(t.fieldFlag);
  EXPECT_TRUE(t.transformSize8x8Flag);
  EXPECT_EQ(t.listUsage, 0x3333);
  EXPECT_EQ(t.motion[0]->refIdx[2], 3);
  EXPECT_EQ(t.motion[0]->mv[11], (Mv{-7, 9}));
  EXPECT_EQ(t.mvd[1]->mvd[2], (Mv{5, 5}));
  EXPECT_EQ(target.mb(1).mbMode, IntraNxN);
  EXPECT_EQ(target.mb(1).intraPredModes[3], 7);
  // The store must have the base's size.
  MbDataControl other;
  ASSERT_EQ(other.initPicture(2, 3, false), Ok);
  EXPECT_EQ(upsampleMotion(base, nullptr, false, MotionUpsamplingInput{}, other, cause), Failed);
  EXPECT_STREQ(cause, MotionUpsamplingCause::kStoreSize);
}

TEST(MotionUpsampling, StoreMustHaveTheLayerSize) {
  Layers l(11, 9, 22, 18, 1);
  l.parameters.m_iGlobWidth = 368;
  EXPECT_EQ(l.run(), Failed);
  EXPECT_STREQ(l.cause, MotionUpsamplingCause::kStoreSize);
}

}  // namespace
}  // namespace h264
