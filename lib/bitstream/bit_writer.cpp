/*
 * Builds a payload bit by bit and wraps finished payload bytes into a NAL unit. Every write of
 * BitWriteBuffer ends in writeCode(), which opens a new zero byte whenever bitCount_ reaches a
 * multiple of 8 and then only sets one bits. makeNalUnit() works on completed bytes: the header
 * goes in front as it is, and the payload alone is escaped.
 */
#include "bitstream/bit_writer.h"

namespace h264 {

void BitWriteBuffer::writeCode(uint32_t value, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    uint32_t bit = (value >> i) & 1;
    if ((bitCount_ & 7) == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bitCount_ & 7));
    ++bitCount_;
  }
}

void BitWriteBuffer::writeUe(uint32_t value) {
  // 64 bits wide because the largest value plus one needs 33 bits. For value 4 this is 5, so bits
  // becomes 2 and the output is 00, 1, then 5 - 4 = 1 in two bits: 00101.
  uint64_t codePlusOne = uint64_t{value} + 1;
  uint32_t bits = 0;
  while ((codePlusOne >> bits) > 1) ++bits;
  if (bits != 0) {
    // zeros, then the code number plus one in bits + 1 bits (its leading one included)
    for (uint32_t i = 0; i < bits; ++i) writeCode(0, 1);
  }
  writeCode(1, 1);
  if (bits != 0) writeCode(static_cast<uint32_t>(codePlusOne - (uint64_t{1} << bits)), bits);
}

void BitWriteBuffer::writeSe(int32_t value) {
  int64_t v = value;
  // Positive values take the odd codes and the others the even ones: 3 becomes 5, -3 becomes 6, 0
  // stays 0.
  uint64_t code = v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v);
  writeUe(static_cast<uint32_t>(code));
}

void BitWriteBuffer::writeAlignmentBits() {
  if (isByteAligned()) return;
  writeCode(1, 1);
  writeAlignmentZeros();
}

void BitWriteBuffer::writeAlignmentZeros() {
  while (!isByteAligned()) writeCode(0, 1);
}

void BitWriteBuffer::writeTrailingBits() {
  writeCode(1, 1);
  writeAlignmentZeros();
}

void BitWriteBuffer::writeBytes(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) writeCode(bytes[i], 8);
}

void appendWithEmulationPrevention(const uint8_t* rbsp, size_t size, std::vector<uint8_t>& out) {
  uint32_t zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t byte = rbsp[i];
    // The count never passes 2, as a third zero brings an insertion and starts it again: 00 00 00
    // 01 becomes 00 00 03 00 01.
    if (zeros == 2 && byte <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  if (size != 0 && rbsp[size - 1] == 0) out.push_back(0x03);
}

void appendNalUnitHeader(const NalUnitHeader& header, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(((header.nal_ref_idc & 3) << 5) | (header.nal_unit_type & 0x1F)));
  if (!hasHeaderExtension(header.nal_unit_type)) return;
  // The mask leaves the two top bits zero, which NalUnitReader::openNalUnit() demands of this
  // byte.
  out.push_back(static_cast<uint8_t>(header.priority_id & 0x3F));
  out.push_back(static_cast<uint8_t>(((header.temporal_level & 7) << 5) | ((header.dependency_id & 7) << 2) |
                                     (header.quality_level & 3)));
  out.push_back(static_cast<uint8_t>((header.layer_base_flag << 7) | (header.use_base_prediction_flag << 6) |
                                     (header.discardable_flag << 5) | (header.fgs_frag_flag << 4) |
                                     (header.fgs_last_frag_flag << 3) | ((header.fgs_frag_order & 3) << 1) |
                                     (header.tl0_pic_idx_present_flag ? 1 : 0)));
}

std::vector<uint8_t> makeNalUnit(const NalUnitHeader& header, const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> unit;
  // Only an estimate of the growth; the vector still grows if more bytes are inserted.
  unit.reserve(rbsp.size() + rbsp.size() / 64 + 8);
  appendNalUnitHeader(header, unit);
  appendWithEmulationPrevention(rbsp.data(), rbsp.size(), unit);
  return unit;
}

}  // namespace h264
