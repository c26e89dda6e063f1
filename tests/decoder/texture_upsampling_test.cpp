/*
 * Tests the up-sampling of base layer texture to the enhancement picture, both whole and by
 * demanded macroblock, and its constrained form, which uses intra macroblocks and keeps slices
 * apart. Most tests set up a resize record, place base samples in guarded planes, run the
 * up-sampler and compare the output with a slow model or with values worked out by hand. The
 * guards around the planes reveal stray writes. Other tests cover the plain move of a same-size
 * base and the refusals, which have to leave the output untouched.
 */
#include "decoder/texture_upsampling.h"

#include <gtest/gtest.h>

#include "decoder/resampling_tables.h"
#include "decoder/residual_upsampling.h"
#include "resampling_model.h"

namespace h264 {
namespace {

using namespace resampling_model;

// Taps summing to 32 keep a flat picture flat: two passes scale by 32 * 32 = 1024, which the final
// rounding shift divides out again.
TEST(UpsamplingTablesTest, KernelsAreTheListedOnes) {
  for (int phase = 0; phase < 16; ++phase) {
    int lumaSum = 0;
    for (int t = 0; t < 6; ++t) {
      EXPECT_EQ(kLumaUpsamplingKernel[phase][t], kLumaKernel[phase][t]) << phase << " " << t;
      EXPECT_EQ(kChromaUpsamplingKernel[phase][t], kernelTap(true, phase, t)) << phase << " " << t;
      lumaSum += kLumaUpsamplingKernel[phase][t];
    }
    EXPECT_EQ(lumaSum, 32) << phase;
  }
}

// Holds the base and output pictures of one layer pair. They start with different fill bytes, 0xA5
// and 0x5A, so an output sample that was never written still reads 0x5A.
struct TextureFixture {
  explicit TextureFixture(const Geometry& g)
      : geometry(g), base(g.inWidth, g.inHeight, 0xA5), out(g.width, g.height, 0x5A) {}
  // Random base samples, loaded into the guarded base planes.
  void randomBase(std::mt19937& rng) {
    for (int c = 0; c < 3; ++c) {
      // The unguarded copy is what the model reads later. A test that fills the base by other
      // means must set both copies before it calls expectModelOutput.
      basePlanes[c] = randomPlane<uint8_t>(base.planes[c].width, base.planes[c].height, rng, 0, 255);
      base.planes[c].load(basePlanes[c]);
    }
  }
  // Runs the model on basePlanes, plane by plane, and compares the full output, samples outside
  // the window included. Mismatches are all counted but only the first five per plane are printed,
  // which keeps a broken filter from flooding the log.
  void expectModelOutput(const char* name) {
    for (int c = 0; c < 3; ++c) {
      const Plane<uint8_t> expected = modelTexture(basePlanes[c], planeCase(geometry, c));
      const Plane<uint8_t> actual = out.planes[c].toPlane();
      int mismatches = 0;
      for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
          if (expected.at(x, y) != actual.at(x, y) && ++mismatches <= 5)
            ADD_FAILURE() << name << " plane " << c << " (" << x << "," << y << "): " << int(actual.at(x, y))
                          << " instead of " << int(expected.at(x, y));
      EXPECT_EQ(mismatches, 0) << name << " plane " << c;
    }
    // The base guards are checked too, since the up-sampler gets a view of the base planes and
    // must not write around them.
    EXPECT_TRUE(out.guardsIntact()) << name;
    EXPECT_TRUE(base.guardsIntact()) << name;
  }

  Geometry geometry;
  GuardedPicture<uint8_t> base;
  GuardedPicture<uint8_t> out;
  Plane<uint8_t> basePlanes[3];
};

// Compares the record made by the decoder's set-up code with a geometry the model derives from the
// same case. A failure here points at the set-up and not at the filters.
void expectRecordGeometry(const ResizeParameters& p, const Geometry& g, const std::string& name) {
  EXPECT_EQ(p.m_iInWidth, g.inWidth) << name;
  EXPECT_EQ(p.m_iInHeight, g.inHeight) << name;
  EXPECT_EQ(p.m_iGlobWidth, g.width) << name;
  EXPECT_EQ(p.m_iGlobHeight, g.height) << name;
  EXPECT_EQ(p.m_iPosX, g.posX) << name;
  EXPECT_EQ(p.m_iPosY, g.posY) << name;
  EXPECT_EQ(p.m_iOutWidth, g.outWidth) << name;
  EXPECT_EQ(p.m_iOutHeight, g.outHeight) << name;
  EXPECT_EQ(p.m_iChromaPhaseX, g.phaseX) << name;
  EXPECT_EQ(p.m_iChromaPhaseY, g.phaseY) << name;
  EXPECT_EQ(p.m_iBaseChromaPhaseX, g.basePhaseX) << name;
  EXPECT_EQ(p.m_iBaseChromaPhaseY, g.basePhaseY) << name;
}

// Layer pairs that the generic resampler handles: base and enhancement size in macroblocks,
// extended spatial scalability mode, the four offsets, enhancement and base chroma phases.
const LayerPairCase kResamplingCases[] = {
    {"dyadic", 11, 9, 22, 18, 0},
    {"dyadic window", 11, 9, 24, 20, 1, 8, 8, 8, 8},
    {"320x240 window", 11, 9, 22, 18, 1, 8, 12, 8, 12},
    {"three halves", 6, 4, 9, 6, 1},
    {"three halves window phases", 6, 4, 10, 7, 1, 3, 2, 5, 6, 1, 2, 2, 0},
    {"same size off the grid", 6, 4, 8, 6, 2, 5, 7, 11, 9, 2, 0, 0, 3},
    {"rows reduced", 6, 4, 8, 3, 1, 0, 0, 0, 0, 3, 2, 1, 1},
    {"twice the size by picture", 6, 4, 12, 8, 2, 0, 0, 0, 0, 1, 1, 3, 2},
    {"3/2 horizontal, 7/4 vertical", 4, 4, 6, 7, 1},
};

// Type 0 pairs would be copied instead of filtered, hence the check that the type is above 0. The
// cases include a picture with fewer rows than its base, 48 against 64, and a 96 x 64 window of
// the base's own size at (10, 14), which is filtered because it lies off the 16-sample grid.
TEST(TextureUpsamplingTest, MatchesTheSampleBySampleModel) {
  // The fixed seed gives the same engine output in every run, so a failure can be repeated.
  std::mt19937 rng(20240607);
  TextureUpsampler upsampler;  // one object serves every size
  for (const LayerPairCase& c : kResamplingCases) {
    ResizeParameters p;
    PictureWindowStore windows;
    std::string cause;
    ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << c.name << cause;
    const Geometry g = expectedGeometry(c);
    expectRecordGeometry(p, g, c.name);
    EXPECT_GT(p.m_iSpatialScalabilityType, 0) << c.name;
    TextureFixture f(g);
    // In the second round the output still holds the samples of the first, so anything not
    // rewritten shows up as a mismatch.
    for (int round = 0; round < 2; ++round) {
      f.randomBase(rng);
      ASSERT_EQ(upsampler.upsampleTexture(f.base.view(), p, f.out.view()), Ok) << c.name << upsampler.failureCause();
      f.expectModelOutput(c.name.c_str());
    }
  }
}

// Filtering only the macroblocks that read the texture gives them the samples of the whole
// up-sampling and leaves the others alone.
TEST(TextureUpsamplingTest, DemandedMacroblocksMatchTheModel) {
  std::mt19937 rng(20270102);
  TextureUpsampler upsampler;
  for (const LayerPairCase& c : kResamplingCases) {
    ResizeParameters p;
    PictureWindowStore windows;
    std::string cause;
    ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << c.name << cause;
    ASSERT_TRUE(TextureUpsampler::upsamplesByMacroblock(p)) << c.name;
    const Geometry g = expectedGeometry(c);
    for (int round = 0; round < 3; ++round) {
      // A new fixture per round restores the 0x5A fill, which the comparison below expects in
      // macroblocks that were not demanded.
      TextureFixture f(g);
      f.randomBase(rng);
      const MacroblockDemand demand = randomDemand(g.width, g.height, rng);
      // Must come before filterMacroblocks with the same planes and record: it can refuse the
      // set-up, whereas the filter call gives no result to check.
      ASSERT_EQ(upsampler.beginMacroblockTexture(f.base.view(), p, f.out.view()), Ok)
          << c.name << upsampler.failureCause();
      upsampler.filterMacroblocks(f.base.view(), p, f.out.view(), demand);
      for (int component = 0; component < 3; ++component) {
        const PlaneCase pc = planeCase(g, component);
        // Counts the samples that break the rule: model values where a macroblock was demanded,
        // the fill value where it was not.
        EXPECT_EQ(demandMismatches(modelTexture(f.basePlanes[component], pc), f.out.planes[component].toPlane(), pc,
                                   demand, uint8_t{0x5A}, c.name + " plane " + std::to_string(component)),
                  0);
      }
      EXPECT_TRUE(f.out.guardsIntact()) << c.name;
      EXPECT_TRUE(f.base.guardsIntact()) << c.name;
    }
  }
}

// Both conditions are needed: a scalability type above 0 and interlace mode 0. The second half
// puts the mode back to 0 before it clears the type, so each condition is seen to refuse alone.
// The residual up-sampler has to give the same answers.
TEST(TextureUpsamplingTest, ByMacroblockOnlyForFilteredProgressiveWindows) {
  ResizeParameters p;
  p.m_iSpatialScalabilityType = 1;
  EXPECT_TRUE(TextureUpsampler::upsamplesByMacroblock(p));
  p.m_iInterlaceMode = 1;
  EXPECT_FALSE(TextureUpsampler::upsamplesByMacroblock(p));
  EXPECT_FALSE(ResidualUpsampler::upsamplesByMacroblock(p));
  p.m_iInterlaceMode = 0;
  p.m_iSpatialScalabilityType = 0;
  EXPECT_FALSE(TextureUpsampler::upsamplesByMacroblock(p));
  EXPECT_FALSE(ResidualUpsampler::upsamplesByMacroblock(p));
}

// The window is 108 x 72 at (2, 4) over a 64 x 48 base, so neither axis has the simple factor of
// two and many phases meet the pattern.
TEST(TextureUpsamplingTest, ExtremeSamplesClipToTheSampleRange) {
  // Alternating 0 and 255 drive the six-tap kernel furthest outside the range.
  const LayerPairCase c{"extremes", 4, 3, 7, 5, 1, 1, 2, 1, 2, 2, 2, 0, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  TextureFixture f(expectedGeometry(c));
  for (int component = 0; component < 3; ++component) {
    Plane<uint8_t>& b = f.basePlanes[component];
    b = Plane<uint8_t>(f.base.planes[component].width, f.base.planes[component].height);
    // Values change every two samples along a row and every sample down a column. Row 0 reads 0 0
    // 255 255 and row 1 reads 255 255 0 0.
    for (int y = 0; y < b.height; ++y)
      for (int x = 0; x < b.width; ++x) b.at(x, y) = ((x / 2 + y) & 1) ? 255 : 0;
    f.base.planes[component].load(b);
  }
  TextureUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleTexture(f.base.view(), p, f.out.view()), Ok) << upsampler.failureCause();
  f.expectModelOutput("extremes");
}

// The dyadic case worked through: luma column i sits at 8 i - 4, phases 12, 4, 12, 4, ... and
// column 0 reads base columns -3 .. 2, clamped to 0 .. 2.
TEST(TextureUpsamplingTest, DyadicPositionsAlternateTheirPhases) {
  const LayerPairCase c{"dyadic", 11, 9, 22, 18, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  EXPECT_EQ(p.m_iSpatialScalabilityType, 1);
  // Positions count sixteenths of a base sample. The phase is the position modulo 16 and the base
  // column is its floor: -4 gives column -1 with phase 12, and 4 gives column 0 with phase 4.
  const AxisPositions columns(lumaColumns(p));
  for (int32_t i = 0; i < 352; ++i) ASSERT_EQ(columns.position(i), 8 * i - 4) << i;
  UpsamplingTaps taps;
  buildUpsamplingTaps(lumaColumns(p), taps);
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(taps.phase[i], i % 2 == 0 ? 12 : 4) << i;
  // The index table holds six base columns per output column, already clamped to the picture, so
  // the filter can read them without edge tests.
  EXPECT_EQ(std::vector<int32_t>(taps.index.begin(), taps.index.begin() + 6), (std::vector<int32_t>{0, 0, 0, 0, 1, 2}));
  // Window column i reads base columns k - 2 .. k + 3, k = i / 2 - 1 for even i and (i - 1) / 2
  // for odd i: unclamped from column 5 (base 0 .. 5) to column 346 (base 170 .. 175).
  EXPECT_EQ(taps.interiorBegin, 5);
  // The end is exclusive. Column 347 sits at 2772 = 173 * 16 + 4 and would read base columns 171
  // to 176, one past the last column, 175.
  EXPECT_EQ(taps.interiorEnd, 347);

  // Every base row 100, 200, 200, ...: column 0 is the phase-12 taps 0 -1 8 28 -3 0 on base
  // columns 0 0 0 0 1 2, i.e. 35 * 100 - 3 * 200 = 2900 at scale 32, and the vertical taps sum to
  // 32: (2900 * 32 + 512) / 1024 = 91.
  TextureFixture f(expectedGeometry(c));
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 176; ++x) f.base.planes[0].at(x, y) = x == 0 ? 100 : 200;
  TextureUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleTexture(f.base.view(), p, f.out.view()), Ok);
  // The base rows are identical, so clamping at the top and bottom changes nothing and the same
  // value appears in all 288 rows.
  for (int y = 0; y < 288; ++y) ASSERT_EQ(f.out.planes[0].at(0, y), 91) << y;
}

TEST(TextureUpsamplingTest, OutsideTheWindowIsMidGrey) {
  // The picture is 256 x 192, so the window ends at column 16 + 232 = 248 and row 32 + 144 = 176,
  // both exclusive.
  const LayerPairCase c{"window", 6, 4, 16, 12, 1, 8, 16, 4, 8};  // window (16, 32) 232 x 144
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  std::mt19937 rng(7);
  TextureFixture f(expectedGeometry(c));
  f.randomBase(rng);
  TextureUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleTexture(f.base.view(), p, f.out.view()), Ok);
  for (int component = 0; component < 3; ++component) {
    // Chroma planes have half the size in both directions, so the luma bounds are shifted right by
    // one.
    const int s = component == 0 ? 0 : 1;
    GuardedPlane<uint8_t>& o = f.out.planes[component];
    for (int y = 0; y < o.height; ++y)
      for (int x = 0; x < o.width; ++x) {
        const bool inside = x >= (16 >> s) && x < (248 >> s) && y >= (32 >> s) && y < (176 >> s);
        if (!inside) {
          // Filtered pictures use this sample around the window; a same-size base that is merely
          // moved leaves 0 there.
          ASSERT_EQ(o.at(x, y), TextureUpsampler::OutsideSample) << component << " " << x << "," << y;
        }
      }
  }
  f.expectModelOutput("window");
}

// The same size with a 16-aligned window: the base is moved, not filtered; the rest is 0.
TEST(TextureUpsamplingTest, SameSizeWindowMovesTheBase) {
  // The 128 x 112 picture loses 16 columns on either side, 32 rows above and 16 below, which
  // leaves exactly the size of the base at a macroblock-aligned origin.
  const LayerPairCase c{"move", 6, 4, 8, 7, 1, 8, 16, 8, 8};  // window (16, 32) 96 x 64
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  EXPECT_EQ(p.m_iSpatialScalabilityType, 0);
  EXPECT_TRUE(p.m_bCrop);
  std::mt19937 rng(11);
  TextureFixture f(expectedGeometry(c));
  f.randomBase(rng);
  TextureUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleTexture(f.base.view(), p, f.out.view()), Ok);
  for (int component = 0; component < 3; ++component) {
    const int s = component == 0 ? 0 : 1;
    GuardedPlane<uint8_t>& o = f.out.planes[component];
    for (int y = 0; y < o.height; ++y)
      for (int x = 0; x < o.width; ++x) {
        const int bx = x - (16 >> s);
        const int by = y - (32 >> s);
        // This also guards the read below: outside the window the conditional yields 0 and the
        // base is not accessed at negative or too large coordinates.
        const bool inside = bx >= 0 && bx < (96 >> s) && by >= 0 && by < (64 >> s);
        ASSERT_EQ(o.at(x, y), inside ? f.basePlanes[component].at(bx, by) : 0) << component << " " << x << "," << y;
      }
  }
  EXPECT_TRUE(f.out.guardsIntact());
}

// Type 0 without a crop window is the simplest path, where the output must equal the base sample
// for sample. toPlane drops the guards, so the vectors can be compared directly.
TEST(TextureUpsamplingTest, SameSizeWithoutWindowCopiesTheBase) {
  const LayerPairCase c{"copy", 3, 2, 3, 2, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  EXPECT_EQ(p.m_iSpatialScalabilityType, 0);
  std::mt19937 rng(3);
  TextureFixture f(expectedGeometry(c));
  f.randomBase(rng);
  TextureUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleTexture(f.base.view(), p, f.out.view()), Ok);
  for (int component = 0; component < 3; ++component)
    EXPECT_EQ(f.out.planes[component].toPlane().samples, f.basePlanes[component].samples) << component;
}

// Texture between field and frame pictures is up-sampled (field_resampling_test.cpp); its
// constrained form is not built and says so.
TEST(TextureUpsamplingTest, ConstrainedUpsamplingBetweenFieldAndFrameIsRefused) {
  const LayerPairCase c{"dyadic", 4, 3, 8, 6, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  // The record is set up as progressive first and then changed. An interlaced frame over a
  // progressive base gives mode 2, and the mode has to be computed again because it is stored in
  // the record.
  p.enhancementStructure.frame_mbs_only_flag = false;
  p.m_iInterlaceMode = interlaceMode(p);
  ASSERT_EQ(p.m_iInterlaceMode, 2);
  TextureFixture f(expectedGeometry(c));
  TextureUpsampler upsampler;
  MbDataControl mbs;
  // The macroblock data match the 4 x 3 base, so the refusal cannot come from the size check.
  ASSERT_EQ(mbs.initPicture(4, 3, false), Ok);
  EXPECT_EQ(upsampler.upsampleConstrainedIntra(f.base.view(), mbs, p, f.out.view()), Failed);
  EXPECT_EQ(upsampler.failureCause(),
            "constrained intra up-sampling between field and frame pictures (interlace mode 2) is not built");
  EXPECT_TRUE(f.out.guardsIntact());
}

TEST(TextureUpsamplingTest, RefusedWindowWritesNothing) {
  const LayerPairCase c{"dyadic", 4, 3, 8, 6, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  p.m_iPosX = 16;  // the window now leaves the picture by 16 columns
  TextureFixture f(expectedGeometry(c));
  // Two refusals are compared against this copy, so the checks have to finish before the first
  // luma sample is written.
  const std::vector<uint8_t> before = f.out.planes[0].storage;
  TextureUpsampler upsampler;
  EXPECT_EQ(upsampler.upsampleTexture(f.base.view(), p, f.out.view()), Failed);
  EXPECT_NE(upsampler.failureCause().find("leaves the 128x96 picture"), std::string::npos) << upsampler.failureCause();
  EXPECT_EQ(f.out.planes[0].storage, before);
  // An output view smaller than the enhancement picture is refused as well.
  p.m_iPosX = 0;
  // The position is valid again, so the refusal can only come from the view, which is now 80 rows
  // high instead of 96.
  TexturePlanes small = f.out.view();
  small.height -= 16;
  EXPECT_EQ(upsampler.upsampleTexture(f.base.view(), p, small), Failed);
  EXPECT_EQ(upsampler.failureCause(), "the texture planes do not have the sizes of the layers");
  EXPECT_EQ(f.out.planes[0].storage, before);
}

// Constrained up-sampling by hand: three base macroblocks in a row, intra of slice 0 (all 100),
// intra of slice 1 (all 200) and inter (77), dyadic. Each slice's samples are filtered only
// with its own macroblock and what extension makes of it (the column next to it repeated), so
// no sample mixes the two slices; the inter macroblock gives 0.
TEST(ConstrainedUpsamplingTest, SlicesDoNotMix) {
  const LayerPairCase c{"three", 3, 1, 6, 2, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  // The inter macroblock shares slice 1 with the second intra one, so its output of 0 is due to
  // its mode and not to a slice boundary.
  MbDataControl mbs;
  ASSERT_EQ(mbs.initPicture(3, 1, false), Ok);
  const int modes[3] = {IntraNxN, Intra16x16, Inter16x16};
  const uint8_t luma[3] = {100, 200, 77};
  const uint8_t chroma[3] = {50, 150, 33};
  for (int m = 0; m < 3; ++m) {
    mbs.mb(m).mbMode = modes[m];
    mbs.mb(m).sliceId = m == 0 ? 0 : 1;
  }
  TextureFixture f(expectedGeometry(c));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 48; ++x) f.base.planes[0].at(x, y) = luma[x / 16];
  for (int component = 1; component < 3; ++component)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 24; ++x) f.base.planes[component].at(x, y) = chroma[x / 8];
  TextureUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleConstrainedIntra(f.base.view(), mbs, p, f.out.view()), Ok) << upsampler.failureCause();
  // Base macroblocks of 16 columns become 32 wide. Columns 0 to 31 stay at 100 and 32 to 63 at 200
  // right up to the border, with no ringing from the neighbour; from 64 on the output is 0.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 96; ++x) ASSERT_EQ(f.out.planes[0].at(x, y), x < 64 ? luma[x / 32] : 0) << x << "," << y;
  for (int component = 1; component < 3; ++component)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 48; ++x)
        ASSERT_EQ(f.out.planes[component].at(x, y), x < 32 ? chroma[x / 16] : 0) << component << " " << x << "," << y;
  // Unconstrained, the last column of slice 0 mixes in slice 1: phase 4 on 100 100 100 200 200 200.
  ASSERT_EQ(upsampler.upsampleTexture(f.base.view(), p, f.out.view()), Ok);
  // Column 31 sits at 8 * 31 - 4 = 244 = 15 * 16 + 4 and reads base columns 13 to 18. The phase-4
  // taps 0 -3 28 8 -1 0 give 25 * 100 + 7 * 200 = 3900 at scale 32, about 121.9, which rounds to
  // 122.
  EXPECT_EQ(f.out.planes[0].at(31, 0), 122);
}

struct ConstrainedCase {
  LayerPairCase pair;
  // An upper limit, as the random layout may end with fewer slices.
  int slices;
};

TEST(ConstrainedUpsamplingTest, MatchesTheModelWithExtension) {
  const ConstrainedCase cases[] = {
      {{"dyadic", 5, 4, 10, 8, 0}, 3},
      {{"window three halves", 4, 4, 7, 7, 1, 4, 3, 2, 1, 2, 0, 1, 2}, 4},
      {{"same size off the grid", 4, 3, 6, 5, 2, 5, 3, 11, 13, 1, 1, 2, 0}, 2},
  };
  std::mt19937 rng(99);
  TextureUpsampler upsampler;
  for (const ConstrainedCase& cc : cases) {
    const LayerPairCase& c = cc.pair;
    ResizeParameters p;
    PictureWindowStore windows;
    std::string cause;
    ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << c.name << cause;
    const int w = int(c.baseWidthInMbs), h = int(c.baseHeightInMbs);
    MbDataControl mbs;
    ASSERT_EQ(mbs.initPicture(c.baseWidthInMbs, c.baseHeightInMbs, false), Ok);
    for (int round = 0; round < 3; ++round) {
      // Slices as runs of macroblocks in raster order; about two thirds of them intra.
      std::vector<int> modes(size_t(w * h)), sliceIds(size_t(w * h));
      std::uniform_int_distribution<int> kind(0, 5);
      int slice = 0;
      for (int i = 0; i < w * h; ++i) {
        // From the second macroblock on, a new slice starts with a chance of one in six until the
        // limit is reached. Slice numbers never decrease in raster order, so borders can fall in
        // the middle of a macroblock row.
        if (i > 0 && kind(rng) == 0 && slice + 1 < cc.slices) ++slice;
        const int k = kind(rng);
        // Of the six equally likely values, 0 and 1 give inter and the other four intra.
        // Intra16x16 + 3 makes sure that a mode number above the first of that kind is treated as
        // intra too.
        modes[i] = k < 2 ? Inter16x16 : k < 4 ? IntraNxN : k == 4 ? Intra16x16 + 3 : IntraPcm;
        sliceIds[i] = slice;
        // The up-sampler reads modes and slices from the macroblock data, the model from the two
        // vectors, so both must receive the same values.
        mbs.mb(uint32_t(i)).mbMode = modes[i];
        mbs.mb(uint32_t(i)).sliceId = slice;
      }
      const Geometry g = expectedGeometry(c);
      TextureFixture f(g);
      f.randomBase(rng);
      ASSERT_EQ(upsampler.upsampleConstrainedIntra(f.base.view(), mbs, p, f.out.view()), Ok)
          << upsampler.failureCause();
      for (int component = 0; component < 3; ++component) {
        // The model gets the macroblock size of the plane, 16 for luma and 8 for chroma, to find
        // the mode and slice a base sample belongs to.
        const Plane<uint8_t> expected = modelConstrained(f.basePlanes[component], planeCase(g, component),
                                                         component == 0 ? 16 : 8, modes, sliceIds, w, h);
        const Plane<uint8_t> actual = f.out.planes[component].toPlane();
        int mismatches = 0;
        for (int y = 0; y < expected.height; ++y)
          for (int x = 0; x < expected.width; ++x)
            if (expected.at(x, y) != actual.at(x, y) && ++mismatches <= 5)
              ADD_FAILURE() << c.name << " plane " << component << " (" << x << "," << y
                            << "): " << int(actual.at(x, y)) << " instead of " << int(expected.at(x, y));
        EXPECT_EQ(mismatches, 0) << c.name << " round " << round << " plane " << component;
      }
      EXPECT_TRUE(f.out.guardsIntact()) << c.name;
    }
  }
}

// For type 0 the constrained call moves the base without looking at modes or slices, so even inter
// macroblocks appear in the output.
TEST(ConstrainedUpsamplingTest, SameSizeMovesLikeTheWholeTexture) {
  const LayerPairCase c{"move", 3, 2, 5, 4, 1, 8, 8, 8, 8};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  ASSERT_EQ(p.m_iSpatialScalabilityType, 0);
  MbDataControl mbs;
  ASSERT_EQ(mbs.initPicture(3, 2, false), Ok);  // all inter: the move does not look at them
  std::mt19937 rng(5);
  TextureFixture f(expectedGeometry(c));
  f.randomBase(rng);
  TextureUpsampler upsampler;
  ASSERT_EQ(upsampler.upsampleConstrainedIntra(f.base.view(), mbs, p, f.out.view()), Ok);
  // The 48 x 32 base goes to (16, 16) in an 80 x 64 picture. Its first and last samples therefore
  // land at (16, 16) and (47 + 16, 31 + 16) = (63, 47), and the corner outside the window is 0.
  EXPECT_EQ(f.out.planes[0].at(16, 16), f.basePlanes[0].at(0, 0));
  EXPECT_EQ(f.out.planes[0].at(63, 47), f.basePlanes[0].at(47, 31));
  EXPECT_EQ(f.out.planes[0].at(0, 0), 0);
}

TEST(ConstrainedUpsamplingTest, RefusesMacroblockDataOfAnotherSize) {
  const LayerPairCase c{"dyadic", 4, 3, 8, 6, 0};
  ResizeParameters p;
  PictureWindowStore windows;
  std::string cause;
  ASSERT_EQ(setUpRecord(c, p, windows, cause), Ok) << cause;
  MbDataControl mbs;
  // Three columns instead of the base's four. Nine records cannot describe twelve base
  // macroblocks, so the call has to refuse before it looks any of them up.
  ASSERT_EQ(mbs.initPicture(3, 3, false), Ok);
  TextureFixture f(expectedGeometry(c));
  TextureUpsampler upsampler;
  EXPECT_EQ(upsampler.upsampleConstrainedIntra(f.base.view(), mbs, p, f.out.view()), Failed);
  EXPECT_EQ(upsampler.failureCause(), "the base macroblock data do not match the base layer size");
}

}  // namespace
}  // namespace h264
