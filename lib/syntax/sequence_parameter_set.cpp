/*
 * Converts a sequence parameter set between its coded payload and the members of
 * SequenceParameterSet. read passes control to readPayload, which consumes the fields in bitstream
 * order and calls a helper for each conditional block, since earlier fields decide which later
 * ones exist. Several members hold derived values, such as sizes and log2 counts, instead of the
 * coded "minus" forms, and write undoes those conversions after checking that they can be undone.
 * writeNalUnit wraps the written payload in a NAL unit. The remaining methods compute buffer
 * capacity and resampling geometry from the parsed members.
 */
#include "syntax/sequence_parameter_set.h"

#include <new>

#include "bitstream/nal_unit.h"
#include "syntax/level_limits.h"
#include "syntax/range_check.h"

namespace h264 {

namespace {

// Frames larger than this would overflow 32-bit sample and byte counts (384 bytes a macroblock).
constexpr uint64_t MaxFrameSizeInMbs = 0x7FFFFFFFu / 384;
// A coded 12 gives log2MaxFrameNum 16, so maxFrameNum() is at most 65536.
constexpr uint32_t MaxLog2FrameNumMinus4 = 12;
constexpr uint32_t MaxLog2PicOrderCntLsbMinus4 = 12;

// Both read and write refuse a profile that is not listed here. A profile added to the list also
// needs a decision in hasChromaFormatBlock, because that changes which fields follow.
bool isKnownProfile(uint32_t profile_idc) {
  return profile_idc == 66 || profile_idc == 77 || profile_idc == 83 || profile_idc == 88 || profile_idc == 100;
}

// read and write both use this test to decide whether the chroma, bit depth and scaling matrix
// fields are present. If the two sides disagreed, each later field would be parsed from the wrong
// bit position.
bool hasChromaFormatBlock(uint32_t profile_idc) { return profile_idc == 83 || profile_idc == 100; }

// Bits of ReverseVectLen when `remaining` of the 16 positions are left (0 when only one is).
uint32_t reverseVectorLengthBits(uint32_t remaining) {
  // The code holds length - 1, so 3 bits cover lengths 1 to 8 and serve 5 to 8 remaining
  // positions. With 5 left the code can still express 8, so callers must compare the length with
  // what remains.
  if (remaining <= 1) return 0;
  if (remaining == 2) return 1;
  if (remaining <= 4) return 2;
  if (remaining <= 8) return 3;
  return 4;
}

}  // namespace

Status SequenceParameterSet::create(std::shared_ptr<SequenceParameterSet>& sps) {
  try {
    // If the allocation throws, the assignment does not happen and the caller's pointer keeps its
    // old value.
    sps = std::make_shared<SequenceParameterSet>();
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  return Ok;
}

// Fields are stored as they are parsed and are not rolled back, so after any result but Ok the
// object may mix new and old values. The unit type is recorded without being checked. A ReadStop
// thrown anywhere below ends up here and becomes Failed.
Status SequenceParameterSet::read(HeaderSymbolReadInterface& reader, uint32_t unitType, StreamMode mode) {
  nalUnitType = unitType;
  try {
    return readPayload(reader, mode);
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
}

Status SequenceParameterSet::readPayload(HeaderSymbolReadInterface& reader, StreamMode mode) {
  // Only profile 83 reads this field. Without the reset, an object reused for another profile
  // would keep its old mode and fillResizeParameters would apply a stale window.
  extended_spatial_scalability = 0;
  uint32_t value = 0;
  H264_RETURN_ON_ERROR(reader.readCode(profile_idc, 8, "SPS: profile_idc"));
  H264_RETURN_ON_ERROR(checkAllowed(isKnownProfile(profile_idc), "SPS: profile_idc"));
  H264_RETURN_ON_ERROR(reader.readFlag(constrained_set0_flag, "SPS: constrained_set0_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(constrained_set1_flag, "SPS: constrained_set1_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(constrained_set2_flag, "SPS: constrained_set2_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(constrained_set3_flag, "SPS: constrained_set3_flag"));
  H264_RETURN_ON_ERROR(reader.readCode(value, 4, "SPS: reserved_zero_4bits"));
  H264_RETURN_ON_ERROR(checkRange(value, 0, 0, "SPS: reserved_zero_4bits"));
  H264_RETURN_ON_ERROR(reader.readCode(level_idc, 8, "SPS: level_idc"));
  H264_RETURN_ON_ERROR(reader.readUe(seq_parameter_set_id, "SPS: seq_parameter_set_id"));

  if (hasChromaFormatBlock(profile_idc)) {
    H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: chroma_format_idc"));
    // Equal bounds accept exactly one value. The chroma format, bit depths and bypass flag are
    // therefore not stored, and write emits the same values as constants.
    H264_RETURN_ON_ERROR(checkRange(value, 1, 1, "SPS: chroma_format_idc"));
    H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: bit_depth_luma_minus8"));
    H264_RETURN_ON_ERROR(checkRange(value, 0, 0, "SPS: bit_depth_luma_minus8"));
    H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: bit_depth_chroma_minus8"));
    H264_RETURN_ON_ERROR(checkRange(value, 0, 0, "SPS: bit_depth_chroma_minus8"));
    bool transformBypass = false;
    H264_RETURN_ON_ERROR(reader.readFlag(transformBypass, "SPS: qpprime_y_zero_transform_bypass_flag"));
    H264_RETURN_ON_ERROR(checkAllowed(!transformBypass, "SPS: qpprime_y_zero_transform_bypass_flag"));
    H264_RETURN_ON_ERROR(reader.readFlag(seq_scaling_matrix_present_flag, "SPS: seq_scaling_matrix_present_flag"));
    if (seq_scaling_matrix_present_flag) H264_RETURN_ON_ERROR(scalingMatrix.read(reader, true));
  }

  if (profile_idc == ScalableProfile) H264_RETURN_ON_ERROR(readScalableBlock(reader));

  H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: log2_max_frame_num_minus_4"));
  H264_RETURN_ON_ERROR(checkRange(value, 0, MaxLog2FrameNumMinus4, "SPS: log2_max_frame_num_minus_4"));
  // A coded 0 becomes 4, which makes maxFrameNum() 16.
  log2MaxFrameNum = value + 4;

  H264_RETURN_ON_ERROR(readPicOrderCount(reader));

  H264_RETURN_ON_ERROR(reader.readUe(num_ref_frames, "SPS: num_ref_frames"));
  H264_RETURN_ON_ERROR(
      reader.readFlag(gaps_in_frame_num_value_allowed_flag, "SPS: gaps_in_frame_num_value_allowed_flag"));
  H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: pic_width_in_mbs_minus1"));
  // Widened before adding, because a coded 0xFFFFFFFF plus one would wrap to 0 in 32 bits.
  uint64_t width = uint64_t{value} + 1;
  H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: pic_height_in_map_units_minus1"));
  uint64_t mapUnitRows = uint64_t{value} + 1;
  H264_RETURN_ON_ERROR(reader.readFlag(frame_mbs_only_flag, "SPS: frame_mbs_only_flag"));
  // The coded height counts map units, and the flag that gives their size comes after it, so the
  // height can only be worked out here. For example, a coded 33 means 34 rows: 34 macroblock rows
  // with the flag set, or 68 rows (1088 luma lines) with it clear.
  uint64_t height = frame_mbs_only_flag ? mapUnitRows : 2 * mapUnitRows;
  // Each side on its own first: a product of two sides near 2^32 would wrap.
  H264_RETURN_ON_ERROR(checkRange(width, 1, MaxFrameSizeInMbs, "SPS: pic_width_in_mbs_minus1"));
  H264_RETURN_ON_ERROR(checkRange(height, 1, MaxFrameSizeInMbs, "SPS: pic_height_in_map_units_minus1"));
  // Each side is now at most 5592405, so the product stays below 2^45 and this check sees the true
  // value.
  H264_RETURN_ON_ERROR(checkRange(width * height, 1, MaxFrameSizeInMbs, "SPS: pic_height_in_map_units_minus1"));
  frameWidthInMbs = static_cast<uint32_t>(width);
  frameHeightInMbs = static_cast<uint32_t>(height);
  // The bit is absent when frame_mbs_only_flag is set, so the member is cleared first to drop the
  // value of an earlier read.
  mb_adaptive_frame_field_flag = false;
  if (!frame_mbs_only_flag)
    H264_RETURN_ON_ERROR(reader.readFlag(mb_adaptive_frame_field_flag, "SPS: mb_adaptive_frame_field_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(direct_8x8_inference_flag, "SPS: direct_8x8_inference_flag"));

  const bool standard = mode == StreamMode::Standard;
  H264_RETURN_ON_ERROR(reader.readFlag(frame_cropping_flag, "SPS: frame_cropping_flag"));
  // Outside the standard mode a set flag ends the parse here, before any crop offset is read. The
  // VUI flag below is handled the same way.
  H264_RETURN_ON_ERROR(checkAllowed(!frame_cropping_flag || standard, "SPS: frame_cropping_flag"));
  // Must follow the frame size and frame_mbs_only_flag, since the crop limits are computed from
  // those members.
  H264_RETURN_ON_ERROR(readFrameCropping(reader));
  H264_RETURN_ON_ERROR(reader.readFlag(vui_parameters_present_flag, "SPS: vui_parameters_present_flag"));
  H264_RETURN_ON_ERROR(checkAllowed(!vui_parameters_present_flag || standard, "SPS: vui_parameters_present_flag"));
  if (vui_parameters_present_flag) {
    H264_RETURN_ON_ERROR(readVuiParameters(reader, vui));
    // The standard's buffer must hold the reference frames.
    if (vui.bitstream_restriction_flag)
      H264_RETURN_ON_ERROR(checkRange(vui.max_dec_frame_buffering, num_ref_frames, VuiParameters::MaxDecFrameBuffering,
                                      "VUI: max_dec_frame_buffering"));
  } else {
    // Returns to the defaults so that a reused object does not keep the VUI of an earlier set.
    vui = VuiParameters();
  }

  return readTrailingGroups(reader);
}

// The four offsets must leave at least one crop unit in each direction (H.264 7.4.2.1.1).
Status SequenceParameterSet::readFrameCropping(HeaderSymbolReadInterface& reader) {
  // Clearing the offsets first makes cropLeft() and its companions return 0 when there is no
  // cropping, so the cropped size equals the frame size.
  frame_crop_left_offset = frame_crop_right_offset = frame_crop_top_offset = frame_crop_bottom_offset = 0;
  if (!frame_cropping_flag) return Ok;
  H264_RETURN_ON_ERROR(reader.readUe(frame_crop_left_offset, "SPS: frame_crop_left_offset"));
  H264_RETURN_ON_ERROR(reader.readUe(frame_crop_right_offset, "SPS: frame_crop_right_offset"));
  // The sum is taken in 64 bits because two 32-bit offsets could wrap to a small number. For a
  // width of 1920 the limit is 959 units of two samples, which leaves at least 2 samples. The
  // smallest width, 16, gives a limit of 7, so the subtraction cannot go below zero.
  H264_RETURN_ON_ERROR(checkRange(uint64_t{frame_crop_left_offset} + frame_crop_right_offset, 0, frameWidth() / 2 - 1,
                                  "SPS: frame_crop_right_offset"));
  H264_RETURN_ON_ERROR(reader.readUe(frame_crop_top_offset, "SPS: frame_crop_top_offset"));
  H264_RETURN_ON_ERROR(reader.readUe(frame_crop_bottom_offset, "SPS: frame_crop_bottom_offset"));
  // With 1088 lines and frame_mbs_only_flag set, a unit is 2 lines and the limit is 543; a bottom
  // offset of 4 leaves 1080 lines. With the flag clear a unit is 4 lines and the limit is 271.
  H264_RETURN_ON_ERROR(checkRange(uint64_t{frame_crop_top_offset} + frame_crop_bottom_offset, 0,
                                  frameHeight() / cropUnitY() - 1, "SPS: frame_crop_bottom_offset"));
  return Ok;
}

Status SequenceParameterSet::readScalableBlock(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readFlag(interlayer_deblocking_filter_control_present_flag,
                                       "SPS: interlayer_deblocking_filter_control_present_flag"));
  H264_RETURN_ON_ERROR(reader.readCode(extended_spatial_scalability, 2, "SPS: extended_spatial_scalability"));
  H264_RETURN_ON_ERROR(reader.readCode(chroma_phase_x_plus1, 2, "SPS: chroma_phase_x_plus1"));
  H264_RETURN_ON_ERROR(reader.readCode(chroma_phase_y_plus1, 2, "SPS: chroma_phase_y_plus1"));
  // The four offsets are coded only in mode 1. In the other modes the members keep their earlier
  // values, and fillResizeParameters does not use them.
  if (extended_spatial_scalability == 1) {
    H264_RETURN_ON_ERROR(reader.readSe(scaled_base_left_offset, "SPS: scaled_base_left_offset"));
    H264_RETURN_ON_ERROR(reader.readSe(scaled_base_top_offset, "SPS: scaled_base_top_offset"));
    H264_RETURN_ON_ERROR(reader.readSe(scaled_base_right_offset, "SPS: scaled_base_right_offset"));
    H264_RETURN_ON_ERROR(reader.readSe(scaled_base_bottom_offset, "SPS: scaled_base_bottom_offset"));
  }
  H264_RETURN_ON_ERROR(reader.readFlag(fgs_info_present, "SPS: fgs_info_present"));
  if (fgs_info_present) {
    H264_RETURN_ON_ERROR(reader.readFlag(fgs_cycle_aligned_fragment, "SPS: fgs_cycle_aligned_fragment"));
    uint32_t value = 0;
    H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: fgs_number_fgs_vector_modes"));
    // Checked before the count is used, as it bounds the indexes into the per-mode arrays. A coded
    // 7 gives the full 8 modes.
    H264_RETURN_ON_ERROR(checkRange(value, 0, MaxVectorModes - 1, "SPS: fgs_number_fgs_vector_modes"));
    numVectorModes = value + 1;
    for (uint32_t mode = 0; mode < numVectorModes; ++mode) {
      H264_RETURN_ON_ERROR(reader.readFlag(fgs_coding_mode[mode], "SPS: fgs_coding_mode"));
      // A clear flag means the mode is described by a single grouping size, a set flag by a list
      // of vector lengths. Only the member that belongs to the chosen kind is updated.
      if (!fgs_coding_mode[mode]) {
        H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: GroupingSizeMinus1"));
        groupingSize[mode] = value + 1;
      } else {
        H264_RETURN_ON_ERROR(readVectorLengths(reader, mode));
      }
    }
  } else {
    // The member defaults to 1, so it has to be set to 0 explicitly when the block carries no
    // modes.
    numVectorModes = 0;
  }
  // The rewrite flags are coded only when there is no extended spatial scalability, so the mode
  // read at the start of the block decides whether these bits exist.
  if (extended_spatial_scalability == 0) {
    H264_RETURN_ON_ERROR(reader.readFlag(AVC_rewrite_flag, "SPS: AVC_rewrite_flag"));
    if (AVC_rewrite_flag) H264_RETURN_ON_ERROR(reader.readFlag(AVC_adaptive_rewrite_flag, "SPS: AVC_adaptive_rewrite_flag"));
  }
  return Ok;
}

// The lengths sum to 16; each is coded with the bits its remaining count needs, and is stored in
// reverse order of reading.
Status SequenceParameterSet::readVectorLengths(HeaderSymbolReadInterface& reader, uint32_t mode) {
  // Example: 16 left reads 4 bits, and a 9 gives length 10. Then 6 left reads 3 bits, and a 3
  // gives 4. Then 2 left reads 1 bit, and a 0 gives 1. The last position needs no bits and gives
  // 1. The lengths read are 10, 4, 1, 1 and are stored as 1, 1, 4, 10.
  uint32_t lengths[MaxVectorLengths] = {};
  uint32_t count = 0;
  uint32_t remaining = MaxVectorLengths;
  while (remaining > 0) {
    uint32_t value = 0;
    uint32_t bits = reverseVectorLengthBits(remaining);
    if (bits != 0) H264_RETURN_ON_ERROR(reader.readCode(value, bits, "SPS: ReverseVectLen"));
    uint32_t length = value + 1;
    // Keeps the subtraction below from wrapping: with 6 left, 3 bits could code a length of 8. As
    // each length is at least 1, the loop ends after at most 16 rounds and cannot overrun lengths.
    H264_RETURN_ON_ERROR(checkRange(length, 1, remaining, "SPS: ReverseVectLen"));
    lengths[count++] = length;
    remaining -= length;
  }
  vectorLengthCount[mode] = count;
  // Entries past count are set to zero so that the defaulted operator== does not compare leftovers
  // from an earlier read.
  for (uint32_t k = 0; k < MaxVectorLengths; ++k) vectorLengths[mode][k] = k < count ? lengths[count - 1 - k] : 0;
  return Ok;
}

Status SequenceParameterSet::readPicOrderCount(HeaderSymbolReadInterface& reader) {
  H264_RETURN_ON_ERROR(reader.readUe(pic_order_cnt_type, "SPS: pic_order_cnt_type"));
  H264_RETURN_ON_ERROR(checkRange(pic_order_cnt_type, 0, 2, "SPS: pic_order_cnt_type"));
  uint32_t value = 0;
  // Each type stores only its own fields; the members of the other types keep their previous
  // values.
  switch (pic_order_cnt_type) {
    case 0:
      H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: log2_max_pic_order_cnt_lsb_minus4"));
      H264_RETURN_ON_ERROR(checkRange(value, 0, MaxLog2PicOrderCntLsbMinus4, "SPS: log2_max_pic_order_cnt_lsb_minus4"));
      log2MaxPicOrderCntLsb = value + 4;
      return Ok;
    case 1: {
      H264_RETURN_ON_ERROR(reader.readFlag(delta_pic_order_always_zero_flag, "SPS: delta_pic_order_always_zero_flag"));
      H264_RETURN_ON_ERROR(reader.readSe(offset_for_non_ref_pic, "SPS: offset_for_non_ref_pic"));
      H264_RETURN_ON_ERROR(reader.readSe(offset_for_top_to_bottom_field, "SPS: offset_for_top_to_bottom_field"));
      H264_RETURN_ON_ERROR(reader.readUe(value, "SPS: num_ref_frames_in_pic_order_cnt_cycle"));
      // The check comes before the allocation and limits it to 255 entries. An empty cycle is
      // refused, and write refuses one too.
      H264_RETURN_ON_ERROR(
          checkRange(value, 1, MaxRefFramesInPicOrderCntCycle, "SPS: num_ref_frames_in_pic_order_cnt_cycle"));
      // read catches only ReadStop, so an allocation failure has to be turned into Failed here or
      // it would escape to the caller.
      try {
        offsetForRefFrame.assign(value, 0);
      } catch (const std::bad_alloc&) {
        return Failed;
      }
      for (int32_t& offset : offsetForRefFrame) H264_RETURN_ON_ERROR(reader.readSe(offset, "SPS: offset_for_ref_frame"));
      return Ok;
    }
    default:
      return Ok;  // type 2 carries nothing more
  }
}

Status SequenceParameterSet::readTrailingGroups(HeaderSymbolReadInterface& reader) {
  four_tap_motion_compensation_y = false;
  fourTapFlagPresent = false;
  rdcoFlagsPresent = false;
  // The payload may end after the main syntax, after the single 4-tap flag, or after all five
  // flags. There is no test between the four RCDO flags, so that group is read as a whole once any
  // data follows the 4-tap flag.
  if (!reader.moreRbspData()) return Ok;
  fourTapFlagPresent = true;
  H264_RETURN_ON_ERROR(reader.readFlag(four_tap_motion_compensation_y, "4TAPMC: 4tap_motion_compensation_y"));
  rdco_block_sizes = rdco_motion_compensation_y = rdco_motion_compensation_c = rdco_deblocking = false;
  if (!reader.moreRbspData()) return Ok;
  rdcoFlagsPresent = true;
  H264_RETURN_ON_ERROR(reader.readFlag(rdco_block_sizes, "RCDO: rdco_block_sizes"));
  H264_RETURN_ON_ERROR(reader.readFlag(rdco_motion_compensation_y, "RCDO: rdco_motion_compensation_y"));
  H264_RETURN_ON_ERROR(reader.readFlag(rdco_motion_compensation_c, "RCDO: rdco_motion_compensation_c"));
  H264_RETURN_ON_ERROR(reader.readFlag(rdco_deblocking, "RCDO: rdco_deblocking"));
  return Ok;
}

// Mirrors readPayload field by field. The checks sit between the writes, so after Failed the
// writer may already hold part of a payload and its content should be dropped.
Status SequenceParameterSet::write(HeaderSymbolWriter& writer) const {
  if (!isKnownProfile(profile_idc)) return Failed;
  H264_RETURN_ON_ERROR(writer.writeCode(profile_idc, 8, "SPS: profile_idc"));
  H264_RETURN_ON_ERROR(writer.writeFlag(constrained_set0_flag, "SPS: constrained_set0_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(constrained_set1_flag, "SPS: constrained_set1_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(constrained_set2_flag, "SPS: constrained_set2_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(constrained_set3_flag, "SPS: constrained_set3_flag"));
  H264_RETURN_ON_ERROR(writer.writeCode(0, 4, "SPS: reserved_zero_4bits"));
  H264_RETURN_ON_ERROR(writer.writeCode(level_idc, 8, "SPS: level_idc"));
  H264_RETURN_ON_ERROR(writer.writeUe(seq_parameter_set_id, "SPS: seq_parameter_set_id"));
  if (hasChromaFormatBlock(profile_idc)) {
    H264_RETURN_ON_ERROR(writer.writeUe(1, "SPS: chroma_format_idc"));
    H264_RETURN_ON_ERROR(writer.writeUe(0, "SPS: bit_depth_luma_minus8"));
    H264_RETURN_ON_ERROR(writer.writeUe(0, "SPS: bit_depth_chroma_minus8"));
    H264_RETURN_ON_ERROR(writer.writeFlag(false, "SPS: qpprime_y_zero_transform_bypass_flag"));
    H264_RETURN_ON_ERROR(writer.writeFlag(seq_scaling_matrix_present_flag, "SPS: seq_scaling_matrix_present_flag"));
    if (seq_scaling_matrix_present_flag) H264_RETURN_ON_ERROR(scalingMatrix.write(writer, true));
  }
  if (profile_idc == ScalableProfile) H264_RETURN_ON_ERROR(writeScalableBlock(writer));

  // Accepts 4 to 16. The default of 0 is refused, so a newly created set cannot be written until
  // this member is filled in.
  if (log2MaxFrameNum < 4 || log2MaxFrameNum > 4 + MaxLog2FrameNumMinus4) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(log2MaxFrameNum - 4, "SPS: log2_max_frame_num_minus_4"));
  H264_RETURN_ON_ERROR(writer.writeUe(pic_order_cnt_type, "SPS: pic_order_cnt_type"));
  if (pic_order_cnt_type == 0) {
    if (log2MaxPicOrderCntLsb < 4 || log2MaxPicOrderCntLsb > 4 + MaxLog2PicOrderCntLsbMinus4) return Failed;
    H264_RETURN_ON_ERROR(writer.writeUe(log2MaxPicOrderCntLsb - 4, "SPS: log2_max_pic_order_cnt_lsb_minus4"));
  } else if (pic_order_cnt_type == 1) {
    if (offsetForRefFrame.empty() || offsetForRefFrame.size() > MaxRefFramesInPicOrderCntCycle) return Failed;
    H264_RETURN_ON_ERROR(writer.writeFlag(delta_pic_order_always_zero_flag, "SPS: delta_pic_order_always_zero_flag"));
    H264_RETURN_ON_ERROR(writer.writeSe(offset_for_non_ref_pic, "SPS: offset_for_non_ref_pic"));
    H264_RETURN_ON_ERROR(writer.writeSe(offset_for_top_to_bottom_field, "SPS: offset_for_top_to_bottom_field"));
    H264_RETURN_ON_ERROR(writer.writeUe(static_cast<uint32_t>(offsetForRefFrame.size()),
                                        "SPS: num_ref_frames_in_pic_order_cnt_cycle"));
    for (int32_t offset : offsetForRefFrame) H264_RETURN_ON_ERROR(writer.writeSe(offset, "SPS: offset_for_ref_frame"));
  } else if (pic_order_cnt_type != 2) {
    return Failed;
  }
  H264_RETURN_ON_ERROR(writer.writeUe(num_ref_frames, "SPS: num_ref_frames"));
  H264_RETURN_ON_ERROR(
      writer.writeFlag(gaps_in_frame_num_value_allowed_flag, "SPS: gaps_in_frame_num_value_allowed_flag"));
  if (frameWidthInMbs == 0 || frameHeightInMbs == 0) return Failed;
  // Each map unit then covers two macroblock rows, so 68 rows are coded as 34 units, while 67 rows
  // have no coded form.
  if (!frame_mbs_only_flag && frameHeightInMbs % 2 != 0) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(frameWidthInMbs - 1, "SPS: pic_width_in_mbs_minus1"));
  H264_RETURN_ON_ERROR(writer.writeUe(heightInMapUnits() - 1, "SPS: pic_height_in_map_units_minus1"));
  H264_RETURN_ON_ERROR(writer.writeFlag(frame_mbs_only_flag, "SPS: frame_mbs_only_flag"));
  if (!frame_mbs_only_flag)
    H264_RETURN_ON_ERROR(writer.writeFlag(mb_adaptive_frame_field_flag, "SPS: mb_adaptive_frame_field_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(direct_8x8_inference_flag, "SPS: direct_8x8_inference_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(frame_cropping_flag, "SPS: frame_cropping_flag"));
  if (frame_cropping_flag) {
    // These are the limits of readFrameCropping, written as "sum >= units" instead of "sum <=
    // units - 1". The sums are again taken in 64 bits.
    if (uint64_t{frame_crop_left_offset} + frame_crop_right_offset >= frameWidth() / 2 ||
        uint64_t{frame_crop_top_offset} + frame_crop_bottom_offset >= frameHeight() / cropUnitY())
      return Failed;
    H264_RETURN_ON_ERROR(writer.writeUe(frame_crop_left_offset, "SPS: frame_crop_left_offset"));
    H264_RETURN_ON_ERROR(writer.writeUe(frame_crop_right_offset, "SPS: frame_crop_right_offset"));
    H264_RETURN_ON_ERROR(writer.writeUe(frame_crop_top_offset, "SPS: frame_crop_top_offset"));
    H264_RETURN_ON_ERROR(writer.writeUe(frame_crop_bottom_offset, "SPS: frame_crop_bottom_offset"));
  }
  H264_RETURN_ON_ERROR(writer.writeFlag(vui_parameters_present_flag, "SPS: vui_parameters_present_flag"));
  // write takes no stream mode and emits cropping and VUI whenever their flags are set. Such a
  // payload can be read back only with StreamMode::Standard.
  if (vui_parameters_present_flag) H264_RETURN_ON_ERROR(writeVuiParameters(writer, vui));

  // The reader expects the 4-tap flag before the RCDO flags, so an RCDO group forces that flag out
  // even when it is false. With only rdco_deblocking set, the five bits are 0, 0, 0, 0, 1, and
  // reading them back sets both presence members.
  bool rdcoGroup = rdcoFlagsPresent || rdco_block_sizes || rdco_motion_compensation_y ||
                   rdco_motion_compensation_c || rdco_deblocking;
  if (rdcoGroup || fourTapFlagPresent || four_tap_motion_compensation_y)
    H264_RETURN_ON_ERROR(writer.writeFlag(four_tap_motion_compensation_y, "4TAPMC: 4tap_motion_compensation_y"));
  if (rdcoGroup) {
    H264_RETURN_ON_ERROR(writer.writeFlag(rdco_block_sizes, "RCDO: rdco_block_sizes"));
    H264_RETURN_ON_ERROR(writer.writeFlag(rdco_motion_compensation_y, "RCDO: rdco_motion_compensation_y"));
    H264_RETURN_ON_ERROR(writer.writeFlag(rdco_motion_compensation_c, "RCDO: rdco_motion_compensation_c"));
    H264_RETURN_ON_ERROR(writer.writeFlag(rdco_deblocking, "RCDO: rdco_deblocking"));
  }
  // The trailing bits mark where the data ends, which moreRbspData needs to tell whether an
  // optional group follows.
  return writer.writeTrailingBits();
}

Status SequenceParameterSet::writeScalableBlock(HeaderSymbolWriter& writer) const {
  H264_RETURN_ON_ERROR(writer.writeFlag(interlayer_deblocking_filter_control_present_flag,
                                        "SPS: interlayer_deblocking_filter_control_present_flag"));
  H264_RETURN_ON_ERROR(writer.writeCode(extended_spatial_scalability, 2, "SPS: extended_spatial_scalability"));
  H264_RETURN_ON_ERROR(writer.writeCode(chroma_phase_x_plus1, 2, "SPS: chroma_phase_x_plus1"));
  H264_RETURN_ON_ERROR(writer.writeCode(chroma_phase_y_plus1, 2, "SPS: chroma_phase_y_plus1"));
  if (extended_spatial_scalability == 1) {
    H264_RETURN_ON_ERROR(writer.writeSe(scaled_base_left_offset, "SPS: scaled_base_left_offset"));
    H264_RETURN_ON_ERROR(writer.writeSe(scaled_base_top_offset, "SPS: scaled_base_top_offset"));
    H264_RETURN_ON_ERROR(writer.writeSe(scaled_base_right_offset, "SPS: scaled_base_right_offset"));
    H264_RETURN_ON_ERROR(writer.writeSe(scaled_base_bottom_offset, "SPS: scaled_base_bottom_offset"));
  }
  H264_RETURN_ON_ERROR(writer.writeFlag(fgs_info_present, "SPS: fgs_info_present"));
  if (fgs_info_present) {
    // A count of 0 has no coded form, as the field holds the count minus one, and a count above
    // the limit would index past the per-mode arrays.
    if (numVectorModes == 0 || numVectorModes > MaxVectorModes) return Failed;
    H264_RETURN_ON_ERROR(writer.writeFlag(fgs_cycle_aligned_fragment, "SPS: fgs_cycle_aligned_fragment"));
    H264_RETURN_ON_ERROR(writer.writeUe(numVectorModes - 1, "SPS: fgs_number_fgs_vector_modes"));
    for (uint32_t mode = 0; mode < numVectorModes; ++mode) {
      H264_RETURN_ON_ERROR(writer.writeFlag(fgs_coding_mode[mode], "SPS: fgs_coding_mode"));
      if (!fgs_coding_mode[mode]) {
        // A size of 0 would wrap to 0xFFFFFFFF when one is subtracted.
        if (groupingSize[mode] == 0) return Failed;
        H264_RETURN_ON_ERROR(writer.writeUe(groupingSize[mode] - 1, "SPS: GroupingSizeMinus1"));
      } else {
        H264_RETURN_ON_ERROR(writeVectorLengths(writer, mode));
      }
    }
  }
  if (extended_spatial_scalability == 0) {
    H264_RETURN_ON_ERROR(writer.writeFlag(AVC_rewrite_flag, "SPS: AVC_rewrite_flag"));
    if (AVC_rewrite_flag) H264_RETURN_ON_ERROR(writer.writeFlag(AVC_adaptive_rewrite_flag, "SPS: AVC_adaptive_rewrite_flag"));
  }
  return Ok;
}

Status SequenceParameterSet::writeVectorLengths(HeaderSymbolWriter& writer, uint32_t mode) const {
  // Walks the stored list backwards to restore the reading order. A stored 1, 1, 4, 10 writes 9 in
  // 4 bits, 3 in 3 bits and 0 in 1 bit, and the last length needs no bits.
  uint32_t count = vectorLengthCount[mode];
  if (count == 0 || count > MaxVectorLengths) return Failed;
  uint32_t remaining = MaxVectorLengths;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t length = vectorLengths[mode][count - 1 - k];
    // Also ensures that length - 1 fits in the bits chosen below, since that width covers every
    // length up to remaining.
    if (length == 0 || length > remaining) return Failed;
    uint32_t bits = reverseVectorLengthBits(remaining);
    if (bits != 0) H264_RETURN_ON_ERROR(writer.writeCode(length - 1, bits, "SPS: ReverseVectLen"));
    remaining -= length;
  }
  // The reader goes on until the lengths add up to 16. A shorter list would make it take the
  // fields that follow as more lengths.
  return remaining == 0 ? Ok : Failed;
}

Status SequenceParameterSet::writeNalUnit(std::vector<uint8_t>& unit, uint32_t nal_ref_idc) const {
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  H264_RETURN_ON_ERROR(write(writer));
  NalUnitHeader header;
  header.nal_ref_idc = nal_ref_idc;
  header.nal_unit_type = NalType::Sps;
  // The caller's vector is replaced only after the whole payload was written without error. The
  // type in the header is fixed to Sps and does not come from the nalUnitType member.
  unit = makeNalUnit(header, bits.bytes());
  return Ok;
}

uint32_t SequenceParameterSet::maxDpbFrames() const {
  // Computed in 64 bits. A frame of 120 by 68 macroblocks takes 3133440 bytes, and the division
  // below rounds down to whole frames. A set without a size returns 0, which also avoids dividing
  // by zero.
  uint64_t frameBytes = uint64_t{384} * frameWidthInMbs * frameHeightInMbs;
  if (frameBytes == 0) return 0;
  // The level number alone is not enough: in some profiles H.264 signals level 1b as level_idc 11
  // together with constrained_set3_flag.
  const LevelLimits& limits = levelLimits(effectiveLevelIdc(profile_idc, level_idc, constrained_set3_flag));
  return static_cast<uint32_t>(limits.MaxDpbBytes / frameBytes);
}

void SequenceParameterSet::fillResizeParameters(ResizeParameters& parameters) const {
  parameters.m_iExtendedSpatialScalability = static_cast<int32_t>(extended_spatial_scalability);
  parameters.m_bCrop = extended_spatial_scalability != 0;
  parameters.m_iGlobWidth = static_cast<int32_t>(frameWidth());
  parameters.m_iGlobHeight = static_cast<int32_t>(frameHeight());
  // The 2-bit coded values 0 to 3 become phases -1 to 2. With the member defaults, x is -1 and y
  // is 0.
  parameters.m_iChromaPhaseX = static_cast<int32_t>(chroma_phase_x_plus1) - 1;
  parameters.m_iChromaPhaseY = static_cast<int32_t>(chroma_phase_y_plus1) - 1;
  if (extended_spatial_scalability == 1) {
    // 64-bit arithmetic: hostile offsets must not overflow; the results wrap like the record's fields.
    int64_t left = 2 * int64_t{scaled_base_left_offset};
    int64_t top = 2 * int64_t{scaled_base_top_offset};
    int64_t right = 2 * int64_t{scaled_base_right_offset};
    int64_t bottom = 2 * int64_t{scaled_base_bottom_offset};
    parameters.m_iPosX = static_cast<int32_t>(left);
    parameters.m_iPosY = static_cast<int32_t>(top);
    // The offsets are distances from the frame's edges. With a width of 1920 and left and right
    // offsets of 80, each side loses 160 samples and the window is 1600 wide, starting at 160.
    // Negative offsets make the window larger than the frame.
    parameters.m_iOutWidth = static_cast<int32_t>(parameters.m_iGlobWidth - right - left);
    parameters.m_iOutHeight = static_cast<int32_t>(parameters.m_iGlobHeight - bottom - top);
  } else {
    // Modes 0 and 2 both start from the whole frame, although m_bCrop is true for mode 2.
    parameters.m_iPosX = 0;
    parameters.m_iPosY = 0;
    parameters.m_iOutWidth = parameters.m_iGlobWidth;
    parameters.m_iOutHeight = parameters.m_iGlobHeight;
  }
}

}  // namespace h264
