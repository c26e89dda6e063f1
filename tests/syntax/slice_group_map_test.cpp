/*
 * Builds slice group maps from small settings and checks which group each macroblock falls into,
 * the walks along a group, the refusals and the messages. mapCases() pairs settings with the
 * expected map as text, and mapText() turns a finished map into the same form, so a wrong
 * macroblock shows at its place in the failure output. The walking tests use maps whose group
 * members can be read off by hand. A map is queried only after setup() has returned Ok.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capturing_sink.h"
#include "syntax/slice_group_map.h"

namespace h264 {
namespace {

// groups is the real count and must be at least 1, since 0 would wrap round in the unsigned
// subtraction. No upper limit is applied, which lets the refusal test ask for nine groups.
SliceGroupMapSettings frameSettings(uint32_t width, uint32_t height, uint32_t groups, uint32_t type) {
  SliceGroupMapSettings s;
  s.picWidthInMbs = width;
  s.frameHeightInMbs = height;
  s.num_slice_groups_minus1 = groups - 1;
  s.slice_group_map_type = type;
  return s;
}

// The macroblock map as one string, rows separated by '/'.
std::string mapText(const SliceGroupMap& map, uint32_t width) {
  std::string text;
  for (uint32_t i = 0; i < map.picSizeInMbs(); ++i) {
    if (i != 0 && i % width == 0) text += '/';
    text += static_cast<char>('0' + map.sliceGroupOf(i));
  }
  return text;
}

// settings is held by value, so mapCases() can go on changing one s after pushing a case. Its
// slice_group_id is copied as a pointer, though, so the ids array has to outlive the returned
// vector and is static.
struct MapCase {
  const char* name;
  SliceGroupMapSettings settings;
  const char* expected;
};

std::vector<MapCase> mapCases() {
  std::vector<MapCase> cases;
  {
    auto s = frameSettings(4, 2, 3, 0);
    // Runs are stored minus one: two macroblocks of group 0, one of group 1, three of group 2,
    // then the cycle starts again.
    s.run_length_minus1[0] = 1;
    s.run_length_minus1[1] = 0;
    s.run_length_minus1[2] = 2;
    cases.push_back({"interleaved", s, "0012/2200"});
  }
  cases.push_back({"dispersed", frameSettings(4, 2, 2, 1), "0101/1010"});
  cases.push_back({"dispersed three groups", frameSettings(3, 3, 3, 1), "012/120/012"});
  {
    auto s = frameSettings(4, 3, 3, 2);
    // Corners are raster addresses: 5 to 6 is columns 1 and 2 of row 1, 0 to 9 is columns 0 and 1
    // of rows 0 to 2. Address 5 lies in both boxes and goes to the lower group; what no box covers
    // falls to group 2.
    s.top_left[0] = 5;
    s.bottom_right[0] = 6;
    s.top_left[1] = 0;
    s.bottom_right[1] = 9;
    cases.push_back({"foreground boxes", s, "1122/1002/1122"});
  }
  {
    auto s = frameSettings(3, 3, 2, 3);
    // Four map units are taken from the centre outwards: 4, 3, 0, 1 clockwise, and 4, 7, 8, 5 with
    // the direction flag set. A cycle of 100 is cut down to the nine units there are.
    s.slice_group_change_cycle = 4;
    cases.push_back({"box-out clockwise", s, "001/001/111"});
    s.slice_group_change_direction_flag = true;
    cases.push_back({"box-out counter-clockwise", s, "111/100/100"});
    s.slice_group_change_cycle = 100;
    cases.push_back({"box-out whole picture", s, "000/000/000"});
  }
  {
    auto s = frameSettings(4, 2, 2, 4);
    s.slice_group_change_cycle = 3;
    cases.push_back({"raster", s, "0001/1111"});
    s.slice_group_change_direction_flag = true;
    cases.push_back({"raster reversed", s, "1111/1000"});
  }
  {
    auto s = frameSettings(4, 2, 2, 5);
    // The change rate is 3, so one cycle gives three units, counted down the columns: both of
    // column 0 and the upper one of column 1.
    s.slice_group_change_rate_minus1 = 2;
    s.slice_group_change_cycle = 1;
    cases.push_back({"wipe", s, "0011/0111"});
    s.slice_group_change_direction_flag = true;
    cases.push_back({"wipe reversed", s, "1110/1100"});
  }
  {
    static const uint32_t ids[] = {2, 0, 1, 1, 0, 2};
    auto s = frameSettings(3, 2, 3, 6);
    s.num_slice_group_map_units_minus1 = 5;
    s.slice_group_id = ids;
    s.sliceGroupIdCount = 6;
    cases.push_back({"explicit", s, "201/102"});
  }
  {
    // A frame of an interlaced sequence without MBAFF: two macroblock rows per map-unit row.
    auto s = frameSettings(2, 4, 2, 1);
    // The map has 2x2 units, 01/10, in the three cases below; what changes is how macroblocks are
    // assigned to them. A field has half the rows, so there each macroblock is one unit.
    s.frame_mbs_only_flag = false;
    cases.push_back({"interlaced frame", s, "01/01/10/10"});
    s.mb_adaptive_frame_field_flag = true;
    // MBAFF: macroblock pairs (2i, 2i + 1) share map unit i.
    cases.push_back({"mbaff frame", s, "00/11/11/00"});
    s.mb_adaptive_frame_field_flag = false;
    s.field_pic_flag = true;
    cases.push_back({"field", s, "01/10"});
  }
  return cases;
}

TEST(SliceGroupMapTest, MapTypesGiveTheStandardsMaps) {
  for (const MapCase& c : mapCases()) {
    SliceGroupMap map;
    ASSERT_EQ(map.setup(c.settings), Ok) << c.name;
    EXPECT_EQ(mapText(map, c.settings.picWidthInMbs), c.expected) << c.name;
  }
}

TEST(SliceGroupMapTest, OneGroupIteratesInRasterOrder) {
  SliceGroupMap map;
  ASSERT_EQ(map.setup(frameSettings(11, 9, 1, 0)), Ok);
  EXPECT_EQ(map.firstMbOfGroup(0), 0);
  EXPECT_EQ(map.lastMbOfGroup(0), 98);
  EXPECT_EQ(map.firstMbOfGroup(1), -1);
  for (uint32_t i = 0; i < 98; ++i) ASSERT_EQ(map.nextMbAddress(i), static_cast<int32_t>(i + 1));
  EXPECT_EQ(map.nextMbAddress(98), -1);
  EXPECT_EQ(map.nextMbAddress(99), -1);
  EXPECT_EQ(map.previousMbAddress(0), -1);
  EXPECT_EQ(map.sliceGroupOf(99), -1);
  // The count includes the starting macroblock: 10 to 14 are five. A count running past the end
  // stops at the group's last macroblock.
  EXPECT_EQ(map.mbAddressAfter(10, 5), 14);
  EXPECT_EQ(map.mbAddressAfter(95, 50), 98);
}

TEST(SliceGroupMapTest, IterationStaysInsideTheGroup) {
  SliceGroupMap map;
  ASSERT_EQ(map.setup(frameSettings(4, 2, 2, 1)), Ok);  // 0101/1010
  EXPECT_EQ(map.firstMbOfGroup(0), 0);
  EXPECT_EQ(map.firstMbOfGroup(1), 1);
  EXPECT_EQ(map.lastMbOfGroup(0), 7);
  EXPECT_EQ(map.lastMbOfGroup(1), 6);
  std::vector<int32_t> group1;
  for (int32_t a = map.firstMbOfGroup(1); a >= 0; a = map.nextMbAddress(a)) group1.push_back(a);
  EXPECT_EQ(group1, (std::vector<int32_t>{1, 3, 4, 6}));
  EXPECT_EQ(map.previousMbAddress(4), 3);
  EXPECT_EQ(map.previousMbAddress(1), -1);
  EXPECT_EQ(map.mbAddressAfter(0, 3), 5);
  EXPECT_EQ(map.mbAddressAfter(0, 9), 7);
  EXPECT_EQ(map.groupPosition(1), 1);
  // advanceGroup() takes a macroblock address, groupPosition() a group number. The new position
  // follows from the address passed: 6 is the last of group 1, so the position turns negative
  // although 4 was skipped.
  EXPECT_EQ(map.advanceGroup(1), 3);
  EXPECT_EQ(map.groupPosition(1), 3);
  EXPECT_EQ(map.advanceGroup(6), -1);
  EXPECT_LT(map.groupPosition(1), 0);
}

TEST(SliceGroupMapTest, EmptyGroupHasNoMacroblocks) {
  auto s = frameSettings(4, 2, 2, 4);
  s.slice_group_change_cycle = 0;  // group 0 gets no map unit
  SliceGroupMap map;
  ASSERT_EQ(map.setup(s), Ok);
  EXPECT_EQ(map.firstMbOfGroup(0), -1);
  EXPECT_EQ(map.groupPosition(0), -1);
  EXPECT_EQ(map.firstMbOfGroup(1), 0);
}

TEST(SliceGroupMapTest, RefusesWhatWouldLeaveThePicture) {
  struct Refusal {
    const char* name;
    SliceGroupMapSettings settings;
  };
  std::vector<Refusal> refusals;
  refusals.push_back({"map type 7", frameSettings(4, 2, 2, 7)});
  {
    auto s = frameSettings(4, 2, 2, 2);
    s.top_left[0] = 1;
    s.bottom_right[0] = 8;
    refusals.push_back({"box beyond the picture", s});
  }
  {
    static const uint32_t ids[] = {0, 1, 0};
    auto s = frameSettings(2, 2, 2, 6);
    s.num_slice_group_map_units_minus1 = 2;
    s.slice_group_id = ids;
    s.sliceGroupIdCount = 3;
    refusals.push_back({"explicit map shorter than the picture", s});
  }
  {
    static const uint32_t ids[] = {0, 1, 2, 0};
    auto s = frameSettings(2, 2, 2, 6);
    s.num_slice_group_map_units_minus1 = 3;
    s.slice_group_id = ids;
    s.sliceGroupIdCount = 4;
    refusals.push_back({"explicit group id above the count", s});
  }
  refusals.push_back({"nine groups", frameSettings(4, 2, 9, 1)});
  refusals.push_back({"empty picture", frameSettings(0, 2, 2, 1)});
  for (const Refusal& r : refusals) {
    SliceGroupMap map;
    // The overload without a sink prints to stdout. Each capture must be ended before the next
    // begins, as gtest allows one at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(map.setup(r.settings), Failed) << r.name;
    std::string out = testing::internal::GetCapturedStdout();
    if (r.settings.slice_group_map_type == 7) {
      EXPECT_EQ(out, "Illegal slice_group_map_type 7 , exit \n");
    }
  }
}

// The map's messages go to the sink it is given, and the map only returns Failed: the process
// goes on.
TEST(SliceGroupMapTest, MessagesGoToTheSinkGiven) {
  h264test::CapturingSink sink;
  SliceGroupMap map;
  testing::internal::CaptureStdout();
  EXPECT_EQ(map.setup(frameSettings(4, 2, 2, 7), sink), Failed);
  static const uint32_t ids[] = {0, 1, 1, 0, 1};  // one entry more than the 2x2 picture has
  auto s = frameSettings(2, 2, 2, 6);
  s.num_slice_group_map_units_minus1 = 4;
  s.slice_group_id = ids;
  s.sliceGroupIdCount = 5;
  // Surplus map units are tolerated: the fifth entry draws a message but setup() still returns Ok,
  // whereas the refusal test's map with too few units fails. The same map object is set up again
  // here after a failure.
  EXPECT_EQ(map.setup(s, sink), Ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sink.output,
            "Illegal slice_group_map_type 7 , exit \n"
            "wrong pps_.num_slice_group_map_units_minus1 for used SPS and FMO type 6");
  EXPECT_EQ(sink.error, "");
}

}  // namespace
}  // namespace h264
