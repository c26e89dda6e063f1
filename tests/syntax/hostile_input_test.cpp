/*
 * Feeds seeded random payloads to the parameter set and slice header readers, and checks that they
 * come back with a status instead of crashing. The test first writes one valid SPS and PPS; these
 * serve both as prefixes for the random units and as the stored sets that the slice headers refer
 * to. Each unit is parsed for its header and then handed to the matching reader, and the accepted
 * ones are counted so that a run in which nearly everything is refused early also fails.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "bitstream/nal_unit.h"
#include "syntax/parameter_set_store.h"
#include "syntax/slice_header.h"
#include "syntax_test_support.h"

using namespace h264;
using syntaxtest::Bytes;
using syntaxtest::NalUnitParser;

namespace {

// Payloads of random bytes behind a fixed header byte; many begin with the bits of a valid
// prefix so that the readers get deep into their syntax.
std::vector<Bytes> randomUnits(uint8_t headerByte, const Bytes& validPrefix, int count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Bytes> units;
  for (int i = 0; i < count; ++i) {
    Bytes unit{headerByte};
    // The modulus is size + 1, so keep runs from 0 (header byte only) to the whole prefix; an
    // empty prefix draws no random number here.
    size_t keep = validPrefix.empty() ? 0 : random() % (validPrefix.size() + 1);
    unit.insert(unit.end(), validPrefix.begin(), validPrefix.begin() + static_cast<long>(keep));
    size_t extra = random() % 40;
    // Up to 39 bytes follow, and about one in four is forced to zero on top of those that come out
    // zero by chance.
    for (size_t k = 0; k < extra; ++k) unit.push_back(static_cast<uint8_t>(random() % 4 == 0 ? 0 : random()));
    units.push_back(unit);
  }
  return units;
}

}  // namespace

// No reader lets an exception escape or touches memory it must not, whatever the payload; a
// refusal leaves no record behind.
TEST(HostileInput, RandomPayloadsAreReadOrRefused) {
  SequenceParameterSet sps;
  sps.profile_idc = 83;
  sps.level_idc = 30;
  sps.seq_parameter_set_id = 0;
  sps.log2MaxFrameNum = 4;
  sps.frameWidthInMbs = 4;
  sps.frameHeightInMbs = 4;
  sps.numVectorModes = 3;
  sps.extended_spatial_scalability = 2;
  sps.interlayer_deblocking_filter_control_present_flag = true;
  std::vector<uint8_t> spsUnit;
  // Without a written unit there is no prefix to cut from, so a refusal ends the test here.
  ASSERT_EQ(sps.writeNalUnit(spsUnit), Ok);

  PictureParameterSet pps;
  pps.pic_parameter_set_id = 0;
  pps.seq_parameter_set_id = 0;
  pps.numRefIdxL0Active = pps.numRefIdxL1Active = 1;
  pps.num_slice_groups_minus1 = 1;
  pps.slice_group_map_type = 3;
  pps.weighted_pred_flag = true;
  pps.weighted_bipred_idc = 1;
  pps.deblocking_filter_parameters_present_flag = true;
  std::vector<uint8_t> ppsUnit;
  ASSERT_EQ(pps.writeNalUnit(ppsUnit), Ok);

  // Only these two valid sets enter the store. The random sets below are read into throwaway
  // records, so the slices are always read against the same sets.
  ParameterSetStore store;
  ASSERT_EQ(store.storeSps(std::make_shared<SequenceParameterSet>(sps)), Ok);
  ASSERT_EQ(store.storePps(std::make_shared<PictureParameterSet>(pps)), Ok);

  int accepted = 0;
  // The written unit's own header byte is dropped because randomUnits puts 0x67 in front itself.
  // The fixed seed makes a failure repeatable.
  for (const Bytes& unit : randomUnits(0x67, Bytes(spsUnit.begin() + 1, spsUnit.end()), 3000, 1)) {
    NalUnitParser parser(unit);
    if (parser.status != Ok) continue;
    SequenceParameterSet read;
    // The comparison adds 1 for an accepted set and 0 for a refused one.
    accepted += read.read(parser.symbols, NalType::Sps) == Ok;
  }
  for (const Bytes& unit : randomUnits(0x68, Bytes(ppsUnit.begin() + 1, ppsUnit.end()), 3000, 2)) {
    NalUnitParser parser(unit);
    if (parser.status != Ok) continue;
    PictureParameterSet read;
    accepted += read.read(parser.symbols, NalType::Pps) == Ok;
  }
  SliceHeaderReader reader;
  ASSERT_EQ(reader.init(&store), Ok);
  // Slices of both syntaxes; the extension bytes vary the unit fields.
  for (uint8_t headerByte : {uint8_t{0x61}, uint8_t{0x65}, uint8_t{0x74}, uint8_t{0x75}}) {
    std::mt19937 random(headerByte);
    for (Bytes unit : randomUnits(headerByte, Bytes{0x88}, 3000, headerByte)) {
      // The low five bits are the unit type: 0x61 and 0x65 give 1 and 5, 0x74 and 0x75 give 20 and
      // 21.
      if (hasHeaderExtension(headerByte & 0x1F)) {
        uint8_t extension[3] = {static_cast<uint8_t>(random() & 0x3F), static_cast<uint8_t>(random()),
                                static_cast<uint8_t>(random())};
        // The three extension bytes belong directly after the header byte, ahead of the payload.
        unit.insert(unit.begin() + 1, extension, extension + 3);
      }
      NalUnitParser parser(unit);
      if (parser.status != Ok) continue;
      std::unique_ptr<SliceHeader> header;
      Status status = reader.readSliceHeader(parser.nal, parser.symbols, header, 5, true);
      // A header must exist exactly when the status is Ok, so a refusal that leaves a half-read
      // header also fails.
      EXPECT_EQ(status == Ok, header != nullptr);
      accepted += status == Ok;
      // This continues from the bit position where the header ended, so it must use the same
      // symbols and come after a successful header read.
      if (status == Ok && header->isScalable())
        static_cast<void>(SliceHeaderReader::readBaseFieldCoincidence(parser.symbols, *header));  // only the read is exercised
    }
  }
  // Out of 18000 units (6000 parameter sets and 12000 slices) more than 100 must be accepted,
  // which shows that the readers got past their first checks.
  EXPECT_GT(accepted, 100);
}
