// Layers of the synthesizer written as quality levels of the AVC layer (avc_quality): their units
// carry dependency_id 0 and their quality level, a layer above them dependency_id 1, the
// scalability information announces them so, and the descriptions the models do not cover are
// refused with a message naming the layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "synth_test_support.h"

using namespace synthtest;

namespace {

const char* kChain =
    "stream frames=4\n"
    "layer d=0 width=32 height=32 data=inter pattern=noise num_ref_frames=2\n"
    "layer d=1 width=32 height=32 data=inter avc_quality=1 num_ref_frames=2\n"
    "layer d=2 width=32 height=32 data=intra avc_quality=2 num_ref_frames=2\n"
    "layer d=3 width=64 height=64 data=intra\n"
    "picture d=2 n=2 skip=1\n";

TEST(SynthAvcQuality, UnitsCarryDependencyZeroAndTheirQualityLevel) {
  std::string path;
  ASSERT_EQ(runSynth(kChain, "avc_quality_units", path), 0);
  // Per access unit: the AVC slice with its prefix unit, level 1, level 2 (not in access unit 2).
  std::vector<std::string> seen;
  for (const StreamUnit& unit : splitStream(h264test::readFile(path))) {
    const uint32_t type = unit.type();
    if (type == 1 || type == 5) seen.push_back("avc");
    if (type != 20 && type != 21) continue;
    const h264::NalUnitHeader h = unit.header();
    seen.push_back((type == 21 ? "idr " : "") + ("d" + std::to_string(h.dependency_id)) + "q" +
                   std::to_string(h.quality_level));
  }
  // The layer above the levels is dependency 1.
  EXPECT_EQ(seen, (std::vector<std::string>{"avc", "idr d0q1", "idr d0q2", "idr d1q0", "avc", "d0q1", "d0q2", "d1q0",
                                            "avc", "d0q1", "d1q0", "avc", "d0q1", "d0q2", "d1q0"}));
  // The scalability information as LayerSieve reads it: the levels as layers of dependency 0.
  const std::string table = h264test::tempPath("avc_quality_units.table");
  ASSERT_EQ(h264test::runCommand(h264test::binPath("LayerSieve") + " " + path + " > " + table), 0);
  const std::vector<uint8_t> text = h264test::readFile(table);
  const std::string out(text.begin(), text.end());
  for (const char* layer : {"(0,0,0)", "(0,0,1)", "(0,0,2)", "(1,0,0)"})
    EXPECT_NE(out.find(layer), std::string::npos) << out;
  EXPECT_EQ(out.find("(2,0,0)"), std::string::npos) << out;
  EXPECT_EQ(out.find("(3,0,0)"), std::string::npos) << out;
}

TEST(SynthAvcQuality, RefusesWhatTheModelsDoNotCover) {
  const std::string avc = "stream frames=3\nlayer d=0 width=32 height=32 data=inter num_ref_frames=2\n";
  const std::string level = "layer d=1 width=32 height=32 data=inter avc_quality=1 num_ref_frames=2";
  const struct {
    std::string description;
    std::string message;
  } cases[] = {
      {avc + "layer d=1 width=64 height=64 data=inter avc_quality=1 num_ref_frames=2\n", "must have the size of the AVC layer"},
      {avc + level + " base=none\n", "needs to be layer d=1 with the AVC layer d=0"},
      {avc + "layer d=1 width=32 height=32 data=inter avc_quality=2 num_ref_frames=2\n",
       "needs to be layer d=2 with the AVC layer d=0 (avc_quality=1) or the layer of avc_quality=1 as its base"},
      {avc + "layer d=1 width=64 height=64 data=inter num_ref_frames=2\n"
             "layer d=2 width=32 height=32 data=inter avc_quality=1 num_ref_frames=2 base=0\n",
       "needs to be layer d=1"},
      {avc + "layer d=1 width=32 height=32 data=inter avc_quality=1\n", "num_ref_frames"},
      {avc + level + " use_base_prediction=1\n", "key pictures (use_base_prediction) are not modelled"},
      {"stream frames=3\nlayer d=0 width=32 height=32 data=pcm quality=2\nlayer d=1 width=32 height=32 data=intra "
       "avc_quality=1\n",
       "refinement slices"},
      {avc + "layer d=1 width=32 height=32 avc_quality=1 num_ref_frames=2\n", "needs data=intra or data=inter"},
      {avc + level + "\npicture d=1 n=0 skip=1\n", "needs a picture in the IDR access unit 0"},
      {avc + level + "\nlayer d=2 width=32 height=32 data=intra avc_quality=2 num_ref_frames=2\npicture d=1 n=1 skip=1\n",
       "has no picture in access unit 1, where the layer of avc_quality=2 has one"},
      {"stream frames=1\nlayer d=0 width=32 height=32 data=inter avc_quality=1\n", "avc_quality needs a scalable layer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::string path, messages;
    EXPECT_EQ(runSynth(c.description, "avc_quality_refused", path, "", &messages), 1);
    EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
  }
}

}  // namespace
