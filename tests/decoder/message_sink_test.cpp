// A library user who installs a sink of its own gets every text of the decoding through it and
// nothing reaches the process's standard streams; the console sink prints the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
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

Units synthesize(const std::string& name, const std::string& description) {
  const std::string stream = h264test::tempPath(name + ".264");
  EXPECT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q " + description + " " + stream), 0);
  return h264test::readNalUnits(stream);
}

// Three reference pictures of I_PCM and P_Skip macroblocks, without the slice of the second:
// frame_num jumps from 0 to 2 in a sequence that allows no gaps.
Units streamWithALostPicture() {
  const std::string text = h264test::tempPath("sink.txt");
  const std::string description =
      "stream frames=3 scalability_sei=0\nlayer d=0 width=32 height=32 data=pcm ref=all slices=2\n";
  h264test::writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
  Units units = synthesize("sink", text);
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

// The front end driven as the decoder program drives it, over single-packet units: before each
// unit the scan of its access unit, then the unit prepared and decoded, an AVC slice with a look
// at the unit after it (the companion unit of a scalable stream), and the end of the stream after
// the last unit. The number of pictures output.
class FrontEndRun {
 public:
  FrontEndRun(const Units& units, MessageSink* sink) : units_(units) {
    ScalableDecoder* created = nullptr;
    EXPECT_EQ(ScalableDecoder::create(created), Ok);
    main_.reset(created);
    EXPECT_EQ(ScalableDecoder::create(created), Ok);
    lookAhead_.reset(created);
    EXPECT_EQ(lookAhead_->shareContextOf(*main_), Ok);
    if (sink != nullptr) main_->setMessageSink(*sink);
  }

  size_t decode() {
    EXPECT_EQ(main_->init(), Ok);
    for (size_t next = 0; next <= units_.size();) {
      scanAccessUnit(next);
      next = decodeUnitAt(next);
    }
    EXPECT_EQ(main_->uninit(), Ok);
    return pictures_;
  }

 private:
  struct DecoderDeleter {
    void operator()(ScalableDecoder* d) const { static_cast<void>(ScalableDecoder::destroy(d)); }
  };
  using Decoder = std::unique_ptr<ScalableDecoder, DecoderDeleter>;

  // A copy of unit i that the decoder may convert in place (the end of the stream past the last).
  PacketView packetAt(size_t i, std::vector<uint8_t>& bytes) const {
    bytes = i < units_.size() ? units_[i] : std::vector<uint8_t>();
    return bytes.empty() ? PacketView() : PacketView(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  void scanAccessUnit(size_t from) {
    bool complete = false;
    for (size_t i = from; !complete; ++i) {
      std::vector<uint8_t> bytes;
      PacketView packet = packetAt(i, bytes);
      EXPECT_EQ(main_->checkAccessUnit(&packet, complete), Ok);
      if (i >= units_.size()) break;
    }
  }

  // Decodes unit i; the index of the next unit to decode.
  size_t decodeUnitAt(size_t i) {
    std::vector<uint8_t> bytes;
    PacketView packet = packetAt(i, bytes);
    NalUnitInfo info;
    EXPECT_EQ(main_->prepareNalUnit(&packet, info, true, false), Ok) << main_->failureCause();
    frameBufferSize_ = std::max(frameBufferSize_, info.frameBufferSize);
    EXPECT_EQ(main_->consumeNalUnit(), Ok);
    const uint32_t type = info.nal_unit_type;
    const bool slice = type == 1 || type == 5 || type == 20 || type == 21;
    if (packet.empty()) {
      decodeWith(nullptr);
      return i + 1;
    }
    if (slice)
      EXPECT_EQ(main_->prepareNalUnit(&packet, info, false, false), Ok) << main_->failureCause();
    else
      EXPECT_EQ(main_->finishNonSliceUnit(&packet), Ok);
    if (!slice) return i + 1;
    size_t next = i + 1;
    if (type == 1 || type == 5) next = lookAheadAt(next);
    PictureSlot* slot = newSlot();
    decodeWith(slot);
    if (main_->pictureFinishPending()) decodeWith(newSlot());
    return next;
  }

  // The unit after an AVC slice: a companion unit is consumed with it.
  size_t lookAheadAt(size_t i) {
    EXPECT_EQ(lookAhead_->init(), Ok);
    std::vector<uint8_t> bytes;
    PacketView packet = packetAt(i, bytes);
    uint32_t type = 0;
    bool continues = false;
    EXPECT_EQ(lookAhead_->lookAheadSlice(&packet, *main_, type, continues), Ok);
    EXPECT_EQ(lookAhead_->uninit(), Ok);
    if (!continues) return i;
    EXPECT_EQ(main_->consumeNalUnit(), Ok);
    return i + 1;
  }

  PictureSlot* newSlot() {
    slots_.push_back(std::make_unique<PictureSlot>());
    slots_.back()->samples.resize(frameBufferSize_);
    return slots_.back().get();
  }

  void decodeWith(PictureSlot* slot) {
    SlotList output, spare, release;
    EXPECT_EQ(main_->decodeUnit(slot, output, spare, release), Ok) << main_->failureCause();
    pictures_ += output.size();
  }

  const Units& units_;
  Decoder main_;
  Decoder lookAhead_;
  std::vector<std::unique_ptr<PictureSlot>> slots_;
  uint64_t frameBufferSize_ = 0;
  size_t pictures_ = 0;
};

size_t decode(const Units& units, MessageSink* sink) { return FrontEndRun(units, sink).decode(); }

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

// The layers above the AVC layer print through the same sink: their slice lines and the
// announcement of an extended spatial scalability window.
TEST(DecoderMessages, TheLayersOfAScalableStreamPrintThroughTheSinkToo) {
  const Units units = synthesize("sink_layers", h264test::testDataPath("synth/intra_ess_crop.txt"));
  h264test::CapturingSink sink;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const size_t captured = decode(units, &sink);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(sink.output.find("Extended Spatial Scalability - crop win: origin=( 16, 16) - size=( 64, 48)\n\n"),
            std::string::npos)
      << sink.output;
  EXPECT_NE(sink.output.find("  Frame    0 ( LId 1, TL 0, QL 0, SVC-I, BId 0, AP 1, QP 26 )\n"), std::string::npos)
      << sink.output;
  EXPECT_EQ(sink.error, "");

  testing::internal::CaptureStdout();
  const size_t printed = decode(units, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), sink.output);
  EXPECT_EQ(captured, printed);
  EXPECT_GT(captured, 0u);
}

}  // namespace
}  // namespace h264
