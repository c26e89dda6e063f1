/*
 * Tests sequence parameter sets in both directions. Records pass through the writer and back
 * through the reader, while CodedSps spells out raw syntax values for input that the writer will
 * not produce. Both routes meet in readSps, which returns the status together with the parsed
 * record. Further tests check what is derived from a record: frame sizes, the number of frames the
 * level's picture buffer holds and the resize parameters. The case tables start from a valid set
 * and change a few fields, so a refusal points at the change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bitstream/nal_unit.h"
#include "syntax/sequence_parameter_set.h"
#include "syntax_test_support.h"

using namespace h264;
using syntaxtest::Bytes;
using syntaxtest::RawBits;
using syntaxtest::RbspReader;

namespace {

// The syntax of a sequence parameter set as coded values, so that tests can code values the
// record writer refuses.
struct CodedSps {
  // The defaults form a valid set of 22 x 18 macroblocks. Fields hold values as coded, so a minus1
  // or minus4 offset is still in them.
  uint32_t profile_idc = 66;
  uint32_t constraint_flags = 0;  // four bits, set0 first
  uint32_t reserved_zero_4bits = 0;
  uint32_t level_idc = 30;
  uint32_t seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 1;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  bool qpprime_y_zero_transform_bypass_flag = false;
  // profile 83 block
  uint32_t extended_spatial_scalability = 0;
  bool fgs_info_present = false;
  // Coded minus one: 7 reads back as eight modes, the most the reader accepts.
  uint32_t fgs_number_fgs_vector_modes = 0;
  // Each entry is a length minus one, and the last vector of the record comes first. A final
  // length of 1 that merely completes the sum of 16 is left out.
  std::vector<uint32_t> reverseVectLen;  // one mode with coding mode true when not empty
  bool AVC_rewrite_flag = false;
  uint32_t log2_max_frame_num_minus_4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle = 1;
  uint32_t num_ref_frames = 1;
  uint32_t pic_width_in_mbs_minus1 = 21;
  uint32_t pic_height_in_map_units_minus1 = 17;
  bool frame_mbs_only_flag = true;
  bool frame_cropping_flag = false;
  bool vui_parameters_present_flag = false;
  // Optional flags at the very end: the first is the four-tap flag, the next four form the rdco
  // group.
  std::vector<bool> trailingFlags;

  // Emits the elements strictly in coded order, repeating the conditions under which each optional
  // one exists. Values are not range-checked, since the tests need bad ones. Elements without a
  // field get constants that ScalableBlock expects back, such as chroma phases 1 and 2.
  RawBits code() const {
    RawBits b;
    b.u(profile_idc, 8).u(constraint_flags, 4).u(reserved_zero_4bits, 4).u(level_idc, 8).ue(seq_parameter_set_id);
    // Profile 110 gets the chroma block as well, so that its refusal is due to the profile and not
    // to elements read out of step.
    if (profile_idc == 83 || profile_idc == 100 || profile_idc == 110) {
      b.ue(chroma_format_idc).ue(bit_depth_luma_minus8).ue(bit_depth_chroma_minus8);
      // The second flag says that no scaling matrix follows.
      b.flag(qpprime_y_zero_transform_bypass_flag).flag(false);
    }
    if (profile_idc == 83) {
      b.flag(false).u(extended_spatial_scalability, 2).u(1, 2).u(2, 2);
      // The window offsets in the order left, top, right, bottom; the alternating signs and
      // distinct sizes expose a swap.
      if (extended_spatial_scalability == 1) b.se(1).se(-2).se(3).se(-4);
      b.flag(fgs_info_present);
      if (fgs_info_present) {
        b.flag(false).ue(fgs_number_fgs_vector_modes);
        // The bound of 9 lets the refused value 8 be written out with its nine modes, and keeps
        // larger values from running on.
        for (uint32_t mode = 0; mode <= fgs_number_fgs_vector_modes && mode < 9; ++mode) {
          if (mode == 0 && !reverseVectLen.empty()) {
            b.flag(true);
            uint32_t remaining = 16;
            for (uint32_t value : reverseVectLen) {
              // The width depends on how much of 16 is left: 4 bits above 8, 3 bits above 4, 2
              // bits above 2, 1 bit for 2 and nothing for 1. So {3, 3, 7} is written as 3 in 4
              // bits (12 left), 3 in 4 bits (8 left) and 7 in 3 bits (0 left).
              uint32_t bits = remaining == 2 ? 1 : remaining <= 4 ? 2 : remaining <= 8 ? 3 : 4;
              if (remaining > 1) b.u(value, bits);
              // The minimum keeps the unsigned remainder from wrapping. With {12, 3}, the first
              // length of 13 leaves 3, and the next length of 4 is more than that.
              remaining -= std::min(remaining, value + 1);
            }
          } else {
            // The grouping size is coded minus one, so mode 7 reads back as size 8.
            b.flag(false).ue(mode);
          }
        }
      }
      // The rewrite flags are coded only when extended_spatial_scalability is 0, and the second
      // one only when the first is set.
      if (extended_spatial_scalability == 0) {
        b.flag(AVC_rewrite_flag);
        if (AVC_rewrite_flag) b.flag(true);
      }
    }
    b.ue(log2_max_frame_num_minus_4).ue(pic_order_cnt_type);
    if (pic_order_cnt_type == 0) b.ue(log2_max_pic_order_cnt_lsb_minus4);
    if (pic_order_cnt_type == 1) {
      b.flag(false).se(-1).se(2).ue(num_ref_frames_in_pic_order_cnt_cycle);
      // The cap of 300 leaves room for the refused count of 256 to be written in full.
      for (uint32_t i = 0; i < num_ref_frames_in_pic_order_cnt_cycle && i < 300; ++i) b.se(int32_t(i));
    }
    b.ue(num_ref_frames).flag(false).ue(pic_width_in_mbs_minus1).ue(pic_height_in_map_units_minus1);
    b.flag(frame_mbs_only_flag);
    // mb_adaptive_frame_field_flag exists only in interlaced sets, and is set here whenever it is
    // coded.
    if (!frame_mbs_only_flag) b.flag(true);
    b.flag(true).flag(frame_cropping_flag).flag(vui_parameters_present_flag);
    for (bool f : trailingFlags) b.flag(f);
    return b;
  }
};

struct ReadResult {
  Status status;
  SequenceParameterSet sps;
};

// Returns the record whatever the status is, so tests must assert Ok before they rely on its
// fields.
ReadResult readSps(const Bytes& rbsp) {
  RbspReader reader(rbsp);
  ReadResult result;
  result.status = result.sps.read(reader.symbols, NalType::Sps);
  return result;
}

ReadResult readCoded(const CodedSps& coded) { return readSps(coded.code().rbsp()); }

// Produces the payload without a NAL header, the form readSps takes. Bytes come back even after a
// refusal, so the caller has to look at status.
Bytes writeSps(const SequenceParameterSet& sps, Status& status) {
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  status = sps.write(writer);
  return bits.bytes();
}

// Unlike CodedSps, this holds final values: log2MaxFrameNum 4 is coded as 0, and the sizes of 22
// and 18 macroblocks are not reduced by one.
SequenceParameterSet baselineSps() {
  SequenceParameterSet sps;
  sps.nalUnitType = NalType::Sps;
  sps.profile_idc = 66;
  sps.level_idc = 30;
  sps.seq_parameter_set_id = 0;
  sps.log2MaxFrameNum = 4;
  sps.log2MaxPicOrderCntLsb = 6;
  sps.num_ref_frames = 1;
  sps.frameWidthInMbs = 22;
  sps.frameHeightInMbs = 18;
  sps.direct_8x8_inference_flag = true;
  return sps;
}

}  // namespace

// Compares the whole record after writing and reading. A field that the chosen branch does not
// code must therefore already hold what the reader leaves in it, such as 4 for
// log2MaxPicOrderCntLsb with types 1 and 2.
TEST(SequenceParameterSet, RoundTripsEveryBranch) {
  struct Case {
    const char* name;
    std::function<void(SequenceParameterSet&)> change;
  } cases[] = {
      {"baseline", [](SequenceParameterSet&) {}},
      {"constraint flags and id 31",
       [](SequenceParameterSet& s) {
         s.constrained_set0_flag = s.constrained_set2_flag = true;
         s.seq_parameter_set_id = 31;
         s.level_idc = 9;
       }},
      {"poc type 1",
       [](SequenceParameterSet& s) {
         s.profile_idc = 77;
         s.pic_order_cnt_type = 1;
         s.log2MaxPicOrderCntLsb = 4;  // not coded with this type
         s.delta_pic_order_always_zero_flag = true;
         s.offset_for_non_ref_pic = -7;
         s.offset_for_top_to_bottom_field = 3;
         s.offsetForRefFrame = {2, -4, 6};
       }},
      {"poc type 2 and largest frame_num", [](SequenceParameterSet& s) {
         s.pic_order_cnt_type = 2;
         s.log2MaxPicOrderCntLsb = 4;
         s.log2MaxFrameNum = 16;
       }},
      {"interlaced mbaff",
       [](SequenceParameterSet& s) {
         s.profile_idc = 77;
         s.frame_mbs_only_flag = false;
         s.mb_adaptive_frame_field_flag = true;
         // An interlaced height must be even, because a map unit then spans two macroblock rows:
         // 36 rows are coded as 18 units.
         s.frameHeightInMbs = 36;
         s.gaps_in_frame_num_value_allowed_flag = true;
       }},
      {"interlaced without mbaff",
       [](SequenceParameterSet& s) {
         s.profile_idc = 88;
         s.frame_mbs_only_flag = false;
         s.frameHeightInMbs = 2;
       }},
      {"high with scaling matrix",
       [](SequenceParameterSet& s) {
         s.profile_idc = 100;
         s.seq_scaling_matrix_present_flag = true;
         uint8_t ramp[64];
         // Ends at 4 + 3 * 63 = 193, which still fits a byte. The same ramp serves a 4x4 list (0)
         // and an 8x8 list (6).
         for (int i = 0; i < 64; ++i) ramp[i] = uint8_t(4 + 3 * i);
         s.scalingMatrix.setExplicit(0, ramp);
         s.scalingMatrix.setDefault(3);
         s.scalingMatrix.setExplicit(6, ramp);
         uint8_t constant[16];
         // The standard predicts the first entry from 8, and its deltas span only -128 to 127. The
         // step of +192 is therefore coded as -64, which gives 200 modulo 256.
         for (uint8_t& v : constant) v = 200;
         s.scalingMatrix.setExplicit(4, constant);
       }},
      {"high without scaling matrix", [](SequenceParameterSet& s) { s.profile_idc = 100; }},
      {"scalable, crop window in the set, vector modes",
       [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         s.interlayer_deblocking_filter_control_present_flag = true;
         s.extended_spatial_scalability = 1;
         s.chroma_phase_x_plus1 = 1;
         s.chroma_phase_y_plus1 = 2;
         s.scaled_base_left_offset = 8;
         s.scaled_base_top_offset = -3;
         s.scaled_base_right_offset = 5;
         s.scaled_base_bottom_offset = 0;
         s.fgs_cycle_aligned_fragment = true;
         // Mixes both kinds of mode: 0 and 2 have explicit lengths, each list summing to 16, and 1
         // has a grouping size.
         s.numVectorModes = 3;
         s.fgs_coding_mode[0] = true;
         s.vectorLengthCount[0] = 3;
         s.vectorLengths[0][0] = 8;
         s.vectorLengths[0][1] = 4;
         s.vectorLengths[0][2] = 4;
         s.groupingSize[1] = 4;
         s.fgs_coding_mode[2] = true;
         s.vectorLengthCount[2] = 1;
         s.vectorLengths[2][0] = 16;
       }},
      {"scalable with rewrite flags",
       [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         s.AVC_rewrite_flag = true;
         s.AVC_adaptive_rewrite_flag = true;
         s.numVectorModes = 8;
         for (uint32_t m = 0; m < 8; ++m) s.groupingSize[m] = m + 1;
         s.seq_scaling_matrix_present_flag = true;
         s.scalingMatrix.setDefault(7);
       }},
      {"scalable without progressive refinement info",
       [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         s.extended_spatial_scalability = 2;
         s.fgs_info_present = false;
         s.numVectorModes = 0;
       }},
      {"four-tap flag only", [](SequenceParameterSet& s) { s.four_tap_motion_compensation_y = true; }},
      {"four-tap flag present but clear", [](SequenceParameterSet& s) { s.fourTapFlagPresent = true; }},
      {"reduced-complexity flags",
       [](SequenceParameterSet& s) {
         // The four-tap flag comes before the rdco group, so it must be present for the group to
         // be reached.
         s.fourTapFlagPresent = s.rdcoFlagsPresent = true;
         s.rdco_motion_compensation_c = s.rdco_deblocking = true;
       }},
  };
  for (const Case& c : cases) {
    SequenceParameterSet sps = baselineSps();
    c.change(sps);
    // Using the tool implies that its flag was coded, and the reader records that presence.
    // Without this line the two records would differ.
    if (sps.four_tap_motion_compensation_y) sps.fourTapFlagPresent = true;
    Status status = Ok;
    Bytes rbsp = writeSps(sps, status);
    ASSERT_EQ(status, Ok) << c.name;
    ReadResult back = readSps(rbsp);
    ASSERT_EQ(back.status, Ok) << c.name;
    EXPECT_TRUE(back.sps == sps) << c.name;
    std::vector<uint8_t> unit;
    ASSERT_EQ(sps.writeNalUnit(unit), Ok);
    // 0x67 combines nal_ref_idc 3 with nal_unit_type 7, the type of a sequence parameter set.
    EXPECT_EQ(unit[0], 0x67) << c.name;
  }
}

// Each case starts from the valid baseline record, and any status other than Ok counts as a
// refusal.
TEST(SequenceParameterSet, WriterRefusesWhatCannotBeCoded) {
  struct Case {
    const char* name;
    std::function<void(SequenceParameterSet&)> change;
  } cases[] = {
      {"profile 110", [](SequenceParameterSet& s) { s.profile_idc = 110; }},
      {"log2MaxFrameNum 17", [](SequenceParameterSet& s) { s.log2MaxFrameNum = 17; }},
      {"poc type 3", [](SequenceParameterSet& s) { s.pic_order_cnt_type = 3; }},
      {"poc type 1 without offsets", [](SequenceParameterSet& s) { s.pic_order_cnt_type = 1; }},
      {"odd height of an interlaced frame",
       [](SequenceParameterSet& s) {
         s.frame_mbs_only_flag = false;
         // 17 rows cannot be divided into map units of two rows.
         s.frameHeightInMbs = 17;
       }},
      {"vector lengths not summing to 16",
       [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         s.fgs_coding_mode[0] = true;
         s.vectorLengthCount[0] = 2;
         s.vectorLengths[0][0] = 8;
         // 8 + 4 = 12 leaves 4 of the required 16 uncovered.
         s.vectorLengths[0][1] = 4;
       }},
      {"extended_spatial_scalability 4", [](SequenceParameterSet& s) {
         s.profile_idc = 83;
         // The element is 2 bits wide, so 3 is the largest value it could carry.
         s.extended_spatial_scalability = 4;
       }},
  };
  for (const Case& c : cases) {
    SequenceParameterSet sps = baselineSps();
    c.change(sps);
    Status status = Ok;
    writeSps(sps, status);
    EXPECT_NE(status, Ok) << c.name;
  }
}

// The first case shows that the unchanged set is accepted, so later refusals come from the change.
// Neighbouring values such as 12 and 13, or 255 and 256, pin a limit from both sides. The status
// must match exactly.
TEST(SequenceParameterSet, RefusesUnsupportedAndOutOfRangeValues) {
  struct Case {
    const char* name;
    std::function<void(CodedSps&)> change;
    Status expected;
  } cases[] = {
      {"valid", [](CodedSps&) {}, Ok},
      {"profile 110 although the chroma block knows it", [](CodedSps& c) { c.profile_idc = 110; }, InvalidSyntax},
      {"profile 44", [](CodedSps& c) { c.profile_idc = 44; }, InvalidSyntax},
      {"reserved_zero_4bits 1", [](CodedSps& c) { c.reserved_zero_4bits = 1; }, InvalidSyntax},
      {"chroma_format_idc 2", [](CodedSps& c) { c.profile_idc = 100; c.chroma_format_idc = 2; }, InvalidSyntax},
      {"chroma_format_idc 0", [](CodedSps& c) { c.profile_idc = 100; c.chroma_format_idc = 0; }, InvalidSyntax},
      {"bit_depth_luma_minus8 1", [](CodedSps& c) { c.profile_idc = 100; c.bit_depth_luma_minus8 = 1; }, InvalidSyntax},
      {"bit_depth_chroma_minus8 2", [](CodedSps& c) { c.profile_idc = 83; c.bit_depth_chroma_minus8 = 2; }, InvalidSyntax},
      {"lossless", [](CodedSps& c) { c.profile_idc = 100; c.qpprime_y_zero_transform_bypass_flag = true; }, InvalidSyntax},
      {"log2_max_frame_num_minus_4 12", [](CodedSps& c) { c.log2_max_frame_num_minus_4 = 12; }, Ok},
      {"log2_max_frame_num_minus_4 13", [](CodedSps& c) { c.log2_max_frame_num_minus_4 = 13; }, InvalidSyntax},
      {"log2_max_pic_order_cnt_lsb_minus4 12", [](CodedSps& c) { c.log2_max_pic_order_cnt_lsb_minus4 = 12; }, Ok},
      {"log2_max_pic_order_cnt_lsb_minus4 13", [](CodedSps& c) { c.log2_max_pic_order_cnt_lsb_minus4 = 13; }, InvalidSyntax},
      {"pic_order_cnt_type 3", [](CodedSps& c) { c.pic_order_cnt_type = 3; }, InvalidSyntax},
      {"empty poc cycle", [](CodedSps& c) { c.pic_order_cnt_type = 1; c.num_ref_frames_in_pic_order_cnt_cycle = 0; }, InvalidSyntax},
      {"poc cycle of 255", [](CodedSps& c) { c.pic_order_cnt_type = 1; c.num_ref_frames_in_pic_order_cnt_cycle = 255; }, Ok},
      {"poc cycle of 256", [](CodedSps& c) { c.pic_order_cnt_type = 1; c.num_ref_frames_in_pic_order_cnt_cycle = 256; }, InvalidSyntax},
      {"frame cropping", [](CodedSps& c) { c.frame_cropping_flag = true; }, InvalidSyntax},
      {"vui", [](CodedSps& c) { c.vui_parameters_present_flag = true; }, InvalidSyntax},
      {"fgs_number_fgs_vector_modes 7", [](CodedSps& c) { c.profile_idc = 83; c.fgs_info_present = true; c.fgs_number_fgs_vector_modes = 7; }, Ok},
      {"fgs_number_fgs_vector_modes 8", [](CodedSps& c) { c.profile_idc = 83; c.fgs_info_present = true; c.fgs_number_fgs_vector_modes = 8; }, InvalidSyntax},
      {"vector length beyond the remaining count",
       [](CodedSps& c) { c.profile_idc = 83; c.fgs_info_present = true; c.reverseVectLen = {12, 3}; }, InvalidSyntax},
      {"frame of 2^31 / 384 bytes",
       [](CodedSps& c) { c.pic_width_in_mbs_minus1 = 65535; c.pic_height_in_map_units_minus1 = 65535; }, InvalidSyntax},
      {"interlaced height that wraps 32 bits",
       [](CodedSps& c) { c.frame_mbs_only_flag = false; c.pic_height_in_map_units_minus1 = 0x7FFFFFFF; }, InvalidSyntax},
      // 2147516395 x 8589803606 macroblocks wrap 64 bits to 5568754, below the largest frame.
      {"interlaced frame whose size wraps 64 bits",
       [](CodedSps& c) {
         // The flag doubles the height to (4294901802 + 1) * 2, and the width is 2147516394 + 1.
         // The limit is 2^31 / 384, about 5592405 macroblocks, so a check on the wrapped product
         // alone would accept this frame.
         c.frame_mbs_only_flag = false;
         c.pic_width_in_mbs_minus1 = 2147516394u;
         c.pic_height_in_map_units_minus1 = 4294901802u;
       },
       InvalidSyntax},
  };
  for (const Case& c : cases) {
    CodedSps coded;
    c.change(coded);
    EXPECT_EQ(readCoded(coded).status, c.expected) << c.name;
  }
}

// Uses a set with vector lengths and an order count cycle, so the cuts fall inside variable-length
// loops as well as plain elements.
TEST(SequenceParameterSet, PayloadCutShortIsFailedAtEveryLength) {
  CodedSps coded;
  coded.profile_idc = 83;
  coded.fgs_info_present = true;
  coded.reverseVectLen = {3, 3, 7};
  coded.pic_order_cnt_type = 1;
  coded.num_ref_frames_in_pic_order_cnt_cycle = 3;
  Bytes whole = coded.code().rbsp();
  ASSERT_EQ(readSps(whole).status, Ok);
  // Sizes run from 0 to two bytes short of the whole; a payload lacking just its last byte is not
  // tried.
  for (size_t size = 0; size + 1 < whole.size(); ++size) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
    EXPECT_NE(readSps(cut).status, Ok) << size;
  }
}

TEST(SequenceParameterSet, ScalableBlock) {
  CodedSps coded;
  coded.profile_idc = 83;
  coded.AVC_rewrite_flag = true;
  ReadResult withoutWindow = readCoded(coded);
  ASSERT_EQ(withoutWindow.status, Ok);
  EXPECT_TRUE(withoutWindow.sps.AVC_rewrite_flag);
  EXPECT_TRUE(withoutWindow.sps.AVC_adaptive_rewrite_flag);
  EXPECT_EQ(withoutWindow.sps.numVectorModes, 0u);
  EXPECT_EQ(withoutWindow.sps.chroma_phase_x_plus1, 1u);
  EXPECT_EQ(withoutWindow.sps.chroma_phase_y_plus1, 2u);

  // With a crop window in the set, no rewrite flag follows: the next bit is log2_max_frame_num.
  coded.extended_spatial_scalability = 1;
  // coded still asks for AVC_rewrite_flag, but code() leaves it out in this mode, so the record
  // must show false.
  ReadResult withWindow = readCoded(coded);
  ASSERT_EQ(withWindow.status, Ok);
  EXPECT_FALSE(withWindow.sps.AVC_rewrite_flag);
  EXPECT_EQ(withWindow.sps.scaled_base_left_offset, 1);
  EXPECT_EQ(withWindow.sps.scaled_base_top_offset, -2);
  EXPECT_EQ(withWindow.sps.scaled_base_right_offset, 3);
  EXPECT_EQ(withWindow.sps.scaled_base_bottom_offset, -4);
  // A flag wrongly read after the window would shift the elements that follow; getting 22 shows
  // that they stayed in step.
  EXPECT_EQ(withWindow.sps.frameWidthInMbs, 22u);

  coded.extended_spatial_scalability = 0;
  coded.fgs_info_present = true;
  coded.fgs_number_fgs_vector_modes = 7;
  ReadResult eightModes = readCoded(coded);
  ASSERT_EQ(eightModes.status, Ok);
  EXPECT_EQ(eightModes.sps.numVectorModes, 8u);
  // code() writes 7 for the mode at index 7, and the reader adds the one back.
  EXPECT_EQ(eightModes.sps.groupingSize[7], 8u);
}

// Coded entries are lengths minus one, last vector first. {7, 3, 1, 0} gives 8, 4, 2 and 1, a sum
// of 15; the missing 1 is implied, and reversing the five lengths yields {1, 1, 2, 4, 8}.
TEST(SequenceParameterSet, VectorLengthsAreStoredReversed) {
  struct Case {
    std::vector<uint32_t> coded;
    std::vector<uint32_t> stored;
  } cases[] = {
      {{3, 3, 7}, {8, 4, 4}},
      {{15}, {16}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::vector<uint32_t>(16, 1)},  // the last 1 is not coded
      {{7, 3, 1, 0}, {1, 1, 2, 4, 8}},
  };
  for (const Case& c : cases) {
    CodedSps coded;
    coded.profile_idc = 83;
    coded.fgs_info_present = true;
    coded.reverseVectLen = c.coded;
    ReadResult result = readCoded(coded);
    ASSERT_EQ(result.status, Ok);
    ASSERT_TRUE(result.sps.fgs_coding_mode[0]);
    ASSERT_EQ(result.sps.vectorLengthCount[0], c.stored.size());
    for (size_t k = 0; k < c.stored.size(); ++k) EXPECT_EQ(result.sps.vectorLengths[0][k], c.stored[k]) << k;
  }
}

// The reader takes the four-tap flag if bits remain, then the group of four rdco flags if more
// remain. In {0, 1, 0, 0, 1} the first bit is the four-tap flag, the second rdco_block_sizes and
// the last rdco_deblocking.
TEST(SequenceParameterSet, TrailingToolGroupsOnlyWhileBitsRemain) {
  struct Case {
    std::vector<bool> flags;
    bool fourTap, rdcoBlockSizes, rdcoDeblocking;
  } cases[] = {
      {{}, false, false, false},
      {{true}, true, false, false},
      {{false, true, false, false, true}, false, true, true},
  };
  for (const Case& c : cases) {
    CodedSps coded;
    coded.trailingFlags = c.flags;
    ReadResult result = readCoded(coded);
    ASSERT_EQ(result.status, Ok);
    EXPECT_EQ(result.sps.four_tap_motion_compensation_y, c.fourTap);
    EXPECT_EQ(result.sps.rdco_block_sizes, c.rdcoBlockSizes);
    EXPECT_EQ(result.sps.rdco_deblocking, c.rdcoDeblocking);
    // Tells a flag coded as false from one that was not coded at all.
    EXPECT_EQ(result.sps.fourTapFlagPresent, !c.flags.empty());
  }
}

TEST(SequenceParameterSet, FrameSizes) {
  CodedSps coded;
  ReadResult progressive = readCoded(coded);
  ASSERT_EQ(progressive.status, Ok);
  EXPECT_EQ(progressive.sps.frameHeightInMbs, 18u);
  EXPECT_EQ(progressive.sps.frameWidth(), 352u);
  EXPECT_EQ(progressive.sps.frameHeight(), 288u);
  EXPECT_FALSE(progressive.sps.mb_adaptive_frame_field_flag);
  coded.frame_mbs_only_flag = false;
  ReadResult interlaced = readCoded(coded);
  ASSERT_EQ(interlaced.status, Ok);
  // The coded 18 map units are unchanged, but each now covers two rows, so the frame has 36.
  EXPECT_EQ(interlaced.sps.frameHeightInMbs, 36u);
  EXPECT_EQ(interlaced.sps.heightInMapUnits(), 18u);
  EXPECT_TRUE(interlaced.sps.mb_adaptive_frame_field_flag);
}

// The result is the level's buffer size divided by the frame size of 384 bytes per macroblock,
// rounded down and not capped at 16: 3110400 / 152064 = 20.45 gives 20. Level 11 with set3 means
// level 1b only for profiles 66 and 88, hence 4 frames there but 9 for profile 100. A level
// without a row gives 0.
TEST(SequenceParameterSet, MaxDpbFrames) {
  struct Case {
    uint32_t profile, level;
    bool set3;
    uint32_t width, height, frames;
  } cases[] = {
      {66, 30, false, 22, 18, 20},  // 3110400 / (384 * 396)
      {100, 40, false, 120, 68, 4},
      {66, 10, false, 11, 9, 4},
      {100, 9, false, 11, 9, 4},  // level 1b
      {66, 11, true, 11, 9, 4},   // level 1b of the Baseline profile
      {88, 11, true, 11, 9, 4},
      {66, 11, false, 11, 9, 9},
      {100, 11, true, 11, 9, 9},
      {77, 14, false, 11, 9, 0},    // no row
      {77, 60, false, 11, 9, 1861}, // above the table: level 5.1
      {83, 51, false, 120, 68, 22},
  };
  for (const Case& c : cases) {
    SequenceParameterSet sps = baselineSps();
    sps.profile_idc = c.profile;
    sps.level_idc = c.level;
    sps.constrained_set3_flag = c.set3;
    sps.frameWidthInMbs = c.width;
    sps.frameHeightInMbs = c.height;
    EXPECT_EQ(sps.maxDpbFrames(), c.frames) << c.profile << " " << c.level;
  }
  SequenceParameterSet empty;
  // A record that was never filled has to give 0 as well.
  EXPECT_EQ(empty.maxDpbFrames(), 0u);
}

// Goes through the three scalability modes. The chroma phases lose their plus1 offset, so 0
// becomes -1 and 2 becomes 1, and without a window the output is the whole 352 x 288 frame.
TEST(SequenceParameterSet, FillsResizeParameters) {
  SequenceParameterSet sps = baselineSps();
  sps.profile_idc = 83;
  sps.chroma_phase_x_plus1 = 0;
  sps.chroma_phase_y_plus1 = 2;
  ResizeParameters whole;
  // A marker value: the input size belongs to the caller and must survive the call.
  whole.m_iInWidth = 77;  // not touched
  sps.fillResizeParameters(whole);
  EXPECT_EQ(whole.m_iExtendedSpatialScalability, 0);
  EXPECT_FALSE(whole.m_bCrop);
  EXPECT_EQ(whole.m_iGlobWidth, 352);
  EXPECT_EQ(whole.m_iGlobHeight, 288);
  EXPECT_EQ(whole.m_iChromaPhaseX, -1);
  EXPECT_EQ(whole.m_iChromaPhaseY, 1);
  EXPECT_EQ(whole.m_iPosX, 0);
  EXPECT_EQ(whole.m_iOutWidth, 352);
  EXPECT_EQ(whole.m_iOutHeight, 288);
  EXPECT_EQ(whole.m_iInWidth, 77);

  // Window offsets count in units of two luma samples here: left 8 gives position 16 and top 4
  // gives 8. The width loses 2 * 16 + 16 and becomes 304; the height loses 2 * 2 + 8 and becomes
  // 276.
  sps.extended_spatial_scalability = 1;
  sps.scaled_base_left_offset = 8;
  sps.scaled_base_top_offset = 4;
  sps.scaled_base_right_offset = 16;
  sps.scaled_base_bottom_offset = 2;
  ResizeParameters window;
  sps.fillResizeParameters(window);
  EXPECT_TRUE(window.m_bCrop);
  EXPECT_EQ(window.m_iPosX, 16);
  EXPECT_EQ(window.m_iPosY, 8);
  EXPECT_EQ(window.m_iOutWidth, 352 - 32 - 16);
  EXPECT_EQ(window.m_iOutHeight, 288 - 4 - 8);

  // In this mode cropping is on, but the offsets still stored in the set must not be applied: the
  // position stays 0 and the height is the full 288.
  sps.extended_spatial_scalability = 2;
  ResizeParameters perSlice;
  sps.fillResizeParameters(perSlice);
  EXPECT_TRUE(perSlice.m_bCrop);
  EXPECT_EQ(perSlice.m_iPosY, 0);
  EXPECT_EQ(perSlice.m_iOutHeight, 288);
}
