// What this decoder does not decode is refused with one line that says why, never decoded
// wrongly in silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace {

using h264test::ProgramRun;

ProgramRun runDecoder(const std::string& input) { return h264test::decodeStream(input, "refused.yuv"); }

// Sequence parameter sets with VUI or frame cropping: the line says so and names strip_vui.
TEST(StreamRefusalTest, VuiAndCroppingAreNamed) {
  const std::string vuiStream = h264test::sharedPath("avc-conformance/CVSE2_Sony_B.264");
  const std::string croppedStream = h264test::sharedPath("avc-conformance/CVFC1_Sony_C.264");
  if (!h264test::fileExists(vuiStream) || !h264test::fileExists(croppedStream))
    H264_SKIP_WITHOUT_SHARED_DATA("the shared conformance streams (../shared/avc-conformance) are absent");
  ProgramRun vui = runDecoder(vuiStream);
  EXPECT_EQ(vui.exitCode, -5);
  EXPECT_NE(vui.err.find("nal_unit_type 7"), std::string::npos) << vui.err;
  EXPECT_NE(vui.err.find("VUI"), std::string::npos) << vui.err;
  EXPECT_NE(vui.err.find("strip_vui"), std::string::npos) << vui.err;
  ProgramRun cropped = runDecoder(croppedStream);
  EXPECT_EQ(cropped.exitCode, -5);
  EXPECT_NE(cropped.err.find("frame cropping"), std::string::npos) << cropped.err;
  EXPECT_NE(cropped.err.find("strip_vui"), std::string::npos) << cropped.err;
}

// A stream that ends inside a slice fails with the failure line; the pictures decoded before it
// are in the output file.
TEST(StreamRefusalTest, TruncatedStreamKeepsEarlierPictures) {
  const std::string description =
      "stream frames=4 idr_period=1 scalability_sei=0\nlayer d=0 width=48 height=32 data=pcm pattern=noise\n";
  std::string stream;
  std::vector<uint8_t> expected;
  ASSERT_EQ(h264test::runSynthesizer("truncated_whole", description, stream, expected), 0);
  std::vector<uint8_t> bytes = h264test::readFile(stream);
  const size_t frameSize = 48 * 32 * 3 / 2;
  ASSERT_EQ(expected.size(), 4 * frameSize);
  // The third IDR slice (nal_unit_type 5 after a start code), cut in its samples.
  size_t slices = 0, cut = 0;
  for (size_t i = 0; i + 4 < bytes.size() && cut == 0; ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 5 && ++slices == 3)
      cut = i + 3 + 600;
  ASSERT_NE(cut, 0u);
  const std::string truncated = h264test::tempPath("truncated.264");
  h264test::writeFile(truncated, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));

  ProgramRun run = h264test::decodeStream(truncated, "truncated.yuv");
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_NE(run.err.find("decoding failed at NAL unit 4 "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nal_unit_type 5"), std::string::npos) << run.err;
  EXPECT_EQ(run.yuv,
            std::vector<uint8_t>(expected.begin(), expected.begin() + 2 * static_cast<std::ptrdiff_t>(frameSize)));
}

}  // namespace
