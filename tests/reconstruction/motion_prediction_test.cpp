#include <gtest/gtest.h>

#include <optional>

#include "motion_test_support.h"
#include "reconstruction/motion_prediction.h"

using namespace h264;
using namespace motiontest;

namespace {

// The motion a neighbouring macroblock was decoded with; nullopt leaves it out of the slice.
struct Neighbour {
  bool intra = false;
  int8_t refIdx = 1;  // stored form
  Mv mv;
};
using MaybeNeighbour = std::optional<Neighbour>;

void placeNeighbour(SliceContext& s, int row, int column, const MaybeNeighbour& n, int list = 0) {
  if (!n) return;
  MacroblockData& mb = s.parseMb(row, column);
  if (n->intra) {
    mb.mbMode = IntraNxN;
    return;
  }
  setDecodedMotion(mb, list, n->refIdx, n->mv);
}

// The current macroblock at (1, 1) of a 3x3 picture with neighbours A (1, 0), B (0, 1),
// C (0, 2) and D (0, 0).
struct Scene {
  MaybeNeighbour a, b, c, d;
};

void placeScene(SliceContext& s, const Scene& scene, int list = 0) {
  placeNeighbour(s, 0, 0, scene.d, list);
  placeNeighbour(s, 0, 1, scene.b, list);
  placeNeighbour(s, 0, 2, scene.c, list);
  placeNeighbour(s, 1, 0, scene.a, list);
}

}  // namespace

TEST(MotionPrediction, WithoutNeighboursTheVectorIsTheDifference) {
  SliceContext s(2, 2, SliceType::P);
  const TestPicture& ref = s.addReference(0, 0);
  s.startParse();
  MacroblockData& mb = s.parseMb(0, 0);
  setInter(mb, Inter16x16, 0x1111);
  setRefIdx(mb, 0, 1);
  setMvd(mb, 0, Mv{3, -5});
  s.startDecode();
  MotionPredictor predictor;
  predictor.setSlice(*s.slice, s.lists, s.current->view);
  MbAccess& access = s.decodeMb(0, 0);
  ASSERT_EQ(predictor.deriveMotion(access), Ok);
  for (const Mv& v : mb.motion[0]->mv) EXPECT_EQ(v, (Mv{3, -5}));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(mb.motion[0]->refIdx[k], 1);
    EXPECT_EQ(mb.motion[0]->refPic[k], &ref.view);
    EXPECT_EQ(mb.motion[0]->refPicUid[k], ref.view.uid);
    EXPECT_EQ(mb.motion[1]->refIdx[k], -1);
    EXPECT_EQ(mb.motion[1]->refPic[k], nullptr);
  }
}

TEST(MotionPrediction, MedianAndItsSpecialCases) {
  const Mv a{4, 0}, b{8, 2}, c{-2, 6}, d{10, 10};
  struct Case {
    const char* name;
    Scene scene;
    int8_t refIdx;
    Mv expected;
  };
  const Case cases[] = {
      {"median of A, B, C", {Neighbour{false, 1, a}, Neighbour{false, 1, b}, Neighbour{false, 1, c}, std::nullopt}, 1,
       Mv{4, 2}},
      {"only B has the reference", {Neighbour{false, 2, a}, Neighbour{false, 1, b}, Neighbour{false, 2, c}, std::nullopt},
       1, b},
      {"only C has the reference", {Neighbour{false, 2, a}, Neighbour{false, 2, b}, Neighbour{false, 1, c}, std::nullopt},
       1, c},
      {"C missing: D takes its place",
       {Neighbour{false, 1, Mv{1, 1}}, Neighbour{false, 1, Mv{5, -3}}, std::nullopt, Neighbour{false, 1, d}}, 1,
       Mv{5, 1}},
      {"C and D missing: zero in their place",
       {Neighbour{false, 1, Mv{1, 1}}, Neighbour{false, 1, Mv{5, -3}}, std::nullopt, std::nullopt}, 1, Mv{1, 0}},
      {"only A available, other reference", {Neighbour{false, 2, Mv{7, 7}}, std::nullopt, std::nullopt, std::nullopt},
       1, Mv{7, 7}},
      {"intra A counts as available without motion",
       {Neighbour{true, 0, {}}, Neighbour{false, 1, Mv{6, 6}}, Neighbour{false, 1, Mv{2, -2}}, std::nullopt}, 1,
       Mv{2, 0}},
      {"B and C missing, A intra: zero", {Neighbour{true, 0, {}}, std::nullopt, std::nullopt, std::nullopt}, 1, Mv{}},
      {"no neighbour has the reference: median",
       {Neighbour{false, 2, a}, Neighbour{false, 2, b}, Neighbour{false, 2, c}, std::nullopt}, 1, Mv{4, 2}},
  };
  for (const Case& test : cases) {
    SliceContext s(3, 3, SliceType::P);
    s.addReference(0, 0);
    s.addReference(0, -2);
    s.startParse();
    placeScene(s, test.scene);
    MacroblockData& mb = s.parseMb(1, 1);
    setInter(mb, Inter16x16, 0x1111);
    setRefIdx(mb, 0, test.refIdx);
    s.startDecode();
    MotionPredictor predictor;
    predictor.setSlice(*s.slice, s.lists, s.current->view);
    ASSERT_EQ(predictor.deriveMotion(s.decodeMb(1, 1)), Ok) << test.name;
    EXPECT_EQ(mb.motion[0]->mv[0], test.expected) << test.name;
    EXPECT_EQ(mb.motion[0]->mv[15], test.expected) << test.name;
  }
}

TEST(MotionPrediction, DirectionalPredictionOf16x8And8x16) {
  const Mv a{4, 0}, b{8, 2}, c{-2, 6}, d{10, 10};
  const Scene scene{Neighbour{false, 1, a}, Neighbour{false, 2, b}, Neighbour{false, 3, c}, Neighbour{false, 1, d}};
  struct Case {
    const char* name;
    int32_t mode;
    int8_t ref0;
    int8_t ref1;
    Mv expected0;
    Mv expected1;
  };
  const Case cases[] = {
      // 16x8 upper takes B when it has the reference; the lower takes A (its C is missing).
      {"16x8, B and A match", Inter16x8, 2, 1, b, a},
      // No directional match above: median of A, B and C; below, A does not match either: median
      // of A, the upper partition (as B) and the left macroblock again (D, as C is missing).
      {"16x8, no directional match", Inter16x8, 4, 2, Mv{4, 2}, Mv{4, 0}},
      // 8x16 left takes A; right takes C (above-right macroblock).
      {"8x16, A and C match", Inter8x16, 1, 3, a, c},
      // The right partition without C match: B is the only one with the reference.
      {"8x16, right falls back", Inter8x16, 1, 2, a, b},
  };
  for (const Case& test : cases) {
    SliceContext s(3, 3, SliceType::P);
    for (int i = 0; i < 4; ++i) s.addReference(0, -i);
    s.startParse();
    placeScene(s, scene);
    MacroblockData& mb = s.parseMb(1, 1);
    setInter(mb, test.mode, 0x1111);
    const int second = test.mode == Inter16x8 ? 2 : 1;  // 8x8 block of the second partition
    for (int k = 0; k < 4; ++k) {
      const bool inSecond = test.mode == Inter16x8 ? k >= 2 : (k & 1) == 1;
      mb.motion[0]->refIdx[k] = inSecond ? test.ref1 : test.ref0;
    }
    s.startDecode();
    MotionPredictor predictor;
    predictor.setSlice(*s.slice, s.lists, s.current->view);
    ASSERT_EQ(predictor.deriveMotion(s.decodeMb(1, 1)), Ok) << test.name;
    EXPECT_EQ(mb.motion[0]->mv[0], test.expected0) << test.name;
    EXPECT_EQ(mb.motion[0]->mv[second == 2 ? 8 : 2], test.expected1) << test.name;
    EXPECT_EQ(mb.motion[0]->mv[15], test.expected1) << test.name;
  }
}

TEST(MotionPrediction, PSkipZeroConditions) {
  const Neighbour zeroRef0{false, 1, Mv{}};
  struct Case {
    const char* name;
    Scene scene;
    Mv expected;
  };
  const Case cases[] = {
      {"A missing", {std::nullopt, Neighbour{false, 1, Mv{4, 4}}, Neighbour{false, 1, Mv{8, 8}}, std::nullopt}, Mv{}},
      {"B missing", {Neighbour{false, 1, Mv{4, 4}}, std::nullopt, Neighbour{false, 1, Mv{8, 8}}, std::nullopt}, Mv{}},
      {"A zero with ref_idx 0", {zeroRef0, Neighbour{false, 1, Mv{4, 4}}, Neighbour{false, 1, Mv{8, 8}}, std::nullopt},
       Mv{}},
      {"B zero with ref_idx 0", {Neighbour{false, 1, Mv{4, 4}}, zeroRef0, Neighbour{false, 1, Mv{8, 8}}, std::nullopt},
       Mv{}},
      {"A zero with another reference: median",
       {Neighbour{false, 2, Mv{}}, Neighbour{false, 1, Mv{4, 4}}, Neighbour{false, 1, Mv{8, 8}}, std::nullopt},
       Mv{4, 4}},
      {"A intra: median", {Neighbour{true, 0, {}}, Neighbour{false, 1, Mv{4, -4}}, Neighbour{false, 1, Mv{8, 8}},
                           std::nullopt},
       Mv{4, 0}},
      {"all moving", {Neighbour{false, 1, Mv{2, 0}}, Neighbour{false, 1, Mv{4, 4}}, Neighbour{false, 1, Mv{8, 8}},
                      std::nullopt},
       Mv{4, 4}},
  };
  for (const Case& test : cases) {
    SliceContext s(3, 3, SliceType::P);
    const TestPicture& ref = s.addReference(0, 0);
    s.addReference(0, -2);
    s.startParse();
    placeScene(s, test.scene);
    MacroblockData& mb = s.parseMb(1, 1);
    setInter(mb, Skip, 0x1111);
    setRefIdx(mb, 0, 1);
    s.startDecode();
    MotionPredictor predictor;
    predictor.setSlice(*s.slice, s.lists, s.current->view);
    ASSERT_EQ(predictor.deriveMotion(s.decodeMb(1, 1)), Ok) << test.name;
    for (const Mv& v : mb.motion[0]->mv) EXPECT_EQ(v, test.expected) << test.name;
    EXPECT_EQ(mb.motion[0]->refIdx[3], 1);
    EXPECT_EQ(mb.motion[0]->refPic[3], &ref.view);
    EXPECT_EQ(mb.motion[1]->refIdx[0], -1);
  }
}

// Inside a macroblock a neighbour C that is not decoded yet (the 8x8 block to the right) gives
// way to D; one that is decoded already (8x8 block 1 for block 2) is used.
TEST(MotionPrediction, SubPartitionsPredictFromDecodedBlocksOnly) {
  SliceContext s(2, 2, SliceType::P);
  s.addReference(0, 0);
  s.startParse();
  MacroblockData& mb = s.parseMb(0, 0);
  setInter(mb, Inter8x8, 0x1111);
  mb.blockModes[0] = Block4x4;
  setRefIdx(mb, 0, 1);
  mb.mvd[0]->mvd[0] = Mv{4, 20};
  mb.mvd[0]->mvd[1] = Mv{0, -12};
  mb.mvd[0]->mvd[4] = Mv{0, 4};
  s.startDecode();
  MotionPredictor predictor;
  predictor.setSlice(*s.slice, s.lists, s.current->view);
  ASSERT_EQ(predictor.deriveMotion(s.decodeMb(0, 0)), Ok);
  const MotionData& m = *mb.motion[0];
  EXPECT_EQ(m.mv[0], (Mv{4, 20}));  // no neighbours
  EXPECT_EQ(m.mv[1], (Mv{4, 8}));   // only A
  EXPECT_EQ(m.mv[4], (Mv{4, 12}));  // median(0, B, C) + mvd
  EXPECT_EQ(m.mv[5], (Mv{4, 12}));  // C not decoded: median(A, B, D)
  EXPECT_EQ(m.mv[2], (Mv{4, 8}));   // block 1: only A
  EXPECT_EQ(m.mv[8], (Mv{4, 8}));   // block 2: median(0, B, C in block 1)
  EXPECT_EQ(m.mv[10], (Mv{4, 8}));  // block 3: median(A, B, D)
}

TEST(MotionPrediction, NeighboursOfAnotherSliceAreUnavailable) {
  SliceContext s(3, 3, SliceType::P);
  s.addReference(0, 0);
  s.startParse();
  placeNeighbour(s, 1, 0, Neighbour{false, 1, Mv{40, 40}});
  s.startParse();  // a new slice
  placeNeighbour(s, 0, 1, Neighbour{false, 1, Mv{0, 0}});  // not in this slice either: B also from slice 1
  MacroblockData& mb = s.parseMb(1, 1);
  setInter(mb, Skip, 0x1111);
  setRefIdx(mb, 0, 1);
  s.startDecode();
  MotionPredictor predictor;
  predictor.setSlice(*s.slice, s.lists, s.current->view);
  // A is in slice 0, so P_Skip stays at zero even though B is available.
  ASSERT_EQ(predictor.deriveMotion(s.decodeMb(1, 1)), Ok);
  EXPECT_EQ(mb.motion[0]->mv[0], Mv{});
}

TEST(MotionPrediction, ReferenceIndexWithoutPictureFailsTheMacroblock) {
  for (int variant = 0; variant < 3; ++variant) {
    SliceContext s(2, 2, SliceType::P);
    s.addReference(0, 0);
    TestPicture other(32, 16);  // another size
    if (variant == 1) s.lists.entries[0][s.lists.size[0]++] = nullptr;
    if (variant == 2) s.addExisting(0, other.view);
    s.startParse();
    MacroblockData& mb = s.parseMb(0, 0);
    setInter(mb, Inter16x16, 0x1111);
    setRefIdx(mb, 0, 2);  // ref_idx 1: beyond the list, a missing entry, a picture of another size
    s.startDecode();
    MotionPredictor predictor;
    predictor.setSlice(*s.slice, s.lists, s.current->view);
    EXPECT_EQ(predictor.deriveMotion(s.decodeMb(0, 0)), Failed) << variant;
  }
}

namespace {

// A B slice at picture order count 4: list 0 = {poc 2, poc 0}, list 1 = {poc 8} whose
// macroblocks are the co-located data.
struct DirectScene {
  explicit DirectScene(bool spatial, bool inference = true) : s(3, 3, SliceType::B) {
    s.slice->direct_spatial_mv_pred_flag = spatial;
    s.sps().direct_8x8_inference_flag = inference;
    s.current->view.poc = 4;
    near0 = &s.addReference(0, 2, 1);
    far0 = &s.addReference(0, 0, 2);
    later = &s.addReference(1, 8, 3);
    colocated = &s.colocatedControl(later->view);
  }
  // Motion of the co-located macroblock of (1, 1) for a list, one vector per 4x4 block.
  MacroblockData& colocatedMb() { return colocated->mb(1 * 3 + 1); }
  void setColocated(int list, int8_t refIdx, uint64_t uid, Mv mv) {
    MacroblockData& mb = colocatedMb();
    mb.mbMode = Inter16x16;
    for (Mv& v : mb.motion[list]->mv) v = mv;
    for (int k = 0; k < 4; ++k) {
      mb.motion[list]->refIdx[k] = refIdx;
      mb.motion[list]->refPicUid[k] = uid;
    }
  }
  MacroblockData& skipMb() {
    MacroblockData& mb = s.parseMb(1, 1);
    setInter(mb, Skip, 0);
    return mb;
  }
  Status derive() {
    s.startDecode();
    predictor.setSlice(*s.slice, s.lists, s.current->view);
    return predictor.deriveMotion(s.decodeMb(1, 1));
  }

  SliceContext s;
  TestPicture* near0;
  TestPicture* far0;
  TestPicture* later;
  MbDataControl* colocated;
  MotionPredictor predictor;
};

void expectMotion(const MacroblockData& mb, int list, int block4x4, int8_t refIdx, Mv mv, const char* what) {
  const int block8x8 = (block4x4 >> 3) * 2 + ((block4x4 >> 1) & 1);
  EXPECT_EQ(mb.motion[list]->refIdx[block8x8], refIdx) << what << " list " << list << " block " << block4x4;
  EXPECT_EQ(mb.motion[list]->mv[block4x4], mv) << what << " list " << list << " block " << block4x4;
}

}  // namespace

TEST(DirectPrediction, SpatialWithoutNeighboursPredictsZeroFromBothLists) {
  DirectScene scene(true);
  scene.s.startParse();
  MacroblockData& mb = scene.skipMb();
  ASSERT_EQ(scene.derive(), Ok);
  for (int b = 0; b < 16; ++b) {
    expectMotion(mb, 0, b, 1, Mv{}, "zero");
    expectMotion(mb, 1, b, 1, Mv{}, "zero");
  }
  EXPECT_EQ(mb.motion[0]->refPic[0], &scene.near0->view);
  EXPECT_EQ(mb.motion[1]->refPic[0], &scene.later->view);
}

TEST(DirectPrediction, SpatialReferencesPredictorsAndColZero) {
  for (bool inference : {true, false}) {
    DirectScene scene(true, inference);
    scene.s.startParse();
    // A: list 0 ref_idx 1; B: list 0 ref_idx 0 and list 1 ref_idx 0. C and D are missing.
    MacroblockData& a = scene.s.parseMb(1, 0);
    setDecodedMotion(a, 0, 2, Mv{4, 4});
    MacroblockData& b = scene.s.parseMb(0, 1);
    setDecodedMotion(b, 0, 1, Mv{8, 0});
    setDecodedMotion(b, 1, 1, Mv{-8, 2});
    MacroblockData& mb = scene.skipMb();
    // Co-located: still (within one quarter sample) with ref_idx 0 in block 0 (raster 4x4 0 and 1),
    // moving in block 5 (corner of 8x8 block 1 is raster 3, which stays still).
    scene.setColocated(0, 1, scene.near0->view.uid, Mv{1, -1});
    scene.colocatedMb().motion[0]->mv[1] = Mv{2, 0};
    scene.colocatedMb().motion[0]->mv[15] = Mv{-2, 0};
    ASSERT_EQ(scene.derive(), Ok);
    const Mv mvp0{8, 0};   // B is the only neighbour with ref_idx 0 in list 0
    const Mv mvp1{-8, 2};  // and in list 1
    // Block 0: still co-located, so ref_idx 0 gives zero vectors.
    expectMotion(mb, 0, 0, 1, Mv{}, "still");
    expectMotion(mb, 1, 0, 1, Mv{}, "still");
    // Raster 1 moves in the co-located picture: zero only when the corner (raster 0) decides.
    expectMotion(mb, 0, 1, 1, inference ? Mv{} : mvp0, "raster 1");
    expectMotion(mb, 1, 1, 1, inference ? Mv{} : mvp1, "raster 1");
    // Raster 15 moves; with inference its 8x8 corner is raster 15 too.
    expectMotion(mb, 0, 15, 1, mvp0, "raster 15");
    expectMotion(mb, 1, 15, 1, mvp1, "raster 15");
    // Raster 14 is still; under inference the corner raster 15 decides.
    expectMotion(mb, 0, 14, 1, inference ? mvp0 : Mv{}, "raster 14");
  }
}

TEST(DirectPrediction, SpatialSingleListAndLongTermColocated) {
  for (bool longTerm : {false, true}) {
    DirectScene scene(true);
    scene.later->view.isLongTerm = longTerm;
    scene.s.startParse();
    MacroblockData& a = scene.s.parseMb(1, 0);
    setDecodedMotion(a, 1, 1, Mv{12, -4});  // list 1 only
    MacroblockData& mb = scene.skipMb();
    scene.setColocated(0, 1, scene.near0->view.uid, Mv{0, 0});
    ASSERT_EQ(scene.derive(), Ok);
    for (int b = 0; b < 16; ++b) {
      EXPECT_EQ(mb.motion[0]->refIdx[b >> 2], -1);
      // Only A is available: its vector; a still co-located block zeroes it unless list 1[0] is long-term.
      expectMotion(mb, 1, b, 1, longTerm ? Mv{12, -4} : Mv{}, longTerm ? "long-term" : "short-term");
    }
  }
}

TEST(DirectPrediction, TemporalScalesTheColocatedVector) {
  DirectScene scene(false);
  scene.s.startParse();
  MacroblockData& mb = scene.skipMb();
  // The co-located block referred to the picture at poc 0: list 0 index 1.
  scene.setColocated(0, 1, scene.far0->view.uid, Mv{16, -8});
  ASSERT_EQ(scene.derive(), Ok);
  // tb = 4, td = 8: DistScaleFactor 128; mvL0 = (128 * mvCol + 128) >> 8, mvL1 = mvL0 - mvCol.
  for (int b = 0; b < 16; ++b) {
    expectMotion(mb, 0, b, 2, Mv{8, -4}, "scaled");
    expectMotion(mb, 1, b, 1, Mv{-8, 4}, "scaled");
  }
  EXPECT_EQ(mb.motion[0]->refPic[2], &scene.far0->view);
}

TEST(DirectPrediction, TemporalCases) {
  struct Case {
    const char* name;
    int colList;        // list of the co-located motion; -1 intra
    bool useFar;        // the co-located block referred to the poc 0 picture, else poc 2
    bool longTermPic0;  // list 0's picture is long-term
    bool inference;
    int8_t refIdx0;
    Mv mv0;
    Mv mv1;
  };
  const Mv col{-6, 10};
  const Case cases[] = {
      // poc 2 picture: tb = 2, td = 6, tx = (16384 + 3) / 6 = 2731, DSF = (2 * 2731 + 32) >> 6 = 85.
      {"near picture", 0, false, false, true, 1, Mv{-2, 3}, Mv{4, -7}},
      {"list-1 motion of the co-located block", 1, true, false, true, 2, Mv{-3, 5}, Mv{3, -5}},
      {"long-term reference: vector copied", 0, true, true, true, 2, col, Mv{}},
      {"intra co-located: zero, index 0", -1, true, false, true, 1, Mv{}, Mv{}},
      {"without inference", 0, true, false, false, 2, Mv{-3, 5}, Mv{3, -5}},
  };
  for (const Case& test : cases) {
    DirectScene scene(false, test.inference);
    (test.useFar ? scene.far0 : scene.near0)->view.isLongTerm = test.longTermPic0;
    scene.s.startParse();
    MacroblockData& mb = scene.skipMb();
    if (test.colList >= 0)
      scene.setColocated(test.colList, 1, (test.useFar ? scene.far0 : scene.near0)->view.uid, col);
    ASSERT_EQ(scene.derive(), Ok) << test.name;
    for (int b = 0; b < 16; ++b) {
      expectMotion(mb, 0, b, test.refIdx0, test.mv0, test.name);
      expectMotion(mb, 1, b, 1, test.mv1, test.name);
    }
  }
}

TEST(DirectPrediction, TemporalPerBlockWithoutInference) {
  DirectScene scene(false, false);
  scene.s.startParse();
  MacroblockData& mb = scene.skipMb();
  scene.setColocated(0, 1, scene.far0->view.uid, Mv{16, -8});
  scene.colocatedMb().motion[0]->mv[5] = Mv{32, 0};
  ASSERT_EQ(scene.derive(), Ok);
  expectMotion(mb, 0, 5, 2, Mv{16, 0}, "own block");
  expectMotion(mb, 1, 5, 1, Mv{-16, 0}, "own block");
  expectMotion(mb, 0, 0, 2, Mv{8, -4}, "other blocks");
}

TEST(DirectPrediction, MissingColocatedDataOrReferenceFails) {
  {
    DirectScene scene(false);
    scene.s.startParse();
    scene.skipMb();
    scene.setColocated(0, 1, 987654, Mv{16, -8});  // refers to a picture not in list 0
    EXPECT_EQ(scene.derive(), Failed);
  }
  for (bool spatial : {true, false}) {
    DirectScene scene(spatial);
    scene.later->view.mbData = nullptr;  // list 1[0] without macroblock data
    scene.s.startParse();
    scene.skipMb();
    EXPECT_EQ(scene.derive(), Failed) << spatial;
  }
  {
    DirectScene scene(true);
    scene.s.lists.size[1] = 0;  // no list 1 at all
    scene.s.startParse();
    scene.skipMb();
    EXPECT_EQ(scene.derive(), Failed);
  }
}

TEST(DirectPrediction, DirectBlocksOfB8x8MixWithPredictedOnes) {
  DirectScene scene(true);
  scene.s.startParse();
  MacroblockData& mb = scene.s.parseMb(1, 1);
  setInter(mb, Inter8x8, 0x0010);  // block 1 list 0, the others direct
  mb.blockModes[0] = Direct;
  mb.blockModes[1] = Block8x8;
  mb.blockModes[2] = Direct;
  mb.blockModes[3] = Direct;
  mb.motion[0]->refIdx[1] = 2;
  mb.mvd[0]->mvd[2] = Mv{20, 4};
  ASSERT_EQ(scene.derive(), Ok);
  // Direct blocks: no neighbours, so ref_idx 0 in both lists with zero vectors.
  expectMotion(mb, 0, 0, 1, Mv{}, "direct");
  expectMotion(mb, 1, 0, 1, Mv{}, "direct");
  // Block 1 predicts from A = direct block 0 (other reference) only as a median of A, B, C:
  // B and C missing, A available: A's vector (zero) plus mvd.
  expectMotion(mb, 0, 2, 2, Mv{20, 4}, "block 1");
  expectMotion(mb, 1, 2, -1, Mv{}, "block 1");
  expectMotion(mb, 1, 15, 1, Mv{}, "direct");
}
