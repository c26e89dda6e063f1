// Macroblock-level syntax elements of the CABAC reader: every binarisation written by the test
// encoder with the contexts of the standard's tables and read back with constructed neighbour
// records, the context models compared afterwards.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cabac_test_support.h"
#include "macroblock/mb_mode_conversion.h"

namespace {

using h264::MacroblockData;
using h264::MbAccess;
using h264test::CabacSliceFixture;
using h264test::CabacSliceSetup;
using h264test::CabacTestWriter;
using Bins = std::vector<uint32_t>;

// A 3x3 picture: the current macroblock in the middle, A to its left, B above it.
constexpr uint32_t kCurrent = 4;
constexpr uint32_t kLeft = 3;
constexpr uint32_t kAbove = 1;

// The numbers are those of slice_type: 0 is P, 1 is B and 2 is I. The other settings keep their
// defaults.
CabacSliceSetup sliceOf(uint32_t sliceType) {
  CabacSliceSetup setup;
  setup.sliceType = sliceType;
  return setup;
}

// Table 9-36: mb_type of I slices ('T' the terminating bin 0, 'P' the terminating bin 1).
const char* const kITypeBins[26] = {
    "0",       "1T0000",  "1T0001",  "1T0010",  "1T0011",  "1T01000", "1T01001", "1T01010", "1T01011",
    "1T01100", "1T01101", "1T01110", "1T01111", "1T1000",  "1T1001",  "1T1010",  "1T1011",  "1T11000",
    "1T11001", "1T11010", "1T11011", "1T11100", "1T11101", "1T11110", "1T11111", "1P"};
// Table 9-37: mb_type of P slices (the intra prefix is "1") and of B slices (intra prefix "111101").
const char* const kPTypeBins[4] = {"000", "011", "010", "001"};
// The index is mb_type 0 to 22. The string 111101 is absent because it introduces an intra type.
const char* const kBTypeBins[23] = {"0",      "100",     "101",     "110000",  "110001",  "110010",
                                    "110011", "110100",  "110101",  "110110",  "110111",  "111110",
                                    "1110000", "1110001", "1110010", "1110011", "1110100", "1110101",
                                    "1110110", "1110111", "1111000", "1111001", "111111"};
// Table 9-38: sub_mb_type of P and B slices.
const char* const kPSubTypeBins[4] = {"1", "00", "011", "010"};
const char* const kBSubTypeBins[13] = {"0",     "100",   "101",    "11000",  "11001",  "11010", "11011",
                                       "111000", "111001", "111010", "111011", "11110", "11111"};

// Table 9-39 and 9.3.3.1.2: contexts of the mb_type bins.
void writeITypeInISlice(CabacTestWriter& w, uint32_t type, int inc) {
  // The callback gets the bin's index and the bins already written. Bin 1 is the terminating bin,
  // which has no context, so the switch has no case for it, yet it still takes a place in the
  // index. Type 5, "1T01000", with inc 0 uses contexts 3, then 6, 7, 8, 9 and 10. Type 1,
  // "1T0000", has so[3] equal to 0 and goes from 7 straight to 9 and 10.
  w.bins(kITypeBins[type], [&](int bin, const Bins& so) {
    switch (bin) {
      case 0: return 3 + inc;
      case 2: return 3 + 3;
      case 3: return 3 + 4;
      case 4: return so[3] != 0 ? 3 + 5 : 3 + 6;
      case 5: return so[3] != 0 ? 3 + 6 : 3 + 7;
      default: return 3 + 7;
    }
  });
}
// The I type as suffix of a P (offset 17) or B (offset 32) mb_type.
void writeITypeSuffix(CabacTestWriter& w, uint32_t type, int offset) {
  w.bins(kITypeBins[type], [&](int bin, const Bins& so) {
    switch (bin) {
      case 0: return offset;
      case 2: return offset + 1;
      case 3: return offset + 2;
      case 4: return so[3] != 0 ? offset + 2 : offset + 3;
      default: return offset + 3;
    }
  });
}
// The value must not be 4: the table ends at 3, and intra types begin at 5. Value 30 is a 1 in
// context 14 followed by the I_PCM string.
void writePType(CabacTestWriter& w, uint32_t value) {
  if (value >= 5) {
    w.decision(14, 1);
    writeITypeSuffix(w, value - 5, 17);
    return;
  }
  // The third bin depends on the second: "000" ends in context 16 and "011" in context 17. Context
  // 17 is also the first one of the intra suffix, so both adapt the same model.
  w.bins(kPTypeBins[value], [](int bin, const Bins& so) { return bin < 2 ? 14 + bin : (so[1] != 1 ? 16 : 17); });
}
void writeBType(CabacTestWriter& w, uint32_t value, int inc) {
  // With inc 2, value 3 ("110000") uses contexts 29, 30, 31 and then 32 three times, while value 1
  // ("100") uses 29, 30 and 32. Context 32 also opens the intra suffix, so the end of the prefix
  // and the start of the suffix adapt one model.
  auto ctxOf = [&](int bin, const Bins& so) {
    if (bin == 0) return 27 + inc;
    if (bin == 1) return 27 + 3;
    if (bin == 2) return so[1] != 0 ? 27 + 4 : 27 + 5;
    return 27 + 5;
  };
  if (value >= 23) {
    w.bins("111101", ctxOf);
    writeITypeSuffix(w, value - 23, 32);
    return;
  }
  w.bins(kBTypeBins[value], ctxOf);
}

// ---------------------------------------------------------------------------------------------

TEST(CabacReaderTest, ContextsStartFromTheStandardsValuesAndTheExtensionTable) {
  // The intra tables and the three cabac_init_idc tables are each tried at both ends and in the
  // middle of the QP range.
  for (int idc : {h264::kCabacInitIdcIntra, 0, 1, 2}) {
    for (int qp : {0, 26, 51}) {
      h264::CabacModel models[h264::CabacContext::Count];
      h264::CabacReader::initialiseContexts(models, qp, idc);
      auto contexts = [&](int i) { return int{h264::stateOf(models[i])}; };
      // These contexts are compared with the initial state function. Those of the scalable
      // extension come afterwards with literal values.
      for (int ctxIdx = 0; ctxIdx < 460; ++ctxIdx)
        ASSERT_EQ(contexts(ctxIdx), h264::cabacStateByte(h264::cabacInitialState(qp, ctxIdx, idc))) << ctxIdx;
      // (m, n) = (0, 64) gives pStateIdx 0 with valMPS 1; (0, 100) 36/1, (0, 80) 16/1,
      // (0, 50) 13/0, (0, 40) 23/0.
      bool intra = idc == h264::kCabacInitIdcIntra;
      for (int i = 0; i < 4; ++i) EXPECT_EQ(contexts(h264::CabacContext::BaseMode + i), 1);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(contexts(h264::CabacContext::MotionPrediction + i), 1);
      // The state byte is twice pStateIdx plus valMPS: 36/1 gives 73, 16/1 gives 33, 13/0 gives
      // 26. With m equal to 0 the QP has no effect, so one set of numbers serves all three QPs.
      const int residual[4] = {intra ? 1 : 73, intra ? 1 : 33, intra ? 1 : 26, intra ? 1 : 26};
      for (int i = 0; i < 4; ++i) EXPECT_EQ(contexts(h264::CabacContext::ResidualPrediction + i), residual[i]);
      EXPECT_EQ(contexts(h264::CabacContext::SmoothedReference), 46);
      for (int i = h264::CabacContext::Refinement1; i < h264::CabacContext::Count; ++i) EXPECT_EQ(contexts(i), 1);
    }
  }
}

// For None the tests never ask the fixture for the neighbour, which leaves it unavailable.
enum class Nb { None, Skipped, Coded };

TEST(CabacReaderTest, SkipFlagContextCountsAvailableNeighboursThatAreNotSkipped) {
  for (uint32_t sliceType : {0u, 1u}) {
    for (Nb left : {Nb::None, Nb::Skipped, Nb::Coded}) {
      for (Nb above : {Nb::None, Nb::Skipped, Nb::Coded}) {
        for (uint32_t skipped : {0u, 1u}) {
          CabacSliceFixture f(sliceOf(sliceType));
          if (left != Nb::None) f.neighbour(kLeft).skipFlag = left == Nb::Skipped;
          if (above != Nb::None) f.neighbour(kAbove).skipFlag = above == Nb::Skipped;
          int inc = (left == Nb::Coded ? 1 : 0) + (above == Nb::Coded ? 1 : 0);
          // The flag's contexts begin at 11 in P slices and at 24 in B slices, and each neighbour
          // that is available and not skipped adds 1. A coded left and a skipped above neighbour
          // in a B slice give 25.
          f.writer().decision((sliceType == 1 ? 24 : 11) + inc, skipped);
          // All bins are written before this call, and reading starts after it.
          MbAccess& access = f.start(kCurrent);
          bool result = false;
          ASSERT_EQ(f.reader().isMbSkipped(access, result), h264::Ok);
          EXPECT_EQ(result, skipped != 0);
          EXPECT_EQ(access.current->skipFlag, skipped != 0);
          f.expectEnd();
        }
      }
    }
  }
}

TEST(CabacReaderTest, ISliceMbTypesWithTheirNeighbourContexts) {
  // condTermFlagN: 0 for an unavailable neighbour and for I_NxN; an I_NxN neighbour coded in
  // base mode counts 1.
  struct Case {
    bool available;
    int32_t mode;
    bool baseMode;
    int condition;
  };
  const Case neighbours[] = {{false, h264::IntraNxN, false, 0},
                             {true, h264::IntraNxN, false, 0},
                             {true, h264::IntraNxN, true, 1},
                             {true, h264::Intra16x16 + 5, false, 1},
                             {true, h264::IntraPcm, false, 1}};
  // All 25 pairs are tried, so the increment takes its values 0, 1 and 2 from different causes.
  for (const Case& a : neighbours) {
    for (const Case& b : neighbours) {
      CabacSliceFixture f(sliceOf(2));
      for (auto [address, c] : {std::pair{kLeft, a}, std::pair{kAbove, b}}) {
        if (!c.available) continue;
        MacroblockData& mb = f.neighbour(address);
        mb.mbMode = c.mode;
        mb.baseModeFlag = c.baseMode;
      }
      int inc = a.condition + b.condition;
      // I_PCM is left out because its samples would have to follow in the stream. One macroblock
      // can read all the other types in turn, since the context depends on its neighbours and not
      // on its own last type.
      for (uint32_t type = 0; type < 25; ++type) writeITypeInISlice(f.writer(), type, inc);
      MbAccess& access = f.start(kCurrent);
      for (uint32_t type = 0; type < 25; ++type) {
        ASSERT_EQ(f.reader().readMbType(access), h264::Ok) << type;
        EXPECT_EQ(access.current->mbMode, static_cast<int32_t>(type) + h264::IntraNxN) << type;
      }
      f.expectEnd();
    }
  }
}

TEST(CabacReaderTest, PSliceMbTypesAndTheirIntraSuffixes) {
  CabacSliceFixture f(sliceOf(0));
  // Value 4 is missing because it has no bin string in CABAC.
  std::vector<uint32_t> values = {0, 1, 2, 3};
  for (uint32_t v = 5; v < 30; ++v) values.push_back(v);  // intra types but I_PCM
  for (uint32_t v : values) writePType(f.writer(), v);
  MbAccess& access = f.start(kCurrent);
  for (uint32_t v : values) {
    ASSERT_EQ(f.reader().readMbType(access), h264::Ok) << v;
    MacroblockData expected;
    // The expected mode comes from the conversion function, so this test covers the bins and their
    // contexts and not the mapping from mb_type to mode.
    ASSERT_EQ(h264::convertMbType(0, static_cast<int32_t>(v), expected), h264::Ok);
    EXPECT_EQ(access.current->mbMode, expected.mbMode) << v;
    EXPECT_EQ(access.current->listUsage, expected.listUsage) << v;
  }
  f.expectEnd();
}

TEST(CabacReaderTest, BSliceMbTypesWithTheirNeighbourContexts) {
  // condTermFlagN is 0 for an unavailable neighbour and for B_Skip and B_Direct_16x16.
  enum class Kind { None, Skipped, Direct, Inter, Intra };
  // The left neighbour goes through all five kinds. Three are enough above, where only its share
  // of 0 or 1 in the sum matters.
  for (Kind left : {Kind::None, Kind::Skipped, Kind::Direct, Kind::Inter, Kind::Intra}) {
    for (Kind above : {Kind::None, Kind::Direct, Kind::Intra}) {
      CabacSliceFixture f(sliceOf(1));
      auto set = [&](uint32_t address, Kind kind) {
        if (kind == Kind::None) return;
        MacroblockData& mb = f.neighbour(address);
        mb.skipFlag = kind == Kind::Skipped;
        // Skipped and direct macroblocks have the same mode and differ only in skipFlag, yet both
        // must count 0.
        mb.mbMode = kind == Kind::Inter ? h264::Inter16x8 : (kind == Kind::Intra ? h264::IntraNxN : h264::Skip);
      };
      set(kLeft, left);
      set(kAbove, above);
      auto condition = [](Kind k) { return k == Kind::Inter || k == Kind::Intra ? 1 : 0; };
      int inc = condition(left) + condition(above);
      std::vector<uint32_t> values;
      for (uint32_t v = 0; v < 23; ++v) values.push_back(v);
      // Intra types stop at 47, since 48 is I_PCM, whose samples would have to follow.
      for (uint32_t v = 23; v < 48; ++v) values.push_back(v);
      for (uint32_t v : values) writeBType(f.writer(), v, inc);
      MbAccess& access = f.start(kCurrent);
      for (uint32_t v : values) {
        ASSERT_EQ(f.reader().readMbType(access), h264::Ok) << v;
        MacroblockData expected;
        ASSERT_EQ(h264::convertMbType(1, static_cast<int32_t>(v), expected), h264::Ok);
        EXPECT_EQ(access.current->mbMode, expected.mbMode) << v;
        EXPECT_EQ(access.current->listUsage, expected.listUsage) << v;
      }
      f.expectEnd();
    }
  }
}

TEST(CabacReaderTest, SubMbTypesOfPAndBSlices) {
  for (uint32_t sliceType : {0u, 1u}) {
    CabacSliceFixture f(sliceOf(sliceType));
    const uint32_t count = sliceType == 0 ? 4 : 13;
    std::vector<uint32_t> values;
    // The rounds shift the values by one each time, so in P slices every type is read in every 8x8
    // block. For B slices they bring the count to 52, a multiple of the four types that one call
    // reads.
    for (uint32_t round = 0; round < 4; ++round)
      for (uint32_t v = 0; v < count; ++v) values.push_back((v + round) % count);
    for (uint32_t v : values) {
      if (sliceType == 0) {
        f.writer().bins(kPSubTypeBins[v], [](int bin, const Bins&) { return 21 + bin; });
      } else {
        // Type 1 ("100") uses contexts 36, 37 and 39, and type 3 ("11000") uses 36, 37, 38, 39 and
        // 39.
        f.writer().bins(kBSubTypeBins[v], [](int bin, const Bins& so) {
          if (bin < 2) return 36 + bin;
          if (bin == 2) return so[1] != 0 ? 38 : 39;
          return 39;
        });
      }
    }
    MbAccess& access = f.start(kCurrent);
    // No mb_type is read in this test, so the mode that sub-macroblock types belong to is set by
    // hand.
    access.current->mbMode = h264::Inter8x8;
    for (size_t i = 0; i < values.size(); i += 4) {
      ASSERT_EQ(f.reader().readSubMbTypes(access), h264::Ok);
      for (int k = 0; k < 4; ++k) {
        MacroblockData expected;
        ASSERT_EQ(h264::convertSubMbType(static_cast<int32_t>(sliceType), values[i + k], k, expected), h264::Ok);
        EXPECT_EQ(access.current->blockModes[k], expected.blockModes[k]) << values[i + k];
        // listUsage holds four bits for each 8x8 block, so only the group of block k is compared.
        EXPECT_EQ((access.current->listUsage >> (4 * k)) & 0xF, (expected.listUsage >> (4 * k)) & 0xF);
      }
    }
    f.expectEnd();
  }
}

// ---------------------------------------------------------------------------------------------
// mb_qp_delta, I_PCM and end of slice

void writeQpDelta(CabacTestWriter& w, int32_t delta, int inc) {
  // Positive values take the odd numbers and the rest the even ones: 1, -1, 2, -2 become 1, 2, 3,
  // 4. The number is written as that many ones and a closing zero, so -1 is 1, 1, 0 in contexts 60
  // + inc, 62 and 63.
  uint32_t k = delta > 0 ? static_cast<uint32_t>(2 * delta - 1) : static_cast<uint32_t>(-2 * delta);  // Table 9-3
  for (uint32_t bin = 0; bin <= k; ++bin) {
    int ctxIdx = bin == 0 ? 60 + inc : (bin == 1 ? 62 : 63);
    w.decision(ctxIdx, bin < k ? 1 : 0);
  }
}

TEST(CabacReaderTest, QpDeltaValuesAndWrap) {
  CabacSliceFixture f(sliceOf(2));
  const int32_t deltas[] = {0, 1, -1, 2, -2, 13, -13, 25, -26, 0, 7};
  int inc = 0;
  for (int32_t d : deltas) {
    writeQpDelta(f.writer(), d, inc);
    // The context of the next delta's first bin depends on whether this one was 0, so the order of
    // the list matters.
    inc = d != 0 ? 1 : 0;
  }
  MbAccess& access = f.start(kCurrent);
  int qp = access.lastQp;
  for (int32_t d : deltas) {
    ASSERT_EQ(f.reader().readQpDelta(access), h264::Ok) << d;
    // Each delta applies to lastQp and not to the QP read just before. The result wraps at 52:
    // from a lastQp of 30, a delta of 25 gives 107 % 52 = 3.
    EXPECT_EQ(access.current->qp, (qp + d + 52) % 52) << d;
    EXPECT_EQ(f.reader().lastQpDeltaNonZero(), d != 0);
  }
  f.expectEnd();
}

TEST(CabacReaderTest, QpDeltaOutsideItsRangeFails) {
  for (uint32_t k : {51u, 53u}) {  // +26, and beyond -26
    CabacSliceFixture f(sliceOf(2));
    // The bins are written out directly here. Number 51 is 2 * 26 - 1, so it stands for +26, one
    // above the highest allowed delta of 25.
    for (uint32_t bin = 0; bin <= k; ++bin) f.writer().decision(bin == 0 ? 60 : (bin == 1 ? 62 : 63), bin < k);
    MbAccess& access = f.start(kCurrent);
    EXPECT_EQ(f.reader().readQpDelta(access), h264::Failed) << k;
  }
}

// The first bin of mb_qp_delta has context 1 only after a macroblock whose own mb_qp_delta was
// not 0: a skipped macroblock, an I_PCM one and one with coded_block_pattern 0 count as 0.
TEST(CabacReaderTest, QpDeltaContextFollowsThePreviousMacroblockInDecodingOrder) {
  enum class Previous { Delta, Skipped, Pcm, CbpZero };
  // All bins of the three macroblocks go into one stream first. The second part of the loop then
  // reads them back in the same order.
  for (Previous previous : {Previous::Delta, Previous::Skipped, Previous::Pcm, Previous::CbpZero}) {
    CabacSliceFixture f(sliceOf(0));
    CabacTestWriter& w = f.writer();
    std::vector<uint8_t> samples(384, 0x80);
    // Macroblock 0: a delta of +3; macroblock 1: as `previous`; macroblock 2: a delta of -1.
    writeQpDelta(w, 3, 0);
    switch (previous) {
      case Previous::Delta: writeQpDelta(w, 2, 1); break;
      case Previous::Skipped: w.decision(11 + 1, 1); break;  // mb_skip_flag: A is macroblock 0
      case Previous::Pcm:
        writePType(w, 5 + 25);
        w.pcm(samples.data());
        break;
      // The two upper blocks see only A's clear luma bits, so their increment is 1. The two lower
      // blocks also have a block with bin 0 above them, which adds 2 and makes 3. A has no chroma
      // coefficients, so the chroma bin stays at context 77.
      case Previous::CbpZero:
        // A is macroblock 0 (Intra16x16 without AC, luma cbp 0), B is unavailable.
        for (int inc : {1, 1, 3, 3}) w.decision(73 + inc, 0);
        w.decision(77, 0);
        break;
    }
    // A context mismatch here means that the reader kept or dropped the memory of the last delta
    // wrongly.
    writeQpDelta(w, -1, previous == Previous::Delta ? 1 : 0);
    h264::CabacReader& r = f.reader();
    MbAccess* access = &f.start(0);
    // The mode is set by hand because no mb_type is read. Macroblock 1 has this one as its left
    // neighbour and takes contexts from it.
    access->current->mbMode = h264::Intra16x16;
    ASSERT_EQ(r.readQpDelta(*access), h264::Ok);
    access = &f.next(1);
    bool skipped = false;
    switch (previous) {
      case Previous::Delta: ASSERT_EQ(r.readQpDelta(*access), h264::Ok); break;
      case Previous::Skipped:
        ASSERT_EQ(r.isMbSkipped(*access, skipped), h264::Ok);
        EXPECT_TRUE(skipped);
        // A macroblock without a delta keeps the previous QP. Nothing is read that would set it,
        // so the test does it, here and in the next two cases.
        access->current->qp = access->lastQp;
        break;
      case Previous::Pcm:
        ASSERT_EQ(r.readMbType(*access), h264::Ok);
        ASSERT_EQ(access->current->mbMode, h264::IntraPcm);
        ASSERT_EQ(r.readPcm(*access), h264::Ok);
        // The last sample is checked, which shows that the block was read to its end.
        EXPECT_EQ(access->current->coefficients->pcmSamples()[383], 0x80);
        access->current->qp = access->lastQp;
        break;
      case Previous::CbpZero:
        access->current->mbMode = h264::Inter16x16;
        // The zero pattern is what clears the memory of the earlier delta. No delta follows it in
        // the stream.
        ASSERT_EQ(r.readCbp(*access), h264::Ok);
        EXPECT_EQ(access->current->cbpBits, 0u);
        access->current->qp = access->lastQp;
        break;
    }
    access = &f.next(2);
    ASSERT_EQ(r.readQpDelta(*access), h264::Ok);
    EXPECT_EQ(access->current->qp, access->lastQp - 1);
    f.expectEnd();
  }
}

TEST(CabacReaderTest, PcmSamplesFollowTheTypeAndTheEngineRestartsAfterThem) {
  for (int before = 0; before < 12; ++before) {
    CabacSliceFixture f(sliceOf(2));
    CabacTestWriter& w = f.writer();
    std::vector<uint8_t> samples(384);
    // The values wrap at 256 and shift with each round, so a displaced read cannot match.
    for (int i = 0; i < 384; ++i) samples[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + before);
    // Some predicted intra modes first, so that the engine has read ahead by varying amounts.
    for (int i = 0; i < before; ++i) w.decision(68, 1);
    // Type 25 is I_PCM. Its second bin is the terminating bin 1, after which the samples start at
    // a byte boundary.
    writeITypeInISlice(w, 25, 0);
    w.pcm(samples.data());
    writeITypeInISlice(w, 3, 1);  // macroblock 5: its left neighbour is the I_PCM macroblock
    MbAccess* access = &f.start(kCurrent);
    for (int i = 0; i < before; ++i) ASSERT_EQ(f.reader().readIntra4x4Mode(*access, 0), h264::Ok);
    ASSERT_EQ(f.reader().readMbType(*access), h264::Ok);
    ASSERT_EQ(access->current->mbMode, h264::IntraPcm);
    ASSERT_EQ(f.reader().readPcm(*access), h264::Ok);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), access->current->coefficients->pcmSamples()));
    // All 16 luma blocks of an I_PCM macroblock count as coded when later macroblocks look at them
    // for their contexts.
    EXPECT_EQ(access->current->codedBlockBits, 0xFFFFu);
    access = &f.next(5);
    // The engine has to be running again by now, because this type is coded arithmetically right
    // after the samples.
    ASSERT_EQ(f.reader().readMbType(*access), h264::Ok);
    EXPECT_EQ(access->current->mbMode, h264::IntraNxN + 3);
    f.expectEnd();
  }
}

TEST(CabacReaderTest, EndOfSliceFlagAndTruncatedData) {
  CabacSliceFixture f(sliceOf(2));
  f.writer().terminate(0);
  f.writer().terminate(0);
  MbAccess& access = f.start(kCurrent);
  // Starts as true so that the assignment of false can be seen.
  bool end = true;
  ASSERT_EQ(f.reader().isEndOfSlice(end), h264::Ok);
  EXPECT_FALSE(end);
  ASSERT_EQ(f.reader().isEndOfSlice(end), h264::Ok);
  EXPECT_FALSE(end);
  f.expectEnd();

  // A slice cut after a few bytes: reading on fails with EndOfBits, never beyond the data.
  CabacSliceFixture g(sliceOf(2));
  for (int i = 0; i < 200; ++i) writeITypeInISlice(g.writer(), static_cast<uint32_t>(i % 25), 0);
  g.writer().finish();
  // Six bytes hold far less than the 200 types written, so the data must run out inside the loop.
  std::vector<uint8_t> data(g.writer().bits().bytes().begin(), g.writer().bits().bytes().begin() + 6);
  h264::BitReadBuffer bits;
  ASSERT_EQ(bits.init(data.data(), 48), h264::Ok);
  // The reader is started directly on the shortened buffer, because the fixture's own start would
  // use all that was written.
  ASSERT_EQ(g.reader().startSlice(g.header(), bits), h264::Ok);
  MbAccess& cut = g.next(kCurrent);
  h264::Status status = h264::Ok;
  // The loop stops at the first status other than Ok, so the check below sees the first failure
  // and no later one.
  for (int i = 0; i < 200 && status == h264::Ok; ++i) status = g.reader().readMbType(cut);
  EXPECT_EQ(status, h264::EndOfBits);
  (void)access;
}

// ---------------------------------------------------------------------------------------------
// Prediction modes, transform size

TEST(CabacReaderTest, IntraPredictionModes) {
  CabacSliceFixture f(sliceOf(2));
  // A value of -1 stands for the predicted mode and takes the place of a mode in the stored array.
  const int8_t modes[16] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, 3, 0, 7, -1, 5};
  for (int8_t m : modes) {
    // A flag of 1 means that the predicted mode is used and nothing follows. Otherwise three bits
    // follow, the lowest first, all in context 69: mode 6 is written as 0, 1, 1.
    f.writer().decision(68, m < 0 ? 1 : 0);
    if (m >= 0)
      for (int bit = 0; bit < 3; ++bit) f.writer().decision(69, (static_cast<uint32_t>(m) >> bit) & 1);
  }
  for (int8_t m : {int8_t{5}, int8_t{-1}}) {  // one 8x8 mode
    f.writer().decision(68, m < 0 ? 1 : 0);
    if (m >= 0)
      for (int bit = 0; bit < 3; ++bit) f.writer().decision(69, (static_cast<uint32_t>(m) >> bit) & 1);
  }
  MbAccess& access = f.start(kCurrent);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(f.reader().readIntra4x4Mode(access, i), h264::Ok);
    EXPECT_EQ(access.current->intraPredModes[i], modes[i]) << i;
  }
  ASSERT_EQ(f.reader().readIntra8x8Mode(access, 8), h264::Ok);
  // An 8x8 mode is stored in all four 4x4 entries it covers. Block 8 in raster order covers 8, 9,
  // 12 and 13.
  for (int b : {8, 9, 12, 13}) EXPECT_EQ(access.current->intraPredModes[b], 5);
  ASSERT_EQ(f.reader().readIntra8x8Mode(access, 10), h264::Ok);
  EXPECT_EQ(access.current->intraPredModes[15], -1);
  // Index 1 is not the corner of an 8x8 block. The call must fail without reading a bin, or the
  // check of the end would not hold.
  EXPECT_EQ(f.reader().readIntra8x8Mode(access, 1), h264::Failed);
  f.expectEnd();
}

// condTermFlagN of intra_chroma_pred_mode: 0 for an unavailable, inter or I_PCM neighbour and
// for mode 0.
TEST(CabacReaderTest, ChromaPredictionModeContexts) {
  struct Case {
    bool available;
    int32_t mode;
    uint8_t chroma;
    int condition;
  };
  // The inter and I_PCM neighbours carry modes other than 0, so they count 0 because of their type
  // and not because of their stored mode.
  const Case cases[] = {{false, h264::IntraNxN, 0, 0}, {true, h264::Inter16x16, 2, 0}, {true, h264::IntraPcm, 1, 0},
                        {true, h264::IntraNxN, 0, 0},  {true, h264::IntraNxN, 3, 1},   {true, h264::Intra16x16, 1, 1}};
  for (const Case& a : cases) {
    for (const Case& b : cases) {
      CabacSliceFixture f(sliceOf(0));
      for (auto [address, c] : {std::pair{kLeft, a}, std::pair{kAbove, b}}) {
        if (!c.available) continue;
        MacroblockData& mb = f.neighbour(address);
        mb.mbMode = c.mode;
        mb.chromaPredMode = c.chroma;
      }
      int inc = a.condition + b.condition;
      // The code is unary with at most three bins: mode 1 is 1, 0, while mode 3 is 1, 1, 1 without
      // a closing zero. Only the first bin looks at the neighbours.
      for (uint32_t mode = 0; mode < 4; ++mode)
        for (uint32_t bin = 0; bin < 3 && bin <= mode; ++bin) f.writer().decision(bin == 0 ? 64 + inc : 67, bin < mode);
      MbAccess& access = f.start(kCurrent);
      access.current->mbMode = h264::IntraNxN;
      for (uint32_t mode = 0; mode < 4; ++mode) {
        ASSERT_EQ(f.reader().readChromaPredMode(access), h264::Ok);
        EXPECT_EQ(access.current->chromaPredMode, mode);
      }
      f.expectEnd();
    }
  }
}

TEST(CabacReaderTest, TransformSizeFlagContexts) {
  for (int left = 0; left < 3; ++left) {      // unavailable, flag 0, flag 1
    for (int above = 0; above < 3; ++above) {
      CabacSliceFixture f(sliceOf(0));
      if (left > 0) f.neighbour(kLeft).transformSize8x8Flag = left == 2;
      if (above > 0) f.neighbour(kAbove).transformSize8x8Flag = above == 2;
      // An unavailable neighbour counts the same as one with the flag at 0, so the context runs
      // from 399 to 401.
      int inc = (left == 2 ? 1 : 0) + (above == 2 ? 1 : 0);
      f.writer().decision(399 + inc, 1);
      f.writer().decision(399 + inc, 0);
      MbAccess& access = f.start(kCurrent);
      ASSERT_EQ(f.reader().readTransformSizeFlag(access), h264::Ok);
      EXPECT_TRUE(access.current->transformSize8x8Flag);
      ASSERT_EQ(f.reader().readTransformSizeFlag(access), h264::Ok);
      EXPECT_FALSE(access.current->transformSize8x8Flag);
      f.expectEnd();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// coded_block_pattern

// The neighbour kinds that coded_block_pattern distinguishes.
enum class CbpNb { None, Pcm, Skipped, Coded };

struct CbpNeighbour {
  CbpNb kind;
  uint32_t cbp;  // luma bits 0-3, chroma << 4 of a coded neighbour
};

// I_PCM and skipped neighbours both get empty cbpBits, though they count differently. The reader
// therefore has to look at the mode before the bits.
void setCbpNeighbour(CabacSliceFixture& f, uint32_t address, const CbpNeighbour& n) {
  if (n.kind == CbpNb::None) return;
  MacroblockData& mb = f.neighbour(address);
  mb.skipFlag = n.kind == CbpNb::Skipped;
  mb.mbMode = n.kind == CbpNb::Pcm ? h264::IntraPcm : (n.kind == CbpNb::Skipped ? h264::Skip : h264::Inter16x16);
  mb.cbpBits = n.kind == CbpNb::Coded ? h264::CbpBits::fromCodedBlockPattern(n.cbp) : 0;
}

// 9.3.3.1.1.4, written out for the test: luma bin b8 looks at the 8x8 block left of and above
// it; a block of another macroblock counts 0 when that macroblock is unavailable or I_PCM or
// has the block's bit set, a block of the current macroblock when its bin was 1.
int expectedLumaCondition(const CbpNeighbour& n, int b8OfNeighbour) {
  // Luma counts in the opposite sense to chroma: a neighbouring block adds to the context when it
  // has no coefficients.
  switch (n.kind) {
    case CbpNb::None: return 0;
    case CbpNb::Pcm: return 0;
    case CbpNb::Skipped: return 1;
    case CbpNb::Coded: return ((n.cbp >> b8OfNeighbour) & 1) != 0 ? 0 : 1;
  }
  return 0;
}
// The first chroma bin asks for a value of at least 1 and the second for 2. A neighbour with cbp
// 0x1A has chroma 1, so it counts for the first bin and not for the second.
int expectedChromaCondition(const CbpNeighbour& n, uint32_t atLeast) {
  switch (n.kind) {
    case CbpNb::None: return 0;
    case CbpNb::Pcm: return 1;
    case CbpNb::Skipped: return 0;
    case CbpNb::Coded: return (n.cbp >> 4) >= atLeast ? 1 : 0;
  }
  return 0;
}

TEST(CabacReaderTest, CodedBlockPatternContextsFromNeighbourBlocks) {
  std::vector<CbpNeighbour> neighbours = {{CbpNb::None, 0}, {CbpNb::Pcm, 0}, {CbpNb::Skipped, 0}};
  for (uint32_t cbp : {0x00u, 0x05u, 0x1Au, 0x2Fu, 0x23u}) neighbours.push_back({CbpNb::Coded, cbp});
  std::mt19937 rng(3);
  for (const CbpNeighbour& a : neighbours) {
    for (const CbpNeighbour& b : neighbours) {
      CabacSliceFixture f(sliceOf(0));
      setCbpNeighbour(f, kLeft, a);
      setCbpNeighbour(f, kAbove, b);
      std::vector<uint32_t> values;
      // Six patterns are read in turn into one macroblock, so bits left from the one before must
      // not enter the contexts of the next. The fixed seed gives the same patterns in each run.
      for (int i = 0; i < 6; ++i) values.push_back(rng() % 48);
      for (uint32_t cbp : values) {
        for (int b8 = 0; b8 < 4; ++b8) {
          // Left of 8x8 block 0 is block 1 of A, of block 2 block 3 of A; above block 0 is block 2 of B.
          int condA = (b8 & 1) != 0 ? (((cbp >> (b8 - 1)) & 1) ^ 1) : expectedLumaCondition(a, b8 + 1);
          // For cbp 0x05 and block 3, block 2 on the left has its bit set and counts 0, while
          // block 1 above has it clear and counts 1. The context is 73 + 2 = 75.
          int condB = b8 >= 2 ? (((cbp >> (b8 - 2)) & 1) ^ 1) : expectedLumaCondition(b, b8 + 2);
          f.writer().decision(73 + condA + 2 * condB, (cbp >> b8) & 1);
        }
        uint32_t chroma = cbp >> 4;
        // The first bin tells whether there is any chroma. Only then does a second one follow,
        // with its contexts four higher, to tell 1 from 2.
        f.writer().decision(77 + expectedChromaCondition(a, 1) + 2 * expectedChromaCondition(b, 1), chroma != 0);
        if (chroma != 0)
          f.writer().decision(81 + expectedChromaCondition(a, 2) + 2 * expectedChromaCondition(b, 2), chroma == 2);
      }
      MbAccess& access = f.start(kCurrent);
      access.current->mbMode = h264::Inter16x16;
      for (uint32_t cbp : values) {
        ASSERT_EQ(f.reader().readCbp(access), h264::Ok);
        EXPECT_EQ(access.current->cbpBits, h264::CbpBits::fromCodedBlockPattern(cbp)) << cbp;
      }
      f.expectEnd();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reference indices and motion vector differences

TEST(CabacReaderTest, RefIdxValuesAndBins) {
  CabacSliceFixture f(sliceOf(0));
  for (uint32_t value : {0u, 1u, 2u, 3u, 1u, 0u}) {
    // The index is unary: 2 is written as 1, 1, 0 in contexts 54, 58 and 59. Without neighbours
    // the first bin stays at 54.
    for (uint32_t bin = 0; bin <= value; ++bin) f.writer().decision(bin == 0 ? 54 : (bin == 1 ? 58 : 59), bin < value);
  }
  // A value beyond the list (4 entries) fails.
  for (uint32_t bin = 0; bin < 5; ++bin) f.writer().decision(bin == 0 ? 54 : (bin == 1 ? 58 : 59), 1);
  MbAccess& access = f.start(kCurrent);
  access.current->mbMode = h264::Inter16x16;
  for (uint32_t value : {0u, 1u, 2u, 3u, 1u, 0u}) {
    ASSERT_EQ(f.reader().readRefIdx16x16(access, 0, 0), h264::Ok);
    // The stored index is ref_idx plus 1, and a 16x16 partition fills the entries of all four 8x8
    // blocks.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(access.current->motion[0]->refIdx[k], static_cast<int8_t>(value + 1));
  }
  // The reader has to stop by itself at the end of the list, because the five ones have no closing
  // zero.
  EXPECT_EQ(f.reader().readRefIdx16x16(access, 0, 0), h264::Failed);
}

// condTermFlagN of ref_idx: 0 for an unavailable, skipped, intra or direct neighbour, for one
// that does not use the list and for ref_idx 0.
TEST(CabacReaderTest, RefIdxContextsFromNeighbourPartitions) {
  enum class Kind { None, Skipped, Intra, Direct16x16, Direct8x8, ListUnused, Ref0, Ref1 };
  const Kind kinds[] = {Kind::None, Kind::Skipped, Kind::Intra, Kind::Direct16x16, Kind::Direct8x8, Kind::ListUnused,
                        Kind::Ref0, Kind::Ref1};
  auto set = [](CabacSliceFixture& f, uint32_t address, Kind kind, int list) {
    if (kind == Kind::None) return;
    MacroblockData& mb = f.neighbour(address);
    for (auto* m : mb.motion) m->clear(-1);
    mb.skipFlag = kind == Kind::Skipped;
    // Skipped and direct 16x16 neighbours share a mode, while the direct 8x8 kind is visible only
    // in blockModes.
    mb.mbMode = kind == Kind::Intra ? h264::IntraNxN
                : kind == Kind::Skipped || kind == Kind::Direct16x16 ? h264::Skip
                : kind == Kind::Direct8x8 ? h264::Inter8x8
                                          : h264::Inter16x16;
    for (int k = 0; k < 4; ++k) {
      mb.blockModes[k] = kind == Kind::Direct8x8 ? h264::Direct : h264::Block8x8;
      // Direct partitions carry the indices direct prediction would give them.
      int8_t stored = kind == Kind::Ref0 ? 1 : (kind == Kind::ListUnused ? -1 : 2);
      // Skipped, intra and direct kinds all store 2, which is ref_idx 1 and would count if the
      // reader looked at the index alone. They must be ruled out by their kind first.
      mb.motion[list]->refIdx[k] = stored;
      // The other list holds ref_idx 2, so a reader that looks in the wrong list gets a different
      // context.
      mb.motion[1 - list]->refIdx[k] = 3;
    }
  };
  for (int list = 0; list < 2; ++list) {
    for (Kind a : kinds) {
      for (Kind b : kinds) {
        CabacSliceFixture f(sliceOf(1));
        set(f, kLeft, a, list);
        set(f, kAbove, b, list);
        // Only a neighbour that really uses ref_idx 1 counts: 1 for the left one and 2 for the one
        // above.
        int inc = (a == Kind::Ref1 ? 1 : 0) + 2 * (b == Kind::Ref1 ? 1 : 0);
        f.writer().decision(54 + inc, 1);
        f.writer().decision(58, 0);
        // The second partition of a 16x8 macroblock has the first one (ref_idx 1) above it.
        f.writer().decision(54 + (a == Kind::Ref1 ? 1 : 0) + 2, 0);
        MbAccess& access = f.start(kCurrent);
        access.current->mbMode = h264::Inter16x8;
        ASSERT_EQ(f.reader().readRefIdx16x8(access, list, 0), h264::Ok);
        EXPECT_EQ(access.current->motion[list]->refIdx[0], 2);
        // Block 8 is the first 4x4 block of the lower half. Its result goes to 8x8 block 2, where
        // 1 means ref_idx 0.
        ASSERT_EQ(f.reader().readRefIdx16x8(access, list, 8), h264::Ok);
        EXPECT_EQ(access.current->motion[list]->refIdx[2], 1);
        f.expectEnd();
      }
    }
  }
}

// MBAFF: a field neighbour of a frame macroblock has its indices halved (ref_idx 1 counts as 0).
TEST(CabacReaderTest, RefIdxConditionOfFieldNeighboursInMbaffFrames) {
  // The condition functions are static, so the records are linked by hand and no slice is written
  // or read.
  MacroblockData current;
  h264::MotionData motion[2];
  h264::MvdData mvd[2];
  MacroblockData neighbour;
  neighbour.motion[0] = &motion[0];
  neighbour.motion[1] = &motion[1];
  neighbour.mvd[0] = &mvd[0];
  neighbour.mvd[1] = &mvd[1];
  neighbour.mbMode = h264::Inter16x16;
  // Block 3 in raster order lies in 8x8 block 1, which is why refIdx[1] and mvd[3] are the entries
  // set below.
  h264::NeighbourBlock n{&neighbour, 15, 3, true};
  struct Case {
    bool mbaff;
    bool currentField;
    bool neighbourField;
    int8_t refIdx;  // ref_idx of the neighbour
    int condition;
  };
  // A field neighbour's ref_idx 1 halves to 0 for a frame macroblock and does not count, while 2
  // halves to 1 and does. No other combination changes the index.
  const Case cases[] = {{false, false, false, 0, 0}, {false, false, false, 1, 1}, {true, false, true, 1, 0},
                        {true, false, true, 2, 1},   {true, true, false, 1, 1},   {true, true, true, 1, 1},
                        {true, false, false, 1, 1},  {true, true, false, 0, 0}};
  for (const Case& c : cases) {
    current.fieldFlag = c.currentField;
    neighbour.fieldFlag = c.neighbourField;
    motion[0].refIdx[1] = static_cast<int8_t>(c.refIdx + 1);
    EXPECT_EQ(h264::CabacReader::refIdxCondition(current, c.mbaff, n, 0), c.condition)
        << c.mbaff << c.currentField << c.neighbourField << int{c.refIdx};
  }
  // Vertical mvd of MBAFF neighbours in the current macroblock's units; horizontal unchanged.
  mvd[0].mvd[3] = h264::Mv{-7, -7};
  struct MvdCase {
    bool mbaff;
    bool currentField;
    bool neighbourField;
    uint32_t x;
    uint32_t y;
  };
  // A field neighbour's vertical 7 doubles to 14 for a frame macroblock, and a frame neighbour's 7
  // halves to 3 for a field one. The absolute value comes before the halving: shifting -7 right
  // would give -4.
  const MvdCase mvdCases[] = {{false, false, false, 7, 7}, {true, false, true, 7, 14}, {true, true, false, 7, 3},
                              {true, true, true, 7, 7}};
  for (const MvdCase& c : mvdCases) {
    current.fieldFlag = c.currentField;
    neighbour.fieldFlag = c.neighbourField;
    EXPECT_EQ(h264::CabacReader::absMvdComponent(current, c.mbaff, n, 0, 0), c.x);
    EXPECT_EQ(h264::CabacReader::absMvdComponent(current, c.mbaff, n, 0, 1), c.y);
  }
  neighbour.mbMode = h264::IntraNxN;
  // The stored difference is still -7, but an intra neighbour counts 0.
  EXPECT_EQ(h264::CabacReader::absMvdComponent(current, true, n, 0, 1), 0u);
}

// mvd: UEG3 with uCoff 9 and a bypass sign; the first bin's context from the sum of the
// neighbours' absolute differences (below 3, 3 to 32, above 32).
void writeMvdComponent(CabacTestWriter& w, int32_t value, int offset, uint32_t absSum) {
  int inc = absSum < 3 ? 0 : (absSum <= 32 ? 1 : 2);
  uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
  uint32_t prefix = magnitude < 9 ? magnitude : 9;
  // Below 9 the prefix is that many ones and a closing zero. From 9 on it is nine ones without a
  // zero, and the rest follows as a suffix.
  for (uint32_t bin = 0; bin < prefix + (magnitude < 9 ? 1 : 0); ++bin) {
    // For -10 with offset 40 and a neighbour sum of 5, the nine bins use contexts 41, 43, 44, 45
    // and then 46 five times. The suffix codes 1, and the sign bin is 1.
    int ctxIdx = offset + (bin == 0 ? inc : (bin < 4 ? static_cast<int>(bin) + 2 : 6));
    w.decision(ctxIdx, bin < prefix ? 1 : 0);
  }
  if (magnitude >= 9) w.expGolombBypass(magnitude - 9, 3);
  // Zero has no sign bin, and writing one would shift all that follows.
  if (magnitude != 0) w.bypass(value < 0 ? 1 : 0);
}

TEST(CabacReaderTest, MvdValuesAndNeighbourContexts) {
  struct Sums {
    int16_t leftX, leftY, aboveX, aboveY;
  };
  // The sums lie on both sides of each limit: 2 and 3 for the lower one, 32 and 33 for the upper
  // one. The mixed signs show that absolute values are added.
  const Sums sums[] = {{0, 0, 0, 0}, {1, -1, 1, 1}, {2, 1, -1, -2}, {16, 16, -16, -17}, {-33, 40, 0, 0}, {0, 0, 33, -3}};
  // Taken in pairs as x and y. The list includes 8 and 9, between which the suffix begins, and
  // both ends of the 16-bit range.
  const int32_t values[] = {0, 1, -1, 2, 8, -8, 9, -9, 10, 100, -1000, 32767, -32768, 17};
  for (const Sums& s : sums) {
    for (bool leftIntra : {false, true}) {
      CabacSliceFixture f(sliceOf(0));
      MacroblockData& left = f.neighbour(kLeft);
      // An intra neighbour keeps its differences in the record, and the reader must still count
      // them as 0.
      left.mbMode = leftIntra ? h264::IntraNxN : h264::Inter16x16;
      for (h264::Mv& m : left.mvd[0]->mvd) m = h264::Mv{s.leftX, s.leftY};
      MacroblockData& above = f.neighbour(kAbove);
      above.mbMode = h264::Inter8x8;
      for (h264::Mv& m : above.mvd[0]->mvd) m = h264::Mv{s.aboveX, s.aboveY};
      uint32_t sumX = (leftIntra ? 0 : std::abs(s.leftX)) + std::abs(s.aboveX);
      uint32_t sumY = (leftIntra ? 0 : std::abs(s.leftY)) + std::abs(s.aboveY);
      for (size_t i = 0; i + 1 < std::size(values); i += 2) {
        writeMvdComponent(f.writer(), values[i], 40, sumX);
        writeMvdComponent(f.writer(), values[i + 1], 47, sumY);
      }
      MbAccess& access = f.start(kCurrent);
      access.current->mbMode = h264::Inter16x16;
      for (size_t i = 0; i + 1 < std::size(values); i += 2) {
        // The entries are cleared before each read, so a read that fills only some of the 16
        // blocks cannot pass on old values.
        for (h264::Mv& m : access.current->mvd[0]->mvd) m = h264::Mv{};
        ASSERT_EQ(f.reader().readMvd16x16(access, 0, 0), h264::Ok);
        for (const h264::Mv& m : access.current->mvd[0]->mvd) EXPECT_EQ(m, (h264::Mv{int16_t(values[i]), int16_t(values[i + 1])}));
      }
      f.expectEnd();
    }
  }
}

// Sub-partitions take their neighbours inside the macroblock; the list not read stays as it was.
TEST(CabacReaderTest, MvdOfSubPartitionsUsesTheDifferencesReadBefore) {
  CabacSliceFixture f(sliceOf(1));
  // 8x8 block 0 as four 4x4 partitions, list 1: (5, 0), (40, -3), (0, 2), (1, 1).
  const h264::Mv mvds[4] = {{5, 0}, {40, -3}, {0, 2}, {1, 1}};
  // Block 0: no neighbours; block 1: A = block 0; block 4: B = block 0; block 5: A = 4, B = 1.
  const uint32_t sumX[4] = {0, 5, 5, 0 + 40};
  // Vertically only the last block has a sum above 2: its 5 selects the second context.
  // Horizontally the sums 0, 5, 5 and 40 select the first, second, second and third.
  const uint32_t sumY[4] = {0, 0, 0, 2 + 3};
  for (int i = 0; i < 4; ++i) {
    writeMvdComponent(f.writer(), mvds[i].x, 40, sumX[i]);
    writeMvdComponent(f.writer(), mvds[i].y, 47, sumY[i]);
  }
  MbAccess& access = f.start(kCurrent);
  access.current->mbMode = h264::Inter8x8;
  const int blocks[4] = {0, 1, 4, 5};
  // The order is fixed, because each read takes its context from the differences that the reads
  // before it stored.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(f.reader().readMvd4x4(access, 1, blocks[i]), h264::Ok);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(access.current->mvd[1]->mvd[blocks[i]], mvds[i]);
  EXPECT_EQ(access.current->mvd[0]->mvd[0], h264::Mv{});
  f.expectEnd();
}

// ---------------------------------------------------------------------------------------------
// Scalable-extension flags and MBAFF pairs

TEST(CabacReaderTest, ScalableExtensionFlagContexts) {
  for (int left = 0; left < 3; ++left) {  // unavailable, base mode 0, base mode 1
    for (int above = 0; above < 3; ++above) {
      CabacSliceFixture f(sliceOf(0));
      if (left > 0) f.neighbour(kLeft).baseModeFlag = left == 2;
      if (above > 0) f.neighbour(kAbove).baseModeFlag = above == 2;
      // This condition is inverted: a neighbour counts unless it is in base mode, so even an
      // unavailable one adds 1. With no neighbours the increment is 2.
      int inc = (left == 2 ? 0 : 1) + (above == 2 ? 0 : 1);
      CabacTestWriter& w = f.writer();
      w.decision(h264::CabacContext::BaseMode + inc, 1);
      w.decision(h264::CabacContext::ResidualPrediction + 0, 1);  // base mode: context 0
      w.decision(h264::CabacContext::SmoothedReference, 1);
      // The eight motion prediction contexts are split into two groups of four, with list 1
      // starting at the fifth.
      w.decision(h264::CabacContext::MotionPrediction + 4, 1);     // list 1
      w.decision(h264::CabacContext::MotionPrediction + 0, 0);     // list 0
      w.decision(h264::CabacContext::ResidualPrediction + 3, 0);   // a refinement slice's choice
      MbAccess& access = f.start(kCurrent);
      bool flag = false;
      ASSERT_EQ(f.reader().readBaseModeFlag(access, flag), h264::Ok);
      EXPECT_TRUE(flag);
      EXPECT_TRUE(access.current->baseModeFlag);
      ASSERT_EQ(f.reader().readResidualPredFlag(access), h264::Ok);
      // The flags hold one bit for each 4x4 block, so a single flag for the macroblock sets all
      // 16.
      EXPECT_EQ(access.current->residualPredFlags, 0xFFFF);
      ASSERT_EQ(f.reader().readSmoothedRefFlag(access), h264::Ok);
      EXPECT_TRUE(access.current->smoothedRefFlag);
      ASSERT_EQ(f.reader().readMotionPredFlag16x8(access, 1, 8), h264::Ok);
      // The partition that starts at block 8 is the lower half, blocks 8 to 15.
      EXPECT_EQ(access.current->motion[1]->motionPredFlags, 0xFF00);
      // All bits are set first so that reading a 0 has something to clear.
      access.current->motion[0]->motionPredFlags = 0xFFFF;
      ASSERT_EQ(f.reader().readMotionPredFlag8x8(access, 0, 10), h264::Ok);
      // Block 10 starts the lower right 8x8 block, which holds 10, 11, 14 and 15. Those bits make
      // 0xCC00, and the others must stay.
      EXPECT_EQ(access.current->motion[0]->motionPredFlags, 0xFFFF & ~0xCC00);
      ASSERT_EQ(f.reader().readResidualPredFlagRefinement(access, 3), h264::Ok);
      EXPECT_EQ(access.current->residualPredFlags, 0);
      // There are four residual prediction contexts, so 3 is the last choice. The call with 4 must
      // fail before it takes a bin from the stream.
      EXPECT_EQ(f.reader().readResidualPredFlagRefinement(access, 4), h264::Failed);
      f.expectEnd();
    }
  }
}

// mb_field_decoding_flag counts the field pairs to the left and above. Until the flag of a
// pair is read, the pair takes the flag of the left pair, else of the above pair, else frame:
// before the top macroblock's skip flag, and before the bottom one's when the top was skipped.
TEST(CabacReaderTest, MbaffFieldFlagContextsAndInference) {
  struct Case {
    int left;   // 0 unavailable, 1 frame pair, 2 field pair
    int above;
    bool inferred;
  };
  // A frame pair on the left wins over a field pair above, as in {1, 2}. The pair above decides
  // only when the left one is unavailable.
  const Case cases[] = {{0, 0, false}, {1, 2, false}, {2, 1, true}, {0, 2, true}, {0, 1, false}, {2, 2, true}};
  for (const Case& c : cases) {
    for (int position = 0; position < 3; ++position) {  // top, bottom after a skipped top, bottom
      CabacSliceFixture f(sliceOf(0));
      MacroblockData& left = f.neighbour(kLeft);
      left.fieldFlag = c.left == 2;
      MacroblockData& above = f.neighbour(kAbove);
      above.fieldFlag = c.above == 2;
      MacroblockData& top = f.neighbour(7);  // stands for the other macroblock of the pair
      top.skipFlag = position == 1;
      // Set to field in every case, so an inferred frame flag has to overwrite it and a flag that
      // was read has to survive.
      top.fieldFlag = true;
      int inc = (c.left == 2 ? 1 : 0) + (c.above == 2 ? 1 : 0);
      // Skipped neighbours: whichever macroblock of the pairs A and B the skip flag's context
      // looks at, it counts 0.
      left.skipFlag = above.skipFlag = true;
      f.writer().decision(11, 1);
      f.writer().decision(70 + inc, 1);
      MbAccess& access = f.start(kCurrent);
      // The pair state is set up by hand, and unavailable pairs point to the sentinel record.
      access.mbaff = true;
      access.isTopMb = position == 0;
      access.pairOther = &top;
      access.leftPair[0] = access.leftPair[1] = c.left != 0 ? &left : access.sentinel;
      access.abovePair[0] = access.abovePair[1] = c.above != 0 ? &above : access.sentinel;
      access.aboveLeftPair[0] = access.aboveLeftPair[1] = access.sentinel;
      access.aboveRightPair[0] = access.aboveRightPair[1] = access.sentinel;
      access.current->fieldFlag = true;  // as the top macroblock's read flag left it
      bool skipped = false;
      ASSERT_EQ(f.reader().isMbSkipped(access, skipped), h264::Ok);
      EXPECT_TRUE(skipped);
      bool expected = position == 2 ? true : c.inferred;  // a read flag stays
      EXPECT_EQ(access.current->fieldFlag, expected) << position;
      // Both macroblocks of a pair share the flag, so inference has to update the other one as
      // well.
      EXPECT_EQ(top.fieldFlag, expected) << position;
      if (position != 2) {
        // The motion data has its own copy of the flag, which must follow when the flag is
        // inferred.
        EXPECT_EQ(access.current->motion[1]->fieldFlag, expected) << position;
      }
      // Cleared so that the value 1 read from the stream is seen to arrive. The other macroblock
      // and its motion vector differences must receive it too.
      access.current->fieldFlag = false;
      ASSERT_EQ(f.reader().readFieldFlag(access), h264::Ok);
      EXPECT_TRUE(access.current->fieldFlag);
      EXPECT_TRUE(top.fieldFlag);
      EXPECT_TRUE(top.mvd[0]->fieldFlag);
      // In a field pair the top macroblock belongs to the top field, 1, and the bottom one to the
      // bottom field, 2.
      EXPECT_EQ(access.picStructure, position == 0 ? 1 : 2);
      f.expectEnd();
    }
  }
}

}  // namespace
