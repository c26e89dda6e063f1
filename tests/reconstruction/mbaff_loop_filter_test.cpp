// Deblocking of MBAFF frames where a frame pair meets a field pair: the strengths of the mixed
// edges, the left edge filtered line by line against the macroblock of the left pair that holds
// each line's neighbour, and the top edge of a frame macroblock below a field pair filtered once
// per field.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "macroblock/picture.h"
#include "macroblock/mb_data_control.h"
#include "padded_picture.h"
#include "reconstruction/loop_filter.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/slice_header.h"

namespace h264 {
namespace {

MacroblockData record(int32_t mode, uint32_t cbpBits = 0) {
  MacroblockData mb;
  mb.mbMode = mode;
  mb.cbpBits = cbpBits;
  return mb;
}

TEST(MbaffStrengths, MixedLeftEdge) {
  const MacroblockData inter = record(Inter16x16);
  const MacroblockData intra = record(IntraNxN);
  const MacroblockData coded = record(Inter16x16, 1u << 7);  // block 7: row 1, right column
  EXPECT_EQ(mixedLeftEdgeStrength(inter, 4, inter, 7), 1);   // equal motion still filters
  EXPECT_EQ(mixedLeftEdgeStrength(inter, 4, intra, 7), 4);
  EXPECT_EQ(mixedLeftEdgeStrength(intra, 4, inter, 7), 4);
  EXPECT_EQ(mixedLeftEdgeStrength(inter, 4, coded, 7), 2);
  EXPECT_EQ(mixedLeftEdgeStrength(inter, 4, coded, 3), 1);   // the coded block is another one
  EXPECT_EQ(mixedLeftEdgeStrength(coded, 7, inter, 3), 2);
}

TEST(MbaffStrengths, MixedTopEdge) {
  const MacroblockData inter = record(Inter16x16);
  const MacroblockData intra = record(IntraNxN);
  uint8_t bs[4];
  mixedTopEdgeStrengths(inter, inter, bs);
  EXPECT_EQ((std::vector<int>{bs[0], bs[1], bs[2], bs[3]}), (std::vector<int>{1, 1, 1, 1}));
  mixedTopEdgeStrengths(inter, intra, bs);  // a horizontal edge with a field side: 3, not 4
  EXPECT_EQ((std::vector<int>{bs[0], bs[1], bs[2], bs[3]}), (std::vector<int>{3, 3, 3, 3}));
  // q's first row (blocks 0..3) against p's last row (blocks 12..15).
  mixedTopEdgeStrengths(record(Inter16x16, 1u << 1), record(Inter16x16, 1u << 14), bs);
  EXPECT_EQ((std::vector<int>{bs[0], bs[1], bs[2], bs[3]}), (std::vector<int>{1, 2, 2, 1}));
}

// An MBAFF picture of inter macroblocks without coefficients (qp 30), so that only mixed edges
// are filtered. Samples are set per frame row by a function of (x, y).
struct MbaffFixture : h264test::PaddedPicture {
  std::shared_ptr<SequenceParameterSet> sps = std::make_shared<SequenceParameterSet>();
  std::shared_ptr<PictureParameterSet> pps = std::make_shared<PictureParameterSet>();
  std::unique_ptr<SliceHeader> header;
  MbDataControl control;

  MbaffFixture(uint32_t w, uint32_t h) : PaddedPicture(w, h) {
    sps->frameWidthInMbs = w;
    sps->frameHeightInMbs = h;
    sps->frame_mbs_only_flag = false;
    sps->mb_adaptive_frame_field_flag = true;
    pps->picInitQp = 30;
    header = std::make_unique<SliceHeader>(sps, pps);
    header->slice_type = SliceType::P;
    EXPECT_EQ(control.initPicture(w, h, true), Ok);
    EXPECT_EQ(control.initSlice(*header, MbPass::Parse), Ok);
    for (uint32_t address = 0; address < w * h; ++address) {
      MbAccess* a = nullptr;
      EXPECT_EQ(control.initMbAddress(address, a), Ok);
      a->current->mbMode = Inter16x16;
      a->current->listUsage = 0x1111;
    }
  }
  template <typename F>
  void fill(F value) {
    for (int yy = 0; yy < picture.height; ++yy)
      for (int x = 0; x < picture.width; ++x) luma(x, yy) = value(x, yy);
    for (int c = 0; c < 2; ++c)
      for (int yy = 0; yy < picture.height / 2; ++yy)
        for (int x = 0; x < picture.width / 2; ++x) chroma(c, x, yy) = value(2 * x, 2 * yy + (yy & 1));
  }
  MacroblockData& mb(uint32_t pairRow, uint32_t column, uint32_t bottom) {
    return control.mb((2 * pairRow + bottom) * control.widthInMbs() + column);
  }
  void setPairField(uint32_t pairRow, uint32_t column, bool field) {
    mb(pairRow, column, 0).fieldFlag = mb(pairRow, column, 1).fieldFlag = field;
  }
  Status filter(bool interLayerPass = false) {
    LoopFilter lf;
    lf.setInterLayerPass(interLayerPass);
    return lf.filterPicture(control, picture, nullptr, nullptr);
  }
};

// The top field rows of the left pair hold 100 and its bottom field rows 140; the right pair is
// 120 everywhere. Seen as a frame the left pair alternates from row to row, so only a filter
// that takes each row of the frame macroblock against the field macroblock of its parity
// smooths the edge.
TEST(MbaffLoopFilter, LeftEdgeOfAFrameMacroblockMeetsBothFieldMacroblocks) {
  for (bool mixed : {true, false}) {
    MbaffFixture f(2, 2);
    f.setPairField(0, 0, mixed);
    f.setPairField(0, 1, false);
    f.mb(0, 0, 1).qp = 0;  // the bottom (field) macroblock of the left pair: (30 + 0 + 1) / 2 < 16
    f.fill([](int x, int yy) { return static_cast<uint8_t>(x < 16 ? ((yy & 1) ? 140 : 100) : 120); });
    ASSERT_EQ(f.filter(), Ok);
    for (int yy = 0; yy < 32; ++yy) {
      // Row yy of the right pair is row yy % 16 of its frame macroblock; its neighbour lies in
      // the top field macroblock for even rows, in the bottom one for odd rows.
      const bool filtered = f.luma(16, yy) != 120;
      EXPECT_EQ(filtered, mixed && (yy & 1) == 0) << "mixed " << mixed << " row " << yy;
    }
    if (mixed) {
      EXPECT_NE(f.chroma(0, 8, 0), 120);  // chroma row 0: top field macroblock
      EXPECT_EQ(f.chroma(0, 8, 1), 120);  // chroma row 1: bottom field macroblock, qP below the threshold
    }
  }
}

// A field macroblock next to a frame pair: its upper half meets the top frame macroblock, its
// lower half the bottom one (Table 6-4), on the rows of its own field.
TEST(MbaffLoopFilter, LeftEdgeOfAFieldMacroblockMeetsBothFrameMacroblocks) {
  MbaffFixture f(2, 2);
  f.setPairField(0, 0, false);
  f.setPairField(0, 1, true);
  f.mb(0, 0, 1).qp = 0;  // the bottom frame macroblock of the left pair
  f.fill([](int x, int) { return static_cast<uint8_t>(x < 16 ? 100 : 120); });
  ASSERT_EQ(f.filter(), Ok);
  // Field rows 0..7 of both field macroblocks are frame rows 0..15 of the pair: next to the top
  // frame macroblock; field rows 8..15 (frame rows 16..31) next to the bottom one.
  for (int yy = 0; yy < 32; ++yy) EXPECT_EQ(f.luma(16, yy) != 120, yy < 16) << "row " << yy;
}

// The top edge of a frame macroblock below a field pair, filtered per field: row 32 against the
// top field rows 30, 28, 26 (100) and row 33 against the bottom field rows 31, 29, 27 (140).
TEST(MbaffLoopFilter, TopEdgeBelowAFieldPairIsFilteredPerField) {
  for (bool fieldAbove : {true, false}) {
    MbaffFixture f(1, 4);
    f.setPairField(0, 0, fieldAbove);
    f.setPairField(1, 0, false);
    f.mb(0, 0, 1).qp = 0;  // the bottom macroblock of the upper pair
    f.fill([](int, int yy) { return static_cast<uint8_t>(yy < 32 ? ((yy & 1) ? 140 : 100) : 120); });
    ASSERT_EQ(f.filter(), Ok);
    EXPECT_EQ(f.luma(4, 32) != 120, fieldAbove);
    EXPECT_EQ(f.luma(4, 33), 120);  // the bottom field's pass is below the QP threshold
    EXPECT_EQ(f.luma(4, 30) != 100, fieldAbove);
    EXPECT_EQ(f.luma(4, 31), 140);
    if (fieldAbove) {
      EXPECT_EQ(f.luma(4, 34) != 120, true);  // q1 of the top field's pass
      EXPECT_NE(f.chroma(0, 2, 16), 120);
      EXPECT_EQ(f.chroma(0, 2, 17), 120);
    }
  }
}

// A field pair below a frame pair: both field macroblocks meet the bottom frame macroblock of
// the pair above, on the rows of their field (mixed edge, strength 1 without coefficients).
TEST(MbaffLoopFilter, TopEdgesOfAFieldPairBelowAFramePair) {
  MbaffFixture f(1, 4);
  f.setPairField(0, 0, false);
  f.setPairField(1, 0, true);
  f.mb(0, 0, 0).qp = 0;  // the top frame macroblock above is never used
  f.fill([](int, int yy) { return static_cast<uint8_t>(yy < 32 ? 100 : 120); });
  ASSERT_EQ(f.filter(), Ok);
  EXPECT_NE(f.luma(4, 32), 120);  // top field macroblock, field row 0
  EXPECT_NE(f.luma(4, 33), 120);  // bottom field macroblock, field row 0
  EXPECT_NE(f.luma(4, 30), 100);  // p0 of the top field's edge
  EXPECT_NE(f.luma(4, 31), 100);  // p0 of the bottom field's edge
  EXPECT_EQ(f.luma(4, 16), 100);  // the top frame macroblock's rows stay
}

// The inter-layer pass over an MBAFF frame: the lines of a mixed edge that meet an inter
// macroblock stay as they are, those that meet an intra one are filtered; inter macroblocks keep
// their samples.
TEST(MbaffLoopFilter, InterLayerPassOnMixedLeftEdge) {
  for (bool pass : {false, true}) {
    MbaffFixture f(2, 2);
    f.setPairField(0, 0, true);
    f.setPairField(0, 1, false);
    f.mb(0, 0, 0).mbMode = IntraNxN;  // top field macroblock; the bottom one stays inter
    // The frame pair is I_PCM (qP 0): nothing inside it is filtered, and the edge has qPav 26
    // against macroblocks of qp 51.
    f.mb(0, 1, 0).mbMode = IntraPcm;
    f.mb(0, 1, 1).mbMode = IntraPcm;
    f.mb(0, 0, 0).qp = f.mb(0, 0, 1).qp = 51;
    f.fill([](int x, int yy) { return static_cast<uint8_t>(x < 16 ? ((yy & 1) ? 130 : 110) : 120); });
    ASSERT_EQ(f.filter(pass), Ok);
    for (int yy = 0; yy < 32; ++yy) {
      const bool even = (yy & 1) == 0;
      EXPECT_EQ(f.luma(16, yy) != 120, !pass || even) << "pass " << pass << " row " << yy;
      if (pass && !even) {
        EXPECT_EQ(f.luma(15, yy), 130) << "row " << yy;  // the inter macroblock's own samples
      }
    }
  }
}

TEST(MbaffLoopFilter, InterLayerPassOnTopEdgeBelowAFieldPair) {
  for (bool pass : {false, true}) {
    MbaffFixture f(1, 4);
    f.setPairField(0, 0, true);
    f.setPairField(1, 0, false);
    f.mb(0, 0, 0).mbMode = IntraNxN;  // top field macroblock above; the bottom one stays inter
    f.mb(1, 0, 0).mbMode = IntraNxN;
    f.mb(1, 0, 1).mbMode = IntraNxN;
    f.fill([](int, int yy) { return static_cast<uint8_t>(yy < 32 ? ((yy & 1) ? 140 : 100) : 120); });
    ASSERT_EQ(f.filter(pass), Ok);
    EXPECT_NE(f.luma(4, 32), 120) << pass;  // the top field's pass
    EXPECT_NE(f.luma(4, 30), 100) << pass;
    EXPECT_EQ(f.luma(4, 33) != 120, !pass) << pass;  // the bottom field's pass meets the inter macroblock
    EXPECT_EQ(f.luma(4, 31) != 140, !pass) << pass;
  }
}

// An MBAFF frame of an enhancement layer: without IntraBase and without a residual the
// enhancement walk filters as the picture filter does, mixed edges included.
TEST(MbaffLoopFilter, EnhancementFramesAgreeWithThePictureFilter) {
  static Picture refA, refB;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    MbaffFixture avc(4, 4), enhancement(4, 4);
    for (MbaffFixture* f : {&avc, &enhancement}) {
      std::mt19937 rng(seed);
      f->fill([&](int, int) { return static_cast<uint8_t>(100 + rng() % 24); });
      for (uint32_t pairRow = 0; pairRow < 2; ++pairRow)
        for (uint32_t column = 0; column < 4; ++column) f->setPairField(pairRow, column, rng() % 2 == 0);
      for (uint32_t i = 0; i < f->control.count(); ++i) {
        MacroblockData& mb = f->control.mb(i);
        mb.qp = static_cast<uint8_t>(28 + rng() % 24);
        mb.cbpBits = rng() % 3 == 0 ? static_cast<uint32_t>(rng() & 0xFFFF) : 0;
        if (rng() % 4 == 0) {
          mb.mbMode = IntraNxN;
          for (int list = 0; list < 2; ++list) mb.motion[list]->clear(-1);
          continue;
        }
        mb.motion[0]->clear(1);
        for (int k = 0; k < 4; ++k) mb.motion[0]->refPic[k] = rng() % 2 ? &refA : &refB;
        const Mv mv{static_cast<int16_t>(rng() % 9 - 4), static_cast<int16_t>(rng() % 9 - 4)};
        for (Mv& v : mb.motion[0]->mv) v = mv;
      }
    }
    ASSERT_EQ(avc.filter(), Ok);
    LoopFilter lf;
    EnhancementFilterInputs inputs;
    inputs.svcRules = seed % 2 == 0;
    ASSERT_EQ(lf.filterEnhancementPicture(enhancement.control, enhancement.picture.planes(), nullptr, nullptr, inputs),
              Ok);
    EXPECT_EQ(avc.y, enhancement.y);
    EXPECT_EQ(avc.cb, enhancement.cb);
    EXPECT_EQ(avc.cr, enhancement.cr);
  }
}

// A field pair of IntraBase macroblocks left of a frame pair of IntraBase macroblocks, without
// coefficients: the mixed left edge has strength 0 under the rules of scalable layers (nothing
// filtered), 1 without them (filtered). A residual sample of the frame macroblocks' inter
// neighbour counts as coded there.
TEST(MbaffLoopFilter, IntraBaseOnAMixedLeftEdge) {
  for (bool svcRules : {true, false}) {
    MbaffFixture f(2, 2);
    f.setPairField(0, 0, true);
    f.setPairField(0, 1, false);
    for (uint32_t column = 0; column < 2; ++column)
      for (uint32_t bottom = 0; bottom < 2; ++bottom) {
        MacroblockData& mb = f.mb(0, column, bottom);
        mb.mbMode = IntraBase;
        mb.qp = 51;
        for (int list = 0; list < 2; ++list) mb.motion[list]->clear(-1);
      }
    f.fill([](int x, int yy) { return static_cast<uint8_t>(x < 16 ? ((yy & 1) ? 130 : 110) : 120); });
    LoopFilter lf;
    EnhancementFilterInputs inputs;
    inputs.svcRules = svcRules;
    ASSERT_EQ(lf.filterEnhancementPicture(f.control, f.picture.planes(), nullptr, nullptr, inputs), Ok);
    for (int yy = 0; yy < 32; ++yy) EXPECT_EQ(f.luma(16, yy) != 120, !svcRules) << svcRules << " row " << yy;
  }
  // The frame macroblocks inter, the field pair IntraBase: 1 on the mixed edge where nothing is
  // coded, 2 where the inter side's residual is; in this picture both filter the edge, so the
  // residual makes a difference only in how much.
  std::vector<uint8_t> withResidual, without;
  for (bool residual : {false, true}) {
    MbaffFixture f(2, 2);
    f.setPairField(0, 0, true);
    f.setPairField(0, 1, false);
    for (uint32_t bottom = 0; bottom < 2; ++bottom) {
      MacroblockData& mb = f.mb(0, 0, bottom);
      mb.mbMode = IntraBase;
      for (int list = 0; list < 2; ++list) mb.motion[list]->clear(-1);
    }
    for (uint32_t i = 0; i < f.control.count(); ++i) f.control.mb(i).qp = 51;
    f.fill([](int x, int) { return static_cast<uint8_t>(x < 16 ? 110 : 120); });
    std::vector<int16_t> luma(32 * 32, 0), chroma(16 * 16, 0);
    if (residual) luma[0 * 32 + 16] = 3;  // the top frame macroblock's block 0
    LoopFilter lf;
    EnhancementFilterInputs inputs;
    inputs.svcRules = true;
    inputs.residual = {luma.data(), chroma.data(), chroma.data(), 32, 16, 32, 32};
    ASSERT_EQ(lf.filterEnhancementPicture(f.control, f.picture.planes(), nullptr, nullptr, inputs), Ok);
    EXPECT_NE(f.luma(16, 0), 120);
    (residual ? withResidual : without) = f.y;
  }
  EXPECT_NE(withResidual, without);
}

}  // namespace
}  // namespace h264
