/*
 * Tests how the resize record of an enhancement layer is built, checked and used. The record is
 * filled from the enhancement SPS and completed with the base layer size, which also sorts the
 * pair into a scalability type. When windows vary by picture, slice headers then update it through
 * a store keyed by POC. That order matters, since a slice window is judged against sizes the
 * earlier steps supplied. Later tests derive the interlace mode from the frame structures of both
 * layers and mark the macroblocks the base layer covers.
 */
#include "decoder/resize_setup.h"

#include <gtest/gtest.h>

#include <climits>

#include "decoder/resampling_positions.h"
#include "resampling_model.h"

namespace h264 {
namespace {

using namespace resampling_model;

// Refusal messages are compared as whole strings, so the leading newline counts too.
const std::string kPrefix = "\nLayerControlManager::initEES() - ";

// The offsets 3, 4, 5 and 7 count units of two luma samples, so mode 1 gives origin (6, 8) and
// size 336 x 266. Modes 0 and 2 keep the whole picture although the same offsets are passed in; in
// mode 2 the window comes later, from the slice headers.
TEST(ResizeSetupTest, FillsTheEnhancementSideFromTheSps) {
  struct Case {
    uint32_t mode;
    int32_t posX, posY, outWidth, outHeight;
  };
  const Case cases[] = {{0, 0, 0, 352, 288}, {1, 6, 8, 352 - 6 - 10, 288 - 8 - 14}, {2, 0, 0, 352, 288}};
  for (const Case& c : cases) {
    // The last two values are chroma phases plus one: 2 and 3 become 1 and 2 in the record.
    LayerPairCase pair{"sps", 11, 9, 22, 18, c.mode, 3, 4, 5, 7, 2, 3};
    ResizeParameters p;
    fillFromSps(*enhancementSps(pair), p);
    EXPECT_EQ(p.m_iExtendedSpatialScalability, int32_t(c.mode));
    // Mode 2 sets the crop flag too, although its window is still the whole picture at this point.
    EXPECT_EQ(p.m_bCrop, c.mode != 0);
    EXPECT_EQ(p.m_iGlobWidth, 352);
    EXPECT_EQ(p.m_iGlobHeight, 288);
    EXPECT_EQ(p.m_iChromaPhaseX, 1);
    EXPECT_EQ(p.m_iChromaPhaseY, 2);
    EXPECT_EQ(p.m_iPosX, c.posX) << c.mode;
    EXPECT_EQ(p.m_iPosY, c.posY) << c.mode;
    EXPECT_EQ(p.m_iOutWidth, c.outWidth) << c.mode;
    EXPECT_EQ(p.m_iOutHeight, c.outHeight) << c.mode;
    // The phases a slice header implies when it does not carry them.
    EXPECT_EQ(p.m_iBaseChromaPhaseX, -1);
    EXPECT_EQ(p.m_iBaseChromaPhaseY, 0);
  }
}

// Type 0 means the same size, 1 exactly twice the size and 3 the other accepted pairs, but types 0
// and 1 also need a window origin on the 16-sample grid. In a 384 x 320 picture, offsets 8, 8, 8,
// 8 leave 352 x 288 at (16, 16), type 1, while 4, 8, 12, 8 leave the same size at (8, 16), type 3.
// Mode 2 gives type 3 even at twice the size.
TEST(ResizeSetupTest, ScalabilityTypeFromSizesAndWindow) {
  struct Case {
    LayerPairCase pair;
    int32_t type;
  };
  const Case cases[] = {
      {{"same size", 11, 9, 11, 9, 0}, 0},
      {{"dyadic", 11, 9, 22, 18, 0}, 1},
      {{"dyadic in an aligned window", 11, 9, 24, 20, 1, 8, 8, 8, 8}, 1},
      {{"dyadic in an unaligned window", 11, 9, 24, 20, 1, 4, 8, 12, 8}, 3},
      {{"same size in an aligned window", 11, 9, 13, 11, 1, 8, 8, 8, 8}, 0},
      {{"same size in an unaligned window", 11, 9, 13, 11, 1, 4, 8, 12, 8}, 3},
      {{"dyadic by picture", 11, 9, 22, 18, 2}, 3},
      {{"other ratio", 11, 9, 20, 15, 1}, 3},
  };
  for (const Case& c : cases) {
    ResizeParameters p;
    fillFromSps(*enhancementSps(c.pair), p);
    std::string cause;
    ASSERT_EQ(completeFromBaseLayer(p, c.pair.baseWidthInMbs, c.pair.baseHeightInMbs, cause), Ok)
        << c.pair.name << cause;
    // The base size is passed in macroblocks and recorded in luma samples: 11 becomes 176.
    EXPECT_EQ(p.m_iInWidth, int32_t(16 * c.pair.baseWidthInMbs));
    EXPECT_EQ(p.m_iInHeight, int32_t(16 * c.pair.baseHeightInMbs));
    EXPECT_EQ(p.m_iSpatialScalabilityType, c.type) << c.pair.name;
  }
}

// 320 x 240 over 176 x 144 is neither the same size nor twice it, and mode 0 signals no other
// ratio. The same sizes pass as type 3 in the test above, where the mode is 1.
TEST(ResizeSetupTest, OtherRatioWithoutSignallingIsRefused) {
  LayerPairCase pair{"other ratio", 11, 9, 20, 15, 0};
  ResizeParameters p;
  fillFromSps(*enhancementSps(pair), p);
  std::string cause;
  EXPECT_EQ(completeFromBaseLayer(p, 11, 9, cause), Failed);
  EXPECT_EQ(cause, "\nLayerControlManager::initEES() - use of Extended Spatial Scalability not signaled\n");
}

TEST(ResizeSetupTest, AnnouncesTheWindow) {
  ResizeParameters p;
  // Offsets 8 and 12 on both sides give origin (16, 24) and size 352 - 32 = 320 by 288 - 48 = 240.
  fillFromSps(*enhancementSps({"w", 11, 9, 22, 18, 1, 8, 12, 8, 12}), p);
  EXPECT_EQ(windowAnnouncement(p), "Extended Spatial Scalability - crop win: origin=( 16, 24) - size=(320,240)\n\n");
  // Only the mode changes from here on. Mode 2 leaves out the numbers although the record still
  // holds them, and mode 0 yields an empty string.
  p.m_iExtendedSpatialScalability = 2;
  EXPECT_EQ(windowAnnouncement(p), "Extended Spatial Scalability - crop win by picture\n\n");
  p.m_iExtendedSpatialScalability = 0;
  EXPECT_EQ(windowAnnouncement(p), "");
}

// Windows the resamplers cannot work with are refused with a line that names the window.
TEST(ResizeSetupTest, RefusesWindowsTheResamplersCannotUse) {
  struct Case {
    const char* name;
    int32_t inWidth, inHeight, posX, posY, outWidth, outHeight;
    std::string cause;  // empty: accepted
  };
  // Where a window breaks several rules, the expected text fixes which one is reported: a width of
  // 0 counts as empty, not as narrower than the base. The width may not go below the 176 base
  // samples, whereas the height may shrink to half, 144 / 2 = 72 rows, so 70 is refused and 72
  // accepted. The right edge is checked as well as the origin: 16 + 352 = 368 exceeds 352.
  const Case cases[] = {
      {"whole picture", 176, 144, 0, 0, 352, 288, ""},
      {"empty", 176, 144, 0, 0, 0, 288, kPrefix + "crop window origin=(0,0) size=(0,288) is empty\n"},
      {"negative size", 176, 144, 0, 0, 352, -16, kPrefix + "crop window origin=(0,0) size=(352,-16) is empty\n"},
      {"left of the picture", 176, 144, -2, 0, 352, 288,
       kPrefix + "crop window origin=(-2,0) size=(352,288) leaves the 352x288 picture\n"},
      {"right of the picture", 176, 144, 16, 0, 352, 288,
       kPrefix + "crop window origin=(16,0) size=(352,288) leaves the 352x288 picture\n"},
      {"below the picture", 176, 144, 0, 2, 352, 288,
       kPrefix + "crop window origin=(0,2) size=(352,288) leaves the 352x288 picture\n"},
      {"half chroma samples", 176, 144, 1, 0, 350, 288,
       kPrefix + "crop window origin=(1,0) size=(350,288) is not made of whole chroma samples\n"},
      {"narrower than the base", 176, 144, 0, 0, 160, 288,
       kPrefix + "crop window origin=(0,0) size=(160,288) is narrower than the base layer (176 samples)\n"},
      {"below half the base height", 176, 144, 0, 0, 352, 70,
       kPrefix + "crop window origin=(0,0) size=(352,70) is below half the base layer height (144 rows)\n"},
      // Exactly half: the 15-bit row step is 65536, kept whole (not taken modulo 65536).
      {"half the base height", 176, 144, 0, 0, 352, 72, ""},
      {"just above half the base height", 176, 144, 0, 0, 352, 74, ""},
      {"same width", 176, 144, 0, 0, 176, 288, ""},
  };
  for (const Case& c : cases) {
    // The record is filled by hand instead of from an SPS, so the check sees exactly the values of
    // the table.
    ResizeParameters p;
    p.m_iInWidth = c.inWidth;
    p.m_iInHeight = c.inHeight;
    p.m_iGlobWidth = 352;
    p.m_iGlobHeight = 288;
    p.m_iPosX = c.posX;
    p.m_iPosY = c.posY;
    p.m_iOutWidth = c.outWidth;
    p.m_iOutHeight = c.outHeight;
    std::string cause;
    EXPECT_EQ(checkResizeWindow(p, cause), c.cause.empty() ? Ok : Failed) << c.name;
    // For accepted windows this also shows that the cause was left empty.
    EXPECT_EQ(cause, c.cause) << c.name;
  }
}

TEST(ResizeSetupTest, LayerSetUpChecksTheSpsWindow) {
  // Negative offsets put the window partly outside the picture.
  ResizeParameters p;
  // Left -8 and right 8 give x = -16 and width 352 + 16 - 16 = 352. The size equals that of the
  // picture, so only a check of the window's position can find the fault, and
  // completeFromBaseLayer reports it.
  fillFromSps(*enhancementSps({"outside", 11, 9, 22, 18, 1, -8, 0, 8, 0}), p);
  std::string cause;
  EXPECT_EQ(completeFromBaseLayer(p, 11, 9, cause), Failed);
  EXPECT_EQ(cause, kPrefix + "crop window origin=(-16,0) size=(352,288) leaves the 352x288 picture\n");
}

// A 96 x 64 base under a 192 x 128 enhancement picture, brought to the state in which slice
// windows can be applied. The pair has zero offsets, so a smaller window seen later comes from a
// slice header. The constructor uses EXPECT because the fatal ASSERT macros need a function
// returning void.
struct SliceWindowFixture {
  explicit SliceWindowFixture(uint32_t mode) : pair{"slice", 6, 4, 12, 8, mode, 0, 0, 0, 0, 1, 1} {
    sps = enhancementSps(pair);
    fillFromSps(*sps, p);
    std::string cause;
    EXPECT_EQ(completeFromBaseLayer(p, 6, 4, cause), Ok) << cause;
  }
  // Offsets are in units of two luma samples and phases are given plus one, so the defaults 1 and
  // 2 stand for base chroma phases 0 and 1. The caller owns the header; tests that dereference the
  // result in place keep it only until the end of that statement.
  std::unique_ptr<SliceHeader> slice(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t phaseX = 1,
                                     uint32_t phaseY = 2) {
    auto s = enhancementSlice(pair, sps);
    s->ScaledBaseLeftOffset = left;
    s->ScaledBaseTopOffset = top;
    s->ScaledBaseRightOffset = right;
    s->ScaledBaseBottomOffset = bottom;
    s->BaseChromaPhaseXPlus1 = phaseX;
    s->BaseChromaPhaseYPlus1 = phaseY;
    return s;
  }
  LayerPairCase pair;
  std::shared_ptr<SequenceParameterSet> sps;
  ResizeParameters p;
  PictureWindowStore windows;
};

TEST(SliceGeometryTest, BaseChromaPhasesByMode) {
  struct Case {
    uint32_t mode;
    int32_t phaseX, phaseY;
  };
  // The header carries 3 and 0 (phases 2 and -1); mode 0 headers never carry them, so whatever
  // the record holds, the implied -1 and 0 apply.
  for (const Case& c : {Case{0, -1, 0}, Case{1, 2, -1}, Case{2, 2, -1}}) {
    SliceWindowFixture f(c.mode);
    // No expected phase is 1, so a value left over from before the call would be noticed.
    f.p.m_iBaseChromaPhaseX = 1;
    f.p.m_iBaseChromaPhaseY = 1;
    std::string cause;
    ASSERT_EQ(setSliceWindow(f.p, *f.slice(0, 0, 0, 0, 3, 0), 0, true, f.windows, cause), Ok) << cause;
    EXPECT_EQ(f.p.m_iBaseChromaPhaseX, c.phaseX) << c.mode;
    EXPECT_EQ(f.p.m_iBaseChromaPhaseY, c.phaseY) << c.mode;
  }
}

TEST(SliceGeometryTest, ModeTwoTakesTheWindowOfEachSlice) {
  SliceWindowFixture f(2);
  std::string cause;
  // The window becomes origin (6, 8), width 192 - 6 - 10 = 176 and height 128 - 8 - 12 = 108. The
  // true argument announces a new picture, here the one with POC 10.
  ASSERT_EQ(setSliceWindow(f.p, *f.slice(3, 4, 5, 6), 10, true, f.windows, cause), Ok) << cause;
  EXPECT_EQ(f.p.m_iPosX, 6);
  EXPECT_EQ(f.p.m_iPosY, 8);
  EXPECT_EQ(f.p.m_iOutWidth, 192 - 16);
  EXPECT_EQ(f.p.m_iOutHeight, 128 - 20);
  EXPECT_EQ(f.p.m_iSpatialScalabilityType, 3);
  const PictureWindow* w = f.windows.find(10);
  ASSERT_NE(w, nullptr);
  // The stored window carries the base chroma phases as well, here 0 and 1 from the defaults of
  // the fixture.
  EXPECT_EQ(*w, (PictureWindow{6, 8, 176, 108, 0, 1}));
  // A mode-1 record keeps its window whatever the header says.
  SliceWindowFixture g(1);
  ASSERT_EQ(setSliceWindow(g.p, *g.slice(3, 4, 5, 6), 10, true, g.windows, cause), Ok);
  EXPECT_EQ(g.p.m_iPosX, 0);
  EXPECT_EQ(g.p.m_iOutWidth, 192);
  // Windows that do not vary by picture are not entered in the store.
  EXPECT_EQ(g.windows.size(), 0u);
}

TEST(SliceGeometryTest, SlicesOfOnePictureMustAgree) {
  SliceWindowFixture f(2);
  std::string cause;
  ASSERT_EQ(setSliceWindow(f.p, *f.slice(3, 4, 5, 6), 7, true, f.windows, cause), Ok);
  EXPECT_EQ(setSliceWindow(f.p, *f.slice(3, 4, 5, 6), 7, false, f.windows, cause), Ok);
  // A bottom offset of 8 instead of 6 makes the height 104 instead of 108.
  EXPECT_EQ(setSliceWindow(f.p, *f.slice(3, 4, 5, 8), 7, false, f.windows, cause), Failed);
  EXPECT_EQ(cause, kPrefix + "the slices of the picture with POC 7 carry different crop windows\n");
  cause.clear();
  EXPECT_EQ(setSliceWindow(f.p, *f.slice(3, 4, 5, 6, 2, 2), 7, false, f.windows, cause), Failed);  // phases differ
  // A new picture may reuse the POC (after an IDR picture) with a window of its own.
  EXPECT_EQ(setSliceWindow(f.p, *f.slice(0, 0, 0, 0), 7, true, f.windows, cause), Ok);
  // The window stored earlier under POC 7 was 176 wide, so 192 shows that it was replaced.
  EXPECT_EQ(f.windows.find(7)->m_iOutWidth, 192);
}

// The POCs 0, 128, -128 and 256 differ by multiples of 128, so a store indexed by the low seven
// bits would mix them up. Offsets 2, 0, 2, 0 give x = 4 and width 184; offsets of 8 on all sides
// give x = 16 and height 96.
TEST(SliceGeometryTest, WindowsOfPicturesFarApartInPocStayApart) {
  SliceWindowFixture f(2);
  std::string cause;
  ASSERT_EQ(setSliceWindow(f.p, *f.slice(2, 0, 2, 0), 0, true, f.windows, cause), Ok);
  ASSERT_EQ(setSliceWindow(f.p, *f.slice(8, 8, 8, 8), 128, true, f.windows, cause), Ok);
  ASSERT_EQ(setSliceWindow(f.p, *f.slice(0, 0, 0, 0), -128, true, f.windows, cause), Ok);
  // The record still holds the window of POC -128, the last one set, so the lookups below must
  // overwrite it to pass.
  ResizeParameters q = f.p;
  ASSERT_EQ(windowOfPicture(q, f.windows, 0, cause), Ok);
  EXPECT_EQ(q.m_iPosX, 4);
  EXPECT_EQ(q.m_iOutWidth, 184);
  ASSERT_EQ(windowOfPicture(q, f.windows, 128, cause), Ok);
  EXPECT_EQ(q.m_iPosX, 16);
  EXPECT_EQ(q.m_iOutHeight, 96);
  ASSERT_EQ(windowOfPicture(q, f.windows, -128, cause), Ok);
  EXPECT_EQ(q.m_iPosX, 0);
  EXPECT_EQ(windowOfPicture(q, f.windows, 256, cause), Failed);
  EXPECT_EQ(cause, kPrefix + "no crop window is known for the picture with POC 256\n");
  f.windows.forget(128);
  EXPECT_EQ(f.windows.find(128), nullptr);
  EXPECT_NE(f.windows.find(0), nullptr);
}

TEST(SliceGeometryTest, RefusesSliceWindowsOutsideThePicture) {
  struct Case {
    int32_t left, top, right, bottom;
  };
  // In order: x = -4 with the full width of 192; height 128 - 200 = -72; width 192 - 100 = 92,
  // below the 96 base samples. In the last two rows, doubling an offset already exceeds 32 bits,
  // so the sums need a wider type before they are checked.
  const Case cases[] = {
      {-2, 0, 2, 0},                 // leaves on the left
      {0, 0, 0, 100},                // empty
      {0, 0, 50, 0},                 // narrower than the base
      {INT32_MAX, 0, INT32_MIN, 0},  // sums that do not fit the record
      {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
  };
  for (const Case& c : cases) {
    SliceWindowFixture f(2);
    std::string cause;
    EXPECT_EQ(setSliceWindow(f.p, *f.slice(c.left, c.top, c.right, c.bottom), 3, true, f.windows, cause), Failed)
        << c.left << " " << c.top << " " << c.right << " " << c.bottom;
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(cause.rfind(kPrefix + "crop window", 0), 0u) << cause;
    // A refused window must not stay behind where a later lookup could find it.
    EXPECT_EQ(f.windows.find(3), nullptr);
  }
}

TEST(SliceGeometryTest, WindowStoreKeepsTheNewestPictures) {
  PictureWindowStore windows;
  std::string cause;
  // Each window's x equals its loop index, so the entry for POC 598 must hold 299. The oldest
  // entries give way once the store is full.
  for (int32_t poc = 0; poc < 300; ++poc)
    ASSERT_EQ(windows.store(2 * poc, PictureWindow{poc, 0, 16, 16, -1, 0}, true, cause), Ok);
  EXPECT_EQ(windows.size(), PictureWindowStore::MaxWindows);
  EXPECT_EQ(windows.find(0), nullptr);
  ASSERT_NE(windows.find(598), nullptr);
  EXPECT_EQ(windows.find(598)->m_iPosX, 299);
  windows.clear();
  EXPECT_EQ(windows.size(), 0u);
}

// Mode 0 is progressive over progressive and 1 is frame over frame with both interlaced. An
// interlaced layer over a progressive base gives 2, or 3 when the bottom field or the frame flag
// selects it. The remaining pairs give 4 for the top and 6 for the bottom field. A base field
// decides first, then an enhancement field, then the coincided flag: a bottom field over a top
// field gives 4.
TEST(InterlaceModeTest, FromTheStructuresOfBothLayers) {
  struct Case {
    LayerFrameStructure enhancement, base;
    bool frameFromBottom, bottomCoincided;
    int32_t mode;
  };
  const LayerFrameStructure progressive{true, false, false, false};
  const LayerFrameStructure frame{false, false, false, false};
  const LayerFrameStructure mbaff{false, false, false, true};
  const LayerFrameStructure top{false, true, false, false};
  const LayerFrameStructure bottom{false, true, true, false};
  const Case cases[] = {
      {progressive, progressive, false, false, 0},
      {frame, progressive, false, false, 2},
      {mbaff, progressive, true, false, 3},
      {top, progressive, false, false, 2},
      {bottom, progressive, false, false, 3},
      {progressive, top, false, false, 4},
      {progressive, bottom, false, false, 6},
      {progressive, frame, false, false, 4},
      {progressive, mbaff, false, true, 6},
      {frame, frame, false, false, 1},
      {mbaff, frame, false, false, 1},
      {frame, bottom, false, false, 6},
      {bottom, frame, false, false, 6},
      {top, mbaff, false, false, 4},
      {bottom, top, false, false, 4},  // a base field decides
  };
  for (const Case& c : cases) {
    ResizeParameters p;
    p.enhancementStructure = c.enhancement;
    p.baseStructure = c.base;
    p.base_frame_from_bot_field_coincided_flag = c.frameFromBottom;
    p.base_bot_field_coincided_flag = c.bottomCoincided;
    // The pointer difference prints the index of the failing row.
    EXPECT_EQ(interlaceMode(p), c.mode) << &c - cases;
  }
}

TEST(InterlaceModeTest, TakesTheSliceFlags) {
  auto sps = enhancementSps({"i", 6, 4, 12, 8, 0});
  sps->frame_mbs_only_flag = false;
  sps->mb_adaptive_frame_field_flag = true;
  auto slice = enhancementSlice({"i", 6, 4, 12, 8, 0}, sps);
  slice->base_frame_from_bot_field_coincided_flag = true;
  ResizeParameters p;
  const LayerFrameStructure e = frameStructureOf(*slice);
  EXPECT_EQ(e, (LayerFrameStructure{false, false, false, true}));
  // The base structure comes first, then that of the enhancement layer. Mode 3 needs the slice's
  // flag: it selects the bottom field for this MBAFF frame over a progressive base.
  setFrameStructures(p, LayerFrameStructure{}, e, *slice);
  EXPECT_EQ(p.m_iInterlaceMode, 3);
  EXPECT_TRUE(p.base_frame_from_bot_field_coincided_flag);
}

// The marks of a layer picture, one string per macroblock row ('x' marked, '.' not).
std::vector<std::string> marks(MbDataControl& control) {
  std::vector<std::string> rows;
  // Rows are counted over the whole frame, for field pictures too, so a field macroblock shows up
  // as two marked frame rows.
  for (uint32_t r = 0; r < control.frameHeightInMbs(); ++r) {
    std::string row;
    for (uint32_t c = 0; c < control.widthInMbs(); ++c)
      row += control.mb(r * control.widthInMbs() + c).inCropWindow ? 'x' : '.';
    rows.push_back(row);
  }
  return rows;
}

struct MarkingCase {
  LayerPairCase pair;
  bool mbaff;
  bool field;
  std::vector<std::string> expected;
};

TEST(MarkInterLayerMacroblocksTest, MarksTheMacroblocksTheBaseCovers) {
  const MarkingCase cases[] = {
      {{"dyadic", 3, 2, 6, 4, 0}, false, false, {"xxxxxx", "xxxxxx", "xxxxxx", "xxxxxx"}},
      // Same size, window (16, 32) 96 x 64.
      {{"moved", 6, 4, 8, 7, 1, 8, 16, 8, 8},
       false,
       false,
       {"........", "........", ".xxxxxx.", ".xxxxxx.", ".xxxxxx.", ".xxxxxx.", "........"}},
      // Other ratio, window (6, 4) 144 x 80: columns 1 .. 8, rows 1 .. 4 lie entirely inside.
      {{"partly covered", 6, 4, 10, 8, 1, 3, 2, 5, 22},
       false,
       false,
       {"..........", ".xxxxxxxx.", ".xxxxxxxx.", ".xxxxxxxx.", ".xxxxxxxx.", "..........", "..........",
        ".........."}},
      // The same window in an MBAFF frame or a field: only the pair of rows 2 and 3 is inside.
      {{"pairs", 6, 4, 10, 8, 1, 3, 2, 5, 22},
       true,
       false,
       {"..........", "..........", ".xxxxxxxx.", ".xxxxxxxx.", "..........", "..........", "..........",
        ".........."}},
      {{"field", 6, 4, 10, 8, 1, 3, 2, 5, 22},
       false,
       true,
       {"..........", "..........", ".xxxxxxxx.", ".xxxxxxxx.", "..........", "..........", "..........",
        ".........."}},
      // A same-size window (16, 16) 96 x 64 in a field picture of eight macroblock rows: the
      // field's rows are counted, two frame rows each, so only the pair of rows 2 and 3 lies
      // inside (rows 1 and 4 would be field rows 1 and 4, whose lines reach outside the window),
      // and nothing beyond the picture is marked.
      {{"field window", 6, 4, 8, 8, 1, 8, 8, 8, 24},
       false,
       true,
       {"........", "........", ".xxxxxx.", ".xxxxxx.", "........", "........", "........", "........"}},
  };
  for (const MarkingCase& c : cases) {
    auto sps = enhancementSps(c.pair);
    // Both MBAFF frames and field pictures require frame_mbs_only_flag to be false.
    sps->frame_mbs_only_flag = !(c.mbaff || c.field);
    sps->mb_adaptive_frame_field_flag = c.mbaff;
    ResizeParameters p;
    fillFromSps(*sps, p);
    std::string cause;
    ASSERT_EQ(completeFromBaseLayer(p, c.pair.baseWidthInMbs, c.pair.baseHeightInMbs, cause), Ok) << cause;
    auto slice = enhancementSlice(c.pair, sps);
    slice->field_pic_flag = c.field;
    MbDataControl control;
    ASSERT_EQ(control.initPicture(c.pair.widthInMbs, c.pair.heightInMbs, c.mbaff), Ok);
    for (uint32_t i = 0; i < control.count(); ++i) control.mb(i).inCropWindow = true;  // cleared first
    markInterLayerMacroblocks(*slice, &p, control);
    EXPECT_EQ(marks(control), c.expected) << c.pair.name;
    EXPECT_FALSE(control.sentinel().inCropWindow) << c.pair.name;
  }
}

// The SPS describes a window smaller than the picture, yet with a null record it plays no part and
// the 15 macroblocks are all marked.
TEST(MarkInterLayerMacroblocksTest, WithoutBaseLayerEveryMacroblockIsMarked) {
  LayerPairCase pair{"no base", 3, 2, 5, 3, 1, 8, 8, 8, 8};
  auto sps = enhancementSps(pair);
  auto slice = enhancementSlice(pair, sps);
  slice->layer_base_flag = true;
  slice->base_id = -1;
  slice->baseDependencyId = -1;
  MbDataControl control;
  ASSERT_EQ(control.initPicture(5, 3, false), Ok);
  markInterLayerMacroblocks(*slice, nullptr, control);
  EXPECT_EQ(marks(control), (std::vector<std::string>{"xxxxx", "xxxxx", "xxxxx"}));
}

TEST(MarkInterLayerMacroblocksTest, StaysInsideThePictureForAnyRecord) {
  LayerPairCase pair{"broken", 3, 2, 5, 3, 1};
  auto sps = enhancementSps(pair);
  auto slice = enhancementSlice(pair, sps);
  MbDataControl control;
  ASSERT_EQ(control.initPicture(5, 3, false), Ok);
  ResizeParameters p;
  p.m_iSpatialScalabilityType = 3;
  p.m_iPosX = -40;
  p.m_iPosY = 8;
  p.m_iOutWidth = 1000;
  p.m_iOutHeight = INT32_MAX;
  markInterLayerMacroblocks(*slice, &p, control);
  EXPECT_EQ(marks(control), (std::vector<std::string>{".....", "xxxxx", "xxxxx"}));
  EXPECT_FALSE(control.sentinel().inCropWindow);
}

}  // namespace
}  // namespace h264
