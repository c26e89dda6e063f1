/*
 * Turns one NAL unit's bytes into a decoded header and a bit reader placed on the payload.
 * openNalUnit decodes the header, strips emulation prevention in the packet's own bytes, finds the
 * bit length and initialises the reader given to setBitReader. Units whose payload is to be
 * skipped leave that reader with zero bits. The length found while stripping is saved for a later
 * opening of the same bytes without stripping.
 */
#include "bitstream/nal_unit.h"

#include <cstring>
#include <new>

namespace h264 {

void NalUnitHeader::clearExtension() {
  priority_id = 0;
  temporal_level = 0;
  dependency_id = 0;
  quality_level = 0;
  layer_base_flag = true;
  use_base_prediction_flag = false;
  discardable_flag = false;
  fgs_frag_flag = false;
  fgs_last_frag_flag = false;
  fgs_frag_order = 0;
  tl0_pic_idx_present_flag = false;
}

void NalUnitHeader::decodeExtension(const uint8_t* bytes) {
  priority_id = bytes[0] & 0x3F;
  // 0x45, in bits 010 001 01, gives temporal_level 2, dependency_id 1 and quality_level 1.
  temporal_level = bytes[1] >> 5;
  dependency_id = (bytes[1] >> 2) & 7;
  quality_level = bytes[1] & 3;
  layer_base_flag = (bytes[2] >> 7) & 1;
  use_base_prediction_flag = (bytes[2] >> 6) & 1;
  discardable_flag = (bytes[2] >> 5) & 1;
  fgs_frag_flag = (bytes[2] >> 4) & 1;
  fgs_last_frag_flag = (bytes[2] >> 3) & 1;
  fgs_frag_order = (bytes[2] >> 1) & 3;
  tl0_pic_idx_present_flag = bytes[2] & 1;
}

bool isLostSliceMarker(const uint8_t* data, uint32_t size) {
  return size >= 5 && data[1] == 0xCE && data[2] == 0xFA && data[3] == 0xAD && data[4] == 0xDE;
}

// `in` reads ahead while `out` writes behind it, and `zeros` counts the zero bytes just copied: 00
// 00 03 01 becomes 00 00 01 and the size 3.
uint32_t removeEmulationPrevention(uint8_t* bytes, uint32_t size) {
  uint32_t out = 0;
  uint32_t zeros = 0;
  uint32_t in = 0;
  while (in < size) {
    if (zeros == 0) {
      // The bytes up to the next zero byte are copied as they are (in place until the first
      // dropped byte).
      const void* zero = std::memchr(bytes + in, 0, size - in);
      const uint32_t end = zero != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - bytes) : size;
      if (out != in) std::memmove(bytes + out, bytes + in, end - in);
      out += end - in;
      in = end;
      if (in >= size) break;
    }
    uint8_t byte = bytes[in];
    if (zeros == 2 && byte == 0x03) {
      zeros = 0;
      if (++in >= size) break;
      byte = bytes[in];  // the byte after a dropped 0x03 is copied untested
    }
    bytes[out++] = byte;
    // The byte after a dropped 0x03 starts a new count, so 00 00 03 00 00 03 loses both.
    zeros = byte == 0x00 ? zeros + 1 : 0;
    ++in;
  }
  return out;
}

uint32_t payloadBitLength(const uint8_t* bytes, uint32_t size) {
  uint32_t p = size;
  while (p > 0 && bytes[p - 1] == 0) --p;
  if (p == 0) return 0;
  uint8_t last = bytes[p - 1];
  uint32_t trailingZeros = 0;
  while (((last >> trailingZeros) & 1) == 0) ++trailingZeros;
  // For B0 40 00 the last non-zero byte is the second, with 6 zeros below its lowest one bit: 16 -
  // 6 = 10 bits.
  return 8 * p - trailingZeros;
}

Status NalUnitReader::create(NalUnitReader*& reader) {
  reader = new (std::nothrow) NalUnitReader();
  return reader != nullptr ? Ok : Failed;
}

Status NalUnitReader::destroy(NalUnitReader* reader) {
  delete reader;
  return Ok;
}

Status NalUnitReader::setBitReader(BitReadBuffer* bitReader) {
  if (bitReader == nullptr) return Failed;
  bits_ = bitReader;
  return Ok;
}

Status NalUnitReader::openNalUnit(PacketBase& packet, uint32_t& removedBytes, bool removeEmulation,
                                  bool recomputeLength, bool headerOnly, uint32_t fragmentCount,
                                  const uint8_t* const* fragmentPositions) {
  if (packet.size == 0 || packet.data == nullptr) return Failed;
  uint8_t* bytes = packet.data;
  if (bytes[0] & 0x80) return Failed;
  header_.nal_ref_idc = bytes[0] >> 5;
  header_.nal_unit_type = bytes[0] & 0x1F;

  // Must come before the extension check: in a unit of an extended type the marker's 0xCE has its
  // top two bits set and would be refused there.
  if (isLostSliceMarker(bytes, packet.size)) {
    removedBytes = 0;
    payload_ = bytes + 1;
    return clearReader();
  }

  uint32_t headerLength = 1;
  if (hasHeaderExtension(header_.nal_unit_type)) {
    if (packet.size < 4 || (bytes[1] & 0xC0) != 0) return Failed;
    header_.decodeExtension(bytes + 1);
    headerLength = 4;
  } else {
    header_.clearExtension();
  }

  uint8_t* payload = bytes + headerLength;
  payload_ = payload;
  uint32_t payloadSize = packet.size - headerLength;
  bool otherLayerDiscardable = header_.discardable_flag && header_.dependency_id < targetDependencyId;
  // With no payload bytes the bit length below comes out as 0, and the unit still opens with its
  // header decoded.
  if (otherLayerDiscardable && !parseAllDiscardable) payloadSize = 0;

  if (header_.nal_unit_type == NalType::EndOfSequence || header_.nal_unit_type == NalType::EndOfStream)
    return clearReader();

  removedBytes = payloadSize;
  if (headerOnly) {
    removedBytes = 0;
  } else if (removeEmulation) {
    payloadSize = removeEmulationPrevention(payload, payloadSize);
    removedBytes -= payloadSize;
  }
  uint32_t bitLength = payloadBitLength(payload, payloadSize);

  uint32_t lengthForReader;
  // Tested before removeEmulation so that a discardable unit of a lower layer does not overwrite
  // savedBitLength_.
  if (otherLayerDiscardable) {
    lengthForReader = bitLength;
  } else if (removeEmulation) {
    lengthForReader = bitLength;
    savedBitLength_ = bitLength;
  } else if (recomputeLength) {
    lengthForReader = bitLength;
  } else {
    // Stripping leaves packet.size as it was, so old bytes remain behind the shortened payload and
    // a new count could end in them. The length saved when the payload was stripped is used
    // instead.
    lengthForReader = savedBitLength_;
  }

  // The saved length belongs to the converted payload, never longer than the bytes at hand.
  if (lengthForReader > 8 * payloadSize) lengthForReader = 8 * payloadSize;

  // Unlike the earlier test this one also takes in layers above the target.
  if (header_.discardable_flag && header_.dependency_id != targetDependencyId && !parseAllDiscardable)
    return clearReader();
  if (bits_ == nullptr) return Failed;
  return bits_->init(payload, lengthForReader, fragmentCount, fragmentPositions);
}

// A unit whose payload is not read: the reader is left with no bits, so that nothing reads the
// bytes of an earlier unit (which may be gone).
Status NalUnitReader::clearReader() {
  // Static, so that the address handed to the reader stays valid after the return.
  static const uint8_t kNothing = 0;
  if (bits_ != nullptr) H264_RETURN_ON_ERROR(bits_->init(&kNothing, 0));
  return Ok;
}

Status NalUnitReader::readAccessUnitDelimiter() {
  if (bits_ != nullptr && bits_->bitsLeft() >= 3) bits_->readKnown(3);  // primary_pic_type
  return Ok;
}

}  // namespace h264
