#pragma once
// Helpers of the stream synthesizer tests: running the program, splitting its output, and
// opening its units with the library readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "bitstream/packet_buffer.h"
#include "test_support.h"

namespace synthtest {

using Bytes = std::vector<uint8_t>;

// One NAL unit of a byte stream (without the zero bytes that follow it) and the number of zero
// bytes before its 0x01: the previous unit's trailing zeros and its start code's zeros.
struct StreamUnit {
  uint32_t zerosBefore = 0;
  Bytes bytes;
  uint32_t type() const { return bytes.empty() ? 0 : bytes[0] & 0x1F; }
  h264::NalUnitHeader header() const {
    h264::NalUnitHeader header;
    header.nal_ref_idc = bytes[0] >> 5;
    header.nal_unit_type = bytes[0] & 0x1F;
    if (h264::hasHeaderExtension(header.nal_unit_type) && bytes.size() >= 4) header.decodeExtension(bytes.data() + 1);
    return header;
  }
};

// Splits a byte stream at its start codes; finalZeros receives the zero bytes after the last unit.
inline std::vector<StreamUnit> splitStream(const Bytes& stream, uint32_t* finalZeros = nullptr) {
  std::vector<StreamUnit> units;
  size_t i = 0;
  uint32_t zeros = 0;
  while (i < stream.size() && stream[i] == 0) ++i, ++zeros;
  while (i < stream.size()) {
    EXPECT_EQ(stream[i], 1) << "no start code at byte " << i;
    EXPECT_GE(zeros, 2u) << "short start code at byte " << i;
    StreamUnit unit;
    unit.zerosBefore = zeros;
    size_t start = ++i;
    // The unit ends before the zeros that precede the next 0x01 (or the end of the stream).
    size_t end = start;
    zeros = 0;
    while (i < stream.size()) {
      if (stream[i] == 0) {
        ++zeros;
      } else if (stream[i] == 1 && zeros >= 2) {
        break;
      } else {
        zeros = 0;
        end = i + 1;
      }
      ++i;
    }
    unit.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.begin() + static_cast<std::ptrdiff_t>(end));
    zeros = static_cast<uint32_t>(i - end);
    units.push_back(std::move(unit));
  }
  if (finalZeros != nullptr) *finalZeros = zeros;
  return units;
}

// A unit opened for reading: emulation prevention removed, a header symbol reader on the payload.
class OpenedUnit {
 public:
  explicit OpenedUnit(const Bytes& unit) : storage_(unit) {
    packet_.set(storage_.data(), static_cast<uint32_t>(storage_.size()));
    EXPECT_EQ(nal_.setBitReader(&bits_), ::h264::Ok);
    status_ = nal_.openNalUnit(packet_);
    EXPECT_EQ(symbols_.init(&bits_), ::h264::Ok);
  }
  h264::Status status() const { return status_; }
  const h264::NalUnitReader& nal() const { return nal_; }
  h264::HeaderSymbolReader& symbols() { return symbols_; }
  h264::BitReadBuffer& bits() { return bits_; }

 private:
  Bytes storage_;
  h264::PacketView packet_;
  h264::BitReadBuffer bits_;
  h264::NalUnitReader nal_;
  h264::HeaderSymbolReader symbols_;
  h264::Status status_ = h264::Failed;
};

// Writes the description, runs stream_synth on it; returns its exit status. The stream goes to
// `output`; extra options go before the two file names.
inline int runSynth(const std::string& description, const std::string& name, std::string& output,
                    const std::string& options = "", std::string* messages = nullptr) {
  std::string descriptionPath = h264test::tempPath(name + ".txt");
  h264test::writeFile(descriptionPath, Bytes(description.begin(), description.end()));
  output = h264test::tempPath(name + ".264");
  std::string log = h264test::tempPath(name + ".log");
  int status = h264test::runCommand(h264test::binPath("stream_synth") + " -q " + options + " " + descriptionPath +
                                    " " + output + " >" + log + " 2>&1");
  if (messages != nullptr) {
    Bytes text = h264test::readFile(log);
    messages->assign(text.begin(), text.end());
  }
  return status;
}

inline int runSynthFile(const std::string& descriptionFile, const std::string& name, std::string& output,
                        const std::string& options = "") {
  output = h264test::tempPath(name + ".264");
  return h264test::runCommand(h264test::binPath("stream_synth") + " -q " + options + " " +
                              h264test::testDataPath("synth/" + descriptionFile) + " " + output + " >/dev/null");
}

}  // namespace synthtest
