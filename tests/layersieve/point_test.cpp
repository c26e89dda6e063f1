/*
 * Extracts rate-limited points (-e WxH@fps:kbit/s) from a small two-layer stream and compares the
 * units written with units picked from the builder. A test first calls use(), which builds the
 * stream and writes the input file, then extract(), then reads the output file back. Budgets come
 * from the byte counts that AnalysedStream books for the same input, so the expectations follow
 * the sizes the extractor itself sees. The leading scalability SEI is rewritten by extraction, so
 * its fields are checked apart from the other units.
 */
#include <gtest/gtest.h>

#include "sieve_fixture.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace {

using namespace sievetest;
using Info = TwoLayerStream::UnitInfo;

// Ten decimals keep small margins alive in the option text, such as the 1e-6 kbit/s that one test
// adds to its rate.
std::string rateText(double kbits) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.10f", kbits);
  return text;
}

// The default stream spends 4 pictures at 30 Hz: a rate of R kbit/s is a budget of R * 50 / 3 bytes.
double rateForBudget(double bytes) { return bytes * 3 / 50; }

class SievePoint : public testing::Test {
 protected:
  void use(const TwoLayerStream::Options& options) {
    stream = std::make_unique<TwoLayerStream>(options);
    input = writeStream("point_in.264", stream->builder.bytes());
  }
  SieveRun extract(std::vector<std::string> options) {
    std::vector<std::string> words = {input, output};
    words.insert(words.end(), options.begin(), options.end());
    return runSieve(words);
  }
  std::vector<Bytes> outputUnits() { return splitUnits(h264test::readFile(output)); }
  // Drops the first unit without looking at its type. An empty output is returned as it is, since
  // begin() + 1 would then lie past the end.
  std::vector<Bytes> outputAfterSei() {
    std::vector<Bytes> units = outputUnits();
    return units.empty() ? units : std::vector<Bytes>(units.begin() + 1, units.end());
  }

  std::unique_ptr<TwoLayerStream> stream;
  std::string input;
  // Every extraction of a test writes to this one path, so the output has to be read before the
  // next extract().
  std::string output = h264test::tempPath("point_out.264");
};

TEST_F(SievePoint, BudgetInsideTheTopRefinementCutsEveryPacketAlike) {
  use({});
  AnalysedStream analysed(input);
  ASSERT_TRUE(analysed.ok()) << analysed.out();
  double base = static_cast<double>(analysed.bytes(1, 1, 0));
  double refinement = static_cast<double>(analysed.bytes(1, 1, 1));
  // The four refinement packets are booked with 124 bytes each, 496 in all. The budget therefore
  // leaves 148.8 bytes for them, which is spread as the same 30 percent of each packet.
  SieveRun run = extract({"-e", "352x288@30:" + rateText(rateForBudget(base + 0.3 * refinement))});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  std::vector<Bytes> expected = stream->unitsWhere([](const Info&) { return true; });
  for (Bytes& unit : expected) {
    // 0.7 of the packet's 124 bytes (start code included) go: ceil(86.8) = 87.
    if ((unit[0] & 0x1F) == 20 && (unit[2] & 3) == 1) unit.resize(120 - 87);
  }
  EXPECT_EQ(outputAfterSei(), expected);
  // 21 is the whole stream: the SEI, two SPS, two PPS and four units for each of the four
  // pictures. Cropped packets still count as output.
  EXPECT_NE(run.out.find("Number of output packets: 21 (cropped: 4)"), std::string::npos) << run.out;

  auto sei = readScalable(outputUnits()[0]);
  ASSERT_NE(sei, nullptr);
  ASSERT_EQ(sei->num_layers_minus1, 5u);
  EXPECT_EQ(sei->avg_bitrate[3], 29u);  // 96 * 0.3 + 0.5
  EXPECT_EQ(sei->avg_bitrate[5], 14u);  // 48 * 0.3 + 0.5
  // Entry 4 is (1,1,0), a base-quality layer, so its rate stays as sent while the refinement
  // entries 3 and 5 are scaled.
  EXPECT_EQ(sei->avg_bitrate[4], 64u);
}

TEST_F(SievePoint, BudgetOfTheBaseQualityWritesNoRefinement) {
  use({});
  AnalysedStream analysed(input);
  ASSERT_TRUE(analysed.ok());
  double base = static_cast<double>(analysed.bytes(1, 1, 0));
  // The extra 1e-6 kbit/s is far less than one byte of budget. It absorbs rounding in the decimal
  // text without paying for any refinement data.
  SieveRun run = extract({"-e", "352x288@30:" + rateText(rateForBudget(base) + 1e-6)});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(outputAfterSei(), stream->unitsWhere([](const Info& u) { return u.Q == 0; }));
}

TEST_F(SievePoint, ServedFromTheLowerLayerOfTheSameResolution) {
  TwoLayerStream::Options options;
  // With 11x9 macroblocks the scalable layer is 176x144 too, so the requested size fits both
  // dependency layers and the budget has to decide between them.
  options.widthInMbs = 11;
  options.heightInMbs = 9;
  use(options);
  AnalysedStream analysed(input);
  ASSERT_TRUE(analysed.ok());
  double base = static_cast<double>(analysed.bytes(0, 1, 0));
  // Ten bytes beyond dependency layer 0 cannot pay for the slices of layer 1, which take 250 bytes
  // or more each.
  SieveRun run = extract({"-e", "176x144@30:" + rateText(rateForBudget(base + 10))});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> expected = stream->unitsWhere([](const Info& u) { return u.D == 0 && u.kind != 'S' && u.kind != 'P'; });
  // Units 1 and 3 are SPS 0 and PPS 0, the sets the base layer uses. Those of the scalable layer,
  // units 2 and 4, must be gone.
  expected.insert(expected.begin(), {stream->builder.units()[1], stream->builder.units()[3]});
  EXPECT_EQ(outputAfterSei(), expected);
  auto sei = readScalable(outputUnits()[0]);
  ASSERT_NE(sei, nullptr);
  EXPECT_EQ(sei->num_layers_minus1, 1u);
}

TEST_F(SievePoint, UnderflowKeepsTheBaseQualityOnly) {
  use({});
  // 1 kbit/s is a budget of about 17 bytes, less than a single slice. The run still succeeds and
  // reports the shortage as a warning on stdout.
  SieveRun run = extract({"-e", "352x288@30:1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\nWARNING: Bit-rate underflow for extraction/inclusion point\n"), std::string::npos);
  EXPECT_EQ(outputAfterSei(), stream->unitsWhere([](const Info& u) { return u.Q == 0; }));
  // Every refinement rate is cleared, so the refinement layers leave the message.
  auto sei = readScalable(outputUnits()[0]);
  ASSERT_NE(sei, nullptr);
  EXPECT_EQ(sei->num_layers_minus1, 3u);

  SieveRun over = extract({"-e", "352x288@30:100000"});
  ASSERT_EQ(over.exitCode, 0) << over.err;
  EXPECT_NE(over.out.find("\nWARNING: Bit-rate overflow for extraction/inclusion point\n"), std::string::npos);
  EXPECT_EQ(outputAfterSei(), stream->unitsWhere([](const Info&) { return true; }));
}

TEST_F(SievePoint, PointsThatTheStreamDoesNotHave) {
  TwoLayerStream::Options options;
  // The last layer of dependency 1 has temporal level 0, although (1,1,0) exists.
  options.layers = {
      {0, 0, 0, 11, 9, 15 * 256, 64, {}},     {0, 1, 0, 11, 9, 30 * 256, 32, {1}},
      {1, 0, 0, 22, 18, 15 * 256, 128, {2}},  {1, 1, 0, 22, 18, 30 * 256, 64, {1, 2}},
      {1, 0, 1, 22, 18, 15 * 256, 96, {2}},
  };
  use(options);
  struct Case {
    std::string point, message;
  };
  // 352x288 is the 22x18 macroblock layer. The last case shows how strict the match is: 15 Hz
  // exists, yet a rate 0.0001 above it is refused.
  for (const Case& c : std::vector<Case>{
           {"100x100@30:100", "Spatial resolution of extraction/inclusion point not supported"},
           {"352x288@20:100", "Temporal resolution of extraction/inclusion point not supported"},
           {"352x288@30:100", "Spatio-temporal resolution of extraction/inclusion point not supported"},
           {"352x288@15.0001:100", "Temporal resolution of extraction/inclusion point not supported"},
       }) {
    SieveRun run = extract({"-e", c.point});
    EXPECT_EQ(run.exitCode, -5) << c.point;
    EXPECT_NE(run.out.find("\nERROR:   " + c.message + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(h264test::readFile(output).empty());
  }
}

}  // namespace
