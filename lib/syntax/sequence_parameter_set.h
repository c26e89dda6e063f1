#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/status.h"
#include "syntax/resize_parameters.h"
#include "syntax/scaling_matrix.h"
#include "syntax/stream_mode.h"
#include "syntax/vui_parameters.h"

namespace h264 {

// One sequence parameter set (nal_unit_type 7): the published syntax of profiles 66, 77, 88 and
// 100, the scalable-coding block of profile 83, and the two optional trailing tool groups.
// Chroma formats other than 4:2:0, bit depths other than 8 and lossless coding are refused;
// frame cropping and VUI are refused too, except in the standard-streams mode, which reads them
// and refuses only a crop window that leaves no picture and VUI values outside their ranges.
class SequenceParameterSet {
 public:
  static constexpr uint32_t MaxVectorModes = 8;
  static constexpr uint32_t MaxVectorLengths = 16;
  static constexpr uint32_t MaxRefFramesInPicOrderCntCycle = 255;
  static constexpr uint32_t ScalableProfile = 83;

  static Status create(std::shared_ptr<SequenceParameterSet>& sps);

  // Reads the payload after the NAL unit header. A value outside its range or outside what is
  // decoded is InvalidSyntax; a read past the end of the payload is Failed.
  Status read(HeaderSymbolReadInterface& reader, uint32_t nalUnitType, StreamMode mode = StreamMode::Native);
  // Writes the payload that read reads back, with the rbsp trailing bits.
  Status write(HeaderSymbolWriter& writer) const;
  // A complete NAL unit of type 7 (header byte, payload with emulation prevention).
  Status writeNalUnit(std::vector<uint8_t>& unit, uint32_t nal_ref_idc = 3) const;

  uint32_t frameSizeInMbs() const { return frameWidthInMbs * frameHeightInMbs; }
  uint32_t frameWidth() const { return 16 * frameWidthInMbs; }
  uint32_t frameHeight() const { return 16 * frameHeightInMbs; }
  // Height of the slice group map in map units (frame rows, or field rows when not frame_mbs_only).
  uint32_t heightInMapUnits() const { return frame_mbs_only_flag ? frameHeightInMbs : frameHeightInMbs / 2; }
  uint32_t maxFrameNum() const { return 1u << log2MaxFrameNum; }
  // The crop window in luma samples of the frame (CropUnitX, CropUnitY of 4:2:0 applied), and
  // the size that is left.
  uint32_t cropLeft() const { return 2 * frame_crop_left_offset; }
  uint32_t cropRight() const { return 2 * frame_crop_right_offset; }
  uint32_t cropTop() const { return cropUnitY() * frame_crop_top_offset; }
  uint32_t cropBottom() const { return cropUnitY() * frame_crop_bottom_offset; }
  uint32_t croppedWidth() const { return frameWidth() - cropLeft() - cropRight(); }
  uint32_t croppedHeight() const { return frameHeight() - cropTop() - cropBottom(); }
  // Frames of this size that the level's MaxDPB holds (Table A-1); 0 for a level without a row.
  uint32_t maxDpbFrames() const;
  // Fills the enhancement-side geometry of the resampling record; other members are not touched.
  void fillResizeParameters(ResizeParameters& parameters) const;

  bool operator==(const SequenceParameterSet&) const = default;

  uint32_t nalUnitType = 0;
  uint32_t layer = 0;  // used only when writing
  uint32_t profile_idc = ScalableProfile;
  bool constrained_set0_flag = false;
  bool constrained_set1_flag = false;
  bool constrained_set2_flag = false;
  bool constrained_set3_flag = false;
  uint32_t level_idc = 0;
  uint32_t seq_parameter_set_id = ~0u;
  bool seq_scaling_matrix_present_flag = false;
  ScalingMatrix scalingMatrix;
  uint32_t log2MaxFrameNum = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2MaxPicOrderCntLsb = 4;
  bool delta_pic_order_always_zero_flag = false;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  std::vector<int32_t> offsetForRefFrame;  // num_ref_frames_in_pic_order_cnt_cycle entries
  uint32_t num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  uint32_t frameWidthInMbs = 0;
  uint32_t frameHeightInMbs = 0;  // frame height, also when the map units are field rows
  bool direct_8x8_inference_flag = false;
  bool frame_cropping_flag = false;
  uint32_t frame_crop_left_offset = 0;  // units of CropUnitX and CropUnitY
  uint32_t frame_crop_right_offset = 0;
  uint32_t frame_crop_top_offset = 0;
  uint32_t frame_crop_bottom_offset = 0;
  bool vui_parameters_present_flag = false;
  VuiParameters vui;
  uint32_t extended_spatial_scalability = 0;  // 0 none, 1 window here, 2 window per slice header
  uint32_t chroma_phase_x_plus1 = 0;
  uint32_t chroma_phase_y_plus1 = 1;
  int32_t scaled_base_left_offset = 0;  // unit: two luma samples
  int32_t scaled_base_top_offset = 0;
  int32_t scaled_base_right_offset = 0;
  int32_t scaled_base_bottom_offset = 0;
  bool interlayer_deblocking_filter_control_present_flag = false;
  bool fgs_info_present = true;
  bool fgs_cycle_aligned_fragment = false;
  uint32_t numVectorModes = 1;
  bool fgs_coding_mode[MaxVectorModes] = {};
  uint32_t groupingSize[MaxVectorModes] = {1, 1, 1, 1, 1, 1, 1, 1};
  uint32_t vectorLengthCount[MaxVectorModes] = {};
  uint32_t vectorLengths[MaxVectorModes][MaxVectorLengths] = {};  // reverse order of reading
  bool frame_mbs_only_flag = true;
  bool mb_adaptive_frame_field_flag = false;
  bool rdco_block_sizes = false;
  bool rdco_motion_compensation_y = false;
  bool rdco_motion_compensation_c = false;
  bool rdco_deblocking = false;
  bool four_tap_motion_compensation_y = false;  // 4tap_motion_compensation_y
  bool AVC_rewrite_flag = false;
  bool AVC_adaptive_rewrite_flag = false;
  // Whether the optional trailing groups were in the payload; the writer writes a group when it
  // was read or any of its flags is set.
  bool fourTapFlagPresent = false;
  bool rdcoFlagsPresent = false;

 private:
  Status readPayload(HeaderSymbolReadInterface& reader, StreamMode mode);
  Status readScalableBlock(HeaderSymbolReadInterface& reader);
  Status readVectorLengths(HeaderSymbolReadInterface& reader, uint32_t mode);
  Status readPicOrderCount(HeaderSymbolReadInterface& reader);
  Status readTrailingGroups(HeaderSymbolReadInterface& reader);
  Status readFrameCropping(HeaderSymbolReadInterface& reader);
  uint32_t cropUnitY() const { return frame_mbs_only_flag ? 2 : 4; }
  Status writeScalableBlock(HeaderSymbolWriter& writer) const;
  Status writeVectorLengths(HeaderSymbolWriter& writer, uint32_t mode) const;
};

}  // namespace h264
