// The areas of base-mode macroblocks that lie over intra base macroblocks, on hand-built
// geometries (ratios 3/2 and 5/3, a window with an offset, dyadic, same size) and against a
// sample-by-sample model on random ones; and their replacement by the up-sampled base texture.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "macroblock/mb_data_control.h"
#include "macroblock/sample_buffer.h"
#include "padded_picture.h"
#include "reconstruction/motion_intra_areas.h"

using namespace h264;
using Area = BaseIntraAreas::Area;

namespace {

// A window of outWidth x outHeight at (posX, posY) of the enhancement picture over a base of
// inWidth x inHeight luma samples.
ResizeParameters geometry(int inWidth, int inHeight, int posX, int posY, int outWidth, int outHeight) {
  ResizeParameters p;
  p.m_iInWidth = inWidth;
  p.m_iInHeight = inHeight;
  p.m_iPosX = posX;
  p.m_iPosY = posY;
  p.m_iOutWidth = outWidth;
  p.m_iOutHeight = outHeight;
  // The type follows from the widths alone: 0 for equal, 1 for doubled and 3 for other ratios,
  // such as 32 to 48.
  p.m_iSpatialScalabilityType = inWidth == outWidth ? 0 : 2 * inWidth == outWidth ? 1 : 3;
  return p;
}

// Base macroblocks in raster order, 'I' intra, 'P' inter.
class BaseMbs {
 public:
  // kinds needs one letter per macroblock, width times height in all. Letters other than 'I' count
  // as inter.
  BaseMbs(int widthInMbs, int heightInMbs, const std::string& kinds) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function with a value,
    // which a constructor cannot do.
    EXPECT_EQ(control.initPicture(widthInMbs, heightInMbs, false), Ok);
    for (uint32_t i = 0; i < control.count(); ++i) control.mb(i).mbMode = kinds[i] == 'I' ? IntraNxN : Inter16x16;
  }
  MbDataControl control;
};

// Only the first count entries are meaningful. The copy lets a test compare the whole list at
// once, including its order.
std::vector<Area> areasOf(const BaseIntraAreas& a) { return {a.luma, a.luma + a.count}; }

}  // namespace

TEST(BaseIntraAreas, HandBuiltGeometries) {
  struct Case {
    const char* name;
    ResizeParameters p;
    int baseWidthInMbs, baseHeightInMbs;
    std::string kinds;
    // Position of the enhancement macroblock in its picture, not in the window, so a window offset
    // shifts it.
    int column, row;
    // Corners are x0, y0, x1, y1 in luma samples relative to the macroblock, with x1 and y1
    // exclusive. An empty list means nothing lies over intra.
    std::vector<Area> areas;
  };
  // Split points follow from (in * u + out / 2) / out. For 48 to 80, sample 25 maps to 15 and
  // sample 26 to 16, so column 1, starting at 16, splits at 10. Sample 53 is the first to reach
  // 32, so column 3, starting at 48, splits at 5. Adjoining intra macroblocks stay two areas and
  // are not merged.
  const Case cases[] = {
      // 32 -> 48: sample 17 maps to base 11, sample 29 to 19; sample 24 is the first in base 16.
      {"3/2, four covered, two intra", geometry(32, 32, 0, 0, 48, 48), 2, 2, "IPPI", 1, 1,
       {{0, 0, 8, 8}, {8, 8, 16, 16}}},
      {"3/2, the upper right one intra", geometry(32, 32, 0, 0, 48, 48), 2, 2, "PIPP", 1, 1, {{8, 0, 16, 8}}},
      {"3/2, one covered", geometry(32, 32, 0, 0, 48, 48), 2, 2, "IPPP", 0, 0, {{0, 0, 16, 16}}},
      {"3/2, one covered, inter", geometry(32, 32, 0, 0, 48, 48), 2, 2, "IPPP", 2, 2, {}},
      // The same window 16 samples to the right of a 64-wide picture.
      {"3/2 with an offset", geometry(32, 32, 16, 0, 48, 48), 2, 2, "IPPI", 2, 1, {{0, 0, 8, 8}, {8, 8, 16, 16}}},
      {"outside the window", geometry(32, 32, 16, 0, 48, 48), 2, 2, "IIII", 0, 1, {}},
      // 48 -> 80 across, 32 -> 32 down: column 1 splits at 10, column 3 at 5 (odd).
      {"5/3, split at 10", geometry(48, 32, 0, 0, 80, 32), 3, 2, "PIPPPP", 1, 0, {{10, 0, 16, 16}}},
      {"5/3, split at 5", geometry(48, 32, 0, 0, 80, 32), 3, 2, "PIIPPP", 3, 0, {{0, 0, 5, 16}, {5, 0, 16, 16}}},
      {"dyadic", geometry(32, 32, 0, 0, 64, 64), 2, 2, "PPIP", 1, 3, {{0, 0, 16, 16}}},
      {"dyadic, inter", geometry(32, 32, 0, 0, 64, 64), 2, 2, "PPIP", 2, 3, {}},
      {"same size with an offset", geometry(32, 32, 16, 16, 32, 32), 2, 2, "PPIP", 1, 2, {{0, 0, 16, 16}}},
  };
  for (const Case& test : cases) {
    BaseMbs base(test.baseWidthInMbs, test.baseHeightInMbs, test.kinds);
    BaseIntraAreas areas;
    const char* cause = nullptr;
    ASSERT_EQ(findBaseIntraAreas(test.p, base.control, test.column, test.row, areas, cause), Ok) << test.name;
    EXPECT_EQ(areasOf(areas), test.areas) << test.name;
  }
  // Halving rounds an odd edge up: 5 becomes 3, while 16 and 10 halve exactly.
  EXPECT_EQ(BaseIntraAreas::chroma(Area{5, 0, 16, 10}), (Area{3, 0, 8, 5}));
}

// Every sample of the macroblock belongs to the covered base macroblock that its base position
// falls in (kept among the covered ones); the areas hold exactly the samples over intra ones.
TEST(BaseIntraAreas, MatchASampleBySampleModel) {
  std::mt19937 rng(12);
  // Maps a window sample to its base sample with rounding. Both clamps matter: the first keeps
  // positions outside the window at its edge, the second stops rounding from passing the last base
  // sample.
  auto base = [](int64_t u, int64_t in, int64_t out, int64_t limit) {
    return std::clamp<int64_t>((in * std::clamp<int64_t>(u, 0, out - 1) + out / 2) / out, 0, limit - 1);
  };
  int mixed = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int baseW = 1 + static_cast<int>(rng() % 4), baseH = 1 + static_cast<int>(rng() % 4);
    // The window is one to three times the base size in each direction, so 16 samples never span
    // more than two base macroblocks across or down.
    const int outW = 16 * baseW + static_cast<int>(rng() % (32 * baseW + 1));
    const int outH = 16 * baseH + static_cast<int>(rng() % (32 * baseH + 1));
    const int posX = 2 * static_cast<int>(rng() % 12), posY = 2 * static_cast<int>(rng() % 12);
    const ResizeParameters p = geometry(16 * baseW, 16 * baseH, posX, posY, outW, outH);
    std::string kinds;
    for (int i = 0; i < baseW * baseH; ++i) kinds += rng() % 2 ? 'I' : 'P';
    BaseMbs mbs(baseW, baseH, kinds);
    // Starts at the picture origin, so macroblocks in front of the window or across its edge are
    // tried too; for those the model expects no area.
    for (int row = 0; 16 * row < posY + outH; ++row)
      for (int column = 0; 16 * column < posX + outW; ++column) {
        BaseIntraAreas areas;
        const char* cause = nullptr;
        ASSERT_EQ(findBaseIntraAreas(p, mbs.control, column, row, areas, cause), Ok);
        const int x = 16 * column - posX, y = 16 * row - posY;
        // The macroblock must lie wholly in the window; a partial overlap counts as outside.
        const bool inside = x >= 0 && y >= 0 && x + 16 <= outW && y + 16 <= outH;
        // Samples 1 and 13, not 0 and 15, decide which base macroblocks are covered. The last one
        // is at most one further than the first.
        const int64_t firstX = base(x + 1, 16 * baseW, outW, 16 * baseW) / 16;
        const int64_t lastX = base(x + 13, 16 * baseW, outW, 16 * baseW) / 16 > firstX ? firstX + 1 : firstX;
        const int64_t firstY = base(y + 1, 16 * baseH, outH, 16 * baseH) / 16;
        const int64_t lastY = base(y + 13, 16 * baseH, outH, 16 * baseH) / 16 > firstY ? firstY + 1 : firstY;
        int intraSamples = 0;
        for (int j = 0; j < 16; ++j)
          for (int i = 0; i < 16; ++i) {
            // The clamp matters at the macroblock edges. With 32 to 64, sample 31 maps to base 16
            // in the next macroblock, but sample 29 maps to 15, so only the first is covered and
            // sample 31 is counted there.
            const int64_t bx = std::clamp(base(x + i, 16 * baseW, outW, 16 * baseW) / 16, firstX, lastX);
            const int64_t by = std::clamp(base(y + j, 16 * baseH, outH, 16 * baseH) / 16, firstY, lastY);
            const bool intra = inside && kinds[by * baseW + bx] == 'I';
            intraSamples += intra;
            int in = 0;
            // Counts the areas holding the sample. Demanding exactly 1 over intra also rules out
            // overlapping areas.
            for (const Area& a : areasOf(areas)) in += i >= a.x0 && i < a.x1 && j >= a.y0 && j < a.y1;
            ASSERT_EQ(in, intra ? 1 : 0) << "trial " << trial << " macroblock " << row << "," << column << " sample "
                                         << i << "," << j;
          }
        mixed += intraSamples > 0 && intraSamples < 256;
      }
  }
  // Guards the test itself: enough macroblocks must be partly intra, or the split points would
  // hardly be tested.
  EXPECT_GT(mixed, 50);
}

TEST(BaseIntraAreas, RefusedGeometries) {
  BaseMbs base(2, 2, "IPPI");
  BaseIntraAreas areas;
  const char* cause = nullptr;
  // Starts from a geometry the first test accepts and changes one property, so the reported cause
  // belongs to that property. Field and MBAFF structures, in either layer here, share one cause.
  ResizeParameters field = geometry(32, 32, 0, 0, 48, 48);
  field.enhancementStructure.field_pic_flag = true;
  EXPECT_EQ(findBaseIntraAreas(field, base.control, 1, 1, areas, cause), Failed);
  EXPECT_STREQ(cause, BaseIntraAreaCause::kFieldGeometry);
  ResizeParameters mbaff = geometry(32, 32, 0, 0, 48, 48);
  mbaff.baseStructure.mbaffFrame = true;
  EXPECT_EQ(findBaseIntraAreas(mbaff, base.control, 1, 1, areas, cause), Failed);
  EXPECT_STREQ(cause, BaseIntraAreaCause::kFieldGeometry);
  // The geometry claims a base 48 samples wide, but the control holds only two macroblocks, or 32
  // samples.
  EXPECT_EQ(findBaseIntraAreas(geometry(48, 32, 0, 0, 48, 48), base.control, 1, 1, areas, cause), Failed);
  EXPECT_STREQ(cause, BaseIntraAreaCause::kBaseSize);
  EXPECT_EQ(findBaseIntraAreas(geometry(32, 32, 0, 0, 0, 48), base.control, 1, 1, areas, cause), Failed);
  EXPECT_STREQ(cause, BaseIntraAreaCause::kEmptyGeometry);
}

TEST(BaseIntraAreas, OverwriteThePredictionWithTheBaseTexture) {
  h264test::PaddedPicture texture(3, 2);
  // Values wrap at 256, yet direct neighbours always differ, so a copy shifted by one sample is
  // noticed.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) texture.luma(x, y) = static_cast<uint8_t>(x + 48 * y);
  // The 100 added for the second plane tells Cb and Cr apart if they are swapped.
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x) texture.chroma(c, x, y) = static_cast<uint8_t>(100 * c + x + 24 * y);
  BaseIntraAreas areas;
  areas.count = 2;
  // The two areas form an L and leave samples 5 to 15 of rows 0 to 8 alone. The odd edges at 5 and
  // 9 test the rounding for chroma.
  areas.luma[0] = Area{0, 0, 5, 16};
  areas.luma[1] = Area{5, 9, 16, 16};
  MbSampleBuffer prediction;
  // No texture sample can be -7, so this value marks what was not written.
  std::fill(std::begin(prediction.samples), std::end(prediction.samples), int16_t{-7});
  const int column = 2, row = 1;
  // Column 2, row 1 puts the macroblock at luma 32,16 and chroma 16,8 of the texture, while the
  // areas stay relative to the macroblock.
  overwriteBaseIntraAreas(areas, texture.picture.planes(), column, row, prediction);
  auto inArea = [&](int x, int y, bool chroma) {
    for (int n = 0; n < areas.count; ++n) {
      const Area a = chroma ? BaseIntraAreas::chroma(areas.luma[n]) : areas.luma[n];
      if (x >= a.x0 && x < a.x1 && y >= a.y0 && y < a.y1) return true;
    }
    return false;
  };
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(prediction.luma()[y * MbSampleBuffer::Stride + x],
                inArea(x, y, false) ? texture.luma(16 * column + x, 16 * row + y) : -7)
          << x << "," << y;
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ((c == 0 ? prediction.cb() : prediction.cr())[y * MbSampleBuffer::Stride + x],
                  inArea(x, y, true) ? texture.chroma(c, 8 * column + x, 8 * row + y) : -7)
            << "chroma " << c << " " << x << "," << y;
  // Nothing outside the macroblock's three blocks is written.
  int untouched = 0;
  // Scans the whole buffer, including the parts of each row that belong to no block.
  for (int16_t v : prediction.samples) untouched += v == -7;
  int written = 0;
  for (int n = 0; n < areas.count; ++n) {
    const Area& a = areas.luma[n];
    const Area c = BaseIntraAreas::chroma(a);
    // Chroma counts twice, for Cb and Cr. The sum is right only because the areas do not overlap;
    // the luma part is 80 + 77 = 157.
    written += (a.x1 - a.x0) * (a.y1 - a.y0) + 2 * (c.x1 - c.x0) * (c.y1 - c.y0);
  }
  EXPECT_EQ(untouched, MbSampleBuffer::Rows * MbSampleBuffer::Stride - written);
}
