/*
 * Checks the library's quantisation tables against values loaded from JSON, going through
 * expectRows for every table with a row per m. Short prefixes and single entries are also compared
 * with literals, which need no JSON and pin the raster layout. The chroma QP test adds the points
 * around its bend.
 */
#include <gtest/gtest.h>

#include <string>

#include "mini_json.h"
#include "reconstruction/quant_tables.h"

using namespace h264;
using h264test::JsonValue;

namespace {

// A failed ASSERT returns from this helper only, so the caller still goes on to compare its next
// table.
template <typename Table>
void expectRows(const JsonValue& json, const Table& table, size_t columns, const std::string& name) {
  ASSERT_EQ(json.size(), 6u) << name;
  for (size_t m = 0; m < 6; ++m) {
    ASSERT_EQ(json[m].size(), columns) << name;
    for (size_t k = 0; k < columns; ++k) EXPECT_EQ(table[m][k], json[m][k].asInt()) << name << "[" << m << "][" << k << "]";
  }
}

}  // namespace

TEST(QuantTables, NormAdjustMatchesTheStandard) {
  H264_LOAD_TABLES_OR_SKIP(json, "quant");
  expectRows(json->at("normAdjust4x4_v"), kNormAdjust4x4V, 3, "normAdjust4x4 v");
  expectRows(json->at("normAdjust8x8_v"), kNormAdjust8x8V, 6, "normAdjust8x8 v");
  expectRows(json->at("normAdjust4x4 expanded"), kNormAdjust4x4, 16, "normAdjust4x4");
  expectRows(json->at("normAdjust8x8 expanded"), kNormAdjust8x8, 64, "normAdjust8x8");
}

// The expanded forms put v1 (the largest 4x4 value) at odd row and odd column.
TEST(QuantTables, ExpandedNormAdjustIsInRasterOrder) {
  // For m 0, 10 sits at even row and column, 16 at odd and odd, 13 elsewhere.
  const uint8_t firstRows4x4[8] = {10, 13, 10, 13, 13, 16, 13, 16};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kNormAdjust4x4[0][i], firstRows4x4[i]) << i;
  const uint8_t firstRow8x8[8] = {20, 19, 25, 19, 20, 19, 25, 19};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kNormAdjust8x8[0][i], firstRow8x8[i]) << i;
  EXPECT_EQ(kNormAdjust8x8[5][2 * 8 + 2], 58);  // v2 of m 5 at (2, 2)
  EXPECT_EQ(kNormAdjust8x8[5][1 * 8 + 1], 32);  // v1 of m 5 at (1, 1)
}

TEST(QuantTables, ChromaQpMatchesTable815) {
  H264_LOAD_TABLES_OR_SKIP(json, "quant");
  const JsonValue& qpc = json->at("QPc (Table 8-15)");
  ASSERT_EQ(qpc.size(), 52u);
  for (int qpi = 0; qpi < 52; ++qpi) EXPECT_EQ(kChromaQp[qpi], qpc[qpi].asInt()) << "qPI " << qpi;
  // The mapping leaves the identity here: 29 and 30 both give 29.
  EXPECT_EQ(kChromaQp[29], 29);
  EXPECT_EQ(kChromaQp[30], 29);
  EXPECT_EQ(kChromaQp[51], 39);
}
