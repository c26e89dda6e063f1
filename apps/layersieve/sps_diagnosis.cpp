/*
 * Reads a refused sequence parameter set again, field by field, and stops at the first setting it
 * can name as the reason. diagnoseSpsRefusal copies the payload, removes the emulation prevention
 * bytes and gives walk a reader over the result; walk returns the message. The place of each field
 * depends on the ones before it, so walk reads the values it ignores too, strictly in stream
 * order. A failed read, or a set in which nothing nameable turns up, ends in the Generic text.
 */
#include "sps_diagnosis.h"

#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"

namespace sieve {

namespace {

const char* const Generic = "sequence parameter set refused";

// Moves the reader past one scaling list without keeping its values. Once next becomes 0 the list
// carries no further deltas, so the loop has to stop there; reading on would consume bits of the
// following field.
bool skipScalingList(h264::HeaderSymbolReader& reader, int count) {
  int last = 8, next = 8;
  for (int j = 0; j < count && next != 0; ++j) {
    int32_t delta = 0;
    if (reader.readSe(delta, "SCALING: delta_scale") != h264::Ok) return false;
    // Adding 256 keeps the sum positive for small negative deltas: last 8 with delta -10 gives
    // 254, and with delta -8 gives 256 % 256 = 0, which ends the list.
    next = (last + delta + 256) % 256;
    if (next != 0) last = next;
  }
  return true;
}

std::string walk(h264::HeaderSymbolReader& reader) {
  uint32_t profile = 0, value = 0;
  bool flag = false;
  if (reader.readCode(profile, 8, "SPS: profile_idc") != h264::Ok) return Generic;
  // 83 is in this list so that it is not reported as an unsupported profile; it gets the generic
  // text just below.
  if (profile != 66 && profile != 77 && profile != 83 && profile != 88 && profile != 100) {
    return "sequence parameter set refused: profile_idc " + std::to_string(profile) + " is not supported";
  }
  // The scalable block of profile 83 is not walked here.
  if (profile == 83) return Generic;
  if (reader.readCode(value, 8, "SPS: constraint flags and reserved bits") != h264::Ok) return Generic;
  if (reader.readCode(value, 8, "SPS: level_idc") != h264::Ok) return Generic;
  if (reader.readUe(value, "SPS: seq_parameter_set_id") != h264::Ok) return Generic;
  // Of the profiles that get this far, only 100 carries the chroma, bit depth and scaling fields.
  // Reading them for 66, 77 or 88 would shift every later field.
  if (profile == 100) {
    if (reader.readUe(value, "SPS: chroma_format_idc") != h264::Ok) return Generic;
    if (value != 1) return "sequence parameter set refused: chroma format other than 4:2:0";
    uint32_t lumaDepth = 0, chromaDepth = 0;
    if (reader.readUe(lumaDepth, "SPS: bit_depth_luma_minus8") != h264::Ok) return Generic;
    if (reader.readUe(chromaDepth, "SPS: bit_depth_chroma_minus8") != h264::Ok) return Generic;
    if (lumaDepth != 0 || chromaDepth != 0) return "sequence parameter set refused: bit depth other than 8";
    if (reader.readFlag(flag, "SPS: qpprime_y_zero_transform_bypass_flag") != h264::Ok) return Generic;
    if (flag) return "sequence parameter set refused: lossless coding";
    if (reader.readFlag(flag, "SPS: seq_scaling_matrix_present_flag") != h264::Ok) return Generic;
    // With flag clear no list flags are in the stream and the loop does not run. The per-list flag
    // has its own variable because flag is the loop condition. Eight lists are enough here since
    // 4:4:4 was refused above.
    for (int i = 0; flag && i < 8; ++i) {
      bool present = false;
      if (reader.readFlag(present, "SCALING: scaling_list_present_flag") != h264::Ok) return Generic;
      // The first six lists are 4x4 with 16 entries, the last two 8x8 with 64.
      if (present && !skipScalingList(reader, i < 6 ? 16 : 64)) return Generic;
    }
  }
  if (reader.readUe(value, "SPS: log2_max_frame_num_minus_4") != h264::Ok || value > 12) return Generic;
  uint32_t pocType = 0;
  if (reader.readUe(pocType, "SPS: pic_order_cnt_type") != h264::Ok) return Generic;
  if (pocType == 0) {
    if (reader.readUe(value, "SPS: log2_max_pic_order_cnt_lsb_minus4") != h264::Ok) return Generic;
  } else if (pocType == 1) {
    int32_t offset = 0;
    if (reader.readFlag(flag, "SPS: delta_pic_order_always_zero_flag") != h264::Ok) return Generic;
    if (reader.readSe(offset, "SPS: offset_for_non_ref_pic") != h264::Ok) return Generic;
    if (reader.readSe(offset, "SPS: offset_for_top_to_bottom_field") != h264::Ok) return Generic;
    uint32_t cycle = 0;
    // The limit of 255 also bounds the loop below when the count is damaged.
    if (reader.readUe(cycle, "SPS: num_ref_frames_in_pic_order_cnt_cycle") != h264::Ok || cycle == 0 || cycle > 255) {
      return Generic;
    }
    for (uint32_t i = 0; i < cycle; ++i) {
      if (reader.readSe(offset, "SPS: offset_for_ref_frame") != h264::Ok) return Generic;
    }
  } else if (pocType != 2) {
    return Generic;
  }
  if (reader.readUe(value, "SPS: num_ref_frames") != h264::Ok) return Generic;
  if (reader.readFlag(flag, "SPS: gaps_in_frame_num_value_allowed_flag") != h264::Ok) return Generic;
  if (reader.readUe(value, "SPS: pic_width_in_mbs_minus1") != h264::Ok) return Generic;
  if (reader.readUe(value, "SPS: pic_height_in_map_units_minus1") != h264::Ok) return Generic;
  bool frameMbsOnly = false;
  if (reader.readFlag(frameMbsOnly, "SPS: frame_mbs_only_flag") != h264::Ok) return Generic;
  // The short circuit matters: the adaptive flag is in the stream only when frame_mbs_only_flag is
  // 0.
  if (!frameMbsOnly && reader.readFlag(flag, "SPS: mb_adaptive_frame_field_flag") != h264::Ok) return Generic;
  if (reader.readFlag(flag, "SPS: direct_8x8_inference_flag") != h264::Ok) return Generic;
  if (reader.readFlag(flag, "SPS: frame_cropping_flag") != h264::Ok) return Generic;
  // Cropping comes before the VUI flag in the stream, so a set with both is reported for cropping
  // only.
  if (flag) return "sequence parameter set refused: frame cropping is not supported";
  if (reader.readFlag(flag, "SPS: vui_parameters_present_flag") != h264::Ok) return Generic;
  if (flag) return "sequence parameter set refused: it carries VUI parameters (remove them with strip_vui)";
  return Generic;
}

}  // namespace

std::string diagnoseSpsRefusal(const uint8_t* unit, uint32_t size) {
  if (unit == nullptr || size < 2) return Generic;
  // The first byte is the NAL unit header and is left out. The copy is needed because the
  // emulation prevention bytes are removed in place and the caller's unit is const.
  std::vector<uint8_t> payload(unit + 1, unit + size);
  uint32_t payloadSize = h264::removeEmulationPrevention(payload.data(), static_cast<uint32_t>(payload.size()));
  h264::BitReadBuffer bits;
  h264::HeaderSymbolReader reader;
  if (bits.init(payload.data(), h264::payloadBitLength(payload.data(), payloadSize)) != h264::Ok ||
      reader.init(&bits) != h264::Ok) {
    return Generic;
  }
  // The reader can also stop by throwing; catching it here turns that into the generic text
  // instead of letting it end the failure report.
  try {
    return walk(reader);
  } catch (const h264::BitReadBuffer::ReadStop&) {
    return Generic;
  }
}

}  // namespace sieve
