/*
 * Runs the built LayerSieve binary through the shell to check its banner, its messages and the
 * exit status that a caller gets. Negative codes arrive as their low eight bits, for example -2 as
 * 254 and -5 as 251.
 */
#include <gtest/gtest.h>

#include "sieve_fixture.h"

namespace {

using namespace sievetest;

// The program's exit status as the shell sees it (the low eight bits of the code main returns).
int exitStatusOf(int code) { return code & 0xFF; }

// Joins stdout and stderr in one log, which each call overwrites, and hands the exit status back
// through the reference.
std::string runProgram(const std::string& arguments, int& status) {
  std::string log = h264test::tempPath("program_log.txt");
  status = h264test::runCommand(h264test::binPath("LayerSieve") + " " + arguments + " >" + log + " 2>&1");
  Bytes text = h264test::readFile(log);
  return std::string(text.begin(), text.end());
}

TEST(SieveProgram, BannerUsageAndExitCodes) {
  if (!h264test::fileExists(h264test::binPath("LayerSieve"))) GTEST_SKIP() << "LayerSieve is not built";
  int status = 0;
  std::string text = runProgram("", status);
  EXPECT_EQ(status, exitStatusOf(-2));
  // rfind with position 0 can match only at the start, so this checks the beginning of the text.
  EXPECT_EQ(text.rfind("KADRO 8.9 LayerSieve \n\n\nNo arguments specified\n\nUsage: ", 0), 0u) << text;

  TwoLayerStream stream;
  std::string input = writeStream("program_in.264", stream.builder.bytes());
  text = runProgram(input, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("\nContained Layers:\n====================\n\n"), std::string::npos) << text;

  // The stream's highest frame rate is 30 Hz, so a 60 Hz point is refused.
  text = runProgram(input + " " + h264test::tempPath("program_out.264") + " -e 352x288@60:100", status);
  EXPECT_EQ(status, exitStatusOf(-5));
  text = runProgram(h264test::tempPath("missing.264"), status);
  EXPECT_EQ(status, exitStatusOf(-4));
  text = runProgram(input + " " + h264test::tempPath("program_out.264") + " -b 1", status);
  EXPECT_EQ(status, 1);
}

}  // namespace
