// Decodable base-layer pictures of the synthesizer: I_PCM and P_Skip macroblocks, slice groups,
// arbitrary slice order and redundant pictures.
#include <gtest/gtest.h>

#include <algorithm>

#include "syntax/slice_group_map.h"
#include "decoder/slice_values.h"
#include "synth_test_support.h"
#include "syntax/parameter_set_store.h"
#include "syntax/slice_header.h"

using namespace synthtest;

namespace {

// One slice as the stream carries it: header values and its macroblocks in order, each I_PCM
// (with its first luma sample) or skipped.
struct ParsedSlice {
  uint32_t first_mb_in_slice = 0;
  uint32_t redundant_pic_cnt = 0;
  uint32_t slice_type = 0;
  std::vector<int> firstSamples;  // per macroblock; -1 for P_Skip
  std::vector<uint32_t> mbs;      // the slice's macroblocks by the library's slice group map
};

// The slice's macroblock addresses as the decoder's slice group map walks them.
std::vector<uint32_t> walkSliceGroup(const h264::SliceHeader& header, size_t count) {
  const h264::SliceGroupMapSettings settings = h264::sliceGroupMapSettingsOf(header);
  h264::SliceGroupMap map;
  std::vector<uint32_t> mbs;
  if (map.setup(settings) != h264::Ok) return mbs;
  int32_t mb = static_cast<int32_t>(header.first_mb_in_slice);
  while (mbs.size() < count && mb >= 0) {
    mbs.push_back(static_cast<uint32_t>(mb));
    mb = map.nextMbAddress(static_cast<uint32_t>(mb));
  }
  return mbs;
}

// Reads the slice data of a CAVLC slice of only I_PCM and P_Skip macroblocks.
bool readPcmSkipData(h264::HeaderSymbolReader& symbols, bool intra, ParsedSlice& slice) {
  for (;;) {
    if (!intra) {
      uint32_t skipRun = 0;
      if (symbols.readUe(skipRun, "mb_skip_run") != h264::Ok) return false;
      slice.firstSamples.insert(slice.firstSamples.end(), skipRun, -1);
      if (!symbols.moreRbspData()) return true;
    }
    uint32_t mbType = 0;
    if (symbols.readUe(mbType, "mb_type") != h264::Ok || mbType != (intra ? 25u : 30u)) return false;
    uint32_t zeros = 0;
    uint32_t pad = symbols.bitReader()->bitsToByteBoundary();
    if (pad != 0 && (symbols.readCode(zeros, pad, "pcm_alignment_zero_bit") != h264::Ok || zeros != 0)) return false;
    uint32_t first = 0, sample = 0;
    if (symbols.readCode(first, 8, "pcm_sample_luma") != h264::Ok) return false;
    for (int i = 1; i < 384; ++i)
      if (symbols.readCode(sample, 8, "pcm_sample") != h264::Ok) return false;
    slice.firstSamples.push_back(static_cast<int>(first));
    if (!symbols.moreRbspData()) return true;
  }
}

// The slices of a stream in stream order.
std::vector<ParsedSlice> readSlices(const std::string& path) {
  std::vector<ParsedSlice> slices;
  h264::ParameterSetStore store;
  h264::SliceHeaderReader* reader = nullptr;
  EXPECT_EQ(h264::SliceHeaderReader::create(reader), ::h264::Ok);
  EXPECT_EQ(reader->init(&store), ::h264::Ok);
  for (const StreamUnit& unit : splitStream(h264test::readFile(path))) {
    OpenedUnit opened(unit.bytes);
    EXPECT_EQ(opened.status(), h264::Ok);
    if (unit.type() == 7) {
      std::shared_ptr<h264::SequenceParameterSet> sps;
      EXPECT_EQ(h264::SequenceParameterSet::create(sps), ::h264::Ok);
      EXPECT_EQ(sps->read(opened.symbols(), 7), h264::Ok);
      EXPECT_EQ(store.storeSps(sps), ::h264::Ok);
    } else if (unit.type() == 8) {
      std::shared_ptr<h264::PictureParameterSet> pps;
      EXPECT_EQ(h264::PictureParameterSet::create(pps), ::h264::Ok);
      EXPECT_EQ(pps->read(opened.symbols(), 8), h264::Ok);
      EXPECT_EQ(store.storePps(pps), ::h264::Ok);
    } else if (unit.type() == 1 || unit.type() == 5) {
      std::unique_ptr<h264::SliceHeader> header;
      EXPECT_EQ(reader->readSliceHeader(opened.nal(), opened.symbols(), header), h264::Ok);
      if (!header) break;
      ParsedSlice slice;
      slice.first_mb_in_slice = header->first_mb_in_slice;
      slice.redundant_pic_cnt = header->redundant_pic_cnt;
      slice.slice_type = header->slice_type;
      EXPECT_TRUE(readPcmSkipData(opened.symbols(), header->slice_type == 2, slice));
      slice.mbs = walkSliceGroup(*header, slice.firstSamples.size());
      slices.push_back(slice);
    }
  }
  EXPECT_EQ(h264::SliceHeaderReader::destroy(reader), ::h264::Ok);
  return slices;
}

// The "mbindex" pattern: luma of macroblock a in picture 0 is 16 + (37 a mod 220).
int mbindexSample(uint32_t mbAddr) { return static_cast<int>(16 + (mbAddr * 37) % 220); }

// The macroblocks of each slice group in raster order, from a map written out by hand.
std::vector<std::vector<uint32_t>> groupsOf(const std::vector<int>& map) {
  std::vector<std::vector<uint32_t>> groups(*std::max_element(map.begin(), map.end()) + 1);
  for (uint32_t mb = 0; mb < map.size(); ++mb) groups[map[mb]].push_back(mb);
  return groups;
}

TEST(SynthPcm, SliceGroupMapsOfEveryType) {
  // A 4 x 3 macroblock I_PCM picture, one slice per slice group; each slice must hold exactly
  // the macroblocks of its group in raster order.
  const struct {
    const char* groups;
    std::vector<int> map;
  } cases[] = {
      {"slice_groups=2 map_type=0 run_lengths=2,3", {0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0}},
      {"slice_groups=2 map_type=1", {0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1}},
      {"slice_groups=3 map_type=1", {0, 1, 2, 0, 1, 2, 0, 1, 0, 1, 2, 0}},
      {"slice_groups=3 map_type=2 top_left=5,0 bottom_right=6,9", {1, 1, 2, 2, 1, 0, 0, 2, 1, 1, 2, 2}},
      {"slice_groups=2 map_type=3 change_cycle=3", {1, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1}},
      {"slice_groups=2 map_type=3 change_direction=1 change_cycle=3", {1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1}},
      {"slice_groups=2 map_type=4 change_cycle=5", {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
      {"slice_groups=2 map_type=4 change_direction=1 change_cycle=5", {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
      {"slice_groups=2 map_type=5 change_rate=2 change_cycle=3", {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}},
      {"slice_groups=2 map_type=5 change_cycle=5", {0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1}},
      {"slice_groups=3 map_type=6 slice_group_ids=2,2,1,0,0,1,2,0,1,1,2,0", {2, 2, 1, 0, 0, 1, 2, 0, 1, 1, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.groups);
    std::string path;
    ASSERT_EQ(runSynth(std::string("stream scalability_sei=0\nlayer d=0 width=64 height=48 data=pcm pattern=mbindex ") +
                           c.groups + "\n",
                       "groups", path),
              0);
    std::vector<ParsedSlice> slices = readSlices(path);
    auto groups = groupsOf(c.map);
    ASSERT_EQ(slices.size(), groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(slices[g].first_mb_in_slice, groups[g].front());
      std::vector<int> expected;
      for (uint32_t mb : groups[g]) expected.push_back(mbindexSample(mb));
      EXPECT_EQ(slices[g].firstSamples, expected) << "slice group " << g;
      EXPECT_EQ(slices[g].mbs, groups[g]) << "the decoder's map of slice group " << g;
    }
  }
}

TEST(SynthPcm, ArbitrarySliceOrderAndRedundantPictures) {
  std::string path;
  ASSERT_EQ(runSynthFile("pcm_slice_groups.txt", "aso", path), 0);
  std::vector<ParsedSlice> slices = readSlices(path);
  // Four pictures of 2 groups x 2 slices, in the order 3, 0, 2, 1, each followed by a redundant
  // copy in the same order.
  ASSERT_EQ(slices.size(), 4u * 8u);
  for (size_t picture = 0; picture < 4; ++picture) {
    SCOPED_TRACE("picture " + std::to_string(picture));
    const ParsedSlice* primary = &slices[picture * 8];
    const ParsedSlice* redundant = primary + 4;
    std::vector<uint32_t> firstMbs;
    for (int s = 0; s < 4; ++s) {
      EXPECT_EQ(primary[s].redundant_pic_cnt, 0u);
      EXPECT_EQ(redundant[s].redundant_pic_cnt, 1u);
      EXPECT_EQ(redundant[s].first_mb_in_slice, primary[s].first_mb_in_slice);
      EXPECT_EQ(redundant[s].firstSamples.size(), primary[s].firstSamples.size());
      for (int sample : redundant[s].firstSamples) EXPECT_TRUE(sample == 16 || sample == -1);
      firstMbs.push_back(primary[s].first_mb_in_slice);
    }
    // Slice 0 starts each group; the order sends slice 3 (second of group 1) first.
    EXPECT_LT(firstMbs[1], firstMbs[3]) << "slice 0 before slice 1 of group 0";
    EXPECT_NE(firstMbs[0], firstMbs[2]);
  }
  // Picture 2 is a P picture with I_PCM macroblocks 0, 6 and 12 only.
  size_t coded = 0;
  for (int s = 0; s < 4; ++s)
    for (int sample : slices[16 + s].firstSamples) coded += sample >= 0;
  EXPECT_EQ(coded, 3u);
}

// Streams that ffmpeg decodes: one slice group, slices in order, no redundant pictures.
TEST(SynthPcm, FfmpegDecodesTheExpectedPictures) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string yuvSource = h264test::tempPath("source_32x32.yuv");
  {
    Bytes frames(32 * 32 * 3 / 2 * 2);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(i * 7 + i / 97);
    h264test::writeFile(yuvSource, frames);
  }
  const std::string cases[] = {
      "file:pcm_plain.txt",
      "stream frames=5 scalability_sei=0 start_code=3 trailing_zeros=2\n"
      "layer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=1,4\n"
      "unit at=all type=9\n",
      "stream frames=4 scalability_sei=0 idr_period=2 start_code=mixed\n"
      "layer d=0 width=32 height=32 data=pcm pattern=yuv:" + yuvSource + " slices=4\n"
      "picture n=1,3 pcm_mbs=3\n",
      "stream frames=6 gop=2 scalability_sei=0\n"
      "layer d=0 width=64 height=32 data=pcm pattern=checker ref=key\n"
      "picture n=2,3 pcm_mbs=all pattern=mbindex\n",
      // the base layer of a scalable stream: ffmpeg passes over the scalable units
      "stream frames=6 gop=2\n"
      "layer d=0 width=64 height=48 data=pcm pattern=noise pcm_mbs=3 slices=2\n"
      "layer d=1 width=128 height=96 quality=2 fragments=2 ql_sei=1\n",
  };
  int index = 0;
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const std::string name = "ffmpeg" + std::to_string(index++);
    const std::string expected = h264test::tempPath(name + "_expected.yuv");
    const std::string decoded = h264test::tempPath(name + "_decoded.yuv");
    std::string path;
    if (c.rfind("file:", 0) == 0) ASSERT_EQ(runSynthFile(c.substr(5), name, path, "-y " + expected), 0);
    else ASSERT_EQ(runSynth(c, name, path, "-y " + expected), 0);
    ASSERT_EQ(h264test::runCommand("ffmpeg -y -v error -nostdin -strict strict -i " + path +
                                   " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + decoded),
              0);
    Bytes want = h264test::readFile(expected), got = h264test::readFile(decoded);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "decoded pictures differ from the expected ones";
  }
}

}  // namespace
