// The front end's side of concealment: markers are read only with concealment on, a marker
// between a prefix unit and its AVC slice leaves the prefix to the slice, quality refinements
// are decoded where they stand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bitstream/byte_stream.h"
#include "decoder/concealment_header.h"
#include "decoder/concealment_model.h"
#include "decoder/scalable_decoder.h"
#include "test_support.h"

namespace h264 {
namespace {

struct DecoderDeleter {
  void operator()(ScalableDecoder* d) const { static_cast<void>(ScalableDecoder::destroy(d)); }
};
using DecoderPtr = std::unique_ptr<ScalableDecoder, DecoderDeleter>;

DecoderPtr makeDecoder(uint32_t concealment) {
  ScalableDecoder* decoder = nullptr;
  EXPECT_EQ(ScalableDecoder::create(decoder), Ok);
  EXPECT_EQ(decoder->setErrorConcealment(concealment), Ok);
  EXPECT_EQ(decoder->init(), Ok);
  return DecoderPtr(decoder);
}

std::unique_ptr<PacketBuffer> packetOf(const std::vector<uint8_t>& bytes) {
  auto packet = std::make_unique<PacketBuffer>();
  EXPECT_EQ(packet->assign(bytes.data(), static_cast<uint32_t>(bytes.size())), Ok);
  return packet;
}

// The units of a synthesized dyadic stream of one layer: SEI, SPS, PPS, then one slice per picture.
std::vector<std::vector<uint8_t>> dyadicUnits() {
  const std::string text = h264test::tempPath("front_end.txt");
  const std::string stream = h264test::tempPath("front_end.264");
  const std::string description = "dyadic levels=2 groups=2\n";
  h264test::writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
  EXPECT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q " + text + " " + stream), 0);
  std::vector<std::vector<uint8_t>> units;
  std::unique_ptr<ByteStreamReader> reader;
  EXPECT_EQ(ByteStreamReader::create(reader), Ok);
  EXPECT_EQ(reader->open(stream), Ok);
  for (;;) {
    std::unique_ptr<PacketBuffer> packet;
    bool end = false;
    EXPECT_EQ(reader->readPacket(packet, end), Ok);
    if (!end) units.emplace_back(packet->data, packet->data + packet->size);
    EXPECT_EQ(reader->releasePacket(packet), Ok);
    if (end) break;
  }
  EXPECT_EQ(ByteStreamReader::destroy(reader), Ok);
  return units;
}

// The parameter sets and the IDR slice, prepared as the decode loop prepares them.
void prepareStart(ScalableDecoder& decoder, const std::vector<std::vector<uint8_t>>& units) {
  NalUnitInfo info;
  for (size_t i = 0; i < 4; ++i) {
    auto packet = packetOf(units[i]);
    ASSERT_EQ(decoder.prepareNalUnit(packet.get(), info, true, false), Ok) << i;
    if (i == 3) {
      ASSERT_EQ(decoder.prepareNalUnit(packet.get(), info, false, false), Ok);
    }
  }
}

// A prefix unit of an AVC slice that predicts from base representations: nal_ref_idc 3,
// use_base_prediction_flag set, no adaptive marking of the base representation.
const std::vector<uint8_t> Prefix = {0x6E, 0x00, 0x00, 0xC0, 0x40};

// A held prefix unit stays for the AVC slice after a marker put in front of that slice.
TEST(ConcealmentFrontEndTest, APrefixUnitOutlivesAMarkerBeforeItsSlice) {
  const std::vector<std::vector<uint8_t>> units = dyadicUnits();
  ASSERT_GE(units.size(), 6u);
  DecoderPtr decoder = makeDecoder(2);
  prepareStart(*decoder, units);
  NalUnitInfo info;
  auto prefix = packetOf(Prefix);
  ASSERT_EQ(decoder->prepareNalUnit(prefix.get(), info, true, false), Ok);
  // The key picture (POC 4) was lost: its marker, then the slice of the next picture.
  auto marker = packetOf(makeLostSliceMarker(ExpectedPicture{1, 0, 4, 0, false}, true));
  ASSERT_EQ(decoder->prepareNalUnit(marker.get(), info, true, false), Ok) << decoder->failureCause();
  ASSERT_NE(decoder->currentSlice(), nullptr);
  EXPECT_TRUE(decoder->currentSlice()->concealed);
  EXPECT_EQ(decoder->currentSlice()->pic_order_cnt_lsb, 4u);
  EXPECT_FALSE(decoder->currentSlice()->use_base_prediction_flag);
  auto slice = packetOf(units[5]);
  ASSERT_EQ(decoder->prepareNalUnit(slice.get(), info, true, false), Ok);
  EXPECT_FALSE(decoder->currentSlice()->concealed);
  EXPECT_TRUE(decoder->currentSlice()->use_base_prediction_flag);
}

// Without concealment a unit that looks like a marker is a slice whose header is refused.
TEST(ConcealmentFrontEndTest, MarkersAreReadOnlyWithConcealment) {
  const std::vector<std::vector<uint8_t>> units = dyadicUnits();
  DecoderPtr decoder = makeDecoder(0);
  prepareStart(*decoder, units);
  NalUnitInfo info;
  auto marker = packetOf(makeLostSliceMarker(ExpectedPicture{1, 0, 4, 0, false}, true));
  EXPECT_NE(decoder->prepareNalUnit(marker.get(), info, true, false), Ok);
}

// A quality refinement is decoded where it stands (it belongs to the picture before it); a unit
// of the scalable extension of dependency layer 0 is left out.
TEST(ConcealmentFrontEndTest, QualityRefinementsNeedNoCheck) {
  DecoderPtr decoder = makeDecoder(3);
  std::vector<std::unique_ptr<PacketBuffer>> markers;
  auto refinement = packetOf({0x74, 0x00, 0x05, 0x80, 0x88});  // dependency_id 1, quality_level 1
  EXPECT_EQ(decoder->collectForConcealment(refinement.get(), markers), Ok);
  EXPECT_TRUE(markers.empty());
  auto companion = packetOf({0x74, 0x00, 0x00, 0x80, 0x88});
  EXPECT_EQ(decoder->collectForConcealment(companion.get(), markers), Failed);
}

}  // namespace
}  // namespace h264
