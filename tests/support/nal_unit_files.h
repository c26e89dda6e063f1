#pragma once
// The NAL units of byte-stream files: read with the library's byte-stream reader, written
// behind four-byte start codes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/byte_stream.h"
#include "test_support.h"

namespace h264test {

// The NAL units of a byte-stream file (without start codes); empty when it cannot be read.
inline std::vector<std::vector<uint8_t>> readNalUnits(const std::string& path) {
  std::vector<std::vector<uint8_t>> units;
  std::unique_ptr<h264::ByteStreamReader> reader;
  if (h264::ByteStreamReader::create(reader) != h264::Ok) return units;
  if (reader->open(path) == h264::Ok) {
    for (;;) {
      std::unique_ptr<h264::PacketBuffer> packet;
      bool end = false;
      h264::Status status = reader->readPacket(packet, end);
      if (status == h264::Ok && !end && packet->size != 0) units.emplace_back(packet->data, packet->data + packet->size);
      EXPECT_EQ(reader->releasePacket(packet), ::h264::Ok);
      if (status != h264::Ok || end) break;
    }
  }
  EXPECT_EQ(h264::ByteStreamReader::destroy(reader), ::h264::Ok);
  return units;
}

// The units behind four-byte start codes.
inline std::vector<uint8_t> joinNalUnits(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> bytes;
  for (const auto& unit : units) {
    bytes.insert(bytes.end(), {0, 0, 0, 1});
    bytes.insert(bytes.end(), unit.begin(), unit.end());
  }
  return bytes;
}

inline void writeNalUnits(const std::string& path, const std::vector<std::vector<uint8_t>>& units) {
  writeFile(path, joinNalUnits(units));
}

}  // namespace h264test
