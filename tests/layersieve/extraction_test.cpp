/*
 * Extracts parts of small generated scalable streams and compares the result with units picked
 * from the same input. Each test writes a stream, runs the tool with one selection of options,
 * splits the output at its start codes and compares the units byte for byte. The first output unit
 * is the rewritten scalability message, so it is parsed and checked apart from the rest. The
 * two-layer stream serves the tests of layer, temporal, quality and bit rate selection; a second
 * stream, with refinement slices in two fragments, serves those of fragment cutting and of the
 * other SEI messages. Expected sizes and layer numbers follow from the layer rates and unit sizes
 * the streams are built with.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nal_unit_files.h"
#include "sieve_fixture.h"
#include "syntax/sei_message.h"
#include "syntax/sei_quality.h"
#include "syntax/sei_scalable.h"

namespace {

using namespace sievetest;
using Info = TwoLayerStream::UnitInfo;

// The defaulted comparison lets whole vectors of layers be compared in one expectation.
struct Levels {
  uint32_t D, T, Q;
  bool operator==(const Levels&) const = default;
};

// Also checks that layer ids run 0, 1, 2 without gaps, so each caller tests the renumbering after
// layers were removed. The loop includes its upper bound because the message stores the count
// minus one.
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
  // Built from the stream above, so it must stay declared after it: members are initialized in
  // order of declaration.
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
  // Guards the units.begin() + 1 below, which would be invalid for an empty output.
  ASSERT_FALSE(units.empty());
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  // The base layer's parameter sets, prefix units and slices; the scalable layer's sets are unused.
  std::vector<Bytes> expected = stream.unitsWhere([](const Info& u) { return u.D == 0 && u.kind != 'S' && u.kind != 'P'; });
  // The filter leaves out the parameter sets of both layers; units 1 and 3 are the base layer's
  // sequence and picture parameter set and go back in front, in stream order.
  expected.insert(expected.begin(), {stream.builder.units()[1], stream.builder.units()[3]});
  EXPECT_EQ(rest, expected);
  auto sei = readScalable(units[0]);
  ASSERT_NE(sei, nullptr);
  // What remains are the two temporal levels of the base layer.
  EXPECT_EQ(layersOf(*sei), (std::vector<Levels>{{0, 0, 0}, {0, 1, 0}}));
  EXPECT_EQ(sei->num_directly_dependent_layers[1], 1u);
  // Deltas count backwards: layer 1 minus 1 gives layer 0.
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[1][0], 1u);
  EXPECT_EQ(sei->avg_bitrate[1], 32u);
  // The 11 packets are the message, two parameter sets and the prefix unit and slice of each of
  // four pictures.
  EXPECT_NE(run.out.find("\n\nNumber of input packets :  21\nNumber of output packets:  11\n"), std::string::npos)
      << run.out;
}

TEST_F(SieveExtraction, TemporalLevelZeroKeepsPrefixesBeforeTheirSlices) {
  SieveRun run = extract({"-t", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  // Comparing the whole sequence also checks the order, so a prefix unit written after its slice
  // would fail here.
  EXPECT_EQ(rest, stream.unitsWhere([](const Info& u) { return u.T == 0; }));
  auto sei = readScalable(units[0]);
  ASSERT_NE(sei, nullptr);
  // The old ids 0, 2 and 3 become 0, 1 and 2.
  EXPECT_EQ(layersOf(*sei), (std::vector<Levels>{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}}));
  // Layer (1,0,0) depended on layer 0 at delta 2, now at delta 1.
  EXPECT_EQ(sei->directly_dependent_layers_id_delta[1][0], 1u);
}

TEST_F(SieveExtraction, OutputUsesFourByteStartCodesWithoutTrailingZeros) {
  TwoLayerStream padded(120, 3);
  std::string paddedInput = writeStream("padded_in.264", padded.builder.bytes());
  // With -f 0 the refinement units go and the prefix units stay, so the padding of the kept units
  // can be observed.
  SieveRun run = runSieve({paddedInput, output, "-f", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  // Held prefix units are written as they were read, trailing zeros included.
  Bytes expected;
  std::vector<Bytes> kept = padded.unitsWhere([](const Info& u) { return u.Q == 0; });
  // The message is taken from the output itself, so this test checks how it is framed and not what
  // it says.
  expected = h264test::joinNalUnits({units[0]});
  for (const Bytes& unit : kept) {
    // After a prefix unit this start code follows the four extra zeros, which makes seven zeros in
    // a row before the 1.
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), unit.begin(), unit.end());
    // three trailing zeros and the first zero of the next four-byte start code
    if ((unit[0] & 0x1F) == 14) expected.insert(expected.end(), {0, 0, 0, 0});
  }
  Bytes written = h264test::readFile(output);
  ASSERT_EQ(written.size(), expected.size());
  // Stops at the first difference and gives its position, which is easier to use than a dump of
  // two long vectors.
  for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], expected[i]) << "at byte " << i;
}

TEST_F(SieveExtraction, FractionalQualityCutsTheTopLevel) {
  SieveRun run = extract({"-f", "0.5"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> expected = stream.unitsWhere([](const Info&) { return true; });
  for (size_t i = 0; i < expected.size(); ++i) {
    // Picks the refinement slices: the type is in the low five bits of the first byte, the quality
    // level is read from the low two bits of the third.
    if ((expected[i][0] & 0x1F) == 20 && (expected[i][2] & 3) == 1) {
      // 120 bytes lose ceil((120 + 4) * 0.5) = 62; the new last byte gets its lowest bit set.
      expected[i].resize(58);
      // A NAL unit must not end in a zero byte, which a reader would take for padding before the
      // next start code. Setting the bit rules that out wherever the cut falls.
      expected[i].back() |= 1;
    }
  }
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, expected);
  auto sei = readScalable(units[0]);
  ASSERT_NE(sei, nullptr);
  // Cutting shortens units but removes no layer, so all six stay listed.
  EXPECT_EQ(sei->num_layers_minus1, 5u);
  // Layer 3 goes from 96 to 48, while layer 2, which is not cut, keeps its 128 below.
  EXPECT_EQ(sei->avg_bitrate[3], 48u);  // the cut level's rate halves
  EXPECT_EQ(sei->avg_bitrate[5], 24u);
  EXPECT_EQ(sei->avg_bitrate[2], 128u);
  // Cropped packets still count as output: all 21 are written, and the four refinement slices
  // among them are shortened.
  EXPECT_NE(run.out.find("Number of output packets;  21 (cropped: 4)"), std::string::npos) << run.out;
}

TEST_F(SieveExtraction, CutsNeverLeaveFewerThan25Bytes) {
  // Refinement units of 40 bytes, of which a tenth would be about 4, so the lower limit of 25
  // decides the size.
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

// The highest layer id in the stream is 5, so 99 selects layer 5 and with it the whole stream.
TEST_F(SieveExtraction, LayerIdBeyondTheLastMeansTheLast) {
  SieveRun run = extract({"-sl", "99"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, stream.unitsWhere([](const Info&) { return true; }));
  EXPECT_EQ(units[0], stream.builder.units()[0]);  // nothing removed: the message is rewritten as it was
}

TEST_F(SieveExtraction, LayerIdKeepsTheLayersItDependsOn) {
  // Layer 3 is (1,0,1) and needs layers 2 and 0. Layer 1 has a lower number but is temporal level
  // 1 of the base layer, which layer 3 does not need, so it is removed.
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
  // The budget covers a layer together with those it depends on: 64 for layer 0 plus 128 for layer
  // 2 is exactly 192.
  SieveRun run = extract({"-b", "192"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, stream.unitsWhere([](const Info& u) { return u.T == 0 && u.Q == 0; }));
  // The budget is met exactly, so no refinement layer is cut to fill a remainder.
  EXPECT_EQ(run.out.find("truncated"), std::string::npos);
}

TEST_F(SieveExtraction, BitRateBetweenLayersCutsTheRefinementLayer) {
  SieveRun run = extract({"-b", "250"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> expected = stream.unitsWhere([](const Info& u) { return u.T == 0; });
  for (Bytes& unit : expected) {
    if ((unit[0] & 0x1F) == 20 && (unit[2] & 3) == 1) {
      // Layers 0 and 2 use 192 of the 250, which leaves 58 for a refinement layer of rate 96. Each
      // 120-byte unit keeps 120 * 58 / 96 = 72.5, rounded down to 72 bytes.
      unit.resize(static_cast<size_t>(std::floor(120 * (250 - 192) / 96.0)));
      unit.back() |= 1;
    }
  }
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, expected);
  // Two cropped packets, because only the pictures of temporal level 0 are kept and two of them
  // carry a refinement slice.
  EXPECT_NE(run.out.find("The scalable layer 3 is truncated.( Cropped packets: 2 ) \n\n"), std::string::npos) << run.out;
}

TEST_F(SieveExtraction, BitRateExtremes) {
  // 20 is less than the 64 the lowest layer needs. The tool ends with 1 and a message on stdout,
  // not with the -5 of a failed pass.
  SieveRun small = extract({"-b", "20"});
  EXPECT_EQ(small.exitCode, 1);
  EXPECT_NE(small.out.find("Too small bitrate. No packet will be released. \n"), std::string::npos);
  SieveRun large = extract({"-b", "100000"});
  ASSERT_EQ(large.exitCode, 0) << large.err;
  std::vector<Bytes> units = outputUnits();
  std::vector<Bytes> rest(units.begin() + 1, units.end());
  EXPECT_EQ(rest, stream.unitsWhere([](const Info&) { return true; }));
}

// Checks only that these combinations are accepted and run to the end, not what they write.
TEST_F(SieveExtraction, SelectionWithoutLayers) {
  SieveRun run = extract({"-l", "0", "-f", "0", "-t", "0", "-keepf"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  SieveRun none = runSieve({input, output, "-sl", "0", "-enp", "0"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
}

}  // namespace

namespace {

using namespace sievetest;

// A base layer and one refinement layer of dependency 1 whose slices come in two fragments.
struct FragmentStream {
  // Unit order, which the tests index into: 0 is the message, 1 to 4 the parameter sets, 5 the
  // first prefix unit, 6 and 7 the base and enhancement slices, 8 and 9 the two fragments. The
  // second picture adds five more, for 15 units without extras.
  StreamBuilder builder;
  FragmentStream(const std::vector<Bytes>& extraBeforeSecondPicture = {}) {
    std::vector<LayerSpec> layers = {{0, 0, 0, 11, 9, 15 * 256, 64, {}},
                                     {1, 0, 0, 22, 18, 15 * 256, 128, {1}},
                                     {1, 0, 1, 22, 18, 15 * 256, 96, {1}}};
    builder.add(seiUnit(*scalableSei(layers)));
    builder.add(spsUnit(0, 66));
    builder.add(spsUnit(1, 83, 22, 18));
    builder.add(ppsUnit(0, 0));
    builder.add(ppsUnit(1, 1));
    for (int f = 0; f < 2; ++f) {
      if (f == 1) {
        // The extra units stand between the pictures, so a message passed in here comes right
        // before the second one.
        for (const Bytes& unit : extraBeforeSecondPicture) builder.add(unit);
      }
      builder.add(prefixUnit(0));
      builder.add(sliceUnit(avcHeader(3, f == 0), 2, 0, 150));
      builder.add(sliceUnit(scalableHeader(f == 0 ? 21 : 20, 1, 0, 0), 2, 1, 250));
      for (uint32_t order = 0; order < 2; ++order) {
        h264::NalUnitHeader h = scalableHeader(20, 1, 0, 1);
        h.fgs_frag_flag = true;
        h.fgs_frag_order = order;
        // Only the second fragment is marked as the last; a cut that drops it has to move the mark
        // to the first.
        h.fgs_last_frag_flag = order == 1;
        builder.add(sliceUnit(h, 3, 1, 100));
      }
    }
  }
};

// The fragment flag is bit 0x10 of the fourth byte. The type is tested first, so that byte is read
// only for type 20, whose header is four bytes long.
bool isFragment(const Bytes& unit) { return (unit[0] & 0x1F) == 20 && (unit[3] & 0x10) != 0; }

TEST(SieveFragments, ChainIsCutWhereTheBudgetEnds) {
  FragmentStream stream;
  std::string input = writeStream("fragments_in.264", stream.builder.bytes());
  std::string output = h264test::tempPath("fragments_out.264");
  const std::vector<Bytes>& in = stream.builder.units();

  // Half of the chain: the first fragment fills the budget, is marked as the last one and ends
  // with its lowest bit set; the second is not written.
  SieveRun run = runSieve({input, output, "-f", "0.5"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<Bytes> fragments;
  for (const Bytes& unit : splitUnits(h264test::readFile(output))) {
    if (isFragment(unit)) fragments.push_back(unit);
  }
  // The same expected unit serves both pictures because their fragments are built from the same
  // values. Bit 0x08 of the fourth byte is the mark of the last fragment.
  Bytes first = in[8];
  first[3] |= 0x08;
  first.back() |= 1;
  EXPECT_EQ(fragments, (std::vector<Bytes>{first, first}));
  // Of 15 units the second fragment of each picture is dropped, which leaves 13, and the two
  // shortened chains count as cropped.
  EXPECT_NE(run.out.find("Number of output packets;  13 (cropped: 2)"), std::string::npos) << run.out;

  // Three quarters: the first fragment whole, the second cut to 50 bytes and marked.
  run = runSieve({input, output, "-f", "0.75"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  fragments.clear();
  for (const Bytes& unit : splitUnits(h264test::readFile(output))) {
    if (isFragment(unit)) fragments.push_back(unit);
  }
  // The chain holds 200 bytes and three quarters are 150: 100 for the whole first fragment and 50
  // for the second.
  Bytes second(in[9].begin(), in[9].begin() + 50);
  second[3] |= 0x08;
  second.back() |= 1;
  EXPECT_EQ(fragments, (std::vector<Bytes>{in[8], second, in[8], second}));
}

TEST(SieveMessages, LayersNotPresentAndDependencyChangeFollowTheRemovedLayers) {
  h264::ScalableSEILayersNotPresent notPresent;
  notPresent.num_layers = 2;
  // The ids are listed in falling order, so the entry that gets removed is the first one and the
  // survivor has to move up to index 0.
  notPresent.layer_id[0] = 2;
  notPresent.layer_id[1] = 1;
  h264::ScalableSeiDependencyChange change;
  change.num_layers_minus1 = 1;
  change.layer_id[0] = 1;
  change.layer_dependency_info_present_flag[0] = true;
  change.num_directly_dependent_layers[0] = 1;
  // Stored minus one: 0 means a delta of 1, so layer 1 depends on layer 0, which every extraction
  // here keeps.
  change.directly_dependent_layer_id_delta_minus1[0][0] = 0;
  change.layer_id[1] = 2;
  FragmentStream stream({seiUnit(notPresent), seiUnit(change)});
  std::string input = writeStream("messages_in.264", stream.builder.bytes());
  std::string output = h264test::tempPath("messages_out.264");

  // -f 0 removes layer 2 (1,0,1): layer 1 stays listed as not present, renumbered 1.
  SieveRun run = runSieve({input, output, "-f", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<const h264::SeiMessage*> found;
  std::vector<h264::SeiMessageList> lists;
  for (const Bytes& unit : splitUnits(h264test::readFile(output))) {
    if ((unit[0] & 0x1F) != 6) continue;
    // The lists hold the parsed messages, so they must outlive the pointers taken from them below.
    lists.emplace_back();
    ASSERT_EQ(h264::readSeiNalUnit(unit.data(), unit.size(), lists.back()), h264::Ok);
  }
  // The scalability message comes first, then the two extra ones in the order they were passed in.
  ASSERT_EQ(lists.size(), 3u);
  auto* rewrittenNotPresent = h264::seiCast<h264::ScalableSEILayersNotPresent>(lists[1][0].get());
  ASSERT_NE(rewrittenNotPresent, nullptr);
  EXPECT_EQ(rewrittenNotPresent->num_layers, 1u);
  EXPECT_EQ(rewrittenNotPresent->layer_id[0], 1u);
  auto* rewrittenChange = h264::seiCast<h264::ScalableSeiDependencyChange>(lists[2][0].get());
  ASSERT_NE(rewrittenChange, nullptr);
  EXPECT_EQ(rewrittenChange->num_layers_minus1, 0u);
  EXPECT_EQ(rewrittenChange->layer_id[0], 1u);
  EXPECT_EQ(rewrittenChange->num_directly_dependent_layers[0], 1u);

  // -l 0 removes every layer both messages name: neither is written.
  run = runSieve({input, output, "-l", "0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  int seiUnits = 0;
  for (const Bytes& unit : splitUnits(h264test::readFile(output))) seiUnits += (unit[0] & 0x1F) == 6;
  // Only the scalability message is left.
  EXPECT_EQ(seiUnits, 1);
}

TEST(SieveMessages, NonRequiredPictures) {
  h264::NonRequiredSEI nonRequired;
  // One entry: for dependency layer 1, the picture at dependency 0 and quality 0 is not required.
  nonRequired.NumInfoEntriesMinus1 = 0;
  nonRequired.EntryDependencyId[0] = 1;
  nonRequired.NumNonRequiredPicsMinus1[0] = 0;
  nonRequired.NonRequiredPicDependencyId[0][0] = 0;
  nonRequired.NonRequiredPicQulityLevel[0][0] = 0;
  FragmentStream stream({seiUnit(nonRequired)});
  std::string input = writeStream("nonrequired_in.264", stream.builder.bytes());
  std::string output = h264test::tempPath("nonrequired_out.264");
  // Reads the output file anew at each call, so it shows the result of the latest run.
  auto typesOut = [&] {
    std::string types;
    for (const Bytes& unit : splitUnits(h264test::readFile(output))) types += std::to_string(unit[0] & 0x1F) + " ";
    return types;
  };
  ASSERT_EQ(runSieve({input, output}).exitCode, 0);
  EXPECT_EQ(typesOut(), "6 7 7 8 8 14 5 21 20 20 6 14 1 20 20 20 ");
  // Mode 0 drops the message itself, mode 1 also the base-layer picture it names.
  ASSERT_EQ(runSieve({input, output, "-enp", "0"}).exitCode, 0);
  EXPECT_EQ(typesOut(), "6 7 7 8 8 14 5 21 20 20 14 1 20 20 20 ");
  ASSERT_EQ(runSieve({input, output, "-enp", "1"}).exitCode, 0);
  // Units 14 and 1 of the second picture are gone. The first picture keeps its 14 and 5, because
  // the message stands after it.
  EXPECT_EQ(typesOut(), "6 7 7 8 8 14 5 21 20 20 20 20 20 ");
}

}  // namespace
