#include <gtest/gtest.h>

#include "sieve_fixture.h"

namespace {

using namespace sievetest;

TEST(SieveAnalysis, PrintsTheContainedLayers) {
  TwoLayerStream stream;
  std::string input = writeStream("two_layers.264", stream.builder.bytes());
  SieveRun run = runSieve({input});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::printf("%s\n%s\n", run.out.c_str(), run.err.c_str());
}

}  // namespace
