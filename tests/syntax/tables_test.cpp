/*
 * Compares the compiled-in scan orders, default scaling lists and level limits with shared JSON
 * tables, and checks how list indices and level numbers are resolved at their edges. The comparing
 * tests load JSON text, pull numbers out by key search rather than a full parse, and skip when a
 * file comes back empty. The remaining tests use fixed expectations and need no shared data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syntax/level_limits.h"
#include "syntax/scan_tables.h"
#include "syntax_test_support.h"
#include "test_support.h"

using namespace h264;
using syntaxtest::jsonArrayAfter;

namespace {

std::string sharedTable(const std::string& name) {
  std::vector<uint8_t> bytes = h264test::readFile(h264test::sharedPath("h264-tables/" + name));
  return std::string(bytes.begin(), bytes.end());
}

// Widens the entries to long so that a table compares directly with the result of jsonArrayAfter.
template <size_t N>
std::vector<long> asVector(const std::array<uint8_t, N>& table) {
  return std::vector<long>(table.begin(), table.end());
}

}  // namespace

TEST(ScanTables, MatchTheSharedTables) {
  std::string scans = sharedTable("scans.json");
  std::string quant = sharedTable("quant.json");
  if (scans.empty() || quant.empty()) H264_SKIP_WITHOUT_SHARED_DATA("shared tables not found beside the project");
  struct Case {
    const char* file;
    const char* key;
    std::vector<long> ours;
  } cases[] = {
      {"scans", "zigzag_4x4_frame", asVector(zigzagScan4x4)},
      {"scans", "field_4x4", asVector(fieldScan4x4)},
      {"scans", "zigzag_8x8_frame", asVector(zigzagScan8x8)},
      {"scans", "field_8x8", asVector(fieldScan8x8)},
      {"quant", "Default_4x4_Intra (", asVector(default4x4Intra)},
      {"quant", "Default_4x4_Inter (", asVector(default4x4Inter)},
      {"quant", "Default_8x8_Intra (", asVector(default8x8Intra)},
      {"quant", "Default_8x8_Inter (", asVector(default8x8Inter)},
  };
  for (const Case& c : cases) {
    const std::string& text = std::string(c.file) == "scans" ? scans : quant;
    // A key that is not found yields an empty vector, so it fails the comparison instead of
    // passing unnoticed.
    EXPECT_EQ(jsonArrayAfter(text, c.key), c.ours) << c.key;
  }
  // The raster copies, from the object "Default lists in raster order".
  std::string raster = quant.substr(quant.find("Default lists in raster order"));
  // These shorter prefixes would also match the keys ending in " (" used above, so the search must
  // run on the text cut at the raster object.
  EXPECT_EQ(jsonArrayAfter(raster, "Default_4x4_Intra"), asVector(default4x4IntraRaster));
  EXPECT_EQ(jsonArrayAfter(raster, "Default_4x4_Inter"), asVector(default4x4InterRaster));
  EXPECT_EQ(jsonArrayAfter(raster, "Default_8x8_Intra"), asVector(default8x8IntraRaster));
  EXPECT_EQ(jsonArrayAfter(raster, "Default_8x8_Inter"), asVector(default8x8InterRaster));
}

// Compares addresses, not contents: the function must hand out the tables themselves, and null for
// index 8, the first past the end.
TEST(ScanTables, DefaultListOfEachIndex) {
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(defaultScalingListRaster(i), default4x4IntraRaster.data());
  for (uint32_t i = 3; i < 6; ++i) EXPECT_EQ(defaultScalingListRaster(i), default4x4InterRaster.data());
  EXPECT_EQ(defaultScalingListRaster(6), default8x8IntraRaster.data());
  EXPECT_EQ(defaultScalingListRaster(7), default8x8InterRaster.data());
  EXPECT_EQ(defaultScalingListRaster(8), nullptr);
}

namespace {

// The value of `"key": number` following position `from`.
long jsonNumberAfter(const std::string& text, const std::string& key, size_t from, size_t& end) {
  size_t at = text.find("\"" + key + "\":", from);
  if (at == std::string::npos) return -1;
  size_t used = 0;
  // The 'n' makes the search stop at a null; without it the search would run on into the number of
  // a later key.
  size_t start = text.find_first_of("-0123456789n", at + key.size() + 3);
  if (text[start] == 'n') {  // null
    end = start + 4;
    return 0;
  }
  long value = std::stol(text.substr(start, 32), &used);
  // stol counts from start, so adding used gives a position in the whole text, just past the
  // number.
  end = start + used;
  return value;
}

}  // namespace

TEST(LevelLimits, MatchTableA1OfTheSharedTables) {
  std::string levels = sharedTable("levels.json");
  if (levels.empty()) H264_SKIP_WITHOUT_SHARED_DATA("shared tables not found beside the project");
  size_t position = levels.find("Table A-1");
  int rows = 0;
  for (;;) {
    size_t end = 0;
    long level = jsonNumberAfter(levels, "level_idc", position, end);
    if (level < 0) break;
    // Moves past this row's level_idc, so the lookups below find the first match after it. They
    // overwrite end, which is why it is copied here first.
    position = end;
    const LevelLimits& row = levelLimits(static_cast<uint32_t>(level));
    EXPECT_EQ(row.level_idc, static_cast<uint32_t>(level));
    EXPECT_EQ(long(row.MaxMBPS), jsonNumberAfter(levels, "MaxMBPS", position, end)) << level;
    EXPECT_EQ(long(row.MaxFS), jsonNumberAfter(levels, "MaxFS", position, end)) << level;
    EXPECT_EQ(long(row.MaxDpbBytes), jsonNumberAfter(levels, "MaxDPB_bytes", position, end)) << level;
    // 384 bytes hold one 8-bit 4:2:0 macroblock, 256 luma and 128 chroma; 70778880 bytes thus make
    // 184320 macroblocks.
    EXPECT_EQ(long(row.MaxDpbBytes / 384), jsonNumberAfter(levels, "MaxDpbMbs", position, end)) << level;
    EXPECT_EQ(long(row.MaxBR), jsonNumberAfter(levels, "MaxBR_1000bps", position, end)) << level;
    EXPECT_EQ(long(row.MaxCPB), jsonNumberAfter(levels, "MaxCPB_1000bits", position, end)) << level;
    std::vector<long> range = jsonArrayAfter(levels.substr(position), "MaxVmvR_luma_frame_samples");
    ASSERT_EQ(range.size(), 3u);  // -64, 63.75 reads as -64, 63, 75
    EXPECT_EQ(row.MaxVmvRLow, 4 * range[0]) << level;
    // The limits are in quarter samples: -64 gives -256, and 63.75 gives 4 * 63 + 3 = 255.
    EXPECT_EQ(row.MaxVmvRHigh, 4 * range[1] + 3) << level;
    EXPECT_EQ(long(row.MinCR), jsonNumberAfter(levels, "MinCR", position, end)) << level;
    EXPECT_EQ(long(row.MaxMvsPer2Mb), jsonNumberAfter(levels, "MaxMvsPer2Mb", position, end)) << level;
    ++rows;
  }
  // Catches a search that ends early: without the heading or the key the loop breaks at once and
  // would compare nothing.
  EXPECT_EQ(rows, 16);
}

TEST(LevelLimits, LevelsWithoutRowAndAboveTheTable) {
  for (uint32_t level : {0u, 1u, 8u, 14u, 19u, 23u, 29u, 33u, 39u, 43u, 49u}) {
    EXPECT_EQ(levelLimits(level).MaxDpbBytes, 0u) << level;
  }
  EXPECT_EQ(levelLimits(52).MaxDpbBytes, 70778880u);
  // A level number above the table gets the row of 51, whereas gaps inside the table give zero
  // limits.
  EXPECT_EQ(levelLimits(255).level_idc, 51u);
}

TEST(LevelLimits, Level1bIsSignalledTwoWays) {
  EXPECT_EQ(effectiveLevelIdc(100, 9, false), 9u);
  for (uint32_t profile : {66u, 77u, 88u}) {
    EXPECT_EQ(effectiveLevelIdc(profile, 11, true), 9u) << profile;
    EXPECT_EQ(effectiveLevelIdc(profile, 11, false), 11u) << profile;
  }
  // The flag turns 11 into 9 only for the three profiles above; other profiles, and level 12, keep
  // their number.
  EXPECT_EQ(effectiveLevelIdc(100, 11, true), 11u);
  EXPECT_EQ(effectiveLevelIdc(83, 11, true), 11u);
  EXPECT_EQ(effectiveLevelIdc(66, 12, true), 12u);
}
