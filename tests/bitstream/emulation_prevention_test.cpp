#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bitstream/nal_unit.h"

using namespace h264;
using Bytes = std::vector<uint8_t>;

namespace {

// Byte by byte: a 0x03 after two zero bytes is dropped and the byte after it copied untested.
Bytes withoutEmulationBytes(const Bytes& in) {
  Bytes out;
  uint32_t zeros = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    uint8_t byte = in[i];
    if (zeros == 2 && byte == 0x03) {
      zeros = 0;
      if (++i >= in.size()) break;
      byte = in[i];
    }
    out.push_back(byte);
    zeros = byte == 0x00 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

// Payloads dense in zero bytes and 0x03, including runs of three zeros, a 0x03 right after a
// dropped one and a payload ending in the middle of a pattern.
TEST(NalUnit, EmulationPreventionMatchesByteByByteRemoval) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> length(0, 80);
  std::uniform_int_distribution<int> kind(0, 9);
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes payload(static_cast<size_t>(length(rng)));
    for (uint8_t& b : payload) {
      const int k = kind(rng);
      b = static_cast<uint8_t>(k < 4 ? 0x00 : k < 7 ? 0x03 : k == 7 ? 0x01 : 0x40 + k);
    }
    const Bytes expected = withoutEmulationBytes(payload);
    Bytes converted = payload;
    const uint32_t size = removeEmulationPrevention(converted.data(), static_cast<uint32_t>(converted.size()));
    ASSERT_EQ(size, expected.size()) << "trial " << trial;
    converted.resize(size);
    ASSERT_EQ(converted, expected) << "trial " << trial;
  }
}
