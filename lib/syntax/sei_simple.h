/*
 * Declares four SEI message classes that share the SeiMessage interface, each passing its own Type
 * constant to the base constructor. Their fields are public and start with usable defaults, so a
 * message can be filled by read or by hand and then passed to write. Because callers can set any
 * value, limits such as the slice group count are checked when the data is used, not when it is
 * assigned.
 */
#pragma once
#include <cstdint>

#include "syntax/sei_message.h"

namespace h264 {

// Sub-sequence information (payloadType 10).
class SubSeqSEI : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::SubSequence;

  SubSeqSEI() : SeiMessage(Type) {}
  SubSeqSEI(const SubSeqSEI&) = default;
  SubSeqSEI& operator=(const SubSeqSEI&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // sub_seq_frame_num is compared only when its flag is set.
  bool operator==(const SubSeqSEI& other) const;

  uint32_t sub_seq_layer_num = 0;
  uint32_t sub_seq_layer_id = 0;
  bool first_ref_pic_flag = false;
  bool leading_non_ref_pic_flag = false;
  bool last_pic_flag = false;
  // Decides whether sub_seq_frame_num is present in the payload; set both together when filling
  // the message by hand.
  bool sub_seq_frame_num_flag = false;
  uint32_t sub_seq_frame_num = 0;

 private:
  // Does the parsing for read, which calls it under readGuarded.
  Status readFields(HeaderSymbolReadInterface& reader);
};

// Motion-constrained slice group set (payloadType 18).
class MotionConstrainedSliceGroupSet : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::MotionConstrainedSliceGroupSet;
  // Capacity of slice_group_id, and so the exclusive upper limit for
  // Num_slice_groups_in_set_minus1.
  static constexpr uint32_t MaxSliceGroups = 8;

  MotionConstrainedSliceGroupSet() : SeiMessage(Type) {}
  MotionConstrainedSliceGroupSet(const MotionConstrainedSliceGroupSet&) = default;
  MotionConstrainedSliceGroupSet& operator=(const MotionConstrainedSliceGroupSet&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // Entries beyond the count are not compared.
  bool operator==(const MotionConstrainedSliceGroupSet& other) const;

  // Holds the count minus one: the default 0 means one entry is in use, and an empty set cannot be
  // expressed.
  uint32_t Num_slice_groups_in_set_minus1 = 0;
  uint32_t slice_group_id[MaxSliceGroups] = {};
  bool exact_sample_value_match_flag = true;
  bool frm_rate_info_present_flag = false;

 private:
  Status readFields(HeaderSymbolReadInterface& reader);
};

// Sub-picture scalable layer (payloadType 23): one layer identifier.
class SubPictureScalableLayer : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::SubPictureScalableLayer;

  SubPictureScalableLayer() : SeiMessage(Type) {}
  SubPictureScalableLayer(const SubPictureScalableLayer&) = default;
  SubPictureScalableLayer& operator=(const SubPictureScalableLayer&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  bool operator==(const SubPictureScalableLayer& other) const { return layer_id == other.layer_id; }

  uint32_t layer_id = 0;
};

// Every payload type without a class of its own: the payload is skipped; the writer emits
// payloadSize zero bytes.
class ReservedSei : public SeiMessage {
 public:
  static constexpr uint32_t Type = SeiType::Reserved;

  // Pass the payload length when the object is going to be read; the default of 0 describes an
  // empty payload.
  explicit ReservedSei(uint32_t size = 0) : SeiMessage(Type), payloadSize(size) {}
  ReservedSei(const ReservedSei&) = default;
  ReservedSei& operator=(const ReservedSei&) = default;

  Status write(HeaderSymbolWriter& writer) const override;
  Status read(HeaderSymbolReadInterface& reader) override;
  // The size is the only thing kept about the payload, so two messages of equal length are equal
  // whatever bytes they were read from.
  bool operator==(const ReservedSei& other) const { return payloadSize == other.payloadSize; }

  uint32_t payloadSize;
};

}  // namespace h264
