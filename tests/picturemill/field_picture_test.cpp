// Field pictures (a frame coded as two fields), which neither x264 nor the shared conformance set
// has: streams of the project's synthesizer, whose pictures it knows in advance, decode to
// those pictures frame by frame; where ffmpeg follows the same rules its decoding agrees too.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace {

using h264test::ProgramRun;
using h264test::synthesize;

ProgramRun decode(const std::string& stream) { return h264test::decodeStream(stream, "field_pictures.yuv"); }

std::vector<uint8_t> decodeWithFfmpeg(const std::string& name, const std::string& stream) {
  const std::string yuv = h264test::tempPath(name + ".ffmpeg.yuv");
  if (h264test::runCommand("ffmpeg -v quiet -y -threads 1 -i '" + stream + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + yuv +
                           "'") != 0)
    return {};
  std::vector<uint8_t> bytes = h264test::readFile(yuv);
  std::remove(yuv.c_str());
  return bytes;
}

// "frame N" of the first difference, or "" when equal.
std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t frameSize) {
  if (a == b) return "";
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return "frame " + std::to_string(i / frameSize) + " differs";
  return "frame counts differ: " + std::to_string(a.size() / frameSize) + " and " + std::to_string(b.size() / frameSize);
}

struct FieldCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  const char* description;  // the layer line's extra keys and the picture lines
  bool ffmpegAgrees;        // ffmpeg pairs and marks these fields as the standard does
};

const FieldCase fieldCases[] = {
    // Top field first, P_Skip copies of the same-parity field with I_PCM macroblocks here and there.
    {"top_first_skip", 64, 64,
     "structure=tff num_ref_frames=2\npicture n=2 pcm_mbs=0,5\npicture n=4 pcm_mbs=all\n", true},
    // Bottom field first; vectors that reach beyond the field's rows, fields of the other parity
    // (chroma offset), the first field of the same frame, a frame between the field pairs, an
    // IDR frame whose second field predicts from its first; two slices per field.
    {"bottom_first_motion", 64, 96,
     "structure=bff num_ref_frames=3 slices=2\n"
     "picture n=1 mv=3:-5 mv2=-7:9\n"
     "picture n=2 ref_idx=1 mv=2:1 ref_idx2=2 mv2=-1:-20\n"
     "picture n=3 ref_idx=3 ref_idx2=4 mv=-30:40 mv2=30:-50\n"
     "picture n=4 structure=frame ref_idx=1 mv=5:-3\n"
     "picture n=5 structure=tff ref_idx=2 ref_idx2=4\n"
     "picture n=6 second_p=1 idr=1 mv2=0:3\n"
     "picture n=7 pcm_mbs=1,4,7\n",
     true},
    // Non-reference field pairs between reference ones.
    {"non_reference_pairs", 64, 64,
     "structure=bff num_ref_frames=2 slices=3\npicture n=1,3 mv=1:-1 mv2=-2:3\npicture n=4 ref_idx=2 ref_idx2=2\n", true},
    // Memory management on fields: single fields end their reference use, a field becomes
    // long-term next to a short-term field of its frame, long-term field pairs by operation 6,
    // long-term fields in the lists, a reference field followed by a non-reference field of the
    // other parity (one frame), operation 4 ending every long-term picture.
    {"field_marking", 48, 64,
     "structure=tff num_ref_frames=3\n"
     "picture n=2 mmco=1:1 ref_idx2=1\n"
     "picture n=3 mmco2=4:1,3:2:0,1:1 mv=1:1\n"
     "picture n=4 ref_idx=2 mv=0:-2 ref_idx2=1\n"
     "picture n=5 mmco=2:1,4:2,6:1 mmco2=6:1\n"
     "picture n=6 ref_idx=3 ref_idx2=4\n"
     "picture n=7 second_ref=0 ref_idx2=2\n"
     "picture n=8 structure=bff mmco=4:0 mv2=2:2\n"
     "picture n=9 structure=frame ref_idx=1\n",
     false},
    // Frames of one reference and one non-reference field, in either order: each is one output
    // frame; the non-reference second field predicts from its own first field, and later fields
    // from the reference field alone, which the sliding window counts as one frame. (ffmpeg
    // refuses such frames.)
    {"one_reference_field", 48, 64,
     "structure=tff num_ref_frames=2\n"
     "picture n=1 second_ref=0 mv2=1:-2 ref_idx2=1\n"
     "picture n=2 first_ref=0 ref_idx=1 mv=-1:3 ref_idx2=2 mv2=2:1\n"
     "picture n=3 ref_idx=1 mv=0:2 ref_idx2=1\n"
     "picture n=4 structure=bff first_ref=0 ref_idx=2\n"
     "picture n=5 structure=frame\n"
     "picture n=6 second_ref=0 mmco=1:1 ref_idx2=1\n"
     "picture n=7 first_ref=0 structure=bff\n",
     false},
};

TEST(FieldPictureTest, SynthesizedFieldPicturesDecodeToTheirExpectedFrames) {
  const bool ffmpeg = h264test::haveCommand("ffmpeg");
  for (const FieldCase& c : fieldCases) {
    const std::string description = "stream frames=10 scalability_sei=0\nlayer d=0 width=" + std::to_string(c.width) +
                                    " height=" + std::to_string(c.height) + " data=pcm pattern=noise " +
                                    c.description;
    std::string stream;
    std::vector<uint8_t> expected;
    ASSERT_TRUE(synthesize(c.name, description, stream, expected)) << c.name;
    const size_t frameSize = size_t{c.width} * c.height * 3 / 2;
    ProgramRun d = decode(stream);
    EXPECT_EQ(d.exitCode, 0) << c.name << ": " << d.err;
    EXPECT_EQ(firstDifference(d.yuv, expected, frameSize), "") << c.name;
    if (ffmpeg && c.ffmpegAgrees) {
      EXPECT_EQ(firstDifference(decodeWithFfmpeg(c.name, stream), expected, frameSize), "") << c.name << " (ffmpeg)";
    }
  }
}

// The loop filter works inside each field (bS 3 on horizontal macroblock edges of intra
// macroblocks): the synthesizer's pictures are unfiltered, so ffmpeg is the reference.
TEST(FieldPictureTest, DeblockedFieldPicturesMatchFfmpeg) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string description =
      "stream frames=5 scalability_sei=0\n"
      "layer d=0 width=64 height=64 data=pcm pattern=gradient structure=tff num_ref_frames=2 qp=51 deblocking=1 "
      "pcm_mbs=1,6,8\npicture n=2 structure=frame\npicture n=3 structure=bff pcm_mbs=0,3\n";
  std::string stream;
  std::vector<uint8_t> unfiltered;
  ASSERT_TRUE(synthesize("field_deblocking", description, stream, unfiltered));
  ProgramRun d = decode(stream);
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_NE(d.yuv, unfiltered);  // the filter changed something
  EXPECT_EQ(firstDifference(d.yuv, decodeWithFfmpeg("field_deblocking", stream), 64 * 64 * 3 / 2), "");
}

// B field pictures and B frames between field pairs, all B_Skip (and some I_PCM): direct
// prediction with each kind of co-located picture (a field, a frame for a field, a field of a
// field pair for a frame), spatial and temporal, with and without implicit weights. The
// synthesizer does not model direct prediction; ffmpeg is the reference.
TEST(FieldPictureTest, DirectPredictionInFieldPicturesMatchesFfmpeg) {
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string pictures =
      "picture n=1 poc=2 mv=2:-3 mv2=-1:4\n"
      "picture n=2 poc=1 b=1 pcm_mbs=5\n"
      "picture n=3 poc=4 ref_idx=1 mv=-3:2 mv2=5:-6\n"
      "picture n=4 poc=3 b=1 pcm_mbs=3\n"
      "picture n=5 poc=6 structure=frame mv=1:1\n"
      "picture n=6 poc=5 b=1\n"
      "picture n=7 poc=8 structure=bff mv=0:-4\n"
      "picture n=8 poc=7 b=1 structure=frame\n";
  for (const char* direct : {"spatial", "temporal"}) {
    for (const char* weights : {"0", "2"}) {
      const std::string name = std::string("direct_") + direct + "_" + weights;
      const std::string description = std::string("stream frames=9 scalability_sei=0\n") +
                                      "layer d=0 width=64 height=64 data=pcm pattern=noise structure=tff "
                                      "num_ref_frames=3 weighted_bipred=" + weights + " direct=" + direct + "\n" +
                                      pictures;
      const std::string text = h264test::tempPath(name + ".txt");
      const std::string stream = h264test::tempPath(name + ".264");
      h264test::writeFile(text, std::vector<uint8_t>(description.begin(), description.end()));
      ASSERT_EQ(h264test::runCommand(h264test::binPath("stream_synth") + " -q " + text + " " + stream), 0) << name;
      ProgramRun d = decode(stream);
      EXPECT_EQ(d.exitCode, 0) << name << ": " << d.err;
      EXPECT_EQ(d.yuv.size(), 9u * 64 * 64 * 3 / 2) << name;
      EXPECT_EQ(firstDifference(d.yuv, decodeWithFfmpeg(name, stream), 64 * 64 * 3 / 2), "") << name;
    }
  }
}

}  // namespace
