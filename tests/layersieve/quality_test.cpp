#include <gtest/gtest.h>

#include "sieve_fixture.h"

namespace {

using namespace sievetest;
using Info = TwoLayerStream::UnitInfo;

std::string pointAt(double bytes) {
  char text[64];
  // Four pictures at 30 Hz: R kbit/s is a budget of R * 50 / 3 bytes.
  std::snprintf(text, sizeof(text), "352x288@30:%.10f", bytes * 3 / 50);
  return text;
}

bool isRefinement(const Bytes& unit) { return (unit[0] & 0x1F) == 20 && (unit[2] & 3) != 0; }

// "type:size" of each unit, for readable comparisons.
std::string describe(const std::vector<Bytes>& units) {
  std::string text;
  for (const Bytes& unit : units) text += std::to_string(unit[0] & 0x1F) + ":" + std::to_string(unit.size()) + " ";
  return text;
}

class SieveModes : public testing::Test {
 protected:
  void use(const TwoLayerStream::Options& options) {
    stream = std::make_unique<TwoLayerStream>(options);
    input = writeStream("modes_in.264", stream->builder.bytes());
    analysed = std::make_unique<AnalysedStream>(input);
    ASSERT_TRUE(analysed->ok()) << analysed->out();
  }
  SieveRun extract(std::vector<std::string> options) {
    std::vector<std::string> words = {input, output};
    words.insert(words.end(), options.begin(), options.end());
    return runSieve(words);
  }
  std::vector<Bytes> outputAfterSei() {
    std::vector<Bytes> units = splitUnits(h264test::readFile(output));
    return units.empty() ? units : std::vector<Bytes>(units.begin() + 1, units.end());
  }
  double base() const { return static_cast<double>(analysed->bytes(1, 1, 0)); }
  double refinement(int t) const { return static_cast<double>(analysed->table().bytes[1][t][1]); }

  std::unique_ptr<TwoLayerStream> stream;
  std::unique_ptr<AnalysedStream> analysed;
  std::string input;
  std::string output = h264test::tempPath("modes_out.264");
};

TEST_F(SieveModes, QualityLayersFromPriorities) {
  TwoLayerStream::Options options;
  options.refinementPriority = {40, 20};  // refinements of level 0 matter more than those of level 1
  use(options);
  for (const char* mode : {"-ql", "-qlord"}) {
    SieveRun run = extract({"-e", pointAt(base() + refinement(0) + 0.5 * refinement(1)), mode});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("  - Rate generated: 2180.00   QualityLevel: 20.06\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  - Trunc rate: 248.00   Ratio: 0.50\n"), std::string::npos);
    EXPECT_NE(run.out.find("  - Actual Rate generated: 2304.00   QualityLevel: 20\n"), std::string::npos);
    EXPECT_EQ(run.out.find("  - Truncating FGS packets in Layer 1\n") != std::string::npos, std::string(mode) == "-qlord");
    std::vector<Bytes> expected = stream->unitsWhere([](const Info&) { return true; });
    for (size_t i = 0; i < expected.size(); ++i) {
      // Half of the 124 booked bytes of each refinement of level 1 stay: 62, that is 58 of the unit.
      if (isRefinement(expected[i]) && (expected[i][2] >> 5) == 1) expected[i].resize(58);
    }
    EXPECT_EQ(outputAfterSei(), expected) << mode;
  }
}

TEST_F(SieveModes, QualityLayersBudgetBelowTheBase) {
  use({});
  SieveRun run = extract({"-e", pointAt(base() / 2), "-ql"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Rate target: "), std::string::npos);
  for (const Bytes& unit : outputAfterSei()) EXPECT_FALSE(isRefinement(unit));
}

TEST_F(SieveModes, DeadSubstreamsAreLeftOutWhenTheBudgetIsShort) {
  TwoLayerStream::Options options;
  options.discardableTopTemporal = true;
  use(options);
  // Not above the lower layer at full quality plus the base of the target layer.
  SieveRun run = extract({"-e", pointAt(base() - 10)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string notice = " cannot keep deadsubstream to generate bitstream \n ";
  size_t at = run.out.find(notice);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(notice, at + 1), std::string::npos);
  // The budget does not even cover the base quality: no refinement, no dead substream.
  EXPECT_EQ(describe(outputAfterSei()),
            describe(stream->unitsWhere([](const Info& u) { return !(u.D == 0 && u.T == 1) && u.Q == 0; })));

  // Named with -ds: no notice, and that layer's dead substream is left out whatever the budget.
  run = extract({"-e", pointAt(base() + refinement(0) + refinement(1) + 1000), "-ds", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.find(notice), std::string::npos);
  EXPECT_EQ(outputAfterSei(), stream->unitsWhere([](const Info& u) { return !(u.D == 0 && u.T == 1); }));

  // With budget enough the dead substream stays.
  run = extract({"-e", pointAt(base() + refinement(0) + refinement(1) + 1000)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(outputAfterSei(), stream->unitsWhere([](const Info&) { return true; }));
}

TEST_F(SieveModes, SipGivesDiscardablePacketsBelowTheTargetWhatRemains) {
  TwoLayerStream::Options options;
  options.discardableTopTemporal = true;
  use(options);
  SieveRun run = extract({"-e", pointAt(base() + refinement(0) + refinement(1) + 1000), "-sip"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(outputAfterSei(), stream->unitsWhere([](const Info&) { return true; }));

  // The discardable base-layer pictures of level 1 (a 5-byte prefix and a 160-byte slice each, with
  // their start codes) are booked apart; a budget of the rest gives them and the refinements nothing.
  run = extract({"-e", pointAt(base() - 2 * (9 + 164) + 0.001), "-sip"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(describe(outputAfterSei()),
            describe(stream->unitsWhere([](const Info& u) { return !(u.D == 0 && u.T == 1) && u.Q == 0; })));
}

TEST_F(SieveModes, RateOfTheHighestLayer) {
  use({});
  // Refinement packets carry no priority_id: level 0 ranks above level 1 (71 - 8 Q - T), and
  // the first picture's refinement above all. K = 4 * 125 / 30 bytes per kbit/s.
  SieveRun run = extract({"-r", "136"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("minimum rate =   124.92 kbit/s\nmaximum rate =   154.68 kbit/s\n\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Contained Layers"), std::string::npos);  // no analysis pass in this mode
  std::vector<Bytes> all = stream->unitsWhere([](const Info&) { return true; });
  all.insert(all.begin(), stream->builder.units()[0]);
  auto refinementsOut = [&] {
    int count = 0;
    for (const Bytes& unit : splitUnits(h264test::readFile(output))) count += isRefinement(unit);
    return count;
  };
  EXPECT_EQ(refinementsOut(), 1);
  ASSERT_EQ(extract({"-r", "143"}).exitCode, 0);
  EXPECT_EQ(refinementsOut(), 2);
  // Between two priorities the packets of the threshold one go out while the excess covers them.
  ASSERT_EQ(extract({"-r", "148"}).exitCode, 0);
  EXPECT_EQ(refinementsOut(), 3);

  SieveRun removeOnly = extract({"-r", "128", "-dtql"});
  ASSERT_EQ(removeOnly.exitCode, 0) << removeOnly.err;
  EXPECT_NE(removeOnly.out.find(" output rate =   124.92 kbit/s\n"), std::string::npos) << removeOnly.out;
  for (const Bytes& unit : splitUnits(h264test::readFile(output))) EXPECT_FALSE(isRefinement(unit));

  SieveRun everything = extract({"-r", "1000"});
  ASSERT_EQ(everything.exitCode, 0);
  EXPECT_EQ(splitUnits(h264test::readFile(output)), all);

  SieveRun belowMinimum = extract({"-r", "100", "-dtql"});
  EXPECT_NE(belowMinimum.out.find(" output rate =   124.92 kbit/s\n"), std::string::npos) << belowMinimum.out;
}

}  // namespace
