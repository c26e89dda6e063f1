// Interlaced scalable layers: streams of the synthesizer's data=interlaced layers (frames of
// progressive and interlaced sequences, MBAFF frames, field pairs of both orders) decode to the
// pictures its own models give, for every pairing of frame structures between a layer and its
// base, at the same size, twice the size and with windows of other ratios; the pictures use
// IntraBase, inherited motion and residual prediction. The AVC layers decode in ffmpeg to the
// same pictures, and LayerSieve's extraction of each layer decodes to that layer's pictures.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace h264test {
namespace {

// The first frame that differs, with the first sample of it, or "" when equal.
std::string firstDifference(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& expected, int width,
                            int height) {
  const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  if (expected.empty()) return "no expected pictures";
  if (decoded.size() != expected.size())
    return std::to_string(decoded.size() / frameBytes) + " frames instead of " + std::to_string(expected.size() / frameBytes);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (decoded[i] == expected[i]) continue;
    const size_t frame = i / frameBytes, at = i % frameBytes, luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const std::string where = at < luma ? "luma x " + std::to_string(at % width) + " y " + std::to_string(at / width)
                                        : "chroma sample " + std::to_string(at - luma);
    return "frame " + std::to_string(frame) + " differs first at " + where + " (" + std::to_string(decoded[i]) +
           " instead of " + std::to_string(expected[i]) + ")";
  }
  return "";
}

std::vector<uint8_t> ffmpegDecode(const std::string& stream, const std::string& name) {
  const std::string yuv = tempPath(name + ".ffmpeg.yuv");
  if (runCommand("ffmpeg -v quiet -y -nostdin -threads 1 -i '" + stream +
                 "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + yuv + "'") != 0)
    return {};
  return readFile(yuv);
}

// What the synthesizer's listing (-M) says about the pictures of the layers above the AVC
// layer: the interlace modes and how many macroblocks of the base-mode kinds they have.
struct Listing {
  std::set<int> modes;
  std::set<std::string> structures;
  std::map<std::string, int> kinds;
};
Listing readListing(const std::string& path) {
  Listing listing;
  const std::vector<uint8_t> bytes = readFile(path);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word, field;
    fields >> word;
    if (word != "picture") continue;
    std::map<std::string, std::string> values;
    while (fields >> field) {
      const size_t eq = field.find('=');
      if (eq != std::string::npos) values[field.substr(0, eq)] = field.substr(eq + 1);
    }
    if (values["d"] == "0") continue;
    if (values["mode"] != "-") listing.modes.insert(std::stoi(values["mode"]));
    listing.structures.insert(values["structure"]);
    for (const char* kind : {"intra_base", "inherit", "inherit_res"}) listing.kinds[kind] += std::stoi(values[kind]);
  }
  return listing;
}

struct Layer {
  int width, height;
};

struct InterlacedCase {
  const char* description;  // in testdata/synth
  std::vector<Layer> layers;
  std::set<int> modes;  // the interlace modes the layers above meet
};
void PrintTo(const InterlacedCase& c, std::ostream* os) { *os << c.description; }

const InterlacedCase kCases[] = {
    {"interlaced_fields_same", {{64, 64}, {64, 64}}, {2, 3}},
    {"interlaced_fields_dyadic", {{48, 32}, {96, 64}}, {2, 3}},
    {"interlaced_mbaff_over_progressive", {{64, 64}, {96, 96}}, {2, 3}},
    {"interlaced_progressive_over_fields", {{64, 64}, {128, 128}}, {4, 6}},
    {"interlaced_progressive_over_frames", {{64, 64}, {64, 64}}, {4}},
    {"interlaced_progressive_over_mbaff", {{64, 64}, {96, 96}}, {4, 6}},
    {"interlaced_fields_over_fields", {{64, 64}, {128, 128}}, {1, 4, 6}},
    {"interlaced_mbaff_over_mbaff", {{64, 64}, {64, 64}}, {1, 6}},
    {"interlaced_fields_and_mbaff", {{64, 64}, {128, 128}}, {4, 6}},
    {"interlaced_chain", {{48, 32}, {96, 64}, {144, 96}}, {4, 6}},
    {"interlaced_quality", {{48, 32}, {96, 64}}, {1, 4, 6}},
};

class ScalableInterlaced : public testing::TestWithParam<InterlacedCase> {};

TEST_P(ScalableInterlaced, EveryLayerDecodesToItsPictures) {
  const InterlacedCase& c = GetParam();
  const std::string name = c.description;
  const std::string stream = tempPath(name + ".264");
  const std::string listing = tempPath(name + ".listing");
  std::string layerFiles;
  for (size_t d = 0; d < c.layers.size(); ++d)
    layerFiles += " -Y " + std::to_string(d) + ":" + tempPath(name + ".layer" + std::to_string(d) + ".yuv");
  ASSERT_EQ(runCommand(binPath("stream_synth") + " -q -M " + listing + layerFiles + " " +
                       testDataPath("synth/" + name + ".txt") + " " + stream),
            0);
  // The pairings are those the case names, and base mode is used in all three ways.
  const Listing l = readListing(listing);
  EXPECT_EQ(l.modes, c.modes);
  EXPECT_GT(l.kinds.at("intra_base"), 0);
  EXPECT_GT(l.kinds.at("inherit"), 0);
  EXPECT_GT(l.kinds.at("inherit_res"), 0);

  const size_t top = c.layers.size() - 1;
  const ProgramRun run = decodeStream(stream, name + ".yuv");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(firstDifference(run.yuv, readFile(tempPath(name + ".layer" + std::to_string(top) + ".yuv")),
                            c.layers[top].width, c.layers[top].height),
            "");
  for (size_t d = 0; d < top; ++d) {
    SCOPED_TRACE("layer " + std::to_string(d));
    const std::string extracted = tempPath(name + ".l" + std::to_string(d) + ".264");
    ASSERT_EQ(runCommand(binPath("LayerSieve") + " " + stream + " " + extracted + " -l " + std::to_string(d) +
                         " > /dev/null"),
              0);
    const ProgramRun layer = decodeStream(extracted, name + ".l" + std::to_string(d) + ".yuv");
    ASSERT_EQ(layer.exitCode, 0) << layer.err;
    const std::vector<uint8_t> expected = readFile(tempPath(name + ".layer" + std::to_string(d) + ".yuv"));
    EXPECT_EQ(firstDifference(layer.yuv, expected, c.layers[d].width, c.layers[d].height), "");
  }
}

// The AVC layer of each stream (frames, field pairs and MBAFF frames of I_PCM, skipped and
// residual macroblocks) decodes in ffmpeg to the synthesizer's pictures.
TEST_P(ScalableInterlaced, AvcLayerDecodesInFfmpegToItsPictures) {
  if (!haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: the AVC layers are not checked against it";
  const InterlacedCase& c = GetParam();
  const std::string name = std::string(c.description) + ".avc";
  const std::string stream = tempPath(name + ".264");
  const std::string base = tempPath(name + ".layer0.yuv");
  ASSERT_EQ(runCommand(binPath("stream_synth") + " -q -Y 0:" + base + " " + testDataPath(std::string("synth/") + c.description + ".txt") +
                       " " + stream),
            0);
  const std::string extracted = tempPath(name + ".l0.264");
  ASSERT_EQ(runCommand(binPath("LayerSieve") + " " + stream + " " + extracted + " -l 0 > /dev/null"), 0);
  EXPECT_EQ(firstDifference(ffmpegDecode(extracted, name), readFile(base), c.layers[0].width, c.layers[0].height), "");
}

INSTANTIATE_TEST_SUITE_P(Synthesized, ScalableInterlaced, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<InterlacedCase>& info) {
                           return std::string(info.param.description);
                         });

// Every pairing of frame structures between an enhancement layer and its base (progressive
// frames, frames of an interlaced sequence, field pairs of both orders, MBAFF frames), at the
// same size, twice the size and with a window of 3/2 and 2 offsets, each with both values of
// the two field-coincidence flags: the decoded pictures are the synthesizer's.
struct Structure {
  const char* name;
  const char* keys;
};
const Structure kStructures[] = {{"progressive", ""},
                                 {"frames", "frame_mbs_only=0"},
                                 {"tff", "structure=tff"},
                                 {"bff", "structure=bff"},
                                 {"mbaff", "mbaff=1"}};
struct Ratio {
  const char* name;
  int width, height;
  const char* keys;
};
void PrintTo(const Ratio& r, std::ostream* os) { *os << r.name; }
const Ratio kRatios[] = {{"same", 64, 64, ""}, {"dyadic", 128, 128, ""}, {"ess", 96, 96, "ess=1 window=4:8:4:8"}};

class InterlacedPairings : public testing::TestWithParam<Ratio> {};

TEST_P(InterlacedPairings, DecodeToTheSynthesizersPictures) {
  const Ratio& r = GetParam();
  int cases = 0;
  for (const Structure& base : kStructures) {
    for (const Structure& enhancement : kStructures) {
      for (int flag = 0; flag < 2; ++flag) {
        const std::string name = std::string("pairing_") + r.name + "_" + base.name + "_" + enhancement.name + "_" +
                                 std::to_string(flag);
        SCOPED_TRACE(name);
        const std::string baseKeys = base.keys, enhancementKeys = enhancement.keys;
        const std::string description =
            "stream frames=3\n"
            "layer d=0 width=64 height=64 data=interlaced pattern=noise mbs=pcm,pcm,skip,res " +
            baseKeys + " field_mbs=1,0\n" + "layer d=1 width=" + std::to_string(r.width) +
            " height=" + std::to_string(r.height) +
            " data=interlaced pattern=gradient mbs=base,base_res,pcm,base,skip,res " + enhancementKeys + " " + r.keys +
            " base_bot_field_coincided=" + std::to_string(flag) + " frame_from_bottom=" + std::to_string(flag) +
            " field_mbs=0,1,1\n";
        std::string stream;
        std::vector<uint8_t> expected;
        ASSERT_TRUE(synthesize(name, description, stream, expected)) << description;
        const ProgramRun run = decodeStream(stream, name + ".yuv");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(firstDifference(run.yuv, expected, r.width, r.height), "") << description;
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 50);
}

INSTANTIATE_TEST_SUITE_P(Ratios, InterlacedPairings, testing::ValuesIn(kRatios),
                         [](const testing::TestParamInfo<Ratio>& info) { return std::string(info.param.name); });

// A same-size quality enhancement (quality_level 1) of each frame structure, over a layer of
// twice the size of a progressive and of a field-pair base: every enhanced field (and frame)
// replaces its picture in the layer's store, the other field of its frame kept.
TEST(ScalableInterlacedQuality, EnhancesEveryStructure) {
  const Structure bases[] = {{"progressive", ""}, {"tff", "structure=tff"}};
  int cases = 0;
  std::map<std::string, int> kinds;
  for (const Structure& base : bases) {
    for (const Structure& structure : kStructures) {
      const std::string name = std::string("quality_") + base.name + "_" + structure.name;
      SCOPED_TRACE(name);
      const std::string description =
          "stream frames=4\n"
          "layer d=0 width=64 height=64 data=interlaced pattern=noise mbs=pcm,pcm,skip,res " +
          std::string(base.keys) +
          "\n"
          "layer d=1 width=128 height=128 data=interlaced pattern=gradient mbs=skip,res,skip,base,res,pcm "
          "quality_mbs=base,base_res,skip,base_res,res,pcm,base_res field_mbs=0,1,1 " +
          std::string(structure.keys) + "\n";
      const std::string text = tempPath(name + ".txt");
      const std::string stream = tempPath(name + ".264");
      const std::string expected = tempPath(name + ".expected.yuv");
      const std::string listing = tempPath(name + ".listing");
      writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
      ASSERT_EQ(runCommand(binPath("stream_synth") + " -q -M " + listing + " -y " + expected + " " + text + " " + stream), 0);
      const std::vector<uint8_t> bytes = readFile(listing);
      std::istringstream lines(std::string(bytes.begin(), bytes.end()));
      int enhanced = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.find(" q=1 ") == std::string::npos) continue;
        ++enhanced;
        std::istringstream fields(line);
        for (std::string field; fields >> field;)
          for (const char* kind : {"intra_base=", "inherit=", "inherit_res="})
            if (field.rfind(kind, 0) == 0) kinds[kind] += std::stoi(field.substr(std::string(kind).size()));
      }
      const bool pairs = structure.name == std::string("tff") || structure.name == std::string("bff");
      EXPECT_EQ(enhanced, pairs ? 8 : 4);
      const ProgramRun run = decodeStream(stream, name + ".yuv");
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(firstDifference(run.yuv, readFile(expected), 128, 128), "") << description;
      ++cases;
    }
  }
  EXPECT_EQ(cases, 10);
  EXPECT_GT(kinds["intra_base="], 0);
  EXPECT_GT(kinds["inherit="], 0);
  EXPECT_GT(kinds["inherit_res="], 0);
}

// A deblocked interlaced layer (field pairs of both orders, MBAFF frames of frame and field
// pairs, frames of an interlaced sequence) of I_PCM, skipped and residual macroblocks filters as
// the plain AVC stream of the same macroblocks does: ffmpeg's decode of the synthesizer's twin.
TEST(ScalableInterlacedDeblocking, FiltersAsItsAvcTwin) {
  if (!haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: the deblocked layers are not checked";
  const Structure structures[] = {
      {"tff", "structure=tff"}, {"bff", "structure=bff"}, {"mbaff", "mbaff=1 field_mbs=0,1,1"}, {"frames", "frame_mbs_only=0"}};
  for (const Structure& structure : structures) {
    const std::string name = std::string("deblocked_interlaced_") + structure.name;
    SCOPED_TRACE(name);
    const std::string description =
        "stream frames=4\n"
        "layer d=0 width=64 height=64 data=interlaced pattern=noise mbs=pcm,skip\n"
        "layer d=1 width=64 height=64 data=interlaced base=none pattern=noise deblocking=1 qp=40 slices=2 "
        "mbs=pcm,skip,res,res,skip " +
        std::string(structure.keys) + "\n";
    const std::string text = tempPath(name + ".txt");
    const std::string stream = tempPath(name + ".264");
    const std::string twin = tempPath(name + "_twin.264");
    writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
    ASSERT_EQ(runCommand(binPath("stream_synth") + " -q -T 1:" + twin + " " + text + " " + stream), 0);
    const ProgramRun run = decodeStream(stream, name + ".yuv");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(firstDifference(run.yuv, ffmpegDecode(twin, name), 64, 64), "");
  }
}

}  // namespace
}  // namespace h264test
