// The files of a run: the output never overwrites the input, a start that fails leaves an existing
// output file as it was, output files are not executable, a write error is named as one; and the
// command line's help and refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using h264test::ProgramRun;

const char* const Banner = "KADRO 8.9 Decoder\n\n\n";
const char* const Usage = "usage: PictureMill BitstreamFile YuvOutputFile [MaxPocDiff] [-ec <1..3>]\n\n";
const Bytes Kept = {'k', 'e', 'e', 'p'};

// Two I_PCM pictures of 48x32.
std::string smallStream(const std::string& name) {
  std::string stream;
  Bytes expected;
  EXPECT_TRUE(h264test::synthesize(name, "stream frames=2 scalability_sei=0\nlayer d=0 width=48 height=32 data=pcm\n",
                                   stream, expected));
  return stream;
}

TEST(FileSafetyTest, OutputNamingTheInputIsRefused) {
  const std::string input = smallStream("same_file");
  const Bytes original = h264test::readFile(input);
  const std::string hardLink = h264test::tempPath("same_file_hard.264");
  const std::string softLink = h264test::tempPath("same_file_soft.264");
  std::remove(hardLink.c_str());
  std::remove(softLink.c_str());
  ASSERT_EQ(::link(input.c_str(), hardLink.c_str()), 0);
  ASSERT_EQ(::symlink(input.c_str(), softLink.c_str()), 0);
  const std::string slash = input.substr(0, input.rfind('/')) + "/./" + input.substr(input.rfind('/') + 1);
  for (const std::string& output : {input, slash, hardLink, softLink}) {
    ProgramRun run = h264test::runProgram({input, output});
    EXPECT_EQ(run.exitCode, -1) << output;
    EXPECT_EQ(run.err, "failed to open YUV output file " + output + ": it is the input bitstream file\n");
    EXPECT_EQ(h264test::readFile(input), original) << output;
  }
}

// A missing or unreadable input is named with the reason before the output file is touched.
TEST(FileSafetyTest, FailingStartKeepsTheOutputFile) {
  const std::string yuv = h264test::tempPath("kept.yuv");
  const std::string missing = h264test::tempPath("no_such_input.264");
  const std::string folder = h264test::tempPath("");
  struct Case {
    std::string input;
    std::string reason;
  } cases[] = {{missing, "No such file or directory"}, {folder, "Is a directory"}};
  for (const Case& c : cases) {
    h264test::writeFile(yuv, Kept);
    ProgramRun run = h264test::runProgram({c.input, yuv});
    EXPECT_EQ(run.exitCode, -1) << c.input;
    EXPECT_EQ(run.err, "failed to open input bitstream file " + c.input + ": " + c.reason + "\n");
    EXPECT_EQ(h264test::readFile(yuv), Kept) << c.input;
  }
  std::remove(yuv.c_str());
}

TEST(FileSafetyTest, OutputFileIsNotExecutable) {
  const std::string input = smallStream("file_mode");
  const std::string yuv = h264test::tempPath("file_mode.yuv");
  std::remove(yuv.c_str());
  const mode_t previous = ::umask(022);
  ProgramRun run = h264test::runProgram({input, yuv});
  ::umask(previous);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat info {};
  ASSERT_EQ(::stat(yuv.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  std::remove(yuv.c_str());
}

// A full disk is a write error with the system's reason, not a decoding failure; the exit code is
// that of the failed decode loop.
TEST(FileSafetyTest, WriteErrorIsNamedAsSuch) {
  if (!h264test::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  ProgramRun run = h264test::runProgram({smallStream("full_disk"), "/dev/full"});
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_EQ(run.err,
            "frame size 48x32 (planar YUV 4:2:0, 8 bit)\n"
            "cannot write YUV output file /dev/full: No space left on device\n");
}

// MaxPocDiff must be a positive number, whole: anything else is refused with the usage text.
// -h and --help print it and succeed.
TEST(FileSafetyTest, UsageForRefusedMaxPocDiffAndForHelp) {
  const std::string input = smallStream("usage");
  const std::string yuv = h264test::tempPath("usage.yuv");
  for (const char* step : {"-5", "abc", "5x", "0", "", "99999999999"}) {
    ProgramRun run = h264test::runProgram({input, yuv, step});
    EXPECT_EQ(run.exitCode, -2) << step;
    EXPECT_EQ(run.out, std::string(Banner) + Usage) << step;
  }
  for (const char* help : {"-h", "--help"}) {
    ProgramRun run = h264test::runProgram({help});
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_EQ(run.out, std::string(Banner) + Usage) << help;
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
  if (h264test::fileExists(h264test::binPath("PictureMill"))) {
    EXPECT_EQ(h264test::runCommand(h264test::binPath("PictureMill") + " --help >/dev/null 2>&1"), 0);
  }
}

}  // namespace
