#pragma once
// Helpers shared by the SEI tests: units built from raw payload bits, and reading them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bitstream/bit_writer.h"
#include "syntax/sei_message.h"

namespace seitest {

using Bytes = std::vector<uint8_t>;

struct ReadResult {
  h264::Status status = h264::Failed;
  h264::SeiMessageList messages;
};

inline ReadResult readUnit(const Bytes& unit, bool softEnd = false) {
  ReadResult result;
  result.status = h264::readSeiNalUnit(unit.data(), unit.size(), result.messages, softEnd);
  return result;
}

// One message whose payload is written by `payload` straight into the bits (type and size bytes
// first, the size taken from the payload's length), optionally followed by more raw RBSP bytes,
// then the trailing bits.
struct RawMessage {
  uint32_t payloadType;
  std::function<void(h264::BitWriteBuffer&)> payload;
};

inline void appendHeaderValue(h264::BitWriteBuffer& bits, uint32_t value) {
  for (; value >= 255; value -= 255) bits.writeCode(255, 8);
  bits.writeCode(value, 8);
}

inline Bytes rawUnit(const std::vector<RawMessage>& messages) {
  h264::BitWriteBuffer rbsp;
  for (const RawMessage& message : messages) {
    h264::BitWriteBuffer payload;
    message.payload(payload);
    payload.writeAlignmentBits();
    appendHeaderValue(rbsp, message.payloadType);
    appendHeaderValue(rbsp, static_cast<uint32_t>(payload.bytes().size()));
    rbsp.writeBytes(payload.bytes().data(), static_cast<uint32_t>(payload.bytes().size()));
  }
  rbsp.writeTrailingBits();
  h264::NalUnitHeader header;
  header.nal_unit_type = 6;
  return h264::makeNalUnit(header, rbsp.bytes());
}

// A unit from RBSP bytes given as they are (header byte added, emulation prevention applied).
inline Bytes unitFromRbsp(const Bytes& rbsp) {
  h264::NalUnitHeader header;
  header.nal_unit_type = 6;
  return h264::makeNalUnit(header, rbsp);
}

}  // namespace seitest
