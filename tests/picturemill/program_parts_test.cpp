/*
 * Checks three parts of the program by direct calls, with no stream decoded: reading the command
 * line into settings, counting the frames to repeat where the POC jumps, and writing planar YUV
 * files. The command line cases are a table run through one loop that compares status, console
 * text and settings. The repetition count is plain arithmetic on two POCs and a limit. The writer
 * test goes through create, write, repeat and destroy in that order and reads the file back only
 * after destroy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode_settings.h"
#include "decoder_app.h"
#include "test_support.h"
#include "yuv_writer.h"

namespace h264 {
namespace {

// One command line and what parsing it should give. The settings are compared only when parsing
// succeeds, so refused cases carry zeros there.
struct CommandLineCase {
  std::vector<const char*> args;  // after the program name
  Status status;
  // 1000 is expected where the command line gives no number.
  int32_t maxPocDiff;
  uint32_t concealment;
  // Whether the usage text is expected on standard output; without it parsing must print nothing.
  bool usage;
  bool standardStreams = false;  // -std
  std::string md5 = "";          // -md5 FILE
};

TEST(CommandLineTest, AcceptedFormsAndRefusals) {
  // The rows fix the order of the words. MaxPocDiff must be at least 1 and precede -ec, and words
  // after it may be ignored ("7 x" gives 7). -ec 0 is accepted alone but refused after a
  // MaxPocDiff. -std and -md5 come last, each at most once, and option names match in either case.
  const CommandLineCase cases[] = {
      {{"in.264", "out.yuv"}, Ok, 1000, 0, false},
      {{"in.264", "out.yuv", "4"}, Ok, 4, 0, false},
      {{"in.264", "out.yuv", "-ec"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-EC", "2"}, Ok, 1000, 2, false},
      {{"in.264", "out.yuv", "-ec", "0"}, Ok, 1000, 0, false},
      {{"in.264", "out.yuv", "-ec", "4"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-ec", "-1"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "7", "x"}, Ok, 7, 0, false},
      {{"in.264", "out.yuv", "7", "-ec"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "4", "-ec", "2"}, Ok, 4, 2, false},
      {{"in.264", "out.yuv", "2", "-ec", "0"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-ec", "2", "x"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "3", "x", "y"}, Ok, 3, 0, false},
      {{"in.264", "out.yuv", "0"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "many"}, Failed, 0, 0, true},
      {{"in.264"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "1", "2", "3", "4"}, Failed, 0, 0, true},
      // The options after the command line's own words.
      {{"in.264", "out.yuv", "-std"}, Ok, 1000, 0, false, true},
      {{"in.264", "out.yuv", "-STD"}, Ok, 1000, 0, false, true},
      {{"in.264", "out.yuv", "-md5", "out.md5"}, Ok, 1000, 0, false, false, "out.md5"},
      {{"in.264", "out.yuv", "4", "-ec", "2", "-md5", "-", "-std"}, Ok, 4, 2, false, true, "-"},
      {{"in.264", "out.yuv", "-ec", "0", "-std"}, Ok, 1000, 0, false, true},
      {{"in.264", "out.yuv", "3", "x", "y", "-std"}, Ok, 3, 0, false, true},
      {{"in.264", "out.yuv", "-std", "-std"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-md5"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-md5", ""}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-md5", "a", "-md5", "b"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-std", "4"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-std", "-ec", "1"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-md5", "a", "x"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "-ec", "-std"}, Failed, 0, 0, true},
      {{"in.264", "out.yuv", "1", "2", "3", "4", "-std"}, Failed, 0, 0, true},
  };
  for (const CommandLineCase& c : cases) {
    // The parser gets the program name as its first argument, as main does, so the row with only
    // "in.264" has a count of 2.
    std::vector<const char*> argv{"PictureMill"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string words;
    for (const char* a : c.args) words += std::string(a) + " ";
    DecodeSettings settings;
    testing::internal::CaptureStdout();
    Status status = parseCommandLine(static_cast<int>(argv.size()), argv.data(), settings);
    // The capture ends before the first check, because googletest prints its failures to standard
    // output as well.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << words;
    EXPECT_EQ(out.empty(), !c.usage) << words;
    if (c.usage) {
      EXPECT_EQ(out, "usage: PictureMill BitstreamFile YuvOutputFile [MaxPocDiff] [-ec <1..3>]\n\n");
    }
    if (status == Ok) {
      EXPECT_EQ(settings.maxPocDiff, c.maxPocDiff) << words;
      EXPECT_EQ(settings.concealmentMode, c.concealment) << words;
      EXPECT_EQ(settings.bitstreamFileName, "in.264");
      EXPECT_EQ(settings.yuvFileName, "out.yuv");
      EXPECT_EQ(settings.standardStreams, c.standardStreams) << words;
      EXPECT_EQ(settings.md5FileName, c.md5) << words;
    }
  }
}

TEST(FrameRepetitionTest, RepeatsWhereThePocJumps) {
  // MaxPocDiff 2, output POCs 0, 2, 8: POC 2 is written twice more before POC 8.
  EXPECT_EQ(framesToRepeat(0, 2, 2), 0u);
  // A step of 6 is three steps of 2. The new picture takes the last one, so two repeats stand in
  // for POC 4 and 6.
  EXPECT_EQ(framesToRepeat(2, 8, 2), 2u);
  EXPECT_EQ(framesToRepeat(0, 2, 1000), 0u);
  // POC 1 to 5 are filled: 6 / 1 - 1 = 5.
  EXPECT_EQ(framesToRepeat(0, 6, 1), 5u);
  EXPECT_EQ(framesToRepeat(40, 0, 2), 0u);          // a new IDR period starts at 0
  // The step is too large to be a gap, so the result is 0 and not some upper limit.
  EXPECT_EQ(framesToRepeat(0, 1 << 20, 1), 0u);     // beyond any conforming POC step
}

TEST(YuvWriterTest, WritesPlanesAndRepeats) {
  const std::string path = h264test::tempPath("writer.yuv");
  std::unique_ptr<YuvWriter> writer;
  ASSERT_EQ(YuvWriter::create(writer, path), Ok);
  // A 4x2 frame inside planes with a stride of 6: luma rows then the two 2x1 chroma rows.
  std::vector<uint8_t> y = {1, 2, 3, 4, 90, 91, 5, 6, 7, 8, 92, 93};
  // The chroma stride is half the luma stride, 3 bytes for a row of 2. The values from 90 up are
  // padding and must not reach the file.
  std::vector<uint8_t> u = {10, 11, 94};
  std::vector<uint8_t> v = {20, 21, 95};
  // The height, 2, comes before the width, 4; the last argument is the luma stride.
  ASSERT_EQ(writer->writeFrame(y.data(), u.data(), v.data(), 2, 4, 6), Ok);
  ASSERT_EQ(writer->repeatLastFrame(), Ok);
  // The file is read only after the writer is destroyed, so that everything written is in it.
  ASSERT_EQ(YuvWriter::destroy(writer), Ok);
  std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21};
  std::vector<uint8_t> expected = frame;
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(h264test::readFile(path), expected);

  testing::internal::CaptureStderr();
  // The writer pointer is used again here, which works because destroy has finished with the first
  // one.
  EXPECT_EQ(YuvWriter::create(writer, "/nonexistent-folder/out.yuv"), Failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to open YUV output file /nonexistent-folder/out.yuv\n");
  EXPECT_EQ(YuvWriter::create(writer, ""), Failed);
}

}  // namespace
}  // namespace h264
