/*
 * Sends the scalability record through coding and back, and checks that bad input is refused on
 * both sides. A case fills a heap-allocated record, writeSeiUnit turns it into a unit, readUnit
 * parses that, and seiCast yields the typed record for comparison. Where a test needs particular
 * bits, lambdas write the payload by hand and rawUnit adds the type and size bytes. Such payloads
 * must follow the syntax order exactly: a layer's head first, then its groups of information,
 * given by value or as a reference delta.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sei_test_support.h"
#include "syntax/sei_message.h"
#include "syntax/sei_quality.h"
#include "syntax/sei_scalable.h"

using namespace h264;
using namespace seitest;

namespace {

// Uses EXPECT because GoogleTest's ASSERT macros work only in functions returning void.
std::unique_ptr<ScalableSEI> newSei() {
  std::unique_ptr<ScalableSEI> sei;
  EXPECT_EQ(ScalableSEI::create(sei), Ok);
  return sei;
}

// A layer with every kind of information given by value.
void fillFullLayer(ScalableSEI& s, uint32_t i) {
  s.layer_id[i] = i;
  // The masks keep the identifiers within their coded widths of 6, 3, 3 and 2 bits for i up to
  // 255. For i = 64 the unsigned 63 - 64 wraps, and the mask turns it into 63.
  s.simple_priority_id[i] = (63 - i) & 63;
  s.discardable_flag[i] = (i & 1) != 0;
  s.temporal_level[i] = i & 7;
  s.dependency_id[i] = (i >> 3) & 7;
  s.quality_level[i] = i & 3;
  s.sub_pic_layer_flag[i] = true;
  s.sub_region_layer_flag[i] = true;
  s.iroi_slice_division_info_present_flag[i] = true;
  s.profile_level_info_present_flag[i] = true;
  s.bitrate_info_present_flag[i] = true;
  s.frm_rate_info_present_flag[i] = true;
  s.frm_size_info_present_flag[i] = true;
  s.layer_dependency_info_present_flag[i] = true;
  s.init_parameter_sets_info_present_flag[i] = true;
  s.exact_interlayer_pred_flag[i] = true;
  s.layer_profile_idc[i] = 83;
  s.layer_constraint_set1_flag[i] = true;
  s.layer_constraint_set3_flag[i] = true;
  s.layer_level_idc[i] = 30;
  s.avg_bitrate[i] = 1000 + i;
  s.max_bitrate_layer[i] = 2000 + i;
  s.max_bitrate_decoded_picture[i] = 3000;
  s.max_bitrate_calc_window[i] = 65535;
  s.constant_frm_bitrate_idc[i] = 2;
  s.avg_frm_rate[i] = 30 * 256;
  s.frm_width_in_mbs_minus1[i] = 21;
  s.frm_height_in_mbs_minus1[i] = 17;
  s.base_region_layer_id[i] = 200;
  s.dynamic_rect_flag[i] = true;
  s.horizontal_offset[i] = 16;
  s.vertical_offset[i] = 32;
  s.region_width[i] = 176;
  s.region_height[i] = 144;
  s.roi_id[i] = 5;
  s.iroi_slice_division_type[i] = 0;
  s.grid_slice_width_in_mbs_minus1[i] = 3;
  s.grid_slice_height_in_mbs_minus1[i] = 2;
  // Counts must match the entries filled below them. This one is a plain count, so 2 covers [0]
  // and [1]; the parameter set counts are stored minus one, so 1 stands for two ids and 2 for
  // three.
  s.num_directly_dependent_layers[i] = 2;
  s.directly_dependent_layers_id_delta[i][0] = 1;
  s.directly_dependent_layers_id_delta[i][1] = 2;
  s.num_init_seq_parameter_set_minus1[i] = 1;
  s.init_seq_parameter_set_id_delta[i][0] = 0;
  s.init_seq_parameter_set_id_delta[i][1] = 4;
  s.num_init_pic_parameter_set_minus1[i] = 2;
  s.init_pic_parameter_set_id_delta[i][0] = 7;
  s.init_pic_parameter_set_id_delta[i][1] = 8;
  s.init_pic_parameter_set_id_delta[i][2] = 900;
}

// One named way to change a fresh record in place; what fill leaves alone keeps the value create()
// gave it.
struct ScalableCase {
  std::string name;
  std::function<void(ScalableSEI&)> fill;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ScalableCase. Failures then print the name instead of raw bytes.
void PrintTo(const ScalableCase& c, std::ostream* os) { *os << c.name; }

std::vector<ScalableCase> scalableCases() {
  return {
      {"OneLayerAllByValue", [](ScalableSEI& s) { fillFullLayer(s, 0); }},
      {"OneLayerNothingPresent", [](ScalableSEI& s) { s.temporal_level_nesting_flag = true; }},
      {"ReferencesAndSliceDivisions",
       [](ScalableSEI& s) {
         // Four layers. Layer 0 supplies the values, and the deltas below lead back to it: 1 - 1 =
         // 0 for layer 1 and 2 - 2 = 0 for layer 2.
         s.num_layers_minus1 = 3;
         fillFullLayer(s, 0);
         // Layer 1: every reference form, a type 1 slice division, a static sub-region.
         s.layer_id[1] = 1;
         s.profile_level_info_src_layer_id_delta[1] = 1;
         s.frm_rate_info_src_layer_id_delta[1] = 1;
         s.frm_size_info_src_layer_id_delta[1] = 1;
         s.layer_dependency_info_src_layer_id_delta[1] = 1;
         // A delta of 0 makes the layer its own source.
         s.init_parameter_sets_info_src_layer_id_delta[1] = 0;
         s.sub_region_layer_flag[1] = true;
         s.base_region_layer_id[1] = 3;
         s.iroi_slice_division_info_present_flag[1] = true;
         s.iroi_slice_division_type[1] = 1;
         // 2 stands for three slices, so the three lists below need three entries each.
         s.num_slice_minus1[1] = 2;
         s.first_mb_in_slice[1] = {0, 99, 198};
         s.slice_width_in_mbs_minus1[1] = {10, 10, 10};
         s.slice_height_in_mbs_minus1[1] = {8, 8, 0};
         // Layer 2: a type 2 division over its 3 x 2 frame.
         s.layer_id[2] = 2;
         s.frm_size_info_present_flag[2] = true;
         s.frm_width_in_mbs_minus1[2] = 2;
         s.frm_height_in_mbs_minus1[2] = 1;
         s.sub_region_info_src_layer_id_delta[2] = 2;
         s.iroi_slice_division_info_present_flag[2] = true;
         s.iroi_slice_division_type[2] = 2;
         // Five slices need ids of 3 bits. The list has one id per macroblock, 3 x 2 = 6, which is
         // why id 4 occurs twice.
         s.num_slice_minus1[2] = 4;
         s.slice_id[2] = {0, 1, 2, 3, 4, 4};
         // Layer 3: division type 3, bit rates only.
         s.layer_id[3] = 3;
         s.iroi_slice_division_info_present_flag[3] = true;
         s.iroi_slice_division_type[3] = 3;
         s.bitrate_info_present_flag[3] = true;
         s.avg_bitrate[3] = 12;
       }},
      {"AllRoomUsed",
       [](ScalableSEI& s) {
         // Fills the counts to their limits: 256 layers, each with 256 dependencies, 32 sequence
         // sets and 256 picture sets. Going one beyond is tested as a refusal further down.
         s.num_layers_minus1 = 255;
         for (uint32_t i = 0; i < 256; ++i) {
           fillFullLayer(s, i);
           s.num_directly_dependent_layers[i] = 256;
           for (uint32_t k = 0; k < 256; ++k) s.directly_dependent_layers_id_delta[i][k] = k;
           s.num_init_seq_parameter_set_minus1[i] = 31;
           s.num_init_pic_parameter_set_minus1[i] = 255;
           // Descending values differ from the ascending dependency deltas, so a mix-up of the two
           // lists would show.
           for (uint32_t k = 0; k < 256; ++k) s.init_pic_parameter_set_id_delta[i][k] = 255 - k;
         }
       }},
  };
}

class ScalableRoundTrip : public testing::TestWithParam<ScalableCase> {};

TEST_P(ScalableRoundTrip, WrittenUnitReadsBackEqual) {
  auto written = newSei();
  GetParam().fill(*written);
  Bytes unit;
  ASSERT_EQ(writeSeiUnit(*written, unit), Ok);
  ReadResult read = readUnit(unit);
  ASSERT_EQ(read.status, Ok);
  // Must hold before messages[0] is used, since indexing an empty vector is undefined.
  ASSERT_EQ(read.messages.size(), 1u);
  const ScalableSEI* back = seiCast<ScalableSEI>(read.messages[0].get());
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(*back == *written);
  // The comparison above gives one verdict for the record; this loop names the layer that differs.
  for (uint32_t i = 0; i <= written->num_layers_minus1; ++i) EXPECT_TRUE(back->sameLayer(i, *written)) << i;
}

// GoogleTest accepts only unique names of letters, digits and underscores here, so the case names
// contain no spaces.
INSTANTIATE_TEST_SUITE_P(Layers, ScalableRoundTrip, testing::ValuesIn(scalableCases()),
                         [](const testing::TestParamInfo<ScalableCase>& info) { return info.param.name; });

// Layer 1 has its presence flags clear, so what is read there can only have come through the
// references. The source is found from layer_id, not from the position: 5 - 5 = 0 is layer 0,
// whereas 1 - 5 would lie before the first layer.
TEST(ScalableSEI, ReferencesCopyFromTheLayerAtLayerIdMinusDelta) {
  auto written = newSei();
  written->num_layers_minus1 = 2;
  fillFullLayer(*written, 0);
  // Position 1 carries layer_id 5: a delta of 5 points at position 0.
  written->layer_id[1] = 5;
  for (uint32_t* delta :
       {&written->profile_level_info_src_layer_id_delta[1], &written->frm_rate_info_src_layer_id_delta[1],
        &written->frm_size_info_src_layer_id_delta[1], &written->sub_region_info_src_layer_id_delta[1],
        &written->layer_dependency_info_src_layer_id_delta[1], &written->init_parameter_sets_info_src_layer_id_delta[1]})
    *delta = 5;
  // Position 2 refers to itself: it copies its own (zero) values.
  written->layer_id[2] = 2;
  Bytes unit;
  ASSERT_EQ(writeSeiUnit(*written, unit), Ok);
  ReadResult read = readUnit(unit);
  ASSERT_EQ(read.status, Ok);
  const ScalableSEI& s = *seiCast<ScalableSEI>(read.messages.at(0).get());

  EXPECT_EQ(s.layer_profile_idc[1], 83u);
  EXPECT_TRUE(s.layer_constraint_set1_flag[1]);
  // fillFullLayer leaves this flag clear while it sets set1 and set3, so the copy has to keep the
  // flags apart.
  EXPECT_FALSE(s.layer_constraint_set0_flag[1]);
  EXPECT_TRUE(s.layer_constraint_set3_flag[1]);
  EXPECT_EQ(s.layer_level_idc[1], 30u);
  EXPECT_EQ(s.constant_frm_bitrate_idc[1], 2u);
  EXPECT_EQ(s.avg_frm_rate[1], 30u * 256);
  EXPECT_EQ(s.frm_width_in_mbs_minus1[1], 21u);
  EXPECT_EQ(s.frm_height_in_mbs_minus1[1], 17u);
  EXPECT_EQ(s.base_region_layer_id[1], 200u);
  EXPECT_TRUE(s.dynamic_rect_flag[1]);
  EXPECT_EQ(s.horizontal_offset[1], 16u);
  EXPECT_EQ(s.vertical_offset[1], 32u);
  EXPECT_EQ(s.region_width[1], 176u);
  EXPECT_EQ(s.region_height[1], 144u);
  EXPECT_EQ(s.num_directly_dependent_layers[1], 2u);
  EXPECT_EQ(s.directly_dependent_layers_id_delta[1][1], 2u);
  EXPECT_EQ(s.num_init_seq_parameter_set_minus1[1], 1u);
  EXPECT_EQ(s.init_seq_parameter_set_id_delta[1][1], 4u);
  EXPECT_EQ(s.num_init_pic_parameter_set_minus1[1], 2u);
  EXPECT_EQ(s.init_pic_parameter_set_id_delta[1][2], 900u);
  EXPECT_EQ(s.avg_bitrate[1], 0u);  // bit rates are never copied

  // The deltas of layer 2 are 0, so its source is 2 - 0 = 2. Finding 83 here would mean that layer
  // 0 had been used instead.
  EXPECT_EQ(s.layer_profile_idc[2], 0u);
  EXPECT_EQ(s.frm_width_in_mbs_minus1[2], 0u);
  EXPECT_EQ(s.num_directly_dependent_layers[2], 0u);
}

// Hand-made layer syntax: identifiers, then the ten presence flags as one 10-bit field
// (sub_pic_layer_flag first).
enum : uint32_t {
  // The names run from bit 9 down to bit 1. Bit 0, the last flag, has no name and stays clear in
  // the hand-made layers.
  SubPic = 1u << 9,
  SubRegion = 1u << 8,
  Iroi = 1u << 7,
  ProfileLevel = 1u << 6,
  BitRate = 1u << 5,
  FrameRate = 1u << 4,
  FrameSize = 1u << 3,
  Dependency = 1u << 2,
  InitSets = 1u << 1,
};

// Writes 8 bits of layer_id, 15 zero bits for the other identifiers and the 10 flags, 33 bits in
// all. The caller must continue in syntax order, where a clear profile, frame rate, frame size,
// sub-region, dependency or parameter set flag still requires a reference delta.
void layerHead(BitWriteBuffer& b, uint32_t layerId, uint32_t flags) {
  b.writeCode(layerId, 8);
  b.writeCode(0, 6 + 1 + 3 + 3 + 2);
  b.writeCode(flags, 10);
}

// Layer 0 gives its 3 x 2 frame, layer 1 copies it; both divide it by slice_id (type 2), one id
// per macroblock, 3 bits wide for 6 slices and 1 bit wide for 1 slice.
TEST(ScalableSEI, SliceIdCountIsTheFrameSizeInMacroblocks) {
  Bytes unit = rawUnit({{SeiType::Scalable,
                         [](BitWriteBuffer& b) {
                           b.writeFlag(false);
                           // The count is coded minus one, so 1 announces two layers.
                           b.writeUe(1);
                           layerHead(b, 0, FrameSize | Iroi);
                           b.writeUe(0);  // profile reference
                           // The bit rate group lies between these two references, but it takes no
                           // bits when its flag is clear.
                           b.writeUe(0);  // frame rate reference
                           b.writeUe(2);
                           b.writeUe(1);
                           b.writeUe(0);  // sub-region reference
                           b.writeCode(2, 2);
                           b.writeUe(5);
                           for (uint32_t id = 0; id < 6; ++id) b.writeCode(5 - id, 3);
                           b.writeUe(0);  // dependency reference
                           b.writeUe(0);  // parameter set reference
                           layerHead(b, 1, Iroi);
                           b.writeUe(0);
                           b.writeUe(0);
                           b.writeUe(1);  // frame size from layer 0
                           b.writeUe(0);
                           b.writeCode(2, 2);
                           b.writeUe(0);
                           // Six bits must be consumed although layer 1 codes no frame size
                           // itself, so the copy from layer 0 has to be done before the ids are
                           // counted.
                           for (uint32_t bit : {1, 0, 1, 1, 0, 1}) b.writeCode(bit, 1);
                           b.writeUe(0);
                           b.writeUe(0);
                         }},
                        {SeiType::QualityLevel, [](BitWriteBuffer& b) { b.writeCode(0x20, 7); }}});
  ReadResult read = readUnit(unit);
  ASSERT_EQ(read.status, Ok);
  ASSERT_EQ(read.messages.size(), 2u);
  const ScalableSEI& s = *seiCast<ScalableSEI>(read.messages[0].get());
  EXPECT_EQ(s.slice_id[0], (std::vector<uint32_t>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(s.slice_id[1], (std::vector<uint32_t>{1, 0, 1, 1, 0, 1}));
  EXPECT_NE(seiCast<QualityLevelSEI>(read.messages[1].get()), nullptr);  // the count was right
}

// A single layer that the reader must refuse. flags and layerId go into its head, and layer writes
// the rest up to the offending value.
struct ScalableHostileCase {
  std::string name;
  std::function<void(BitWriteBuffer&)> layer;  // the only layer, after its head
  uint32_t flags;
  uint32_t layerId;
  // A count outside its element's range is InvalidSyntax; more slice_id values than the record
  // holds is a budget of the reader, Failed.
  Status expected = InvalidSyntax;
};

void PrintTo(const ScalableHostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<ScalableHostileCase> scalableHostileCases() {
  // Steps over the groups ahead of the tested one with deltas of 0, which point at the layer
  // itself. Four lead up to the slice division or the dependencies, five to the parameter sets.
  auto references = [](BitWriteBuffer& b, int count) {
    for (int k = 0; k < count; ++k) b.writeUe(0);
  };
  return {
      {"DependentLayers", [=](BitWriteBuffer& b) { references(b, 4); b.writeUe(257); }, Dependency, 0},
      {"InitSeqParameterSets", [=](BitWriteBuffer& b) { references(b, 5); b.writeUe(32); }, InitSets, 0},
      {"InitPicParameterSets",
       [=](BitWriteBuffer& b) {
         references(b, 5);
         // One sequence set with delta 0, then 256 as a count minus one, which asks for 257
         // picture sets.
         b.writeUe(0);
         b.writeUe(0);
         b.writeUe(256);
       },
       InitSets, 0},
      {"DivisionType1Slices",
       [=](BitWriteBuffer& b) {
         references(b, 4);
         b.writeCode(1, 2);
         // The element is a count minus one, so this asks for one slice more than the maximum.
         b.writeUe(ScalableSEI::MaxIroiSlices);
       },
       Iroi, 0},
      {"DivisionType2Frame",
       [=](BitWriteBuffer& b) {
         // Only two references, because the frame size is given by value. It calls for 200 * 200 =
         // 40000 slice ids, and that exceeds the record's room, not the range of an element.
         references(b, 2);
         b.writeUe(199);  // 200 x 200 macroblocks
         b.writeUe(199);
         b.writeUe(0);
         b.writeCode(2, 2);
         b.writeUe(3);
       },
       Iroi | FrameSize, 0, Failed},
      {"ReferenceBeforeTheFirstLayer", [](BitWriteBuffer& b) { b.writeUe(1); }, 0, 0},
      {"ReferenceBelowLayerZero", [](BitWriteBuffer& b) { b.writeUe(0); b.writeUe(0); b.writeUe(4); }, 0, 3},
  };
}

class ScalableHostile : public testing::TestWithParam<ScalableHostileCase> {};

TEST_P(ScalableHostile, IsRefused) {
  const ScalableHostileCase& c = GetParam();
  Bytes unit = rawUnit({{SeiType::Scalable, [&](BitWriteBuffer& b) {
                           b.writeFlag(false);
                           b.writeUe(0);
                           layerHead(b, c.layerId, c.flags);
                           c.layer(b);
                           for (int k = 0; k < 64; ++k) b.writeCode(0xC3, 8);  // readable data after it
                         }}});
  ReadResult read = readUnit(unit);
  EXPECT_EQ(read.status, c.expected);
  // A refused message must not leave a partly read record in the list.
  EXPECT_TRUE(read.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, ScalableHostile, testing::ValuesIn(scalableHostileCases()),
                         [](const testing::TestParamInfo<ScalableHostileCase>& info) { return info.param.name; });

// Breaks and mends one record in turn, so an Ok after a mend shows that the refusal came from the
// field just changed.
TEST(ScalableSEI, WriterRefusesInconsistentSliceDivisions) {
  auto s = newSei();
  s->iroi_slice_division_info_present_flag[0] = true;
  s->iroi_slice_division_type[0] = 2;
  s->frm_width_in_mbs_minus1[0] = 2;
  s->frm_height_in_mbs_minus1[0] = 1;
  s->slice_id[0] = {0, 0, 0, 0, 0};  // the frame has 6 macroblocks
  Bytes unit;
  EXPECT_EQ(writeSeiUnit(*s, unit), Failed);
  s->slice_id[0].push_back(0);
  EXPECT_EQ(writeSeiUnit(*s, unit), Ok);
  // Two slices leave one bit per id, enough for 0 and 1; the 2 below needs two bits.
  s->num_slice_minus1[0] = 1;
  s->slice_id[0][3] = 2;  // does not fit one bit
  EXPECT_EQ(writeSeiUnit(*s, unit), Failed);

  // Type 1 uses the three lists below instead of slice_id, so the unfit id may stay in the record.
  s->iroi_slice_division_type[0] = 1;
  s->num_slice_minus1[0] = 1;
  s->first_mb_in_slice[0] = {0, 3};
  s->slice_width_in_mbs_minus1[0] = {2, 2};
  // Two slices need two heights, just as they need two widths and two first macroblocks.
  s->slice_height_in_mbs_minus1[0] = {0};
  EXPECT_EQ(writeSeiUnit(*s, unit), Failed);
  s->slice_height_in_mbs_minus1[0] = {0, 0};
  EXPECT_EQ(writeSeiUnit(*s, unit), Ok);

  // Asks for 257 layers, one more than the 256 that AllRoomUsed fills.
  s->num_layers_minus1 = 256;
  EXPECT_EQ(writeSeiUnit(*s, unit), Failed);
}

TEST(ScalableSEI, CopyIsPossibleAndTheRecordIsOnTheHeap) {
  auto a = newSei();
  fillFullLayer(*a, 0);
  std::unique_ptr<ScalableSEI> b(new ScalableSEI(*a));
  EXPECT_TRUE(*a == *b);
  b->avg_bitrate[0] += 1;
  EXPECT_FALSE(*a == *b);
  // fillFullLayer leaves the slice lists empty, and the expected size is then exactly that of the
  // object.
  EXPECT_EQ(seiRecordBytes(*a), sizeof(ScalableSEI));
}

}  // namespace
