/*
 * Checks the picture parameter set's reader and writer against each other and at the limits of
 * their values. Records go through the writer and back through the reader, and must compare equal.
 * Payloads the writer would refuse are instead built bit by bit from CodedPps, which checks
 * nothing, so the reader can be given values out of range. Further tests cut a valid payload short
 * and hand the writer records that have no valid coding.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "bitstream/nal_unit.h"
#include "syntax/picture_parameter_set.h"
#include "syntax_test_support.h"

using namespace h264;
using syntaxtest::Bytes;
using syntaxtest::RawBits;
using syntaxtest::RbspReader;

namespace {

// A picture parameter set as coded values, for payloads the record writer refuses.
struct CodedPps {
  uint32_t pic_parameter_set_id = 0;
  uint32_t seq_parameter_set_id = 0;
  uint32_t num_slice_groups_minus1 = 0;
  uint32_t slice_group_map_type = 0;
  uint32_t num_slice_group_map_units_minus1 = 0;
  // Written as it stands, whatever count num_slice_group_map_units_minus1 announces, so the two
  // can be made to disagree.
  std::vector<uint32_t> slice_group_id;
  uint32_t num_ref_idx_l0_active_minus1 = 0;
  uint32_t num_ref_idx_l1_active_minus1 = 0;
  int32_t pic_init_qp_minus26 = 0;
  int32_t chroma_qp_index_offset = 0;
  bool withTail = false;
  int32_t second_chroma_qp_index_offset = 0;

  // Appends the elements in the order of the syntax, since the reader has no other way to tell
  // them apart. Only map type 6 gets its parameters here; type 1 has none, and any other type
  // would need code of its own.
  RawBits code() const {
    RawBits b;
    b.ue(pic_parameter_set_id).ue(seq_parameter_set_id).flag(false).flag(false).ue(num_slice_groups_minus1);
    if (num_slice_groups_minus1 > 0) {
      b.ue(slice_group_map_type);
      if (slice_group_map_type == 6) {
        b.ue(num_slice_group_map_units_minus1);
        // The bits needed to number the groups: 2 groups take 1 bit, 3 or 4 take 2, and 5 to 8
        // take 3. With num_slice_groups_minus1 = 2 there are three groups, so each id takes 2
        // bits.
        uint32_t bits = num_slice_groups_minus1 <= 1 ? 1 : num_slice_groups_minus1 <= 3 ? 2 : 3;
        for (uint32_t id : slice_group_id) b.u(id, bits);
      }
    }
    b.ue(num_ref_idx_l0_active_minus1).ue(num_ref_idx_l1_active_minus1).flag(false).u(0, 2);
    // The true flag is deblocking_filter_parameters_present_flag; the two after it are
    // constrained_intra_pred_flag and redundant_pic_cnt_present_flag, where a set without a tail
    // ends.
    b.se(pic_init_qp_minus26).se(0).se(chroma_qp_index_offset).flag(true).flag(false).flag(false);
    // The tail carries no 8x8 transform and no scaling matrix, which leaves the second chroma
    // offset as its only value of interest.
    if (withTail) b.flag(false).flag(false).se(second_chroma_qp_index_offset);
    return b;
  }
};

// The outcome of one read; the tests look at pps only once status is known to be Ok.
struct ReadResult {
  Status status;
  PictureParameterSet pps;
};

// Takes the bare payload, without a NAL header, so the unit type is passed to the reader by hand.
ReadResult readPps(const Bytes& rbsp) {
  RbspReader reader(rbsp);
  ReadResult result;
  result.status = result.pps.read(reader.symbols, NalType::Pps);
  return result;
}

// The smallest record the tests start from. Both reference counts are set to 1 because the writer
// refuses 0, so each case changes only what it is about.
PictureParameterSet basePps() {
  PictureParameterSet pps;
  pps.nalUnitType = NalType::Pps;
  pps.pic_parameter_set_id = 0;
  pps.seq_parameter_set_id = 0;
  pps.numRefIdxL0Active = 1;
  pps.numRefIdxL1Active = 1;
  return pps;
}

}  // namespace

// Each case starts from basePps, turns on one branch of the syntax, and must survive a write and a
// read unchanged. A new field needs a case here with a value other than its default, or losing it
// on the way would go unnoticed.
TEST(PictureParameterSet, RoundTripsEveryBranch) {
  struct Case {
    const char* name;
    std::function<void(PictureParameterSet&)> change;
  } cases[] = {
      {"plain", [](PictureParameterSet&) {}},
      {"largest ids, cabac, weights, offsets",
       [](PictureParameterSet& p) {
         p.pic_parameter_set_id = 255;
         p.seq_parameter_set_id = 31;
         p.entropy_coding_mode_flag = p.pic_order_present_flag = true;
         // The counts are coded minus 1, so 32 becomes 31, the largest value the reader takes.
         p.numRefIdxL0Active = 32;
         p.numRefIdxL1Active = 17;
         p.weighted_pred_flag = true;
         p.weighted_bipred_idc = 2;
         // Coded as an offset from 26, so 0 is written as -26, the lower limit.
         p.picInitQp = 0;
         p.pic_init_qs_minus26 = 25;
         p.chroma_qp_index_offset = -12;
         p.deblocking_filter_parameters_present_flag = p.constrained_intra_pred_flag = true;
         p.redundant_pic_cnt_present_flag = true;
       }},
      {"interleaved slice groups",
       [](PictureParameterSet& p) {
         p.num_slice_groups_minus1 = 2;
         p.slice_group_map_type = 0;
         p.run_length_minus1[0] = 3;
         p.run_length_minus1[1] = 0;
         p.run_length_minus1[2] = 9;
       }},
      {"dispersed slice groups", [](PictureParameterSet& p) {
         // The dispersed map is computed from the group count alone, so no parameters follow the
         // type.
         p.num_slice_groups_minus1 = 7;
         p.slice_group_map_type = 1;
       }},
      {"foreground slice groups",
       [](PictureParameterSet& p) {
         p.num_slice_groups_minus1 = 3;
         p.slice_group_map_type = 2;
         // Four groups need only three rectangles: the last group is the background and takes
         // whatever the others leave.
         for (uint32_t i = 0; i < 3; ++i) {
           p.top_left[i] = i;
           p.bottom_right[i] = 40 + i;
         }
       }},
      {"changing slice groups",
       [](PictureParameterSet& p) {
         p.num_slice_groups_minus1 = 1;
         p.slice_group_map_type = 4;
         p.slice_group_change_direction_flag = true;
         p.slice_group_change_rate_minus1 = 5;
       }},
      {"explicit slice groups",
       [](PictureParameterSet& p) {
         p.num_slice_groups_minus1 = 4;
         p.slice_group_map_type = 6;
         // Also coded minus 1: 11 announces the twelve ids below. Five groups make each id 3 bits
         // wide.
         p.num_slice_group_map_units_minus1 = 11;
         p.slice_group_id = {0, 1, 2, 3, 4, 4, 3, 2, 1, 0, 0, 1};
       }},
      {"tail with 8x8 lists",
       [](PictureParameterSet& p) {
         p.transform_8x8_mode_flag = true;
         p.pic_scaling_matrix_present_flag = true;
         uint8_t values[64];
         // Runs from 255 down to 192, so no value is 0, which the writer refuses.
         for (int i = 0; i < 64; ++i) values[i] = uint8_t(255 - i);
         p.scalingMatrix.setExplicit(1, values);
         p.scalingMatrix.setDefault(2);
         // Lists 6 and 7 are the 8x8 ones with 64 values, and are coded only with
         // transform_8x8_mode_flag set; lists 0 to 5 are 4x4 and take 16.
         p.scalingMatrix.setExplicit(7, values);
         p.second_chroma_qp_index_offset = -3;
       }},
      {"tail without 8x8 lists",
       [](PictureParameterSet& p) {
         p.pic_scaling_matrix_present_flag = true;
         uint8_t ones[16];
         for (uint8_t& v : ones) v = 1;
         p.scalingMatrix.setExplicit(5, ones);
       }},
      {"empty tail", [](PictureParameterSet& p) { p.tailPresent = true; }},
  };
  for (const Case& c : cases) {
    PictureParameterSet pps = basePps();
    c.change(pps);
    // These three fields are coded only in the tail. Without tailPresent their values would not be
    // written and the comparison below would fail.
    if (pps.transform_8x8_mode_flag || pps.pic_scaling_matrix_present_flag || pps.second_chroma_qp_index_offset)
      pps.tailPresent = true;
    BitWriteBuffer bits;
    HeaderSymbolWriter writer(bits);
    ASSERT_EQ(pps.write(writer), Ok) << c.name;
    ReadResult back = readPps(bits.bytes());
    ASSERT_EQ(back.status, Ok) << c.name;
    EXPECT_TRUE(back.pps == pps) << c.name;
    std::vector<uint8_t> unit;
    ASSERT_EQ(pps.writeNalUnit(unit, 0), Ok);
    // The header byte is nal_ref_idc 0 in the upper bits and unit type 8 in the lower five, hence
    // 0x08.
    EXPECT_EQ(unit[0], 0x08);
  }
}

// Sets one element at a time to a limit or just past it. Everything else in CodedPps is valid, so
// the status can be put down to that element.
TEST(PictureParameterSet, RangesOfTheCodedValues) {
  struct Case {
    const char* name;
    std::function<void(CodedPps&)> change;
    Status expected;
  } cases[] = {
      {"pic_parameter_set_id 255", [](CodedPps& c) { c.pic_parameter_set_id = 255; }, Ok},
      {"pic_parameter_set_id 256", [](CodedPps& c) { c.pic_parameter_set_id = 256; }, InvalidSyntax},
      {"seq_parameter_set_id 31", [](CodedPps& c) { c.seq_parameter_set_id = 31; }, Ok},
      {"seq_parameter_set_id 32", [](CodedPps& c) { c.seq_parameter_set_id = 32; }, InvalidSyntax},
      {"num_slice_groups_minus1 7", [](CodedPps& c) { c.num_slice_groups_minus1 = 7; c.slice_group_map_type = 1; }, Ok},
      {"num_slice_groups_minus1 8", [](CodedPps& c) { c.num_slice_groups_minus1 = 8; c.slice_group_map_type = 1; }, InvalidSyntax},
      {"pic_init_qp_minus26 -26", [](CodedPps& c) { c.pic_init_qp_minus26 = -26; }, Ok},
      {"pic_init_qp_minus26 25", [](CodedPps& c) { c.pic_init_qp_minus26 = 25; }, Ok},
      {"pic_init_qp_minus26 26", [](CodedPps& c) { c.pic_init_qp_minus26 = 26; }, InvalidSyntax},
      {"pic_init_qp_minus26 -27", [](CodedPps& c) { c.pic_init_qp_minus26 = -27; }, InvalidSyntax},
      {"chroma_qp_index_offset -12", [](CodedPps& c) { c.chroma_qp_index_offset = -12; }, Ok},
      {"chroma_qp_index_offset 13", [](CodedPps& c) { c.chroma_qp_index_offset = 13; }, InvalidSyntax},
      {"num_ref_idx_l0_active_minus1 31", [](CodedPps& c) { c.num_ref_idx_l0_active_minus1 = 31; }, Ok},
      {"num_ref_idx_l0_active_minus1 32", [](CodedPps& c) { c.num_ref_idx_l0_active_minus1 = 32; }, InvalidSyntax},
      {"num_ref_idx_l1_active_minus1 huge", [](CodedPps& c) { c.num_ref_idx_l1_active_minus1 = 1u << 30; }, InvalidSyntax},
      {"explicit map of four billion units",
       [](CodedPps& c) {
         c.num_slice_groups_minus1 = 1;
         c.slice_group_map_type = 6;
         // Announces 4294967281 ids while only three follow. InvalidSyntax is expected, so the
         // count itself must be refused, not believed until the payload runs out.
         c.num_slice_group_map_units_minus1 = 0xFFFFFFF0u;
         c.slice_group_id = {1, 0, 1};
       },
       InvalidSyntax},
  };
  for (const Case& c : cases) {
    CodedPps coded;
    c.change(coded);
    EXPECT_EQ(readPps(coded.code().rbsp()).status, c.expected) << c.name;
  }
}

// Checks how coded values turn into record fields, which a round trip cannot show: an error made
// alike in writer and reader would cancel out there.
TEST(PictureParameterSet, Values) {
  CodedPps coded;
  coded.pic_init_qp_minus26 = -26;
  coded.num_ref_idx_l0_active_minus1 = 3;
  coded.chroma_qp_index_offset = -2;
  ReadResult plain = readPps(coded.code().rbsp());
  ASSERT_EQ(plain.status, Ok);
  // -26 + 26 = 0; in the same way the coded 3 below becomes 4 reference indices, and the coded 0
  // becomes 1.
  EXPECT_EQ(plain.pps.picInitQp, 0u);
  EXPECT_EQ(plain.pps.numRefIdxL0Active, 4u);
  EXPECT_EQ(plain.pps.numRefIdxL1Active, 1u);
  // A set that ends after redundant_pic_cnt_present_flag.
  EXPECT_FALSE(plain.pps.tailPresent);
  EXPECT_FALSE(plain.pps.transform_8x8_mode_flag);
  EXPECT_FALSE(plain.pps.pic_scaling_matrix_present_flag);
  EXPECT_EQ(plain.pps.second_chroma_qp_index_offset, 0);
  // Without a tail, Cr takes chroma_qp_index_offset, although second_chroma_qp_index_offset stays
  // 0 in the record.
  EXPECT_EQ(plain.pps.crQpIndexOffset(), -2);
  EXPECT_TRUE(plain.pps.deblocking_filter_parameters_present_flag);

  coded.withTail = true;
  coded.second_chroma_qp_index_offset = 5;
  ReadResult tail = readPps(coded.code().rbsp());
  ASSERT_EQ(tail.status, Ok);
  EXPECT_TRUE(tail.pps.tailPresent);
  EXPECT_EQ(tail.pps.second_chroma_qp_index_offset, 5);
  // With a tail the second offset applies to Cr, while chroma_qp_index_offset is still coded as
  // -2.
  EXPECT_EQ(tail.pps.crQpIndexOffset(), 5);

  CodedPps explicitMap;
  explicitMap.num_slice_groups_minus1 = 2;
  explicitMap.slice_group_map_type = 6;
  explicitMap.num_slice_group_map_units_minus1 = 3;
  explicitMap.slice_group_id = {2, 0, 3, 1};  // 2-bit values for three slice groups
  ReadResult map = readPps(explicitMap.code().rbsp());
  ASSERT_EQ(map.status, Ok);
  EXPECT_EQ(map.pps.slice_group_id, (std::vector<uint32_t>{2, 0, 3, 1}));
  // The argument is the group count minus 1, so the width grows between 3 (four groups, 2 bits)
  // and 4 (five groups, 3 bits).
  EXPECT_EQ(sliceGroupIdBits(1), 1u);
  EXPECT_EQ(sliceGroupIdBits(3), 2u);
  EXPECT_EQ(sliceGroupIdBits(4), 3u);
  EXPECT_EQ(sliceGroupIdBits(7), 3u);
}

// Builds a set with an explicit map, an 8x8 list and a tail, so that the cuts fall into as many
// parts of the syntax as possible.
TEST(PictureParameterSet, PayloadCutShortIsFailedAtEveryLength) {
  PictureParameterSet pps = basePps();
  pps.num_slice_groups_minus1 = 1;
  pps.slice_group_map_type = 6;
  pps.num_slice_group_map_units_minus1 = 20;
  pps.slice_group_id.assign(21, 1);
  pps.transform_8x8_mode_flag = pps.pic_scaling_matrix_present_flag = pps.tailPresent = true;
  uint8_t values[64];
  // Runs from 1 to 190 in steps of 3, which fits a byte and avoids 0.
  for (int i = 0; i < 64; ++i) values[i] = uint8_t(1 + i * 3);
  pps.scalingMatrix.setExplicit(6, values);
  pps.second_chroma_qp_index_offset = 4;
  BitWriteBuffer bits;
  HeaderSymbolWriter writer(bits);
  ASSERT_EQ(pps.write(writer), Ok);
  Bytes whole = bits.bytes();
  ASSERT_EQ(readPps(whole).status, Ok);
  // The whole payload was accepted just above, so a refusal here comes from the cut. The longest
  // cut tried is two bytes short of the whole; writing size + 1 on the left also avoids an
  // unsigned wrap for an empty payload.
  for (size_t size = 0; size + 1 < whole.size(); ++size) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
    EXPECT_NE(readPps(cut).status, Ok) << size;
  }
}

// The writer must refuse these instead of producing bits that read back differently or not at all.
// For example, picInitQp 52 would be coded as 26, one more than the reader takes.
TEST(PictureParameterSet, WriterRefusesWhatCannotBeCoded) {
  struct Case {
    const char* name;
    std::function<void(PictureParameterSet&)> change;
  } cases[] = {
      {"no reference index", [](PictureParameterSet& p) { p.numRefIdxL0Active = 0; }},
      {"33 reference indices", [](PictureParameterSet& p) { p.numRefIdxL1Active = 33; }},
      {"pps id 256", [](PictureParameterSet& p) { p.pic_parameter_set_id = 256; }},
      {"QP 52", [](PictureParameterSet& p) { p.picInitQp = 52; }},
      {"explicit map of the wrong size",
       [](PictureParameterSet& p) {
         p.num_slice_groups_minus1 = 1;
         p.slice_group_map_type = 6;
         // Announces four ids, but the record holds two.
         p.num_slice_group_map_units_minus1 = 3;
         p.slice_group_id = {0, 1};
       }},
      {"slice group id beyond its bits",
       [](PictureParameterSet& p) {
         p.num_slice_groups_minus1 = 1;
         p.slice_group_map_type = 6;
         // Two groups give ids of 1 bit, and 2 needs two bits.
         p.slice_group_id = {2};
       }},
      {"scaling value 0",
       [](PictureParameterSet& p) {
         p.pic_scaling_matrix_present_flag = true;
         // The second value and all after it are 0. In a coded scaling list a next scale of 0
         // means that the last value repeats, so 0 cannot be a value itself.
         uint8_t values[16] = {8, 0};
         p.scalingMatrix.setExplicit(0, values);
       }},
  };
  for (const Case& c : cases) {
    PictureParameterSet pps = basePps();
    c.change(pps);
    BitWriteBuffer bits;
    HeaderSymbolWriter writer(bits);
    EXPECT_NE(pps.write(writer), Ok) << c.name;
  }
}
