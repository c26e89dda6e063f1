/*
 * Checks reading and writing of byte streams with start codes, and the raw file access class,
 * using real temporary files. Most reader tests hand a literal byte sequence to one helper, which
 * writes it to disk, reads packets until the end or a failure, and returns copies for comparison.
 * Packets come back without their start code, while surplus zeros before the next one stay
 * attached to the packet in front. End of stream is reported by a flag alongside Ok, so it is
 * distinct from a failing status.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bitstream/byte_stream.h"
#include "test_support.h"

using namespace h264;
using Bytes = std::vector<uint8_t>;

namespace {

// The two vectors run in parallel, one end position for each packet; the call that reports the end
// of the stream adds to neither.
struct ReadResult {
  std::vector<Bytes> packets;
  std::vector<int64_t> endPositions;
  Status status = Ok;
};

// Reads every packet of a file until endOfStream or a failure.
ReadResult readAll(const Bytes& file) {
  // Gives each call its own file name, so tests that read several streams do not overwrite an
  // earlier one.
  static int counter = 0;
  std::string path = h264test::tempPath("stream" + std::to_string(counter++) + ".264");
  h264test::writeFile(path, file);
  ReadResult result;
  std::unique_ptr<ByteStreamReader> reader;
  EXPECT_EQ(ByteStreamReader::create(reader), Ok);
  result.status = reader->open(path);
  while (result.status == Ok) {
    std::unique_ptr<PacketBuffer> packet;
    bool end = false;
    result.status = reader->readPacket(packet, end);
    if (result.status == Ok && !end) {
      // The bytes are copied out here because the packet is handed back to the reader before the
      // next turn.
      result.packets.emplace_back(packet->data, packet->data + packet->size);
      result.endPositions.push_back(reader->getPosition64());
    }
    // Release runs after every read, including one that failed or reported the end, and must
    // return Ok in those cases too.
    EXPECT_EQ(reader->releasePacket(packet), ::h264::Ok);
    if (end) break;
  }
  EXPECT_EQ(ByteStreamReader::destroy(reader), Ok);
  return result;
}

}  // namespace

TEST(ByteStreamReader, ThreeAndFourByteStartCodesGiveTheSamePackets) {
  ReadResult three = readAll({0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE});
  ReadResult four = readAll({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE});
  ASSERT_EQ(three.status, Ok);
  ASSERT_EQ(four.status, Ok);
  EXPECT_EQ(three.packets, (std::vector<Bytes>{{0x67, 0x42}, {0x68, 0xCE}}));
  EXPECT_EQ(four.packets, three.packets);
}

TEST(ByteStreamReader, ExtraZerosOfTheNextPrefixStayAsTrailingZeros) {
  // The first packet starts at offset 3 and takes 65 88 00, so it ends at 6; the second covers
  // offsets 9 and 10 and ends at 11; the last ends at the file size, 15.
  ReadResult result = readAll({0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41});
  ASSERT_EQ(result.status, Ok);
  EXPECT_EQ(result.packets, (std::vector<Bytes>{{0x65, 0x88, 0x00}, {0x41, 0x9A}, {0x41}}));
  // The position after a packet points at the 0x00 0x00 0x01 of the next prefix.
  EXPECT_EQ(result.endPositions, (std::vector<int64_t>{6, 11, 15}));
}

TEST(ByteStreamReader, PrefixAcrossWindowBoundaryIsFound) {
  // After the 4-byte start code the second prefix begins at 4 + firstLength, so these lengths
  // place it at offsets 1023 to 1028, 2044 and 2049, moving it byte by byte across a multiple of
  // 1024.
  for (uint32_t firstLength : {1019u, 1020u, 1021u, 1022u, 1023u, 1024u, 2040u, 2045u}) {
    Bytes file = {0, 0, 0, 1};
    // The filler stays between 0x10 and 0xD7, so it holds no zero that could form a prefix of its
    // own or lengthen the real one.
    for (uint32_t i = 0; i < firstLength; ++i) file.push_back(static_cast<uint8_t>(0x10 + i % 200));
    file.insert(file.end(), {0, 0, 1, 0x68, 0x77});
    ReadResult result = readAll(file);
    ASSERT_EQ(result.status, Ok);
    ASSERT_EQ(result.packets.size(), 2u) << firstLength;
    EXPECT_EQ(result.packets[0].size(), firstLength);
    EXPECT_EQ(result.packets[1], (Bytes{0x68, 0x77}));
  }
}

TEST(ByteStreamReader, LastPacketRunsToTheEndAndTrailingZerosEndTheStream) {
  Bytes body(3000, 0x55);
  Bytes file = {0, 0, 1};
  file.insert(file.end(), body.begin(), body.end());
  EXPECT_EQ(readAll(file).packets, std::vector<Bytes>{body});
  file.insert(file.end(), {0, 0, 0, 0});
  ReadResult withZeros = readAll(file);
  ASSERT_EQ(withZeros.status, Ok);
  ASSERT_EQ(withZeros.packets.size(), 1u);
  EXPECT_EQ(withZeros.packets[0].size(), 3004u);  // the zeros stay with the last packet as trailing zeros
}

TEST(ByteStreamReader, EmptyUnitEndsTheStream) {
  // Two prefixes follow each other directly. The empty unit counts as the end, with status Ok, and
  // the 0x67 behind it is not delivered.
  ReadResult result = readAll({0, 0, 1, 0, 0, 1, 0x67});
  EXPECT_EQ(result.status, Ok);
  EXPECT_TRUE(result.packets.empty());
}

TEST(ByteStreamReader, RefusesBadPrefixesAndEmptyFiles) {
  EXPECT_EQ(readAll({}).status, EndOfFile);
  EXPECT_EQ(readAll({0x67, 0x42, 0x00}).status, Failed);          // no zero before the first byte
  EXPECT_EQ(readAll({0, 0, 2, 0x67}).status, Failed);             // 0x00 0x00 0x02
  EXPECT_EQ(readAll({0, 0, 0, 1}).status, Failed);                // start code at the very end
  ReadResult oneByte = readAll({0, 0, 1, 0x67, 0, 0, 1, 0x09});   // a one-byte last unit is kept
  EXPECT_EQ(oneByte.packets, (std::vector<Bytes>{{0x67}, {0x09}}));
}

TEST(ByteStreamReader, OpenFailurePrintsTheMessage) {
  std::unique_ptr<ByteStreamReader> reader;
  ASSERT_EQ(ByteStreamReader::create(reader), Ok);
  // No sink is installed here, so the message is expected on standard error, which has to be
  // captured before the open.
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader->open("/nonexistent/dir/file.264"), Failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to open input bitstream file /nonexistent/dir/file.264: No such file or directory\n");
  EXPECT_EQ(ByteStreamReader::destroy(reader), Ok);
  EXPECT_EQ(reader, nullptr);
}

TEST(ByteStreamWriter, WritesExactlyThePacketBytes) {
  std::string path = h264test::tempPath("written.264");
  std::unique_ptr<ByteStreamWriter> writer;
  ASSERT_EQ(ByteStreamWriter::create(writer), Ok);
  ASSERT_EQ(writer->open(path), Ok);
  uint8_t startCode[4] = {0, 0, 0, 1};
  uint8_t unit[3] = {0x67, 0x42, 0x00};
  PacketView empty;
  // An empty view, a null packet and a zero length are all accepted and add nothing: the file must
  // hold just the 4 + 3 bytes written below.
  EXPECT_EQ(writer->writePacket(&empty), Ok);
  EXPECT_EQ(writer->writePacket(nullptr), Ok);
  EXPECT_EQ(writer->writeBytes(startCode, 0), Ok);
  EXPECT_EQ(writer->writeBytes(startCode, 4), Ok);
  EXPECT_EQ(writer->writePacket(PacketView(unit, 3)), Ok);
  // The writer is destroyed before the file is read back, so the comparison sees the finished
  // output.
  EXPECT_EQ(ByteStreamWriter::destroy(writer), Ok);
  EXPECT_EQ(h264test::readFile(path), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0x00}));

  std::unique_ptr<ByteStreamWriter> bad;
  ASSERT_EQ(ByteStreamWriter::create(bad), Ok);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bad->open("/nonexistent/dir/out.264"), Failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to create output bitstream /nonexistent/dir/out.264\n");
  EXPECT_EQ(ByteStreamWriter::destroy(bad), Ok);
}

TEST(RawFile, PositionsAndRefusals) {
  std::string path = h264test::tempPath("raw.bin");
  Bytes content(200000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  h264test::writeFile(path, content);
  RawFile file;
  uint8_t byte = 0;
  uint32_t got = 0;
  // Before a file is open, reading fails and the position is -1; an empty path and an unknown mode
  // are refused without leaving the object open.
  EXPECT_EQ(file.read(&byte, 1, got), Failed);
  EXPECT_EQ(file.tell(), -1);
  EXPECT_EQ(file.open("", RawFile::ReadOnly), Failed);
  EXPECT_EQ(file.open(path, 7), Failed);
  ASSERT_EQ(file.open(path, RawFile::ReadOnly), Ok);
  // Opening again without closing is refused, and the file already open stays usable for the reads
  // below.
  EXPECT_EQ(file.open(path, RawFile::ReadOnly), Failed);
  EXPECT_EQ(file.read(&byte, 0, got), Failed);
  ASSERT_EQ(file.read(&byte, 1, got), Ok);
  EXPECT_EQ(file.tell(), 1);
  Bytes big(150000);
  ASSERT_EQ(file.read(big.data(), 150000, got), Ok);
  EXPECT_EQ(got, 150000u);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), content.begin() + 1));
  EXPECT_EQ(file.tell(), 150001);
  // Origin 1 is relative to the current position: 150001 - 100001 = 50000. Origin 2 below counts
  // from the end: 200000 - 3 = 199997.
  ASSERT_EQ(file.seek(-100001, 1), Ok);
  ASSERT_EQ(file.read(&byte, 1, got), Ok);
  EXPECT_EQ(byte, content[50000]);
  ASSERT_EQ(file.seek(-3, 2), Ok);
  EXPECT_EQ(file.tell(), 199997);
  ASSERT_EQ(file.read(big.data(), 10, got), Ok);
  // A short read is still Ok and reports the 3 bytes it got; only a read that finds nothing
  // returns EndOfFile, with the count set to 0.
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(file.read(big.data(), 10, got), EndOfFile);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(file.close(), Ok);
  EXPECT_EQ(file.close(), Failed);
}
