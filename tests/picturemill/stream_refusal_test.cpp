// What this decoder does not decode is refused with one line that says why, never decoded
// wrongly in silence.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "picturemill.h"
#include "test_support.h"

namespace {

struct RunResult {
  int exitCode = 0;
  std::string err;
};

RunResult runDecoder(const std::string& input) {
  const std::string output = h264test::tempPath("refused.yuv");
  const char* argv[] = {"PictureMill", input.c_str(), output.c_str()};
  RunResult r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.exitCode = h264::runPictureMill(3, argv);
  r.err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  std::remove(output.c_str());
  return r;
}

// Sequence parameter sets with VUI or frame cropping: the line says so and names strip_vui.
TEST(StreamRefusalTest, VuiAndCroppingAreNamed) {
  const std::string vuiStream = h264test::sharedPath("avc-conformance/CVSE2_Sony_B.264");
  const std::string croppedStream = h264test::sharedPath("avc-conformance/CVFC1_Sony_C.264");
  if (!h264test::fileExists(vuiStream) || !h264test::fileExists(croppedStream))
    GTEST_SKIP() << "the shared conformance streams (../shared/avc-conformance) are absent";
  RunResult vui = runDecoder(vuiStream);
  EXPECT_EQ(vui.exitCode, -5);
  EXPECT_NE(vui.err.find("nal_unit_type 7"), std::string::npos) << vui.err;
  EXPECT_NE(vui.err.find("VUI"), std::string::npos) << vui.err;
  EXPECT_NE(vui.err.find("strip_vui"), std::string::npos) << vui.err;
  RunResult cropped = runDecoder(croppedStream);
  EXPECT_EQ(cropped.exitCode, -5);
  EXPECT_NE(cropped.err.find("frame cropping"), std::string::npos) << cropped.err;
  EXPECT_NE(cropped.err.find("strip_vui"), std::string::npos) << cropped.err;
}

// A stream that ends inside a slice fails with the failure line; the pictures decoded before it
// are in the output file.
TEST(StreamRefusalTest, TruncatedStreamKeepsEarlierPictures) {
  const std::string text = h264test::tempPath("truncated.txt");
  const std::string stream = h264test::tempPath("truncated_whole.264");
  const std::string expectedPath = h264test::tempPath("truncated.expected.yuv");
  const std::string description =
      "stream frames=4 idr_period=1 scalability_sei=0\nlayer d=0 width=48 height=32 data=pcm pattern=noise\n";
  h264test::writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
  ASSERT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q -y " + expectedPath + " " + text + " " +
                                 stream),
            0);
  std::vector<uint8_t> bytes = h264test::readFile(stream);
  std::vector<uint8_t> expected = h264test::readFile(expectedPath);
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

  const std::string output = h264test::tempPath("truncated.yuv");
  const char* argv[] = {"PictureMill", truncated.c_str(), output.c_str()};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int exitCode = h264::runPictureMill(3, argv);
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(exitCode, -5);
  EXPECT_NE(err.find("decoding failed at NAL unit 4 "), std::string::npos) << err;
  EXPECT_NE(err.find("nal_unit_type 5"), std::string::npos) << err;
  EXPECT_EQ(h264test::readFile(output),
            std::vector<uint8_t>(expected.begin(), expected.begin() + 2 * static_cast<std::ptrdiff_t>(frameSize)));
}

}  // namespace
