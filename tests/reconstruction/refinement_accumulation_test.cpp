#include "reconstruction/refinement_accumulation.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capturing_sink.h"
#include "recon_reference.h"
#include "refinement_test_support.h"
#include "syntax/scaling_matrix.h"

namespace h264 {
namespace {

using refinementtest::PictureSetup;
using refinementtest::RefinementFixture;

// The residual of a macroblock's parsed levels as the standard reconstructs it (8.5), written
// from the formulas: residual[component][y][x], luma 16x16 then two chroma 8x8.
struct ModelResidual {
  int luma[16][16] = {};
  int chroma[2][8][8] = {};
};

int chromaQp(int qp) {
  static const int table[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
  return qp < 30 ? qp : table[qp - 30];
}

ModelResidual modelResidual(const MacroblockData& mb, const int16_t* levels, const ScalingLists& lists) {
  ModelResidual out;
  const bool intra = mb.mbMode >= IntraNxN;
  const int qp = mb.qp;
  auto weight4 = [&](int list, int i, int j) { return lists.flat ? 16 : lists.list4x4[list][4 * i + j]; };
  auto weight8 = [&](int list, int i, int j) { return lists.flat ? 16 : lists.list8x8[list][8 * i + j]; };
  const bool intra16 = mb.mbMode >= Intra16x16 && mb.mbMode < IntraPcm;
  if (mb.mbMode == IntraPcm) return out;
  if (mb.transformSize8x8Flag && !intra16) {
    for (int k = 0; k < 4; ++k) {
      int d[8][8], r[8][8];
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
          d[i][j] = reconref::scale8x8(levels[64 * k + 8 * i + j], weight8(intra ? 0 : 1, i, j), qp, i, j);
      reconref::inverse8x8(d, r);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out.luma[8 * (k >> 1) + i][8 * (k & 1) + j] = r[i][j];
    }
  } else {
    const int list = intra ? 0 : 3;
    int dcY[4][4] = {};
    if (intra16) {
      int c[4][4];
      for (int b = 0; b < 16; ++b) c[b >> 2][b & 3] = levels[16 * b];
      reconref::lumaDc(c, weight4(0, 0, 0), qp, dcY);
    }
    for (int b = 0; b < 16; ++b) {
      int d[4][4], r[4][4];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) d[i][j] = reconref::scale4x4(levels[16 * b + 4 * i + j], weight4(list, i, j), qp, i, j);
      if (intra16) d[0][0] = dcY[b >> 2][b & 3];
      reconref::inverse4x4(d, r);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out.luma[4 * (b >> 2) + i][4 * (b & 3) + j] = r[i][j];
    }
  }
  const int qpc = chromaQp(qp);
  for (int c = 0; c < 2; ++c) {
    const int list = (intra ? 1 : 4) + c;
    const int16_t* blocks = levels + 256 + 64 * c;
    int dc[2][2] = {{blocks[0], blocks[16]}, {blocks[32], blocks[48]}};
    int dcC[2][2];
    reconref::chromaDc(dc, weight4(list, 0, 0), qpc, dcC);
    for (int blk = 0; blk < 4; ++blk) {
      int d[4][4], r[4][4];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) d[i][j] = reconref::scale4x4(blocks[16 * blk + 4 * i + j], weight4(list, i, j), qpc, i, j);
      d[0][0] = dcC[blk >> 1][blk & 1];
      reconref::inverse4x4(d, r);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out.chroma[c][4 * (blk >> 1) + i][4 * (blk & 1) + j] = r[i][j];
    }
  }
  return out;
}

struct PictureCase {
  const char* name;
  int32_t mode;
  bool transform8x8;
  uint8_t qp;
  bool scalingLists;  // the default lists instead of flat ones
};

// Cases print as their names (the bytes of the record would change from build to build).
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class EmptyRefinement : public ::testing::TestWithParam<PictureCase> {};

// With no refinement slice, the refined residual is the picture's own residual, sample for sample.
TEST_P(EmptyRefinement, ReproducesThePicturesResidual) {
  const PictureCase& c = GetParam();
  PictureSetup setup;
  setup.widthInMbs = 2;
  setup.transform8x8Mode = c.transform8x8;
  RefinementFixture f(setup);
  if (c.scalingLists) {
    f.pps->pic_scaling_matrix_present_flag = true;
    f.picture = std::make_unique<SliceHeader>(f.sps, f.pps);
    f.picture->nal_unit_type = 20;
    f.picture->slice_type = 2;
  }
  std::mt19937 rng(static_cast<uint32_t>(c.mode * 31 + c.qp));
  std::vector<std::vector<int16_t>> levels(2, std::vector<int16_t>(384));
  for (uint32_t m = 0; m < 2; ++m) {
    MacroblockData& mb = f.mb(m);
    mb.mbMode = c.mode;
    mb.qp = c.qp;
    mb.transformSize8x8Flag = c.transform8x8;
    mb.cbpBits = CbpBits::fromCodedBlockPattern(0x2F);
    for (int i = 0; i < 384; ++i) {
      levels[m][i] = static_cast<int16_t>(static_cast<int>(rng() % 9) - 4);
      mb.coefficients->coefficient[i] = levels[m][i];
    }
  }
  ASSERT_EQ(f.open(), Ok);
  SampleBuffer out;
  ASSERT_EQ(out.create(32, 16), Ok);
  ASSERT_EQ(f.decoder->applyRefinement(out.planes()), Ok);
  const ResidualPlanes planes = out.planes();
  for (uint32_t m = 0; m < 2; ++m) {
    const ModelResidual expected = modelResidual(f.mb(m), levels[m].data(), f.picture->scalingLists());
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(planes.luma[y * planes.lumaStride + 16 * m + x], expected.luma[y][x]) << "mb " << m << " " << x << "," << y;
    for (int cc = 0; cc < 2; ++cc)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ((cc == 0 ? planes.cb : planes.cr)[y * planes.chromaStride + 8 * m + x], expected.chroma[cc][y][x])
              << "mb " << m << " chroma " << cc << " " << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refinement, EmptyRefinement,
    ::testing::Values(PictureCase{"Intra4x4", IntraNxN, false, 28, false},
                      PictureCase{"Intra4x4LowQp", IntraNxN, false, 7, false},
                      PictureCase{"Intra8x8", IntraNxN, true, 28, false},
                      PictureCase{"Intra8x8HighQp", IntraNxN, true, 40, false},
                      PictureCase{"Intra16x16", Intra16x16 + 12 + 8, false, 28, false},
                      PictureCase{"Intra16x16LowQp", Intra16x16 + 12 + 8 + 2, false, 10, false},
                      PictureCase{"Inter4x4", Inter16x16, false, 28, false},
                      PictureCase{"Inter8x8", Inter16x16, true, 33, false},
                      PictureCase{"Intra4x4Lists", IntraNxN, false, 30, true},
                      PictureCase{"Intra16x16Lists", Intra16x16 + 12 + 8, false, 28, true},
                      PictureCase{"Inter8x8Lists", Inter8x16, true, 28, true},
                      PictureCase{"Pcm", IntraPcm, false, 28, false}),
    [](const ::testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

// A macroblock record with its own stores.
struct Record {
  CoefficientStore store;
  int16_t levels[CoefficientStore::Entries];
  MotionData motion[4];
  MvdData mvd[2];
  MacroblockData mb;
  Record() {
    store.level = levels;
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

RefinementQuantisation flatQuantisation() {
  RefinementQuantisation q;
  q.scales = LevelScaleTables();
  return q;
}

// The accumulated QP: the refinement QP raised by the share of coefficients the slice left
// undecided, at most 51, where the macroblock has residual; the slice QP where it has none.
TEST(RefinementAccumulation, QpOfTheAccumulatedMacroblock) {
  struct Case {
    uint8_t refinementQp;
    uint16_t decided;
    bool residual;
    int32_t sliceQp;
    uint8_t expected;
  } cases[] = {
      {22, 384, true, 30, 22}, {22, 0, true, 30, 28}, {22, 100, true, 30, 26},
      {22, 383, true, 30, 22}, {50, 0, true, 30, 51}, {22, 384, false, 30, 30},
      {22, 0, false, 17, 17},
  };
  h264test::CapturingSink sink;
  for (const Case& c : cases) {
    Record a, r;
    a.mb.mbMode = r.mb.mbMode = IntraNxN;
    a.mb.qp = 28;
    r.mb.qp = c.refinementQp;
    MbRefinementState e;
    e.clear();
    e.decidedCount = c.decided;
    e.mbFlags = c.residual ? MbRefinementState::HasResidual : 0;
    accumulateMacroblock(a.mb, r.mb, e, flatQuantisation(), false, c.sliceQp, false, sink);
    EXPECT_EQ(a.mb.qp, c.expected) << int{c.refinementQp} << " " << c.decided << " " << c.residual;
  }
}

// Only what the slice decided is added (everything in fragment mode), with the refinement's
// own QP; significance and sign follow; the cbp is rebuilt from the coefficients.
TEST(RefinementAccumulation, AddsTheDecidedRefinementCoefficients) {
  for (bool addAll : {false, true}) {
    Record a, r;
    a.mb.mbMode = r.mb.mbMode = IntraNxN;
    a.mb.qp = 28;
    r.mb.qp = 22;
    a.store.coefficient[16 * 4 + 1] = 100;  // raster block 4 = coding index 2, raster (0, 1) = scan 1
    r.store.coefficient[16 * 4 + 1] = -1;
    r.store.coefficient[16 * 4 + 4] = 1;    // raster (1, 0) = scan 2, not decided
    r.store.coefficient[256 + 16 * 5] = 2;  // Cr block 1 DC, decided
    r.store.coefficient[256 + 16 * 6] = 3;  // Cr block 2 DC, not decided
    MbRefinementState e;
    e.clear();
    e.coefficientState[16 * 2 + 1] = MbRefinementState::Significant | MbRefinementState::Decided;
    e.coefficientState[256 + 16 * 5] = MbRefinementState::Decided;
    e.mbFlags = MbRefinementState::HasResidual;
    e.decidedCount = 384;
    h264test::CapturingSink sink;
    accumulateMacroblock(a.mb, r.mb, e, flatQuantisation(), addAll, 28, false, sink);
    // qp 22: v(4, ...) << 3 with the 4x4 positions' v of m = 4.
    EXPECT_EQ(a.store.coefficient[16 * 4 + 1], 100 - 20 * 8) << addAll;
    EXPECT_EQ(a.store.coefficient[16 * 4 + 4], addAll ? 20 * 8 : 0) << addAll;
    EXPECT_TRUE(e.coefficientState[16 * 2 + 1] & MbRefinementState::Negative);
    EXPECT_EQ(e.significant(16 * 2 + 2), addAll);
    // Chroma DC at QPc 22: v(4, 0) << 3 = 128; an undecided DC adds nothing unless addAll.
    EXPECT_EQ(a.store.coefficient[256 + 16 * 5], 2 * 128);
    EXPECT_EQ(a.store.coefficient[256 + 16 * 6], addAll ? 3 * 128 : 0);
    EXPECT_EQ(CbpBits::lumaCbp(a.mb.cbpBits), 0x1u);
    EXPECT_EQ(a.mb.cbpBits & CbpBits::LumaBlocksMask, 1u << 4);
    EXPECT_EQ(CbpBits::chromaCbp(a.mb.cbpBits), 1u);
    EXPECT_EQ(r.store.level[16 * 4 + 1], -1);  // the refinement levels stay in the level slots
  }
}

// A motion refinement that replaced the motion carries the refinement macroblock's mode and
// motion into the accumulated one before the coefficients are added.
TEST(RefinementAccumulation, ReplacedMotionIsTakenOver) {
  Record a, r;
  a.mb.mbMode = Inter16x16;
  a.mb.sliceId = 3;
  a.mb.qp = 30;
  a.motion[0].mv[0] = Mv{4, 4};
  r.mb.mbMode = Inter8x16;
  r.mb.baseModeFlag = false;
  r.mb.listUsage = 0x1111;
  r.motion[0].mv[0] = Mv{-6, 2};
  r.motion[0].refIdx[0] = 1;
  r.mb.qp = 24;
  MbRefinementState e;
  e.clear();
  h264test::CapturingSink sink;
  accumulateMacroblock(a.mb, r.mb, e, flatQuantisation(), false, 30, false, sink);
  EXPECT_EQ(a.mb.mbMode, Inter8x16);
  EXPECT_EQ(a.motion[0].mv[0], (Mv{-6, 2}));
  EXPECT_EQ(a.mb.sliceId, 3);
  // The same with the refinement in base mode: the accumulated motion stays.
  Record b, s;
  b.mb.mbMode = Inter16x16;
  b.motion[0].mv[0] = Mv{4, 4};
  s.mb.mbMode = Inter8x16;
  s.mb.baseModeFlag = true;
  s.motion[0].mv[0] = Mv{-6, 2};
  accumulateMacroblock(b.mb, s.mb, e, flatQuantisation(), false, 30, false, sink);
  EXPECT_EQ(b.mb.mbMode, Inter16x16);
  EXPECT_EQ(b.motion[0].mv[0], (Mv{4, 4}));
}

TEST(RefinementDequantisation, Intra16x16DcBeyond16BitsIsClampedWithAMessage) {
  Record m;
  m.mb.mbMode = Intra16x16 + 12;
  m.mb.qp = 51;
  m.store.coefficient[0] = 2000;   // 2000 * (14 << 8) does not fit
  m.store.coefficient[16] = -3;
  h264test::CapturingSink sink;
  dequantiseRefinementLevels(m.mb, flatQuantisation(), nullptr, true, false, sink);
  EXPECT_EQ(m.store.coefficient[0], 32767);
  EXPECT_EQ(m.store.coefficient[16], -3 * (14 << 8));
  EXPECT_EQ(sink.output, "Short overflow in FGS Intra16x16 DC-coeffs.\n");
  EXPECT_EQ(m.store.level[0], 2000);
  EXPECT_EQ(CbpBits::lumaCbp(m.mb.cbpBits), 15u);
}

}  // namespace
}  // namespace h264

namespace h264 {
namespace {

// The bottom field of a frame of two macroblock rows: its macroblock is refined with the field
// scan and its residual lands on the odd rows only.
TEST(RefinementFields, BottomFieldUsesItsRowsAndTheFieldScan) {
  PictureSetup setup;
  setup.heightInMbs = 2;
  RefinementFixture f(setup);
  f.sps->frame_mbs_only_flag = false;
  f.picture = std::make_unique<SliceHeader>(f.sps, f.pps);
  f.picture->nal_unit_type = 20;
  f.picture->slice_type = 2;
  f.picture->slice_qp_delta = 2;
  f.picture->field_pic_flag = true;
  f.picture->bottom_field_flag = true;
  f.slice = f.makeSlice(1);
  f.slice->field_pic_flag = true;
  f.slice->bottom_field_flag = true;
  f.slice->numMbsInSlice = 1;
  ASSERT_EQ(f.control.initPicture(1, 2, false), Ok);
  ASSERT_EQ(f.control.initSlice(*f.picture, MbPass::Parse), Ok);
  MbAccess* access = nullptr;
  ASSERT_EQ(f.control.initMbAddress(0, access), Ok);
  MacroblockData& mb = *access->current;
  mb.mbMode = IntraNxN;
  mb.qp = 28;
  mb.cbpBits = CbpBits::fromCodedBlockPattern(0x01);
  // Field scan position 1 is raster (1, 0) of the block (frame scan position 2).
  mb.coefficients->coefficient[4] = 2;
  f.cabac.script.push_back(refinementtest::sym(refinementtest::ChromaStartCycle, 1));
  for (int b : {1, 0, 0, 0}) f.cabac.script.push_back(refinementtest::sym(refinementtest::Luma8x8Cbp, b));
  f.cabac.script.push_back(refinementtest::sym(refinementtest::ChromaCbp0, 0));
  for (int b : {1, 0, 0, 0}) f.cabac.script.push_back(refinementtest::sym(refinementtest::LumaBlockFlag, b));
  f.cabac.script.push_back(refinementtest::significance(refinementtest::LumaSignificance, 0, true));
  f.cabac.script.push_back(refinementtest::sym(refinementtest::LumaRefinement, 1));
  f.cabac.script.push_back(refinementtest::sym(refinementtest::EndFlag, 1));
  // The top field's macroblock, already refined and closed, keeps its coefficients.
  f.control.mb(0).coefficients->coefficient[0] = 7;
  ASSERT_EQ(f.open(), Ok);
  EXPECT_EQ(f.control.mb(0).coefficients->coefficient[0], 7);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const std::vector<refinementtest::ScriptedReader::PassCall> expected = {
      {refinementtest::LumaSignificance, 0, 0, false, 0}, {refinementtest::LumaRefinement, 0, 1, false, 0}};
  EXPECT_EQ(f.cabac.passes, expected);
  EXPECT_EQ(mb.coefficients->coefficient[4], reconref::scale4x4(2, 16, 28, 1, 0) + reconref::scale4x4(1, 16, 22, 1, 0));
  EXPECT_EQ(&mb, &f.control.mb(1));  // the bottom field's macroblock is the record of frame row 1

  SampleBuffer out;
  ASSERT_EQ(out.create(16, 32), Ok);
  const ResidualPlanes planes = out.planes();
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 16; ++x) planes.luma[y * planes.lumaStride + x] = 99;
  ASSERT_EQ(f.decoder->applyRefinement(planes), Ok);
  int d[4][4] = {}, r[4][4];
  d[1][0] = mb.coefficients->coefficient[4];
  reconref::inverse4x4(d, r);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 16; ++x) {
      const int expected = y % 2 == 0 ? 99 : (y / 2 < 4 && x < 4 ? r[y / 2][x] : 0);
      ASSERT_EQ(planes.luma[y * planes.lumaStride + x], expected) << x << "," << y;
    }
}

}  // namespace
}  // namespace h264
