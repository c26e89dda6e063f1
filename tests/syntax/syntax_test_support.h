#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "nal_unit_files.h"

namespace syntaxtest {

using Bytes = std::vector<uint8_t>;

// A reader over an RBSP, its bit length found as the NAL unit reader finds it (up to the stop bit).
struct RbspReader {
  Bytes bytes;
  h264::BitReadBuffer bits;
  h264::HeaderSymbolReader symbols;
  explicit RbspReader(const Bytes& rbsp) : bytes(rbsp) {
    if (bytes.empty()) bytes.push_back(0);  // init refuses null bytes; the length stays 0
    EXPECT_EQ(bits.init(bytes.data(), h264::payloadBitLength(bytes.data(), static_cast<uint32_t>(rbsp.size()))), ::h264::Ok);
    EXPECT_EQ(symbols.init(&bits), ::h264::Ok);
  }
};

// Fields written one by one, for payloads the record writers would refuse to produce.
struct RawBits {
  h264::BitWriteBuffer bits;
  RawBits& ue(uint32_t v) { bits.writeUe(v); return *this; }
  RawBits& se(int32_t v) { bits.writeSe(v); return *this; }
  RawBits& u(uint32_t v, uint32_t n) { bits.writeCode(v, n); return *this; }
  RawBits& flag(bool f) { bits.writeFlag(f); return *this; }
  Bytes rbsp() {
    h264::BitWriteBuffer copy = bits;
    copy.writeTrailingBits();
    return copy.bytes();
  }
  // The bytes without trailing bits (a payload cut short).
  Bytes cut() const { return bits.bytes(); }
};

// The numbers of the JSON array that follows the first key beginning with keyPrefix.
inline std::vector<long> jsonArrayAfter(const std::string& text, const std::string& keyPrefix) {
  std::vector<long> numbers;
  size_t key = text.find("\"" + keyPrefix);
  if (key == std::string::npos) return numbers;
  size_t colon = text.find("\":", key + 1);
  size_t open = text.find('[', colon);
  size_t close = text.find(']', open);
  if (colon == std::string::npos || open == std::string::npos || close == std::string::npos) return numbers;
  std::string body = text.substr(open + 1, close - open - 1);
  size_t pos = 0;
  while (pos < body.size()) {
    size_t used = 0;
    size_t next = body.find_first_of("-0123456789", pos);
    if (next == std::string::npos) break;
    numbers.push_back(std::stol(body.substr(next), &used));
    pos = next + used;
  }
  return numbers;
}

// The value of `"key": number` in text after position from (0 for null; -1 when absent).
inline long jsonNumberAfter(const std::string& text, const std::string& key, size_t from = 0) {
  size_t at = text.find("\"" + key + "\":", from);
  if (at == std::string::npos) return -1;
  size_t start = text.find_first_not_of(" \n\t", at + key.size() + 3);
  if (start == std::string::npos || text.compare(start, 4, "null") == 0) return 0;
  if (text.compare(start, 4, "true") == 0) return 1;
  if (text.compare(start, 5, "false") == 0) return 0;
  size_t used = 0;
  return std::stol(text.substr(start, 32), &used);
}

// The value of `"key": "text"` after position from (empty when absent).
inline std::string jsonStringAfter(const std::string& text, const std::string& key, size_t from = 0) {
  size_t at = text.find("\"" + key + "\":", from);
  if (at == std::string::npos) return "";
  size_t open = text.find('"', at + key.size() + 3);
  size_t close = text.find('"', open + 1);
  return text.substr(open + 1, close - open - 1);
}

// The strings of the array that follows `"key":` after position from.
inline std::vector<std::string> jsonStringArrayAfter(const std::string& text, const std::string& key, size_t from = 0) {
  std::vector<std::string> out;
  size_t at = text.find("\"" + key + "\":", from);
  if (at == std::string::npos) return out;
  size_t open = text.find('[', at);
  size_t close = text.find(']', open);
  for (size_t q = text.find('"', open); q != std::string::npos && q < close; q = text.find('"', q + 1)) {
    size_t end = text.find('"', q + 1);
    out.push_back(text.substr(q + 1, end - q - 1));
    q = end;
  }
  return out;
}

using h264test::readNalUnits;

// Opens one NAL unit (emulation prevention removed) with a reader over its payload.
struct NalUnitParser {
  Bytes bytes;
  h264::PacketView packet;
  h264::BitReadBuffer bits;
  h264::HeaderSymbolReader symbols;
  h264::NalUnitReader nal;
  h264::Status status;
  explicit NalUnitParser(const Bytes& unit) : bytes(unit) {
    packet.set(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(nal.setBitReader(&bits), ::h264::Ok);
    nal.parseAllDiscardable = true;
    EXPECT_EQ(symbols.init(&bits), ::h264::Ok);
    status = nal.openNalUnit(packet);
  }
  uint32_t type() const { return nal.header().nal_unit_type; }
};

}  // namespace syntaxtest
