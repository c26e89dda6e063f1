// End-to-end runs of the extractor on streams of the project's synthesizer (build/bin/stream_synth).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "sieve_fixture.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace {

using namespace sievetest;
using LevelSet = std::set<std::tuple<uint32_t, uint32_t, uint32_t>>;

// A QCIF base layer and a CIF layer with two refinement levels in two fragments each, a quality
// level SEI before each enhancement picture, priorities, mixed start codes and trailing zeros.
const char* const TwoLayers =
    "stream frames=12 gop=4 fps=30 start_code=mixed trailing_zeros=1\n"
    "layer d=0 width=176 height=144 bytes=600,400,250\n"
    "layer d=1 width=352 height=288 quality=3 fragments=2 bytes=2400,1600,1000 q_bytes=900,500 priority=0,20,10 "
    "ql_sei=1\n";

// Three spatial layers, the middle one with a discardable refinement, sub-sequence SEI messages.
const char* const ThreeLayers =
    "stream frames=8 gop=2 fps=30\n"
    "layer d=0 width=176 height=144 bytes=500,300 sub_seq_sei=1\n"
    "layer d=1 width=352 height=288 quality=2 bytes=1500,900 q_bytes=600 discardable=0,1\n"
    "layer d=2 width=704 height=576 quality=2 bytes=4000,2500 q_bytes=1500\n";

// Turns text descriptions into streams with the stream_synth program and runs the extractor on
// them. A skip in SetUp keeps the test body from running, so the tests may rely on the program
// being there.
class SieveEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!h264test::fileExists(h264test::binPath("stream_synth"))) GTEST_SKIP() << "stream_synth is not built";
  }
  // Writes the description beside the stream and returns the stream's path even if the synthesizer
  // failed. The failure is recorded with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  std::string synthesize(const std::string& description, const std::string& name, const std::string& extra = "") {
    std::string text = h264test::tempPath(name + ".txt");
    // The temporary file object is destroyed at the end of this statement, which flushes and
    // closes the file before the synthesizer reads it.
    std::ofstream(text) << description;
    std::string stream = h264test::tempPath(name + ".264");
    int status = h264test::runCommand(h264test::binPath("stream_synth") + " -q " + extra + " " + text + " " + stream);
    EXPECT_EQ(status, 0) << description;
    return stream;
  }
  std::string output = h264test::tempPath("e2e_out.264");
  std::string trace = h264test::tempPath("e2e_trace.txt");
};

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

void writeLines(const std::string& path, const std::vector<std::string>& rows) {
  std::ofstream out(path);
  for (const std::string& row : rows) out << row << "\n";
}

// (D, T, Q) of the slices of a stream; an AVC slice has the temporal level of its prefix unit.
LevelSet sliceLevels(const std::vector<Bytes>& units) {
  LevelSet levels;
  // Carried from a prefix unit to the AVC slices after it, since their one-byte header has no
  // temporal level. It stays 0 until the first prefix unit.
  uint32_t prefixT = 0;
  for (const Bytes& unit : units) {
    uint32_t type = unit[0] & 0x1F;
    if (type == 14) prefixT = unit[2] >> 5;
    if (type == 1 || type == 5) levels.insert({0, prefixT, 0});
    if (type == 20 || type == 21) {
      // The third header byte holds T in its top three bits, then D in three and Q in two: 0x25 is
      // T 1, D 1, Q 1.
      uint32_t D = (unit[2] >> 2) & 7, T = unit[2] >> 5, Q = unit[2] & 3;
      if (D != 0 || Q != 0) levels.insert({D, T, Q});
    }
  }
  return levels;
}

// Collects the levels that the scalability message lists. A unit that cannot be read or holds no
// such message gives an empty set, which then fails the comparison with the slices.
LevelSet seiLevels(const Bytes& unit) {
  LevelSet levels;
  h264::SeiMessageList list;
  if (h264::readSeiNalUnit(unit.data(), unit.size(), list) != h264::Ok) return levels;
  for (const auto& message : list) {
    if (const auto* sei = h264::seiCast<h264::ScalableSEI>(message.get())) {
      for (uint32_t i = 0; i <= sei->num_layers_minus1; ++i) {
        levels.insert({sei->dependency_id[i], sei->temporal_level[i], sei->quality_level[i]});
      }
    }
  }
  return levels;
}

TEST_F(SieveEndToEnd, TraceRoundTripAndEditedTraces) {
  for (const char* description : {TwoLayers, ThreeLayers}) {
    std::string input = synthesize(description, "e2e_trace_in");
    Bytes bytes = h264test::readFile(input);
    ASSERT_EQ(runSieve({"-pt", trace, input}).exitCode, 0);
    // Replaying an unedited trace must reproduce the input byte for byte, including its mixed
    // start codes and trailing zeros.
    SieveRun same = runSieve({input, output, "-et", trace});
    ASSERT_EQ(same.exitCode, 0) << same.err;
    EXPECT_EQ(h264test::readFile(output), bytes) << description;

    // Rows of dependency layer 1 removed, refinement rows shortened by 7 bytes.
    std::vector<std::string> rows = lines(trace);
    // The first two lines of the trace are its heading and are copied unchanged; packet rows start
    // at index 2.
    std::vector<std::string> edited(rows.begin(), rows.begin() + 2);
    Bytes expected;
    for (size_t i = 2; i < rows.size(); ++i) {
      unsigned start = 0;
      int length = 0, D = 0, T = 0, Q = 0;
      ASSERT_EQ(std::sscanf(rows[i].c_str(), "%x %d %d %d %d", &start, &length, &D, &T, &Q), 5);
      // The first packet row is kept whatever its level; later rows of layer 1 are dropped
      // together with their bytes.
      if (D == 1 && i > 2) continue;
      // Layer 1 rows are already gone here, so in ThreeLayers it is the refinements of layer 2
      // that get shortened. The length limit leaves short packets whole.
      if (Q > 0 && length > 40) {
        char row[128];
        std::snprintf(row, sizeof(row), "0x%08x%8d%5d%5d%5d", start, length - 7, D, T, Q);
        edited.push_back(row);
        // The start column is an offset into the input file, so the expected output is put
        // together from slices of the original bytes. A shortened row keeps the first length - 7
        // of them.
        expected.insert(expected.end(), bytes.begin() + start, bytes.begin() + start + length - 7);
        // The extractor sets the lowest bit of the last byte of a shortened packet, so the packet
        // does not end in a zero byte.
        expected.back() |= 1;
      } else {
        edited.push_back(rows[i]);
        expected.insert(expected.end(), bytes.begin() + start, bytes.begin() + start + length);
      }
    }
    // Replaces the trace on disk with the edited rows; the next description writes a new one with
    // -pt.
    writeLines(trace, edited);
    SieveRun cut = runSieve({input, output, "-et", trace});
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    EXPECT_EQ(h264test::readFile(output), expected) << description;
  }
}

TEST_F(SieveEndToEnd, BaseLayerOfAnX264StreamDecodesToItsPictures) {
  std::string x264 = std::string(H264_TESTDATA_DIR) + "/avc/baseline_176x144.264";
  if (!h264test::fileExists(x264)) GTEST_SKIP() << "no test stream " << x264;
  if (!h264test::haveCommand("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // The base layer is taken from the existing AVC file given with -b, while the scalable layer
  // above it is synthetic filler. Only the base layer can therefore be checked by decoding.
  std::string input = synthesize(
      "stream fps=25\nlayer d=0 kind=avc\nlayer d=1 width=352 height=288 quality=2 bytes=1500 q_bytes=700\n", "e2e_avc",
      "-b " + x264);
  SieveRun run = runSieve({input, output, "-l", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Hashes the decoded pictures rather than the file, so the extracted stream may differ from the
  // original in units that do not change the pictures.
  auto md5Of = [](const std::string& stream) {
    std::string sum = h264test::tempPath("e2e_md5.txt");
    h264test::runCommand("ffmpeg -v error -i " + stream + " -f rawvideo -pix_fmt yuv420p - | md5sum >" + sum);
    Bytes text = h264test::readFile(sum);
    return std::string(text.begin(), text.end());
  };
  std::string original = md5Of(x264);
  // md5sum prints 32 hex digits, two spaces, a dash and a newline when it reads standard input.
  // Any other length means that no hash was produced, and two empty texts would compare equal
  // below.
  EXPECT_EQ(original.size(), 36u);
  EXPECT_EQ(md5Of(output), original);
}

TEST_F(SieveEndToEnd, ExtractedStreamsDescribeWhatTheyHold) {
  struct Case {
    const char* description;
    std::vector<std::string> options;
    bool exact;  // the message lists exactly the levels of the slices kept
  };
  // Options that select whole levels must give an exact match. The -e points are held to less: the
  // message may list a level with no slice in the output, but each level that has slices must be
  // listed.
  const std::vector<Case> cases = {
      {TwoLayers, {"-l", "0"}, true},       {TwoLayers, {"-t", "1"}, true},
      {TwoLayers, {"-f", "1.5"}, true},     {TwoLayers, {"-sl", "4"}, true},
      {TwoLayers, {"-b", "400"}, true},     {TwoLayers, {"-l", "1", "-f", "1", "-keepf"}, true},
      {TwoLayers, {"-e", "352x288@15:300"}, false}, {TwoLayers, {"-e", "352x288@30:500", "-ql"}, false},
      {TwoLayers, {"-e", "352x288@30:500", "-qlord"}, false}, {TwoLayers, {"-e", "176x144@30:60"}, false},
      {ThreeLayers, {"-l", "1"}, true},     {ThreeLayers, {"-l", "2", "-f", "0", "-keepf"}, true},
      {ThreeLayers, {"-l", "2", "-f", "0.5", "-keepf"}, true}, {ThreeLayers, {"-l", "2", "-f", "0"}, true},     {ThreeLayers, {"-e", "704x576@30:1200"}, false},
      {ThreeLayers, {"-e", "704x576@30:1200", "-ds", "1"}, false},
      {ThreeLayers, {"-e", "704x576@30:1200", "-sip"}, false},
  };
  for (const Case& c : cases) {
    std::string input = synthesize(c.description, "e2e_modes_in");
    std::vector<std::string> words = {input, output};
    words.insert(words.end(), c.options.begin(), c.options.end());
    // Names the case in failure messages by its first two options, so every case needs at least
    // two.
    std::string what = words[2] + " " + words[3];
    SieveRun run = runSieve(words);
    ASSERT_EQ(run.exitCode, 0) << what << "\n" << run.err;
    // Feeds the output back in as an input: an extracted stream must itself be one that the
    // extractor can analyse.
    SieveRun again = runSieve({output});
    EXPECT_EQ(again.exitCode, 0) << what << "\n" << again.err;
    EXPECT_NE(again.out.find("Contained Layers:"), std::string::npos) << what;

    std::vector<Bytes> units = splitUnits(h264test::readFile(output));
    ASSERT_FALSE(units.empty()) << what;
    // The scalability message is expected in the very first unit of the output; it is not searched
    // for further on.
    LevelSet described = seiLevels(units[0]);
    LevelSet held = sliceLevels(units);
    if (c.exact) {
      EXPECT_EQ(described, held) << what;
    } else {
      for (const auto& level : held) EXPECT_TRUE(described.count(level)) << what;
    }
  }
}

}  // namespace
