/*
 * Finds a readable reason for a sequence parameter set that was refused, by parsing its payload
 * again. In the standard-streams mode the real parser runs first behind a recorder, and the last
 * element it asked for tells where it stopped. If that names nothing, or in the other mode, a
 * separate walk over the syntax looks for unsupported features. An empty string means no reason
 * was found, and every read failure in the walk ends that way too.
 */
#include "decoder/sps_refusal.h"

#include "bitstream/bit_read_buffer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "syntax/sequence_parameter_set.h"

namespace h264 {

namespace {

// Decides whether the chroma format, bit depth and scaling matrix fields follow the set's id. A
// wrong answer here would shift every later read in the walk.
bool hasChromaFormatFields(uint32_t profile) {
  switch (profile) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128: case 134: case 135: case 138:
    case 139: case 244:
      return true;
    default:
      return false;
  }
}

// Only moves the reader past one list; the values are not kept. They still have to be computed,
// because a next of 0 ends the deltas early: with last at 8, a delta of -8 gives (8 - 8 + 256) %
// 256 = 0 and nothing more is read.
Status skipScalingList(HeaderSymbolReader& r, uint32_t size) {
  int32_t last = 8, next = 8;
  for (uint32_t j = 0; j < size && next != 0; ++j) {
    int32_t delta = 0;
    H264_RETURN_ON_ERROR(r.readSe(delta, "SPS: delta_scale"));
    next = (last + delta + 256) % 256;
    if (next != 0) last = next;
  }
  return Ok;
}

// Walks the published SPS syntax up to vui_parameters_present_flag. VUI and frame cropping are
// named as the reason only outside the standard-streams mode.
std::string diagnose(HeaderSymbolReader& r, StreamMode mode) {
  uint32_t profile = 0, value = 0;
  bool flag = false;
  int32_t signedValue = 0;
  // A failed read gives an empty answer, here and below, since a cut or damaged set shows no
  // unsupported feature.
  if (r.readCode(profile, 8, "SPS: profile_idc") != Ok) return {};
  if (r.readCode(value, 16, "SPS: constraint flags and level_idc") != Ok) return {};
  if (r.readUe(value, "SPS: seq_parameter_set_id") != Ok) return {};
  if (hasChromaFormatFields(profile)) {
    uint32_t chromaFormat = 0, depthLuma = 0, depthChroma = 0;
    if (r.readUe(chromaFormat, "SPS: chroma_format_idc") != Ok) return {};
    // The flag is in the stream only for format 3, so the short circuit skips the read for the
    // others.
    if (chromaFormat == 3 && r.readFlag(flag, "SPS: separate_colour_plane_flag") != Ok) return {};
    if (r.readUe(depthLuma, "SPS: bit_depth_luma_minus8") != Ok) return {};
    if (r.readUe(depthChroma, "SPS: bit_depth_chroma_minus8") != Ok) return {};
    // Tested before the bit depths, so a set with both problems is reported by its chroma format.
    if (chromaFormat != 1) return "chroma_format_idc " + std::to_string(chromaFormat) + " is not supported (4:2:0 only)";
    if (depthLuma != 0 || depthChroma != 0) return "bit depths above 8 are not supported";
    if (r.readFlag(flag, "SPS: qpprime_y_zero_transform_bypass_flag") != Ok) return {};
    if (flag) return "lossless coding (qpprime_y_zero_transform_bypass_flag) is not supported";
    if (r.readFlag(flag, "SPS: seq_scaling_matrix_present_flag") != Ok) return {};
    if (flag) {
      // Eight lists are enough because only chroma format 1 gets this far. The first six have 16
      // entries, the last two 64.
      for (uint32_t i = 0; i < 8; ++i) {
        bool present = false;
        if (r.readFlag(present, "SPS: seq_scaling_list_present_flag") != Ok) return {};
        if (present && skipScalingList(r, i < 6 ? 16 : 64) != Ok) return {};
      }
    }
  }
  // Comes after the chroma fields so that the more exact reason wins: profile 110 with
  // bit_depth_luma_minus8 of 2 is reported for its bit depth, and with 8-bit 4:2:0 for its
  // profile.
  if (profile != 66 && profile != 77 && profile != 83 && profile != 88 && profile != 100)
    return "profile_idc " + std::to_string(profile) + " is not supported";
  if (r.readUe(value, "SPS: log2_max_frame_num_minus4") != Ok) return {};
  uint32_t pocType = 0;
  if (r.readUe(pocType, "SPS: pic_order_cnt_type") != Ok) return {};
  if (pocType == 0) {
    if (r.readUe(value, "SPS: log2_max_pic_order_cnt_lsb_minus4") != Ok) return {};
  } else if (pocType == 1) {
    uint32_t cycle = 0;
    if (r.readFlag(flag, "SPS: delta_pic_order_always_zero_flag") != Ok) return {};
    if (r.readSe(signedValue, "SPS: offset_for_non_ref_pic") != Ok) return {};
    if (r.readSe(signedValue, "SPS: offset_for_top_to_bottom_field") != Ok) return {};
    // The bound also limits the loop below to 255 reads.
    if (r.readUe(cycle, "SPS: num_ref_frames_in_pic_order_cnt_cycle") != Ok || cycle > 255) return {};
    for (uint32_t i = 0; i < cycle; ++i)
      if (r.readSe(signedValue, "SPS: offset_for_ref_frame") != Ok) return {};
  }
  if (r.readUe(value, "SPS: num_ref_frames") != Ok) return {};
  if (r.readFlag(flag, "SPS: gaps_in_frame_num_value_allowed_flag") != Ok) return {};
  if (r.readUe(value, "SPS: pic_width_in_mbs_minus1") != Ok) return {};
  if (r.readUe(value, "SPS: pic_height_in_map_units_minus1") != Ok) return {};
  bool frameMbsOnly = false;
  if (r.readFlag(frameMbsOnly, "SPS: frame_mbs_only_flag") != Ok) return {};
  if (!frameMbsOnly && r.readFlag(flag, "SPS: mb_adaptive_frame_field_flag") != Ok) return {};
  if (r.readFlag(flag, "SPS: direct_8x8_inference_flag") != Ok) return {};
  bool cropping = false;
  if (r.readFlag(cropping, "SPS: frame_cropping_flag") != Ok) return {};
  // The four offsets are read only to reach the VUI flag; their values are not judged here.
  if (cropping) {
    for (int i = 0; i < 4; ++i)
      if (r.readUe(value, "SPS: frame_crop_offset") != Ok) return {};
  }
  bool vui = false;
  if (r.readFlag(vui, "SPS: vui_parameters_present_flag") != Ok) return {};
  if (mode == StreamMode::Standard) return {};
  // Cropping is tested first, so a set with both is reported for cropping, which strip_vui would
  // not remove.
  if (cropping)
    return "the sequence parameter set uses frame cropping, which is decoded only in the standard-streams mode "
           "(PictureMill -std; strip_vui removes VUI only, not cropping)";
  if (vui)
    return "the sequence parameter set carries VUI parameters, which are decoded only in the standard-streams mode "
           "(PictureMill -std), or removed by strip_vui";
  return {};
}

// Passes every read on and remembers the last element: its tag, and its value once read.
class ElementRecorder : public HeaderSymbolReadInterface {
 public:
  // Holds a reference, so the wrapped reader must outlive the recorder.
  explicit ElementRecorder(HeaderSymbolReadInterface& reader) : reader_(reader) {}

  Status readSe(int32_t& value, const char* tag) override {
    // Called before the read, so that a failing read leaves its own tag behind with read still
    // false. The other read methods keep the same order.
    begin(tag);
    Status status = reader_.readSe(value, tag);
    return end(status, value);
  }
  Status readUe(uint32_t& value, const char* tag) override {
    begin(tag);
    Status status = reader_.readUe(value, tag);
    return end(status, value);
  }
  Status readCode(uint32_t& value, uint32_t n, const char* tag) override {
    begin(tag);
    Status status = reader_.readCode(value, n, tag);
    return end(status, value);
  }
  Status readFlag(bool& flag, const char* tag) override {
    begin(tag);
    Status status = reader_.readFlag(flag, tag);
    return end(status, flag ? 1 : 0);
  }
  // Alignment and the check for more data are passed on without touching the record, so the last
  // real element stays named.
  Status readAlignmentBits() override { return reader_.readAlignmentBits(); }
  Status skipToByteAlignment() override { return reader_.skipToByteAlignment(); }
  bool moreRbspData() override { return reader_.moreRbspData(); }

  std::string tag;     // without its prefix ("SPS: ", "VUI: ", "HRD: ")
  bool inVui = false;  // the element belongs to the VUI parameters
  bool read = false;   // its value was read
  int64_t value = 0;

 private:
  void begin(const char* fullTag) {
    // A null tag becomes empty text, which gives an empty tag outside the VUI.
    const std::string text = fullTag != nullptr ? fullTag : "";
    const size_t colon = text.find(": ");
    // "SPS: frame_crop_offset" is kept as "frame_crop_offset"; text without a colon and space is
    // kept whole.
    tag = colon == std::string::npos ? text : text.substr(colon + 2);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    inVui = text.rfind("VUI: ", 0) == 0 || text.rfind("HRD: ", 0) == 0;
    read = false;
  }
  Status end(Status status, int64_t readValue) {
    read = status == Ok;
    // Stored even after a failed read, so value means something only while read is true.
    value = readValue;
    return status;
  }

  HeaderSymbolReadInterface& reader_;
};

// In the standard-streams mode: the crop window or the VUI element the reader refused.
std::string diagnoseStandardSet(HeaderSymbolReadInterface& reader) {
  ElementRecorder recorder(reader);
  SequenceParameterSet sps;
  // After a refusal the recorder holds the last element requested, which is taken as the one that
  // caused it.
  if (sps.read(recorder, NalType::Sps, StreamMode::Standard) == Ok) return {};
  // If the last crop element did get its value, the data was complete and the window itself was
  // refused; otherwise the payload ran out.
  if (recorder.tag.rfind("frame_crop_", 0) == 0)
    return recorder.read ? "the frame cropping of the sequence parameter set leaves no picture"
                         : "the sequence parameter set ends inside its frame cropping";
  // A stop at any other element is left to diagnose, which the caller runs on an empty answer.
  if (!recorder.inVui) return {};
  if (!recorder.read) return "the VUI parameters end early, at " + recorder.tag;
  return "the VUI parameters are malformed: " + recorder.tag + " " + std::to_string(recorder.value) +
         " is out of range";
}

}  // namespace

std::string spsRefusalCause(const uint8_t* payload, uint32_t bitLength, StreamMode mode) {
  BitReadBuffer bits;
  HeaderSymbolReader reader;
  if (bits.init(payload, bitLength) != Ok || reader.init(&bits) != Ok) return {};
  // A ReadStop thrown in either walk is turned into an empty answer, the same as a failed status.
  try {
    if (mode == StreamMode::Standard) {
      std::string cause = diagnoseStandardSet(reader);
      if (!cause.empty()) return cause;
      // The first pass has consumed bits, so buffer and reader are set up again for diagnose to
      // start at profile_idc.
      if (bits.init(payload, bitLength) != Ok || reader.init(&bits) != Ok) return {};
    }
    return diagnose(reader, mode);
  } catch (const BitReadBuffer::ReadStop&) {
    return {};
  }
}

}  // namespace h264
