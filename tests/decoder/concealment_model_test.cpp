// The group-of-pictures model of concealment against streams of dyadic groups that the test
// lays out itself: which pictures it finds lost, and where it gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "decoder/concealment_header.h"
#include "decoder/concealment_model.h"
#include "syntax/sei_scalable.h"

using namespace h264;

namespace {

struct TestPicture {
  uint32_t layer = 0;
  uint32_t frameNum = 0;
  uint32_t poc = 0;  // absolute; the slices carry it modulo MaxPicOrderCntLsb
  bool idr = false;
  bool operator<(const TestPicture& o) const { return std::tie(layer, frameNum, poc) < std::tie(o.layer, o.frameNum, o.poc); }
};

struct StreamShape {
  uint32_t levels = 2;        // log2 of the group size
  uint32_t layers = 1;
  uint32_t groups = 3;
  uint32_t lastGroup = 0;     // pictures of the last group (0: a whole group)
  uint32_t log2MaxFrameNum = 8;
  uint32_t log2MaxPocLsb = 8;
  uint32_t idrEvery = 0;      // groups between IDR pictures (0: only the first)
};

uint32_t levelOf(uint32_t k, uint32_t levels) {
  const uint32_t zeros = static_cast<uint32_t>(__builtin_ctz(k));
  return zeros >= levels ? 0 : levels - zeros;
}

// Decoding order: an IDR picture, then per group its pictures by temporal level and, within a
// level, by picture order; frame_num counts the reference pictures (all but the highest level,
// every picture of a one-picture group) since the IDR picture.
std::vector<TestPicture> dyadicStream(const StreamShape& shape) {
  std::vector<TestPicture> pictures;
  const uint32_t g = 1u << shape.levels;
  uint32_t references = 0;
  uint32_t base = 0;  // POC of the IDR picture of the current sequence, counted on
  for (uint32_t group = 0; group < shape.groups; ++group) {
    const bool idr = group == 0 || (shape.idrEvery != 0 && group % shape.idrEvery == 0);
    if (idr) {
      references = 1;
      base = 0;
      for (uint32_t d = 0; d < shape.layers; ++d) pictures.push_back({d, 0, 0, true});
    }
    const uint32_t count = group + 1 == shape.groups && shape.lastGroup != 0 ? shape.lastGroup : g;
    std::vector<uint32_t> order;
    for (uint32_t k = 1; k <= count; ++k) order.push_back(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return levelOf(a, shape.levels) < levelOf(b, shape.levels); });
    for (uint32_t k : order) {
      const uint32_t frameNum = references % (1u << shape.log2MaxFrameNum);
      for (uint32_t d = 0; d < shape.layers; ++d) pictures.push_back({d, frameNum, base + k, false});
      if (levelOf(k, shape.levels) < shape.levels || shape.levels == 0) ++references;
    }
    base += g;
  }
  return pictures;
}

ScalableSEI scalability(uint32_t layers, uint32_t levels) {
  ScalableSEI sei;
  sei.num_layers_minus1 = 2 * layers - 1;
  for (uint32_t i = 0; i < 2 * layers; ++i) {
    sei.dependency_id[i] = i / 2;
    sei.temporal_level[i] = i % 2 == 0 ? 0 : levels;
  }
  return sei;
}

ArrivingSlice sliceOf(const TestPicture& p, const StreamShape& shape) {
  ArrivingSlice s;
  s.nalUnitType = p.layer == 0 ? (p.idr ? 5 : 1) : (p.idr ? 21 : 20);
  s.dependencyId = p.layer;
  s.frameNum = p.frameNum;
  s.picOrderCntLsb = p.poc % (1u << shape.log2MaxPocLsb);
  s.maxFrameNum = 1u << shape.log2MaxFrameNum;
  s.maxPicOrderCntLsb = 1u << shape.log2MaxPocLsb;
  return s;
}

struct Outcome {
  std::vector<TestPicture> concealed;
  bool off = false;
  std::string cause;
};

// What the decoder does with the model: each arriving slice is checked until it is decoded, a
// lost picture before it concealed (and decoded) each time; at the end the tail is concealed.
Outcome runModel(ConcealmentModel& model, const std::vector<TestPicture>& stream, const std::set<size_t>& dropped,
                 const StreamShape& shape) {
  Outcome outcome;
  const uint32_t maxFrameNum = 1u << shape.log2MaxFrameNum;
  auto concealed = [&](const ExpectedPicture& lost) {
    outcome.concealed.push_back({lost.layer, lost.frameNum, static_cast<uint32_t>(lost.poc), lost.idr});
    model.advance(lost.idr, lost.layer, maxFrameNum, true);
  };
  for (size_t i = 0; i < stream.size(); ++i) {
    if (dropped.count(i) != 0) continue;
    for (uint32_t guard = 0; guard < 100; ++guard) {
      ExpectedPicture lost;
      const ConcealmentModel::Verdict verdict = model.check(sliceOf(stream[i], shape), lost);
      if (verdict == ConcealmentModel::Verdict::Off) {
        outcome.off = true;
        outcome.cause = model.cause();
        return outcome;
      }
      if (verdict == ConcealmentModel::Verdict::Decode) {
        model.advance(stream[i].idr, stream[i].layer, maxFrameNum, false);
        break;
      }
      concealed(lost);
    }
  }
  ExpectedPicture lost;
  for (uint32_t guard = 0; guard < 100 && model.checkEnd(lost) == ConcealmentModel::Verdict::Conceal; ++guard)
    concealed(lost);
  return outcome;
}

Outcome runShape(const StreamShape& shape, const std::set<size_t>& dropped = {}) {
  ConcealmentModel model;
  model.takeScalability(scalability(shape.layers, shape.levels));
  model.rebuildPatterns();
  return runModel(model, dyadicStream(shape), dropped, shape);
}

std::string describe(const std::vector<TestPicture>& pictures) {
  std::string text;
  for (const TestPicture& p : pictures)
    text += "(d" + std::to_string(p.layer) + " fn" + std::to_string(p.frameNum) + " poc" + std::to_string(p.poc) +
            (p.idr ? " idr" : "") + ") ";
  return text;
}

}  // namespace

// Intact streams: nothing is concealed, the first picture after each IDR picture included, also
// where frame_num and pic_order_cnt_lsb wrap and where the last group is shorter.
TEST(ConcealmentModelTest, IntactStreamsConcealNothing) {
  const StreamShape shapes[] = {
      {2, 1, 4},           {4, 1, 3},       {0, 1, 6},           {1, 1, 5},    {3, 2, 3},
      {2, 2, 5},           {0, 2, 4},       {2, 1, 30, 0, 4, 4}, {3, 2, 20, 0, 4, 5},
      {2, 1, 7, 0, 8, 8, 2}, {2, 2, 6, 0, 8, 8, 3}, {2, 1, 3, 3},  {3, 1, 3, 5}, {2, 2, 3, 3},
  };
  for (const StreamShape& shape : shapes) {
    const Outcome outcome = runShape(shape);
    const std::string name = "T" + std::to_string(shape.levels) + " layers " + std::to_string(shape.layers) +
                             " groups " + std::to_string(shape.groups) + " last " + std::to_string(shape.lastGroup) +
                             " fn " + std::to_string(shape.log2MaxFrameNum) + " idr " + std::to_string(shape.idrEvery);
    EXPECT_FALSE(outcome.off) << name << ": " << outcome.cause;
    EXPECT_TRUE(outcome.concealed.empty()) << name << ": " << describe(outcome.concealed);
  }
}

// Lost pictures are found where they were: each dropped picture is concealed once, as itself.
TEST(ConcealmentModelTest, DroppedPicturesAreConcealedAsThemselves) {
  struct Case {
    const char* name;
    StreamShape shape;
    std::set<size_t> dropped;  // indices in decoding order
  };
  // One layer, groups of 4: IDR 0 | 4 2 1 3 | 8 6 5 7 | 12 10 9 11 (indices 0 | 1-4 | 5-8 | 9-12).
  // Two layers: every index doubled (base, then enhancement).
  const Case cases[] = {
      {"non-reference", {2, 1, 3}, {3}},
      {"reference", {2, 1, 3}, {6}},
      {"key", {2, 1, 3}, {5}},
      {"key and its group", {2, 1, 3}, {5, 6, 7}},
      {"several in a row across groups", {2, 1, 4}, {3, 4, 5, 6}},
      {"IDR", {2, 1, 3}, {0}},
      {"IDR and the key", {2, 1, 3}, {0, 1}},
      {"tail of the last group", {2, 1, 3}, {10, 11, 12}},
      {"all but the key of the last group", {3, 1, 2}, {10, 11, 12, 13, 14, 15, 16}},
      {"groups of 16", {4, 1, 2}, {2, 9, 17}},
      {"groups of 2", {1, 1, 4}, {2, 3}},
      {"groups of 1", {0, 1, 5}, {2}},
      {"enhancement picture", {2, 2, 3}, {5}},
      {"base picture", {2, 2, 3}, {4}},
      {"whole access unit", {2, 2, 3}, {4, 5}},
      {"enhancement key and the next base picture", {2, 2, 3}, {11, 12}},
      {"two-layer IDR access unit", {2, 2, 3}, {0, 1}},
      {"enhancement IDR", {2, 2, 3}, {1}},
      {"two-layer tail", {2, 2, 3}, {22, 23, 24, 25}},
      {"shorter last group", {2, 1, 3, 3}, {10}},
  };
  for (const Case& c : cases) {
    const std::vector<TestPicture> stream = dyadicStream(c.shape);
    std::vector<TestPicture> expected;
    for (size_t i : c.dropped) expected.push_back(stream[i]);
    const Outcome outcome = runShape(c.shape, c.dropped);
    EXPECT_FALSE(outcome.off) << c.name << ": " << outcome.cause;
    std::vector<TestPicture> found = outcome.concealed;
    ASSERT_EQ(found.size(), expected.size()) << c.name << ": " << describe(found);
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].layer, expected[i].layer) << c.name << " #" << i;
      EXPECT_EQ(found[i].frameNum, expected[i].frameNum) << c.name << " #" << i;
      EXPECT_EQ(found[i].poc, expected[i].poc) << c.name << " #" << i;
      EXPECT_EQ(found[i].idr, expected[i].idr) << c.name << " #" << i;
    }
  }
}

// A whole last group lost leaves nothing to know it by: the stream just ends.
TEST(ConcealmentModelTest, ALostLastGroupIsNotSeen) {
  const StreamShape shape{2, 1, 3};
  EXPECT_TRUE(runShape(shape, {9, 10, 11, 12}).concealed.empty());
}

// The patterns reach one group ahead: a picture beyond (more than a group lost in a row) fits no
// position of them, and the model gives up.
TEST(ConcealmentModelTest, MoreThanAGroupLostSwitchesItOff) {
  const Outcome groupsOfOne = runShape({0, 1, 5}, {2, 3});
  EXPECT_TRUE(groupsOfOne.off);
  EXPECT_NE(groupsOfOne.cause.find("fits no picture"), std::string::npos) << groupsOfOne.cause;
  const Outcome groupsOfFour = runShape({2, 1, 4}, {4, 5, 6, 7, 8, 9});
  EXPECT_TRUE(groupsOfFour.off);
}

// Streams the model cannot follow switch it off, with a cause.
TEST(ConcealmentModelTest, StreamsThatDoNotFitSwitchItOff) {
  struct Case {
    const char* name;
    ArrivingSlice slice;
    const char* cause;
  };
  auto slice = [](uint32_t d, uint32_t fn, uint32_t poc, uint32_t firstMb = 0) {
    ArrivingSlice s;
    s.nalUnitType = d == 0 ? 1 : 20;
    s.dependencyId = d;
    s.frameNum = fn;
    s.picOrderCntLsb = poc;
    s.firstMbInSlice = firstMb;
    s.maxFrameNum = 256;
    s.maxPicOrderCntLsb = 256;
    return s;
  };
  const Case cases[] = {
      {"first picture at POC 2 (no groups)", slice(0, 1, 2), "not the group size 16"},
      {"first picture in two slices", slice(0, 1, 16, 5), "more than one slice"},
      {"a layer above the scalability information", slice(1, 1, 16), "lies above"},
  };
  for (const Case& c : cases) {
    ConcealmentModel model;
    ExpectedPicture lost;
    EXPECT_EQ(model.check(slice(0, 0, 0), lost), ConcealmentModel::Verdict::Decode);  // the IDR slice
    model.advance(true, 0, 256, false);
    EXPECT_EQ(model.check(c.slice, lost), ConcealmentModel::Verdict::Off) << c.name;
    EXPECT_NE(model.cause().find(c.cause), std::string::npos) << c.name << ": " << model.cause();
    EXPECT_EQ(model.check(slice(0, 1, 16), lost), ConcealmentModel::Verdict::Off) << c.name << ": stays off";
  }
  // More than two dependency layers.
  ConcealmentModel three;
  three.takeScalability(scalability(3, 2));
  ExpectedPicture lost;
  EXPECT_EQ(three.check(slice(0, 1, 4), lost), ConcealmentModel::Verdict::Off);
  EXPECT_NE(three.cause().find("3 dependency layers"), std::string::npos) << three.cause();
}

// A picture order count that fits no picture of the pattern ends the model (concealing pictures
// for it could go on without end).
TEST(ConcealmentModelTest, APocOutsideThePatternSwitchesItOff) {
  StreamShape shape{2, 1, 3};
  std::vector<TestPicture> stream = dyadicStream(shape);
  ConcealmentModel model;
  model.takeScalability(scalability(1, 2));
  model.rebuildPatterns();
  // The picture after the first group repeats one of the first group's POCs.
  std::vector<TestPicture> prefix(stream.begin(), stream.begin() + 5);
  prefix.push_back({0, 3, 2, false});
  const Outcome outcome = runModel(model, prefix, {}, shape);
  EXPECT_TRUE(outcome.off);
  EXPECT_NE(outcome.cause.find("fits no picture"), std::string::npos) << outcome.cause;
}

// The pictures concealed before one slice are counted: beyond the bound the model gives up.
TEST(ConcealmentModelTest, ConcealmentOfOneGapIsBounded) {
  ConcealmentModel model;
  model.takeScalability(scalability(1, 2));
  model.rebuildPatterns();
  ExpectedPicture lost;
  ArrivingSlice slice;
  slice.nalUnitType = 5;
  slice.maxFrameNum = 256;
  slice.maxPicOrderCntLsb = 256;
  ASSERT_EQ(model.check(slice, lost), ConcealmentModel::Verdict::Decode);
  model.advance(true, 0, 256, false);
  // The second group's key picture where the first one's is expected: one lost group, but the
  // slice is offered again and again without the lost pictures being decoded.
  slice.nalUnitType = 1;
  slice.frameNum = 3;
  slice.picOrderCntLsb = 8;
  uint32_t concealed = 0;
  while (model.check(slice, lost) == ConcealmentModel::Verdict::Conceal && concealed <= ConcealmentModel::MaxConcealedPerGap)
    ++concealed;
  EXPECT_EQ(concealed, ConcealmentModel::MaxConcealedPerGap);
  EXPECT_TRUE(model.off());
  EXPECT_NE(model.cause().find("would be concealed for one gap"), std::string::npos) << model.cause();
}

// A slice that keeps missing its expectation ends the model before the bound is reached.
TEST(ConcealmentModelTest, ConcealmentBeforeAnUnfitSliceEnds) {
  for (uint32_t levels : {0u, 2u}) {
    ConcealmentModel model;
    model.takeScalability(scalability(1, levels));
    model.rebuildPatterns();
    ExpectedPicture lost;
    ArrivingSlice idr;
    idr.nalUnitType = 5;
    idr.maxFrameNum = 256;
    idr.maxPicOrderCntLsb = 256;
    ASSERT_EQ(model.check(idr, lost), ConcealmentModel::Verdict::Decode);
    model.advance(true, 0, 256, false);
    // The first group's key picture, but with a frame_num that never comes: in groups of one
    // picture the estimate of the pictures per group meets G / 2 = 0.
    ArrivingSlice odd = idr;
    odd.nalUnitType = 1;
    odd.frameNum = 200;
    odd.picOrderCntLsb = 1u << levels;
    uint64_t concealed = 0;
    ConcealmentModel::Verdict verdict = ConcealmentModel::Verdict::Conceal;
    for (uint64_t i = 0; i < 2 * uint64_t{ConcealmentModel::MaxConcealedPerGap} && verdict == ConcealmentModel::Verdict::Conceal; ++i) {
      verdict = model.check(odd, lost);
      if (verdict != ConcealmentModel::Verdict::Conceal) break;
      ++concealed;
      model.advance(lost.idr, lost.layer, 256, true);
    }
    EXPECT_EQ(verdict, ConcealmentModel::Verdict::Off) << levels;
    EXPECT_LE(concealed, uint64_t{ConcealmentModel::MaxConcealedPerGap}) << levels;
    EXPECT_GE(model.picturesPerGroup(0), 1u) << levels;
  }
}

// Groups of one picture: the estimate of the pictures per group divides by G / 2, which is 0.
TEST(ConcealmentModelTest, GroupsOfOnePictureEstimateOnePicture) {
  ConcealmentModel model;
  model.takeScalability(scalability(1, 0));
  model.rebuildPatterns();
  ExpectedPicture lost;
  ArrivingSlice s;
  s.nalUnitType = 5;
  s.maxFrameNum = 16;
  s.maxPicOrderCntLsb = 16;
  ASSERT_EQ(model.check(s, lost), ConcealmentModel::Verdict::Decode);
  model.advance(true, 0, 16, false);
  // POC 1 where frame_num 1 is due, with frame_num 2 (odd POC: the estimate of the highest level);
  // then an even POC (the walk, which reaches R = 0).
  for (uint32_t poc : {1u, 2u}) {
    s.nalUnitType = 1;
    s.frameNum = 3;
    s.picOrderCntLsb = poc;
    const ConcealmentModel::Verdict verdict = model.check(s, lost);
    EXPECT_NE(verdict, ConcealmentModel::Verdict::Decode) << poc;
    EXPECT_EQ(model.picturesPerGroup(0), 1u) << poc;
    if (verdict == ConcealmentModel::Verdict::Conceal) model.advance(false, 0, 16, true);
  }
}

// Layer 0's temporal levels come from its last entry; an information without an entry of layer 0
// leaves them as they were.
TEST(ConcealmentModelTest, ScalabilityInformationGivesLayersAndGroups) {
  ConcealmentModel model;
  ScalableSEI sei = scalability(2, 3);
  sei.temporal_level[1] = 2;  // layer 0 has levels 0 to 2, layer 1 0 to 3
  model.takeScalability(sei);
  EXPECT_EQ(model.layerCount(), 2u);
  EXPECT_EQ(model.temporalLevels(0), 2u);
  EXPECT_EQ(model.temporalLevels(1), 3u);
  EXPECT_EQ(model.topGroupSize(), 8u);
  EXPECT_EQ(model.picturesPerGroup(0), 4u);

  ConcealmentModel noBase;
  ScalableSEI upper;
  upper.num_layers_minus1 = 1;
  upper.dependency_id[0] = upper.dependency_id[1] = 1;
  upper.temporal_level[0] = 0;
  upper.temporal_level[1] = 2;
  noBase.takeScalability(upper);
  EXPECT_EQ(noBase.layerCount(), 2u);
  EXPECT_EQ(noBase.temporalLevels(0), 4u);  // kept
  EXPECT_EQ(noBase.temporalLevels(1), 2u);
}

// The patterns: positions in decoding order with their frame_num and temporal level.
TEST(ConcealmentModelTest, PatternOfAGroupOfFour) {
  ConcealmentModel model;
  model.takeScalability(scalability(1, 2));
  model.rebuildPatterns();
  const auto& pattern = model.pattern(0);
  ASSERT_EQ(pattern.size(), 4u);
  const int64_t pocs[] = {4, 2, 1, 3};
  const uint64_t frameNums[] = {1, 2, 3, 3};
  const uint32_t levels[] = {0, 1, 2, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pattern[i].poc, pocs[i]);
    EXPECT_EQ(pattern[i].frameNum, frameNums[i]);
    EXPECT_EQ(pattern[i].temporalLevel, levels[i]);
  }
}

// The header of a concealed picture: B between its references with one entry per list, P with
// the key picture's marking and reordering at a key position; the marking loop counts down
// through a signed counter (groups of two pictures have no command of it).
TEST(ConcealmentHeaderTest, SliceTypesMarkingAndReordering) {
  auto sps = std::make_shared<SequenceParameterSet>();
  sps->log2MaxFrameNum = 8;
  sps->log2MaxPicOrderCntLsb = 8;
  sps->frameWidthInMbs = 2;
  sps->frameHeightInMbs = 2;
  sps->frame_mbs_only_flag = true;
  sps->seq_parameter_set_id = 0;
  auto pps = std::make_shared<PictureParameterSet>();
  SliceHeader layerTemplate(sps, pps);
  struct Case {
    uint32_t levels;
    int64_t poc;
    uint32_t level;
    uint32_t sliceType;
    uint32_t nalRefIdc;
    std::vector<uint32_t> marking;  // difference_of_pic_nums_minus1 of each operation 1
    int reorderingValue;            // abs_diff_pic_num_minus1, -1 for none
  };
  const Case cases[] = {
      {2, 6, 1, SliceType::B, 1, {}, -1},
      {2, 5, 2, SliceType::B, 0, {}, -1},
      {2, 4, 0, SliceType::P, 3, {}, -1},
      {2, 8, 0, SliceType::P, 3, {0, 2}, 1},
      {2, 12, 0, SliceType::P, 3, {0, 3}, 1},
      {1, 4, 0, SliceType::P, 3, {1}, 0},
      {1, 6, 0, SliceType::P, 3, {1}, 0},
      {0, 3, 0, SliceType::P, 3, {1}, 0},
      {3, 24, 0, SliceType::P, 3, {2, 1, 0, 7}, 3},
  };
  for (const Case& c : cases) {
    LostPictureFacts lost;
    lost.temporalLevels = c.levels;
    lost.topLevels = c.levels;
    lost.picturesPerGroup = 1u << c.levels;
    lost.topGroupSize = 1u << c.levels;
    lost.poc = c.poc;
    lost.temporalLevel = c.level;
    std::unique_ptr<SliceHeader> header;
    ASSERT_EQ(buildConcealmentHeader(layerTemplate, lost, header), Ok);
    const std::string name = "T" + std::to_string(c.levels) + " POC " + std::to_string(c.poc);
    EXPECT_TRUE(header->concealed) << name;
    EXPECT_EQ(header->slice_type, c.sliceType) << name;
    EXPECT_EQ(header->nal_ref_idc, c.nalRefIdc) << name;
    EXPECT_EQ(header->numRefIdxL0Active, 1u) << name;
    ASSERT_EQ(header->marking.count, c.marking.size()) << name;
    for (size_t i = 0; i < c.marking.size(); ++i) {
      EXPECT_EQ(header->marking.commands[i].memory_management_control_operation, 1u) << name;
      EXPECT_EQ(header->marking.commands[i].value1, c.marking[i]) << name << " #" << i;
    }
    EXPECT_EQ(header->reordering[0].ref_pic_list_reordering_flag, c.reorderingValue >= 0) << name;
    if (c.reorderingValue >= 0) {
      EXPECT_EQ(static_cast<int>(header->reordering[0].commands[0].value), c.reorderingValue) << name;
    }
  }
}

// Markers: eleven bytes, read back as written.
TEST(ConcealmentHeaderTest, MarkersRoundTrip) {
  ExpectedPicture picture{0x1234, 1, 0x23456, 3, false};
  const std::vector<uint8_t> marker = makeLostSliceMarker(picture, true);
  ASSERT_EQ(marker.size(), 11u);
  EXPECT_EQ(marker[0], 0x14);
  EXPECT_EQ(std::vector<uint8_t>(marker.begin() + 1, marker.begin() + 5), (std::vector<uint8_t>{0xCE, 0xFA, 0xAD, 0xDE}));
  MarkerFields fields;
  ASSERT_TRUE(readLostSliceMarker(marker.data(), 11, fields));
  EXPECT_EQ(fields.nalUnitType, 20u);
  EXPECT_EQ(fields.frameNum, 0x1234u);
  EXPECT_EQ(fields.poc, 0x3456u);
  EXPECT_EQ(fields.temporalLevel, 3u);
  picture.layer = 0;
  EXPECT_EQ(makeLostSliceMarker(picture, true)[0], 0x01);
  EXPECT_EQ(makeLostSliceMarker(picture, false)[0], 0x14);
  EXPECT_FALSE(readLostSliceMarker(marker.data(), 10, fields));
}
