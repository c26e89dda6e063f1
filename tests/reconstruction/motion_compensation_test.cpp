/*
 * Checks MotionCompensator against slow, independent formulas on small synthetic pictures. The
 * predicting tests build a SliceContext with references, write parsed motion between startParse
 * and startDecode, bind the compensator with setSlice and then predict macroblocks in their decode
 * state. The random test takes the final motion left in each macroblock, fetches 4x4 blocks with
 * referencePrediction, weights them with weightSample and demands identical samples. Further tests
 * cover far vectors, implicit weights, refused macroblocks, and damaged motion, where only the
 * returned status is checked. Random input comes from fixed seeds.
 */
#include <gtest/gtest.h>

#include <random>

#include "motion_test_support.h"
#include "reconstruction/motion_compensation.h"

using namespace h264;
using namespace motiontest;

namespace {

// The prediction a macroblock must get from its final motion, 4x4 block by 4x4 block with the
// reference formulas and the standard's weighting.
struct ExpectedWeights {
  // Decides which other fields weightSample reads: slice for Explicit, implicitW1 for Implicit,
  // neither for Plain.
  MotionCompensator::Weighting mode = MotionCompensator::Weighting::Plain;
  // Must be set before Explicit mode is used, because weightSample then dereferences it for
  // denominators and weights.
  const SliceHeader* slice = nullptr;
  int implicitW1[2][2] = {{32, 32}, {32, 32}};  // [refIdx0 - 1][refIdx1 - 1]
};

// Component 0 is luma, 1 is Cb and 2 is Cr. refIdx counts from 1, so a value of 0 or below would
// read in front of the table.
int weightOf(const SliceHeader& slice, int component, int list, int refIdx, int& offset) {
  const PredictionWeight& w = slice.weights[list][refIdx - 1];
  const int denom = component == 0 ? slice.luma_log_weight_denom : slice.chroma_log_weight_denom;
  offset = 0;
  if (component == 0 && w.luma_weight_flag) {
    offset = w.luma_offset;
    return w.luma_weight;
  }
  if (component > 0 && w.chroma_weight_flag) {
    offset = w.chroma_offset[component - 1];
    return w.chroma_weight[component - 1];
  }
  // Without its flag a component gets the neutral weight and offset 0. With a denominator of 5 the
  // weight is 32, and (p * 32 + 16) >> 5 gives p back.
  return 1 << denom;
}

// At least one index must be 1 or more, because with neither set the code would simply take list
// 1. expectPrediction asserts this before it calls.
int weightSample(const ExpectedWeights& e, int component, const int refIdx[2], const int p[2]) {
  const bool bi = refIdx[0] >= 1 && refIdx[1] >= 1;
  const int list = refIdx[0] >= 1 ? 0 : 1;
  using W = MotionCompensator::Weighting;
  if (e.mode == W::Explicit) {
    const int logWD = component == 0 ? e.slice->luma_log_weight_denom : e.slice->chroma_log_weight_denom;
    int o0 = 0, o1 = 0;
    if (bi) {
      const int w0 = weightOf(*e.slice, component, 0, refIdx[0], o0);
      const int w1 = weightOf(*e.slice, component, 1, refIdx[1], o1);
      // The extra shift by one averages the two lists. With logWD 5, both weights 32 and samples
      // 100 and 50, the sum 4832 >> 6 gives 75; offsets 3 and 4 average to 4, so the result is 79.
      return clip1(((p[0] * w0 + p[1] * w1 + (1 << logWD)) >> (logWD + 1)) + ((o0 + o1 + 1) >> 1));
    }
    const int w = weightOf(*e.slice, component, list, refIdx[list], o0);
    // A denominator of 0 needs its own branch, since the rounding term would otherwise shift by
    // -1. With logWD 2, weight 5, sample 100 and offset -3 the result is (502 >> 2) - 3 = 122.
    return clip1(logWD >= 1 ? ((p[list] * w + (1 << (logWD - 1))) >> logWD) + o0 : p[list] * w + o0);
  }
  // Implicit weights exist only for pairs of references, so a block with one list is copied
  // unweighted in both remaining modes.
  if (!bi) return p[list];
  if (e.mode == W::Implicit) {
    const int w1 = e.implicitW1[refIdx[0] - 1][refIdx[1] - 1];
    // The two weights add up to 64. For w1 = 16 and samples 100 and 20 this is (4800 + 320 + 32)
    // >> 6 = 80. The clip is needed because w1 may be negative or above 64, which extrapolates.
    return clip1((p[0] * (64 - w1) + p[1] * w1 + 32) >> 6);
  }
  return (p[0] + p[1] + 1) >> 1;
}

// Call this only after compensation, because it reads the final vectors and references from the
// macroblock. The assertions return from this function alone, so the caller has to test for a
// fatal failure itself.
void expectPrediction(const SliceContext& s, const MbAccess& access, const MbSampleBuffer& prediction,
                      const ExpectedWeights& weights, const std::string& what) {
  const MacroblockData& mb = *access.current;
  for (int b = 0; b < 16; ++b) {
    // Blocks are numbered in raster order: b = 6 is column 2, row 1, so it starts 8 samples right
    // and 4 down in the macroblock.
    const int x0 = 16 * access.column + 4 * (b & 3);
    const int y0 = 16 * access.row + 4 * (b >> 2);
    // References are kept per 8x8 quadrant and vectors per 4x4 block. Block 6 belongs to quadrant
    // 1 (upper right), block 9 to quadrant 2 (lower left).
    const int k = (b >> 3) * 2 + ((b >> 1) & 1);
    int refIdx[2];
    ReferenceBlock blocks[2];
    for (int list = 0; list < 2; ++list) {
      refIdx[list] = mb.motion[list]->refIdx[k];
      // An unused list is not fetched; weightSample goes by the same indices and leaves its sample
      // out of the result.
      if (refIdx[list] < 1) continue;
      const TestPicture* picture = s.pictureOf(mb.motion[list]->refPic[k]);
      ASSERT_NE(picture, nullptr) << what;
      // The position is in luma samples of the whole picture. A 4x4 luma block brings a 2x2 block
      // of each chroma plane with it.
      referencePrediction(*picture, x0, y0, 4, 4, mb.motion[list]->mv[b], blocks[list]);
    }
    ASSERT_TRUE(refIdx[0] >= 1 || refIdx[1] >= 1) << what;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const int p[2] = {blocks[0].luma[y][x], blocks[1].luma[y][x]};
        const int bx = 4 * (b & 3) + x;
        const int by = 4 * (b >> 2) + y;
        ASSERT_EQ(prediction.luma()[by * MbSampleBuffer::Stride + bx], weightSample(weights, 0, refIdx, p))
            << what << " luma (" << bx << "," << by << ") mode " << mb.mbMode;
      }
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
          const int p[2] = {blocks[0].chroma[c][y][x], blocks[1].chroma[c][y][x]};
          const int bx = 2 * (b & 3) + x;
          const int by = 2 * (b >> 2) + y;
          const int16_t* plane = c == 0 ? prediction.cb() : prediction.cr();
          // The chroma planes of the sample buffer are stepped with the same Stride as luma,
          // although a row holds only 8 samples. Component 1 + c selects the Cb or Cr weights.
          ASSERT_EQ(plane[by * MbSampleBuffer::Stride + bx], weightSample(weights, 1 + c, refIdx, p))
              << what << " chroma " << c << " (" << bx << "," << by << ") mode " << mb.mbMode;
        }
  }
}

// Random parsed motion for one macroblock of a P or B slice with two references per list.
void randomMotion(std::mt19937& rng, MacroblockData& mb, bool bSlice, int vectorRange) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto mvd = [&] {
    std::uniform_int_distribution<int> d(-vectorRange, vectorRange);
    // Braces evaluate left to right, so x is drawn before y. The order of draws matters throughout
    // this function, as any change gives a seed different motion.
    return Mv{static_cast<int16_t>(d(rng)), static_cast<int16_t>(d(rng))};
  };
  // Inter8x8Ref0 has to stay last: B slices pick among the first five entries and so never get it.
  static constexpr int32_t kModes[] = {Skip, Inter16x16, Inter16x8, Inter8x16, Inter8x8, Inter8x8Ref0};
  int32_t mode = kModes[pick(bSlice ? 5 : 6)];
  setInter(mb, mode, 0);
  uint16_t usage = 0;
  // List usage per 8x8 block, equal within a partition.
  int partUsage[4];
  // Bit 0 stands for list 0 and bit 1 for list 1. P slices get 1, B slices 1 to 3, where 3 means
  // both lists.
  for (int& u : partUsage) u = bSlice ? 1 + pick(3) : 1;
  // Maps an 8x8 quadrant to its partition, so that quadrants of one partition share usage and
  // reference. Quadrants 0 to 3 give 0, 0, 1, 1 for 16x8 and 0, 1, 0, 1 for 8x16.
  auto partitionOf = [&](int k) {
    if (mode == Inter16x8) return k >> 1;
    if (mode == Inter8x16) return k & 1;
    if (mode == Inter8x8 || mode == Inter8x8Ref0) return k;
    return 0;
  };
  for (int k = 0; k < 4; ++k) {
    const int part = partitionOf(k);
    int u = mode == Skip ? (bSlice ? 0 : 1) : partUsage[part];
    if (mode == Inter8x8 || mode == Inter8x8Ref0) {
      // Direct stands last for the same reason as above: P slices pick among the first four only.
      static constexpr int32_t kSub[] = {Block8x8, Block8x4, Block4x8, Block4x4, Direct};
      mb.blockModes[k] = kSub[pick(bSlice ? 5 : 4)];
      // A direct block carries no parsed lists, so its usage is cleared and its reference indices
      // become -1 below.
      if (mb.blockModes[k] == Direct) u = 0;
    }
    // Each quadrant takes four bits: both lists in quadrant 2 add 3 << 8, or 0x300.
    usage = static_cast<uint16_t>(usage | (u << (4 * k)));
  }
  // Replaces the 0 passed to setInter, and must be stored before the last loop asks usesList.
  mb.listUsage = usage;
  int partRef[2][4];
  // Indices 1 and 2 match the two references that runRandomPicture puts in a list; Inter8x8Ref0
  // allows only the first.
  for (auto& list : partRef)
    for (int& r : list) r = mode == Inter8x8Ref0 ? 1 : 1 + pick(2);
  for (int k = 0; k < 4; ++k) {
    const int part = partitionOf(k);
    for (int list = 0; list < 2; ++list)
      mb.motion[list]->refIdx[k] = mode == Skip ? (list == 0 && !bSlice ? 1 : -1)
                                                : mb.usesList(k, list) ? static_cast<int8_t>(partRef[list][part]) : -1;
  }
  for (int list = 0; list < 2; ++list)
    for (Mv& v : mb.mvd[list]->mvd) v = mvd();
}

struct RandomCase {
  const char* name;
  uint32_t sliceType;
  MotionCompensator::Weighting weighting;
  // Read for B slices only; the value in a P case has no effect.
  bool spatial;
  int vectorRange;
};

// Builds one 4x3 macroblock picture from the seed, parses random motion for all of it, then
// predicts and checks it macroblock by macroblock. The slice, its weights and the lists must be
// complete before setSlice.
void runRandomPicture(const RandomCase& test, uint32_t seed) {
  SliceContext s(4, 3, test.sliceType);
  const bool bSlice = test.sliceType == SliceType::B;
  std::mt19937 rng(seed);
  s.current->view.poc = 6;
  TestPicture& r00 = s.addReference(0, 4, seed + 1);
  TestPicture& r01 = s.addReference(0, 0, seed + 2);
  ExpectedWeights expected;
  expected.slice = s.slice.get();
  expected.mode = test.weighting;
  if (bSlice) {
    TestPicture& r10 = s.addReference(1, 8, seed + 3);
    // The same picture stands in both lists, which gives one pair of references with equal POC and
    // thus a zero distance in the implicit weights.
    s.addExisting(1, r00.view);
    MbDataControl& col = s.colocatedControl(r10.view);
    for (uint32_t i = 0; i < col.count(); ++i) {
      MacroblockData& m = col.mb(i);
      if (rng() % 3 == 0) continue;  // intra
      m.mbMode = Inter16x16;
      for (int list = 0; list < 2; ++list)
        for (int k = 0; k < 4; ++k) {
          // List 1 is always used and list 0 about half the time, so an inter co-located block has
          // motion in at least one list.
          const bool used = list == 0 ? (rng() % 2 == 0) : true;
          m.motion[list]->refIdx[k] = used ? 1 : -1;
          // Both candidates are list 0 references of the current slice, so temporal direct
          // prediction can find the co-located reference there.
          m.motion[list]->refPicUid[k] = (rng() % 2 == 0) ? r00.view.uid : r01.view.uid;
        }
      for (int list = 0; list < 2; ++list)
        for (Mv& v : m.motion[list]->mv)
          v = Mv{static_cast<int16_t>(static_cast<int>(rng() % 7) - 3), static_cast<int16_t>(static_cast<int>(rng() % 41) - 20)};
    }
    s.slice->direct_spatial_mv_pred_flag = test.spatial;
    s.sps().direct_8x8_inference_flag = (seed & 1) != 0;
    // Implicit weights of the four index pairs (current poc 6; list 0 = {4, 0}, list 1 = {8, 4}).
    const int poc0[2] = {4, 0};
    const int poc1[2] = {8, 4};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        // For POCs 0 and 8, td is 8 and tb is 6: tx = 2048, dsf = 12320 >> 6 = 192 and w1 = 48.
        // The nearer list 1 picture gets the larger share.
        const int td = std::clamp(poc1[j] - poc0[i], -128, 127);
        const int tb = std::clamp(6 - poc0[i], -128, 127);
        int w1 = 32;
        // Equal POCs would divide by zero, so that pair keeps the even weight of 32.
        if (td != 0) {
          const int tx = (16384 + std::abs(td / 2)) / td;
          const int dsf = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
          if ((dsf >> 2) >= -64 && (dsf >> 2) <= 128) w1 = dsf >> 2;
        }
        expected.implicitW1[i][j] = w1;
      }
  }
  using W = MotionCompensator::Weighting;
  if (test.weighting == W::Explicit) {
    s.pps().weighted_pred_flag = !bSlice;
    s.pps().weighted_bipred_idc = bSlice ? 1 : 0;
    // Denominators run from 0 to 7, so the branch without a rounding term is reached too.
    s.slice->luma_log_weight_denom = rng() % 8;
    s.slice->chroma_log_weight_denom = rng() % 8;
    for (auto& list : s.slice->weights)
      for (int i = 0; i < 2; ++i) {
        PredictionWeight& w = list[i];
        // About a quarter of the flags are off while weights and offsets stay random, so using
        // them despite a cleared flag would show up as wrong samples.
        w.luma_weight_flag = rng() % 4 != 0;
        w.chroma_weight_flag = rng() % 4 != 0;
        w.luma_weight = static_cast<int>(rng() % 256) - 128;
        w.luma_offset = static_cast<int>(rng() % 256) - 128;
        for (int c = 0; c < 2; ++c) {
          w.chroma_weight[c] = static_cast<int>(rng() % 256) - 128;
          w.chroma_offset[c] = static_cast<int>(rng() % 256) - 128;
        }
      }
  } else if (test.weighting == W::Implicit) {
    s.pps().weighted_bipred_idc = 2;
  }

  // The whole picture is parsed before decoding starts, and decoding then runs in raster order,
  // because vector prediction uses the final motion of left and upper neighbours.
  s.startParse();
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 4; ++column) randomMotion(rng, s.parseMb(row, column), bSlice, test.vectorRange);
  s.startDecode();
  MotionCompensator compensator;
  compensator.setSlice(*s.slice, s.lists, s.current->view);
  // Confirms that the compensator read the intended mode from the parameter sets; otherwise the
  // samples would be compared with the wrong formula.
  ASSERT_EQ(compensator.weighting(), test.weighting);
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 4; ++column) {
      MbAccess& access = s.decodeMb(row, column);
      MbSampleBuffer prediction;
      prediction.clear();
      ASSERT_EQ(compensator.compensateBaseMb(access, prediction, true), Ok)
          << test.name << " macroblock " << row << "," << column << " mode " << access.current->mbMode;
      expectPrediction(s, access, prediction, expected,
                       std::string(test.name) + " seed " + std::to_string(seed) + " mb " + std::to_string(row) + "," +
                           std::to_string(column));
      if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace

TEST(MotionCompensation, RandomMacroblocksMatchTheReferenceFormulas) {
  using W = MotionCompensator::Weighting;
  // A range of 3000 quarter samples is 750 luma samples, far outside the 64x48 picture. The six
  // seeds also alternate 8x8 direct inference, which is on for odd seeds.
  const RandomCase cases[] = {
      {"P plain", SliceType::P, W::Plain, true, 40},
      {"P plain, far vectors", SliceType::P, W::Plain, true, 3000},
      {"P explicit", SliceType::P, W::Explicit, true, 40},
      {"B plain spatial", SliceType::B, W::Plain, true, 40},
      {"B plain temporal", SliceType::B, W::Plain, false, 40},
      {"B explicit", SliceType::B, W::Explicit, true, 40},
      {"B implicit temporal", SliceType::B, W::Implicit, false, 40},
      {"B implicit, far vectors", SliceType::B, W::Implicit, true, 3000},
  };
  for (const RandomCase& test : cases)
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      runRandomPicture(test, seed);
      if (HasFatalFailure()) return;
    }
}

// Far vectors are clamped before fetching; with the replicated margins the samples are those of
// the unrestricted vector.
TEST(MotionCompensation, ClampedVectorsFetchWhatUnrestrictedVectorsFetch) {
  // The list mixes the limits of 16-bit vectors, odd fractions and one small vector. In {-3, 5001}
  // only y is far out, so the horizontal fraction still affects the samples and must survive the
  // clamping.
  const Mv vectors[] = {{-400, 0},   {0, -400},     {-32768, 32767}, {32767, -32768}, {5001, 3},  {-3, 5001},
                        {-103, -99}, {1029, -1031}, {-60, 41},       {67, 57},        {-65, -66}, {2, 1}};
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 3; ++column)
      for (const Mv& mv : vectors) {
        // A fresh context per vector keeps the motion of one run from becoming a neighbour of the
        // next.
        SliceContext s(3, 2, SliceType::P);
        const TestPicture& ref = s.addReference(0, 0, 17);
        s.startParse();
        MacroblockData& mb = s.parseMb(row, column);
        setInter(mb, Inter16x16, 0x1111);
        setRefIdx(mb, 0, 1);
        setMvd(mb, 0, mv);  // no neighbours: the vector is the difference
        s.startDecode();
        MotionCompensator compensator;
        compensator.setSlice(*s.slice, s.lists, s.current->view);
        MbSampleBuffer prediction;
        ASSERT_EQ(compensator.compensateBaseMb(s.decodeMb(row, column), prediction, true), Ok);
        EXPECT_EQ(mb.motion[0]->mv[0], mv);  // the stored vector is not clamped
        ReferenceBlock expected;
        // One 16x16 fetch is enough here, since the whole macroblock shares a single vector.
        referencePrediction(ref, 16 * column, 16 * row, 16, 16, mv, expected);
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x)
            ASSERT_EQ(prediction.luma()[y * MbSampleBuffer::Stride + x], expected.luma[y][x])
                << "mv " << mv.x << "," << mv.y << " mb " << row << "," << column;
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            ASSERT_EQ(prediction.cb()[y * MbSampleBuffer::Stride + x], expected.chroma[0][y][x]);
            ASSERT_EQ(prediction.cr()[y * MbSampleBuffer::Stride + x], expected.chroma[1][y][x]);
          }
      }
}

TEST(MotionCompensation, ImplicitWeights) {
  struct Case {
    const char* name;
    int currentPoc;
    int poc0;
    int poc1;
    bool longTerm;
    int w1;
  };
  // The weight is 16 * tb / td before rounding and limits, times 4. "Before both" gives exactly
  // -64, which is still allowed; "too far beyond" gives 160, above 128, and falls back to 32. The
  // long-term case equals the quarter case except for its flag, so 32 instead of 16 comes from the
  // flag alone.
  const Case cases[] = {
      {"midway", 2, 0, 4, false, 32},
      {"a quarter of the way", 1, 0, 4, false, 16},
      {"beyond list 1", 6, 0, 4, false, 96},
      {"equal POC", 3, 4, 4, false, 32},
      {"long-term reference", 1, 0, 4, true, 32},
      {"factor out of range", 10, 0, 1, false, 32},
      {"before both", -4, 0, 4, false, -64},
      {"too far beyond", 10, 0, 4, false, 32},
  };
  for (const Case& test : cases) {
    SliceContext s(1, 1, SliceType::B);
    s.pps().weighted_bipred_idc = 2;
    s.current->view.poc = test.currentPoc;
    s.addReference(0, test.poc0);
    TestPicture& p1 = s.addReference(1, test.poc1);
    p1.view.isLongTerm = test.longTerm;
    MotionCompensator compensator;
    compensator.setSlice(*s.slice, s.lists, s.current->view);
    ASSERT_EQ(compensator.weighting(), MotionCompensator::Weighting::Implicit);
    // Both indices count from 1, as the reference indices do; list 0 gets 64 minus this weight.
    EXPECT_EQ(compensator.implicitWeight1(1, 1), test.w1) << test.name;
  }
}

// One P_L0_16x16 macroblock predicting from the one reference picture.
struct OneInterMacroblock {
  SliceContext s{1, 1, SliceType::P};
  // Both pointers lead into s, so they are valid only as long as this object lives.
  MacroblockData* mb = nullptr;
  MbAccess* access = nullptr;
  OneInterMacroblock() {
    s.addReference(0, 0);
    s.startParse();
    mb = &s.parseMb(0, 0);
    setInter(*mb, Inter16x16, 0x1111);
    setRefIdx(*mb, 0, 1);
    s.startDecode();
    access = &s.decodeMb(0, 0);
  }
};

TEST(MotionCompensation, RefusesWhatItCannotPredict) {
  OneInterMacroblock one;
  MacroblockData& mb = *one.mb;
  MbAccess& access = *one.access;
  MbSampleBuffer prediction;
  // Without setSlice there is no slice to predict for, so the call must fail.
  MotionCompensator unbound;
  EXPECT_EQ(unbound.compensateBaseMb(access, prediction, true), Failed);
  MotionCompensator compensator;
  compensator.setSlice(*one.s.slice, one.s.lists, one.s.current->view);
  compensator.setFilters(MotionCompensator::LumaFilter::SixTap, MotionCompensator::ChromaFilter::Bilinear, false);
  EXPECT_EQ(compensator.compensateBaseMb(access, prediction, true), Ok);
  mb.mbMode = IntraNxN;
  EXPECT_EQ(compensator.compensateBaseMb(access, prediction, true), Failed);
  // Restored so that the next failure can come only from the missing reference. List 1 is unused
  // as well, so quadrant 0 has no source, and one such block fails the whole macroblock.
  mb.mbMode = Inter16x16;
  mb.motion[0]->refIdx[0] = -1;  // no list left for a block: nothing to predict from
  EXPECT_EQ(compensator.compensateBaseMb(access, prediction, false), Failed);
}

// The four-tap luma filter of scalable layers never serves an AVC macroblock.
TEST(MotionCompensation, AvcMacroblocksRefuseTheFourTapLumaFilter) {
  OneInterMacroblock one;
  MbSampleBuffer prediction;
  MotionCompensator compensator;
  compensator.setSlice(*one.s.slice, one.s.lists, one.s.current->view);
  compensator.setFilters(MotionCompensator::LumaFilter::FourTap, MotionCompensator::ChromaFilter::Bilinear, false);
  EXPECT_EQ(compensator.compensateBaseMb(*one.access, prediction, true), Failed);
  // Switching back on the same object shows that the filter caused the refusal and that a failed
  // call leaves nothing blocking behind.
  compensator.setFilters(MotionCompensator::LumaFilter::SixTap, MotionCompensator::ChromaFilter::Bilinear, false);
  EXPECT_EQ(compensator.compensateBaseMb(*one.access, prediction, true), Ok);
}

// Damaged motion syntax (any mode, block mode, reference index and vector) either predicts or
// fails the macroblock; under the sanitizers nothing is read outside the pictures.
TEST(MotionCompensation, DamagedMotionNeverReadsOutside) {
  std::mt19937 rng(99);
  auto any16 = [&] { return static_cast<int16_t>(rng()); };
  int predicted = 0;
  int failed = 0;
  for (int picture = 0; picture < 40; ++picture) {
    const bool bSlice = picture % 2 == 1;
    SliceContext s(3, 2, bSlice ? SliceType::B : SliceType::P);
    // The direct mode changes every two pictures and weighted_bipred_idc runs through 0, 1 and 2,
    // so the B pictures meet all six combinations.
    s.slice->direct_spatial_mv_pred_flag = (picture / 2) % 2 == 0;
    s.pps().weighted_bipred_idc = picture % 3;
    s.pps().weighted_pred_flag = picture % 4 < 2;
    s.addReference(0, 2);
    if (bSlice) {
      TestPicture& later = s.addReference(1, 8);
      MbDataControl& col = s.colocatedControl(later.view);
      for (uint32_t i = 0; i < col.count(); ++i) {
        MacroblockData& m = col.mb(i);
        m.mbMode = static_cast<int32_t>(rng() % 8);
        for (int list = 0; list < 2; ++list) {
          for (Mv& v : m.motion[list]->mv) v = Mv{any16(), any16()};
          for (int k = 0; k < 4; ++k) {
            // Any 8-bit value may appear, including negative ones and ones far beyond a real list.
            m.motion[list]->refIdx[k] = static_cast<int8_t>(rng());
            m.motion[list]->refPicUid[k] = rng() % 4;
          }
        }
      }
    }
    s.startParse();
    for (int row = 0; row < 2; ++row)
      for (int column = 0; column < 3; ++column) {
        MacroblockData& mb = s.parseMb(row, column);
        mb.mbMode = static_cast<int32_t>(rng() % 7);
        // Drawn independently of the reference indices, so the two may contradict each other.
        mb.listUsage = static_cast<uint16_t>(rng());
        for (int32_t& b : mb.blockModes) b = static_cast<int32_t>(rng() % 13);
        for (int list = 0; list < 2; ++list) {
          for (Mv& v : mb.mvd[list]->mvd) v = Mv{any16(), any16()};
          for (Mv& v : mb.motion[list]->mv) v = Mv{any16(), any16()};
          // Gives -2 to 3. Each list in use holds one picture, so only 1 is valid, while 2 and 3
          // point past the end.
          for (int8_t& r : mb.motion[list]->refIdx) r = static_cast<int8_t>(static_cast<int>(rng() % 6) - 2);
        }
      }
    s.startDecode();
    MotionCompensator compensator;
    compensator.setSlice(*s.slice, s.lists, s.current->view);
    for (int row = 0; row < 2; ++row)
      for (int column = 0; column < 3; ++column) {
        MbSampleBuffer prediction;
        // The last argument is false for macroblocks 0,0 and 1,2 and true for the other four, so
        // both settings meet damaged data.
        const Status status = compensator.compensateBaseMb(s.decodeMb(row, column), prediction, (row + column) % 3 != 0);
        ASSERT_TRUE(status == Ok || status == Failed);
        (status == Ok ? predicted : failed)++;
      }
  }
  // Both outcomes must occur: if every macroblock were refused, no fetch would have been tested.
  EXPECT_GT(predicted, 0);
  EXPECT_GT(failed, 0);
}
