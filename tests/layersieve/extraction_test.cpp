#include <gtest/gtest.h>

#include <cmath>

#include "sieve_fixture.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace {

using namespace sievetest;
using Info = TwoLayerStream::UnitInfo;

Bytes withStartCodes(const std::vector<Bytes>& units) {
  Bytes out;
  for (const Bytes& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::unique_ptr<h264::ScalableSEI> readScalable(const Bytes& unit) {
  h264::SeiMessageList list;
  if (h264::readSeiNalUnit(unit.data(), unit.size(), list) != h264::Ok || list.empty()) return nullptr;
  auto* sei = h264::seiCast<h264::ScalableSEI>(list[0].get());
  if (sei == nullptr) return nullptr;
  list[0].release();
  return std::unique_ptr<h264::ScalableSEI>(sei);
}

struct Levels {
  uint32_t D, T, Q;
  bool operator==(const Levels&) const = default;
};

std::vector<Levels> layersOf(const h264::ScalableSEI& sei) {
  std::vector<Levels> layers;
  for (uint32_t i = 0; i <= sei.num_layers_minus1; ++i) {
    EXPECT_EQ(sei.layer_id[i], i);
    layers.push_back({sei.dependency_id[i], sei.temporal_level[i], sei.quality_level[i]});
  }
  return layers;
}

class SieveExtraction : public testing::Test {
 protected:
  TwoLayerStream stream;
  std::string input = writeStream("extraction_in.264", stream.builder.bytes());
  std::string output = h264test::tempPath("extraction_out.264");

  SieveRun extract(std::vector<std::string> options) {
    std::vector<std::string> words = {input, output};
    words.insert(words.end(), options.begin(), options.end());
    return runSieve(words);
  }
  std::vector<Bytes> outputUnits() { return splitUnits(h264test::readFile(output)); }
};

TEST_F(SieveExtraction, BaseLayerOnly) {
  SieveRun run = extract({"-l", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  ASSERT_FALSE(units.empty());
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  // The base layer's parameter sets, prefix units and slices; the scalable layer's sets are unused.
  std::vector<Bytes> expected = stream.unitsWhere([](const Info& u) { return u.D == 0 && u.kind != 'S' && u.kind != 'P'; });
  expected.insert(expected.begin(), {stream.builder.units()[1], stream.builder.units()[3]});
  EXPECT_EQ(rest, expected);
  auto sei = readScalable(units[0]);
  ASSERT_NE(sei, nullptr);
  EXPECT_EQ(layersOf(*sei), (std::vector<Levels>{{0, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(sei->num_directly_dependent_layers[1], 1u);
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[1][0], 1u);
  EXPECT_EQ(sei->avg_bitrate[1], 32u);
  EXPECT_NE(run.out.find("\n\nNumber of input packets :  21\nNumber of output packets:  11\n"), std::string::npos)
      << run.out;
}

TEST_F(SieveExtraction, TemporalLevelZeroKeepsPrefixesBeforeTheirSlices) {
  SieveRun run = extract({"-t", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, stream.unitsWhere([](const Info& u) { return u.T == 0; }));
  auto sei = readScalable(units[0]);
  ASSERT_NE(sei, nullptr);
  EXPECT_EQ(layersOf(*sei), (std::vector<Levels>{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}}));
  // Layer (1,0,0) depended on layer 0 at delta 2, now at delta 1.
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[1][0], 1u);
}

TEST_F(SieveExtraction, OutputUsesFourByteStartCodesWithoutTrailingZeros) {
  TwoLayerStream padded(120, 3);
  std::string paddedInput = writeStream("padded_in.264", padded.builder.bytes());
  SieveRun run = runSieve({paddedInput, output, "-f", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  // Held prefix units are written as they were read, trailing zeros included.
  Bytes expected;
  std::vector<Bytes> kept = padded.unitsWhere([](const Info& u) { return u.Q == 0; });
  expected = withStartCodes({units[0]});
  for (const Bytes& unit : kept) {
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), unit.begin(), unit.end());
    // three trailing zeros and the first zero of the next four-byte start code
    if ((unit[0] & 0x1F) == 14) expected.insert(expected.end(), {0, 0, 0, 0});
  }
  Bytes written = h264test::readFile(output);
  ASSERT_EQ(written.size(), expected.size());
  for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], expected[i]) << "at byte " << i;
}

TEST_F(SieveExtraction, FractionalQualityCutsTheTopLevel) {
  SieveRun run = extract({"-f", "0.5"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> expected = stream.unitsWhere([](const Info&) { return true; });
  for (size_t i = 0; i < expected.size(); ++i) {
    if ((expected[i][0] & 0x1F) == 20 && (expected[i][2] & 3) == 1) {
      // 120 bytes lose ceil((120 + 4) * 0.5) = 62; the new last byte gets its lowest bit set.
      expected[i].resize(58);
      expected[i].back() |= 1;
    }
  }
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, expected);
  auto sei = readScalable(units[0]);
  ASSERT_NE(sei, nullptr);
  EXPECT_EQ(sei->num_layers_minus1, 5u);
  EXPECT_EQ(sei->avg_bitrate[3], 48u);  // the cut level's rate halves
  EXPECT_EQ(sei->avg_bitrate[5], 24u);
  EXPECT_EQ(sei->avg_bitrate[2], 128u);
  EXPECT_NE(run.out.find("Number of output packets;  21 (cropped: 4)"), std::string::npos) << run.out;
}

TEST_F(SieveExtraction, CutsNeverLeaveFewerThan25Bytes) {
  TwoLayerStream small(40);
  std::string smallInput = writeStream("small_refinement.264", small.builder.bytes());
  SieveRun run = runSieve({smallInput, output, "-f", "0.1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const Bytes& unit : outputUnits()) {
    if ((unit[0] & 0x1F) == 20 && (unit[2] & 3) == 1) {
      EXPECT_EQ(unit.size(), 25u);
    }
  }
}

TEST_F(SieveExtraction, LayerIdBeyondTheLastMeansTheLast) {
  SieveRun run = extract({"-sl", "99"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, stream.unitsWhere([](const Info&) { return true; }));
  EXPECT_EQ(units[0], stream.builder.units()[0]);  // nothing removed: the message is rewritten as it was
}

TEST_F(SieveExtraction, LayerIdKeepsTheLayersItDependsOn) {
  SieveRun run = extract({"-sl", "3"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, stream.unitsWhere([](const Info& u) { return u.T == 0; }));
  auto sei = readScalable(units[0]);
  ASSERT_NE(sei, nullptr);
  EXPECT_EQ(layersOf(*sei), (std::vector<Levels>{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}}));
}

TEST_F(SieveExtraction, BitRateOfALayerSelectsIt) {
  SieveRun run = extract({"-b", "192"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, stream.unitsWhere([](const Info& u) { return u.T == 0 && u.Q == 0; }));
  EXPECT_EQ(run.out.find("truncated"), std::string::npos);
}

TEST_F(SieveExtraction, BitRateBetweenLayersCutsTheRefinementLayer) {
  SieveRun run = extract({"-b", "250"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> expected = stream.unitsWhere([](const Info& u) { return u.T == 0; });
  for (Bytes& unit : expected) {
    if ((unit[0] & 0x1F) == 20 && (unit[2] & 3) == 1) {
      unit.resize(static_cast<size_t>(std::floor(120 * (250 - 192) / 96.0)));
      unit.back() |= 1;
    }
  }
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, expected);
  EXPECT_NE(run.out.find("The scalable layer 3 is truncated.( Cropped packets: 2 ) \n\n"), std::string::npos) << run.out;
}

TEST_F(SieveExtraction, BitRateExtremes) {
  SieveRun small = extract({"-b", "20"});
  EXPECT_EQ(small.exitCode, 1);
  EXPECT_NE(small.out.find("Too small bitrate. No packet will be released. \n"), std::string::npos);
  SieveRun large = extract({"-b", "100000"});
  ASSERT_EQ(large.exitCode, 0) << large.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, stream.unitsWhere([](const Info&) { return true; }));
}

TEST_F(SieveExtraction, SelectionWithoutLayers) {
  SieveRun run = extract({"-l", "0", "-f", "0", "-t", "0", "-keepf"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  SieveRun none = runSieve({input, output, "-sl", "0", "-enp", "0"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
}

}  // namespace
