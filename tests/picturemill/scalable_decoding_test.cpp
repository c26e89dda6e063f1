// Scalable streams of the synthesizer decoded to the pictures they stand for: quality and
// spatial layers (dyadic, extended with a window in the SPS and with one per picture), chains of
// three layers, several slices per picture, I and P base pictures under intra enhancement
// pictures, an x264 stream as the base layer; and LayerSieve's extractions of each layer
// decoding to that layer's pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "md5.h"
#include "program_run.h"
#include "test_support.h"

namespace h264test {
namespace {

// Frames of a YUV file at a size.
std::vector<std::vector<uint8_t>> framesOf(const std::vector<uint8_t>& yuv, size_t frameBytes) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; frameBytes != 0 && at + frameBytes <= yuv.size(); at += frameBytes)
    frames.emplace_back(yuv.begin() + static_cast<std::ptrdiff_t>(at),
                        yuv.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
  return frames;
}

// Compares two YUV files frame by frame; a mismatch names the frame and the first sample.
void expectSamePictures(const std::vector<uint8_t>& decoded, const std::vector<uint8_t>& expected, int width,
                        int height, const std::string& what) {
  const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  ASSERT_GT(expected.size(), 0u) << what;
  ASSERT_EQ(decoded.size(), expected.size()) << what << ": " << decoded.size() / frameBytes << " frames instead of "
                                             << expected.size() / frameBytes;
  const auto got = framesOf(decoded, frameBytes);
  const auto want = framesOf(expected, frameBytes);
  for (size_t f = 0; f < want.size(); ++f) {
    if (got[f] == want[f]) continue;
    size_t i = 0;
    while (got[f][i] == want[f][i]) ++i;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const std::string where =
        i < luma ? "luma x " + std::to_string(i % width) + " y " + std::to_string(i / width) : "chroma sample " + std::to_string(i - luma);
    FAIL() << what << ": frame " << f << " differs first at " << where << " (" << int(got[f][i]) << " instead of "
           << int(want[f][i]) << ")";
  }
}

struct LayeredCase {
  const char* description;  // in testdata/synth
  int width, height;        // of the top layer
};

// What gtest prints for a case, and so what the discovered test name carries: the description's
// name, not the record's bytes (whose pointer changes from build to build).
void PrintTo(const LayeredCase& c, std::ostream* os) { *os << c.description; }

const LayeredCase kCases[] = {
    {"intra_quality", 64, 48},         // same size over I_PCM / P_Skip base pictures
    {"intra_dyadic_chain", 128, 128},  // 32x32 -> 64x64 -> 128x128
    {"intra_ess_crop", 96, 80},        // window in the SPS, ratios 4/3 and 3/2
    {"intra_ess_slice", 96, 80},       // a window per picture
    {"inter_avc", 64, 48},             // plain AVC P and B pictures of every kind (CAVLC)
    {"inter_avc_cabac", 64, 48},       // the same in CABAC, temporal direct, explicit weights
    {"inter_quality", 64, 48},         // same size P and B: base mode, motion prediction with mvd, own motion
    {"inter_quality_cabac", 64, 48},   // the same in CABAC
    {"inter_dyadic", 128, 128},        // scaled motion, residual prediction coded, up-sampled and inferred, smoothed reference
    {"inter_ess", 144, 112},           // extended spatial, windows in the SPS and per picture (vector offsets)
    {"inter_ess_mixed", 96, 80},       // base mode over intra and inter base macroblocks at once
    {"inter_rewrite", 64, 48},         // AVC rewrite: scaled levels, IntraBase taking the base's intra modes
    {"inter_rewrite_inferred", 32, 32},  // rewrite with base mode inferred over a base with B pictures
    {"inter_constrained", 64, 64},     // a constrained-intra base: single-loop decoding
    {"inter_weights", 64, 64},         // explicit weights, base_pred_weight_table_flag, implicit weights
    {"inter_tools", 64, 64},           // the SPS tool flags: four-tap and reduced-complexity filters
};

class ScalableDecoding : public testing::TestWithParam<LayeredCase> {};

TEST_P(ScalableDecoding, TopLayerDecodesToItsPictures) {
  const LayeredCase& c = GetParam();
  const std::string stream = tempPath(std::string(c.description) + ".264");
  const std::string expected = tempPath(std::string(c.description) + ".expected.yuv");
  ASSERT_EQ(runCommand(binPath("stream_synth") + " -q -y " + expected + " " +
                       testDataPath(std::string("synth/") + c.description + ".txt") + " " + stream),
            0);
  const ProgramRun run = decodeStream(stream, std::string(c.description) + ".yuv");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectSamePictures(run.yuv, readFile(expected), c.width, c.height, c.description);
}

INSTANTIATE_TEST_SUITE_P(Synthesized, ScalableDecoding, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LayeredCase>& info) { return std::string(info.param.description); });

// Every layer that LayerSieve -l L extracts from a layered stream decodes to that layer's
// pictures; the AVC layer alone to what ffmpeg makes of it. Intra layers, P and B layers, and
// layers with cropping windows.
TEST(ScalableDecodingExtraction, EveryExtractedLayerDecodesToItsPictures) {
  struct Layer {
    int width, height;
  };
  struct Case {
    const char* description;
    std::vector<Layer> layers;
  } cases[] = {
      {"intra_dyadic_chain", {{32, 32}, {64, 64}, {128, 128}}},
      {"inter_dyadic", {{32, 32}, {64, 64}, {128, 128}}},
      {"inter_quality", {{64, 48}, {64, 48}}},
      {"inter_ess", {{48, 32}, {96, 80}, {144, 112}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string name = c.description;
    const std::string stream = tempPath(name + ".layers.264");
    std::string layerFiles;
    for (size_t d = 0; d < c.layers.size(); ++d)
      layerFiles += " -Y " + std::to_string(d) + ":" + tempPath(name + ".layer" + std::to_string(d) + ".yuv");
    ASSERT_EQ(runCommand(binPath("stream_synth") + " -q" + layerFiles + " " + testDataPath("synth/" + name + ".txt") +
                         " " + stream),
              0);
    for (size_t d = 0; d < c.layers.size(); ++d) {
      SCOPED_TRACE("layer " + std::to_string(d));
      const std::string extracted = tempPath(name + ".l" + std::to_string(d) + ".264");
      ASSERT_EQ(runCommand(binPath("LayerSieve") + " " + stream + " " + extracted + " -l " + std::to_string(d) +
                           " > /dev/null"),
                0);
      const ProgramRun run = decodeStream(extracted, name + ".l" + std::to_string(d) + ".yuv");
      ASSERT_EQ(run.exitCode, 0) << run.err;
      const std::vector<uint8_t> expected = readFile(tempPath(name + ".layer" + std::to_string(d) + ".yuv"));
      expectSamePictures(run.yuv, expected, c.layers[d].width, c.layers[d].height, "layer " + std::to_string(d));
      if (d == 0 && haveCommand("ffmpeg")) {
        const std::string ffmpegYuv = tempPath(name + ".ffmpeg.yuv");
        ASSERT_EQ(runCommand("ffmpeg -y -v error -nostdin -i " + extracted + " -f rawvideo -pix_fmt yuv420p " +
                             ffmpegYuv),
                  0);
        expectSamePictures(run.yuv, readFile(ffmpegYuv), c.layers[0].width, c.layers[0].height,
                           "ffmpeg's decode of the AVC layer");
      }
    }
  }
}

// An x264 stream as the base layer: the layers above take its pictures before the loop filter,
// which ffmpeg gives when told to skip it.
TEST(ScalableDecodingExtraction, LayersOverAnX264BaseLayer) {
  if (!haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string base = tempPath("x264_base_unfiltered.yuv");
  ASSERT_EQ(runCommand("ffmpeg -y -v error -nostdin -skip_loop_filter all -i " + testDataPath("avc/baseline_176x144.264") +
                       " -f rawvideo -pix_fmt yuv420p " + base),
            0);
  const std::string stream = tempPath("over_x264.264");
  const std::string expected = tempPath("over_x264.expected.yuv");
  ASSERT_EQ(runCommand(binPath("stream_synth") + " -q -B " + base + " -y " + expected + " " +
                       testDataPath("synth/intra_avc_base.txt") + " " + stream),
            0);
  const ProgramRun run = decodeStream(stream, "over_x264.yuv");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectSamePictures(run.yuv, readFile(expected), 352, 288, "two layers over x264");
}

// A deblocked enhancement layer of intra and I_PCM macroblocks filters as a plain AVC picture of
// the same macroblocks does: ffmpeg's decode of the synthesizer's twin stream. At the same size
// and over a dyadic base.
TEST(ScalableDecodingDeblocking, IntraMacroblocksFilterAsInAnAvcPicture) {
  if (!haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* name;
    const char* description;
    int width, height;
  } cases[] = {
      {"quality", "stream frames=3\nlayer d=0 width=64 height=48 data=pcm pattern=noise\n"
                  "layer d=1 width=64 height=48 data=intra pattern=gradient slices=2 qp=30 mb_types=i16,i4,pcm deblocking=1\n",
       64, 48},
      {"dyadic", "stream frames=2\nlayer d=0 width=32 height=32 data=pcm pattern=noise\n"
                 "layer d=1 width=64 height=64 data=intra slices=3 qp=36 mb_types=i4,pcm,i16 deblocking=1\n",
       64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = tempPath(std::string("deblocked_") + c.name + ".txt");
    const std::string stream = tempPath(std::string("deblocked_") + c.name + ".264");
    const std::string twin = tempPath(std::string("deblocked_") + c.name + "_twin.264");
    const std::string twinYuv = tempPath(std::string("deblocked_") + c.name + "_twin.yuv");
    const std::string description = c.description;
    writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
    ASSERT_EQ(runCommand(binPath("stream_synth") + " -q -T 1:" + twin + " " + text + " " + stream), 0);
    ASSERT_EQ(runCommand("ffmpeg -y -v error -nostdin -i " + twin + " -f rawvideo -pix_fmt yuv420p " + twinYuv), 0);
    const ProgramRun run = decodeStream(stream, std::string("deblocked_") + c.name + ".yuv");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    expectSamePictures(run.yuv, readFile(twinYuv), c.width, c.height, c.name);
  }
}

// Over a base of another size, IntraBase macroblocks without coefficients leave every edge
// between them and inside them at strength 0: the deblocked layer is the up-sampled base.
TEST(ScalableDecodingDeblocking, IntraBaseWithoutResidualIsNotFilteredOverAnotherSize) {
  std::string stream;
  std::vector<uint8_t> expected;
  ASSERT_TRUE(synthesize("intrabase_deblocked",
                         "stream frames=2\nlayer d=0 width=32 height=32 data=pcm pattern=noise\n"
                         "layer d=1 width=64 height=64 data=intra slices=2 mb_types=base deblocking=1 residual=none\n",
                         stream, expected));
  const ProgramRun run = decodeStream(stream, "intrabase_deblocked.yuv");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectSamePictures(run.yuv, expected, 64, 64, "IntraBase over a dyadic base");
}

// Each layer slice prints its line: structure, POC, dependency, temporal and quality level,
// "SVC" and the slice type, the base layer, adaptive_prediction_flag and the QP.
TEST(ScalableDecodingLog, LayerSlicesPrintTheirLine) {
  const std::string stream = tempPath("log_chain.264");
  ASSERT_EQ(runCommand(binPath("stream_synth") + " -q " + testDataPath("synth/intra_dyadic_chain.txt") + " " + stream), 0);
  const ProgramRun run = decodeStream(stream, "log_chain.yuv");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("  Frame    0 ( LId 0, TL X, QL 0, AVC-I, BId 1, AP 0, QP 26 )\n"), std::string::npos);
  EXPECT_NE(run.out.find("  Frame    2 ( LId 1, TL 0, QL 0, SVC-I, BId 0, AP 1, QP 26 )\n"), std::string::npos);
  EXPECT_NE(run.out.find("  Frame    4 ( LId 2, TL 0, QL 0, SVC-I, BId 1, AP 0, QP 24 )\n"), std::string::npos);
  EXPECT_NE(run.out.find(" 3 frames decoded"), std::string::npos);
}

}  // namespace
}  // namespace h264test
