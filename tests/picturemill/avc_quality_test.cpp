// Quality enhancements of the AVC layer in slices of the scalable extension (dependency_id 0,
// quality_level 1 and above, not refinement slices), from the synthesizer: the top quality
// level decodes to the synthesizer's pictures (intra and inter levels, CAVLC and CABAC, B
// pictures, temporal levels, access units without a level, two levels); what LayerSieve extracts
// at each quality level decodes to the pictures of the stream described without the levels above
// it, the AVC layer alone also to ffmpeg's decode.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace h264test {
namespace {

// Compares two YUV files frame by frame; a mismatch names the frame and the first sample.
void expectSamePictures(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& expected, int width,
                        int height, const std::string& what) {
  const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  ASSERT_GT(expected.size(), 0u) << what;
  ASSERT_EQ(decoded.size(), expected.size()) << what << ": " << decoded.size() / frameBytes << " frames instead of "
                                             << expected.size() / frameBytes;
  for (size_t at = 0; at < expected.size(); ++at) {
    if (decoded[at] == expected[at]) continue;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height), offset = at % frameBytes;
    const std::string where = offset < luma ? "luma x " + std::to_string(offset % width) + " y " +
                                                  std::to_string(offset / width)
                                            : "chroma sample " + std::to_string(offset - luma);
    FAIL() << what << ": frame " << at / frameBytes << " differs first at " << where << " (" << int(decoded[at])
           << " instead of " << int(expected[at]) << ")";
  }
}

std::string descriptionText(const std::string& name) {
  const std::vector<uint8_t> text = readFile(testDataPath("synth/" + name + ".txt"));
  return std::string(text.begin(), text.end());
}

// The description without the layers above `top` and their picture lines: the stream that
// LayerSieve -f top leaves (the description's layer d is quality level d of the AVC layer).
std::string withoutLevelsAbove(const std::string& description, int top) {
  std::istringstream lines(description);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    bool above = false;
    for (int d = top + 1; d < 8; ++d) above = above || line.find(" d=" + std::to_string(d)) != std::string::npos;
    if (!above) kept += line + "\n";
  }
  return kept;
}

struct QualityCase {
  const char* description;  // in testdata/synth
  int width, height;
  int levels;  // quality levels above the AVC layer
};

void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.description; }

const QualityCase kCases[] = {
    {"avc_quality_intra", 64, 48, 1},     // intra level over I_PCM / P_Skip AVC pictures, two slices
    {"avc_quality_inter", 64, 64, 1},     // P pictures: base mode, motion and residual prediction, own motion
    {"avc_quality_cabac", 64, 64, 1},     // the same in CABAC, an I picture inside
    {"avc_quality_b", 64, 64, 1},         // B pictures between their references
    {"avc_quality_temporal", 64, 64, 1},  // temporal levels, non-reference pictures
    {"avc_quality_takeover", 64, 64, 1},  // access units without the level: the AVC picture taken over
    {"avc_quality_b_takeover", 64, 64, 1},  // a B picture predicting from a taken-over picture
    {"avc_quality_chain", 64, 64, 2},     // levels 1 and 2, access units without level 2 or both
};

class AvcQualityDecoding : public testing::TestWithParam<QualityCase> {};

TEST_P(AvcQualityDecoding, TopLevelDecodesToItsPictures) {
  const QualityCase& c = GetParam();
  std::string stream;
  std::vector<uint8_t> expected;
  ASSERT_EQ(runSynthesizer(c.description, descriptionText(c.description), stream, expected), 0);
  const ProgramRun run = decodeStream(stream, std::string(c.description) + ".yuv");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  expectSamePictures(run.yuv, expected, c.width, c.height, c.description);
}

// LayerSieve -f Q (and -sl with the scalable layer of that level, where the stream has one
// temporal level) keeps the levels up to Q, which decode to the pictures of the stream without
// the levels above; -f 0 leaves the AVC layer, which ffmpeg decodes alike.
TEST_P(AvcQualityDecoding, ExtractedLevelsDecodeToTheirPictures) {
  const QualityCase& c = GetParam();
  const std::string name = std::string(c.description) + ".sieve";
  std::string stream;
  std::vector<uint8_t> ignored;
  ASSERT_EQ(runSynthesizer(name, descriptionText(c.description), stream, ignored), 0);
  const bool oneTemporalLevel = descriptionText(c.description).find("gop=") == std::string::npos;
  for (int q = 0; q <= c.levels; ++q) {
    SCOPED_TRACE("quality level " + std::to_string(q));
    std::string reducedStream;
    std::vector<uint8_t> expected;
    ASSERT_EQ(runSynthesizer(name + ".q" + std::to_string(q), withoutLevelsAbove(descriptionText(c.description), q),
                             reducedStream, expected),
              0);
    std::vector<std::string> extractions{"-f " + std::to_string(q), "-l 0 -f " + std::to_string(q)};
    if (oneTemporalLevel) extractions.push_back("-sl " + std::to_string(q));
    for (const std::string& options : extractions) {
      SCOPED_TRACE("LayerSieve " + options);
      const std::string extracted = tempPath(name + ".extracted.264");
      ASSERT_EQ(runCommand(binPath("LayerSieve") + " " + stream + " " + extracted + " " + options + " > /dev/null"), 0);
      const ProgramRun run = decodeStream(extracted, name + ".extracted.yuv");
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      expectSamePictures(run.yuv, expected, c.width, c.height, "the extracted stream");
      if (q != 0 || !haveCommand("ffmpeg")) continue;
      const std::string ffmpegYuv = tempPath(name + ".ffmpeg.yuv");
      ASSERT_EQ(runCommand("ffmpeg -y -v error -nostdin -i " + extracted + " -f rawvideo -pix_fmt yuv420p " + ffmpegYuv + " 2>/dev/null"),
                0);
      expectSamePictures(run.yuv, readFile(ffmpegYuv), c.width, c.height, "ffmpeg's decode of the AVC layer");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Synthesized, AvcQualityDecoding, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<QualityCase>& info) { return std::string(info.param.description); });

// A spatial layer over quality level 2 of the AVC layer (the nearest level below where the access
// unit lacks level 2, the AVC picture where it lacks both) decodes to its pictures; LayerSieve -l 0
// leaves the quality levels, which decode to theirs, and -l 0 -f 0 the AVC layer.
TEST(AvcQualitySpatial, LayerOverAQualityLevelDecodesToItsPictures) {
  const std::string description = descriptionText("avc_quality_spatial");
  std::string stream;
  std::vector<uint8_t> expected;
  ASSERT_EQ(runSynthesizer("avc_quality_spatial", description, stream, expected), 0);
  const ProgramRun run = decodeStream(stream, "avc_quality_spatial.yuv");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  expectSamePictures(run.yuv, expected, 64, 64, "the spatial layer");
  const struct {
    const char* options;
    int top;  // the highest layer of the description that the extraction keeps
    int width;
  } extractions[] = {{"-l 1", 3, 64}, {"-l 0", 2, 32}, {"-l 0 -f 1", 1, 32}, {"-l 0 -f 0", 0, 32}};
  for (const auto& e : extractions) {
    SCOPED_TRACE(std::string("LayerSieve ") + e.options);
    std::string reduced;
    std::vector<uint8_t> reducedPictures;
    ASSERT_EQ(runSynthesizer("avc_quality_spatial.reduced", withoutLevelsAbove(description, e.top), reduced,
                             reducedPictures),
              0);
    const std::string extracted = tempPath("avc_quality_spatial.extracted.264");
    ASSERT_EQ(runCommand(binPath("LayerSieve") + " " + stream + " " + extracted + " " + e.options + " > /dev/null"), 0);
    const ProgramRun decoded = decodeStream(extracted, "avc_quality_spatial.extracted.yuv");
    ASSERT_EQ(decoded.exitCode, 0) << decoded.out << decoded.err;
    expectSamePictures(decoded.yuv, reducedPictures, e.width, e.width, "the extracted stream");
  }
}

// The AVC pictures of P pictures predict from the quality level's pictures: within the whole
// stream they differ from those of the AVC layer decoded alone (so the cases above see whether
// the decoder's AVC references take the quality level's samples).
TEST(AvcQualityReferences, AvcPicturesOfTheWholeStreamDifferFromTheAvcLayerAlone) {
  const std::string description = descriptionText("avc_quality_inter");
  const std::string text = tempPath("avc_quality_refs.txt");
  writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
  const std::string inStream = tempPath("avc_quality_refs.avc.yuv");
  ASSERT_EQ(runCommand(binPath("stream_synth") + " -q -Y 0:" + inStream + " " + text + " " +
                       tempPath("avc_quality_refs.264")),
            0);
  std::string alone;
  std::vector<uint8_t> avcAlone;
  ASSERT_EQ(runSynthesizer("avc_quality_refs.alone", withoutLevelsAbove(description, 0), alone, avcAlone), 0);
  const std::vector<uint8_t> avcInStream = readFile(inStream);
  const size_t frameBytes = 64 * 64 * 3 / 2;
  ASSERT_EQ(avcInStream.size(), avcAlone.size());
  ASSERT_GT(avcAlone.size(), 2 * frameBytes);
  // The IDR picture predicts from nothing; the P pictures after it differ.
  EXPECT_TRUE(std::equal(avcAlone.begin(), avcAlone.begin() + frameBytes, avcInStream.begin()));
  for (size_t f = 1; f < avcAlone.size() / frameBytes; ++f)
    EXPECT_FALSE(std::equal(avcAlone.begin() + f * frameBytes, avcAlone.begin() + (f + 1) * frameBytes,
                            avcInStream.begin() + f * frameBytes))
        << "frame " << f;
}

// Every slice of a quality level prints the layer slice line with "SVC", its quality level and
// base 0; a taken-over picture prints none.
TEST(AvcQualityLog, QualitySlicesPrintTheLayerSliceLine) {
  std::string stream;
  std::vector<uint8_t> expected;
  ASSERT_EQ(runSynthesizer("avc_quality_log", descriptionText("avc_quality_takeover"), stream, expected), 0);
  const ProgramRun run = decodeStream(stream, "avc_quality_log.yuv");
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  Frame    0 ( LId 0, TL X, QL 0, AVC-I, BId 1, AP 0, QP 26 )\n"
                         "  Frame    0 ( LId 0, TL 0, QL 1, SVC-I, BId 0, AP 1, QP 26 )\n"
                         "  Frame    2 ( LId 0, TL X, QL 0, AVC-P, BId 1, AP 0, QP 26 )\n"
                         "  Frame    2 ( LId 0, TL 0, QL 1, SVC-P, BId 0, AP 1, QP 26 )\n"
                         "  Frame    4 ( LId 0, TL X, QL 0, AVC-P, BId 1, AP 0, QP 26 )\n"
                         "  Frame    6 ( LId 0, TL X, QL 0, AVC-P, BId 1, AP 0, QP 26 )\n"
                         "  Frame    8 ( LId 0, TL X, QL 0, AVC-P, BId 1, AP 0, QP 26 )\n"
                         "  Frame    8 ( LId 0, TL 0, QL 1, SVC-P, BId 0, AP 1, QP 26 )\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" 7 frames decoded"), std::string::npos);
}

}  // namespace
}  // namespace h264test
