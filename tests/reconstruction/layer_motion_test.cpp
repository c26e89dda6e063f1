// Motion of macroblocks of scalable layers: the inheritance of base-mode macroblocks, motion
// prediction flags (reference indices and predictors from the base layer), skipped macroblocks
// and direct 8x8 blocks without direct prediction, reference indices that select no picture,
// neighbours in base mode, and the prediction from the motion that results. Expected vectors
// are worked out by hand from the prediction rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motion_test_support.h"
#include "reconstruction/motion_compensation.h"

using namespace h264;
using namespace motiontest;

namespace {

constexpr int kTopLeft4x4[4] = {0, 2, 8, 10};

// The base layer's motion in this layer's geometry, one record per macroblock of the picture.
class BaseMotion {
 public:
  BaseMotion(int widthInMbs, int heightInMbs) : width_(widthInMbs) {
    EXPECT_EQ(control_.initPicture(widthInMbs, heightInMbs, false), Ok);
  }
  // An inter record: list usage, stored indices per 8x8 block and list, and vectors per 4x4
  // block that differ from block to block: list l, block b: (10 * (l + 1) + b, -b).
  MacroblockData& inter(int row, int column, int32_t mode, uint16_t listUsage, const int8_t (&refIdx)[2][4]) {
    MacroblockData& mb = at(row, column);
    mb.mbMode = mode;
    mb.listUsage = listUsage;
    for (int list = 0; list < 2; ++list) {
      mb.motion[list]->clear(-1);
      for (int k = 0; k < 4; ++k) mb.motion[list]->refIdx[k] = refIdx[list][k];
      for (int b = 0; b < 16; ++b) mb.motion[list]->mv[b] = vector(list, b);
      for (Mv& d : mb.mvd[list]->mvd) d = Mv{static_cast<int16_t>(list + 1), 7};
    }
    return mb;
  }
  MacroblockData& intra(int row, int column) {
    MacroblockData& mb = at(row, column);
    mb.mbMode = IntraNxN;
    mb.listUsage = 0;
    for (int list = 0; list < 2; ++list) mb.motion[list]->clear(-1);
    return mb;
  }
  static Mv vector(int list, int block) {
    return Mv{static_cast<int16_t>(10 * (list + 1) + block), static_cast<int16_t>(-block)};
  }
  MacroblockData& at(int row, int column) { return control_.mb(static_cast<uint32_t>(row * width_ + column)); }
  MbAccess access(int row, int column) {
    MbAccess a;
    a.current = &at(row, column);
    return a;
  }

 private:
  int width_;
  MbDataControl control_;
};

// The top-left 4x4 block of the partition (or sub-partition) that holds 4x4 block b; direct
// and skipped parts move 4x4 block by 4x4 block.
int partitionAnchor(const MacroblockData& mb, int b) {
  const int x = b & 3, y = b >> 2;
  switch (mb.mbMode) {
    case Inter16x16:
      return 0;
    case Inter16x8:
      return y < 2 ? 0 : 8;
    case Inter8x16:
      return x < 2 ? 0 : 2;
    case Inter8x8:
    case Inter8x8Ref0: {
      const int k = (y >> 1) * 2 + (x >> 1);
      const int top = kTopLeft4x4[k];
      switch (mb.blockModes[k]) {
        case Block8x8:
          return top;
        case Block8x4:
          return top + 4 * (y & 1);
        case Block4x8:
          return top + (x & 1);
        default:
          return b;
      }
    }
    default:
      return b;
  }
}

// What the macroblock's motion must be: per list the stored index of each 8x8 block and the
// vectors of chosen 4x4 blocks.
struct ExpectedList {
  int8_t refIdx[4];
  std::vector<std::pair<int, Mv>> vectors;
};

void expectMotion(const SliceContext& s, const MacroblockData& mb, int list, const ExpectedList& e,
                  const std::string& what) {
  const MotionData& motion = *mb.motion[list];
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(motion.refIdx[k], e.refIdx[k]) << what << " list " << list << " 8x8 block " << k;
    const Picture* expected = e.refIdx[k] >= 1 ? s.lists.entries[list][e.refIdx[k] - 1] : nullptr;
    EXPECT_EQ(motion.refPic[k], expected) << what << " list " << list << " 8x8 block " << k;
    EXPECT_EQ(mb.usesList(k, list), e.refIdx[k] >= 1) << what << " list usage, list " << list << " block " << k;
    if (e.refIdx[k] >= 1) continue;
    for (int b = 0; b < 4; ++b)
      EXPECT_EQ(motion.mv[kTopLeft4x4[k] + (b & 1) + 4 * (b >> 1)], Mv{}) << what << " unused list " << list;
  }
  for (const auto& [block, mv] : e.vectors)
    EXPECT_EQ(motion.mv[block], mv) << what << " list " << list << " 4x4 block " << block;
}

// The prediction of every 4x4 block from the motion the macroblock holds, plain weighting.
void expectPlainPrediction(const SliceContext& s, const MbAccess& access, const MbSampleBuffer& prediction,
                           const std::string& what) {
  const MacroblockData& mb = *access.current;
  for (int b = 0; b < 16; ++b) {
    const int k = (b >> 3) * 2 + ((b >> 1) & 1);
    ReferenceBlock blocks[2];
    bool used[2] = {false, false};
    for (int list = 0; list < 2; ++list) {
      const int r = mb.motion[list]->refIdx[k];
      if (r < 1) continue;
      used[list] = true;
      const TestPicture* picture = s.pictureOf(s.lists.entries[list][r - 1]);
      ASSERT_NE(picture, nullptr);
      referencePrediction(*picture, 16 * access.column + 4 * (b & 3), 16 * access.row + 4 * (b >> 2), 4, 4,
                          mb.motion[list]->mv[b], blocks[list]);
    }
    ASSERT_TRUE(used[0] || used[1]) << what;
    auto expect = [&](int p0, int p1) { return used[0] && used[1] ? (p0 + p1 + 1) >> 1 : used[0] ? p0 : p1; };
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
        ASSERT_EQ(prediction.luma()[(4 * (b >> 2) + y) * MbSampleBuffer::Stride + 4 * (b & 3) + x],
                  expect(blocks[0].luma[y][x], blocks[1].luma[y][x]))
            << what << " block " << b;
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
          ASSERT_EQ((c == 0 ? prediction.cb() : prediction.cr())[(2 * (b >> 2) + y) * MbSampleBuffer::Stride +
                                                                 2 * (b & 3) + x],
                    expect(blocks[0].chroma[c][y][x], blocks[1].chroma[c][y][x]))
              << what << " chroma block " << b;
  }
}

// A slice of 3 x 3 macroblocks with two references in list 0 and (B slices) two in list 1.
struct LayerSlice {
  explicit LayerSlice(uint32_t type) : s(3, 3, type), base(3, 3) {
    s.current->view.poc = 4;
    s.addReference(0, 2, 3);
    s.addReference(0, 0, 4);
    if (type == SliceType::B) {
      s.addReference(1, 6, 5);
      s.addReference(1, 8, 6);
    }
    s.startParse();
  }
  Status derive(int row, int column, bool withBase = true) {
    s.startDecode();
    compensator.setSlice(*s.slice, s.lists, s.current->view);
    MbAccess baseAccess = base.access(row, column);
    return compensator.deriveMotion(s.decodeMb(row, column), withBase ? &baseAccess : nullptr);
  }
  SliceContext s;
  BaseMotion base;
  MotionCompensator compensator;
};

}  // namespace

// A base-mode macroblock takes the base macroblock's motion as it is; its reference indices
// select pictures of this layer's lists, and a list whose index selects none is not used.
TEST(LayerMotion, BaseModeInheritsTheBaseMotion) {
  struct Case {
    const char* name;
    uint32_t sliceType;
    int32_t mode;
    int32_t blockModes[4];
    uint16_t baseUsage;
    int8_t baseRefIdx[2][4];
    Status status;
    uint16_t usage;
    int8_t refIdx[2][4];
  };
  const Case cases[] = {
      {"16x16, list 0", SliceType::P, Inter16x16, {Block8x8, Block8x8, Block8x8, Block8x8}, 0x1111,
       {{2, 2, 2, 2}, {-1, -1, -1, -1}}, Ok, 0x1111, {{2, 2, 2, 2}, {-1, -1, -1, -1}}},
      {"8x8 of 4x4 partitions, both lists", SliceType::B, Inter8x8, {Block4x4, Block8x4, Block8x8, Block4x8}, 0x3123,
       {{1, -1, 1, 2}, {1, 2, -1, 1}}, Ok, 0x3123, {{1, -1, 1, 2}, {1, 2, -1, 1}}},
      {"skipped with direct blocks, as copied from the same size", SliceType::B, Skip, {Direct, Direct, Direct, Direct},
       0x3333, {{1, 1, 2, 2}, {2, 2, 1, 1}}, Ok, 0x3333, {{1, 1, 2, 2}, {2, 2, 1, 1}}},
      {"list 1 of a B base in a P slice is not used", SliceType::P, Inter16x8, {Block8x8, Block8x8, Block8x8, Block8x8},
       0x3333, {{1, 1, 2, 2}, {1, 1, 1, 1}}, Ok, 0x1111, {{1, 1, 2, 2}, {-1, -1, -1, -1}}},
      {"an index beyond the list leaves that list", SliceType::B, Inter8x16, {Block8x8, Block8x8, Block8x8, Block8x8},
       0x3333, {{3, 1, 3, 1}, {1, 2, 1, 2}}, Ok, 0x3232, {{-1, 1, -1, 1}, {1, 2, 1, 2}}},
      {"a block left without a list fails", SliceType::P, Inter16x16, {Block8x8, Block8x8, Block8x8, Block8x8}, 0x1111,
       {{3, 3, 3, 3}, {-1, -1, -1, -1}}, Failed, 0, {}},
  };
  for (const Case& test : cases) {
    LayerSlice l(test.sliceType);
    MacroblockData& mb = l.s.parseMb(1, 1);
    mb.mbMode = Skip;
    mb.baseModeFlag = true;
    const int32_t sliceId = mb.sliceId;
    MacroblockData& base = l.base.inter(1, 1, test.mode, test.baseUsage, test.baseRefIdx);
    std::copy(std::begin(test.blockModes), std::end(test.blockModes), base.blockModes);
    // One vector per partition, as motion of that mode has it.
    for (int list = 0; list < 2; ++list)
      for (int b = 0; b < 16; ++b) base.motion[list]->mv[b] = BaseMotion::vector(list, partitionAnchor(base, b));
    ASSERT_EQ(l.derive(1, 1), test.status) << test.name;
    if (test.status != Ok) {
      EXPECT_STREQ(l.compensator.failureCause(), MotionPredictor::kNoReferencePicture) << test.name;
      continue;
    }
    EXPECT_TRUE(mb.baseModeFlag) << test.name;
    EXPECT_EQ(mb.sliceId, sliceId) << test.name;
    EXPECT_EQ(mb.mbMode, test.mode) << test.name;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(mb.blockModes[k], test.blockModes[k]) << test.name;
    EXPECT_EQ(mb.listUsage, test.usage) << test.name;
    for (int list = 0; list < 2; ++list) {
      ExpectedList e;
      std::copy(std::begin(test.refIdx[list]), std::end(test.refIdx[list]), e.refIdx);
      for (int b = 0; b < 16; ++b)
        if (test.refIdx[list][(b >> 3) * 2 + ((b >> 1) & 1)] >= 1)
          e.vectors.push_back({b, BaseMotion::vector(list, partitionAnchor(base, b))});
      expectMotion(l.s, mb, list, e, test.name);
      EXPECT_EQ(mb.mvd[list]->mvd[5], (Mv{static_cast<int16_t>(list + 1), 7})) << test.name;
    }
    MbSampleBuffer prediction;
    prediction.clear();
    MbAccess& access = l.s.decodeMb(1, 1);
    ASSERT_EQ(l.compensator.compensateMb(access, prediction, false), Ok) << test.name;
    expectPlainPrediction(l.s, access, prediction, test.name);
  }
}

TEST(LayerMotion, BaseModeOverAnIntraBaseIsIntraBase) {
  LayerSlice l(SliceType::P);
  MacroblockData& mb = l.s.parseMb(1, 1);
  mb.mbMode = Skip;
  mb.baseModeFlag = true;
  l.base.intra(1, 1);
  ASSERT_EQ(l.derive(1, 1), Ok);
  EXPECT_EQ(mb.mbMode, IntraBase);
  MbSampleBuffer prediction;
  EXPECT_EQ(l.compensator.compensateMb(l.s.decodeMb(1, 1), prediction, false), Failed);
  EXPECT_STREQ(l.compensator.failureCause(), MotionCompensator::kCaseNotDefined);
  // Without the base layer's motion there is nothing to inherit.
  mb.mbMode = Skip;
  EXPECT_EQ(l.derive(1, 1, false), Failed);
  EXPECT_STREQ(l.compensator.failureCause(), MotionPredictor::kNoBaseMotion);
}

// Partitions with their motion prediction flag set take the base macroblock's reference indices
// (8x8 block by 8x8 block) and its vector at their top-left 4x4 block as predictor; the others
// predict from A (4, 4) ref 1, B (8, 0) ref 1 and C (-4, 12) ref 1. Only the vector differences
// (mvd) come from the stream: with adaptive_prediction_flag the parser leaves the indices of
// flagged partitions at -1.
TEST(LayerMotion, MotionPredictionFlagsTakeIndexAndPredictorFromTheBase) {
  const Mv mvd{1, -1};
  struct Case {
    const char* name;
    int32_t mode;
    int32_t blockModes[4];
    uint16_t flags;      // list 0
    int8_t parsed[4];    // list 0 as parsed
    int8_t baseRefIdx[4];
    ExpectedList expected;
  };
  const Case cases[] = {
      {"16x16 without flag: median plus mvd", Inter16x16, {}, 0x0000, {1, 1, 1, 1}, {2, 1, 2, 1},
       {{1, 1, 1, 1}, {{0, Mv{5, 3}}, {15, Mv{5, 3}}}}},
      {"16x16 with flag: the base's indices one by one, its vector of block 0", Inter16x16, {}, 0xFFFF,
       {-1, -1, -1, -1}, {2, 1, 2, 1}, {{2, 1, 2, 1}, {{0, Mv{11, -1}}, {5, Mv{11, -1}}, {15, Mv{11, -1}}}}},
      {"16x8 lower with flag", Inter16x8, {}, 0xFF00, {1, 1, -1, -1}, {2, 1, 1, 2},
       {{1, 1, 1, 2}, {{0, Mv{9, -1}}, {7, Mv{9, -1}}, {8, Mv{19, -9}}, {15, Mv{19, -9}}}}},
      {"8x16 right with flag", Inter8x16, {}, 0xCCCC, {1, -1, 1, -1}, {2, 1, 2, 1},
       {{1, 1, 1, 1}, {{0, Mv{5, 3}}, {12, Mv{5, 3}}, {2, Mv{13, -3}}, {15, Mv{13, -3}}}}},
      {"8x4 sub-partitions with flag", Inter8x8, {Block8x8, Block8x4, Block8x8, Block8x8}, 0x00CC, {1, -1, 1, 1},
       {2, 2, 2, 2}, {{1, 2, 1, 1}, {{2, Mv{13, -3}}, {3, Mv{13, -3}}, {6, Mv{17, -7}}, {7, Mv{17, -7}}}}},
  };
  for (const Case& test : cases) {
    LayerSlice l(SliceType::P);
    setDecodedMotion(l.s.parseMb(1, 0), 0, 1, Mv{4, 4});
    setDecodedMotion(l.s.parseMb(0, 1), 0, 1, Mv{8, 0});
    setDecodedMotion(l.s.parseMb(0, 2), 0, 1, Mv{-4, 12});
    MacroblockData& mb = l.s.parseMb(1, 1);
    setInter(mb, test.mode, 0x1111);
    if (test.mode == Inter8x8) std::copy(std::begin(test.blockModes), std::end(test.blockModes), mb.blockModes);
    for (int k = 0; k < 4; ++k) mb.motion[0]->refIdx[k] = test.parsed[k];
    mb.motion[0]->motionPredFlags = test.flags;
    setMvd(mb, 0, mvd);
    const int8_t baseRefIdx[2][4] = {{test.baseRefIdx[0], test.baseRefIdx[1], test.baseRefIdx[2], test.baseRefIdx[3]},
                                     {-1, -1, -1, -1}};
    l.base.inter(1, 1, Inter8x8, 0x1111, baseRefIdx);
    ASSERT_EQ(l.derive(1, 1), Ok) << test.name;
    expectMotion(l.s, mb, 0, test.expected, test.name);
    expectMotion(l.s, mb, 1, ExpectedList{{-1, -1, -1, -1}, {}}, test.name);
    MbSampleBuffer prediction;
    prediction.clear();
    MbAccess& access = l.s.decodeMb(1, 1);
    ASSERT_EQ(l.compensator.compensateMb(access, prediction, false), Ok) << test.name;
    expectPlainPrediction(l.s, access, prediction, test.name);
    // The same prediction 8x8 block by 8x8 block.
    MbSampleBuffer blocks;
    blocks.clear();
    for (int k = 0; k < 4; ++k) ASSERT_EQ(l.compensator.compensate8x8(k, access, blocks, false), Ok) << test.name;
    for (int i = 0; i < MbSampleBuffer::Rows * MbSampleBuffer::Stride; ++i)
      ASSERT_EQ(blocks.samples[i], prediction.samples[i]) << test.name;
  }
}

// Indices from the base layer that select no picture, or an intra base under a flagged
// partition, leave the list unused; a block left with no list is a stream error.
TEST(LayerMotion, FlaggedIndicesThatSelectNoPicture) {
  struct Case {
    const char* name;
    bool intraBase;
    int8_t baseRefIdx[4];  // list 0; list 1 is parsed with ref_idx 0 and no flag
    bool bothLists;
    Status status;
    int8_t refIdx[4];
  };
  const Case cases[] = {
      {"beyond list 0 in two blocks, list 1 remains", false, {3, 3, 1, 1}, true, Ok, {-1, -1, 1, 1}},
      {"beyond the list, no other list", false, {1, 1, 3, 1}, false, Failed, {}},
      {"intra base under a flagged partition", true, {}, false, Failed, {}},
  };
  for (const Case& test : cases) {
    LayerSlice l(SliceType::B);
    MacroblockData& mb = l.s.parseMb(1, 1);
    setInter(mb, Inter16x16, test.bothLists ? 0x3333 : 0x1111);
    mb.motion[0]->motionPredFlags = 0xFFFF;
    if (test.bothLists) setRefIdx(mb, 1, 1);
    setMvd(mb, 0, Mv{2, 0});
    if (test.intraBase) {
      l.base.intra(1, 1);
    } else {
      const int8_t baseRefIdx[2][4] = {
          {test.baseRefIdx[0], test.baseRefIdx[1], test.baseRefIdx[2], test.baseRefIdx[3]}, {-1, -1, -1, -1}};
      l.base.inter(1, 1, Inter16x16, 0x1111, baseRefIdx);
    }
    ASSERT_EQ(l.derive(1, 1), test.status) << test.name;
    if (test.status != Ok) {
      EXPECT_STREQ(l.compensator.failureCause(), MotionPredictor::kNoReferencePicture) << test.name;
      continue;
    }
    ExpectedList e{{}, {{10, Mv{12, 0}}}};
    std::copy(std::begin(test.refIdx), std::end(test.refIdx), e.refIdx);
    expectMotion(l.s, mb, 0, e, test.name);
    MbSampleBuffer prediction;
    prediction.clear();
    MbAccess& access = l.s.decodeMb(1, 1);
    ASSERT_EQ(l.compensator.compensateMb(access, prediction, false), Ok) << test.name;
    expectPlainPrediction(l.s, access, prediction, test.name);
  }
  // A flag without a base layer.
  LayerSlice l(SliceType::P);
  MacroblockData& mb = l.s.parseMb(0, 0);
  setInter(mb, Inter16x16, 0x1111);
  mb.motion[0]->motionPredFlags = 0xFFFF;
  EXPECT_EQ(l.derive(0, 0, false), Failed);
  EXPECT_STREQ(l.compensator.failureCause(), MotionPredictor::kNoBaseMotion);
}

// An enhancement B_Skip with no neighbour available: zero vectors and ref_idx 0 in both lists,
// bi-prediction, and no co-located picture consulted (an AVC B_Skip with temporal direct
// prediction cannot be formed without one).
TEST(LayerMotion, SkipWithoutNeighboursIsZeroMotionFromBothLists) {
  LayerSlice l(SliceType::B);
  l.s.slice->direct_spatial_mv_pred_flag = false;
  MacroblockData& mb = l.s.parseMb(0, 0);
  setInter(mb, Skip, 0x3333);
  setRefIdx(mb, 0, 1);
  setRefIdx(mb, 1, 1);
  ASSERT_EQ(l.derive(0, 0), Ok);
  for (int list = 0; list < 2; ++list)
    expectMotion(l.s, mb, list, ExpectedList{{1, 1, 1, 1}, {{0, Mv{}}, {5, Mv{}}, {15, Mv{}}}}, "B_Skip");
  MbSampleBuffer prediction;
  prediction.clear();
  MbAccess& access = l.s.decodeMb(0, 0);
  ASSERT_EQ(l.compensator.compensateMb(access, prediction, false), Ok);
  expectPlainPrediction(l.s, access, prediction, "B_Skip");
  EXPECT_EQ(l.compensator.compensateBaseMb(access, prediction, true), Failed);
}

// Skipped in a P slice: the P_Skip vector (the median of A, B, C here) with ref_idx 0.
TEST(LayerMotion, PSkipOfTheLayer) {
  LayerSlice l(SliceType::P);
  setDecodedMotion(l.s.parseMb(1, 0), 0, 1, Mv{4, 4});
  setDecodedMotion(l.s.parseMb(0, 1), 0, 1, Mv{8, 0});
  setDecodedMotion(l.s.parseMb(0, 2), 0, 1, Mv{-4, 12});
  MacroblockData& mb = l.s.parseMb(1, 1);
  setInter(mb, Skip, 0x1111);
  setRefIdx(mb, 0, 1);
  ASSERT_EQ(l.derive(1, 1), Ok);
  expectMotion(l.s, mb, 0, ExpectedList{{1, 1, 1, 1}, {{0, Mv{4, 4}}, {15, Mv{4, 4}}}}, "P_Skip");
  expectMotion(l.s, mb, 1, ExpectedList{{-1, -1, -1, -1}, {}}, "P_Skip");
}

// Direct 8x8 blocks keep ref_idx 0 in both lists and take the predictor without mvd: the
// neighbours' one, or the base vector under a motion prediction flag. Macroblock (0, 0), so
// only its own blocks are neighbours: block 0 direct (no neighbour: zero), block 1 list 0
// ref 1 mvd (2, 2) (only A, block 0: zero + mvd), block 2 direct with the list-0 flag (base
// vector of block 8; list 1 from B, block 0: zero), block 3 list 1 ref 1 mvd (-3, 1) (A block 2
// and D block 0 have ref 1: median of zeros + mvd).
TEST(LayerMotion, DirectBlocksWithoutDirectPrediction) {
  LayerSlice l(SliceType::B);
  MacroblockData& mb = l.s.parseMb(0, 0);
  setInter(mb, Inter8x8, 0x2313);
  const int32_t modes[4] = {Direct, Block8x8, Direct, Block8x8};
  std::copy(std::begin(modes), std::end(modes), mb.blockModes);
  const int8_t l0[4] = {1, 1, 1, -1};
  const int8_t l1[4] = {1, -1, 1, 1};
  for (int k = 0; k < 4; ++k) {
    mb.motion[0]->refIdx[k] = l0[k];
    mb.motion[1]->refIdx[k] = l1[k];
  }
  mb.motion[0]->motionPredFlags = 0x3300;  // block 2
  for (int b = 0; b < 16; ++b) {
    const int k = (b >> 3) * 2 + ((b >> 1) & 1);
    // Direct blocks carry no mvd; what is there must not be used.
    mb.mvd[0]->mvd[b] = k == 1 ? Mv{2, 2} : Mv{50, 50};
    mb.mvd[1]->mvd[b] = k == 3 ? Mv{-3, 1} : Mv{60, 60};
  }
  const int8_t baseRefIdx[2][4] = {{2, 2, 2, 2}, {2, 2, 2, 2}};
  l.base.inter(0, 0, Inter8x8, 0x3333, baseRefIdx);
  ASSERT_EQ(l.derive(0, 0), Ok);
  expectMotion(l.s, mb, 0, ExpectedList{{1, 1, 1, -1}, {{0, Mv{}}, {5, Mv{}}, {2, Mv{2, 2}}, {8, Mv{18, -8}}, {13, Mv{18, -8}}}},
               "direct");
  expectMotion(l.s, mb, 1, ExpectedList{{1, -1, 1, 1}, {{0, Mv{}}, {8, Mv{}}, {10, Mv{-3, 1}}, {15, Mv{-3, 1}}}}, "direct");
  MbSampleBuffer prediction;
  prediction.clear();
  MbAccess& access = l.s.decodeMb(0, 0);
  ASSERT_EQ(l.compensator.compensateMb(access, prediction, false), Ok);
  expectPlainPrediction(l.s, access, prediction, "direct");
}

// A neighbour in base mode predicts with the motion it inherited: macroblock 1 of a row has
// only A available, the base-mode macroblock 0 with (12, -8).
TEST(LayerMotion, NeighboursInBaseModeShowTheirInheritedMotion) {
  SliceContext s(2, 1, SliceType::P);
  s.addReference(0, 0, 9);
  BaseMotion base(2, 1);
  const int8_t refIdx[2][4] = {{1, 1, 1, 1}, {-1, -1, -1, -1}};
  MacroblockData& b0 = base.inter(0, 0, Inter16x16, 0x1111, refIdx);
  for (Mv& v : b0.motion[0]->mv) v = Mv{12, -8};
  s.startParse();
  MacroblockData& mb0 = s.parseMb(0, 0);
  mb0.mbMode = Skip;
  mb0.baseModeFlag = true;
  MacroblockData& mb1 = s.parseMb(0, 1);
  setInter(mb1, Inter16x16, 0x1111);
  setRefIdx(mb1, 0, 1);
  setMvd(mb1, 0, Mv{1, 1});
  s.startDecode();
  MotionCompensator compensator;
  compensator.setSlice(*s.slice, s.lists, s.current->view);
  for (int column = 0; column < 2; ++column) {
    MbAccess baseAccess = base.access(0, column);
    ASSERT_EQ(compensator.deriveMotion(s.decodeMb(0, column), &baseAccess), Ok);
  }
  EXPECT_EQ(mb1.motion[0]->mv[0], (Mv{13, -7}));
}

// Damaged records of the layer and of the base motion (any mode, block mode, list usage,
// reference index, flag and vector), with every filter: each macroblock predicts or fails;
// under the sanitizers nothing is read outside the pictures.
TEST(LayerMotion, DamagedMotionNeverReadsOutside) {
  std::mt19937 rng(41);
  auto any16 = [&] { return static_cast<int16_t>(rng()); };
  int predicted = 0;
  int failed = 0;
  for (int picture = 0; picture < 48; ++picture) {
    const bool bSlice = picture % 2 == 1;
    SliceContext s(3, 2, bSlice ? SliceType::B : SliceType::P);
    s.pps().weighted_bipred_idc = picture % 3;
    s.pps().weighted_pred_flag = picture % 4 < 2;
    s.addReference(0, 2, 7);
    if (bSlice) s.addReference(1, 8, 8);
    BaseMotion base(3, 2);
    s.startParse();
    for (int row = 0; row < 2; ++row)
      for (int column = 0; column < 3; ++column) {
        for (MacroblockData* mb : {&s.parseMb(row, column), &base.at(row, column)}) {
          mb->mbMode = static_cast<int32_t>(rng() % 8);
          mb->baseModeFlag = rng() % 3 == 0;
          mb->smoothedRefFlag = rng() % 2 == 0;
          mb->listUsage = static_cast<uint16_t>(rng());
          for (int32_t& b : mb->blockModes) b = static_cast<int32_t>(rng() % 13);
          for (int list = 0; list < 2; ++list) {
            for (Mv& v : mb->mvd[list]->mvd) v = Mv{any16(), any16()};
            for (Mv& v : mb->motion[list]->mv) v = Mv{any16(), any16()};
            for (int8_t& r : mb->motion[list]->refIdx) r = static_cast<int8_t>(rng() % 3 == 0 ? rng() : rng() % 6 - 2);
            mb->motion[list]->motionPredFlags = static_cast<uint16_t>(rng());
          }
        }
      }
    s.startDecode();
    MotionCompensator compensator;
    compensator.setSlice(*s.slice, s.lists, s.current->view);
    compensator.setFilters(static_cast<MotionCompensator::LumaFilter>(picture % 3),
                           static_cast<MotionCompensator::ChromaFilter>((picture / 3) % 2), picture % 5 == 0);
    for (int row = 0; row < 2; ++row)
      for (int column = 0; column < 3; ++column) {
        MbAccess& access = s.decodeMb(row, column);
        MbAccess baseAccess = base.access(row, column);
        Status status = compensator.deriveMotion(access, (row + column) % 4 == 3 ? nullptr : &baseAccess);
        MbSampleBuffer prediction;
        if (status == Ok && access.current->isInter()) {
          const bool smoothed = access.current->smoothedRefFlag;
          status = column == 1 ? compensator.compensate8x8(row * 3 % 4, access, prediction, smoothed)
                               : compensator.compensateMb(access, prediction, smoothed);
        }
        ASSERT_TRUE(status == Ok || status == Failed);
        (status == Ok ? predicted : failed)++;
      }
  }
  EXPECT_GT(predicted, 20);
  EXPECT_GT(failed, 20);
}
