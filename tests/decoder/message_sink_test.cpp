// A library user who installs a sink of its own gets every text of the decoding through it and
// nothing reaches the process's standard streams; the console sink prints the same bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capturing_sink.h"
#include "decoder/scalable_decoder.h"
#include "nal_unit_files.h"
#include "test_support.h"

namespace h264 {
namespace {

using Units = std::vector<std::vector<uint8_t>>;

struct DecoderDeleter {
  void operator()(ScalableDecoder* d) const { static_cast<void>(ScalableDecoder::destroy(d)); }
};

// Three reference pictures of I_PCM and P_Skip macroblocks, without the slice of the second:
// frame_num jumps from 0 to 2 in a sequence that allows no gaps.
Units streamWithALostPicture() {
  const std::string text = h264test::tempPath("sink.txt");
  const std::string stream = h264test::tempPath("sink.264");
  const std::string description =
      "stream frames=3 scalability_sei=0\nlayer d=0 width=32 height=32 data=pcm ref=all slices=2\n";
  h264test::writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
  EXPECT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q " + text + " " + stream), 0);
  Units units = h264test::readNalUnits(stream);
  Units kept;
  int slices = 0;
  for (const auto& unit : units) {
    const bool slice = (unit[0] & 0x1F) == 1 || (unit[0] & 0x1F) == 5;
    if (slice && ++slices >= 3 && slices <= 4) continue;  // both slices of the second picture
    kept.push_back(unit);
  }
  EXPECT_EQ(slices, 6);
  return kept;
}

// The front end's loop over single-packet units as the decoder program runs it, with the end of
// the stream after the last; the number of pictures output.
size_t decode(const Units& units, MessageSink* sink) {
  ScalableDecoder* created = nullptr;
  EXPECT_EQ(ScalableDecoder::create(created), Ok);
  std::unique_ptr<ScalableDecoder, DecoderDeleter> decoder(created);
  if (sink != nullptr) decoder->setMessageSink(*sink);
  EXPECT_EQ(decoder->init(), Ok);
  std::vector<std::unique_ptr<PictureSlot>> slots;
  SlotList output, spare, release;
  size_t pictures = 0;
  auto decodeUnit = [&](bool slice, uint64_t frameBufferSize) {
    PictureSlot* slot = nullptr;
    if (slice) {
      slots.push_back(std::make_unique<PictureSlot>());
      slots.back()->samples.resize(frameBufferSize);
      slot = slots.back().get();
    }
    EXPECT_EQ(decoder->decodeUnit(slot, output, spare, release), Ok) << decoder->failureCause();
    pictures += output.size();
    output.clear();
    release.clear();
  };
  uint64_t frameBufferSize = 0;
  for (std::vector<uint8_t> bytes : units) {
    PacketView packet(bytes.data(), static_cast<uint32_t>(bytes.size()));
    NalUnitInfo info;
    EXPECT_EQ(decoder->prepareNalUnit(&packet, info, true, false), Ok) << decoder->failureCause();
    frameBufferSize = std::max(frameBufferSize, info.frameBufferSize);
    const bool slice = info.nal_unit_type == 1 || info.nal_unit_type == 5;
    if (slice)
      EXPECT_EQ(decoder->prepareNalUnit(&packet, info, false, false), Ok) << decoder->failureCause();
    else
      EXPECT_EQ(decoder->finishNonSliceUnit(&packet), Ok);
    if (slice) decodeUnit(true, frameBufferSize);
  }
  PacketView end;
  NalUnitInfo info;
  EXPECT_EQ(decoder->prepareNalUnit(&end, info, true, false), Ok);
  decodeUnit(false, frameBufferSize);
  EXPECT_EQ(decoder->uninit(), Ok);
  return pictures;
}

TEST(DecoderMessages, AnInstalledSinkGetsEveryLineAndTheStandardStreamsNone) {
  const Units units = streamWithALostPicture();
  h264test::CapturingSink sink;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const size_t captured = decode(units, &sink);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  const std::string intra = "  Frame    0 ( LId 0, TL X, QL 0, AVC-I, BId 1, AP 0, QP 26 )\n";
  ASSERT_EQ(sink.output.rfind(intra + intra + "\n  LOST PICTURES: 1\n", 0), 0u) << sink.output;
  const std::string last = sink.output.substr((intra + intra + "\n  LOST PICTURES: 1\n").size());
  EXPECT_EQ(last.size(), 2 * intra.size()) << last;
  EXPECT_EQ(last.rfind("  Frame ", 0), 0u) << last;
  EXPECT_NE(last.find("AVC-P"), std::string::npos) << last;
  EXPECT_EQ(sink.error, "");

  // The console sink of a decoder left as created prints the same bytes on stdout.
  testing::internal::CaptureStdout();
  const size_t printed = decode(units, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), sink.output);
  EXPECT_EQ(captured, printed);
  EXPECT_EQ(captured, 2u);
}

}  // namespace
}  // namespace h264
