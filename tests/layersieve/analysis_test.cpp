#include <gtest/gtest.h>

#include "sieve_fixture.h"

namespace {

using namespace sievetest;

std::string tableOf(const std::string& out) {
  size_t at = out.find("\nContained Layers:");
  return at == std::string::npos ? "" : out.substr(at);
}

TEST(SieveAnalysis, LayerRatesFollowTheDependencies) {
  TwoLayerStream stream;
  SieveRun run = runSieve({writeStream("analysis_rates.264", stream.builder.bytes())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // With two pictures per temporal level in the top layer: layer 1 adds its own 32 to the 64 of
  // layer 0 (doubled frame rate, half the pictures per picture slot), layer 4 adds layer 1's
  // level through the dependency chain of the base-quality layers.
  EXPECT_EQ(tableOf(run.out),
            "\nContained Layers:\n====================\n\n"
            "       Layer   Resolution   Framerate   Bitrate MinBitrate      DTQ\n"
            "         0     176x144      15.0000      64.00       64.00   (0,0,0) \n"
            "         1     176x144      30.0000      96.00       96.00   (0,1,0) \n"
            "         2     352x288      15.0000     192.00      192.00   (1,0,0) \n"
            "         3     352x288      15.0000     288.00               (1,0,1) \n"
            "         4     352x288      30.0000     288.00      288.00   (1,1,0) \n"
            "         5     352x288      30.0000     432.00               (1,1,1) \n");
}

TEST(SieveAnalysis, WithoutDependencyInformationEachLayerShowsItsOwnRate) {
  TwoLayerStream::Options options;
  options.layers = {
      {0, 0, 0, 11, 9, 15 * 256, 64, {}},  {0, 1, 0, 11, 9, 30 * 256, 32, {}},  {1, 0, 0, 22, 18, 15 * 256, 128, {}},
      {1, 0, 1, 22, 18, 15 * 256, 96, {}}, {1, 1, 0, 22, 18, 30 * 256, 64, {}}, {1, 1, 1, 22, 18, 30 * 256, 48, {}},
  };
  TwoLayerStream stream(options);
  SieveRun run = runSieve({writeStream("analysis_nodeps.264", stream.builder.bytes())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(tableOf(run.out).find("         1     176x144      30.0000      32.00       32.00   (0,1,0) \n"
                                  "         2     352x288      15.0000     128.00      128.00   (1,0,0) \n"
                                  "         3     352x288      15.0000      96.00               (1,0,1) \n"),
            std::string::npos)
      << run.out;
}

TEST(SieveAnalysis, BaseSlicesTakeTheLevelsOfTheirPrefixUnits) {
  TwoLayerStream::Options options;
  options.discardableTopTemporal = true;
  TwoLayerStream stream(options);
  AnalysedStream analysed(writeStream("analysis_prefix.264", stream.builder.bytes()));
  ASSERT_TRUE(analysed.ok()) << analysed.out();
  const sieve::LayerTable& table = analysed.table();
  // Level 1 of the base layer: two prefix units (5 bytes) and two slices (160 bytes), with start codes.
  EXPECT_EQ(table.bytes[0][1][0], 2u * (9 + 164));
  EXPECT_EQ(table.bytes[0][2][0], 0u);
  EXPECT_TRUE(analysed.engine().deadSubstreamFlag());
  // Pictures per temporal level, cumulative: two at level 0, four up to level 1.
  EXPECT_EQ(table.frames[0][0], 2u);
  EXPECT_EQ(table.frames[0][1], 4u);
  EXPECT_EQ(table.frames[1][1], 4u);
  EXPECT_EQ(analysed.engine().frameCount(0), 4u);
  EXPECT_EQ(analysed.engine().frameCount(1), 4u);
  EXPECT_EQ(table.widthOfD[1], 352u);
  EXPECT_EQ(table.topTemporalOfD[1], 1);
  // Parameter sets are marked used by the layers whose slices name them.
  EXPECT_TRUE(table.spsUsed[0][0]);
  EXPECT_FALSE(table.spsUsed[0][1]);
  EXPECT_TRUE(table.ppsUsed[1][1]);
}

}  // namespace
