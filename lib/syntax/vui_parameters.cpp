/*
 * Reads and writes the video usability information (VUI) of H.264, the optional display, timing
 * and buffering hints coded with a sequence parameter set, and derives a sample aspect ratio and a
 * frame rate from it. Reading runs through one helper per syntax group, called in coded order,
 * since the position of each element depends on the flags and lengths read before it. Writing goes
 * through the same elements in the same order and refuses values outside the limits that the
 * reader checks. Nearly every group opens with a presence flag, and a clear flag means that
 * nothing else of the group is in the stream. The first error ends either direction at once.
 */
#include "syntax/vui_parameters.h"

#include "syntax/range_check.h"
#include "syntax/vui_tables.h"

namespace h264 {

namespace {

// Reads one set of HRD (hypothetical reference decoder) parameters; readHrdBlocks calls it once
// for the NAL set and once for the VCL set, each with its own structure. A failure part way leaves
// the elements read so far in hrd.
Status readHrdParameters(HeaderSymbolReadInterface& reader, HrdParameters& hrd) {
  H264_RETURN_ON_ERROR(reader.readUe(hrd.cpb_cnt_minus1, "HRD: cpb_cnt_minus1"));
  // This check has to come before the loop: the coded count decides how many entries of the
  // per-buffer arrays are filled, and an Exp-Golomb value could otherwise run far past them.
  H264_RETURN_ON_ERROR(checkRange(hrd.cpb_cnt_minus1, 0, HrdParameters::MaxCpbCount - 1, "HRD: cpb_cnt_minus1"));
  H264_RETURN_ON_ERROR(reader.readCode(hrd.bit_rate_scale, 4, "HRD: bit_rate_scale"));
  H264_RETURN_ON_ERROR(reader.readCode(hrd.cpb_size_scale, 4, "HRD: cpb_size_scale"));
  for (uint32_t i = 0; i < hrd.cpbCount(); ++i) {
    // The Exp-Golomb reader stops at 2^32 - 2, the largest value either element may have.
    H264_RETURN_ON_ERROR(reader.readUe(hrd.bit_rate_value_minus1[i], "HRD: bit_rate_value_minus1"));
    H264_RETURN_ON_ERROR(reader.readUe(hrd.cpb_size_value_minus1[i], "HRD: cpb_size_value_minus1"));
    H264_RETURN_ON_ERROR(reader.readFlag(hrd.cbr_flag[i], "HRD: cbr_flag"));
  }
  // The four length fields take 5 bits each, so they hold 0 to 31 and need no range check. The
  // first three are coded minus one and stand for 1 to 32 bits; time_offset_length is coded as it
  // is, so 0 is a real length there.
  H264_RETURN_ON_ERROR(
      reader.readCode(hrd.initial_cpb_removal_delay_length_minus1, 5, "HRD: initial_cpb_removal_delay_length_minus1"));
  H264_RETURN_ON_ERROR(reader.readCode(hrd.cpb_removal_delay_length_minus1, 5, "HRD: cpb_removal_delay_length_minus1"));
  H264_RETURN_ON_ERROR(reader.readCode(hrd.dpb_output_delay_length_minus1, 5, "HRD: dpb_output_delay_length_minus1"));
  return reader.readCode(hrd.time_offset_length, 5, "HRD: time_offset_length");
}

// Counterpart of readHrdParameters with the same element order and widths; a change to one has to
// be made in the other. When a value is refused in the loop, the elements before it have already
// gone to the writer, so the output is not usable after Failed.
Status writeHrdParameters(HeaderSymbolWriter& writer, const HrdParameters& hrd) {
  // Tested before anything is written and before cpbCount() bounds the loop, which keeps the array
  // indices within MaxCpbCount.
  if (hrd.cpb_cnt_minus1 >= HrdParameters::MaxCpbCount) return Failed;
  H264_RETURN_ON_ERROR(writer.writeUe(hrd.cpb_cnt_minus1, "HRD: cpb_cnt_minus1"));
  H264_RETURN_ON_ERROR(writer.writeCode(hrd.bit_rate_scale, 4, "HRD: bit_rate_scale"));
  H264_RETURN_ON_ERROR(writer.writeCode(hrd.cpb_size_scale, 4, "HRD: cpb_size_scale"));
  for (uint32_t i = 0; i < hrd.cpbCount(); ++i) {
    // UINT32_MAX is 2^32 - 1, one more than the largest value the reader can return for these
    // elements, so it is refused instead of being coded.
    if (hrd.bit_rate_value_minus1[i] == UINT32_MAX || hrd.cpb_size_value_minus1[i] == UINT32_MAX) return Failed;
    H264_RETURN_ON_ERROR(writer.writeUe(hrd.bit_rate_value_minus1[i], "HRD: bit_rate_value_minus1"));
    H264_RETURN_ON_ERROR(writer.writeUe(hrd.cpb_size_value_minus1[i], "HRD: cpb_size_value_minus1"));
    H264_RETURN_ON_ERROR(writer.writeFlag(hrd.cbr_flag[i], "HRD: cbr_flag"));
  }
  H264_RETURN_ON_ERROR(
      writer.writeCode(hrd.initial_cpb_removal_delay_length_minus1, 5, "HRD: initial_cpb_removal_delay_length_minus1"));
  H264_RETURN_ON_ERROR(
      writer.writeCode(hrd.cpb_removal_delay_length_minus1, 5, "HRD: cpb_removal_delay_length_minus1"));
  H264_RETURN_ON_ERROR(writer.writeCode(hrd.dpb_output_delay_length_minus1, 5, "HRD: dpb_output_delay_length_minus1"));
  return writer.writeCode(hrd.time_offset_length, 5, "HRD: time_offset_length");
}

// Reads the aspect ratio group. The early returns leave the remaining fields at the defaults that
// readVuiParameters set.
Status readAspectRatio(HeaderSymbolReadInterface& reader, VuiParameters& vui) {
  H264_RETURN_ON_ERROR(reader.readFlag(vui.aspect_ratio_info_present_flag, "VUI: aspect_ratio_info_present_flag"));
  if (!vui.aspect_ratio_info_present_flag) return Ok;
  H264_RETURN_ON_ERROR(reader.readCode(vui.aspect_ratio_idc, 8, "VUI: aspect_ratio_idc"));
  // Only ExtendedSar is followed by an explicit width and height; any other value ends the group
  // here. Reserved values are accepted too, and sampleAspectRatio later reports them as
  // unspecified.
  if (vui.aspect_ratio_idc != VuiParameters::ExtendedSar) return Ok;
  H264_RETURN_ON_ERROR(reader.readCode(vui.sar_width, 16, "VUI: sar_width"));
  return reader.readCode(vui.sar_height, 16, "VUI: sar_height");
}

// Two presence flags are nested here: the three colour codes are in the stream only when both
// video_signal_type_present_flag and colour_description_present_flag are set. The codes are stored
// as read, with no check for reserved values.
Status readVideoSignalType(HeaderSymbolReadInterface& reader, VuiParameters& vui) {
  H264_RETURN_ON_ERROR(reader.readFlag(vui.video_signal_type_present_flag, "VUI: video_signal_type_present_flag"));
  if (!vui.video_signal_type_present_flag) return Ok;
  H264_RETURN_ON_ERROR(reader.readCode(vui.video_format, 3, "VUI: video_format"));
  H264_RETURN_ON_ERROR(reader.readFlag(vui.video_full_range_flag, "VUI: video_full_range_flag"));
  H264_RETURN_ON_ERROR(reader.readFlag(vui.colour_description_present_flag, "VUI: colour_description_present_flag"));
  if (!vui.colour_description_present_flag) return Ok;
  H264_RETURN_ON_ERROR(reader.readCode(vui.colour_primaries, 8, "VUI: colour_primaries"));
  H264_RETURN_ON_ERROR(reader.readCode(vui.transfer_characteristics, 8, "VUI: transfer_characteristics"));
  return reader.readCode(vui.matrix_coefficients, 8, "VUI: matrix_coefficients");
}

// The top and bottom field locations are coded separately, and each is checked right after it is
// read, because an Exp-Golomb code has no upper limit of its own that would fit this small range.
Status readChromaLocation(HeaderSymbolReadInterface& reader, VuiParameters& vui) {
  H264_RETURN_ON_ERROR(reader.readFlag(vui.chroma_loc_info_present_flag, "VUI: chroma_loc_info_present_flag"));
  if (!vui.chroma_loc_info_present_flag) return Ok;
  H264_RETURN_ON_ERROR(reader.readUe(vui.chroma_sample_loc_type_top_field, "VUI: chroma_sample_loc_type_top_field"));
  H264_RETURN_ON_ERROR(checkRange(vui.chroma_sample_loc_type_top_field, 0, VuiParameters::MaxChromaSampleLocType,
                                  "VUI: chroma_sample_loc_type_top_field"));
  H264_RETURN_ON_ERROR(
      reader.readUe(vui.chroma_sample_loc_type_bottom_field, "VUI: chroma_sample_loc_type_bottom_field"));
  return checkRange(vui.chroma_sample_loc_type_bottom_field, 0, VuiParameters::MaxChromaSampleLocType,
                    "VUI: chroma_sample_loc_type_bottom_field");
}

// Reads the tick length and time scale as full 32-bit codes. Zero is the one value refused in
// either, since a rate formed from them would be zero or have a zero denominator.
Status readTiming(HeaderSymbolReadInterface& reader, VuiParameters& vui) {
  H264_RETURN_ON_ERROR(reader.readFlag(vui.timing_info_present_flag, "VUI: timing_info_present_flag"));
  if (!vui.timing_info_present_flag) return Ok;
  H264_RETURN_ON_ERROR(reader.readCode(vui.num_units_in_tick, 32, "VUI: num_units_in_tick"));
  H264_RETURN_ON_ERROR(checkAllowed(vui.num_units_in_tick != 0, "VUI: num_units_in_tick"));
  H264_RETURN_ON_ERROR(reader.readCode(vui.time_scale, 32, "VUI: time_scale"));
  H264_RETURN_ON_ERROR(checkAllowed(vui.time_scale != 0, "VUI: time_scale"));
  return reader.readFlag(vui.fixed_frame_rate_flag, "VUI: fixed_frame_rate_flag");
}

// Reads the two optional HRD sets, NAL first and then VCL. Either, both or neither may be present.
Status readHrdBlocks(HeaderSymbolReadInterface& reader, VuiParameters& vui) {
  H264_RETURN_ON_ERROR(reader.readFlag(vui.nal_hrd_parameters_present_flag, "VUI: nal_hrd_parameters_present_flag"));
  if (vui.nal_hrd_parameters_present_flag) H264_RETURN_ON_ERROR(readHrdParameters(reader, vui.nalHrd));
  H264_RETURN_ON_ERROR(reader.readFlag(vui.vcl_hrd_parameters_present_flag, "VUI: vcl_hrd_parameters_present_flag"));
  if (vui.vcl_hrd_parameters_present_flag) H264_RETURN_ON_ERROR(readHrdParameters(reader, vui.vclHrd));
  // One low_delay_hrd_flag serves both sets: it is read once even when both are present, and is
  // absent from the stream when neither is. Reading it unconditionally would shift every later
  // element by one bit.
  if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag)
    H264_RETURN_ON_ERROR(reader.readFlag(vui.low_delay_hrd_flag, "VUI: low_delay_hrd_flag"));
  return Ok;
}

// Reads the last VUI group, the limits that the stream declares for itself. When the flag is
// clear, the fields keep their defaults, and nothing here infers other values.
Status readBitstreamRestriction(HeaderSymbolReadInterface& reader, VuiParameters& vui) {
  H264_RETURN_ON_ERROR(reader.readFlag(vui.bitstream_restriction_flag, "VUI: bitstream_restriction_flag"));
  if (!vui.bitstream_restriction_flag) return Ok;
  H264_RETURN_ON_ERROR(
      reader.readFlag(vui.motion_vectors_over_pic_boundaries_flag, "VUI: motion_vectors_over_pic_boundaries_flag"));
  H264_RETURN_ON_ERROR(reader.readUe(vui.max_bytes_per_pic_denom, "VUI: max_bytes_per_pic_denom"));
  H264_RETURN_ON_ERROR(
      checkRange(vui.max_bytes_per_pic_denom, 0, VuiParameters::MaxDenominator, "VUI: max_bytes_per_pic_denom"));
  H264_RETURN_ON_ERROR(reader.readUe(vui.max_bits_per_mb_denom, "VUI: max_bits_per_mb_denom"));
  H264_RETURN_ON_ERROR(
      checkRange(vui.max_bits_per_mb_denom, 0, VuiParameters::MaxDenominator, "VUI: max_bits_per_mb_denom"));
  H264_RETURN_ON_ERROR(reader.readUe(vui.log2_max_mv_length_horizontal, "VUI: log2_max_mv_length_horizontal"));
  H264_RETURN_ON_ERROR(checkRange(vui.log2_max_mv_length_horizontal, 0, VuiParameters::MaxLog2MvLength,
                                  "VUI: log2_max_mv_length_horizontal"));
  H264_RETURN_ON_ERROR(reader.readUe(vui.log2_max_mv_length_vertical, "VUI: log2_max_mv_length_vertical"));
  H264_RETURN_ON_ERROR(checkRange(vui.log2_max_mv_length_vertical, 0, VuiParameters::MaxLog2MvLength,
                                  "VUI: log2_max_mv_length_vertical"));
  // max_num_reorder_frames is coded before the value that limits it, so its check has to wait
  // until max_dec_frame_buffering has been read.
  H264_RETURN_ON_ERROR(reader.readUe(vui.max_num_reorder_frames, "VUI: max_num_reorder_frames"));
  H264_RETURN_ON_ERROR(reader.readUe(vui.max_dec_frame_buffering, "VUI: max_dec_frame_buffering"));
  // The buffer size is checked against its fixed limit first, because it then serves as the upper
  // bound for the reorder count. With a buffer of 2 frames, a reorder count of 2 passes and 3 is
  // refused.
  H264_RETURN_ON_ERROR(
      checkRange(vui.max_dec_frame_buffering, 0, VuiParameters::MaxDecFrameBuffering, "VUI: max_dec_frame_buffering"));
  return checkRange(vui.max_num_reorder_frames, 0, vui.max_dec_frame_buffering, "VUI: max_num_reorder_frames");
}

}  // namespace

// Gives the width and height of a sample, from the explicit pair or from the table. Callers have
// to go by the return value, not by the outputs: an explicit pair of 0 and 11 returns false but
// leaves height at 11.
bool VuiParameters::sampleAspectRatio(uint32_t& width, uint32_t& height) const {
  width = height = 0;
  if (!aspect_ratio_info_present_flag) return false;
  if (aspect_ratio_idc == ExtendedSar) {
    width = sar_width;
    height = sar_height;
  } else if (aspect_ratio_idc < sampleAspectRatios.size()) {
    // The size test above keeps this index inside the table; an aspect_ratio_idc past its end
    // leaves both outputs at zero and so returns false.
    width = sampleAspectRatios[aspect_ratio_idc].width;
    height = sampleAspectRatios[aspect_ratio_idc].height;
  }
  // A zero side, or a reserved aspect_ratio_idc, leaves the ratio unspecified.
  return width != 0 && height != 0;
}

// Gives the frame rate as a fraction that is not reduced. With time_scale 50 and num_units_in_tick
// 1 it is 50 / 2, or 25 frames per second; 60000 and 1001 give 60000 / 2002, about 29.97.
// fixed_frame_rate_flag is not consulted, so a result does not promise a constant rate.
bool VuiParameters::frameRate(uint64_t& numerator, uint64_t& denominator) const {
  numerator = denominator = 0;
  // readTiming refuses zeros, but a structure filled in some other way can still hold them, so
  // they are tested again and give false with both outputs zero.
  if (!timing_info_present_flag || num_units_in_tick == 0 || time_scale == 0) return false;
  // A frame lasts two ticks (a tick is the duration of a field).
  numerator = time_scale;
  // Widened before doubling: in 32 bits, a num_units_in_tick of 2^31 would wrap to a denominator
  // of 0.
  denominator = 2 * uint64_t{num_units_in_tick};
  return true;
}

// Reads the whole VUI. The order of the calls is the coded order and cannot be changed. On an
// error vui is left partly filled, so it should be used only after Ok.
Status readVuiParameters(HeaderSymbolReadInterface& reader, VuiParameters& vui) {
  // Clears what an earlier read may have left, since the helpers do not touch the fields of absent
  // groups.
  vui = VuiParameters();
  H264_RETURN_ON_ERROR(readAspectRatio(reader, vui));
  H264_RETURN_ON_ERROR(reader.readFlag(vui.overscan_info_present_flag, "VUI: overscan_info_present_flag"));
  if (vui.overscan_info_present_flag)
    H264_RETURN_ON_ERROR(reader.readFlag(vui.overscan_appropriate_flag, "VUI: overscan_appropriate_flag"));
  H264_RETURN_ON_ERROR(readVideoSignalType(reader, vui));
  H264_RETURN_ON_ERROR(readChromaLocation(reader, vui));
  H264_RETURN_ON_ERROR(readTiming(reader, vui));
  H264_RETURN_ON_ERROR(readHrdBlocks(reader, vui));
  H264_RETURN_ON_ERROR(reader.readFlag(vui.pic_struct_present_flag, "VUI: pic_struct_present_flag"));
  return readBitstreamRestriction(reader, vui);
}

// Writes the whole VUI in the order readVuiParameters takes it. Values stored under a clear
// presence flag are dropped without notice. Limits are checked group by group, so Failed can come
// after earlier groups have been written, and the caller should then discard the output.
Status writeVuiParameters(HeaderSymbolWriter& writer, const VuiParameters& vui) {
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.aspect_ratio_info_present_flag, "VUI: aspect_ratio_info_present_flag"));
  if (vui.aspect_ratio_info_present_flag) {
    H264_RETURN_ON_ERROR(writer.writeCode(vui.aspect_ratio_idc, 8, "VUI: aspect_ratio_idc"));
    // Same condition as in readAspectRatio; writing the pair for any other aspect_ratio_idc would
    // make the reader take these 32 bits for the elements that follow.
    if (vui.aspect_ratio_idc == VuiParameters::ExtendedSar) {
      H264_RETURN_ON_ERROR(writer.writeCode(vui.sar_width, 16, "VUI: sar_width"));
      H264_RETURN_ON_ERROR(writer.writeCode(vui.sar_height, 16, "VUI: sar_height"));
    }
  }
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.overscan_info_present_flag, "VUI: overscan_info_present_flag"));
  if (vui.overscan_info_present_flag)
    H264_RETURN_ON_ERROR(writer.writeFlag(vui.overscan_appropriate_flag, "VUI: overscan_appropriate_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.video_signal_type_present_flag, "VUI: video_signal_type_present_flag"));
  if (vui.video_signal_type_present_flag) {
    H264_RETURN_ON_ERROR(writer.writeCode(vui.video_format, 3, "VUI: video_format"));
    H264_RETURN_ON_ERROR(writer.writeFlag(vui.video_full_range_flag, "VUI: video_full_range_flag"));
    H264_RETURN_ON_ERROR(writer.writeFlag(vui.colour_description_present_flag, "VUI: colour_description_present_flag"));
    if (vui.colour_description_present_flag) {
      H264_RETURN_ON_ERROR(writer.writeCode(vui.colour_primaries, 8, "VUI: colour_primaries"));
      H264_RETURN_ON_ERROR(writer.writeCode(vui.transfer_characteristics, 8, "VUI: transfer_characteristics"));
      H264_RETURN_ON_ERROR(writer.writeCode(vui.matrix_coefficients, 8, "VUI: matrix_coefficients"));
    }
  }
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.chroma_loc_info_present_flag, "VUI: chroma_loc_info_present_flag"));
  if (vui.chroma_loc_info_present_flag) {
    // Both locations are tested before either is written, with the limit that readChromaLocation
    // applies.
    if (vui.chroma_sample_loc_type_top_field > VuiParameters::MaxChromaSampleLocType ||
        vui.chroma_sample_loc_type_bottom_field > VuiParameters::MaxChromaSampleLocType)
      return Failed;
    H264_RETURN_ON_ERROR(writer.writeUe(vui.chroma_sample_loc_type_top_field, "VUI: chroma_sample_loc_type_top_field"));
    H264_RETURN_ON_ERROR(
        writer.writeUe(vui.chroma_sample_loc_type_bottom_field, "VUI: chroma_sample_loc_type_bottom_field"));
  }
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.timing_info_present_flag, "VUI: timing_info_present_flag"));
  if (vui.timing_info_present_flag) {
    // readTiming refuses a zero in either field, so writing one would give a stream that cannot be
    // read back here.
    if (vui.num_units_in_tick == 0 || vui.time_scale == 0) return Failed;
    H264_RETURN_ON_ERROR(writer.writeCode(vui.num_units_in_tick, 32, "VUI: num_units_in_tick"));
    H264_RETURN_ON_ERROR(writer.writeCode(vui.time_scale, 32, "VUI: time_scale"));
    H264_RETURN_ON_ERROR(writer.writeFlag(vui.fixed_frame_rate_flag, "VUI: fixed_frame_rate_flag"));
  }
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.nal_hrd_parameters_present_flag, "VUI: nal_hrd_parameters_present_flag"));
  if (vui.nal_hrd_parameters_present_flag) H264_RETURN_ON_ERROR(writeHrdParameters(writer, vui.nalHrd));
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.vcl_hrd_parameters_present_flag, "VUI: vcl_hrd_parameters_present_flag"));
  if (vui.vcl_hrd_parameters_present_flag) H264_RETURN_ON_ERROR(writeHrdParameters(writer, vui.vclHrd));
  // Has to stay the same condition as in readHrdBlocks, or the writer and the reader would
  // disagree about whether this bit exists.
  if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag)
    H264_RETURN_ON_ERROR(writer.writeFlag(vui.low_delay_hrd_flag, "VUI: low_delay_hrd_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.pic_struct_present_flag, "VUI: pic_struct_present_flag"));
  H264_RETURN_ON_ERROR(writer.writeFlag(vui.bitstream_restriction_flag, "VUI: bitstream_restriction_flag"));
  if (!vui.bitstream_restriction_flag) return Ok;
  // The limits of the whole group are tested together, after its presence flag but before its
  // first element. The last comparison ties two fields to each other: a reorder count equal to the
  // buffer size is allowed, a larger one is not.
  if (vui.max_bytes_per_pic_denom > VuiParameters::MaxDenominator ||
      vui.max_bits_per_mb_denom > VuiParameters::MaxDenominator ||
      vui.log2_max_mv_length_horizontal > VuiParameters::MaxLog2MvLength ||
      vui.log2_max_mv_length_vertical > VuiParameters::MaxLog2MvLength ||
      vui.max_dec_frame_buffering > VuiParameters::MaxDecFrameBuffering ||
      vui.max_num_reorder_frames > vui.max_dec_frame_buffering)
    return Failed;
  H264_RETURN_ON_ERROR(
      writer.writeFlag(vui.motion_vectors_over_pic_boundaries_flag, "VUI: motion_vectors_over_pic_boundaries_flag"));
  H264_RETURN_ON_ERROR(writer.writeUe(vui.max_bytes_per_pic_denom, "VUI: max_bytes_per_pic_denom"));
  H264_RETURN_ON_ERROR(writer.writeUe(vui.max_bits_per_mb_denom, "VUI: max_bits_per_mb_denom"));
  H264_RETURN_ON_ERROR(writer.writeUe(vui.log2_max_mv_length_horizontal, "VUI: log2_max_mv_length_horizontal"));
  H264_RETURN_ON_ERROR(writer.writeUe(vui.log2_max_mv_length_vertical, "VUI: log2_max_mv_length_vertical"));
  // The reorder count goes out before the buffer size that bounds it, which is the order
  // readBitstreamRestriction expects.
  H264_RETURN_ON_ERROR(writer.writeUe(vui.max_num_reorder_frames, "VUI: max_num_reorder_frames"));
  return writer.writeUe(vui.max_dec_frame_buffering, "VUI: max_dec_frame_buffering");
}

}  // namespace h264
