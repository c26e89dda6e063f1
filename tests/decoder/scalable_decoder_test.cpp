#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bitstream/byte_stream.h"
#include "decoder/scalable_decoder.h"
#include "syntax/sequence_parameter_set.h"
#include "test_support.h"

namespace h264 {
namespace {

std::unique_ptr<PacketBuffer> packetOf(const std::vector<uint8_t>& bytes) {
  auto packet = std::make_unique<PacketBuffer>();
  EXPECT_EQ(packet->assign(bytes.data(), static_cast<uint32_t>(bytes.size())), Ok);
  return packet;
}

std::vector<uint8_t> spsUnit(uint32_t id, uint32_t width, uint32_t height) {
  SequenceParameterSet sps;
  sps.profile_idc = 66;
  sps.level_idc = 30;
  sps.seq_parameter_set_id = id;
  sps.log2MaxFrameNum = 4;
  sps.num_ref_frames = 1;
  sps.frameWidthInMbs = width;
  sps.frameHeightInMbs = height;
  std::vector<uint8_t> unit;
  EXPECT_EQ(sps.writeNalUnit(unit), Ok);
  return unit;
}

struct DecoderDeleter {
  void operator()(ScalableDecoder* d) const { static_cast<void>(ScalableDecoder::destroy(d)); }
};
using DecoderPtr = std::unique_ptr<ScalableDecoder, DecoderDeleter>;

DecoderPtr makeDecoder() {
  ScalableDecoder* decoder = nullptr;
  EXPECT_EQ(ScalableDecoder::create(decoder), Ok);
  EXPECT_EQ(decoder->init(), Ok);
  return DecoderPtr(decoder);
}

// The frame buffer size reported is the largest 384 (W + 4) (H + 8) of the sets seen so far.
TEST(ScalableDecoderTest, ReportsTheLargestFrameBufferSize) {
  DecoderPtr decoder = makeDecoder();
  NalUnitInfo info;
  auto large = packetOf(spsUnit(0, 44, 36));
  ASSERT_EQ(decoder->prepareNalUnit(large.get(), info, true, false), Ok);
  EXPECT_EQ(info.nal_unit_type, 7u);
  EXPECT_EQ(info.widthInMbs, 44u);
  EXPECT_EQ(info.heightInMbs, 36u);
  EXPECT_EQ(info.frameBufferSize, 384u * 48 * 44);
  EXPECT_TRUE(info.complete);
  auto small = packetOf(spsUnit(1, 22, 18));
  ASSERT_EQ(decoder->prepareNalUnit(small.get(), info, true, false), Ok);
  EXPECT_EQ(info.widthInMbs, 22u);
  // The second set alone needs only 384 * 26 * 26, so the larger size must be remembered from the
  // first, while width and height describe the unit just given.
  EXPECT_EQ(info.frameBufferSize, 384u * 48 * 44);
}

// Refused units name their cause; units that decoders ignore are accepted.
TEST(ScalableDecoderTest, RefusesAndIgnoresUnitsByType) {
  DecoderPtr decoder = makeDecoder();
  NalUnitInfo info;
  for (uint8_t type : {0, 12, 13, 15, 19, 22, 31}) {
    auto unit = packetOf({type, 0x11, 0x80});
    EXPECT_EQ(decoder->prepareNalUnit(unit.get(), info, true, false), Ok) << int(type);
    EXPECT_TRUE(info.complete);
  }
  for (uint8_t type : {2, 3, 4}) {
    auto unit = packetOf({static_cast<uint8_t>(0x60 | type), 0x11, 0x80});
    EXPECT_EQ(decoder->prepareNalUnit(unit.get(), info, true, false), Failed) << int(type);
    EXPECT_NE(decoder->failureCause().find("data partitioning"), std::string::npos);
  }
  // A slice of dependency layer 1 without its parameter sets.
  auto scalable = packetOf({0x74, 0x00, 0x04, 0x80, 0x88});
  EXPECT_EQ(decoder->prepareNalUnit(scalable.get(), info, true, false), Failed);
  EXPECT_NE(decoder->failureCause().find("slice header"), std::string::npos);
}

// The collector answers only with concealment on; a unit of the scalable extension of dependency
// layer 0 is left out, and the end of a stream without pictures conceals nothing.
TEST(ScalableDecoderTest, ConcealmentCollectsOnlyWhenOn) {
  DecoderPtr decoder = makeDecoder();
  auto scalable = packetOf({0x74, 0x00, 0x04, 0x80, 0x88});
  auto companion = packetOf({0x74, 0x00, 0x00, 0x80, 0x88});
  PacketView end;
  std::vector<std::unique_ptr<PacketBuffer>> list;
  EXPECT_EQ(decoder->collectForConcealment(scalable.get(), list), Failed);
  ASSERT_EQ(decoder->setErrorConcealment(4), Failed);
  ASSERT_EQ(decoder->setErrorConcealment(2), Ok);
  EXPECT_EQ(decoder->collectForConcealment(companion.get(), list), Failed);
  EXPECT_EQ(decoder->collectForConcealment(&end, list), Ok);
  EXPECT_TRUE(list.empty());
}

// The scan of an access unit reads to the first slice of the next picture; the units after the
// first of an access unit are answered at once; parameter sets form access units of their own.
TEST(ScalableDecoderTest, AccessUnitScanStopsAtTheNextPicture) {
  const std::string text = h264test::tempPath("scan.txt");
  const std::string stream = h264test::tempPath("scan.264");
  const std::string description =
      "stream frames=2 scalability_sei=0\nlayer d=0 width=48 height=48 data=pcm slices=3\n";
  h264test::writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
  ASSERT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q " + text + " " + stream), 0);

  std::vector<std::vector<uint8_t>> units;
  std::unique_ptr<ByteStreamReader> reader;
  ASSERT_EQ(ByteStreamReader::create(reader), Ok);
  ASSERT_EQ(reader->open(stream), Ok);
  for (;;) {
    std::unique_ptr<PacketBuffer> packet;
    bool end = false;
    ASSERT_EQ(reader->readPacket(packet, end), Ok);
    if (!end) units.emplace_back(packet->data, packet->data + packet->size);
    EXPECT_EQ(reader->releasePacket(packet), ::h264::Ok);
    if (end) break;
  }
  EXPECT_EQ(ByteStreamReader::destroy(reader), ::h264::Ok);
  ASSERT_EQ(units.size(), 8u);  // SPS, PPS, three slices of each picture

  DecoderPtr decoder = makeDecoder();
  std::vector<uint32_t> packetsRead;
  for (size_t i = 0; i < units.size(); ++i) {
    bool complete = false;
    uint32_t read = 0;
    for (size_t k = i; !complete; ++k) {
      auto packet = k < units.size() ? packetOf(units[k]) : std::make_unique<PacketBuffer>();
      ASSERT_EQ(decoder->checkAccessUnit(packet.get(), complete), Ok);
      ++read;
    }
    packetsRead.push_back(read);
    auto packet = packetOf(units[i]);
    NalUnitInfo info;
    ASSERT_EQ(decoder->prepareNalUnit(packet.get(), info, true, false), Ok);
    ASSERT_EQ(decoder->consumeNalUnit(), Ok);
  }
  EXPECT_EQ(packetsRead, (std::vector<uint32_t>{1, 1, 4, 1, 1, 4, 1, 1}));
}

}  // namespace
}  // namespace h264
