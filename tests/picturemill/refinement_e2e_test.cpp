// Progressive refinement end to end: streams of the synthesizer with refinement slices of real
// data decoded by PictureMill to the pictures the synthesizer's own model of the refinement
// gives (-y, -Y D.Q), whole, after LayerSieve's extractions (whole and fractional quality
// levels, bit rates, operation points; units cut and fragments dropped, their last byte
// rewritten as LayerSieve writes it) and cut by hand at many byte positions (-C); damaged
// refinement units end decoding cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace h264test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- streams and units ----

// The NAL units of a byte stream, without start codes and the zero bytes around them.
std::vector<Bytes> unitsOf(const Bytes& stream) {
  std::vector<Bytes> units;
  size_t i = 0;
  while (i < stream.size() && stream[i] == 0) ++i;
  while (i < stream.size()) {
    const size_t start = ++i;  // after the 0x01
    size_t end = start;
    uint32_t zeros = 0;
    for (; i < stream.size(); ++i) {
      if (stream[i] == 0) {
        ++zeros;
      } else if (stream[i] == 1 && zeros >= 2) {
        break;
      } else {
        zeros = 0;
        end = i + 1;
      }
    }
    units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

Bytes streamOf(const std::vector<Bytes>& units) {
  Bytes stream;
  for (const Bytes& u : units) {
    if (u.empty()) continue;
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), u.begin(), u.end());
  }
  return stream;
}

uint32_t typeOf(const Bytes& unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

// What the synthesizer's bit log says of a refinement unit.
struct RefinementUnit {
  uint32_t index = 0, size = 0, d = 0, frame = 0, q = 0, slice = 0, fragment = 0, fragments = 1, dataByte = 0;
  std::string mode;
};

std::string logField(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

std::vector<RefinementUnit> refinementUnitsOf(const std::string& logPath) {
  std::vector<RefinementUnit> units;
  const Bytes text = readFile(logPath);
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("unit ", 0) != 0) continue;
    RefinementUnit u;
    u.index = static_cast<uint32_t>(std::atoi(line.c_str() + 5));
    u.size = static_cast<uint32_t>(std::atoi(logField(line, "size").c_str()));
    u.d = static_cast<uint32_t>(std::atoi(logField(line, "d").c_str()));
    u.frame = static_cast<uint32_t>(std::atoi(logField(line, "frame").c_str()));
    u.q = static_cast<uint32_t>(std::atoi(logField(line, "q").c_str()));
    u.slice = static_cast<uint32_t>(std::atoi(logField(line, "slice").c_str()));
    const std::string fragment = logField(line, "fragment");
    u.fragment = static_cast<uint32_t>(std::atoi(fragment.c_str()));
    u.fragments = static_cast<uint32_t>(std::atoi(fragment.substr(fragment.find('/') + 1).c_str()));
    u.dataByte = static_cast<uint32_t>(std::atoi(logField(line, "data").c_str()));
    u.mode = logField(line, "mode");
    // A unit is listed again for each slice it closes; keep the first line.
    if (units.empty() || units.back().index != u.index) units.push_back(u);
  }
  return units;
}

// ---- the synthesizer and the decoder ----

struct RefinementCase {
  const char* name;
  const char* description;  // inline; null: testdata/synth/NAME.txt
  int width, height;        // of the top layer
};

void PrintTo(const RefinementCase& c, std::ostream* os) { *os << c.name; }

struct Synthesized {
  std::string description, stream, log;
  std::vector<RefinementUnit> units;
};

std::string descriptionPathOf(const RefinementCase& c) {
  if (c.description == nullptr) return testDataPath(std::string("synth/") + c.name + ".txt");
  const std::string path = tempPath(std::string("pr_e2e_") + c.name + ".txt");
  writeFile(path, Bytes(c.description, c.description + std::char_traits<char>::length(c.description)));
  return path;
}

// Runs stream_synth with the options before the file names; the stream goes to `stream`.
int runSynthesizer(const std::string& description, const std::string& options, const std::string& stream,
                   std::string* messages = nullptr) {
  const std::string out = tempPath("pr_e2e_synth.out");
  const int status = runCommand(binPath("stream_synth") + " -q " + options + " " + description + " " + stream +
                                " >" + out + " 2>&1");
  if (messages != nullptr) {
    const Bytes text = readFile(out);
    messages->assign(text.begin(), text.end());
  }
  return status;
}

Synthesized synthesize(const RefinementCase& c) {
  Synthesized s;
  s.description = descriptionPathOf(c);
  s.stream = tempPath(std::string("pr_e2e_") + c.name + ".264");
  s.log = tempPath(std::string("pr_e2e_") + c.name + ".log");
  std::string messages;
  EXPECT_EQ(runSynthesizer(s.description, "-L " + s.log, s.stream, &messages), 0) << messages;
  s.units = refinementUnitsOf(s.log);
  return s;
}

// The pictures the synthesizer expects with these options (-y FILE is added), empty when it
// refuses them (its message in `messages`).
Bytes expectedPictures(const Synthesized& s, const std::string& options, std::string* messages = nullptr) {
  const std::string yuv = tempPath("pr_e2e_expected.yuv");
  std::remove(yuv.c_str());
  if (runSynthesizer(s.description, "-y " + yuv + " " + options, tempPath("pr_e2e_again.264"), messages) != 0)
    return {};
  return readFile(yuv);
}

// Compares decoded pictures with the expected ones; a mismatch names the frame and the first
// sample that differs.
void expectSamePictures(const Bytes& decoded, const Bytes& expected, int width, int height, const std::string& what) {
  const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  ASSERT_GT(expected.size(), 0u) << what;
  ASSERT_EQ(decoded.size(), expected.size())
      << what << ": " << decoded.size() / frameBytes << " frames instead of " << expected.size() / frameBytes;
  for (size_t f = 0; f * frameBytes < expected.size(); ++f) {
    const size_t begin = f * frameBytes;
    const auto mismatch = std::mismatch(expected.begin() + static_cast<std::ptrdiff_t>(begin),
                                        expected.begin() + static_cast<std::ptrdiff_t>(begin + frameBytes),
                                        decoded.begin() + static_cast<std::ptrdiff_t>(begin));
    if (mismatch.first == expected.begin() + static_cast<std::ptrdiff_t>(begin + frameBytes)) continue;
    const size_t i = static_cast<size_t>(mismatch.first - expected.begin()) - begin;
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const std::string where = i < luma ? "luma x " + std::to_string(i % static_cast<size_t>(width)) + " y " +
                                             std::to_string(i / static_cast<size_t>(width))
                                       : "chroma sample " + std::to_string(i - luma);
    FAIL() << what << ": frame " << f << " differs first at " << where << " (" << int(*mismatch.second)
           << " instead of " << int(*mismatch.first) << ")";
  }
}

void expectDecodesTo(const std::string& stream, const Bytes& expected, int width, int height, const std::string& what) {
  ProgramRun run = decodeStream(stream, "pr_e2e_decoded.yuv");
  ASSERT_EQ(run.exitCode, 0) << what << ": " << run.err;
  expectSamePictures(run.yuv, expected, width, height, what);
}

// ---- the cases ----

const RefinementCase kCases[] = {
    // testdata/synth: over AVC (I_PCM / P_Skip) in cycle mode with four vector modes and
    // luma_chroma_sep_flag, in CABAC with the 8x8 transform, in fragment mode (CAVLC, CABAC),
    // cycle mode in fragments over two slices, key pictures with adaptive reference, motion
    // refinement (CAVLC, CABAC), scalable layers of intra and of inter macroblocks.
    {"pr_avc_cycle", nullptr, 48, 32},
    {"pr_avc_cabac", nullptr, 48, 32},
    {"pr_avc_fragment", nullptr, 48, 32},
    {"pr_avc_fragment_cabac", nullptr, 48, 32},
    {"pr_fragments", nullptr, 64, 48},
    {"pr_avc_key", nullptr, 48, 32},
    {"pr_avc_motion", nullptr, 48, 32},
    {"pr_avc_motion_cabac", nullptr, 48, 32},
    {"pr_scalable_intra", nullptr, 64, 64},
    {"pr_scalable_inter", nullptr, 96, 64},
    // Three refinement levels of a scalable layer (each level opens on the one before), over
    // intra enhancement macroblocks of every kind.
    {"scalable_three_levels",
     "stream frames=2\n"
     "layer d=0 width=32 height=32 data=pcm pattern=noise\n"
     "layer d=1 width=64 height=64 data=intra mb_types=base,i16,i4,pcm,base_res quality=4 pr_data=1 "
     "pr_vectors=g2,v2.14,g8 pr_vector=0,1,2\n",
     64, 64},
    // Cycle mode in CABAC over I_PCM neighbours (their refinement contexts), chroma from cycle 1.
    {"cabac_pcm_neighbours",
     "stream frames=2\n"
     "layer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=0,2,4 quality=3 pr_data=1 entropy=cabac "
     "pr_chroma_start=1 pr_density=25\n",
     48, 32},
    // CAVLC and CABAC fragments of a scalable spatial layer over an inter base, one level each.
    {"scalable_inter_cavlc",
     "stream frames=3\n"
     "layer d=0 width=32 height=32 data=inter pattern=noise quality=2 pr_data=1\n"
     "layer d=1 width=64 height=64 data=inter base_q=1 quality=2 pr_data=1 pr_mode=fragment pr_vectors=v8.8\n",
     64, 64},
    // A picture of 99 macroblocks: the luma block-flag counts of a slice pass 512 and are halved
    // inside a group of four flags (counted flag by flag), in the second level of a P picture.
    {"flag_counts_halved",
     "stream frames=2\n"
     "layer d=0 width=176 height=144 data=pcm pattern=noise pcm_mbs=1,4 quality=3 pr_data=1\n",
     176, 144},
    // Motion refinement with QP deltas and every refinement of both levels (CABAC, B pictures
    // left out: motion refinement is written in P pictures).
    {"motion_two_levels_cabac",
     "stream frames=3\n"
     "layer d=0 width=48 height=32 data=inter pattern=noise p_types=16x16,skip,8x16 quality=3 pr_data=1 "
     "pr_motion=1 pr_new_motion=80 pr_qp_deltas=3 entropy=cabac\n",
     48, 32},
    // Fragment mode with two slices per level and two levels (each level counts once, not once
    // per slice), CAVLC and CABAC.
    {"fragments_two_slices",
     "stream frames=1\n"
     "layer d=0 width=32 height=32 data=pcm pattern=noise slices=2 quality=3 pr_data=1 pr_mode=fragment "
     "pr_vectors=g16 pr_chroma=0\n",
     32, 32},
    {"fragments_two_slices_cabac",
     "stream frames=2\n"
     "layer d=0 width=64 height=48 data=pcm pattern=noise pcm_mbs=3,7 slices=2 quality=3 pr_data=1 entropy=cabac "
     "pr_mode=fragment pr_vectors=g4\n",
     64, 48},
    // Key pictures in CABAC with other weights; luma_chroma_sep_flag in fragment mode (CAVLC)
    // and in cycle mode (CABAC).
    {"key_cabac",
     "stream frames=5 gop=2\n"
     "layer d=0 width=48 height=32 data=pcm pattern=noise pcm_mbs=1,4 quality=3 pr_data=1 entropy=cabac "
     "use_base_prediction=1 pr_weights=12:4\n"
     "picture n=1,3 key=0\n",
     48, 32},
    {"separate_fragment",
     "stream frames=2\n"
     "layer d=0 width=48 height=32 data=pcm pattern=noise quality=3 pr_data=1 pr_mode=fragment pr_vectors=g8 "
     "pr_sep=1,0\n",
     48, 32},
    {"separate_cabac",
     "stream frames=2\n"
     "layer d=0 width=48 height=32 data=pcm pattern=noise quality=3 pr_data=1 entropy=cabac pr_vectors=g16,v4.12 "
     "pr_vector=0,1 pr_sep=1,1\n",
     48, 32},
    // Both layers refined in CABAC, the upper one over its base's second level with residual
    // prediction; and an upper layer of three levels in two slices over an unrefined base level.
    {"scalable_both_cabac",
     "stream frames=3\n"
     "layer d=0 width=32 height=32 data=inter pattern=noise quality=3 pr_data=1 entropy=cabac\n"
     "layer d=1 width=64 height=64 data=inter base_q=2 quality=3 pr_data=1 entropy=cabac "
     "residual_prediction=adaptive res_pred=mixed\n",
     64, 64},
    {"scalable_slices_vectors",
     "stream frames=3\n"
     "layer d=0 width=32 height=32 data=inter pattern=noise quality=2 pr_data=1\n"
     "layer d=1 width=64 height=64 data=inter base_q=0 quality=4 pr_data=1 pr_vectors=g4,g8 pr_vector=0,1,0 "
     "slices=2\n",
     64, 64},
};

class RefinementEndToEnd : public testing::TestWithParam<RefinementCase> {};

TEST_P(RefinementEndToEnd, DecodesToTheSynthesizersPictures) {
  const RefinementCase& c = GetParam();
  const Synthesized s = synthesize(c);
  ASSERT_FALSE(s.units.empty()) << "no refinement unit with real data";
  expectDecodesTo(s.stream, expectedPictures(s, ""), c.width, c.height, c.name);
}

INSTANTIATE_TEST_SUITE_P(Synthesized, RefinementEndToEnd, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RefinementCase>& info) { return std::string(info.param.name); });

// ---- LayerSieve round trips ----

// The cut lines (-C) of LayerSieve's output: every unit of the input is found again whole, cut
// (a prefix whose last byte may have been rewritten, the fragment's last flag possibly set) or
// dropped.
std::string cutLinesOf(const std::vector<Bytes>& input, const std::vector<Bytes>& output,
                       const std::vector<RefinementUnit>& units, int* cutCount) {
  auto same = [](const Bytes& in, const Bytes& out) {
    if (out.empty() || out.size() > in.size()) return false;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      uint8_t a = in[i], b = out[i];
      if (i == 3 && (typeOf(in) == 20 || typeOf(in) == 21)) a &= ~0x08, b &= ~0x08;  // fgs_last_frag_flag
      if (a != b) return false;
    }
    return true;
  };
  std::map<uint32_t, std::string> kept;
  size_t o = 0;
  for (uint32_t i = 0; i < input.size(); ++i) {
    if (o < output.size() && same(input[i], output[o])) {
      kept[i] = std::to_string(output[o].size()) + " " + std::to_string(output[o].back());
      const bool sliceUnit = typeOf(input[i]) == 20 || typeOf(input[i]) == 21;
      if (sliceUnit && input[i].size() > 3 && (output[o][3] & 0x08) != 0 && (input[i][3] & 0x08) == 0)
        kept[i] += " last";  // the cut made the fragment the last of its slice
      if (output[o].size() < input[i].size() && cutCount != nullptr) ++*cutCount;
      ++o;
    } else if (o < output.size() && typeOf(input[i]) == 6 && typeOf(output[o]) == 6) {
      ++o;  // a rewritten SEI unit
    } else {
      kept[i] = "0";
    }
  }
  EXPECT_EQ(o, output.size()) << "output units not found in the input";
  // The decoder leaves out the fragments that follow a missing one of their slice.
  std::string lines;
  const RefinementUnit* missing = nullptr;
  for (const RefinementUnit& u : units) {
    const bool sameSlice = missing != nullptr && u.fragment > 0 && u.d == missing->d && u.frame == missing->frame &&
                           u.q == missing->q && u.slice == missing->slice;
    if (sameSlice) kept[u.index] = "0";
    if (kept[u.index] == "0" && !sameSlice) missing = &u;
    lines += std::to_string(u.index) + " " + kept[u.index] + "\n";
  }
  return lines;
}

struct SieveCase {
  const char* name;  // a case of kCases
  const char* options;
};

void PrintTo(const SieveCase& c, std::ostream* os) { *os << c.name << " " << c.options; }

const RefinementCase& caseNamed(const std::string& name) {
  for (const RefinementCase& c : kCases)
    if (name == c.name) return c;
  ADD_FAILURE() << "no case " << name;
  return kCases[0];
}

const SieveCase kSieveCases[] = {
    {"pr_avc_cycle", "-f 1"},           {"pr_avc_cycle", "-f 1.5"},
    {"pr_avc_cycle", "-f 2.3"},         {"pr_avc_cycle", "-b 350"},
    {"pr_avc_cycle", "-b 450"},         {"pr_avc_cycle", "-e 48x32@30:380"},
    {"pr_avc_cycle", "-ql -b 450"},     {"pr_avc_cycle", "-r 400"},
    {"pr_avc_cabac", "-f 0.7"},         {"pr_avc_cabac", "-f 2.3"},
    {"pr_avc_cabac", "-b 450"},         {"pr_avc_cabac", "-qlord -b 450"},
    {"pr_avc_fragment", "-f 1.5"},      {"pr_avc_fragment", "-f 0.7"},
    {"pr_avc_fragment", "-b 350"},      {"pr_avc_fragment", "-e 48x32@30:380"},
    {"pr_avc_key", "-f 1.5"},           {"pr_avc_key", "-f 0.7"},
    {"pr_avc_key", "-b 350"},           {"pr_avc_motion", "-f 0.7"},
    {"pr_avc_motion", "-f 1.5"},        {"pr_avc_motion_cabac", "-f 0.7"},
    {"pr_avc_motion_cabac", "-f 1.5"},  {"pr_scalable_intra", "-f 1.5"},
    {"pr_scalable_intra", "-f 0.7"},    {"pr_scalable_inter", "-f 1.5"},
    {"scalable_three_levels", "-f 2.5"}, {"cabac_pcm_neighbours", "-f 1.5"},
    {"fragments_two_slices", "-f 1.5"},  {"key_cabac", "-f 1.5"},
    {"pr_fragments", "-f 1.5"},          {"pr_fragments", "-f 0.7"},
    {"pr_avc_fragment_cabac", "-f 1.5"}, {"pr_avc_fragment_cabac", "-f 0.7"},
    {"pr_scalable_inter", "-f 0.7"},
    // The operation point's priorities drop a middle fragment and keep later ones.
    {"pr_avc_fragment", "-e 48x32@30:300 -sip"}, {"pr_avc_cabac", "-e 48x32@30:380 -sip"},
    {"pr_avc_key", "-e 48x32@30:380 -ql"},
};

class RefinementSieveRoundTrip : public testing::TestWithParam<SieveCase> {};

TEST_P(RefinementSieveRoundTrip, ExtractionDecodesToThePicturesOfTheKeptBytes) {
  const SieveCase& sc = GetParam();
  const RefinementCase& c = caseNamed(sc.name);
  const Synthesized s = synthesize(c);
  const std::string out = tempPath("pr_e2e_sieved.264");
  ASSERT_EQ(runCommand(binPath("LayerSieve") + " " + s.stream + " " + out + " " + sc.options + " >/dev/null"), 0);
  int cuts = 0;
  const std::string lines = cutLinesOf(unitsOf(readFile(s.stream)), unitsOf(readFile(out)), s.units, &cuts);
  const std::string cutFile = tempPath("pr_e2e_sieve_cuts.txt");
  writeFile(cutFile, Bytes(lines.begin(), lines.end()));
  std::string messages;
  const Bytes expected = expectedPictures(s, "-C " + cutFile, &messages);
  ASSERT_FALSE(expected.empty()) << messages;
  expectDecodesTo(out, expected, c.width, c.height, std::string(sc.name) + " " + sc.options);
}

INSTANTIATE_TEST_SUITE_P(LayerSieve, RefinementSieveRoundTrip, testing::ValuesIn(kSieveCases));

// Every quality level of the top layer alone: LayerSieve -f Q against the synthesizer's
// pictures of that level (-Y D.Q).
TEST(RefinementQualityLevels, EachLevelDecodesToItsPictures) {
  for (const char* name : {"pr_avc_cycle", "pr_avc_fragment_cabac", "scalable_three_levels"}) {
    const RefinementCase& c = caseNamed(name);
    const Synthesized s = synthesize(c);
    uint32_t top = 0, d = 0;
    for (const RefinementUnit& u : s.units) d = std::max(d, u.d);
    for (const RefinementUnit& u : s.units)
      if (u.d == d) top = std::max(top, u.q);
    for (uint32_t q = 0; q <= top; ++q) {
      const std::string what = std::string(name) + " quality " + std::to_string(q);
      const std::string out = tempPath("pr_e2e_level.264");
      ASSERT_EQ(runCommand(binPath("LayerSieve") + " " + s.stream + " " + out + " -f " + std::to_string(q) +
                           " >/dev/null"),
                0)
          << what;
      const std::string yuv = tempPath("pr_e2e_level.yuv");
      ASSERT_EQ(runSynthesizer(s.description, "-Y " + std::to_string(d) + "." + std::to_string(q) + ":" + yuv,
                               tempPath("pr_e2e_again.264")),
                0)
          << what;
      expectDecodesTo(out, readFile(yuv), c.width, c.height, what);
    }
  }
}

// ---- units cut by hand ----

// One refinement unit cut at many byte positions (its last byte as it was), the units of higher
// quality levels of its picture dropped, and the stream decoded against the synthesizer's
// model of the bits that are left.
TEST(RefinementCuts, AUnitCutAnywhereDecodesTheSymbolsBeforeTheCut) {
  for (const char* name : {"pr_avc_cycle", "pr_avc_cabac", "pr_avc_fragment", "pr_avc_fragment_cabac", "pr_avc_motion_cabac",
                           "pr_scalable_intra"}) {
    const RefinementCase& c = caseNamed(name);
    const Synthesized s = synthesize(c);
    const std::vector<Bytes> units = unitsOf(readFile(s.stream));
    // The first refinement unit of the second picture of the top layer, or of the first picture.
    uint32_t d = 0;
    for (const RefinementUnit& u : s.units) d = std::max(d, u.d);
    const RefinementUnit* target = nullptr;
    for (const RefinementUnit& u : s.units)
      if (u.d == d && u.q == 1 && (target == nullptr || (target->frame == 0 && u.frame == 1))) target = &u;
    ASSERT_NE(target, nullptr) << name;
    ASSERT_LT(target->index, units.size());
    const uint32_t size = static_cast<uint32_t>(units[target->index].size());
    const uint32_t step = std::max<uint32_t>(1, (size - target->dataByte) / 23);
    int compared = 0;
    for (uint32_t kept = target->dataByte + 1; kept < size; kept += step) {
      const std::string what = std::string(name) + ": unit " + std::to_string(target->index) + " cut to " +
                               std::to_string(kept) + " of " + std::to_string(size) + " bytes";
      std::string lines = std::to_string(target->index) + " " + std::to_string(kept) + "\n";
      std::vector<Bytes> cut = units;
      cut[target->index].resize(kept);
      for (const RefinementUnit& u : s.units) {
        // Levels above the cut one of the picture, and (cycle mode) the fragments after it.
        const bool above = u.d == target->d && u.frame == target->frame && u.q > target->q;
        const bool laterFragment = u.index > target->index && u.d == target->d && u.frame == target->frame &&
                                   u.q == target->q && u.fragment > 0 && target->mode == "cycle" &&
                                   u.index - target->index < u.fragments;
        if (!above && !laterFragment) continue;
        lines += std::to_string(u.index) + " 0\n";
        cut[u.index].clear();
      }
      const std::string cutFile = tempPath("pr_e2e_cuts.txt");
      writeFile(cutFile, Bytes(lines.begin(), lines.end()));
      std::string messages;
      const Bytes expected = expectedPictures(s, "-C " + cutFile, &messages);
      if (expected.empty() && messages.find("inside its slice header") != std::string::npos) continue;
      ASSERT_FALSE(expected.empty()) << what << ": " << messages;
      const std::string stream = tempPath("pr_e2e_cut.264");
      writeFile(stream, streamOf(cut));
      expectDecodesTo(stream, expected, c.width, c.height, what);
      if (HasFatalFailure()) return;
      ++compared;
    }
    EXPECT_GE(compared, 15) << name;
  }
}

// ---- damaged refinement units ----

// Refinement units with bytes overwritten (not only cut): the decoder either decodes them or
// ends with its one message and exit code -5; frames decoded before are written.
TEST(RefinementDamage, DamagedUnitsEndDecodingCleanly) {
  for (const char* name : {"pr_avc_cycle", "pr_avc_cabac", "pr_avc_fragment_cabac", "pr_avc_motion", "pr_scalable_inter"}) {
    const RefinementCase& c = caseNamed(name);
    const Synthesized s = synthesize(c);
    const std::vector<Bytes> units = unitsOf(readFile(s.stream));
    const size_t frameBytes = static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 3 / 2;
    uint32_t seed = 12345;
    auto next = [&]() {
      seed = seed * 1103515245u + 12345u;
      return seed >> 8;
    };
    for (int round = 0; round < 12; ++round) {
      std::vector<Bytes> damaged = units;
      const RefinementUnit& u = s.units[next() % s.units.size()];
      Bytes& unit = damaged[u.index];
      for (int k = 0; k < 1 + round % 4; ++k) {
        const size_t at = u.dataByte + next() % (unit.size() - u.dataByte);
        unit[at] = static_cast<uint8_t>(next());
      }
      const std::string stream = tempPath("pr_e2e_damaged.264");
      writeFile(stream, streamOf(damaged));
      ProgramRun run = decodeStream(stream, "pr_e2e_damaged.yuv");
      const std::string what = std::string(name) + " round " + std::to_string(round) + " unit " + std::to_string(u.index);
      EXPECT_TRUE(run.exitCode == 0 || run.exitCode == -5) << what << ": exit " << run.exitCode;
      EXPECT_EQ(run.yuv.size() % frameBytes, 0u) << what;
      if (run.exitCode == 0) continue;
      // Besides the line that names the output format, one line says why decoding ended.
      std::istringstream lines(run.err);
      int messages = 0;
      for (std::string line; std::getline(lines, line);) messages += line.rfind("frame size", 0) == 0 ? 0 : 1;
      EXPECT_EQ(messages, 1) << what << ": " << run.err;
    }
  }
}

}  // namespace
}  // namespace h264test
