// Motion refinement in progressive refinement slices: new motion for inter macroblocks.
#include <gtest/gtest.h>

#include <vector>

#include "recon_reference.h"
#include "refinement_test_support.h"

namespace refinementtest {
namespace {

void append(std::deque<Symbol>& script, const std::vector<Symbol>& symbols) {
  script.insert(script.end(), symbols.begin(), symbols.end());
}

Symbol mvdSymbol(int16_t x, int16_t y) {
  Symbol s = sym(Mvd);
  s.mvd = Mv{x, y};
  return s;
}

// An inter 16x16 macroblock of a P picture with one coefficient, whose residual picture holds
// a predicted residual of 5.
class InterPicture {
 public:
  InterPicture() : f(setup()) {
    MacroblockData& mb = f.mb();
    mb.mbMode = Inter16x16;
    mb.listUsage = 0x1111;
    mb.cbpBits = CbpBits::fromCodedBlockPattern(0x01);
    mb.coefficients->coefficient[0] = 3;
    mb.motion[0]->clear(1);
    for (Mv& v : mb.motion[0]->mv) v = Mv{4, 4};
    mb.motion[0]->refPic[0] = &f.reference;
  }
  static PictureSetup setup() {
    PictureSetup s;
    s.sliceType = 0;
    s.motionRefinement = true;
    return s;
  }
  Status open() {
    H264_RETURN_ON_ERROR(f.open());
    const ResidualPlanes residual = f.decoder->residualPicture();
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) residual.luma[y * residual.lumaStride + x] = 5;
    return Ok;
  }
  int residualAt(int x, int y) {
    const ResidualPlanes residual = f.decoder->residualPicture();
    return residual.luma[y * residual.lumaStride + x];
  }
  RefinementFixture f;
};

// New motion without residual prediction: the macroblock starts again from nothing (its
// coefficients and its residual picture area), and after the slice it has the new motion.
TEST(RefinementMotion, NewMotionRestartsTheMacroblock) {
  InterPicture t;
  RefinementFixture& f = t.f;
  append(f.cabac.script, {sym(ChromaStartCycle, 1), sym(BaseModeFlag, 0), sym(MbType, 0), mvdSymbol(2, -2),
                          sym(ResidualPredRefinement, 0)});
  append(f.cabac.script, {sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                          sym(ChromaCbp0, 0), sym(QpDelta, 1), sym(EndFlag, 1)});
  ASSERT_EQ(t.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  EXPECT_EQ(f.cabac.lastResidualPredContext, 3u);  // refinement model 3: the accumulated macroblock has a cbp
  const MacroblockData& a = f.mb();
  EXPECT_EQ(a.mbMode, Inter16x16);
  EXPECT_FALSE(a.baseModeFlag);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(a.motion[0]->mv[k], (Mv{2, -2})) << k;  // no neighbours: mvp 0
  EXPECT_EQ(a.motion[0]->refPic[0], &f.reference);
  for (int i = 0; i < 384; ++i) EXPECT_EQ(a.coefficients->coefficient[i], 0) << i;
  EXPECT_EQ(a.cbpBits, 0u);
  EXPECT_EQ(a.qp, 29);  // the refinement QP read after the restart
  EXPECT_EQ(t.residualAt(0, 0), 0);
  EXPECT_EQ(t.residualAt(15, 15), 0);
  // The saved motion keeps the motion the picture was decoded with.
  EXPECT_TRUE(a.hasSavedMotion);
  EXPECT_EQ(a.savedMotion.motion[0]->mv[0], (Mv{4, 4}));
  // The refinement macroblocks keep the refined motion for the layer above.
  EXPECT_EQ(f.decoder->refinementControl().mb(0).motion[0]->mv[5], (Mv{2, -2}));
}

// Base mode keeps the accumulated motion and coefficients; its residual goes on being refined.
TEST(RefinementMotion, BaseModeKeepsTheMotion) {
  InterPicture t;
  RefinementFixture& f = t.f;
  for (Mv& d : f.mb().mvd[0]->mvd) d = Mv{6, -7};  // the differences the picture was decoded with
  append(f.cabac.script, {sym(ChromaStartCycle, 1), sym(BaseModeFlag, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                          sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0), sym(LumaRefinement, 1),
                          sym(EndFlag, 1)});
  ASSERT_EQ(t.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const MacroblockData& a = f.mb();
  EXPECT_EQ(a.motion[0]->mv[0], (Mv{4, 4}));
  EXPECT_EQ(a.coefficients->coefficient[0], reconref::scale4x4(3, 16, 28, 0, 0) + reconref::scale4x4(1, 16, 22, 0, 0));
  EXPECT_EQ(t.residualAt(3, 3), 5);
  EXPECT_EQ(a.qp, 22);
  // In base mode the refinement macroblock codes no differences: its neighbours' mvd contexts
  // count zero.
  const MacroblockData& r = f.decoder->refinementControl().mb(0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(r.mvd[0]->mvd[k], (Mv{0, 0})) << k;
}

// Residual prediction with new motion keeps the accumulated residual.
TEST(RefinementMotion, NewMotionWithResidualPredictionKeepsTheResidual) {
  InterPicture t;
  RefinementFixture& f = t.f;
  append(f.cabac.script, {sym(ChromaStartCycle, 1), sym(BaseModeFlag, 0), sym(MbType, 0), mvdSymbol(-8, 0),
                          sym(ResidualPredRefinement, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                          sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0), sym(LumaRefinement, 0), sym(EndFlag, 1)});
  ASSERT_EQ(t.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  const MacroblockData& a = f.mb();
  EXPECT_EQ(a.motion[0]->mv[0], (Mv{-8, 0}));
  EXPECT_EQ(a.coefficients->coefficient[0], reconref::scale4x4(3, 16, 28, 0, 0));
  EXPECT_EQ(t.residualAt(3, 3), 5);
}

// An intra type, or running out of bits inside the motion, keeps the accumulated motion in
// base mode with the refinement's own QP: a slice cut there leaves the macroblock as it was.
TEST(RefinementMotion, IntraTypeOrACutKeepsTheMacroblock) {
  for (int32_t budget : {-1, 2, 3}) {
    InterPicture t;
    RefinementFixture& f = t.f;
    f.cabac.budget = budget;
    append(f.cabac.script, {sym(ChromaStartCycle, 1), sym(BaseModeFlag, 0), sym(MbType, budget < 0 ? 5 : 0)});
    if (budget >= 0) append(f.cabac.script, {mvdSymbol(2, 2)});
    append(f.cabac.script, {sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                            sym(ChromaCbp0, 0), sym(LumaRefinement, 0), sym(EndFlag, 1)});
    ASSERT_EQ(t.open(), Ok);
    ASSERT_EQ(f.decode(), Ok);
    const MacroblockData& a = f.mb();
    const MacroblockData& r = f.decoder->refinementControl().mb(0);
    EXPECT_TRUE(r.baseModeFlag) << budget;
    EXPECT_EQ(r.mbMode, Inter16x16) << budget;
    EXPECT_EQ(r.mvd[0]->mvd[0], (Mv{0, 0})) << budget;
    EXPECT_EQ(a.mbMode, Inter16x16) << budget;
    EXPECT_EQ(a.motion[0]->mv[0], (Mv{4, 4})) << budget;
    EXPECT_EQ(a.coefficients->coefficient[0], reconref::scale4x4(3, 16, 28, 0, 0)) << budget;
    EXPECT_EQ(t.residualAt(3, 3), 5) << budget;
    EXPECT_EQ(a.qp, budget < 0 ? 22 : 28) << budget;  // fully decided, or nothing decided
  }
}

// Without motion refinement an inter macroblock is refined in base mode.
TEST(RefinementMotion, WithoutMotionRefinementInterMacroblocksAreInBaseMode) {
  InterPicture t;
  t.f.slice->adaptive_prediction_flag = false;
  RefinementFixture& f = t.f;
  append(f.cabac.script, {sym(ChromaStartCycle, 1), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0), sym(Luma8x8Cbp, 0),
                          sym(Luma8x8Cbp, 0), sym(ChromaCbp0, 0), sym(LumaRefinement, 0), sym(EndFlag, 1)});
  ASSERT_EQ(t.open(), Ok);
  ASSERT_EQ(f.decode(), Ok);
  f.expectScriptDone();
  EXPECT_TRUE(f.decoder->refinementControl().mb(0).baseModeFlag);
  EXPECT_EQ(f.decoder->refinementControl().mb(0).qp, 22);
}

TEST(RefinementMotion, MotionRefinementNeedsTheReferenceLists) {
  InterPicture t;
  RefinementFixture& f = t.f;
  ASSERT_EQ(f.decoder->openRefinementPicture(*f.picture, f.control), Ok);
  EXPECT_EQ(f.decode(), Failed);
}

}  // namespace
}  // namespace refinementtest
