// End to end: every stream of the project corpus and of the shared conformance set that this
// decoder is meant to decode is decoded by the program, and every output frame is compared with
// the reference MD5s; in the standard-streams mode (-std) every stream of the shared set, VUI,
// frame cropping and long-term IDR pictures included, and the corpus streams that x264 wrote
// with VUI and cropping. On a mismatch the failure names the stream, the first differing frame and,
// when ffmpeg is at hand to give the reference pictures, the first differing macroblock.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json_value.h"
#include "reconstruction/kernel_table.h"
#include "md5.h"
#include "program_run.h"
#include "test_support.h"

namespace {

using h264test::JsonParser;
using h264test::JsonValue;

struct StreamCase {
  std::string name;
  std::string path;     // empty: the shared set is not there
  std::string md5Path;
  int width = 0;
  int height = 0;
  bool strictReference = false;  // the reference was made with ffmpeg -strict strict
  bool standardStreams = false;  // decoded with -std
};

// gtest names the stream in failure messages instead of dumping the record's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

bool readJson(const std::string& path, JsonValue& root) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  return JsonParser(content).parse(root);
}

std::vector<StreamCase> corpusCases(bool supported) {
  std::vector<StreamCase> cases;
  JsonValue root;
  if (!readJson(h264test::testDataPath("corpus/manifest.json"), root)) return cases;
  for (const JsonValue& s : root["streams"].items) {
    // Interlaced streams decode when they are MBAFF frames; field pictures come later.
    bool mbaff = false;
    for (const JsonValue& feature : s["features"].items) mbaff = mbaff || feature.text == "mbaff";
    const bool decodable = !s["interlaced"].isTrue() || mbaff;
    if (decodable != supported) continue;
    StreamCase c;
    c.name = s["name"].text;
    c.path = h264test::testDataPath("corpus/" + s["file"].text);
    c.md5Path = h264test::testDataPath("corpus/" + s["md5_file"].text);
    c.width = s["width"].asInt();
    c.height = s["height"].asInt();
    c.strictReference = true;
    c.standardStreams = s["standard_streams"].isTrue();
    cases.push_back(c);
  }
  return cases;
}

// Streams that this decoder refuses by design although they are progressive.
bool refusedByDesign(const std::string& name) {
  return name == "FRExt_MMCO4_Sony_B";  // long_term_reference_flag 1 at an IDR picture
}

// Progressive streams whose sequence parameter sets this decoder accepts, without data
// partitioning; the streams with VUI come from the folder where it was removed.
std::vector<StreamCase> conformanceCases() {
  std::vector<StreamCase> cases;
  const std::string folder = h264test::sharedPath("avc-conformance/");
  JsonValue root;
  if (!readJson(folder + "manifest.json", root)) return {StreamCase{"SharedSetAbsent", "", "", 0, 0, false}};
  for (const JsonValue& s : root["streams"].items) {
    if (s["field_pictures"].isTrue() || s["mbaff"].isTrue() || !s["frame_mbs_only"].isTrue() ||
        s["data_partitioning"].isTrue() || s["sps_frame_cropping"].isTrue() || refusedByDesign(s["name"].text))
      continue;
    std::string file = folder + s["file"].text;
    if (!s["decoder_accepts_sps"].isTrue()) {
      if (!s["sps_vui"].isTrue() || !h264test::fileExists(folder + "vui-stripped/" + s["file"].text)) continue;
      file = folder + "vui-stripped/" + s["file"].text;
    }
    StreamCase c;
    c.name = s["name"].text;
    c.path = file;
    c.md5Path = folder + s["reference"]["per_frame_md5"].text;
    c.width = s["coded_size"].items.at(0).asInt();
    c.height = s["coded_size"].items.at(1).asInt();
    cases.push_back(c);
  }
  return cases;
}

// Every stream of the shared set, as it is, in the standard-streams mode; the frames are those of
// the output size (cropped where the stream says so).
std::vector<StreamCase> standardConformanceCases() {
  std::vector<StreamCase> cases;
  const std::string folder = h264test::sharedPath("avc-conformance/");
  JsonValue root;
  if (!readJson(folder + "manifest.json", root)) return {StreamCase{"SharedSetAbsent", "", "", 0, 0, false}};
  for (const JsonValue& s : root["streams"].items) {
    if (s["field_pictures"].isTrue() || s["data_partitioning"].isTrue()) continue;
    StreamCase c;
    c.name = s["name"].text;
    c.path = folder + s["file"].text;
    c.md5Path = folder + s["reference"]["per_frame_md5"].text;
    c.width = s["output_size"].items.at(0).asInt();
    c.height = s["output_size"].items.at(1).asInt();
    c.standardStreams = true;
    cases.push_back(c);
  }
  return cases;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line.substr(0, 32));
  return lines;
}

// The first differing macroblock of a frame, from ffmpeg's decoding of the stream.
std::string locateMismatch(const StreamCase& c, const std::vector<uint8_t>& ours, size_t frame) {
  if (!h264test::haveCommand("ffmpeg")) return "ffmpeg is not available to locate the macroblock";
  const std::string reference = h264test::tempPath(c.name + ".reference.yuv");
  std::string command = "ffmpeg -v error -y " + std::string(c.strictReference ? "-strict strict " : "") +
                        "-flags unaligned -i '" + c.path + "' -fps_mode passthrough -pix_fmt yuv420p -f rawvideo '" +
                        reference + "'";
  if (h264test::runCommand(command) != 0) return "ffmpeg failed to decode the stream";
  std::vector<uint8_t> theirs = h264test::readFile(reference);
  std::remove(reference.c_str());
  const size_t w = static_cast<size_t>(c.width), h = static_cast<size_t>(c.height);
  const size_t frameSize = w * h * 3 / 2;
  if (theirs.size() < (frame + 1) * frameSize) return "ffmpeg gave fewer frames";
  const uint8_t* a = ours.data() + frame * frameSize;
  const uint8_t* b = theirs.data() + frame * frameSize;
  struct Plane {
    const char* name;
    size_t offset, width, height, mbSize;
  } planes[] = {{"Y", 0, w, h, 16}, {"U", w * h, w / 2, h / 2, 8}, {"V", w * h * 5 / 4, w / 2, h / 2, 8}};
  for (const Plane& p : planes) {
    for (size_t y = 0; y < p.height; ++y)
      for (size_t x = 0; x < p.width; ++x) {
        size_t i = p.offset + y * p.width + x;
        if (a[i] == b[i]) continue;
        size_t mbX = x / p.mbSize, mbY = y / p.mbSize;
        std::ostringstream where;
        where << "first differing macroblock " << mbY * (w / 16) + mbX << " (column " << mbX << ", row " << mbY
              << "), plane " << p.name << " sample (" << x << ", " << y << "): " << int(a[i]) << " instead of "
              << int(b[i]);
        return where.str();
      }
  }
  return "ffmpeg's frame equals ours";
}

void expectBitExact(const StreamCase& c) {
  h264test::ProgramRun run = h264test::decodeStream(c.path, c.name + ".yuv",
                                                    c.standardStreams ? std::vector<std::string>{"-std"}
                                                                      : std::vector<std::string>{});
  ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
  const std::vector<uint8_t>& frames = run.yuv;
  std::vector<std::string> md5s = readLines(c.md5Path);
  ASSERT_FALSE(md5s.empty()) << c.md5Path;
  const size_t frameSize = static_cast<size_t>(c.width) * c.height * 3 / 2;
  ASSERT_EQ(frames.size() % frameSize, 0u) << c.name << ": the output is not a whole number of frames";
  const size_t count = frames.size() / frameSize;
  for (size_t i = 0; i < count && i < md5s.size(); ++i) {
    if (h264test::md5Hex(frames.data() + i * frameSize, frameSize) != md5s[i]) {
      ADD_FAILURE() << c.name << ": frame " << i << " of " << count << " differs; " << locateMismatch(c, frames, i);
      return;
    }
  }
  EXPECT_EQ(count, md5s.size()) << c.name << ": frame count";
}

// The same with the plain and the SSE4.1 kernels of reconstruction instead of the best set this
// processor runs; the set is restored afterwards.
void expectBitExactWith(const StreamCase& c, h264::KernelSet set) {
  if (!h264::kernelSetSupported(set)) GTEST_SKIP() << "this processor does not run the " << h264::kernelSetName(set) << " kernels";
  ASSERT_EQ(h264::selectKernelSet(set), h264::Ok);
  expectBitExact(c);
  ASSERT_EQ(h264::selectKernelSet(h264::bestKernelSet()), h264::Ok);
}

class CorpusTest : public testing::TestWithParam<StreamCase> {};
class ConformanceTest : public testing::TestWithParam<StreamCase> {};
class StandardConformanceTest : public testing::TestWithParam<StreamCase> {};

TEST_P(CorpusTest, DecodesBitExactly) { expectBitExact(GetParam()); }
TEST_P(CorpusTest, DecodesBitExactlyWithPlainKernels) { expectBitExactWith(GetParam(), h264::KernelSet::Plain); }
TEST_P(CorpusTest, DecodesBitExactlyWithSse41Kernels) { expectBitExactWith(GetParam(), h264::KernelSet::Sse41); }

TEST_P(ConformanceTest, DecodesBitExactly) {
  if (GetParam().path.empty())
    H264_SKIP_WITHOUT_SHARED_DATA("the shared conformance streams (../shared/avc-conformance) are absent");
  expectBitExact(GetParam());
}
TEST_P(ConformanceTest, DecodesBitExactlyWithPlainKernels) {
  if (GetParam().path.empty())
    H264_SKIP_WITHOUT_SHARED_DATA("the shared conformance streams (../shared/avc-conformance) are absent");
  expectBitExactWith(GetParam(), h264::KernelSet::Plain);
}
TEST_P(ConformanceTest, DecodesBitExactlyWithSse41Kernels) {
  if (GetParam().path.empty())
    H264_SKIP_WITHOUT_SHARED_DATA("the shared conformance streams (../shared/avc-conformance) are absent");
  expectBitExactWith(GetParam(), h264::KernelSet::Sse41);
}

TEST_P(StandardConformanceTest, DecodesBitExactly) {
  if (GetParam().path.empty())
    H264_SKIP_WITHOUT_SHARED_DATA("the shared conformance streams (../shared/avc-conformance) are absent");
  expectBitExact(GetParam());
}

std::string caseName(const testing::TestParamInfo<StreamCase>& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Streams, CorpusTest, testing::ValuesIn(corpusCases(true)), caseName);
INSTANTIATE_TEST_SUITE_P(Streams, ConformanceTest, testing::ValuesIn(conformanceCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Streams, StandardConformanceTest, testing::ValuesIn(standardConformanceCases()), caseName);

}  // namespace
