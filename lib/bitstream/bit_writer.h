#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream/nal_unit.h"
#include "bitstream/status.h"

namespace h264 {

// MSB-first bit writer into a growing byte array (an RBSP: no emulation prevention).
class BitWriteBuffer {
 public:
  void writeCode(uint32_t value, uint32_t n);  // 1 <= n <= 32, the low n bits of value
  void writeFlag(bool flag) { writeCode(flag ? 1 : 0, 1); }
  void writeUe(uint32_t value);
  void writeSe(int32_t value);
  // A one bit and then zeros up to the byte boundary, only when not aligned.
  void writeAlignmentBits();
  void writeAlignmentZeros();
  // rbsp_stop_one_bit and the zero bits up to the byte boundary.
  void writeTrailingBits();
  void writeBytes(const uint8_t* bytes, uint32_t count);

  bool isByteAligned() const { return (bitCount_ & 7) == 0; }
  uint64_t bitCount() const { return bitCount_; }
  // The bytes written so far; an incomplete last byte is padded with zeros.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  void clear() {
    bytes_.clear();
    bitCount_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bitCount_ = 0;
};

// Header-level writes mirroring HeaderSymbolReader, with the same trace tags.
class HeaderSymbolWriter {
 public:
  explicit HeaderSymbolWriter(BitWriteBuffer& bits) : bits_(bits) {}

  Status writeUe(uint32_t value, const char*) {
    bits_.writeUe(value);
    return Ok;
  }
  Status writeSe(int32_t value, const char*) {
    bits_.writeSe(value);
    return Ok;
  }
  Status writeCode(uint32_t value, uint32_t n, const char*) {
    if (n == 0 || n > 32) return Failed;
    if (n < 32 && (value >> n) != 0) return Failed;  // the value does not fit its field
    bits_.writeCode(value, n);
    return Ok;
  }
  Status writeFlag(bool flag, const char*) {
    bits_.writeFlag(flag);
    return Ok;
  }
  Status writeAlignmentBits() {
    bits_.writeAlignmentBits();
    return Ok;
  }
  Status writeAlignmentZeros() {
    bits_.writeAlignmentZeros();
    return Ok;
  }
  Status writeTrailingBits() {
    bits_.writeTrailingBits();
    return Ok;
  }
  BitWriteBuffer& bits() { return bits_; }

 private:
  BitWriteBuffer& bits_;
};

// Inserts emulation prevention bytes so that no 0x00 0x00 0x0[0-3] appears in the output;
// a final 0x00 gets a 0x03 after it (a unit must not end with a zero byte).
void appendWithEmulationPrevention(const uint8_t* rbsp, size_t size, std::vector<uint8_t>& out);
// The one-byte header, and the three extension bytes for types 14, 20 and 21.
void appendNalUnitHeader(const NalUnitHeader& header, std::vector<uint8_t>& out);
// A whole NAL unit (without start code): header, then the RBSP with emulation prevention.
std::vector<uint8_t> makeNalUnit(const NalUnitHeader& header, const std::vector<uint8_t>& rbsp);

}  // namespace h264
