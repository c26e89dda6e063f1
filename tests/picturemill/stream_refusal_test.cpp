// What this decoder does not decode is refused with one line that says why, never decoded
// wrongly in silence.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/nal_unit.h"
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

// A sequence of field pictures (frame_mbs_only_flag 0, field_pic_flag 1): an IDR top field
// of one I_PCM row.
std::vector<uint8_t> fieldPictureStream() {
  std::vector<uint8_t> stream;
  auto append = [&stream](uint32_t nalRefIdc, uint32_t type, h264::BitWriteBuffer& rbsp) {
    rbsp.writeTrailingBits();
    h264::NalUnitHeader header;
    header.nal_ref_idc = nalRefIdc;
    header.nal_unit_type = type;
    const std::vector<uint8_t> unit = h264::makeNalUnit(header, rbsp.bytes());
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), unit.begin(), unit.end());
  };
  h264::BitWriteBuffer sps;
  sps.writeCode(77, 8);  // Main
  sps.writeCode(0, 8);
  sps.writeCode(30, 8);
  sps.writeUe(0);        // seq_parameter_set_id
  sps.writeUe(0);        // log2_max_frame_num_minus4
  sps.writeUe(2);        // pic_order_cnt_type
  sps.writeUe(1);        // num_ref_frames
  sps.writeFlag(false);  // gaps_in_frame_num_value_allowed_flag
  sps.writeUe(1);        // pic_width_in_mbs_minus1
  sps.writeUe(0);        // pic_height_in_map_units_minus1: one pair of rows
  sps.writeFlag(false);  // frame_mbs_only_flag
  sps.writeFlag(false);  // mb_adaptive_frame_field_flag
  sps.writeFlag(true);   // direct_8x8_inference_flag
  sps.writeFlag(false);  // frame_cropping_flag
  sps.writeFlag(false);  // vui_parameters_present_flag
  append(3, 7, sps);
  h264::BitWriteBuffer pps;
  pps.writeUe(0);
  pps.writeUe(0);
  pps.writeFlag(false);  // entropy_coding_mode_flag
  pps.writeFlag(false);  // bottom_field_pic_order_in_frame_present_flag
  pps.writeUe(0);        // num_slice_groups_minus1
  pps.writeUe(0);
  pps.writeUe(0);
  pps.writeFlag(false);
  pps.writeCode(0, 2);
  pps.writeSe(0);
  pps.writeSe(0);
  pps.writeSe(0);
  pps.writeFlag(false);  // deblocking_filter_control_present_flag
  pps.writeFlag(false);
  pps.writeFlag(false);
  append(3, 8, pps);
  h264::BitWriteBuffer slice;
  slice.writeUe(0);      // first_mb_in_slice
  slice.writeUe(7);      // I
  slice.writeUe(0);      // pic_parameter_set_id
  slice.writeCode(0, 4); // frame_num
  slice.writeFlag(true); // field_pic_flag
  slice.writeFlag(false);
  slice.writeUe(0);      // idr_pic_id
  slice.writeFlag(false);
  slice.writeFlag(false);
  slice.writeSe(0);      // slice_qp_delta
  for (int mb = 0; mb < 2; ++mb) {
    slice.writeUe(25);   // I_PCM
    slice.writeAlignmentZeros();
    const std::vector<uint8_t> samples(384, 128);
    slice.writeBytes(samples.data(), 384);
  }
  append(3, 5, slice);
  return stream;
}

// Field pictures (interlaced decoding without MBAFF) are refused by name.
TEST(StreamRefusalTest, FieldPicturesAreRefusedByName) {
  const std::string path = h264test::tempPath("field_pictures.264");
  h264test::writeFile(path, fieldPictureStream());
  RunResult run = runDecoder(path);
  std::remove(path.c_str());
  EXPECT_EQ(run.exitCode, -5);
  EXPECT_NE(run.err.find("decoding failed at NAL unit"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("field pictures"), std::string::npos) << run.err;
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
