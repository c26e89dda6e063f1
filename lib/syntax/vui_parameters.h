#pragma once
#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/status.h"

namespace h264 {

// hrd_parameters() (H.264 E.1.2): the schedules of one hypothetical reference decoder.
struct HrdParameters {
  static constexpr uint32_t MaxCpbCount = 32;

  bool operator==(const HrdParameters&) const = default;
  uint32_t cpbCount() const { return cpb_cnt_minus1 + 1; }

  uint32_t cpb_cnt_minus1 = 0;
  uint32_t bit_rate_scale = 0;
  uint32_t cpb_size_scale = 0;
  uint32_t bit_rate_value_minus1[MaxCpbCount] = {};
  uint32_t cpb_size_value_minus1[MaxCpbCount] = {};
  bool cbr_flag[MaxCpbCount] = {};
  uint32_t initial_cpb_removal_delay_length_minus1 = 23;
  uint32_t cpb_removal_delay_length_minus1 = 23;
  uint32_t dpb_output_delay_length_minus1 = 23;
  uint32_t time_offset_length = 24;
};

// vui_parameters() (H.264 E.1.1), every element; the values of absent elements are those the
// standard infers. Decoding uses max_dec_frame_buffering (the size of the standard's picture
// buffer); the output uses the timing, the sample aspect ratio and the chroma sample location.
struct VuiParameters {
  static constexpr uint32_t ExtendedSar = 255;
  static constexpr uint32_t MaxChromaSampleLocType = 5;
  static constexpr uint32_t MaxDenominator = 16;  // max_bytes_per_pic_denom, max_bits_per_mb_denom
  static constexpr uint32_t MaxLog2MvLength = 16;
  static constexpr uint32_t MaxDecFrameBuffering = 16;  // MaxDpbFrames of every level

  bool operator==(const VuiParameters&) const = default;

  // The sample aspect ratio (Table E-1, or sar_width:sar_height); false when unspecified.
  bool sampleAspectRatio(uint32_t& width, uint32_t& height) const;
  // Frames per second as a fraction, time_scale / (2 num_units_in_tick); false without timing.
  bool frameRate(uint64_t& numerator, uint64_t& denominator) const;

  bool aspect_ratio_info_present_flag = false;
  uint32_t aspect_ratio_idc = 0;
  uint32_t sar_width = 0;
  uint32_t sar_height = 0;
  bool overscan_info_present_flag = false;
  bool overscan_appropriate_flag = false;
  bool video_signal_type_present_flag = false;
  uint32_t video_format = 5;
  bool video_full_range_flag = false;
  bool colour_description_present_flag = false;
  uint32_t colour_primaries = 2;
  uint32_t transfer_characteristics = 2;
  uint32_t matrix_coefficients = 2;
  bool chroma_loc_info_present_flag = false;
  uint32_t chroma_sample_loc_type_top_field = 0;
  uint32_t chroma_sample_loc_type_bottom_field = 0;
  bool timing_info_present_flag = false;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool fixed_frame_rate_flag = false;
  bool nal_hrd_parameters_present_flag = false;
  HrdParameters nalHrd;
  bool vcl_hrd_parameters_present_flag = false;
  HrdParameters vclHrd;
  bool low_delay_hrd_flag = false;
  bool pic_struct_present_flag = false;
  bool bitstream_restriction_flag = false;
  bool motion_vectors_over_pic_boundaries_flag = true;
  uint32_t max_bytes_per_pic_denom = 2;
  uint32_t max_bits_per_mb_denom = 1;
  uint32_t log2_max_mv_length_horizontal = 16;
  uint32_t log2_max_mv_length_vertical = 16;
  // Without bitstream_restriction_flag the standard infers MaxDpbFrames for both: they are
  // meaningful only with the flag.
  uint32_t max_num_reorder_frames = 0;
  uint32_t max_dec_frame_buffering = 0;
};

// Reads vui_parameters() at the end of a sequence parameter set. A value outside the range the
// standard gives (a chroma sample location above 5, a tick or time scale of 0, more than 32
// schedules, a denominator or vector length above 16, more reordered frames than the buffer
// holds) is InvalidSyntax; a read past the end of the payload follows the reader.
Status readVuiParameters(HeaderSymbolReadInterface& reader, VuiParameters& vui);
// Writes what readVuiParameters reads; Failed for a record it would refuse.
Status writeVuiParameters(HeaderSymbolWriter& writer, const VuiParameters& vui);

}  // namespace h264
