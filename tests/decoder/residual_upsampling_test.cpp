/*
 * Checks residual up-sampling from a base layer to an enhancement layer against modelResidual,
 * which computes each sample on its own, and against a few results worked out by hand. A test
 * turns a LayerPairCase into a ResizeParameters record with setUpRecord and into the expected
 * Geometry, which sizes the planes of a ResidualFixture. The up-sampler reads the guarded planes
 * and the macroblock data, while the model reads the fixture's plain copies of the same input.
 * Transform flags and base samples therefore have to be filled before the up-sampler runs and the
 * output is compared.
 */
#include "decoder/residual_upsampling.h"

#include <gtest/gtest.h>

#include "resampling_model.h"

namespace h264 {
namespace {

using namespace resampling_model;

// Both pictures start filled with their guard value, inside as well as in the border, so an output
// sample that was never written still holds -0x5A5A.
struct ResidualFixture {
  explicit ResidualFixture(const Geometry& g)
      : geometry(g), base(g.inWidth, g.inHeight, int16_t(0x7A5A)), out(g.width, g.height, int16_t(-0x5A5A)) {}
  void randomBase(std::mt19937& rng, int low, int high) {
    for (int c = 0; c < 3; ++c) {
      basePlanes[c] = randomPlane<int16_t>(base.planes[c].width, base.planes[c].height, rng, low, high);
      base.planes[c].load(basePlanes[c]);
    }
  }
  // Transform flags of the base macroblocks, each at random.
  void randomTransforms(std::mt19937& rng) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    const int w = geometry.inWidth / 16, h = geometry.inHeight / 16;
    ASSERT_EQ(mbs.initPicture(uint32_t(w), uint32_t(h), false), Ok);
    eightByEight.assign(size_t(w * h), false);
    std::bernoulli_distribution coin(0.5);
    for (int i = 0; i < w * h; ++i) {
      eightByEight[i] = coin(rng);
      mbs.mb(uint32_t(i)).transformSize8x8Flag = eightByEight[i];
      mbs.mb(uint32_t(i)).mbMode = eightByEight[i] ? Inter8x8 : Inter16x16;
    }
  }
  void expectModelOutput(const std::string& name) {
    const int w = geometry.inWidth / 16;
    for (int c = 0; c < 3; ++c) {
      // Chroma uses 4x4 blocks whatever the flag says. For luma, (x, y) is a base sample, so base
      // sample (20, 3) looks up macroblock 1. The flags must have been set by randomTransforms, as
      // the vector is empty before that.
      auto blockSize = [&](int x, int y) { return c == 0 && eightByEight[size_t(y / 16 * w + x / 16)] ? 8 : 4; };
      const Plane<int16_t> expected = modelResidual(basePlanes[c], planeCase(geometry, c), blockSize);
      const Plane<int16_t> actual = out.planes[c].toPlane();
      int mismatches = 0;
      // The count goes up only where samples differ; the first five are printed and the rest only
      // counted.
      for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
          if (expected.at(x, y) != actual.at(x, y) && ++mismatches <= 5)
            ADD_FAILURE() << name << " plane " << c << " (" << x << "," << y << "): " << actual.at(x, y)
                          << " instead of " << expected.at(x, y);
      EXPECT_EQ(mismatches, 0) << name << " plane " << c;
    }
    EXPECT_TRUE(out.guardsIntact()) << name;
  }

  Geometry geometry;
  GuardedPicture<int16_t> base;
  GuardedPicture<int16_t> out;
  // Unguarded copies of what randomBase loaded into the base, kept as the model's input.
  Plane<int16_t> basePlanes[3];
  MbDataControl mbs;
  std::vector<bool> eightByEight;
};

// Sizes are in macroblocks and offsets (left, top, right, bottom) in units of two luma samples.
// The second case is 352 x 288 less 2 * (8 + 8) columns and 2 * (12 + 12) rows, a 320 x 240 window
// at (16, 24). "Same size off the grid" has a 96 x 64 window like its base, but at (10, 14),
// inside a macroblock.
const LayerPairCase kResidualCases[] = {
    {"dyadic", 11, 9, 22, 18, 0},
    {"320x240 window", 11, 9, 22, 18, 1, 8, 12, 8, 12},
    {"three halves window phases", 6, 4, 10, 7, 1, 3, 2, 5, 6, 1, 2, 2, 0},
    {"same size off the grid", 6, 4, 8, 6, 2, 5, 7, 11, 9, 2, 0, 0, 3},
    {"rows reduced", 6, 4, 8, 3, 1, 0, 0, 0, 0, 3, 2, 1, 1},
    {"twice the size by picture", 6, 4, 12, 8, 2, 0, 0, 0, 0, 1, 1, 3, 2},
    {"3/2 horizontal, 7/4 vertical", 4, 4, 6, 7, 1},
};

TEST(ResidualUpsamplingTest, MatchesTheModelWithMixedTransformSizes) {
  std::mt19937 rng(314159);
  ResidualUpsampler upsampler;
  for (const LayerPairCase& c : kResidualCases) {
    ResizeParameters p;
    PictureWindowStore windows;
    std::string cause;
    ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << c.name << cause;
    // Keeps these cases off the type 0 path, which SameSizeWindowMovesTheBase covers.
    ASSERT_GT(p.m_iSpatialScalabilityType, 0) << c.name;
    ResidualFixture f(expectedGeometry(c));
    // The output is kept between rounds, so the second has to overwrite the first. The filter
    // weights add up to 256, which bounds the sums by 32768 * 256 = 2^23.
    for (int round = 0; round < 2; ++round) {
      f.randomTransforms(rng);
      // Small residuals, then the whole 16-bit range (no intermediate overflows).
      if (round == 0)
        f.randomBase(rng, -300, 300);
      else
        f.randomBase(rng, -32768, 32767);
      ASSERT_EQ(upsampler.upsampleResidual(f.base.view(), f.mbs, p, f.out.view()), Ok)
          << c.name << upsampler.failureCause();
      f.expectModelOutput(c.name);
    }
  }
}

// Filtering only the macroblocks that predict their residual gives them the samples of the whole
// up-sampling and leaves the others alone.
TEST(ResidualUpsamplingTest, DemandedMacroblocksMatchTheModel) {
  std::mt19937 rng(27010209);
  ResidualUpsampler upsampler;
  for (const LayerPairCase& c : kResidualCases) {
    ResizeParameters p;
    PictureWindowStore windows;
    std::string cause;
    ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << c.name << cause;
    ASSERT_TRUE(ResidualUpsampler::upsamplesByMacroblock(p)) << c.name;
    const Geometry g = expectedGeometry(c);
    for (int round = 0; round < 3; ++round) {
      // A new fixture each round: demandMismatches expects the fill value in window macroblocks
      // that were not demanded, and samples left from an earlier round would count as errors.
      ResidualFixture f(g);
      f.randomTransforms(rng);
      f.randomBase(rng, -32768, 32767);
      const MacroblockDemand demand = randomDemand(g.width, g.height, rng);
      // Has to come before filterMacroblocks. Between them the two calls must also write the zeros
      // outside the window, which are expected whether or not the macroblock there is demanded.
      ASSERT_EQ(upsampler.beginMacroblockResidual(f.base.view(), f.mbs, p, f.out.view()), Ok)
          << c.name << upsampler.failureCause();
      upsampler.filterMacroblocks(f.base.view(), f.mbs, p, f.out.view(), demand);
      const int w = g.inWidth / 16;
      for (int component = 0; component < 3; ++component) {
        auto blockSize = [&](int x, int y) {
          return component == 0 && f.eightByEight[size_t(y / 16 * w + x / 16)] ? 8 : 4;
        };
        const PlaneCase pc = planeCase(g, component);
        EXPECT_EQ(demandMismatches(modelResidual(f.basePlanes[component], pc, blockSize),
                                   f.out.planes[component].toPlane(), pc, demand, int16_t(-0x5A5A),
                                   c.name + " plane " + std::to_string(component)),
                  0);
      }
      EXPECT_TRUE(f.out.guardsIntact()) << c.name;
    }
  }
}

// Dyadic with a base that is constant in every 4x4 block: with 4x4 transforms no output sample
// mixes two blocks, so the output is constant in every 8x8 block; with 8x8 transforms the 4x4
// blocks inside one transform block are filtered together.
TEST(ResidualUpsamplingTest, NeverFiltersAcrossATransformBlock) {
  const LayerPairCase c{"dyadic", 2, 2, 4, 4, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  ResidualFixture f(expectedGeometry(c));
  // randomTransforms is not used, so the first check relies on initPicture leaving the 8x8 flags
  // off, and expectModelOutput can't be called here.
  ASSERT_EQ(f.mbs.initPicture(2, 2, false), Ok);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) f.base.planes[0].at(x, y) = int16_t(100 * (x / 4) - 1000 * (y / 4));
  ResidualUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleResidual(f.base.view(), f.mbs, p, f.out.view()), Ok);
  // Output column 8 lies at 3 + 12/16. Its nearest base column is 4, so column 3 is replaced by
  // column 4 of the same block and the result is a plain 100.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(f.out.planes[0].at(x, y), 100 * (x / 8) - 1000 * (y / 8)) << x << "," << y;
  // Column 8 lies at 3 + 12/16 between base columns 3 and 4 of one 8x8 block; row 0 on row 0:
  // ((4 * 0 + 12 * 100) * 16 + 128) >> 8 = 75.
  for (uint32_t i = 0; i < 4; ++i) f.mbs.mb(i).transformSize8x8Flag = true;
  ASSERT_EQ(upsampler.upsampleResidual(f.base.view(), f.mbs, p, f.out.view()), Ok);
  EXPECT_EQ(f.out.planes[0].at(8, 0), 75);
  // Column 16 lies at 7 + 12/16 and belongs to the block starting at base column 8. Mixing across
  // the edge would give (4 * 100 + 12 * 200) / 16 = 175.
  EXPECT_EQ(f.out.planes[0].at(16, 0), 200);  // the 8x8 block edge is kept
}

TEST(ResidualUpsamplingTest, OutsideTheWindowIsZero) {
  const LayerPairCase c{"window", 6, 4, 16, 12, 1, 8, 16, 4, 8};  // window (16, 32) 232 x 144
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  std::mt19937 rng(8);
  ResidualFixture f(expectedGeometry(c));
  f.randomTransforms(rng);
  // With every input at least 1 and no negative weights, the smallest result is (256 + 128) >> 8 =
  // 1, so a 0 can only mean outside.
  f.randomBase(rng, 1, 500);  // never 0 inside
  ResidualUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleResidual(f.base.view(), f.mbs, p, f.out.view()), Ok);
  for (int component = 0; component < 3; ++component) {
    const int s = component == 0 ? 0 : 1;
    GuardedPlane<int16_t>& o = f.out.planes[component];
    for (int y = 0; y < o.height; ++y)
      for (int x = 0; x < o.width; ++x) {
        // The window ends at 16 + 232 = 248 and 32 + 144 = 176; chroma halves all four bounds.
        const bool inside = x >= (16 >> s) && x < (248 >> s) && y >= (32 >> s) && y < (176 >> s);
        ASSERT_EQ(o.at(x, y) == 0, !inside) << component << " " << x << "," << y;
      }
  }
  f.expectModelOutput("window");
}

TEST(ResidualUpsamplingTest, SameSizeWindowMovesTheBase) {
  const LayerPairCase c{"move", 6, 4, 8, 7, 1, 8, 16, 8, 8};  // window (16, 32) 96 x 64
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  // The window has the base's size and starts on a macroblock corner, so samples are expected to
  // move without filtering, whatever their transform size.
  ASSERT_EQ(p.m_iSpatialScalabilityType, 0);
  std::mt19937 rng(12);
  ResidualFixture f(expectedGeometry(c));
  f.randomTransforms(rng);
  f.randomBase(rng, -32768, 32767);
  ResidualUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleResidual(f.base.view(), f.mbs, p, f.out.view()), Ok);
  for (int component = 0; component < 3; ++component) {
    const int s = component == 0 ? 0 : 1;
    GuardedPlane<int16_t>& o = f.out.planes[component];
    for (int y = 0; y < o.height; ++y)
      for (int x = 0; x < o.width; ++x) {
        const int bx = x - (16 >> s);
        const int by = y - (32 >> s);
        const bool inside = bx >= 0 && bx < (96 >> s) && by >= 0 && by < (64 >> s);
        ASSERT_EQ(o.at(x, y), inside ? f.basePlanes[component].at(bx, by) : 0) << component << " " << x << "," << y;
      }
  }
  EXPECT_TRUE(f.out.guardsIntact());
}

TEST(ResidualUpsamplingTest, RefusesMacroblockDataOfAnotherSize) {
  const LayerPairCase c{"dyadic", 4, 3, 8, 6, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  ResidualFixture f(expectedGeometry(c));
  // Two macroblock rows where the 64 x 48 base has three.
  ASSERT_EQ(f.mbs.initPicture(4, 2, false), Ok);
  ResidualUpsampler upsampler;
  EXPECT_EQ(upsampler.upsampleResidual(f.base.view(), f.mbs, p, f.out.view()), Failed);
  EXPECT_EQ(upsampler.failureCause(), "the base macroblock data do not match the base layer size");
  ResidualPlanes narrow = f.base.view();
  narrow.width = 48;
  // The macroblock data are still the wrong size here, so the expected cause also fixes the order:
  // plane sizes are checked first.
  EXPECT_EQ(upsampler.upsampleResidual(narrow, f.mbs, p, f.out.view()), Failed);
  EXPECT_EQ(upsampler.failureCause(), "the residual planes do not have the sizes of the layers");
}

}  // namespace
}  // namespace h264
