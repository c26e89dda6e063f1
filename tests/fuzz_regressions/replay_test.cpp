#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Every input the fuzzers found a fault with is kept in tests/fuzz_regressions/TARGET/ and
// replayed through the same harness; the sanitizer build catches what the fault was.
struct Fixture {
  std::string target;
  std::string path;
};

// The name gtest prints for a fixture, which the test discovery makes part of the test's name:
// the target and the file name, never the bytes of the record (their pointers change from build
// to build) nor the checkout's path.
void PrintTo(const Fixture& fixture, std::ostream* os) {
  *os << fixture.target << "/" << fs::path(fixture.path).filename().string();
}

const fs::path& fixtureRoot() {
  static const fs::path root = fs::path(H264_TESTDATA_DIR).parent_path() / "tests" / "fuzz_regressions";
  return root;
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> found;
  for (const char* target : {"nal_unit", "sieve", "decoder", "concealment", "trace"}) {
    const fs::path folder = fixtureRoot() / target;
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
        found.push_back({target, entry.path().string()});
  }
  std::sort(found.begin(), found.end(), [](const Fixture& a, const Fixture& b) { return a.path < b.path; });
  return found;
}

int replay(const Fixture& fixture) {
  const std::vector<uint8_t> input = h264test::readFile(fixture.path);
  const uint8_t* data = input.empty() ? nullptr : input.data();
  if (fixture.target == "nal_unit") return h264fuzz::runNalUnit(data, input.size());
  if (fixture.target == "sieve") return h264fuzz::runSieve(data, input.size());
  if (fixture.target == "decoder") return h264fuzz::runDecoder(data, input.size());
  if (fixture.target == "concealment") return h264fuzz::runConcealment(data, input.size());
  return h264fuzz::runTrace(data, input.size());
}

class FuzzRegression : public testing::TestWithParam<Fixture> {};

TEST_P(FuzzRegression, ReplaysWithoutFault) { EXPECT_EQ(replay(GetParam()), 0); }

INSTANTIATE_TEST_SUITE_P(Fixtures, FuzzRegression, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture>& info) {
                           // gtest accepts only letters, digits and underscores here, and names
                           // must be unique: "decoder/crash-1a.bin" becomes "decoder_crash_1a", so
                           // files of one target must differ in more than extension or
                           // punctuation.
                           std::string name = info.param.target + "_" + fs::path(info.param.path).stem().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });
// With no fixtures the suite has no instances, which gtest would otherwise report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

// The harnesses themselves: the seeds they start from run through them without a fault.
TEST(FuzzHarness, RunsTheKindsOfInputItsSeedsHave) {
  const std::vector<uint8_t> stream = h264test::readFile(h264fuzz::traceStreamPath());
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(h264fuzz::runDecoder(stream.data(), stream.size()), 0);
  for (uint8_t mode = 0; mode < h264fuzz::SieveModeCount; ++mode) {
    std::vector<uint8_t> input{mode, 0x25};
    input.insert(input.end(), stream.begin(), stream.end());
    EXPECT_EQ(h264fuzz::runSieve(input.data(), input.size()), 0);
  }
  // The units of the stream one by one (start codes are four bytes long in it).
  for (size_t start = 4; start < stream.size();) {
    size_t end = start;
    while (end + 3 < stream.size() && !(stream[end] == 0 && stream[end + 1] == 0 && stream[end + 2] == 0 &&
                                        stream[end + 3] == 1))
      ++end;
    // The search stops three bytes short when no start code follows. In a 20-byte stream whose
    // last unit starts at 12, it stops at 17 and the end moves to 20.
    if (end + 3 >= stream.size()) end = stream.size();
    EXPECT_EQ(h264fuzz::runNalUnit(stream.data() + start, end - start), 0);
    start = end + 4;
  }
  const std::string trace = "Start-Pos.\n==========\n0x00000000 10\n";
  EXPECT_EQ(h264fuzz::runTrace(reinterpret_cast<const uint8_t*>(trace.data()), trace.size()), 0);
  EXPECT_EQ(h264fuzz::runNalUnit(nullptr, 0), 0);
  EXPECT_EQ(h264fuzz::runDecoder(nullptr, 0), 0);
}

}  // namespace
