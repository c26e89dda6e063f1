/*
 * Compares the alpha, beta and tC0 arrays entry by entry with the same tables read from JSON.
 */
#include <gtest/gtest.h>

#include "mini_json.h"
#include "reconstruction/deblocking_tables.h"

using namespace h264;
using h264test::JsonValue;

TEST(DeblockingTables, AlphaBetaMatchTable816) {
  H264_LOAD_TABLES_OR_SKIP(json, "deblocking");
  const JsonValue& alpha = json->at("alpha' (Table 8-16)");
  const JsonValue& beta = json->at("beta' (Table 8-16)");
  // The sizes are asserted first, because the loop reads both lists up to index 51.
  ASSERT_EQ(alpha.size(), 52u);
  ASSERT_EQ(beta.size(), 52u);
  for (int i = 0; i < 52; ++i) {
    EXPECT_EQ(kDeblockAlpha[i], alpha[i].asInt()) << "indexA " << i;
    EXPECT_EQ(kDeblockBeta[i], beta[i].asInt()) << "indexB " << i;
  }
}

TEST(DeblockingTables, Tc0MatchesTable817) {
  H264_LOAD_TABLES_OR_SKIP(json, "deblocking");
  const JsonValue& tc0 = json->at("tC0' (Table 8-17)");
  ASSERT_EQ(tc0.size(), 52u);
  for (int indexA = 0; indexA < 52; ++indexA) {
    ASSERT_EQ(tc0[indexA].size(), 3u);
    // The columns start at bS 1, so bS 3 is read from column 2.
    for (int bs = 1; bs <= 3; ++bs)
      EXPECT_EQ(kDeblockTc0[indexA][bs - 1], tc0[indexA][bs - 1].asInt()) << "indexA " << indexA << " bS " << bs;
  }
  // This corner is checked against a literal, independent of the JSON.
  EXPECT_EQ(kDeblockTc0[51][2], 25);
}
