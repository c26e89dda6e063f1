// strip_vui IN.264 OUT.264
//
// Rewrites every sequence parameter set of a plain H.264 byte stream without its VUI
// (vui_parameters_present_flag 0, every other field as it was, new rbsp trailing bits and
// emulation prevention). Every other NAL unit, and every start code prefix, is copied byte
// for byte; a sequence parameter set without VUI is copied unchanged too.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "bitstream/status.h"

namespace {

using h264::Status;

// One NAL unit in the input: its bytes run from begin to end (without trailing zero bytes,
// which belong to the next start code prefix and are copied with it).
struct UnitRange {
  // Index of the NAL header byte, the one right after the prefix's 0x01.
  size_t begin = 0;
  // One past the last nonzero byte. findUnits keeps only ranges with end above begin, so the
  // header byte can be read without a check.
  size_t end = 0;
};

// Finds every NAL unit behind a 0x00 0x00 0x01 prefix.
std::vector<UnitRange> findUnits(const std::vector<uint8_t>& stream) {
  // Two passes: first the offsets behind each prefix, then the ends, since a unit's end depends on
  // where the next prefix begins. For 00 00 01 67 42 00 00 00 01 68 the starts are 3 and 9; the
  // first unit's limit is 9 - 3 = 6, and dropping the zero at index 5 gives the range 3 to 5.
  std::vector<size_t> starts;
  // Written as i + 2 < size because size() - 2 would wrap around for a stream shorter than two
  // bytes.
  for (size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i + 3);
      // With the loop's own increment this continues at the byte after 0x01, so prefixes never
      // overlap and starts[k + 1] - 3 can't fall below starts[k].
      i += 2;
    }
  }
  std::vector<UnitRange> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t limit = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    size_t end = limit;
    while (end > starts[k] && stream[end - 1] == 0) --end;
    // Two prefixes in a row, or only zeros after a prefix, give an empty range. It is left out
    // here, and its bytes still reach the output as part of the gap between units.
    if (end > starts[k]) units.push_back({starts[k], end});
  }
  return units;
}

// Reads the elements of a sequence parameter set and writes each one back unchanged, so that
// the copy ends exactly where the reading stops. A refusal leaves its reason in `message`.
class SpsCopier {
 public:
  // Both are held by reference, so the reader and the writer must outlive the copier.
  SpsCopier(h264::HeaderSymbolReader& reader, h264::HeaderSymbolWriter& writer) : in_(reader), out_(writer) {}

  // The value goes back to the caller because some elements decide which ones follow or have a
  // limit to check. A failed read returns before anything is written, so the writer never gets an
  // element that was not read.
  Status copyUe(uint32_t& value, const char* tag) {
    H264_RETURN_ON_ERROR(in_.readUe(value, tag));
    return out_.writeUe(value, tag);
  }
  Status copyUe(const char* tag) {
    uint32_t value = 0;
    return copyUe(value, tag);
  }
  Status copySe(int32_t& value, const char* tag) {
    H264_RETURN_ON_ERROR(in_.readSe(value, tag));
    return out_.writeSe(value, tag);
  }
  Status copySe(const char* tag) {
    int32_t value = 0;
    return copySe(value, tag);
  }
  Status copyCode(uint32_t& value, uint32_t n, const char* tag) {
    H264_RETURN_ON_ERROR(in_.readCode(value, n, tag));
    return out_.writeCode(value, n, tag);
  }
  Status copyFlag(bool& flag, const char* tag) {
    H264_RETURN_ON_ERROR(in_.readFlag(flag, tag));
    return out_.writeFlag(flag, tag);
  }
  Status copyFlag(const char* tag) {
    bool flag = false;
    return copyFlag(flag, tag);
  }
  // Reading and writing apart, for the one flag whose output value may differ from its input
  // value.
  Status readFlag(bool& flag, const char* tag) { return in_.readFlag(flag, tag); }
  Status writeFlag(bool flag, const char* tag) { return out_.writeFlag(flag, tag); }

  // Returns the status so that a caller can record the reason and leave in a single return
  // statement.
  Status refuse(const std::string& reason) {
    message = reason;
    return h264::InvalidSyntax;
  }
  // Refuses a value above its limit, naming the element.
  Status checkAtMost(uint32_t value, uint32_t limit, const char* name) {
    // The limit itself is accepted. Callers check after the element has been written, which is
    // harmless because a refused set's output is thrown away.
    if (value <= limit) return h264::Ok;
    return refuse(std::string(name) + " " + std::to_string(value) + " above " + std::to_string(limit));
  }

  // Stays empty unless a check refused a value; rewriteSps uses that to tell a refusal from an
  // error status of the reader or writer.
  std::string message;

 private:
  h264::HeaderSymbolReader& in_;
  h264::HeaderSymbolWriter& out_;
};

constexpr uint32_t ScalableProfile = 83;

// Profiles whose sets carry chroma_format_idc, bit depths and sequence scaling lists.
bool hasChromaFormatInfo(uint32_t profile_idc) {
  // This choice decides whether a block of elements is parsed at all. A wrong answer for a profile
  // would shift every later element, and the flag taken for the VUI flag would be some other bit.
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Other profiles are refused because it is not known whether the chroma block is present in their
// sets.
bool isKnownProfile(uint32_t profile_idc) {
  return profile_idc == 66 || profile_idc == 77 || profile_idc == 88 || hasChromaFormatInfo(profile_idc);
}

// scaling_list(): delta_scale values until the next scale becomes 0 or the list is full.
Status copyScalingList(SpsCopier& copier, uint32_t size) {
  int32_t lastScale = 8;
  int32_t nextScale = 8;
  // The list may stop early: a first delta_scale of -8 gives (8 - 8 + 256) % 256 = 0, so a single
  // element is copied whatever the size, and the next bit belongs to the following element.
  for (uint32_t j = 0; j < size && nextScale != 0; ++j) {
    int32_t delta_scale = 0;
    H264_RETURN_ON_ERROR(copier.copySe(delta_scale, "SPS: delta_scale"));
    if (delta_scale < -128 || delta_scale > 127) {
      return copier.refuse("delta_scale " + std::to_string(delta_scale) + " outside -128..127");
    }
    // Adding 256 keeps the operand positive, as % in C++ keeps the sign of a negative one. With
    // lastScale 8 and delta_scale -10 the result is 254, not -2.
    nextScale = (lastScale + delta_scale + 256) % 256;
    if (nextScale != 0) lastScale = nextScale;
  }
  return h264::Ok;
}

Status copyChromaFormatInfo(SpsCopier& copier) {
  uint32_t chroma_format_idc = 0;
  H264_RETURN_ON_ERROR(copier.copyUe(chroma_format_idc, "SPS: chroma_format_idc"));
  H264_RETURN_ON_ERROR(copier.checkAtMost(chroma_format_idc, 3, "chroma_format_idc"));
  // Present only for 4:4:4, so the value just copied decides whether one more bit is read.
  if (chroma_format_idc == 3) H264_RETURN_ON_ERROR(copier.copyFlag("SPS: separate_colour_plane_flag"));
  uint32_t bitDepth = 0;
  H264_RETURN_ON_ERROR(copier.copyUe(bitDepth, "SPS: bit_depth_luma_minus8"));
  H264_RETURN_ON_ERROR(copier.checkAtMost(bitDepth, 6, "bit_depth_luma_minus8"));
  H264_RETURN_ON_ERROR(copier.copyUe(bitDepth, "SPS: bit_depth_chroma_minus8"));
  H264_RETURN_ON_ERROR(copier.checkAtMost(bitDepth, 6, "bit_depth_chroma_minus8"));
  H264_RETURN_ON_ERROR(copier.copyFlag("SPS: qpprime_y_zero_transform_bypass_flag"));
  bool seq_scaling_matrix_present_flag = false;
  H264_RETURN_ON_ERROR(copier.copyFlag(seq_scaling_matrix_present_flag, "SPS: seq_scaling_matrix_present_flag"));
  if (!seq_scaling_matrix_present_flag) return h264::Ok;
  // The first six lists are 4x4 with 16 entries and the rest 8x8 with 64. 4:4:4 has six 8x8 lists
  // instead of two, as Cb and Cr get their own, hence 6 + 6 = 12 against 6 + 2 = 8.
  uint32_t listCount = chroma_format_idc != 3 ? 8 : 12;
  for (uint32_t i = 0; i < listCount; ++i) {
    bool seq_scaling_list_present_flag = false;
    H264_RETURN_ON_ERROR(copier.copyFlag(seq_scaling_list_present_flag, "SPS: seq_scaling_list_present_flag"));
    if (seq_scaling_list_present_flag) H264_RETURN_ON_ERROR(copyScalingList(copier, i < 6 ? 16 : 64));
  }
  return h264::Ok;
}

// The type selects the elements that follow: type 0 has one, type 1 has a variable number, and
// type 2 has none and falls through to the final return.
Status copyPicOrderCount(SpsCopier& copier) {
  uint32_t pic_order_cnt_type = 0;
  H264_RETURN_ON_ERROR(copier.copyUe(pic_order_cnt_type, "SPS: pic_order_cnt_type"));
  H264_RETURN_ON_ERROR(copier.checkAtMost(pic_order_cnt_type, 2, "pic_order_cnt_type"));
  if (pic_order_cnt_type == 0) {
    uint32_t lsbMinus4 = 0;
    H264_RETURN_ON_ERROR(copier.copyUe(lsbMinus4, "SPS: log2_max_pic_order_cnt_lsb_minus4"));
    return copier.checkAtMost(lsbMinus4, 12, "log2_max_pic_order_cnt_lsb_minus4");
  }
  if (pic_order_cnt_type == 1) {
    H264_RETURN_ON_ERROR(copier.copyFlag("SPS: delta_pic_order_always_zero_flag"));
    H264_RETURN_ON_ERROR(copier.copySe("SPS: offset_for_non_ref_pic"));
    H264_RETURN_ON_ERROR(copier.copySe("SPS: offset_for_top_to_bottom_field"));
    uint32_t cycle = 0;
    H264_RETURN_ON_ERROR(copier.copyUe(cycle, "SPS: num_ref_frames_in_pic_order_cnt_cycle"));
    // Must come before the loop, because the count read from the input sets how many offsets are
    // copied.
    H264_RETURN_ON_ERROR(copier.checkAtMost(cycle, 255, "num_ref_frames_in_pic_order_cnt_cycle"));
    for (uint32_t i = 0; i < cycle; ++i) H264_RETURN_ON_ERROR(copier.copySe("SPS: offset_for_ref_frame"));
  }
  return h264::Ok;
}

// Sizes and crop offsets are copied without a range check, since they don't affect which elements
// follow. The two flags read into variables do.
Status copyFrameSize(SpsCopier& copier) {
  H264_RETURN_ON_ERROR(copier.copyUe("SPS: pic_width_in_mbs_minus1"));
  H264_RETURN_ON_ERROR(copier.copyUe("SPS: pic_height_in_map_units_minus1"));
  bool frame_mbs_only_flag = false;
  H264_RETURN_ON_ERROR(copier.copyFlag(frame_mbs_only_flag, "SPS: frame_mbs_only_flag"));
  if (!frame_mbs_only_flag) H264_RETURN_ON_ERROR(copier.copyFlag("SPS: mb_adaptive_frame_field_flag"));
  H264_RETURN_ON_ERROR(copier.copyFlag("SPS: direct_8x8_inference_flag"));
  bool frame_cropping_flag = false;
  H264_RETURN_ON_ERROR(copier.copyFlag(frame_cropping_flag, "SPS: frame_cropping_flag"));
  if (frame_cropping_flag) {
    H264_RETURN_ON_ERROR(copier.copyUe("SPS: frame_crop_left_offset"));
    H264_RETURN_ON_ERROR(copier.copyUe("SPS: frame_crop_right_offset"));
    H264_RETURN_ON_ERROR(copier.copyUe("SPS: frame_crop_top_offset"));
    H264_RETURN_ON_ERROR(copier.copyUe("SPS: frame_crop_bottom_offset"));
  }
  return h264::Ok;
}

// Copies the set up to vui_parameters_present_flag, writes that flag as 0 and reports whether
// the input had a VUI.
Status copyWithoutVui(SpsCopier& copier, bool& hadVui) {
  uint32_t profile_idc = 0;
  H264_RETURN_ON_ERROR(copier.copyCode(profile_idc, 8, "SPS: profile_idc"));
  // Profile 83 passes this test, because hasChromaFormatInfo lists it, and is then refused below
  // with a more precise reason.
  if (!isKnownProfile(profile_idc)) return copier.refuse("unknown profile_idc " + std::to_string(profile_idc));
  // This toolkit's scalable streams put their own elements into profile 83 sets.
  if (profile_idc == ScalableProfile) return copier.refuse("profile_idc 83 (scalable) sets are not plain H.264");
  uint32_t value = 0;
  H264_RETURN_ON_ERROR(copier.copyCode(value, 8, "SPS: constraint_set_flags and reserved_zero_2bits"));
  H264_RETURN_ON_ERROR(copier.copyCode(value, 8, "SPS: level_idc"));
  H264_RETURN_ON_ERROR(copier.copyUe(value, "SPS: seq_parameter_set_id"));
  H264_RETURN_ON_ERROR(copier.checkAtMost(value, 31, "seq_parameter_set_id"));
  if (hasChromaFormatInfo(profile_idc)) H264_RETURN_ON_ERROR(copyChromaFormatInfo(copier));
  H264_RETURN_ON_ERROR(copier.copyUe(value, "SPS: log2_max_frame_num_minus4"));
  H264_RETURN_ON_ERROR(copier.checkAtMost(value, 12, "log2_max_frame_num_minus4"));
  H264_RETURN_ON_ERROR(copyPicOrderCount(copier));
  H264_RETURN_ON_ERROR(copier.copyUe("SPS: max_num_ref_frames"));
  H264_RETURN_ON_ERROR(copier.copyFlag("SPS: gaps_in_frame_num_value_allowed_flag"));
  H264_RETURN_ON_ERROR(copyFrameSize(copier));
  // The only element whose output may differ from the input. The VUI is the last structure of the
  // set before the trailing bits, so parsing can stop here and whatever the VUI holds is neither
  // read nor checked.
  H264_RETURN_ON_ERROR(copier.readFlag(hadVui, "SPS: vui_parameters_present_flag"));
  return copier.writeFlag(false, "SPS: vui_parameters_present_flag");
}

// The rewritten unit, or a refusal with its reason. `unit` holds the original bytes.
Status rewriteSps(const uint8_t* unit, size_t size, std::vector<uint8_t>& rewritten, bool& hadVui,
                  std::string& message) {
  // The unit must hold at least its header byte, which findUnits ensures.
  if ((unit[0] & 0x80) != 0) {
    message = "forbidden_zero_bit is 1";
    return h264::Failed;
  }
  // A copy, because the emulation prevention bytes are removed in place and the input must stay
  // intact for the verbatim copy. The header byte is left out and rebuilt below.
  std::vector<uint8_t> payload(unit + 1, unit + size);
  uint32_t payloadSize = h264::removeEmulationPrevention(payload.data(), static_cast<uint32_t>(payload.size()));
  h264::BitReadBuffer bits;
  H264_RETURN_ON_ERROR(bits.init(payload.data(), h264::payloadBitLength(payload.data(), payloadSize)));
  h264::HeaderSymbolReader reader;
  H264_RETURN_ON_ERROR(reader.init(&bits));
  h264::BitWriteBuffer rbsp;
  h264::HeaderSymbolWriter writer(rbsp);
  SpsCopier copier(reader, writer);
  Status status = h264::Failed;
  // Running out of bits arrives as an exception, not as a status, so it is turned into a refusal
  // here and does not leave this function.
  try {
    status = copyWithoutVui(copier, hadVui);
  } catch (const h264::BitReadBuffer::ReadStop&) {
    copier.message = "the set ends before vui_parameters_present_flag";
    status = h264::Failed;
  }
  if (status != h264::Ok) {
    message = copier.message.empty() ? std::string("unreadable element (") + h264::statusName(status) + ")"
                                     : copier.message;
    return status;
  }
  // Must follow the last element and precede makeNalUnit, since the old trailing bits were not
  // copied.
  rbsp.writeTrailingBits();
  h264::NalUnitHeader header;
  // Keeps the input's value: a header byte of 0x67 gives 3, and 0x27 gives 1.
  header.nal_ref_idc = (unit[0] >> 5) & 3;
  header.nal_unit_type = h264::NalType::Sps;
  rewritten = h264::makeNalUnit(header, rbsp.bytes());
  return h264::Ok;
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Stream buffer iterators take the raw bytes, without skipping whitespace. An empty file gives
  // an empty vector, which stripStream then reports as having no NAL unit.
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool isSps(const std::vector<uint8_t>& stream, const UnitRange& unit) { return (stream[unit.begin] & 0x1F) == 7; }

// The output: the input with every sequence parameter set that has a VUI replaced.
bool stripStream(const std::vector<uint8_t>& input, std::vector<uint8_t>& output, uint32_t& rewrittenCount) {
  std::vector<UnitRange> units = findUnits(input);
  if (units.empty()) {
    std::fprintf(stderr, "strip_vui: no NAL unit found in the input\n");
    return false;
  }
  output.clear();
  output.reserve(input.size());
  // Input offset up to which the output is complete. A replaced set first flushes everything from
  // here to its start, then moves this to its end. With 100 input bytes and a set at 4 to 40 that
  // shrinks to 20, the output gets 4 + 20 + 60 = 84 bytes.
  size_t copied = 0;
  for (size_t k = 0; k < units.size(); ++k) {
    const UnitRange& unit = units[k];
    if (!isSps(input, unit)) continue;
    std::vector<uint8_t> rewritten;
    bool hadVui = false;
    std::string message;
    // One refused set fails the whole run; the partly filled output is then not to be used.
    if (rewriteSps(input.data() + unit.begin, unit.end - unit.begin, rewritten, hadVui, message) != h264::Ok) {
      std::fprintf(stderr, "strip_vui: sequence parameter set in NAL unit %zu at byte %zu refused: %s\n", k,
                   unit.begin, message.c_str());
      return false;
    }
    // The re-encoded set is dropped and the offset stays put, so the original bytes go out with
    // the next flush.
    if (!hadVui) continue;
    output.insert(output.end(), input.begin() + static_cast<std::ptrdiff_t>(copied),
                  input.begin() + static_cast<std::ptrdiff_t>(unit.begin));
    output.insert(output.end(), rewritten.begin(), rewritten.end());
    copied = unit.end;
    ++rewrittenCount;
  }
  // Also covers a stream in which nothing was replaced: the offset is still 0 and the output
  // equals the input.
  output.insert(output.end(), input.begin() + static_cast<std::ptrdiff_t>(copied), input.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: strip_vui IN.264 OUT.264\n");
    return 2;
  }
  std::vector<uint8_t> input;
  if (!readWholeFile(argv[1], input)) {
    std::fprintf(stderr, "strip_vui: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> output;
  uint32_t rewrittenCount = 0;
  // Comes before the output file is opened, so a refused input leaves an existing file at that
  // path untouched.
  if (!stripStream(input, output, rewrittenCount)) return 1;
  if (!writeWholeFile(argv[2], output)) {
    std::fprintf(stderr, "strip_vui: cannot write %s\n", argv[2]);
    return 1;
  }
  // A count of 0 is a success too; the output is then a plain copy.
  std::printf("strip_vui: %u sequence parameter set(s) rewritten without VUI\n", rewrittenCount);
  return 0;
}
