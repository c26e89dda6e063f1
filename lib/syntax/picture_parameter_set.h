#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/status.h"
#include "syntax/scaling_matrix.h"

namespace h264 {

// One picture parameter set (nal_unit_type 8), with the High-profile tail that is present only
// while payload bits remain.
class PictureParameterSet {
 public:
  static constexpr uint32_t MaxPpsId = 255;
  static constexpr uint32_t MaxSpsId = 31;
  static constexpr uint32_t MaxSliceGroups = 8;
  // Reference index lists hold at most 32 entries.
  static constexpr uint32_t MaxNumRefIdxActive = 32;

  static Status create(std::shared_ptr<PictureParameterSet>& pps);

  // Reads the payload after the NAL unit header. A value outside its range is InvalidSyntax; a
  // read past the end of the payload is Failed.
  Status read(HeaderSymbolReadInterface& reader, uint32_t nalUnitType);
  // Writes the payload that read reads back, with the rbsp trailing bits.
  Status write(HeaderSymbolWriter& writer) const;
  // A complete NAL unit of type 8 (header byte, payload with emulation prevention).
  Status writeNalUnit(std::vector<uint8_t>& unit, uint32_t nal_ref_idc = 3) const;

  uint32_t numSliceGroups() const { return num_slice_groups_minus1 + 1; }
  // The chroma QP offset of Cr: second_chroma_qp_index_offset when the tail was sent, else
  // chroma_qp_index_offset (the published inference for a set without the tail).
  int32_t crQpIndexOffset() const { return tailPresent ? second_chroma_qp_index_offset : chroma_qp_index_offset; }

  bool operator==(const PictureParameterSet&) const = default;

  uint32_t nalUnitType = 0;
  uint32_t layer = 0;  // used only when writing
  uint32_t pic_parameter_set_id = ~0u;
  uint32_t seq_parameter_set_id = ~0u;
  bool entropy_coding_mode_flag = false;
  bool pic_order_present_flag = false;
  uint32_t num_slice_groups_minus1 = 0;
  uint32_t slice_group_map_type = 0;
  uint32_t run_length_minus1[MaxSliceGroups] = {};
  uint32_t top_left[MaxSliceGroups] = {};
  uint32_t bottom_right[MaxSliceGroups] = {};
  bool slice_group_change_direction_flag = false;
  uint32_t slice_group_change_rate_minus1 = 0;
  uint32_t num_slice_group_map_units_minus1 = 0;
  std::vector<uint32_t> slice_group_id;  // map type 6: one entry per map unit
  uint32_t numRefIdxL0Active = 0;
  uint32_t numRefIdxL1Active = 0;
  bool weighted_pred_flag = false;
  uint32_t weighted_bipred_idc = 0;
  uint32_t picInitQp = 26;
  int32_t pic_init_qs_minus26 = 0;  // read and otherwise unused
  int32_t chroma_qp_index_offset = 0;
  bool deblocking_filter_parameters_present_flag = false;
  bool constrained_intra_pred_flag = false;
  bool transform_8x8_mode_flag = false;
  bool pic_scaling_matrix_present_flag = false;
  ScalingMatrix scalingMatrix;
  int32_t second_chroma_qp_index_offset = 0;
  bool redundant_pic_cnt_present_flag = false;
  // The tail (transform_8x8_mode_flag onward) was in the payload; the writer writes it when it
  // was read or any of its values differs from what its absence gives.
  bool tailPresent = false;

 private:
  Status readPayload(HeaderSymbolReadInterface& reader);
  Status readSliceGroups(HeaderSymbolReadInterface& reader);
  Status writeSliceGroups(HeaderSymbolWriter& writer) const;
};

// Bits of one slice_group_id: 1 for two slice groups, 2 for three or four, 3 for five to eight.
uint32_t sliceGroupIdBits(uint32_t num_slice_groups_minus1);

}  // namespace h264
