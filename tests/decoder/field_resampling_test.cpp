// Texture and residual up-sampling between pictures of different frame structures, against the
// test's own reading of the interlace modes: which rows of the base and of the output each pass
// takes, the field geometry (heights and window rows halved, chroma phases -/+ 1 by parity),
// the sample-by-sample resampling model, and the completion of a frame from one field.
#include <gtest/gtest.h>

#include "decoder/field_resampling.h"
#include "decoder/residual_upsampling.h"
#include "decoder/texture_upsampling.h"
#include "resampling_model.h"

namespace h264 {
namespace {

using namespace resampling_model;

struct ModelPass {
  int baseParity;    // -1 the base frame
  int targetParity;  // -1 the output frame
};

// Mode 1: field to field of the same parity, both fields. 2 and 3: the frame to the top or
// bottom field. 4 and 6: the top or bottom field to the field of its parity.
std::vector<ModelPass> passesOf(int mode) {
  switch (mode) {
    case 1:
      return {{0, 0}, {1, 1}};
    case 2:
      return {{-1, 0}};
    case 3:
      return {{-1, 1}};
    case 4:
      return {{0, 0}};
    case 6:
      return {{1, 1}};
    default:
      return {{-1, -1}};
  }
}
int completingParity(int mode) { return mode == 2 || mode == 4 ? 0 : mode == 3 || mode == 6 ? 1 : -1; }

template <typename T>
Plane<T> rowsOf(const Plane<T>& frame, int parity) {
  if (parity < 0) return frame;
  Plane<T> field(frame.width, frame.height / 2);
  for (int y = 0; y < field.height; ++y)
    for (int x = 0; x < field.width; ++x) field.at(x, y) = frame.at(x, 2 * y + parity);
  return field;
}

template <typename T>
void putRows(const Plane<T>& part, int parity, Plane<T>& frame) {
  for (int y = 0; y < part.height; ++y)
    for (int x = 0; x < part.width; ++x) frame.at(x, parity < 0 ? y : 2 * y + parity) = part.at(x, y);
}

// The plane case of one component in a pass's geometry.
PlaneCase passCase(const Geometry& g, int component, const ModelPass& pass) {
  PlaneCase c = planeCase(g, component);
  if (pass.baseParity >= 0) c.inHeight /= 2;
  if (pass.targetParity >= 0) {
    c.height /= 2;
    c.posY /= 2;
    c.outHeight /= 2;
  }
  if (c.chroma) {
    auto fieldPhase = [](int syntaxPhase, int parity) { return parity < 0 ? 2 * syntaxPhase : syntaxPhase + (parity ? 1 : -1); };
    c.phaseY = fieldPhase(component ? g.phaseY : 0, pass.targetParity);
    c.basePhaseY = fieldPhase(component ? g.basePhaseY : 0, pass.baseParity);
  }
  return c;
}

// The lines of the other parity from the field of parity `parity`, sample by sample: inside the
// window each from the field rows around it (clamped to the window's), outside `outside`.
template <typename T, typename Interpolate>
void modelCompletion(Plane<T>& frame, const PlaneCase& c, int parity, T outside, Interpolate interpolate) {
  const int first = c.posY / 2, last = (c.posY + c.outHeight) / 2 - 1;
  for (int y = 1 - parity; y < frame.height; y += 2) {
    const int j = y / 2;  // line 2j + 1 below field row j (top), line 2j above field row j (bottom)
    for (int x = 0; x < frame.width; ++x) {
      const bool inside = j >= first && j <= last && x >= c.posX && x < c.posX + c.outWidth;
      if (!inside) {
        frame.at(x, y) = outside;
        continue;
      }
      auto row = [&](int r) { return int64_t{frame.at(x, 2 * std::clamp(r, first, last) + parity)}; };
      frame.at(x, y) = interpolate(row, parity == 0 ? j : j - 1);  // rows r0 and r0 + 1 are the nearest
    }
  }
}

Plane<uint8_t> modelInterlacedTexture(const Plane<uint8_t>& base, const Geometry& g, int component, int mode) {
  Plane<uint8_t> out(planeCase(g, component).width, planeCase(g, component).height, 0);
  for (const ModelPass& pass : passesOf(mode))
    putRows(modelTexture(rowsOf(base, pass.baseParity), passCase(g, component, pass)), pass.targetParity, out);
  const int parity = completingParity(mode);
  if (parity >= 0)
    modelCompletion(out, planeCase(g, component), parity, uint8_t{128}, [&](auto row, int r0) {
      const int64_t sum = component == 0 ? row(r0 - 2) - 5 * row(r0 - 1) + 20 * row(r0) + 20 * row(r0 + 1) -
                                               5 * row(r0 + 2) + row(r0 + 3)
                                         : 16 * row(r0) + 16 * row(r0 + 1);
      return uint8_t(std::clamp<int64_t>((sum + 16) / 32, 0, 255));
    });
  return out;
}

Plane<int16_t> modelInterlacedResidual(const Plane<int16_t>& base, const Geometry& g, int component, int mode) {
  Plane<int16_t> out(planeCase(g, component).width, planeCase(g, component).height, 0);
  auto blockSize = [component](int, int) { return component == 0 ? 8 : 4; };
  for (const ModelPass& pass : passesOf(mode))
    putRows(modelResidual(rowsOf(base, pass.baseParity), passCase(g, component, pass), blockSize), pass.targetParity,
            out);
  const int parity = completingParity(mode);
  if (parity >= 0)
    modelCompletion(out, planeCase(g, component), parity, int16_t{0},
                    [](auto row, int r0) { return int16_t((row(r0) + row(r0 + 1) + 1) / 2); });
  return out;
}

struct FieldCase {
  LayerPairCase layers;
  int mode;
};

// Base and enhancement of every kind of ratio; field windows start and end on multiples of four
// rows (whole chroma rows of a field).
const FieldCase kFieldCases[] = {
    {{"same size", 4, 4, 4, 4, 0}, 1},
    {{"same size", 4, 4, 4, 4, 0}, 2},  // 64 rows to a field of 32: the step of exactly half
    {{"same size", 4, 4, 4, 4, 0}, 3},
    {{"same size", 4, 4, 4, 4, 0}, 4},
    {{"same size", 4, 4, 4, 4, 0}, 6},
    {{"dyadic", 3, 2, 6, 4, 0}, 1},
    {{"dyadic", 3, 2, 6, 4, 0}, 2},
    {{"dyadic", 3, 2, 6, 4, 0}, 3},
    {{"dyadic", 3, 2, 6, 4, 0}, 4},
    {{"dyadic", 3, 2, 6, 4, 0}, 6},
    {{"three halves window", 4, 4, 6, 6, 1, 4, 4, 4, 4, 1, 2, 1, 0}, 1},
    {{"three halves window", 4, 4, 6, 6, 1, 4, 4, 4, 4, 1, 2, 1, 0}, 2},
    {{"three halves window", 4, 4, 6, 6, 1, 4, 4, 4, 4, 1, 2, 1, 0}, 3},
    {{"three halves window", 4, 4, 6, 6, 1, 4, 4, 4, 4, 1, 2, 1, 0}, 4},
    {{"three halves window", 4, 4, 6, 6, 1, 4, 2, 2, 6, 1, 0, 0, 2}, 6},
    {{"reduced rows window", 4, 4, 4, 6, 1, 0, 8, 0, 2, 1, 1, 1, 1}, 2},  // 64 rows to a field of 38
    {{"window per picture", 2, 4, 4, 6, 2, 2, 6, 6, 2, 1, 1, 2, 0}, 4},
};

std::string nameOf(const FieldCase& c) { return std::string(c.layers.name) + " mode " + std::to_string(c.mode); }

ResizeParameters recordOf(const FieldCase& c) {
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  EXPECT_EQ(setUpRecord(c.layers, p, windows, cause), Ok) << nameOf(c) << ": " << cause;
  p.m_iInterlaceMode = c.mode;
  return p;
}

TEST(FieldResampling, TextureFollowsTheFieldGeometryOfEachMode) {
  std::mt19937 rng(15);
  for (const FieldCase& c : kFieldCases) {
    const ResizeParameters p = recordOf(c);
    const Geometry g = expectedGeometry(c.layers);
    GuardedPicture<uint8_t> base(g.inWidth, g.inHeight, 0xA5), out(g.width, g.height, 0x5A);
    Plane<uint8_t> basePlanes[3];
    for (int k = 0; k < 3; ++k) {
      basePlanes[k] = randomPlane<uint8_t>(base.planes[k].width, base.planes[k].height, rng, 0, 255);
      base.planes[k].load(basePlanes[k]);
    }
    TextureUpsampler upsampler;
    ASSERT_EQ(upsampler.upsampleTexture(base.view(), p, out.view()), Ok) << nameOf(c) << ": " << upsampler.failureCause();
    for (int k = 0; k < 3; ++k) {
      const Plane<uint8_t> expected = modelInterlacedTexture(basePlanes[k], g, k, c.mode);
      const Plane<uint8_t> actual = out.planes[k].toPlane();
      int mismatches = 0;
      for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
          if (expected.at(x, y) != actual.at(x, y) && ++mismatches <= 3)
            ADD_FAILURE() << nameOf(c) << " plane " << k << " (" << x << "," << y << "): " << int(actual.at(x, y))
                          << " instead of " << int(expected.at(x, y));
      EXPECT_EQ(mismatches, 0) << nameOf(c) << " plane " << k;
    }
    EXPECT_TRUE(out.guardsIntact()) << nameOf(c);
  }
}

TEST(FieldResampling, ResidualFollowsTheFieldGeometryOfEachMode) {
  std::mt19937 rng(16);
  for (const FieldCase& c : kFieldCases) {
    const ResizeParameters p = recordOf(c);
    const Geometry g = expectedGeometry(c.layers);
    GuardedPicture<int16_t> base(g.inWidth, g.inHeight, int16_t(0x7A5A)), out(g.width, g.height, int16_t(-0x5A5A));
    Plane<int16_t> basePlanes[3];
    for (int k = 0; k < 3; ++k) {
      basePlanes[k] = randomPlane<int16_t>(base.planes[k].width, base.planes[k].height, rng, -300, 300);
      base.planes[k].load(basePlanes[k]);
    }
    // Whatever transform sizes the base macroblocks have, luma goes in 8-sample blocks.
    MbDataControl mbs;
    ASSERT_EQ(mbs.initPicture(uint32_t(g.inWidth / 16), uint32_t(g.inHeight / 16), false), Ok);
    for (uint32_t i = 0; i < mbs.count(); ++i) mbs.mb(i).transformSize8x8Flag = (i % 3) == 1;
    ResidualUpsampler upsampler;
    ASSERT_EQ(upsampler.upsampleResidual(base.view(), mbs, p, out.view()), Ok)
        << nameOf(c) << ": " << upsampler.failureCause();
    for (int k = 0; k < 3; ++k) {
      const Plane<int16_t> expected = modelInterlacedResidual(basePlanes[k], g, k, c.mode);
      const Plane<int16_t> actual = out.planes[k].toPlane();
      int mismatches = 0;
      for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
          if (expected.at(x, y) != actual.at(x, y) && ++mismatches <= 3)
            ADD_FAILURE() << nameOf(c) << " plane " << k << " (" << x << "," << y << "): " << actual.at(x, y)
                          << " instead of " << expected.at(x, y);
      EXPECT_EQ(mismatches, 0) << nameOf(c) << " plane " << k;
    }
    EXPECT_TRUE(out.guardsIntact()) << nameOf(c);
  }
}

// A frame of 2N rows resampled to a field of N rows steps by exactly two base rows: every field
// row reads its own pair of base rows (the 15-bit step 65536 is not taken modulo 65536, which
// would make every row read row 0).
TEST(FieldResampling, FrameToFieldOfTheSameSizeStepsByTwoRows) {
  const FieldCase c{{"same size", 2, 4, 2, 4, 0}, 2};
  const ResizeParameters p = recordOf(c);
  const AxisPositions rows(passLumaRows(resamplingPlan(p).passes[0]));
  ASSERT_TRUE(rows.stepFits());
  for (int32_t j = 0; j < 32; ++j) EXPECT_EQ(rows.position(j), 32 * j + 8) << j;
  // A base of horizontal stripes, one value per row: field row j lies between rows 2j and 2j + 1.
  GuardedPicture<uint8_t> base(32, 64, 0), out(32, 64, 0);
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < base.planes[k].height; ++y)
      for (int x = 0; x < base.planes[k].width; ++x) base.planes[k].at(x, y) = uint8_t(3 * y);
  TextureUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleTexture(base.view(), p, out.view()), Ok) << upsampler.failureCause();
  // 3 (2j + 1/2) = 6j + 1.5, which the kernel's rounding makes 6j + 2.
  for (int j = 2; j < 30; ++j) EXPECT_EQ(out.planes[0].at(5, 2 * j), 6 * j + 2) << j;
}

TEST(FieldResampling, RefusesWindowsAFieldCannotHold) {
  struct Refusal {
    FieldCase c;
    const char* cause;
  } refusals[] = {
      // The window starts two rows down: a field would start inside a chroma row.
      {{{"window off the field's chroma rows", 4, 4, 4, 6, 1, 0, 1, 0, 15}, 2},
       "the window rows 2..66 are not whole chroma rows of an enhancement field"},
      {{{"field rows below half the base frame", 4, 4, 4, 4, 1, 0, 4, 0, 10}, 3},
       "the 18 window rows of an enhancement field are below half the 64 rows of the base frame"},
  };
  for (const Refusal& r : refusals) {
    const ResizeParameters p = recordOf(r.c);
    const Geometry g = expectedGeometry(r.c.layers);
    GuardedPicture<uint8_t> base(g.inWidth, g.inHeight, 0), out(g.width, g.height, 0x5A);
    TextureUpsampler upsampler;
    EXPECT_EQ(upsampler.upsampleTexture(base.view(), p, out.view()), Failed) << nameOf(r.c);
    EXPECT_EQ(upsampler.failureCause(), r.cause) << nameOf(r.c);
    EXPECT_TRUE(out.guardsIntact());
    GuardedPicture<int16_t> residualBase(g.inWidth, g.inHeight, 0), residualOut(g.width, g.height, 0x5A);
    MbDataControl mbs;
    ASSERT_EQ(mbs.initPicture(uint32_t(g.inWidth / 16), uint32_t(g.inHeight / 16), false), Ok);
    ResidualUpsampler residual;
    EXPECT_EQ(residual.upsampleResidual(residualBase.view(), mbs, p, residualOut.view()), Failed) << nameOf(r.c);
    EXPECT_EQ(residual.failureCause(), r.cause) << nameOf(r.c);
  }
}

}  // namespace
}  // namespace h264
