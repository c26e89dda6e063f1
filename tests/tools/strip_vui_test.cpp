/*
 * Runs the strip_vui program on byte streams and checks that sequence parameter sets lose their
 * VUI while everything else keeps its bytes. Hand-made sets are written field by field twice, with
 * and without VUI, so the expected output is known exactly; malformed sets must be refused with
 * one line of error text. For x264 streams the test splits input and output into units, compares
 * them bit by bit, and has ffmpeg decode both to the same frame MD5s. Runs exchange data through
 * temporary files whose names derive from the name given to runStripVui.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/nal_unit.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using h264test::binPath;
using h264test::readFile;
using h264test::runCommand;
using h264test::tempPath;
using h264test::testDataPath;
using h264test::writeFile;

// One NAL unit of a byte stream and the bytes in front of it (trailing zeros of the previous
// unit and the start code prefix).
struct StreamPiece {
  Bytes gap;
  Bytes unit;
};

// Cuts the stream so that the gaps and units, joined in order, give back every byte. For 00 00 00
// 00 01 67 .. the scan matches at index 2, so the first gap is all five bytes and the unit starts
// at 67. A stream without a start code gives no pieces.
std::vector<StreamPiece> splitStream(const Bytes& stream) {
  std::vector<StreamPiece> pieces;
  size_t gapBegin = 0;
  size_t i = 0;
  while (i + 2 < stream.size()) {
    if (!(stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)) {
      ++i;
      continue;
    }
    size_t begin = i + 3;
    size_t next = begin;
    while (next + 2 < stream.size() && !(stream[next] == 0 && stream[next + 1] == 0 && stream[next + 2] == 1)) ++next;
    // The scan stops two bytes short when no further start code follows; the last unit then runs
    // to the end of the stream.
    if (next + 2 >= stream.size()) next = stream.size();
    size_t end = next;
    while (end > begin && stream[end - 1] == 0) --end;
    pieces.push_back({Bytes(stream.begin() + gapBegin, stream.begin() + begin), Bytes(stream.begin() + begin, stream.begin() + end)});
    // Zeros trimmed from the end of this unit open the next gap, so a change in them is still
    // noticed.
    gapBegin = end;
    i = next;
  }
  // The zeros after the last unit get a piece of their own with an empty unit, which isSps has to
  // tolerate.
  if (!pieces.empty()) pieces.push_back({Bytes(stream.begin() + gapBegin, stream.end()), {}});
  return pieces;
}

// The low five bits of the first byte are nal_unit_type: 0x67 & 0x1F = 7, a sequence parameter
// set.
bool isSps(const Bytes& unit) { return !unit.empty() && (unit[0] & 0x1F) == 7; }

// The RBSP bits of a unit, one bool per bit, up to and including the stop bit.
std::vector<bool> rbspBits(const Bytes& unit) {
  // Drops the one-byte NAL header, so the unit must not be empty.
  Bytes payload(unit.begin() + 1, unit.end());
  // Works in place: payload keeps its old length, and the returned size says how much of it counts
  // from here on.
  uint32_t size = h264::removeEmulationPrevention(payload.data(), static_cast<uint32_t>(payload.size()));
  uint32_t bitCount = h264::payloadBitLength(payload.data(), size);
  std::vector<bool> bits;
  // Bits run from the most significant down: bit 9 is in byte 1, shifted right by 6.
  for (uint32_t i = 0; i < bitCount; ++i) bits.push_back(((payload[i / 8] >> (7 - i % 8)) & 1) != 0);
  return bits;
}

struct ToolRun {
  int exitCode = -1;
  Bytes output;
  std::string errors;
};

// The output stays at tempPath(name + ".out.264"), and the decoding tests rebuild that path to
// hand the file to ffmpeg. Two runs sharing a name would overwrite each other's files.
ToolRun runStripVui(const Bytes& input, const std::string& name) {
  std::string in = tempPath(name + ".in.264");
  std::string out = tempPath(name + ".out.264");
  std::string err = tempPath(name + ".err");
  writeFile(in, input);
  // Without this, a run that writes nothing could pass with the output of an earlier one.
  std::remove(out.c_str());
  ToolRun result;
  result.exitCode = runCommand(binPath("strip_vui") + " " + in + " " + out + " >/dev/null 2>" + err);
  result.output = readFile(out);
  std::ifstream errors(err);
  std::stringstream text;
  text << errors.rdbuf();
  result.errors = text.str();
  return result;
}

// ---- hand-made sets --------------------------------------------------------------------------

using FieldWriter = std::function<void(h264::BitWriteBuffer&)>;

// Stops after seq_parameter_set_id. For profiles 100 and 244 the chroma format and scaling list
// block has to come next, for 66 and 77 log2_max_frame_num_minus4.
void writeHeaderStart(h264::BitWriteBuffer& bits, uint32_t profile_idc) {
  bits.writeCode(profile_idc, 8);
  bits.writeCode(0x40, 8);  // constraint_set1_flag
  bits.writeCode(30, 8);    // level_idc
  bits.writeUe(3);          // seq_parameter_set_id
}

// Writes the fields from max_num_ref_frames through cropping, so it must come after those of the
// chosen pic_order_cnt_type and before the VUI flag. The size is 22 by 18 macroblocks (352x288)
// when frame_mbs_only_flag is set; otherwise the 18 map units count double, giving 576 lines.
void writeFrameFields(h264::BitWriteBuffer& bits, bool frame_mbs_only_flag, bool cropping) {
  bits.writeUe(4);  // max_num_ref_frames
  bits.writeFlag(false);
  bits.writeUe(21);  // pic_width_in_mbs_minus1
  bits.writeUe(17);  // pic_height_in_map_units_minus1
  bits.writeFlag(frame_mbs_only_flag);
  if (!frame_mbs_only_flag) bits.writeFlag(true);  // mb_adaptive_frame_field_flag
  bits.writeFlag(true);                            // direct_8x8_inference_flag
  bits.writeFlag(cropping);
  if (cropping) {
    // The offsets are in the order left, right, top, bottom.
    bits.writeUe(0);
    bits.writeUe(2);
    bits.writeUe(0);
    bits.writeUe(4);
  }
}

void writeBaseline(h264::BitWriteBuffer& bits) {
  writeHeaderStart(bits, 66);
  // Type 2 has no fields of its own, so the frame fields follow it directly.
  bits.writeUe(0);  // log2_max_frame_num_minus4
  bits.writeUe(2);  // pic_order_cnt_type
  writeFrameFields(bits, true, false);
}

// A reader starts from a scale of 8 and adds the deltas modulo 256 until the list is full or a sum
// is 0. The caller must supply exactly that many deltas, or the reader takes later fields for list
// entries.
void writeScalingList(h264::BitWriteBuffer& bits, const std::vector<int32_t>& deltas) {
  for (int32_t delta : deltas) bits.writeSe(delta);
}

// High profile with sequence scaling lists: explicit, "use default" (a first delta giving 0),
// and lists cut short by a next scale of 0; poc type 1 with large offsets, field coding, cropping.
void writeHighWithLists(h264::BitWriteBuffer& bits) {
  writeHeaderStart(bits, 100);
  bits.writeUe(1);         // chroma_format_idc
  bits.writeUe(0);         // bit_depth_luma_minus8
  bits.writeUe(0);         // bit_depth_chroma_minus8
  bits.writeFlag(false);   // qpprime_y_zero_transform_bypass_flag
  bits.writeFlag(true);    // seq_scaling_matrix_present_flag
  bits.writeFlag(true);    // list 0: sixteen explicit entries
  // The scales are 16, 17, 16, 18, 16, 19 and so on up to 24; none is 0, so all sixteen deltas are
  // read.
  writeScalingList(bits, {8, 1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8});
  bits.writeFlag(true);    // list 1: use the default (8 + (-8) = 0 at once)
  writeScalingList(bits, {-8});
  bits.writeFlag(false);   // list 2
  bits.writeFlag(true);    // list 3: ends early, the rest repeats the last scale
  // 8 + 4 = 12, then 112, then 0: two entries are explicit and the remaining fourteen repeat 112.
  writeScalingList(bits, {4, 100, -112});
  bits.writeFlag(false);
  bits.writeFlag(false);
  bits.writeFlag(true);  // list 6 (8x8 intra luma): 64 entries
  // 8 + 127 = 135 and 135 - 128 = 7 use both ends of the delta range; the 62 ones then climb from
  // 8 to 69, so no sum is 0 and the list keeps its full length.
  std::vector<int32_t> deltas64(64, 1);
  deltas64[0] = 127;
  deltas64[1] = -128;
  writeScalingList(bits, deltas64);
  bits.writeFlag(true);  // list 7: default
  writeScalingList(bits, {-8});
  bits.writeUe(12);  // log2_max_frame_num_minus4
  bits.writeUe(1);   // pic_order_cnt_type
  bits.writeFlag(false);
  // The value maps to code number 2^25, written as 25 zero bits and then the 26 bits of 2^25 + 1.
  bits.writeSe(-(1 << 24));  // offset_for_non_ref_pic: a long run of zero bits
  bits.writeSe(3);
  // This count must match the number of offsets written after it.
  bits.writeUe(3);  // num_ref_frames_in_pic_order_cnt_cycle
  bits.writeSe(1 << 20);
  bits.writeSe(0);
  bits.writeSe(-7);
  writeFrameFields(bits, false, true);
}

// High 4:4:4 with separate colour planes and its twelve scaling lists, poc type 0.
void writeHigh444(h264::BitWriteBuffer& bits) {
  writeHeaderStart(bits, 244);
  bits.writeUe(3);       // chroma_format_idc
  bits.writeFlag(true);  // separate_colour_plane_flag
  bits.writeUe(4);       // bit_depth_luma_minus8
  bits.writeUe(1);       // bit_depth_chroma_minus8
  bits.writeFlag(true);  // qpprime_y_zero_transform_bypass_flag
  bits.writeFlag(true);
  // chroma_format_idc 3 brings twelve lists instead of eight. Lists 1, 4, 7 and 10 are absent; the
  // others stop at their third delta, as list 2 does with 8 + 3 = 11, 11 + 0 = 11, 11 - 11 = 0.
  for (int i = 0; i < 12; ++i) {
    bits.writeFlag(i % 3 != 1);
    if (i % 3 != 1) writeScalingList(bits, {static_cast<int32_t>(i) + 1, 0, -static_cast<int32_t>(i) - 9});
  }
  bits.writeUe(5);  // log2_max_frame_num_minus4
  bits.writeUe(0);  // pic_order_cnt_type
  bits.writeUe(12);
  writeFrameFields(bits, true, true);
}

// Main profile: no chroma format block; poc type 0.
void writeMain(h264::BitWriteBuffer& bits) {
  writeHeaderStart(bits, 77);
  // In order: log2_max_frame_num_minus4, pic_order_cnt_type, and
  // log2_max_pic_order_cnt_lsb_minus4, which type 0 requires.
  bits.writeUe(0);
  bits.writeUe(0);
  bits.writeUe(2);
  writeFrameFields(bits, false, false);
}

void writeSomeVui(h264::BitWriteBuffer& bits) {
  bits.writeFlag(true);  // aspect_ratio_info_present_flag
  // 255 announces an explicit sample aspect ratio, so two 16-bit values follow. Their 32 zero bits
  // cover at least three whole zero bytes at whatever alignment, so the unit with VUI needs
  // emulation prevention there.
  bits.writeCode(255, 8);
  bits.writeCode(0, 16);
  bits.writeCode(0, 16);
  bits.writeCode(0x5, 5);
}

// The two variants share their bits up to the flag; after it come either the VUI and stop bit or
// the stop bit alone. That makes the variant without VUI the exact output expected for the other.
Bytes spsUnit(const FieldWriter& fields, bool vui) {
  h264::BitWriteBuffer bits;
  fields(bits);
  bits.writeFlag(vui);
  if (vui) writeSomeVui(bits);
  bits.writeTrailingBits();
  h264::NalUnitHeader header;
  header.nal_ref_idc = 3;
  header.nal_unit_type = 7;
  return h264::makeNalUnit(header, bits.bytes());
}

void append(Bytes& stream, std::initializer_list<uint8_t> bytes) { stream.insert(stream.end(), bytes); }
void append(Bytes& stream, const Bytes& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); }

// A stream around one set: a stray leading zero, four- and three-byte start codes, a unit with
// emulation prevention, trailing zeros at the end.
Bytes streamAround(const Bytes& sps) {
  Bytes stream;
  append(stream, {0x00, 0x00, 0x00, 0x00, 0x01});
  append(stream, sps);
  append(stream, {0x00, 0x00, 0x01, 0x68, 0xCE, 0x38, 0x80});
  // The 00 00 03 sequences here belong to a slice unit and have to come through byte for byte.
  append(stream, {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x03, 0x01, 0x80, 0x00, 0x00, 0x03});
  append(stream, {0x00, 0x00, 0x01});
  // The second copy shows that rewriting does not stop after the first set.
  append(stream, sps);
  append(stream, {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x00, 0x00});
  return stream;
}

struct SpsCase {
  const char* name;
  FieldWriter fields;
};

const SpsCase kSpsCases[] = {
    {"baseline", writeBaseline},
    {"high_lists_poc1_field_cropped", writeHighWithLists},
    {"high444_separate_planes", writeHigh444},
    {"main_mbaff", writeMain},
};

TEST(StripVuiTest, RewritesHandMadeSetsWithoutVuiAndKeepsEverythingElse) {
  bool sawEmulationPrevention = false;
  for (const SpsCase& c : kSpsCases) {
    SCOPED_TRACE(c.name);
    Bytes withVui = spsUnit(c.fields, true);
    Bytes withoutVui = spsUnit(c.fields, false);
    // Searches the set without VUI, because the other variant has such bytes in its VUI anyway; a
    // hit here means that the kept fields need them.
    for (size_t i = 0; i + 2 < withoutVui.size(); ++i) {
      if (withoutVui[i] == 0 && withoutVui[i + 1] == 0 && withoutVui[i + 2] == 3) sawEmulationPrevention = true;
    }
    ToolRun run = runStripVui(streamAround(withVui), c.name);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output, streamAround(withoutVui));

    ToolRun again = runStripVui(streamAround(withoutVui), std::string(c.name) + "_again");
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(again.output, streamAround(withoutVui)) << "a set without VUI is copied unchanged";
  }
  EXPECT_TRUE(sawEmulationPrevention) << "no case exercises emulation prevention inside a set";
}

// The start of a profile 83 set; this toolkit's scalable sets carry elements of their own.
void writeScalableStart(h264::BitWriteBuffer& bits) {
  writeHeaderStart(bits, 83);
  bits.writeUe(1);
}

void writeTruncated(h264::BitWriteBuffer& bits) {
  writeHeaderStart(bits, 100);
  bits.writeUe(1);
}

// The entries built on profiles 100 and 66 contain one illegal value: chroma_format_idc above 3,
// pic_order_cnt_type above 2, or a delta of 200 outside -128 to 127.
const SpsCase kRefusedCases[] = {
    {"unknown_profile", [](h264::BitWriteBuffer& b) { writeHeaderStart(b, 99); }},
    {"scalable_profile", writeScalableStart},
    {"chroma_format_4",
     [](h264::BitWriteBuffer& b) {
       writeHeaderStart(b, 100);
       b.writeUe(4);
     }},
    {"poc_type_3",
     [](h264::BitWriteBuffer& b) {
       writeHeaderStart(b, 66);
       b.writeUe(0);
       b.writeUe(3);
       writeFrameFields(b, true, false);
     }},
    {"delta_scale_out_of_range",
     [](h264::BitWriteBuffer& b) {
       writeHeaderStart(b, 100);
       b.writeUe(1);
       b.writeUe(0);
       b.writeUe(0);
       b.writeFlag(false);
       b.writeFlag(true);
       b.writeFlag(true);
       b.writeSe(200);
     }},
};

TEST(StripVuiTest, RefusesSetsItCannotParseWithOneLine) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const SpsCase& c : kRefusedCases) inputs.emplace_back(c.name, streamAround(spsUnit(c.fields, true)));
  // A set that ends before vui_parameters_present_flag.
  h264::BitWriteBuffer bits;
  // Built by hand because spsUnit would append the flag and a VUI, and the set would no longer end
  // early.
  writeTruncated(bits);
  bits.writeTrailingBits();
  h264::NalUnitHeader header;
  header.nal_ref_idc = 3;
  header.nal_unit_type = 7;
  inputs.emplace_back("truncated", streamAround(h264::makeNalUnit(header, bits.bytes())));
  inputs.emplace_back("no_start_code", Bytes{0x67, 0x42, 0x00, 0x1E});

  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    ToolRun run = runStripVui(input, "refused_" + name);
    EXPECT_NE(run.exitCode, 0);
    // rfind with position 0 tests for a prefix; together with the newline count it demands a
    // single line naming the tool.
    EXPECT_EQ(run.errors.rfind("strip_vui: ", 0), 0u) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
  }
}

// ---- x264 output ----------------------------------------------------------------------------

const char* const kFoundationStreams[] = {"baseline_176x144", "baseline_352x288", "high_176x144", "high_352x288"};

// Every rewritten set holds the original's bits up to its vui_parameters_present_flag (a 1 in
// the original), then that flag as 0 and the stop bit; everything else is unchanged.
void expectOnlyVuiRemoved(const Bytes& original, const Bytes& rewritten) {
  std::vector<StreamPiece> before = splitStream(original);
  std::vector<StreamPiece> after = splitStream(rewritten);
  // A failed ASSERT leaves this helper but not the calling test; here it keeps the loop from
  // indexing past the shorter list.
  ASSERT_EQ(before.size(), after.size());
  ASSERT_GT(before.size(), 3u);
  int setCount = 0;
  for (size_t k = 0; k < before.size(); ++k) {
    SCOPED_TRACE("unit " + std::to_string(k));
    EXPECT_EQ(before[k].gap, after[k].gap) << "start code prefix or trailing zeros changed";
    if (!isSps(before[k].unit)) {
      EXPECT_EQ(before[k].unit, after[k].unit);
      continue;
    }
    ++setCount;
    EXPECT_EQ(before[k].unit[0], after[k].unit[0]);
    std::vector<bool> oldBits = rbspBits(before[k].unit);
    std::vector<bool> newBits = rbspBits(after[k].unit);
    ASSERT_GE(newBits.size(), 2u);
    // The last bit is the stop bit and the one before it the flag: with 60 bits the flag is bit
    // 58, and bits 0 to 57 must equal the original's.
    size_t flagPosition = newBits.size() - 2;
    ASSERT_LT(flagPosition, oldBits.size());
    EXPECT_FALSE(newBits[flagPosition]) << "vui_parameters_present_flag";
    EXPECT_TRUE(oldBits[flagPosition]) << "the original had a VUI";
    EXPECT_TRUE(std::equal(newBits.begin(), newBits.begin() + static_cast<std::ptrdiff_t>(flagPosition), oldBits.begin()));
  }
  // Without a set in the stream, the loop would have checked nothing about the VUI.
  EXPECT_GT(setCount, 0);
}

// ffmpeg's per-frame MD5s (yuv420p, output order); empty when ffmpeg fails.
std::vector<std::string> ffmpegFrameMd5s(const std::string& stream, const std::string& name) {
  std::string out = tempPath(name + ".framemd5");
  // Passthrough keeps ffmpeg from duplicating or dropping frames to suit the timestamps, so the
  // lines match the decoded pictures.
  std::string command = "ffmpeg -v error -nostdin -y -strict strict -i " + stream +
                        " -fps_mode passthrough -f framemd5 -pix_fmt yuv420p " + out;
  if (runCommand(command) != 0) return {};
  std::vector<std::string> md5s;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The MD5 is the last column, after the last space.
    md5s.push_back(line.substr(line.find_last_of(' ') + 1));
  }
  return md5s;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(StripVuiTest, X264StreamsLoseOnlyTheirVui) {
  for (const char* name : kFoundationStreams) {
    SCOPED_TRACE(name);
    Bytes original = readFile(testDataPath(std::string("avc/x264/") + name + ".264"));
    ASSERT_FALSE(original.empty());
    ToolRun run = runStripVui(original, name);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    expectOnlyVuiRemoved(original, run.output);
    // Ties the committed stream to its source: a change in the tool's output shows up here even
    // when it still decodes alike.
    EXPECT_EQ(run.output, readFile(testDataPath(std::string("avc/") + name + ".264")))
        << "the committed stream is not what strip_vui makes of x264's output";
  }
}

TEST(StripVuiTest, FfmpegDecodesRewrittenStreamsToTheSamePictures) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup_packages.sh)";
  for (const char* name : kFoundationStreams) {
    SCOPED_TRACE(name);
    std::string original = testDataPath(std::string("avc/x264/") + name + ".264");
    ToolRun run = runStripVui(readFile(original), std::string("decode_") + name);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    std::string rewritten = tempPath(std::string("decode_") + name + ".out.264");
    std::vector<std::string> expected = ffmpegFrameMd5s(original, std::string(name) + "_original");
    // An empty list means that ffmpeg failed; without this check, two failures would compare as
    // equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ffmpegFrameMd5s(rewritten, std::string(name) + "_rewritten"), expected);
    EXPECT_EQ(readLines(testDataPath(std::string("avc/") + name + ".md5")), expected);
  }
}

TEST(StripVuiTest, FreshX264OutputIsRewrittenAndDecodesAlike) {
  if (!h264test::haveCommand("ffmpeg") || !h264test::haveCommand("x264")) {
    GTEST_SKIP() << "ffmpeg or x264 is not installed (scripts/setup_packages.sh)";
  }
  // Interlaced coding and cropping (a height that is not a multiple of 32) in one stream.
  std::string source = tempPath("fresh.yuv");
  std::string original = tempPath("fresh.264");
  // Six frames of 144 lines: interlaced coding works in steps of 32 lines, so 160 are coded and 16
  // cropped.
  ASSERT_EQ(runCommand("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 6 "
                       "-pix_fmt yuv420p -f rawvideo " + source),
            0);
  ASSERT_EQ(runCommand("x264 --quiet --no-progress --threads 1 --interlaced --bframes 1 --input-res 176x144 "
                       "--fps 25 -o " + original + " " + source + " 2>/dev/null"),
            0);
  Bytes input = readFile(original);
  ToolRun run = runStripVui(input, "fresh");
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  expectOnlyVuiRemoved(input, run.output);
  std::string rewritten = tempPath("fresh.out.264");
  std::vector<std::string> expected = ffmpegFrameMd5s(original, "fresh_original");
  // The fixed count also rules out an empty list from a failed decode.
  EXPECT_EQ(expected.size(), 6u);
  EXPECT_EQ(ffmpegFrameMd5s(rewritten, "fresh_rewritten"), expected);
}

}  // namespace
