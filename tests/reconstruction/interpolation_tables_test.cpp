/*
 * Checks the luma filter taps and the chroma vertical vector offsets between fields against values
 * read from JSON.
 */
#include <gtest/gtest.h>

#include "mini_json.h"
#include "reconstruction/interpolation_tables.h"

using namespace h264;
using h264test::JsonValue;

TEST(InterpolationTables, MatchTheStandard) {
  H264_LOAD_TABLES_OR_SKIP(json, "interpolation");
  const JsonValue& taps = json->at("luma_6tap");
  ASSERT_EQ(taps.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(kLumaSixTap[i], taps[i].asInt()) << "tap " << i;

  const JsonValue& offsets = json->at("chroma_vector_vertical_offset (Table 8-10");
  // Taking 0 as top and 1 as bottom, the first index is the current field and the second the
  // reference. Equal parities use the "otherwise" entry.
  EXPECT_EQ(kChromaFieldMvOffset[0][1], offsets.at("reference bottom field, current top field").asInt());
  EXPECT_EQ(kChromaFieldMvOffset[1][0], offsets.at("reference top field, current bottom field").asInt());
  EXPECT_EQ(kChromaFieldMvOffset[0][0], offsets.at("otherwise").asInt());
  EXPECT_EQ(kChromaFieldMvOffset[1][1], offsets.at("otherwise").asInt());
}
