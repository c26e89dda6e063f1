// Slice groups, arbitrary slice order and redundant slices, which neither x264 nor the shared
// conformance set covers: streams of I_PCM and P_Skip macroblocks from the project's stream
// synthesizer decode to the pictures the synthesizer computed in advance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nal_unit_files.h"
#include "program_run.h"
#include "test_support.h"

namespace {

using h264test::ProgramRun;
using h264test::readNalUnits;
using h264test::synthesize;
using h264test::writeNalUnits;

ProgramRun decode(const std::string& stream) { return h264test::decodeStream(stream, "slice_structure.yuv"); }

uint32_t typeOf(const std::vector<uint8_t>& unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

struct SynthCase {
  const char* name;
  const char* layer;  // fields of the layer line beyond size and data
};

// Every slice group map type, with slices of each group sent out of order and redundant copies
// that must not be decoded while their primary picture is there.
const SynthCase synthCases[] = {
    {"one_group_reverse_order", "slices=4 slice_order=reverse"},
    {"interleaved", "slice_groups=3 map_type=0 run_lengths=2,3,1 slices=2 slice_order=5,0,3,1,4,2"},
    {"dispersed", "slice_groups=4 map_type=1 slices=1 slice_order=2,3,0,1"},
    {"foreground_boxes", "slice_groups=3 map_type=2 top_left=6,0 bottom_right=8,11 slices=2"},
    {"box_out", "slice_groups=2 map_type=3 change_rate=3 change_direction=1 slices=2 slice_order=3,0,2,1 redundant=1"},
    {"raster_scan", "slice_groups=2 map_type=4 change_rate=4 slices=2 redundant=2"},
    {"wipe", "slice_groups=2 map_type=5 change_rate=2 change_direction=1 slices=2 slice_order=reverse"},
    {"explicit", "slice_groups=3 map_type=6 slice_group_ids=0,1,2,2,1,0,0,0,1,1,2,2,2,2,2 slices=1 redundant=1"},
};

TEST(SliceStructureTest, SynthesizedPicturesDecodeToTheirExpectedSamples) {
  for (const SynthCase& c : synthCases) {
    // An I_PCM picture, then P_Skip pictures with some I_PCM macroblocks; the groups of map
    // types 3 to 5 change with slice_group_change_cycle from picture to picture.
    const std::string description = std::string("stream frames=4 scalability_sei=0\n") +
                                    "layer d=0 width=80 height=48 data=pcm pattern=mbindex " + c.layer + "\n" +
                                    "picture n=1,3 pcm_mbs=0,6,12\npicture n=2 pattern=checker pcm_mbs=2,3,4,5,9\n";
    std::string stream;
    std::vector<uint8_t> expected;
    ASSERT_TRUE(synthesize(c.name, description, stream, expected)) << c.name;
    ProgramRun d = decode(stream);
    EXPECT_EQ(d.exitCode, 0) << c.name << ": " << d.err;
    EXPECT_EQ(d.yuv, expected) << c.name;
  }
}

// A redundant slice stands in where its primary slice was lost.
TEST(SliceStructureTest, RedundantSliceReplacesALostPrimarySlice) {
  std::string stream, flatStream;
  std::vector<uint8_t> expected, flat;
  const std::string layer = "layer d=0 width=64 height=32 data=pcm slices=2 ";
  ASSERT_TRUE(synthesize("lost_primary", "stream frames=1 scalability_sei=0\n" + layer +
                                             "pattern=mbindex redundant=1 redundant_pattern=flat:16\n",
                         stream, expected));
  ASSERT_TRUE(synthesize("flat_picture", "stream frames=1 scalability_sei=0\n" + layer + "pattern=flat:16\n",
                         flatStream, flat));
  ASSERT_EQ(expected.size(), flat.size());
  // Units: SPS, PPS, the two primary slices, the two redundant ones. Drop the second primary slice.
  std::vector<std::vector<uint8_t>> units = readNalUnits(stream);
  ASSERT_EQ(units.size(), 6u);
  ASSERT_EQ(typeOf(units[3]), 5u);
  units.erase(units.begin() + 3);
  const std::string damaged = h264test::tempPath("lost_primary_damaged.264");
  writeNalUnits(damaged, units);

  // Slice 1 covers the bottom macroblock row of the 4x2 picture: there the flat samples.
  const size_t width = 64, height = 32;
  for (size_t y = 16; y < 32; ++y)
    for (size_t x = 0; x < width; ++x) expected[y * width + x] = flat[y * width + x];
  for (size_t plane = 0; plane < 2; ++plane) {
    const size_t origin = width * height + plane * (width / 2) * (height / 2);
    for (size_t y = 8; y < 16; ++y)
      for (size_t x = 0; x < width / 2; ++x) expected[origin + y * (width / 2) + x] = flat[origin + y * (width / 2) + x];
  }
  ProgramRun d = decode(damaged);
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(d.yuv, expected);
}

// Reserved, unspecified and filler units are skipped: the pictures stay the same. Data
// partitioning is refused by name.
TEST(SliceStructureTest, UnitsOfOtherTypes) {
  std::string stream;
  std::vector<uint8_t> expected;
  ASSERT_TRUE(synthesize("other_units", "stream frames=1 scalability_sei=0\nlayer d=0 width=48 height=32 data=pcm slices=2\n",
                         stream, expected));
  std::vector<std::vector<uint8_t>> units = readNalUnits(stream);
  ASSERT_EQ(units.size(), 4u);
  std::vector<std::vector<uint8_t>> padded;
  for (size_t i = 0; i < units.size(); ++i) {
    padded.push_back(units[i]);
    for (uint8_t type : {0, 12, 13, 16, 19, 22, 23, 30, 31}) padded.push_back({type, 0xFF, 0x80});
  }
  const std::string withOthers = h264test::tempPath("other_units_padded.264");
  writeNalUnits(withOthers, padded);
  ProgramRun d = decode(withOthers);
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(d.yuv, expected);

  std::vector<std::vector<uint8_t>> partitioned = units;
  partitioned.insert(partitioned.begin() + 2, std::vector<uint8_t>{0x62, 0x88, 0x80});  // nal_unit_type 2
  const std::string withPartition = h264test::tempPath("other_units_partition.264");
  writeNalUnits(withPartition, partitioned);
  d = decode(withPartition);
  EXPECT_EQ(d.exitCode, -5);
  EXPECT_NE(d.err.find("nal_unit_type 2"), std::string::npos) << d.err;
  EXPECT_NE(d.err.find("data partitioning"), std::string::npos) << d.err;
}

}  // namespace
