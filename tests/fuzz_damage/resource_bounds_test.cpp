// Streams that declare more than their level allows, or records far larger than their bytes, are
// refused with one clear line before memory is spent on them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/bit_writer.h"
#include "bitstream/header_symbol_reader.h"
#include "bitstream/nal_unit.h"
#include "damage_support.h"
#include "syntax/level_limits.h"
#include "syntax/picture_parameter_set.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"
#include "syntax/sequence_parameter_set.h"

namespace {

using damage::Bytes;
using damage::Outcome;
using namespace h264;

constexpr size_t FrameBytes = 176 * 144 * 3 / 2;

std::vector<Bytes> baselineUnits() {
  return damage::splitUnits(h264test::readFile(h264test::testDataPath("avc/baseline_176x144.264")));
}

SequenceParameterSet readSps(Bytes unit) {
  BitReadBuffer bits;
  HeaderSymbolReader symbols;
  NalUnitReader nal;
  EXPECT_EQ(symbols.init(&bits), ::h264::Ok);
  EXPECT_EQ(nal.setBitReader(&bits), ::h264::Ok);
  PacketView view(unit.data(), static_cast<uint32_t>(unit.size()));
  uint32_t removed = 0;
  SequenceParameterSet sps;
  EXPECT_EQ(nal.openNalUnit(view, removed, true, false, false), Ok);
  EXPECT_EQ(sps.read(symbols, NalType::Sps), Ok);
  return sps;
}

Bytes spsUnit(const SequenceParameterSet& sps) {
  Bytes unit;
  EXPECT_EQ(sps.writeNalUnit(unit), Ok);
  return unit;
}

// The baseline stream with its sequence parameter set changed.
Bytes withSps(void (*change)(SequenceParameterSet&)) {
  std::vector<Bytes> units = baselineUnits();
  SequenceParameterSet sps = readSps(units[0]);
  change(sps);
  units[0] = spsUnit(sps);
  return damage::joinUnits(units);
}

void expectRefused(const Outcome& run, const std::string& cause) {
  EXPECT_EQ(run.exitCode, -5) << run.err;
  const std::vector<std::string> lines = damage::failureLinesOf(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find(cause), std::string::npos) << lines[0];
}

TEST(ResourceBounds, LevelLimitsOfTableA1) {
  // Level 1.1 (396 macroblocks, MaxDPB 345600 bytes): CIF holds two reference frames.
  EXPECT_EQ(levelLimitViolation(66, 11, false, 22, 18, 2), "");
  EXPECT_NE(levelLimitViolation(66, 11, false, 22, 18, 3).find("MaxDpbFrames"), std::string::npos);
  EXPECT_NE(levelLimitViolation(66, 11, false, 22, 19, 1).find("MaxFS"), std::string::npos);
  // Level 1b through constraint_set3_flag at level_idc 11: 99 macroblocks.
  EXPECT_NE(levelLimitViolation(66, 11, true, 22, 18, 1).find("MaxFS"), std::string::npos);
  EXPECT_EQ(levelLimitViolation(100, 11, true, 22, 18, 2), "");
  // Never more than 16 reference frames, whatever the picture size.
  EXPECT_EQ(levelLimitViolation(100, 51, false, 11, 9, 16), "");
  EXPECT_NE(levelLimitViolation(100, 51, false, 11, 9, 17).find("MaxDpbFrames"), std::string::npos);
  // A level_idc without a row is held to the highest level's limits.
  EXPECT_EQ(levelLimitViolation(66, 0, false, 256, 144, 4), "");
  EXPECT_NE(levelLimitViolation(66, 14, false, 257, 144, 1).find("MaxFS"), std::string::npos);
}

TEST(ResourceBounds, PictureAboveTheLevelIsRefused) {
  // 4096x4096 samples at level 1.1, and a picture of half a million macroblocks at level 5.1.
  Outcome run = damage::decodeStream(withSps([](SequenceParameterSet& sps) {
                                   sps.frameWidthInMbs = 256;
                                   sps.frameHeightInMbs = 256;
                                 }),
                                 FrameBytes);
  expectRefused(run, "MaxFS");
  EXPECT_NE(run.err.find("nal_unit_type 7"), std::string::npos) << run.err;
  EXPECT_TRUE(run.frames.empty());
  run = damage::decodeStream(withSps([](SequenceParameterSet& sps) {
                               sps.level_idc = 51;
                               sps.frameWidthInMbs = 1000;
                               sps.frameHeightInMbs = 500;
                             }),
                             FrameBytes);
  expectRefused(run, "above the 36864 macroblocks (MaxFS) of level_idc 51");
}

TEST(ResourceBounds, ReferenceFramesAboveTheLevelAreRefused) {
  Outcome run = damage::decodeStream(withSps([](SequenceParameterSet& sps) { sps.num_ref_frames = 40; }), FrameBytes);
  expectRefused(run, "num_ref_frames 40 is above");
}

TEST(ResourceBounds, WithinTheLevelDecodesAsBefore) {
  // An unknown level_idc keeps the stream decodable: it is held to the highest level's limits.
  const Outcome reference = damage::decodeStream(damage::joinUnits(baselineUnits()), FrameBytes);
  ASSERT_EQ(reference.exitCode, 0);
  Outcome run = damage::decodeStream(withSps([](SequenceParameterSet& sps) { sps.level_idc = 0; }), FrameBytes);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.frames, reference.frames);
}

TEST(ResourceBounds, SliceGroupMapOfMoreUnitsThanAnyPictureIsRefused) {
  PictureParameterSet pps;
  pps.pic_parameter_set_id = 0;
  pps.seq_parameter_set_id = 0;
  pps.numRefIdxL0Active = pps.numRefIdxL1Active = 1;
  pps.num_slice_groups_minus1 = 1;
  pps.slice_group_map_type = 6;
  pps.num_slice_group_map_units_minus1 = levelLimits(MaxLevelIdc).MaxFS;  // one unit too many
  pps.slice_group_id.assign(pps.num_slice_group_map_units_minus1 + 1, 0);
  Bytes unit;
  ASSERT_EQ(pps.writeNalUnit(unit), Ok);
  std::vector<Bytes> units = baselineUnits();
  units[1] = unit;
  expectRefused(damage::decodeStream(damage::joinUnits(units), FrameBytes), "picture parameter set");
}

// An SEI unit of many small scalability information messages would ask for far more memory than
// its bytes: both programs refuse it.
TEST(ResourceBounds, SeiUnitOfManyLargeRecordsIsRefused) {
  auto message = std::make_unique<ScalableSEI>();
  message->num_layers_minus1 = 0;
  BitWriteBuffer one;
  ASSERT_EQ(writeSeiMessage(*message, one), Ok);
  const size_t copies = MaxSeiRecordBytesPerUnit / sizeof(ScalableSEI) + 1;
  BitWriteBuffer rbsp;
  for (size_t k = 0; k < copies; ++k) rbsp.writeBytes(one.bytes().data(), static_cast<uint32_t>(one.bytes().size()));
  rbsp.writeTrailingBits();
  NalUnitHeader header;
  header.nal_unit_type = NalType::Sei;
  const Bytes sei = makeNalUnit(header, rbsp.bytes());
  EXPECT_LT(sei.size(), size_t{4096});

  std::vector<Bytes> units = baselineUnits();
  units[2] = sei;
  expectRefused(damage::decodeStream(damage::joinUnits(units), FrameBytes), "SEI");

  std::vector<Bytes> scalable =
      damage::splitUnits(h264test::readFile(h264test::testDataPath("../fuzz/data/trace_stream.264")));
  scalable.insert(scalable.begin(), sei);
  expectRefused(damage::sieveStream(damage::joinUnits(scalable), {}, true), "SEI message refused");
}

}  // namespace
