// Streams that do not begin where decoding can: cut inside a NAL unit, beginning with a non-IDR
// picture, holding no start code or no H.264 NAL unit. Decoding begins at the first IDR picture
// (or recovery point) with one notice; what cannot be decoded at all is refused before the output
// file is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using h264test::ProgramRun;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Offsets of the 0x00 0x00 0x01 in front of each NAL unit.
std::vector<size_t> prefixOffsets(const Bytes& stream) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i + 3 < stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) offsets.push_back(i);
  return offsets;
}

uint32_t typeAt(const Bytes& stream, size_t prefix) { return stream[prefix + 3] & 0x1F; }

std::string writeStream(const std::string& name, const Bytes& bytes) {
  const std::string path = h264test::tempPath(name);
  h264test::writeFile(path, bytes);
  return path;
}

std::string skipNotice(uint32_t units, const char* what, size_t offset) {
  return "skipped " + std::to_string(units) + " NAL unit" + (units == 1 ? "" : "s") + " before the first " + what +
         " (byte offset " + std::to_string(offset) + ")";
}

// Eight I_PCM / P_Skip pictures in two IDR periods of four, the parameter sets before each IDR
// picture: units SPS PPS IDR P P P SPS PPS IDR P P P.
struct TwoPeriods {
  std::string path;
  Bytes stream;
  Bytes expected;
  std::vector<size_t> prefixes;
  size_t frameBytes = 48 * 32 * 3 / 2;

  TwoPeriods() {
    EXPECT_TRUE(h264test::synthesize(
        "two_periods",
        "stream frames=8 idr_period=4 repeat_parameter_sets=1 scalability_sei=0\n"
        "layer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=0\n",
        path, expected));
    stream = h264test::readFile(path);
    prefixes = prefixOffsets(stream);
  }
  Bytes from(size_t offset) const { return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(offset), stream.end()); }
  Bytes framesFrom(size_t frame) const {
    return Bytes(expected.begin() + static_cast<std::ptrdiff_t>(frame * frameBytes), expected.end());
  }
};

// The stream begins with P pictures, or inside a unit: the pictures from the second IDR picture on
// are decoded, as ffmpeg does, after one notice that counts the units passed over.
TEST(StreamStartTest, DecodingBeginsAtTheFirstIdrPicture) {
  TwoPeriods s;
  ASSERT_EQ(s.prefixes.size(), 12u);
  ASSERT_EQ(typeAt(s.stream, s.prefixes[3]), 1u);
  ASSERT_EQ(typeAt(s.stream, s.prefixes[8]), 5u);
  const size_t firstP = s.prefixes[3] - 1;  // the four-byte start code of the first P slice
  struct Case {
    const char* name;
    size_t cut;
    uint32_t skipped;  // the P slices, and the cut unit
  } cases[] = {
      {"p_first", firstP, 3},
      {"inside_idr_slice", s.prefixes[2] + 40, 4},
  };
  for (const Case& c : cases) {
    const std::string input = writeStream(std::string("start_") + c.name + ".264", s.from(c.cut));
    const std::string yuv = h264test::tempPath(std::string("start_") + c.name + ".yuv");
    ProgramRun run = h264test::runProgram({input, yuv}, yuv);
    ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.yuv, s.framesFrom(4)) << c.name;
    EXPECT_EQ(run.err, skipNotice(c.skipped, "IDR picture", s.prefixes[8] - c.cut) +
                           "\nframe size 48x32 (planar YUV 4:2:0, 8 bit)\n")
        << c.name;
    EXPECT_NE(run.out.find("\n 4 frames decoded\n"), std::string::npos) << c.name << run.out;
  }
}

// A stream cut inside a unit that begins with an IDR picture loses only the cut unit.
TEST(StreamStartTest, CutUnitBeforeAnIdrPicture) {
  TwoPeriods s;
  const size_t cut = s.prefixes[5] + 30;  // inside the last P slice of the first period
  const std::string input = writeStream("start_cut_before_idr.264", s.from(cut));
  const std::string yuv = h264test::tempPath("start_cut_before_idr.yuv");
  ProgramRun run = h264test::runProgram({input, yuv}, yuv);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.yuv, s.framesFrom(4));
  EXPECT_EQ(run.err, skipNotice(1, "IDR picture", s.prefixes[8] - cut) + "\nframe size 48x32 (planar YUV 4:2:0, 8 bit)\n");
}

// Without any IDR picture or recovery point after the cut, the stream is refused with the one
// failure line, and an existing output file keeps its bytes.
TEST(StreamStartTest, NoPictureToBeginAtIsRefused) {
  TwoPeriods s;
  auto piece = [&](size_t begin, size_t end) {
    return Bytes(s.stream.begin() + static_cast<std::ptrdiff_t>(begin), s.stream.begin() + static_cast<std::ptrdiff_t>(end));
  };
  const Bytes parameterSets = piece(0, s.prefixes[2] - 1);
  const Bytes pSlices = piece(s.prefixes[3] - 1, s.prefixes[6] - 1);
  Bytes withSets = parameterSets;
  withSets.insert(withSets.end(), pSlices.begin(), pSlices.end());
  struct Case {
    const char* name;
    Bytes bytes;
    std::string line;
  } cases[] = {
      {"sets_and_p", withSets,
       "decoding failed at NAL unit 5 (byte offset " + std::to_string(withSets.size()) +
           ", nal_unit_type 0): NotAvailable: the stream begins with a non-IDR picture and holds no IDR picture and "
           "no recovery point to begin at"},
      {"p_only", pSlices,
       "decoding failed at NAL unit 3 (byte offset " + std::to_string(pSlices.size()) +
           ", nal_unit_type 0): NotAvailable: the stream begins with a non-IDR picture and holds no sequence "
           "parameter set, IDR picture or recovery point to begin at"},
  };
  for (const Case& c : cases) {
    const std::string yuv = h264test::tempPath(std::string("start_") + c.name + ".yuv");
    h264test::writeFile(yuv, {'k', 'e', 'e', 'p'});
    ProgramRun run = h264test::runProgram({writeStream(std::string("start_") + c.name + ".264", c.bytes), yuv});
    EXPECT_EQ(run.exitCode, -5) << c.name;
    EXPECT_EQ(run.err, c.line + "\n") << c.name;
    EXPECT_EQ(h264test::readFile(yuv), (Bytes{'k', 'e', 'e', 'p'})) << c.name;
    std::remove(yuv.c_str());
  }
}

// Bytes that are no byte stream at all, or whose first unit cannot be one of H.264: one line that
// says so with the offset, and no output file.
TEST(StreamStartTest, InputThatIsNotH264IsRefused) {
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
  Bytes noise(4000);
  uint32_t state = 12345;
  for (uint8_t& byte : noise) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>((state >> 16) | 0x01);  // never a zero byte, so never a start code
  }
  Bytes mpeg2 = {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x15, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xB5, 0x14, 0x8A};
  struct Case {
    const char* name;
    Bytes bytes;
    std::string line;
  } cases[] = {
      {"png", png,
       "decoding failed at NAL unit 0 (byte offset 0, nal_unit_type 0): Failed: not an H.264 byte stream: no start "
       "code from byte offset 0 to its end"},
      {"noise", noise,
       "decoding failed at NAL unit 0 (byte offset 0, nal_unit_type 0): Failed: not an H.264 byte stream: no start "
       "code from byte offset 0 to its end"},
      {"mpeg2", mpeg2,
       "decoding failed at NAL unit 0 (byte offset 1, nal_unit_type 19): Failed: not an H.264 byte stream: its first "
       "NAL unit has forbidden_zero_bit set"},
  };
  for (const Case& c : cases) {
    const std::string yuv = h264test::tempPath(std::string("not_h264_") + c.name + ".yuv");
    std::remove(yuv.c_str());
    ProgramRun run = h264test::runProgram({writeStream(std::string("not_h264_") + c.name, c.bytes), yuv});
    EXPECT_EQ(run.exitCode, -5) << c.name;
    EXPECT_EQ(run.err, c.line + "\n") << c.name;
    EXPECT_FALSE(h264test::fileExists(yuv)) << c.name;
  }
}

// The size of the frames is announced once before the first frame and again where a new sequence
// changes it, with the number of the first frame of the new size.
TEST(StreamStartTest, FrameSizeIsAnnouncedOnStderr) {
  std::string small, large;
  Bytes smallFrames, largeFrames;
  ASSERT_TRUE(h264test::synthesize(
      "notice_small", "stream frames=3 idr_period=1 scalability_sei=0\nlayer d=0 width=32 height=16 data=pcm\n", small,
      smallFrames));
  ASSERT_TRUE(h264test::synthesize(
      "notice_large", "stream frames=2 idr_period=1 scalability_sei=0\nlayer d=0 width=64 height=48 data=pcm\n", large,
      largeFrames));
  Bytes both = h264test::readFile(small);
  const Bytes second = h264test::readFile(large);
  both.insert(both.end(), second.begin(), second.end());
  const std::string yuv = h264test::tempPath("notice.yuv");
  ProgramRun run = h264test::runProgram({writeStream("notice.264", both), yuv}, yuv);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err,
            "frame size 32x16 (planar YUV 4:2:0, 8 bit)\n"
            "frame size 64x48 (planar YUV 4:2:0, 8 bit) from frame 3 on\n");
}

// x264's open GOPs put a recovery point SEI message (payloadType 6) before each non-IDR I
// picture. Cut inside a P slice of the first GOP, the stream is decoded from the recovery point:
// ffmpeg's pictures of the same cut stream close the output.
TEST(StreamStartTest, DecodingBeginsAtARecoveryPoint) {
  if (!h264test::haveCommand("ffmpeg") || !h264test::haveCommand("x264"))
    GTEST_SKIP() << "ffmpeg and x264 are needed to make and check an open-GOP stream";
  const std::string source = h264test::tempPath("recovery_source.yuv");
  const std::string encoded = h264test::tempPath("recovery_x264.264");
  const std::string stripped = h264test::tempPath("recovery_stripped.264");
  ASSERT_EQ(h264test::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 12 "
                                 "-pix_fmt yuv420p -f rawvideo '" + source + "'"),
            0);
  ASSERT_EQ(h264test::runCommand("x264 --quiet --input-res 64x48 --fps 25 --keyint 4 --min-keyint 4 --open-gop "
                                 "--bframes 1 --b-adapt 0 --no-scenecut --no-cabac -o '" + encoded + "' '" + source +
                                 "' 2>/dev/null"),
            0);
  ASSERT_EQ(h264test::runCommand(h264test::binPath("strip_vui") + " '" + encoded + "' '" + stripped + "' >/dev/null"), 0);
  const Bytes stream = h264test::readFile(stripped);
  const std::vector<size_t> prefixes = prefixOffsets(stream);
  // The first P slice after the IDR slice, and a recovery point after it.
  size_t firstP = 0;
  bool recoveryAfter = false;
  for (size_t p : prefixes) {
    if (firstP == 0 && typeAt(stream, p) == 1 && (stream[p + 3] >> 5) != 0) firstP = p;
    if (firstP != 0 && typeAt(stream, p) == 6 && stream[p + 4] == 6) recoveryAfter = true;
  }
  if (firstP == 0 || !recoveryAfter) GTEST_SKIP() << "this x264 wrote no recovery point after a P slice";

  const std::string input = writeStream("recovery_cut.264", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(firstP + 8), stream.end()));
  const std::string reference = h264test::tempPath("recovery_ffmpeg.yuv");
  ASSERT_EQ(h264test::runCommand("ffmpeg -v quiet -y -i '" + input + "' -fps_mode passthrough -pix_fmt yuv420p -f rawvideo '" +
                                 reference + "'"),
            0);
  const Bytes theirs = h264test::readFile(reference);
  const std::string yuv = h264test::tempPath("recovery_ours.yuv");
  ProgramRun run = h264test::runProgram({input, yuv}, yuv);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = linesOf(run.err);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("skipped ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" before the first picture with a recovery point (byte offset "), std::string::npos) << lines[0];
  const size_t frame = 64 * 48 * 3 / 2;
  ASSERT_FALSE(theirs.empty());
  ASSERT_GE(run.yuv.size(), theirs.size());
  // The picture buffer fills the frame_num gap in front of the recovery point with one picture of
  // its own; from the recovery point on the pictures are ffmpeg's.
  EXPECT_LE(run.yuv.size(), theirs.size() + frame);
  EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), run.yuv.end() - static_cast<std::ptrdiff_t>(theirs.size())));
}

}  // namespace
