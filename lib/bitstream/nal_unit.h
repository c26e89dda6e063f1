#pragma once
#include <cstdint>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/packet_buffer.h"
#include "bitstream/status.h"

namespace h264 {

// nal_unit_type values the system knows.
namespace NalType {
inline constexpr uint32_t Slice = 1;
inline constexpr uint32_t DataPartitionA = 2;
inline constexpr uint32_t DataPartitionC = 4;
inline constexpr uint32_t IdrSlice = 5;
inline constexpr uint32_t Sei = 6;
inline constexpr uint32_t Sps = 7;
inline constexpr uint32_t Pps = 8;
inline constexpr uint32_t AccessUnitDelimiter = 9;
inline constexpr uint32_t EndOfSequence = 10;
inline constexpr uint32_t EndOfStream = 11;
inline constexpr uint32_t Filler = 12;
inline constexpr uint32_t Prefix = 14;
inline constexpr uint32_t ScalableSlice = 20;
inline constexpr uint32_t ScalableIdrSlice = 21;
}  // namespace NalType

// Units of these types carry the three-byte scalable extension after the first header byte.
inline bool hasHeaderExtension(uint32_t nalUnitType) {
  return nalUnitType == NalType::Prefix || nalUnitType == NalType::ScalableSlice ||
         nalUnitType == NalType::ScalableIdrSlice;
}

struct NalUnitHeader {
  uint32_t nal_ref_idc = 0;
  uint32_t nal_unit_type = 0;
  uint32_t priority_id = 0;
  uint32_t temporal_level = 0;
  uint32_t dependency_id = 0;
  uint32_t quality_level = 0;
  bool layer_base_flag = true;
  bool use_base_prediction_flag = false;
  bool discardable_flag = false;
  bool fgs_frag_flag = false;
  bool fgs_last_frag_flag = false;
  uint32_t fgs_frag_order = 0;
  bool tl0_pic_idx_present_flag = false;

  // Sets the extension fields to the values of a unit without extension.
  void clearExtension();
  // Decodes bytes 1 to 3 of an extended header.
  void decodeExtension(const uint8_t* bytes);
  bool operator==(const NalUnitHeader&) const = default;
};

// Lost-slice markers carry 0xCE 0xFA 0xAD 0xDE in bytes 1 to 4.
bool isLostSliceMarker(const uint8_t* data, uint32_t size);

// Removes emulation prevention bytes in place; returns the new size.
uint32_t removeEmulationPrevention(uint8_t* bytes, uint32_t size);
// Bit length of a payload: up to and including the rbsp_stop_one_bit; 0 without a non-zero byte.
uint32_t payloadBitLength(const uint8_t* bytes, uint32_t size);

class NalUnitReader {
 public:
  static Status create(NalUnitReader*& reader);
  static Status destroy(NalUnitReader* reader);
  Status setBitReader(BitReadBuffer* bitReader);

  Status openNalUnit(PacketBase& packet, uint32_t& removedBytes, bool removeEmulation, bool recomputeLength,
                     bool headerOnly, uint32_t fragmentCount = 0, const uint8_t* const* fragmentPositions = nullptr);
  // Convenience form for a unit read once: emulation prevention removed, length computed.
  Status openNalUnit(PacketBase& packet) {
    uint32_t removed = 0;
    return openNalUnit(packet, removed, true, false, false);
  }

  const NalUnitHeader& header() const { return header_; }
  uint32_t bitsLeft() const { return bits_ != nullptr ? bits_->bitsLeft() : 0; }
  const uint8_t* payload() const { return payload_; }
  Status readAccessUnitDelimiter();

  bool parseAllDiscardable = false;
  uint32_t targetDependencyId = 0;

 private:
  Status clearReader();

  BitReadBuffer* bits_ = nullptr;
  const uint8_t* payload_ = nullptr;
  NalUnitHeader header_;
  uint32_t savedBitLength_ = 0;
};

}  // namespace h264
