// The program as a whole: exit codes, console lines, the end-of-stream unit, a new picture size
// at an IDR picture. The streams come from the stream synthesizer (I_PCM pictures known in
// advance, deblocking off).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace {

using h264test::ProgramRun;

ProgramRun run(const std::vector<std::string>& args, const std::string& yuv = {}) {
  return h264test::runProgram(args, yuv);
}

// The stream of a description and its expected pictures.
void synthesize(const std::string& name, const std::string& description, std::string& stream,
                std::vector<uint8_t>& expected) {
  ASSERT_EQ(h264test::runSynthesizer(name, description, stream, expected), 0) << name;
}

const char* const Banner = "KADRO 8.9 Decoder\n\n\n";

TEST(ProgramTest, ExitCodesOfTheSteps) {
  const std::string yuv = h264test::tempPath("exit.yuv");
  ProgramRun usage = run({"only-one-argument"});
  EXPECT_EQ(usage.exitCode, -2);
  EXPECT_EQ(usage.out, std::string(Banner) + "usage: PictureMill BitstreamFile YuvOutputFile [MaxPocDiff] [-ec <1..3>]\n\n");
  EXPECT_EQ(run({"in.264", yuv, "0"}).exitCode, -2);

  ProgramRun noInput = run({"/nonexistent/in.264", yuv});
  EXPECT_EQ(noInput.exitCode, -1);
  EXPECT_EQ(noInput.err, "failed to open input bitstream file /nonexistent/in.264: No such file or directory\n");
  // The input is opened before the output is created: it is the one named when both fail.
  ProgramRun neither = run({"/nonexistent/in.264", "/nonexistent/out.yuv"});
  EXPECT_EQ(neither.exitCode, -1);
  EXPECT_EQ(neither.err, noInput.err);

  const std::string empty = h264test::tempPath("empty.264");
  h264test::writeFile(empty, {});
  ProgramRun noOutput = run({empty, "/nonexistent/out.yuv"});
  EXPECT_EQ(noOutput.exitCode, -1);
  EXPECT_EQ(noOutput.err, "failed to open YUV output file /nonexistent/out.yuv\n");

  ProgramRun nothing = run({empty, yuv}, yuv);
  EXPECT_EQ(nothing.exitCode, 0) << nothing.err;
  EXPECT_EQ(nothing.out, std::string(Banner) + "\n 0 frames decoded\n");
  EXPECT_TRUE(nothing.yuv.empty());
}

// With concealment an empty stream decodes to nothing, as without.
TEST(ProgramTest, ConcealmentOfAnEmptyStream) {
  const std::string yuv = h264test::tempPath("concealment.yuv");
  const std::string empty = h264test::tempPath("concealment.264");
  h264test::writeFile(empty, {});
  for (const char* mode : {"1", "2", "3"}) {
    ProgramRun concealment = run({empty, yuv, "-ec", mode}, yuv);
    EXPECT_EQ(concealment.exitCode, 0) << concealment.err;
    EXPECT_EQ(concealment.out, std::string(Banner) + "\n 0 frames decoded\n");
    EXPECT_TRUE(concealment.err.empty()) << concealment.err;
  }
}

TEST(ProgramTest, OneLinePerSliceAndTheFrameCount) {
  std::string stream;
  std::vector<uint8_t> expected;
  synthesize("log_lines", "stream frames=2 idr_period=1 scalability_sei=0\nlayer d=0 width=32 height=32 data=pcm qp=30 slices=2\n",
             stream, expected);
  const std::string yuv = h264test::tempPath("log_lines.yuv");
  ProgramRun r = run({stream, yuv}, yuv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string slice = "  Frame    0 ( LId 0, TL X, QL 0, AVC-I, BId 1, AP 0, QP 30 )\n";
  EXPECT_EQ(r.out, std::string(Banner) + slice + slice + slice + slice + "\n 2 frames decoded\n");
  EXPECT_EQ(r.yuv, expected);
}

// An end-of-stream unit ends decoding after the access unit before it.
TEST(ProgramTest, EndOfStreamUnitEndsTheLoop) {
  std::string stream;
  std::vector<uint8_t> expected;
  synthesize("end_of_stream",
             "stream frames=4 idr_period=1 scalability_sei=0\nlayer d=0 width=32 height=16 data=pcm pattern=noise\n"
             "unit at=2 type=11\n",
             stream, expected);
  const std::string yuv = h264test::tempPath("end_of_stream.yuv");
  ProgramRun r = run({stream, yuv}, yuv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("end of stream\n\n 2 frames decoded\n"), std::string::npos) << r.out;
  const size_t frame = 32 * 16 * 3 / 2;
  ASSERT_EQ(expected.size(), 4 * frame);
  EXPECT_EQ(r.yuv, std::vector<uint8_t>(expected.begin(), expected.begin() + 2 * frame));
}

// A later IDR picture with a sequence parameter set of another size: the frames before it are
// output at their size, the following ones at theirs.
TEST(ProgramTest, NewPictureSizeAtAnIdrPicture) {
  std::string small, large;
  std::vector<uint8_t> smallFrames, largeFrames;
  synthesize("size_small", "stream frames=3 idr_period=1 scalability_sei=0\nlayer d=0 width=32 height=16 data=pcm pattern=noise\n",
             small, smallFrames);
  synthesize("size_large", "stream frames=2 idr_period=1 scalability_sei=0 seed=5\nlayer d=0 width=64 height=48 data=pcm pattern=noise\n",
             large, largeFrames);
  std::vector<uint8_t> both = h264test::readFile(small);
  std::vector<uint8_t> second = h264test::readFile(large);
  both.insert(both.end(), second.begin(), second.end());
  const std::string stream = h264test::tempPath("size_change.264");
  h264test::writeFile(stream, both);
  const std::string yuv = h264test::tempPath("size_change.yuv");
  ProgramRun r = run({stream, yuv}, yuv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<uint8_t> expected = smallFrames;
  expected.insert(expected.end(), largeFrames.begin(), largeFrames.end());
  EXPECT_EQ(r.yuv, expected);
  EXPECT_NE(r.out.find("\n 5 frames decoded\n"), std::string::npos);
}

}  // namespace

namespace {

// Where the POC of the next output picture jumps by more than MaxPocDiff, the previous frame is
// written again: access unit 2 carries no picture, so POC 2 is followed by POC 6.
TEST(ProgramTest, FrameRepetitionFillsPocGaps) {
  std::string stream;
  std::vector<uint8_t> expected;
  synthesize("repeat", "stream frames=4 scalability_sei=0\nlayer d=0 width=32 height=16 data=pcm pattern=noise pcm_mbs=1\n"
                       "picture n=2 skip=1\n",
             stream, expected);
  const size_t frame = 32 * 16 * 3 / 2;
  ASSERT_EQ(expected.size(), 3 * frame);
  auto frameOf = [&](size_t i) { return std::vector<uint8_t>(expected.begin() + i * frame, expected.begin() + (i + 1) * frame); };
  const std::string yuv = h264test::tempPath("repeat.yuv");

  ProgramRun two = run({stream, yuv, "2"}, yuv);
  ASSERT_EQ(two.exitCode, 0) << two.err;
  std::vector<uint8_t> want;
  for (size_t i : {0, 1, 1, 2}) {
    std::vector<uint8_t> f = frameOf(i);
    want.insert(want.end(), f.begin(), f.end());
  }
  EXPECT_EQ(two.yuv, want);
  EXPECT_NE(two.out.find(")\nREPEAT FRAME\n"), std::string::npos) << two.out;
  EXPECT_NE(two.out.find("\n 4 frames decoded\n"), std::string::npos) << two.out;

  ProgramRun plain = run({stream, yuv}, yuv);
  EXPECT_EQ(plain.yuv, expected);
  EXPECT_EQ(plain.out.find("REPEAT FRAME"), std::string::npos);
  ProgramRun one = run({stream, yuv, "1"}, yuv);
  EXPECT_NE(one.out.find("\n 7 frames decoded\n"), std::string::npos) << one.out;
}

}  // namespace
