// The standard-streams mode of the syntax readers: VUI parameters (HRD included) and frame
// cropping in sequence parameter sets. The payloads are coded element by element here, so that
// the expected values are those coded, not what the library's writer produces.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bitstream/nal_unit.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax/vui_parameters.h"
#include "syntax_test_support.h"

using namespace h264;
using syntaxtest::Bytes;
using syntaxtest::RawBits;
using syntaxtest::RbspReader;

namespace {

// One HRD schedule set as coded values.
struct CodedHrd {
  // Two schedules by default, since the syntax element holds the count less one.
  uint32_t cpb_cnt_minus1 = 1;
  // Indexed modulo its size when coded, so it needs at least one entry; a single entry serves
  // every schedule.
  std::vector<uint32_t> bitRates = {2499, 4999};  // bit_rate_value_minus1
  std::vector<uint32_t> cpbSizes = {9999, 19999};
  // The 4-bit fields are bit_rate_scale 4 and cpb_size_scale 3, which come once, before the
  // schedules they scale.
  void code(RawBits& b) const {
    b.ue(cpb_cnt_minus1).u(4, 4).u(3, 4);
    // Entries repeat when the count exceeds the vectors: with the defaults, schedule 2 takes entry
    // 0 again. The bound of 40 keeps a huge count from inflating the payload, yet lets all 33
    // schedules of the refused case be written, so that payload is not short of data. Only
    // schedule 1 has cbr_flag set.
    for (uint32_t i = 0; i <= cpb_cnt_minus1 && i < 40; ++i)
      b.ue(bitRates[i % bitRates.size()]).ue(cpbSizes[i % cpbSizes.size()]).flag(i == 1);
    // The four 5-bit delay and offset lengths differ from each other, so that a reader taking them
    // in the wrong order gives wrong values.
    b.u(23, 5).u(22, 5).u(21, 5).u(20, 5);
  }
};

// vui_parameters() as coded values: the elements x264 writes, with every optional block of the
// syntax switched on.
struct CodedVui {
  // 255 is Extended_SAR, the one value after which the width and height are coded explicitly.
  uint32_t aspect_ratio_idc = 255;
  uint32_t sar_width = 64;
  uint32_t sar_height = 45;
  uint32_t chromaTop = 1;
  uint32_t chromaBottom = 2;
  uint32_t num_units_in_tick = 1001;
  uint32_t time_scale = 60000;
  bool nalHrd = true;
  bool vclHrd = true;
  // Coded for the NAL and the VCL block alike, so a change made here reaches both.
  CodedHrd hrd;
  uint32_t max_bytes_per_pic_denom = 0;
  uint32_t max_bits_per_mb_denom = 0;
  uint32_t log2_max_mv_length_horizontal = 11;
  uint32_t log2_max_mv_length_vertical = 11;
  // Must not exceed max_dec_frame_buffering, or the reader refuses the VUI; a case that lowers one
  // has to mind the other.
  uint32_t max_num_reorder_frames = 2;
  uint32_t max_dec_frame_buffering = 4;

  // The calls follow the bitstream order of the syntax, so moving one shifts everything after it.
  // Each optional block starts with its presence flag.
  void code(RawBits& b) const {
    b.flag(true).u(aspect_ratio_idc, 8);
    if (aspect_ratio_idc == 255) b.u(sar_width, 16).u(sar_height, 16);
    b.flag(true).flag(false);                                            // overscan
    // video_format 5, the full range flag, then the colour description flag with its three 8-bit
    // codes.
    b.flag(true).u(5, 3).flag(true).flag(true).u(1, 8).u(1, 8).u(1, 8);  // video signal type
    b.flag(true).ue(chromaTop).ue(chromaBottom);
    // Both timing values are fixed 32-bit fields, not Exp-Golomb codes; the closing flag is
    // fixed_frame_rate_flag.
    b.flag(true).u(num_units_in_tick, 32).u(time_scale, 32).flag(true);
    b.flag(nalHrd);
    if (nalHrd) hrd.code(b);
    b.flag(vclHrd);
    if (vclHrd) hrd.code(b);
    // Present when at least one HRD block is, so it vanishes from the payload when both are off.
    if (nalHrd || vclHrd) b.flag(true);  // low_delay_hrd_flag
    b.flag(true);                        // pic_struct_present_flag
    // The first flag opens the bitstream restriction block, the second is
    // motion_vectors_over_pic_boundaries_flag.
    b.flag(true).flag(true).ue(max_bytes_per_pic_denom).ue(max_bits_per_mb_denom);
    b.ue(log2_max_mv_length_horizontal).ue(log2_max_mv_length_vertical);
    b.ue(max_num_reorder_frames).ue(max_dec_frame_buffering);
  }
  // The result ends with the RBSP trailing bits, which is why a writer's output needs them too
  // before the two are compared.
  Bytes rbsp() const {
    RawBits b;
    code(b);
    return b.rbsp();
  }
};

// A Baseline sequence parameter set of 22 x 18 macroblocks (352 x 288) with 3 reference frames,
// with frame cropping offsets and a VUI when given.
struct CodedSps {
  bool frame_mbs_only_flag = true;
  // Four zeros still set frame_cropping_flag, since only emptiness decides it.
  std::vector<uint32_t> crop;  // left, right, top, bottom; none when empty
  bool vui = false;
  CodedVui vuiFields;
  Bytes rbsp() const {
    RawBits b;
    // The picture size is coded less one: 21 gives 22 macroblocks across. The height counts map
    // units: 17 gives 18 rows for frames, while 8 gives 9 units of two rows each, so both forms
    // are 288 lines high.
    b.u(66, 8).u(0, 8).u(30, 8).ue(0).ue(0).ue(0).ue(2).ue(3).flag(false).ue(21).ue(frame_mbs_only_flag ? 17 : 8);
    b.flag(frame_mbs_only_flag);
    // mb_adaptive_frame_field_flag exists only when frame_mbs_only_flag is 0.
    if (!frame_mbs_only_flag) b.flag(false);
    // The first flag is direct_8x8_inference_flag, which H.264 requires to be 1 when
    // frame_mbs_only_flag is 0.
    b.flag(true).flag(!crop.empty());
    for (uint32_t offset : crop) b.ue(offset);
    b.flag(vui);
    if (vui) vuiFields.code(b);
    return b.rbsp();
  }
};

// The VUI reader is called directly here, so the exception that ends a read must be turned into a
// status for the tests to compare.
Status readVui(const Bytes& rbsp, VuiParameters& vui) {
  RbspReader reader(rbsp);
  try {
    return readVuiParameters(reader.symbols, vui);
  } catch (const BitReadBuffer::ReadStop&) {
    return Failed;
  }
}

// Nothing is caught here: the set's own read is expected to report a cut payload through its
// status.
Status readSps(const Bytes& rbsp, StreamMode mode, SequenceParameterSet& sps) {
  RbspReader reader(rbsp);
  return sps.read(reader.symbols, NalType::Sps, mode);
}

}  // namespace

TEST(VuiParameters, ReadsEveryElement) {
  const CodedVui coded;
  VuiParameters vui;
  ASSERT_EQ(readVui(coded.rbsp(), vui), Ok);
  EXPECT_TRUE(vui.aspect_ratio_info_present_flag);
  EXPECT_EQ(vui.aspect_ratio_idc, 255u);
  EXPECT_EQ(vui.sar_width, 64u);
  EXPECT_EQ(vui.sar_height, 45u);
  EXPECT_TRUE(vui.overscan_info_present_flag);
  EXPECT_EQ(vui.video_format, 5u);
  EXPECT_TRUE(vui.video_full_range_flag);
  EXPECT_EQ(vui.colour_primaries, 1u);
  EXPECT_EQ(vui.matrix_coefficients, 1u);
  EXPECT_EQ(vui.chroma_sample_loc_type_top_field, 1u);
  EXPECT_EQ(vui.chroma_sample_loc_type_bottom_field, 2u);
  EXPECT_EQ(vui.num_units_in_tick, 1001u);
  EXPECT_EQ(vui.time_scale, 60000u);
  EXPECT_TRUE(vui.fixed_frame_rate_flag);
  // Both blocks were coded from the same CodedHrd, so one list of expected values fits them.
  for (const HrdParameters* hrd : {&vui.nalHrd, &vui.vclHrd}) {
    EXPECT_EQ(hrd->cpb_cnt_minus1, 1u);
    EXPECT_EQ(hrd->bit_rate_scale, 4u);
    EXPECT_EQ(hrd->cpb_size_scale, 3u);
    EXPECT_EQ(hrd->bit_rate_value_minus1[1], 4999u);
    EXPECT_EQ(hrd->cpb_size_value_minus1[0], 9999u);
    EXPECT_FALSE(hrd->cbr_flag[0]);
    EXPECT_TRUE(hrd->cbr_flag[1]);
    EXPECT_EQ(hrd->initial_cpb_removal_delay_length_minus1, 23u);
    EXPECT_EQ(hrd->time_offset_length, 20u);
  }
  EXPECT_TRUE(vui.low_delay_hrd_flag);
  EXPECT_TRUE(vui.pic_struct_present_flag);
  EXPECT_EQ(vui.log2_max_mv_length_vertical, 11u);
  EXPECT_EQ(vui.max_num_reorder_frames, 2u);
  EXPECT_EQ(vui.max_dec_frame_buffering, 4u);

  uint32_t sarWidth = 0, sarHeight = 0;
  EXPECT_TRUE(vui.sampleAspectRatio(sarWidth, sarHeight));
  EXPECT_EQ(sarWidth, 64u);
  EXPECT_EQ(sarHeight, 45u);
  uint64_t numerator = 0, denominator = 0;
  EXPECT_TRUE(vui.frameRate(numerator, denominator));
  EXPECT_EQ(numerator, 60000u);  // two ticks a frame: 29.97 frames per second
  EXPECT_EQ(denominator, 2002u);
}

// The writer codes what the reader reads, for every combination of the optional blocks.
TEST(VuiParameters, WriterRoundTrips) {
  // Bit 0 of the counter switches the NAL block and bit 1 the VCL block; 0 also covers the absent
  // low_delay_hrd_flag.
  for (int blocks = 0; blocks < 4; ++blocks) {
    CodedVui coded;
    coded.nalHrd = (blocks & 1) != 0;
    coded.vclHrd = (blocks & 2) != 0;
    VuiParameters vui;
    ASSERT_EQ(readVui(coded.rbsp(), vui), Ok) << blocks;
    BitWriteBuffer bits;
    HeaderSymbolWriter writer(bits);
    ASSERT_EQ(writeVuiParameters(writer, vui), Ok) << blocks;
    // writeVuiParameters leaves the payload open, and the byte comparison below needs it closed.
    bits.writeTrailingBits();
    VuiParameters back;
    ASSERT_EQ(readVui(bits.bytes(), back), Ok) << blocks;
    EXPECT_TRUE(back == vui) << blocks;
    // Equal fields show only that reader and writer agree; equal bytes also tie the writer to the
    // payload coded by hand.
    EXPECT_EQ(bits.bytes(), coded.rbsp()) << blocks;
  }
}

// Table E-1, its reserved values and a ratio with a zero side.
TEST(VuiParameters, SampleAspectRatios) {
  struct Case {
    uint32_t idc, width, height;
    bool known;
  } cases[] = {{0, 0, 0, false}, {1, 1, 1, true},   {2, 12, 11, true}, {13, 160, 99, true},
               {16, 2, 1, true}, {17, 0, 0, false}, {254, 0, 0, false}};
  for (const Case& c : cases) {
    VuiParameters vui;
    vui.aspect_ratio_info_present_flag = true;
    vui.aspect_ratio_idc = c.idc;
    // Starting from 7, which no expected ratio contains, shows that a known ratio really is
    // stored.
    uint32_t width = 7, height = 7;
    EXPECT_EQ(vui.sampleAspectRatio(width, height), c.known) << c.idc;
    if (c.known) {
      EXPECT_EQ(width, c.width) << c.idc;
      EXPECT_EQ(height, c.height) << c.idc;
    }
  }
  VuiParameters extended;
  extended.aspect_ratio_info_present_flag = true;
  extended.aspect_ratio_idc = VuiParameters::ExtendedSar;
  // sar_height keeps its initial value and is the zero side, so no ratio can be given.
  extended.sar_width = 4;
  uint32_t width = 0, height = 0;
  EXPECT_FALSE(extended.sampleAspectRatio(width, height));
}

TEST(VuiParameters, RefusesValuesOutsideTheirRanges) {
  struct Case {
    const char* name;
    // Applied to a fresh default CodedVui, so each case differs from an accepted payload by just
    // this change. Limits are tested in pairs where possible, such as 16 accepted and 17 refused.
    std::function<void(CodedVui&)> change;
    Status expected;
  } cases[] = {
      {"as coded", [](CodedVui&) {}, Ok},
      {"chroma_sample_loc_type_top_field 5", [](CodedVui& c) { c.chromaTop = 5; }, Ok},
      {"chroma_sample_loc_type_top_field 6", [](CodedVui& c) { c.chromaTop = 6; }, InvalidSyntax},
      {"chroma_sample_loc_type_bottom_field 9", [](CodedVui& c) { c.chromaBottom = 9; }, InvalidSyntax},
      {"num_units_in_tick 0", [](CodedVui& c) { c.num_units_in_tick = 0; }, InvalidSyntax},
      {"time_scale 0", [](CodedVui& c) { c.time_scale = 0; }, InvalidSyntax},
      {"32 schedules", [](CodedVui& c) { c.hrd.cpb_cnt_minus1 = 31; }, Ok},
      {"33 schedules", [](CodedVui& c) { c.hrd.cpb_cnt_minus1 = 32; }, InvalidSyntax},
      {"largest bit rate value", [](CodedVui& c) { c.hrd.bitRates = {0xFFFFFFFEu}; }, Ok},
      {"max_bytes_per_pic_denom 16", [](CodedVui& c) { c.max_bytes_per_pic_denom = 16; }, Ok},
      {"max_bytes_per_pic_denom 17", [](CodedVui& c) { c.max_bytes_per_pic_denom = 17; }, InvalidSyntax},
      {"max_bits_per_mb_denom 17", [](CodedVui& c) { c.max_bits_per_mb_denom = 17; }, InvalidSyntax},
      {"log2_max_mv_length_horizontal 17", [](CodedVui& c) { c.log2_max_mv_length_horizontal = 17; }, InvalidSyntax},
      {"log2_max_mv_length_vertical 16", [](CodedVui& c) { c.log2_max_mv_length_vertical = 16; }, Ok},
      {"log2_max_mv_length_vertical 17", [](CodedVui& c) { c.log2_max_mv_length_vertical = 17; }, InvalidSyntax},
      {"max_dec_frame_buffering 16", [](CodedVui& c) { c.max_dec_frame_buffering = 16; }, Ok},
      {"max_dec_frame_buffering 17", [](CodedVui& c) { c.max_dec_frame_buffering = 17; }, InvalidSyntax},
      {"more reordered frames than the buffer holds", [](CodedVui& c) { c.max_num_reorder_frames = 5; }, InvalidSyntax},
  };
  for (const Case& c : cases) {
    CodedVui coded;
    c.change(coded);
    VuiParameters vui;
    EXPECT_EQ(readVui(coded.rbsp(), vui), c.expected) << c.name;
  }
}

TEST(VuiParameters, CutShortIsRefusedAtEveryLength) {
  RawBits whole;
  CodedVui().code(whole);
  const Bytes bytes = whole.cut();
  // Starts with an empty payload; the longest prefix tried lacks the last two bytes.
  for (size_t size = 0; size + 1 < bytes.size(); ++size) {
    VuiParameters vui;
    EXPECT_NE(readVui(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(size)), vui), Ok) << size;
  }
}

// Without the standard-streams mode both are refused as before.
TEST(SequenceParameterSet, VuiAndCroppingOnlyInTheStandardStreamsMode) {
  CodedSps coded;
  coded.crop = {0, 0, 0, 4};
  coded.vui = true;
  SequenceParameterSet sps;
  EXPECT_EQ(readSps(coded.rbsp(), StreamMode::Native, sps), InvalidSyntax);
  ASSERT_EQ(readSps(coded.rbsp(), StreamMode::Standard, sps), Ok);
  EXPECT_TRUE(sps.frame_cropping_flag);
  EXPECT_EQ(sps.frame_crop_bottom_offset, 4u);
  // An offset counts crop units, here 2 lines each: 4 units remove 8 lines, leaving 288 - 8 = 280.
  EXPECT_EQ(sps.cropBottom(), 8u);
  EXPECT_EQ(sps.croppedWidth(), 352u);
  EXPECT_EQ(sps.croppedHeight(), 280u);
  EXPECT_TRUE(sps.vui_parameters_present_flag);
  EXPECT_EQ(sps.vui.max_dec_frame_buffering, 4u);
  EXPECT_EQ(sps.vui.time_scale, 60000u);

  // The writer codes the same payload.
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  // Unlike writeVuiParameters, this also writes the trailing bits, so the bytes can be compared at
  // once.
  ASSERT_EQ(sps.write(writer), Ok);
  EXPECT_EQ(bits.bytes(), coded.rbsp());

  // Each extension is now tried alone, first the VUI and then the cropping, as either must be
  // enough for a refusal.
  coded.crop.clear();
  EXPECT_EQ(readSps(coded.rbsp(), StreamMode::Native, sps), InvalidSyntax);
  coded.vui = false;
  coded.crop = {1, 1, 1, 1};
  EXPECT_EQ(readSps(coded.rbsp(), StreamMode::Native, sps), InvalidSyntax);
}

// The crop window must leave a picture: CropUnitX 2, CropUnitY 2 for frames, 4 where frames hold
// fields (H.264 7.4.2.1.1).
TEST(SequenceParameterSet, CropWindowMustLeaveAPicture) {
  // Opposite sides add up: 13 + 13 units across remove 52 samples, leaving 300. With fields, 71
  // units of 4 lines remove 284 and leave 4, while 36 + 36 remove all 288. The offset 0xFFFFFFFE,
  // doubled in 32 bits, would wrap to 0xFFFFFFFC and seem to widen the picture, so the check has
  // to hold for such values too.
  struct Case {
    bool frameMbsOnly;
    std::vector<uint32_t> crop;  // left, right, top, bottom
    Status expected;
    uint32_t width, height;  // what is left
  } cases[] = {
      {true, {0, 0, 0, 0}, Ok, 352, 288},           {true, {13, 13, 30, 30}, Ok, 300, 168},
      {true, {175, 0, 0, 0}, Ok, 2, 288},           {true, {176, 0, 0, 0}, InvalidSyntax, 0, 0},
      {true, {100, 76, 0, 0}, InvalidSyntax, 0, 0}, {true, {0, 0, 143, 0}, Ok, 352, 2},
      {true, {0, 0, 0, 144}, InvalidSyntax, 0, 0},  {true, {0, 0xFFFFFFFEu, 0, 0}, InvalidSyntax, 0, 0},
      {false, {0, 0, 0, 2}, Ok, 352, 280},          {false, {0, 0, 71, 0}, Ok, 352, 4},
      {false, {0, 0, 36, 36}, InvalidSyntax, 0, 0},
  };
  for (const Case& c : cases) {
    CodedSps coded;
    coded.frame_mbs_only_flag = c.frameMbsOnly;
    coded.crop = c.crop;
    SequenceParameterSet sps;
    const std::string name = std::to_string(c.crop[0]) + " " + std::to_string(c.crop[1]) + " " +
                             std::to_string(c.crop[2]) + " " + std::to_string(c.crop[3]) +
                             (c.frameMbsOnly ? " frames" : " fields");
    ASSERT_EQ(readSps(coded.rbsp(), StreamMode::Standard, sps), c.expected) << name;
    // The sizes in a refused case are placeholders and are not compared.
    if (c.expected != Ok) continue;
    EXPECT_EQ(sps.croppedWidth(), c.width) << name;
    EXPECT_EQ(sps.croppedHeight(), c.height) << name;
  }
}

// The standard's buffer must hold the sequence's reference frames; a VUI that is malformed or
// cut short refuses the set.
TEST(SequenceParameterSet, VuiRefusals) {
  CodedSps coded;
  coded.vui = true;
  SequenceParameterSet sps;
  // With no reordering, the limit of reordered frames against the buffer cannot cause the refusal
  // below; only the 3 reference frames can.
  coded.vuiFields.max_num_reorder_frames = 0;
  coded.vuiFields.max_dec_frame_buffering = 3;
  EXPECT_EQ(readSps(coded.rbsp(), StreamMode::Standard, sps), Ok);
  coded.vuiFields.max_dec_frame_buffering = 2;
  EXPECT_EQ(readSps(coded.rbsp(), StreamMode::Standard, sps), InvalidSyntax);
  // Back to an accepted buffer size, which leaves the chroma location as the sole reason for
  // refusal.
  coded.vuiFields.max_dec_frame_buffering = 3;
  coded.vuiFields.chromaTop = 6;
  EXPECT_EQ(readSps(coded.rbsp(), StreamMode::Standard, sps), InvalidSyntax);
  coded.vuiFields.chromaTop = 0;
  const Bytes whole = coded.rbsp();
  // The fields up to and including the VUI flag take 58 bits, so a cut at 10 bytes or more falls
  // inside the VUI. Trailing bits fill at most one byte, so dropping two or more always loses
  // coded elements.
  for (size_t size = 10; size + 1 < whole.size(); ++size)
    EXPECT_NE(readSps(Bytes(whole.begin(), whole.begin() + static_cast<long>(size)), StreamMode::Standard, sps), Ok)
        << size;
}
