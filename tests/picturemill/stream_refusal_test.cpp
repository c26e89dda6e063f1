// What this decoder does not decode is refused with one line that says why, never decoded
// wrongly in silence.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "nal_unit_files.h"
#include "program_run.h"
#include "syntax/sequence_parameter_set.h"
#include "test_support.h"

namespace {

using h264test::ProgramRun;

ProgramRun runDecoder(const std::string& input) { return h264test::decodeStream(input, "refused.yuv"); }

// Without -std, streams as x264 writes them are refused with the one line, which names the
// option (and strip_vui for the VUI); with it they decode. Under -std, a crop window that leaves
// no picture and a malformed VUI are refused with the element named.
TEST(StreamRefusalTest, StandardStreamsNeedTheOption) {
  struct Case {
    const char* stream;
    const char* cause;
  } cases[] = {
      {"corpus/std_vui_cabac_176x144.264",
       "the sequence parameter set carries VUI parameters, which are decoded only in the standard-streams mode "
       "(PictureMill -std), or removed by strip_vui"},
      {"corpus/std_crop_100x58.264",
       "the sequence parameter set uses frame cropping, which is decoded only in the standard-streams mode "
       "(PictureMill -std; strip_vui removes VUI only, not cropping)"},
  };
  for (const Case& c : cases) {
    const std::string stream = h264test::testDataPath(c.stream);
    ProgramRun refused = runDecoder(stream);
    EXPECT_EQ(refused.exitCode, -5) << c.stream;
    EXPECT_EQ(
        refused.err,
        std::string("decoding failed at NAL unit 0 (byte offset 0, nal_unit_type 7): InvalidSyntax: ") + c.cause + "\n")
        << c.stream;
    ProgramRun decoded = h264test::decodeStream(stream, "standard.yuv", {"-std"});
    EXPECT_EQ(decoded.exitCode, 0) << c.stream << decoded.err;
    EXPECT_FALSE(decoded.yuv.empty()) << c.stream;
  }
}

// A sequence parameter set of plain Baseline syntax coded again by hand from its fields, with the
// frame cropping and VUI bits that tail writes (the library's writer refuses malformed ones).
std::vector<uint8_t> spsUnitWith(const h264::SequenceParameterSet& s,
                                 const std::function<void(h264::BitWriteBuffer&)>& tail) {
  h264::BitWriteBuffer b;
  b.writeCode(s.profile_idc, 8);
  b.writeCode(0, 8);
  b.writeCode(s.level_idc, 8);
  b.writeUe(s.seq_parameter_set_id);
  b.writeUe(s.log2MaxFrameNum - 4);
  b.writeUe(s.pic_order_cnt_type);
  if (s.pic_order_cnt_type == 0) b.writeUe(s.log2MaxPicOrderCntLsb - 4);
  b.writeUe(s.num_ref_frames);
  b.writeFlag(s.gaps_in_frame_num_value_allowed_flag);
  b.writeUe(s.frameWidthInMbs - 1);
  b.writeUe(s.frameHeightInMbs - 1);
  b.writeFlag(true);  // frame_mbs_only_flag
  b.writeFlag(s.direct_8x8_inference_flag);
  tail(b);
  b.writeTrailingBits();
  h264::NalUnitHeader header;
  header.nal_ref_idc = 3;
  header.nal_unit_type = h264::NalType::Sps;
  return h264::makeNalUnit(header, b.bytes());
}

void noCropping(h264::BitWriteBuffer& b) { b.writeFlag(false); }

// A VUI with only a chroma sample location and, when restricted, a bitstream restriction.
void vuiWith(h264::BitWriteBuffer& b, uint32_t chromaLocation, bool restricted, uint32_t maxDecFrameBuffering) {
  b.writeFlag(true);                                                               // vui_parameters_present_flag
  b.writeFlag(false), b.writeFlag(false), b.writeFlag(false);                      // aspect, overscan, signal type
  b.writeFlag(true), b.writeUe(chromaLocation), b.writeUe(0);                      // chroma sample locations
  b.writeFlag(false), b.writeFlag(false), b.writeFlag(false), b.writeFlag(false);  // timing, HRDs, pic_struct
  b.writeFlag(restricted);
  if (!restricted) return;
  b.writeFlag(true), b.writeUe(0), b.writeUe(0), b.writeUe(16), b.writeUe(16), b.writeUe(0);
  b.writeUe(maxDecFrameBuffering);
}

TEST(StreamRefusalTest, MalformedVuiAndEmptyCropWindowUnderStd) {
  std::string stream;
  std::vector<uint8_t> expected;
  ASSERT_TRUE(h264test::synthesize(
      "std_refusals", "stream frames=2 scalability_sei=0\nlayer d=0 width=48 height=32 data=pcm\n", stream, expected));
  const std::vector<std::vector<uint8_t>> units = h264test::readNalUnits(stream);
  ASSERT_FALSE(units.empty());
  ASSERT_EQ(units[0][0] & 0x1F, h264::NalType::Sps);
  h264::SequenceParameterSet sps;
  {
    std::vector<uint8_t> copy = units[0];
    h264::PacketView view(copy.data(), static_cast<uint32_t>(copy.size()));
    h264::BitReadBuffer bits;
    h264::HeaderSymbolReader symbols;
    h264::NalUnitReader nal;
    ASSERT_EQ(nal.setBitReader(&bits), h264::Ok);
    ASSERT_EQ(symbols.init(&bits), h264::Ok);
    ASSERT_EQ(nal.openNalUnit(view), h264::Ok);
    ASSERT_EQ(sps.read(symbols, h264::NalType::Sps), h264::Ok);
    ASSERT_EQ(sps.profile_idc, 66u);
    ASSERT_GE(sps.num_ref_frames, 1u);
  }
  struct Case {
    const char* name;
    std::function<void(h264::BitWriteBuffer&)> tail;
    std::string line;  // the failure line, empty where the stream decodes
  } cases[] = {
      {"as synthesized", [](h264::BitWriteBuffer& b) { noCropping(b), b.writeFlag(false); }, ""},
      {"crop window of all but two columns",
       [](h264::BitWriteBuffer& b) {
         b.writeFlag(true), b.writeUe(23), b.writeUe(0), b.writeUe(0), b.writeUe(0), b.writeFlag(false);
       },
       ""},
      {"crop window of no columns",
       [](h264::BitWriteBuffer& b) {
         b.writeFlag(true), b.writeUe(12), b.writeUe(12), b.writeUe(0), b.writeUe(0), b.writeFlag(false);
       },
       "InvalidSyntax: the frame cropping of the sequence parameter set leaves no picture"},
      {"chroma sample location 5", [](h264::BitWriteBuffer& b) { noCropping(b), vuiWith(b, 5, false, 0); }, ""},
      {"chroma sample location 7", [](h264::BitWriteBuffer& b) { noCropping(b), vuiWith(b, 7, false, 0); },
       "InvalidSyntax: the VUI parameters are malformed: chroma_sample_loc_type_top_field 7 is out of range"},
      {"a buffer smaller than the references", [](h264::BitWriteBuffer& b) { noCropping(b), vuiWith(b, 0, true, 0); },
       "InvalidSyntax: the VUI parameters are malformed: max_dec_frame_buffering 0 is out of range"},
      {"a VUI cut short", [](h264::BitWriteBuffer& b) { noCropping(b), b.writeFlag(true), b.writeFlag(true); },
       "Failed: the VUI parameters end early, at aspect_ratio_idc"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> edited = units;
    edited[0] = spsUnitWith(sps, c.tail);
    const std::string path = h264test::tempPath("std_refusal.264");
    h264test::writeFile(path, h264test::joinNalUnits(edited));
    ProgramRun run = h264test::decodeStream(path, "std_refusal.yuv", {"-std"});
    if (c.line.empty()) {
      EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
      continue;
    }
    EXPECT_EQ(run.exitCode, -5) << c.name;
    EXPECT_EQ(run.err, "decoding failed at NAL unit 0 (byte offset 0, nal_unit_type 7): " + c.line + "\n") << c.name;
  }
}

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
