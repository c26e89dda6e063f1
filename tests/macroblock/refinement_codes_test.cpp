// Progressive refinement codes of the CAVLC reader: the code words against a writer written
// from their definitions, the slice-start tables, the slots of the refinement macroblock header,
// block flags and refinement symbols with their adaptive statistics over sequences, the
// significance runs of both modes as tables of cases (the faulty codes among them), and cut data.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "macroblock/cavlc_reader.h"
#include "macroblock/refinement_codes.h"
#include "refinement_test_support.h"

namespace {

using h264::CavlcReader;
using h264::CavlcRefinementCodes;
using h264::MbSymbolReader;
using h264::RefinementCodeTables;
using h264::Status;
namespace ResidualKind = h264::ResidualKind;
using h264test::ExactBits;
using h264test::JoinedFragments;
using h264test::RefinementBlocks;
using h264test::RefinementCodeWriter;
using Values = std::map<int, int>;  // scan position -> value

// A CAVLC reader over written data, with R and A.
struct CavlcFixture {
  explicit CavlcFixture(bool fieldPicture = false) : blocks(false, fieldPicture) {}

  // The softEnd argument picks what happens when the bits run out: with true a read returns
  // EndOfBits, with false it throws BitReadBuffer::ReadStop.
  void start(const RefinementCodeWriter& w, bool softEnd = true) { startCut(w, w.bitCount(), softEnd); }
  // A bitCount below the written length gives cut data. The reader keeps pointing at these bits,
  // so the fixture owns them. A failing ASSERT_EQ here leaves only this function, not the calling
  // test, which then goes on with a reader that was not started.
  void startCut(const RefinementCodeWriter& w, uint32_t bitCount, bool softEnd = true) {
    bits = std::make_unique<ExactBits>(w.data(), bitCount, softEnd);
    ASSERT_EQ(reader.startSlice(blocks.header(), bits->bits()), h264::Ok);
  }
  uint32_t bitsLeft() { return reader.bitReader()->bitsLeft(); }

  RefinementBlocks blocks;
  CavlcReader reader;
  std::unique_ptr<ExactBits> bits;
};

// ---------------------------------------------------------------------------------------------
// Code words

TEST(CavlcRefinementCodes, CodeFamiliesRoundTrip) {
  // Family 5 has no code of its own: it is written as family 4 and must read back as family 4,
  // which pins that the reader treats a family number above 4 as 4.
  for (uint32_t family = 0; family <= 5; ++family) {
    RefinementCodeWriter w;
    for (uint32_t v = 0; v < 40; ++v) w.family(family > 4 ? 4 : family, v);
    ExactBits bits(w.data(), w.bitCount(), true);
    RefinementCodeTables tables;
    CavlcRefinementCodes codes(bits.bits(), tables);
    for (uint32_t v = 0; v < 40; ++v) {
      // 99 lies outside the 40 written values, so a read that returns Ok without setting its
      // output is noticed.
      uint32_t value = 99;
      ASSERT_EQ(codes.codeFamily(family, value), h264::Ok) << family << " " << v;
      EXPECT_EQ(value, v) << "family " << family;
    }
    // Equal values alone could hide a last code that is read too short; no bits left shows that
    // writer and reader agree on the total length.
    EXPECT_EQ(bits.bits().bitsLeft(), 0u) << family;
  }
}

TEST(CavlcRefinementCodes, CodeWordsAsDefined) {
  struct Case {
    const char* bits;
    int code;  // 0..4 a code family, 5 truncatedUnary4, 6 golomb(1), 7 golomb(2)
    uint32_t value;
  };
  // Family 0 counts the zeros before a one. In family 1 each leading zero adds 2 and the bit after
  // the one adds 0 or 1, so 00011 is 3 * 2 + 0 = 6. In family 2 each leading pair 00 adds 3, so
  // 000001 is 3 + 3 + 2 = 8. The longest truncated unary code, 0000, has no closing one. golomb(2)
  // counts ones up to a zero, two for each, then a rest of 0, 10 or 11; so 1111011 is 4 * 2 + 2 =
  // 10, and both 011 and 100 give 2.
  const Case cases[] = {
      {"1", 0, 0},     {"0001", 0, 3}, {"11", 1, 0},    {"10", 1, 1},   {"011", 1, 2},  {"010", 1, 3},
      {"00011", 1, 6}, {"11", 2, 0},   {"10", 2, 1},    {"01", 2, 2},   {"0011", 2, 3}, {"000001", 2, 8},
      {"1", 3, 0},     {"011", 3, 1},  {"00011", 3, 4}, {"1", 4, 0},    {"011", 4, 1},  {"0010", 4, 4},
      {"1", 5, 0},     {"01", 5, 1},   {"001", 5, 2},   {"0001", 5, 3}, {"0000", 5, 4}, {"0", 6, 0},
      {"1110", 6, 3},  {"00", 7, 0},   {"010", 7, 1},   {"011", 7, 2},  {"100", 7, 2},  {"1111011", 7, 10},
  };
  for (const Case& c : cases) {
    RefinementCodeWriter w;
    w.code(c.bits);
    ExactBits bits(w.data(), w.bitCount(), true);
    RefinementCodeTables tables;
    CavlcRefinementCodes codes(bits.bits(), tables);
    uint32_t value = 99;
    Status status = c.code <= 4   ? codes.codeFamily(static_cast<uint32_t>(c.code), value)
                    : c.code == 5 ? codes.truncatedUnary4(value)
                                  : codes.golomb(c.code == 6 ? 1 : 2, value);
    ASSERT_EQ(status, h264::Ok) << c.bits << " code " << c.code;
    EXPECT_EQ(value, c.value) << c.bits << " code " << c.code;
    // A code word must be consumed whole; a value that is right after too few bits would shift the
    // reads that follow in a slice.
    EXPECT_EQ(bits.bits().bitsLeft(), 0u) << c.bits << " code " << c.code;
  }
}

TEST(CavlcRefinementCodes, GroupCodesOfBothTablesAndBlockFlagCodes) {
  RefinementCodeWriter w;
  // A group of three symbols is numbered as a base 3 number with the first symbol highest: x = 14
  // is 9 + 3 + 2 and so the symbols 1, 1, 2. All 27 groups are written for table 0 and then for
  // table 1, and the reads below keep to that order.
  for (int table = 0; table < 2; ++table)
    for (uint32_t x = 0; x < 27; ++x) w.refinementGroup(table, x / 9, (x % 9) / 3, x % 3);
  for (uint32_t flags = 0; flags < 16; ++flags) w.blockFlagGroupCode(flags);
  ExactBits bits(w.data(), w.bitCount(), true);
  RefinementCodeTables tables;
  CavlcRefinementCodes codes(bits.bits(), tables);
  for (int table = 0; table < 2; ++table) {
    for (uint32_t x = 0; x < 27; ++x) {
      uint32_t index = 99;
      // The result is the index into the code table, so the entries of both tables have to stay
      // sorted by the base 3 number of the group.
      ASSERT_EQ(codes.vlc(h264::kRefinementGroupCodes[table], h264::kRefinementGroupCodeCount, index), h264::Ok);
      EXPECT_EQ(index, x) << "table " << table;
    }
  }
  for (uint32_t flags = 0; flags < 16; ++flags) {
    uint32_t index = 99;
    // Here the index is the four flags themselves, so reordering the code table would change the
    // meaning of the flags that are read.
    ASSERT_EQ(codes.vlc(h264::kBlockFlagGroupCodes, h264::kBlockFlagGroupCodeCount, index), h264::Ok);
    EXPECT_EQ(index, flags);
  }
  EXPECT_EQ(bits.bits().bitsLeft(), 0u);
}

TEST(CavlcRefinementCodes, VlcWithoutMatchUpToTheLongestCodeFails) {
  const h264::RefinementVlcCode codes[2] = {{1, 1}, {1, 2}};  // "1", "01": "00" matches nothing
  RefinementCodeWriter w;
  // The longest code has two bits, and a third bit is there to be read, so the result is Failed
  // for want of a match and not EndOfBits for want of data.
  w.code("001");
  ExactBits bits(w.data(), w.bitCount(), true);
  RefinementCodeTables tables;
  CavlcRefinementCodes reader(bits.bits(), tables);
  uint32_t index = 0;
  EXPECT_EQ(reader.vlc(codes, 2, index), h264::Failed);
}

// ---------------------------------------------------------------------------------------------
// Slice-start tables (slots 53 to 55)

TEST(CavlcRefinementSlots, EndOfBlockTables) {
  using Table = std::vector<uint32_t>;
  struct Case {
    const char* name;
    bool chroma;
    std::function<void(RefinementCodeWriter&)> write = {};
    Table expected;  // luma: 16 entries; chroma: entries 1..15
    const char* cause = nullptr;
  };
  const Case cases[] = {
      {"prefix 0: one entry of n - 1, then a staircase from v",
       false,
       [](RefinementCodeWriter& w) {
         // The prefix asks for one entry of 15. Entry 1 takes v = 3 by itself and the first run
         // adds two more, entries 2 and 3. The later runs are plain counts: three entries of 2,
         // four entries of 1. What is left, entries 11 to 15, becomes 0.
         w.code("0");
         w.golomb2(3);
         w.golomb1(2);
         w.golomb1(3);
         w.golomb1(4);
       },
       {15, 3, 3, 3, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
      {"prefix 111: k = 0, entry 0 is v",
       false,
       [](RefinementCodeWriter& w) {
         // With no entries of n - 1, v = 2 stands at entry 0 and the run of 1 repeats it at entry
         // 1. The run of 0 for level 1 gives no entry, so the staircase goes from 2 straight to 0.
         w.code("111");
         w.golomb2(2);
         w.golomb1(1);
         w.golomb1(0);
       },
       {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"prefix 110: three entries of n - 1; the remainder code 11 of golomb(2)",
       false,
       [](RefinementCodeWriter& w) {
         // Entries 0 to 2 are 15 and entry 3 takes v = 4 by itself, so the run of 12 reaches the
         // last entry exactly.
         w.code("110");
         w.code("1011");  // golomb(2): one 1, 0, then "11": 2 + 2
         w.golomb1(12);   // fills entries 4..15
       },
       {15, 15, 15, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
      {"a full table ends the staircase before its last levels",
       false,
       [](RefinementCodeWriter& w) {
         // Two entries of 15, then v = 9 at entry 2 by itself; after the run nothing is left to
         // fill, and the reader must not look for runs of the lower levels.
         w.code("10");
         w.golomb2(9);
         w.golomb1(13);  // fills entries 3..15; levels 8 .. 1 are not coded
       },
       {15, 15, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
      {"a run beyond the last entry fails",
       false,
       [](RefinementCodeWriter& w) {
         // Entry 0 is 15, entry 1 takes v = 2 and the run of 10 covers entries 2 to 11. That
         // leaves entries 12 to 15, one fewer than the run of 5 for level 1 asks for.
         w.code("0");
         w.golomb2(2);
         w.golomb1(10);
         w.golomb1(5);  // 4 entries were left
       },
       {},
       MbSymbolReader::kTableBeyondEntries},
      {"chroma: 15 entries from index 1 (n - 1 = 14); entry 0 stays 15",
       true,
       [](RefinementCodeWriter& w) {
         // Counting starts at index 1: two entries of 14, then v = 1 at entry 3 and its run of 3
         // up to entry 6. Level 1 is the lowest coded one, so no further run follows.
         w.code("10");
         w.golomb2(1);
         w.golomb1(3);
       },
       {14, 14, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CavlcFixture f;
    RefinementCodeWriter w;
    c.write(w);
    f.start(w);
    RefinementCodeTables& tables = f.reader.refinementTables();
    // 77 occurs in no expected table. It shows which entries a read has written, including chroma
    // entry 0, which has to become 15 although no bit codes it.
    for (uint32_t& e : tables.lumaEobTable) e = 77;
    for (uint32_t& e : tables.chromaEobTable) e = 77;
    Status status = c.chroma ? f.reader.startChromaPasses() : f.reader.startLumaPasses();
    if (c.cause != nullptr) {
      EXPECT_EQ(status, h264::Failed) << c.name;
      EXPECT_STREQ(f.reader.failureCause(), c.cause) << c.name;
      // This is why a table has to be decoded completely before the reader's own copy is changed:
      // the failure comes at the second run, after several entries are already known.
      for (uint32_t e : tables.lumaEobTable) EXPECT_EQ(e, 77u) << c.name << ": a failed read writes nothing";
      continue;
    }
    ASSERT_EQ(status, h264::Ok) << c.name;
    // No bits left proves that the staircase stopped where it should, in particular that a full
    // table or level 1 ends the reading.
    EXPECT_EQ(f.bitsLeft(), 0u) << c.name;
    if (c.chroma) {
      EXPECT_EQ(tables.chromaEobTable[0], 15u) << c.name;
      EXPECT_EQ(Table(tables.chromaEobTable + 1, tables.chromaEobTable + 16), c.expected) << c.name;
    } else {
      EXPECT_EQ(Table(tables.lumaEobTable, tables.lumaEobTable + 16), c.expected) << c.name;
    }
  }
}

TEST(CavlcRefinementSlots, SignificanceCodeTable) {
  CavlcFixture f;
  RefinementCodeWriter w;
  // The 4-bit field holds the index of the last coded entry, not the count: 5 announces six codes.
  // The entries behind them are set to 0 by the read, as the preset of 9 makes visible.
  w.u(5, 4);  // entries 0..5 are coded
  for (uint32_t v : {4u, 0u, 1u, 2u, 3u, 4u}) w.truncatedUnary4(v);
  f.start(w);
  uint8_t* table = f.reader.refinementTables().significanceCodeTable;
  for (int i = 0; i < 16; ++i) table[i] = 9;
  ASSERT_EQ(f.reader.readSignificanceCodeTable(16), h264::Ok);
  EXPECT_EQ(std::vector<uint8_t>(table, table + 16),
            (std::vector<uint8_t>{4, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f.bitsLeft(), 0u);
  // All bits are used up by now, so a read would give EndOfBits; Failed shows that a size of 15 is
  // refused before anything is read.
  EXPECT_EQ(f.reader.readSignificanceCodeTable(15), h264::Failed);
}

// ---------------------------------------------------------------------------------------------
// Macroblock header slots

TEST(CavlcRefinementSlots, ChromaStartCycleQpDeltaTransformFlagAndEndFlag) {
  CavlcFixture f;
  RefinementCodeWriter w;
  // Spaces in the string only separate code words. The start cycle is coded as 0 for 1, 10 for 2
  // and 11 for 3.
  w.code("0 10 11");
  w.se(-1);
  w.se(25);
  w.se(3);
  w.code("1 0");
  w.se(-27);
  f.start(w);
  for (uint32_t expected : {1u, 2u, 3u}) {
    uint32_t cycle = 0;
    ASSERT_EQ(f.reader.readChromaStartCycle(cycle), h264::Ok);
    EXPECT_EQ(cycle, expected);
  }
  h264::MacroblockData& r = f.blocks.rMb();
  // The second argument is the QP the delta is added to. The three calls cover a wrap below 0, a
  // wrap above 51 and a sum that stays in range; the result goes to the macroblock's qp.
  ASSERT_EQ(f.reader.readRefinementQpDelta(f.blocks.r(), 0), h264::Ok);
  EXPECT_EQ(r.qp, 51);  // (0 - 1 + 52) mod 52
  ASSERT_EQ(f.reader.readRefinementQpDelta(f.blocks.r(), 40), h264::Ok);
  EXPECT_EQ(r.qp, 13);  // (40 + 25) mod 52
  ASSERT_EQ(f.reader.readRefinementQpDelta(f.blocks.r(), 20), h264::Ok);
  EXPECT_EQ(r.qp, 23);
  // The flag is stored in R and in A alike. The second read, of a 0, has to clear both again, so
  // the store is an assignment and not an OR.
  ASSERT_EQ(f.reader.readRefinementTransformSizeFlag(f.blocks.r(), f.blocks.accumulated()), h264::Ok);
  EXPECT_TRUE(r.transformSize8x8Flag);
  EXPECT_TRUE(f.blocks.accumulated().transformSize8x8Flag);
  ASSERT_EQ(f.reader.readRefinementTransformSizeFlag(f.blocks.r(), f.blocks.accumulated()), h264::Ok);
  EXPECT_FALSE(r.transformSize8x8Flag);
  EXPECT_FALSE(f.blocks.accumulated().transformSize8x8Flag);
  uint32_t before = f.bitsLeft();
  bool end = false;
  // The bits of the delta of -27 are still unread here, so the unchanged bit count really shows
  // that the end flag is derived and not read.
  ASSERT_EQ(f.reader.readRefinementEndFlag(end), h264::Ok);
  EXPECT_TRUE(end);
  EXPECT_EQ(f.bitsLeft(), before) << "the end flag has no bits";
  // A known value that the sum could not give by chance shows that a refused delta leaves qp
  // alone.
  r.qp = 7;
  EXPECT_EQ(f.reader.readRefinementQpDelta(f.blocks.r(), 20), h264::Failed) << "a delta of -27";
  EXPECT_EQ(r.qp, 7);
}

TEST(CavlcRefinementSlots, ChromaBlockFlagsAndCbpBits) {
  CavlcFixture f;
  RefinementCodeWriter w;
  // In the order of the calls: DC of component 1 coded, DC of component 0 not, AC block 6 coded,
  // AC block 2 not.
  w.code("1 0 1 0");
  f.start(w);
  h264::MacroblockData& r = f.blocks.rMb();
  h264::MacroblockData& a = f.blocks.accumulated();
  bool coded = false;
  ASSERT_EQ(f.reader.readChromaDcBlockFlag(f.blocks.r(), a, 1, coded), h264::Ok);
  EXPECT_TRUE(coded);
  ASSERT_EQ(f.reader.readChromaDcBlockFlag(f.blocks.r(), a, 0, coded), h264::Ok);
  EXPECT_FALSE(coded);
  ASSERT_EQ(f.reader.readChromaAcBlockFlag(f.blocks.r(), a, 6, coded), h264::Ok);
  EXPECT_TRUE(coded);
  ASSERT_EQ(f.reader.readChromaAcBlockFlag(f.blocks.r(), a, 2, coded), h264::Ok);
  EXPECT_FALSE(coded);
  // Chroma DC flags sit at bit 24 plus the component and chroma AC flags at bit 16 plus the block:
  // component 1 gives bit 25, block 6 gives bit 22. A flag of 0 sets nothing.
  const uint32_t bits = (1u << 25) | (1u << 22);
  EXPECT_EQ(r.codedBlockBits, bits);
  EXPECT_EQ(a.codedBlockBits, bits);
  EXPECT_EQ(f.bitsLeft(), 0u);
  // Components run from 0 to 1 and AC blocks from 0 to 7. With no bits left, Failed instead of
  // EndOfBits shows that the index is checked before the read.
  EXPECT_EQ(f.reader.readChromaDcBlockFlag(f.blocks.r(), a, 2, coded), h264::Failed);
  EXPECT_EQ(f.reader.readChromaAcBlockFlag(f.blocks.r(), a, 8, coded), h264::Failed);

  // The cbp bits read nothing: R's values go to A.
  struct CbpCase {
    uint32_t rChroma, aChroma;
    bool bit0, bit1;
    uint32_t rAfter, aAfter;
  };
  // The chroma value takes 0 to 2. Bit 0 means that it is not 0, so a value of 2 gives true
  // although its lowest bit is clear; bit 1 means that it is 2. A collects by OR: 1 from R over 2
  // in A gives 3, while R keeps its own value.
  const CbpCase cbpCases[] = {
      {0, 0, false, false, 0, 0}, {1, 0, true, false, 1, 1}, {2, 0, true, true, 2, 2}, {1, 2, true, false, 1, 3}};
  for (const CbpCase& c : cbpCases) {
    // The chroma part of cbpBits begins at bit 28.
    r.cbpBits = c.rChroma << 28;
    a.cbpBits = c.aChroma << 28;
    bool bit = false;
    ASSERT_EQ(f.reader.readChromaCbpBit0(f.blocks.r(), a, bit), h264::Ok);
    EXPECT_EQ(bit, c.bit0);
    // Bit 1 is asked for only after a set bit 0, the order in which the two belong together.
    if (bit) {
      ASSERT_EQ(f.reader.readChromaCbpBit1(f.blocks.r(), a, bit), h264::Ok);
      EXPECT_EQ(bit, c.bit1);
    }
    EXPECT_EQ(h264::CbpBits::chromaCbp(r.cbpBits), c.rAfter) << c.rChroma << " " << c.aChroma;
    EXPECT_EQ(h264::CbpBits::chromaCbp(a.cbpBits), c.aAfter) << c.rChroma << " " << c.aChroma;
  }
  r.cbpBits = h264::CbpBits::fromCodedBlockPattern(0b1010);
  a.cbpBits = 0;
  // The third argument is the first 4x4 block of the 8x8 block in raster order: 0, 2, 8 and 10 for
  // b8 from 0 to 3. The two arguments have to agree; block 2 with b8 = 0 is refused below.
  for (int b8 = 0; b8 < 4; ++b8)
    ASSERT_EQ(f.reader.readLuma8x8CbpBit(f.blocks.r(), a, 2 * (b8 & 1) + 8 * (b8 >> 1), b8), h264::Ok);
  // A started at 0, so after the four calls it holds exactly the luma bits of R.
  EXPECT_EQ(a.cbpBits, h264::CbpBits::fromCodedBlockPattern(0b1010));
  EXPECT_EQ(f.reader.readLuma8x8CbpBit(f.blocks.r(), a, 2, 0), h264::Failed);
  EXPECT_EQ(f.bitsLeft(), 0u);

  // The bit number in codedBlockBits is the raster number of the luma block.
  r.codedBlockBits = 1u << 9;
  EXPECT_TRUE(f.reader.isBlockCoded(r, 9));
  EXPECT_FALSE(f.reader.isBlockCoded(r, 8));
}

TEST(CavlcRefinementSlots, LumaPartEndsOnAByteBoundaryAndFragmentStopIsKept) {
  CavlcFixture f;
  RefinementCodeWriter w;
  // Nine bits: after the first 3 the position is inside a byte, after 5 more it is on the
  // boundary, and one bit stays behind so that the end of data plays no part.
  w.code("101 00000 1");
  f.start(w);
  uint32_t value = 0;
  ASSERT_EQ(f.reader.readCode(value, 3, "test"), h264::Ok);
  // The end of the luma part does not skip to the boundary; it fails if the position is not
  // already there.
  EXPECT_EQ(f.reader.finishLumaPart(), h264::Failed);
  EXPECT_EQ(f.bitsLeft(), 6u) << "nothing is read";
  ASSERT_EQ(f.reader.readCode(value, 5, "test"), h264::Ok);
  EXPECT_EQ(f.reader.finishLumaPart(), h264::Ok);
  EXPECT_EQ(f.reader.finishCycle(), h264::Ok);
  ASSERT_EQ(f.reader.setFragmentStop(true), h264::Ok);
  EXPECT_TRUE(f.reader.fragmentStop());
  ASSERT_EQ(f.reader.setFragmentStop(false), h264::Ok);
  EXPECT_FALSE(f.reader.fragmentStop());
  bool pendingEnd = false;
  EXPECT_EQ(f.reader.readLuma8x8Significance(f.blocks.r(), f.blocks.accumulated(), 0, 0, pendingEnd), h264::Failed)
      << "CAVLC reads 8x8 blocks as four parts";
}

TEST(CavlcRefinementSlots, HeaderLevelReadsFollowTheReadersBits) {
  CavlcFixture f;
  RefinementCodeWriter w;
  w.code("1");
  // The flag takes 1 bit, ue(6) and se(-3) take 5 each and the 3-bit code follows, 14 bits in all.
  // The two alignment bits then complete the second byte; changing any of these values in length
  // would break the alignment reads below.
  w.ue(6);
  w.se(-3);
  w.u(5, 3);
  w.code("10");  // alignment bits: a one and zeros
  w.code("1");
  w.code("0101010");
  w.code("1");
  f.start(w);
  h264::HeaderSymbolReadInterface& header = f.reader;
  bool flag = false;
  uint32_t ue = 0;
  int32_t se = 0;
  uint32_t code = 0;
  ASSERT_EQ(header.readFlag(flag, "Luma_CBP_first_flag"), h264::Ok);
  EXPECT_TRUE(flag);
  ASSERT_EQ(header.readUe(ue, "Luma_CBP_run"), h264::Ok);
  EXPECT_EQ(ue, 6u);
  ASSERT_EQ(header.readSe(se, "test"), h264::Ok);
  EXPECT_EQ(se, -3);
  ASSERT_EQ(header.readCode(code, 3, "test"), h264::Ok);
  EXPECT_EQ(code, 5u);
  ASSERT_EQ(header.readAlignmentBits(), h264::Ok);
  ASSERT_EQ(header.readFlag(flag, "test"), h264::Ok);
  EXPECT_EQ(header.readAlignmentBits(), h264::Failed) << "0101010 is not one and zeros";
  // The refused alignment has still passed its seven bits. Only the last one is left, which counts
  // as the stop bit, so there is no more data, and the position is already on a byte boundary for
  // the skip that follows.
  EXPECT_TRUE(header.moreRbspData() == false);
  EXPECT_EQ(header.skipToByteAlignment(), h264::Ok);
  // A reader without startSlice has no bits to read from and answers with a status.
  CavlcReader unstarted;
  EXPECT_EQ(static_cast<h264::HeaderSymbolReadInterface&>(unstarted).readFlag(flag, "test"), h264::Failed);
}

// ---------------------------------------------------------------------------------------------
// Luma block flags (slot 47) and refinement symbols (42, 44, 46, 63) over sequences

// The writer's side of the block flag groups: the counts choose between four plain bits and the
// group code, and the dominant flag value is coded as 0.
struct BlockFlagModel {
  uint32_t zeroCount = 0;
  uint32_t oneCount = 0;
  int plain = 0, coded = 0, inverted = 0;

  void write(RefinementCodeWriter& w, uint32_t flags) {
    // A tie counts as zeros in the majority, so at the start of a slice, with both counts at 0,
    // nothing is inverted.
    bool onesDominate = oneCount > zeroCount;
    uint32_t dominantCount = onesDominate ? oneCount : zeroCount;
    uint32_t otherCount = onesDominate ? zeroCount : oneCount;
    uint32_t value = onesDominate ? flags ^ 0xF : flags;
    inverted += onesDominate ? 1 : 0;
    // Plain bits are used while the majority is less than twice the minority. With 10 zeros and 6
    // ones 10 < 12 holds and four plain bits are written; with 12 and 6 it does not, and the group
    // code is used. At 0 and 0 the comparison is false too, so the first group is a group code.
    if (dominantCount < 2 * otherCount) {
      w.u(value, 4);
      ++plain;
    } else {
      w.blockFlagGroupCode(value);
      ++coded;
    }
    // The counts take the flags as they are, not the inverted ones, and only after the group is
    // written, since the reader cannot know them earlier. The halving is tested after each flag:
    // at 513 flags, for instance 301 zeros and 212 ones, the counts become 150 and 106. Halving
    // once a group instead would round differently and drift away from the reader.
    for (int i = 3; i >= 0; --i) {
      ++((flags >> i) & 1 ? oneCount : zeroCount);
      if (zeroCount + oneCount > 512) {
        zeroCount /= 2;
        oneCount /= 2;
      }
    }
  }
};

TEST(CavlcRefinementSlots, LumaBlockFlagGroupsAdaptToTheirCounts) {
  std::mt19937 random(7);
  std::vector<uint32_t> groups = {0};  // the first group of a slice: code "0", four zero flags
  for (int phase = 0; phase < 4; ++phase) {
    // The shares of ones lead through each branch of the model: few ones for the group code, many
    // for the inversion, equal shares for plain bits, and a last phase between them.
    std::bernoulli_distribution one(phase == 0 ? 0.1 : phase == 1 ? 0.9 : phase == 2 ? 0.5 : 0.3);
    for (int i = 0; i < 300; ++i) {
      uint32_t flags = 0;
      // The first flag of a group ends up in bit 3, which is the bit order of the group code and
      // of the model's count updates.
      for (int k = 0; k < 4; ++k) flags = (flags << 1) | (one(random) ? 1 : 0);
      groups.push_back(flags);
    }
  }
  BlockFlagModel model;
  RefinementCodeWriter w;
  // startLumaPasses reads this table ahead of the first flags, so it has to stand first in the
  // data. With v = 0 no runs follow.
  w.code("0");  // the luma end-of-block table: prefix 0, v 0, nothing more
  w.golomb2(0);
  for (uint32_t flags : groups) model.write(w, flags);
  // These guard the test data: if a change of seed or phases left a branch unused, the comparison
  // below would pass without having tested it.
  EXPECT_GT(model.plain, 0);
  EXPECT_GT(model.coded, 0);
  EXPECT_GT(model.inverted, 0);

  CavlcFixture f;
  f.start(w);
  ASSERT_EQ(f.reader.startLumaPasses(), h264::Ok);
  bool coded = false;
  // Reading the first block of an 8x8 block fetches the four flags, and the other three are then
  // served from them. The refused call must not consume bits either, or the first group below
  // would be misread.
  EXPECT_EQ(f.reader.readLumaBlockFlag(f.blocks.r(), f.blocks.accumulated(), 1, coded), h264::Failed)
      << "block 1 before its group";
  h264::MacroblockData& r = f.blocks.rMb();
  h264::MacroblockData& a = f.blocks.accumulated();
  // The first 4x4 block of each 8x8 block in raster order.
  const int kFirst[4] = {0, 2, 8, 10};
  for (size_t g = 0; g < groups.size(); ++g) {
    int first = kFirst[g % 4];
    // Four groups make a macroblock. The flags are set into words that keep earlier bits, so both
    // words are cleared before the next one begins.
    if (g % 4 == 0) r.codedBlockBits = a.codedBlockBits = 0;
    uint32_t before = f.bitsLeft();
    uint32_t expectedBits = 0;
    for (int k = 0; k < 4; ++k) {
      // The four blocks of an 8x8 block are first, first + 1, first + 4 and first + 5; for the
      // last one these are 10, 11, 14 and 15.
      int block = first + (k & 1) + 4 * (k >> 1);
      ASSERT_EQ(f.reader.readLumaBlockFlag(f.blocks.r(), a, block, coded), h264::Ok) << g;
      bool expected = (groups[g] >> (3 - k)) & 1;
      ASSERT_EQ(coded, expected) << "group " << g << " block " << block;
      if (expected) expectedBits |= 1u << block;
    }
    if (g == 0) {
      EXPECT_EQ(before - f.bitsLeft(), 1u) << "the first group is the one-bit code";
    }
    // 0x33 has bits 0, 1, 4 and 5 set, so the shifted mask covers just the four blocks of this
    // group and leaves out those of the groups before.
    uint32_t mask = 0x33u << first;
    EXPECT_EQ(r.codedBlockBits & mask, expectedBits) << g;
    EXPECT_EQ(a.codedBlockBits & mask, expectedBits) << g;
  }
  EXPECT_EQ(f.bitsLeft(), 0u);
  // Equal counts at the end show that reader and model also halved at the same flags.
  EXPECT_EQ(f.reader.blockFlagGroups().zeroCount, model.zeroCount);
  EXPECT_EQ(f.reader.blockFlagGroups().oneCount, model.oneCount);
}

// The writer's side of the refinement symbols: groups of three in the table the statistics
// chose; at the end of a macroblock the table is chosen again and an open group is dropped.
struct RefinementSymbolModel {
  uint32_t count[3] = {};
  int table = 0;
  bool used = false;
  int tablesUsed[2] = {};

  void writeMacroblock(RefinementCodeWriter& w, const std::vector<uint32_t>& symbols, std::mt19937& random) {
    for (size_t i = 0; i < symbols.size(); i += 3) {
      uint32_t group[3];
      // A group code carries three symbols, so a macroblock that ends within a group still has the
      // rest of it in the data. Random fill shows that the reader drops these symbols and does not
      // hand them to the next macroblock.
      for (size_t k = 0; k < 3; ++k) group[k] = i + k < symbols.size() ? symbols[i + k] : random() % 3;
      w.refinementGroup(table, group[0], group[1], group[2]);
      // The fill symbols count as well: the statistics are taken over whole groups as they are
      // read, not over the symbols that are used.
      for (uint32_t s : group) ++count[s];
      used = true;
      ++tablesUsed[table];
    }
    // A macroblock without symbols leaves the table and the counts as they are; without this test
    // the counts would be halved once too often.
    if (used) {
      // Table 1 is chosen when unchanged coefficients are less than twice the rest, or symbol 1 is
      // less than twice symbol 2. Counts 10, 3, 1 keep table 0, as 10 < 8 and 3 < 2 are both
      // false; counts 3, 1, 2 give table 1, as 3 < 6. The choice is made before the counts are
      // halved.
      table = count[0] < 2 * (count[1] + count[2]) || count[1] < 2 * count[2] ? 1 : 0;
      for (uint32_t& c : count) c /= 2;
      used = false;
    }
  }
};

TEST(CavlcRefinementSlots, RefinementSymbolsFollowTheirStatisticsAcrossMacroblocks) {
  std::mt19937 random(11);
  std::vector<std::vector<uint32_t>> macroblocks;
  for (int m = 0; m < 60; ++m) {
    // Phases of mostly unchanged coefficients and of many sign changes, so that both tables serve.
    std::discrete_distribution<uint32_t> symbol = m % 20 < 10 ? std::discrete_distribution<uint32_t>({20, 2, 1})
                                                              : std::discrete_distribution<uint32_t>({1, 2, 3});
    std::vector<uint32_t> symbols(random() % 9);  // 0 to 8: open groups left at many ends
    for (uint32_t& s : symbols) s = symbol(random);
    macroblocks.push_back(symbols);
  }
  RefinementSymbolModel model;
  RefinementCodeWriter w;
  std::mt19937 padding(3);
  // The whole data is written as one sequence first, as the choice of table depends on the
  // macroblocks before.
  for (const auto& symbols : macroblocks) model.writeMacroblock(w, symbols, padding);
  EXPECT_GT(model.tablesUsed[0], 0);
  EXPECT_GT(model.tablesUsed[1], 0);

  CavlcFixture f;
  f.start(w);
  RefinementBlocks& b = f.blocks;
  h264test::BlockScans scans;
  for (size_t m = 0; m < macroblocks.size(); ++m) {
    for (size_t i = 0; i < macroblocks[m].size(); ++i) {
      // Each symbol through another slot: luma 4x4, luma 8x8, chroma DC and AC, fragment mode.
      int slot = static_cast<int>((m + i) % 5);
      // Positions are 1 to 4, and for chroma DC, which has four, 4 wraps to 0. Because the slot
      // changes with each symbol, one group of three is spread over several slots; this works only
      // if they share one open group and one set of statistics.
      int position = static_cast<int>(i % 4) + 1;
      int entry = slot == 0   ? RefinementBlocks::luma4x4Entry(3, position)
                  : slot == 1 ? RefinementBlocks::luma8x8Entry(2, 4 * position)
                  : slot == 2 ? RefinementBlocks::chromaDcEntry(1, position % 4)
                  : slot == 3 ? RefinementBlocks::chromaAcEntry(6, position)
                              : RefinementBlocks::luma4x4Entry(9, position);
      // Refinement needs a nonzero accumulated value, and its sign decides the result, so both
      // signs occur.
      int16_t aValue = (i % 2) != 0 ? 5 : -3;
      b.aAt(entry) = aValue;
      // The preset makes a symbol of 0 visible: it has to store 0 and not just leave the entry
      // alone.
      b.rAt(entry) = 9;
      Status status;
      switch (slot) {
        case 0:
          status = f.reader.readLumaRefinement(b.r(), b.accumulated(), 3, position, 0);
          break;
        case 1:
          status = f.reader.readLuma8x8Refinement(b.r(), b.accumulated(), 2, 4 * position, 0);
          break;
        case 2:
          status = f.reader.readChromaRefinement(b.r(), b.accumulated(), ResidualKind::ChromaDc, 1, position % 4, 0);
          break;
        case 3:
          status = f.reader.readChromaRefinement(b.r(), b.accumulated(), ResidualKind::ChromaAc, 6, position, 0);
          break;
        default: {
          // In this slot the caller passes the coefficient pointers of the block and the scan,
          // here for luma block 9, whose 16 entries begin at 16 * 9.
          const uint8_t* entries = scans.luma4x4;
          status =
              f.reader.readRefinementSymbol(b.rMb().coefficients->coefficient + 16 * 9,
                                            b.accumulated().coefficients->coefficient + 16 * 9, entries, position, 0);
        }
      }
      ASSERT_EQ(status, h264::Ok) << m << " " << i;
      uint32_t s = macroblocks[m][i];
      int16_t sign = aValue > 0 ? 1 : -1;
      // Symbol 0 gives no change, 1 a step with the sign of the accumulated value, 2 a step
      // against it: with -3 in A, symbol 2 stores +1.
      EXPECT_EQ(b.rAt(entry), s == 0 ? 0 : s == 1 ? sign : -sign) << "macroblock " << m << " symbol " << i;
      // Clearing the entries keeps the slots independent of each other, and the refusal after the
      // loop relies on the 0 left in luma block 3.
      b.aAt(entry) = 0;
      b.rAt(entry) = 0;
    }
    ASSERT_EQ(f.reader.finishMb(), h264::Ok);
    // Position 3 means that no symbols of a group are waiting, so the next macroblock begins with
    // a new group code.
    EXPECT_EQ(f.reader.refinementStatistics().groupPosition, 3u);
  }
  EXPECT_EQ(f.bitsLeft(), 0u);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(f.reader.refinementStatistics().count[s], model.count[s]);
  EXPECT_EQ(f.reader.refinementStatistics().tableFlag, static_cast<uint32_t>(model.table));

  // Refining a coefficient that is not significant is refused without reading.
  uint32_t before = f.bitsLeft();
  EXPECT_EQ(f.reader.readLumaRefinement(b.r(), b.accumulated(), 3, 1, 0), h264::Failed);
  EXPECT_EQ(f.bitsLeft(), before);
  ASSERT_EQ(f.reader.resetRefinementStatistics(), h264::Ok);
  EXPECT_EQ(f.reader.refinementStatistics().count[0], 0u);
  EXPECT_EQ(f.reader.refinementStatistics().tableFlag, 0u);
}

// ---------------------------------------------------------------------------------------------
// Significance runs of cycle mode (slots 43 and 45)

enum class BlockKind { Luma, Part8x8, ChromaDc, ChromaAc };

// The store entry of scan position p of a block, from the standard's scans.
int entryOf(BlockKind kind, int block, int p, bool field) {
  switch (kind) {
    case BlockKind::Luma:
      return RefinementBlocks::luma4x4Entry(block, p, field);
    case BlockKind::Part8x8: {
      // A raster block splits into its 8x8 block and its place there: block 5 is part 3 of 8x8
      // block 0, block 6 is part 2 of 8x8 block 1. Position p of a part is position 4 * p + part
      // of the 8x8 scan, so p = 2 of block 5 is position 11.
      int block8x8 = ((block >> 3) << 1) | ((block >> 1) & 1);
      int part = (block & 1) + 2 * ((block >> 2) & 1);
      return RefinementBlocks::luma8x8Entry(block8x8, 4 * p + part, field);
    }
    case BlockKind::ChromaDc:
      return RefinementBlocks::chromaDcEntry(block, p);
    case BlockKind::ChromaAc:
      return RefinementBlocks::chromaAcEntry(block, p, field);
  }
  // None of the four enumerators gets here; the line only gives the function a value on this path.
  return -1;
}

// A values from every position of a range.
Values everyPosition(int first, int last, int value) {
  Values v;
  for (int p = first; p <= last; ++p) v[p] = value;
  return v;
}

struct SignificanceCase {
  const char* name;
  BlockKind kind = BlockKind::Luma;
  int block = 0;
  Values a = {};  // A and R before, by scan position
  Values r = {};
  int position = 0;
  // Passed in as pendingEnd: an end-of-block code is possible at this run because a coefficient
  // has become significant before. The same variable brings back whether the block ended, which is
  // compared with end.
  bool pending = false;
  std::function<void(RefinementCodeWriter&)> write = {};
  bool end = false;  // expected
  // The scan positions passed without an accumulated coefficient, the new coefficient among them,
  // so one more than the run. It stays 0 when the block ends without a new coefficient.
  uint32_t count = 0;
  Values rAfter = {};
  bool fails = false;
  const char* cause = nullptr;
  std::map<int, uint8_t> families = {};  // code families of the significance code table (else 0)
  // The value goes into each entry of the table, so a case need not know which entry the reader
  // looks up. The default of 15 is above the codes of the pending cases that keep it, which
  // therefore run as coded.
  uint32_t lumaEob = 15;
  uint32_t chromaEob = 15;
  bool fieldMb = false;
  bool fieldPicture = false;
};

void setTables(CavlcReader& reader, const std::map<int, uint8_t>& families, uint32_t lumaEob, uint32_t chromaEob) {
  RefinementCodeTables& t = reader.refinementTables();
  // This writes into the reader's tables directly, so the cases need no table syntax at the start
  // of their data. It is called after the slice has been started.
  for (int i = 0; i < 16; ++i) {
    auto it = families.find(i);
    t.significanceCodeTable[i] = it != families.end() ? it->second : 0;
    t.lumaEobTable[i] = lumaEob;
    t.chromaEobTable[i] = chromaEob;
  }
}

// R's whole store after a read: the expected values where the case names them, else as before.
void expectStore(RefinementBlocks& b, const std::vector<int16_t>& before, const std::map<int, int16_t>& changes,
                 const std::string& name) {
  // The whole store is compared, so a coefficient written to a wrong block or by a wrong scan is
  // found as well. The snapshot has to hold as many entries as the store.
  for (int e = 0; e < h264::CoefficientStore::Entries; ++e) {
    auto it = changes.find(e);
    EXPECT_EQ(b.rAt(e), it != changes.end() ? it->second : before[e]) << name << ": entry " << e;
  }
}

TEST(CavlcRefinementSlots, SignificanceRunsOfCycleMode) {
  // The code v of family 0: v zeros and a one.
  auto f0 = [](uint32_t v) { return [v](RefinementCodeWriter& w) { w.family(0, v); }; };
  // A run code followed by literal bits, the first of them the sign where a coefficient follows: 0
  // for +1, 1 for -1.
  auto bits = [](std::function<void(RefinementCodeWriter&)> first, const char* rest) {
    return [first, rest](RefinementCodeWriter& w) {
      first(w);
      w.code(rest);
    };
  };
  // Accumulated coefficients at positions 0 to 12 leave only 13 to 15 free, so a short run already
  // reaches the end of the block.
  const Values many = everyPosition(0, 12, 1);
  // Code 3 from position 0 with a coefficient at 2 passes 0, 1 and 3 and lands on 4, count 4. With
  // an end-of-block value of 2, code 4 means a run of 3, from 5 to 8. In the magnitude step a bit
  // for each coefficient says whether it grows, unless the bits before settle it; each chosen one
  // is then 2 plus a count of ones. Bits 1 0 10 0 for coefficients at 1, 4 and 7 thus choose 1
  // and, without a bit, 7, and give them 3 and 2.
  const SignificanceCase cases[] = {
      {.name = "the first run passes the zeros and steps over a coefficient",
       .a = {{2, 5}},
       .write = bits(f0(3), "1"),
       .count = 4,
       .rAfter = {{4, -1}}},
      {.name = "pending: a code equal to the end-of-block value ends the block",
       .a = {{2, 5}},
       .r = {{4, -1}},
       .position = 5,
       .pending = true,
       .write = f0(2),
       .end = true,
       .rAfter = {{4, -1}},
       .lumaEob = 2},
      {.name = "pending: a code above the end-of-block value runs one shorter",
       .a = {{2, 5}},
       .r = {{4, -1}},
       .position = 5,
       .pending = true,
       .write = bits(f0(4), "0"),
       .count = 4,
       .rAfter = {{4, -1}, {8, 1}},
       .lumaEob = 2},
      {.name = "pending: a code below the end-of-block value runs as coded",
       .a = {{2, 5}},
       .r = {{4, -1}},
       .position = 5,
       .pending = true,
       .write = bits(f0(3), "1"),
       .count = 4,
       .rAfter = {{4, -1}, {8, -1}},
       .lumaEob = 9},
      {.name = "pending: a code beyond the zeros left ends the block with magnitudes (one chosen without a bit)",
       .r = {{4, -1}, {7, 1}},
       .position = 8,
       .pending = true,
       .write = bits(f0(10), "0"),
       .end = true,
       .rAfter = {{4, -1}, {7, 3}}},
      {.name = "magnitudes: two of three chosen, the first below the maximum, the last at it without code",
       .r = {{1, 1}, {4, -1}, {7, 1}},
       .position = 8,
       .pending = true,
       .write = bits(f0(12), "1 0 0"),
       .end = true,
       .rAfter = {{1, 2}, {4, -1}, {7, 3}}},
      {.name = "magnitudes: the first at the maximum, the last read",
       .r = {{1, 1}, {4, -1}, {7, 1}},
       .position = 8,
       .pending = true,
       .write = bits(f0(12), "1 0 10 0"),
       .end = true,
       .rAfter = {{1, 3}, {4, -1}, {7, 2}}},
      {.name = "magnitudes: a unary code beyond the maximum fails",
       .r = {{1, 1}, {4, -1}, {7, 1}},
       .position = 8,
       .pending = true,
       .write = bits(f0(12), "1 0 11"),
       .fails = true,
       .cause = MbSymbolReader::kMagnitudeAboveMaximum},
      {.name = "magnitudes: L of at least twice the count raises the maximum",
       .r = {{4, -1}, {7, 1}},
       .position = 8,
       .pending = true,
       .write = bits(f0(14), "110 0"),
       .end = true,
       .rAfter = {{4, -4}, {7, 2}}},
      {.name = "a run beyond the last position fails",
       .write = f0(16),
       .fails = true,
       .cause = MbSymbolReader::kRunBeyondBlock},
      {.name = "the last zero position takes the coefficient and a magnitude code follows",
       .a = many,
       .r = {{13, 1}},
       .position = 14,
       .pending = true,
       .write = bits(f0(2), "0 01 1"),
       .count = 2,
       .rAfter = {{13, 2}, {15, 1}},
       .lumaEob = 0},
      {.name = "the last zero position with a magnitude code of 0",
       .a = many,
       .r = {{13, 1}},
       .position = 14,
       .pending = true,
       .write = bits(f0(2), "0 1"),
       .count = 2,
       .rAfter = {{13, 1}, {15, 1}},
       .lumaEob = 0},
      {.name = "the code family is that of one past the last significant coefficient",
       .a = {{2, 7}},
       .position = 3,
       .write =
           [](RefinementCodeWriter& w) {
             // Value 2 of family 1 is 011. Read in family 0 the same bits would give a run of 1
             // and leave a bit over, so the case tells the two families apart. The run of 2 from
             // position 3 lands on 5.
             w.family(1, 2);
             w.code("1");
           },
       .count = 3,
       .rAfter = {{5, -1}},
       .families = {{3, 1}}},
      {.name = "chroma AC starts at position 1",
       .kind = BlockKind::ChromaAc,
       .block = 5,
       .position = 1,
       .write =
           [](RefinementCodeWriter& w) {
             // Value 3 of family 2 is 0011, which family 0 would end after three bits with 2. The
             // run passes positions 1 to 3 and lands on 4.
             w.family(2, 3);
             w.code("1");
           },
       .count = 4,
       .rAfter = {{4, -1}},
       .families = {{1, 2}}},
      {.name = "chroma DC takes the chroma end-of-block table",
       .kind = BlockKind::ChromaDc,
       .block = 1,
       .r = {{0, 1}},
       .position = 1,
       .pending = true,
       .write = f0(1),
       .end = true,
       .rAfter = {{0, 1}},
       .lumaEob = 5,
       .chromaEob = 1},
      {.name = "a part of an 8x8 block: its positions are every fourth of the 8x8 scan",
       .kind = BlockKind::Part8x8,
       .block = 5,
       .a = {{1, 4}},
       .write = bits(f0(1), "0"),
       .count = 2,
       .rAfter = {{2, 1}}},
      {.name = "a field macroblock takes the field scan",
       .block = 6,
       .position = 2,
       .write = bits(f0(0), "1"),
       .count = 1,
       .rAfter = {{2, -1}},
       .fieldMb = true},
      {.name = "a field picture takes the field scan",
       .block = 9,
       .position = 2,
       .write = bits(f0(1), "0"),
       .count = 2,
       .rAfter = {{3, 1}},
       .fieldPicture = true},
      {.name = "the position must have no accumulated coefficient", .a = {{0, 3}}, .write = f0(0), .fails = true},
      {.name = "pending without a coefficient that became significant",
       .position = 3,
       .pending = true,
       .write = f0(0),
       .fails = true},
  };
  for (const SignificanceCase& c : cases) {
    CavlcFixture f(c.fieldPicture);
    RefinementBlocks& b = f.blocks;
    b.accumulated().fieldFlag = c.fieldMb;
    b.accumulated().transformSize8x8Flag = c.kind == BlockKind::Part8x8;
    // A field macroblock in a frame and a field picture both lead to the field scan, so the
    // expected entries follow either flag.
    bool field = c.fieldMb || c.fieldPicture;
    for (auto [p, v] : c.a) b.aAt(entryOf(c.kind, c.block, p, field)) = static_cast<int16_t>(v);
    for (auto [p, v] : c.r) b.rAt(entryOf(c.kind, c.block, p, field)) = static_cast<int16_t>(v);
    // Taken after the case's own values are placed, so it is the state that a failing read has to
    // leave behind.
    std::vector<int16_t> before(b.rMb().coefficients->coefficient, b.rMb().coefficients->coefficient + 384);
    RefinementCodeWriter w;
    c.write(w);
    f.start(w);
    setTables(f.reader, c.families, c.lumaEob, c.chromaEob);
    // Input and output in one: the value of the case goes in, the end of the block comes out.
    bool pendingEnd = c.pending;
    uint32_t count = 99;
    Status status;
    if (c.kind == BlockKind::Luma || c.kind == BlockKind::Part8x8) {
      status = f.reader.readLumaSignificance(b.r(), b.accumulated(), c.block, c.position, pendingEnd, count);
    } else {
      int kind = c.kind == BlockKind::ChromaDc ? ResidualKind::ChromaDc : ResidualKind::ChromaAc;
      status = f.reader.readChromaSignificance(b.r(), b.accumulated(), kind, c.block, c.position, pendingEnd, count);
    }
    if (c.fails) {
      EXPECT_EQ(status, h264::Failed) << c.name;
      if (c.cause != nullptr) {
        EXPECT_STREQ(f.reader.failureCause(), c.cause) << c.name;
      }
      // With an empty map of changes the whole store must equal the snapshot: even a magnitude
      // step that fails on its second code leaves no coefficient altered.
      expectStore(b, before, {}, c.name);
      continue;
    }
    ASSERT_EQ(status, h264::Ok) << c.name;
    EXPECT_EQ(pendingEnd, c.end) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(f.bitsLeft(), 0u) << c.name << ": every bit written is read";
    std::map<int, int16_t> changes;
    // rAfter needs only the coefficients that the read changes; naming an unchanged one just
    // states its old value again.
    for (auto [p, v] : c.rAfter) changes[entryOf(c.kind, c.block, p, field)] = static_cast<int16_t>(v);
    expectStore(b, before, changes, c.name);
  }
}

// ---------------------------------------------------------------------------------------------
// Significance runs of fragment mode (slot 64)

struct RunCase {
  const char* name;
  BlockKind kind = BlockKind::Luma;
  Values a = {};
  Values r = {};
  int position = 0;
  // The last scan position without an accumulated coefficient; the caller supplies it, and it has
  // to agree with the values in a.
  int lastZero = 15;
  // True for the first run of a block, where no end-of-block code is possible yet. It is the
  // opposite of pending in cycle mode.
  bool first = false;
  std::function<void(RefinementCodeWriter&)> write = {};
  // Counts only the zeros before the coefficient, one less than the count of cycle mode for the
  // same code.
  uint32_t run = 0;  // expected
  int32_t level = 0;
  bool end = false;
  // The new coefficient is normally handed out through level and R stays as it was; only a
  // coefficient on the last zero position is also stored in R, since the magnitude step may still
  // raise it.
  Values rAfter = {};
  bool fails = false;
  const char* cause = nullptr;
  std::map<int, uint8_t> families = {};
  uint32_t lumaEob = 15;
  uint32_t chromaEob = 15;
};

TEST(CavlcRefinementSlots, SignificanceRunsOfFragmentMode) {
  auto f0 = [](uint32_t v) { return [v](RefinementCodeWriter& w) { w.family(0, v); }; };
  auto bits = [](std::function<void(RefinementCodeWriter&)> first, const char* rest) {
    return [first, rest](RefinementCodeWriter& w) {
      first(w);
      w.code(rest);
    };
  };
  // A first code equal to the number of free positions fails as a run beyond the block, as 4 does
  // with positions 0 to 3 free; a greater one, as 17 with 16 free, asks for magnitudes and fails
  // for want of a coefficient. In the case with lastZero 5, code 3 over an end-of-block value of 0
  // is a run of 2 from 3 to 5; sign 1 gives -1, 01 opens the magnitude step, 0 passes over
  // position 1, and so position 5 becomes -2.
  const RunCase cases[] = {
      {.name = "the first run: zeros before the coefficient, the level from the sign",
       .a = {{2, 5}},
       .first = true,
       .write = bits(f0(3), "1"),
       .run = 3,
       .level = -1},
      {.name = "a later run equal to the end-of-block value ends the block",
       .a = {{2, 5}},
       .r = {{4, -1}},
       .position = 5,
       .write = f0(2),
       .end = true,
       .rAfter = {{4, -1}},
       .lumaEob = 2},
      {.name = "a later run above the end-of-block value is one shorter",
       .a = {{2, 5}},
       .r = {{4, -1}},
       .position = 5,
       .write = bits(f0(4), "0"),
       .run = 3,
       .level = 1,
       .rAfter = {{4, -1}},
       .lumaEob = 2},
      {.name = "the first run has no end-of-block value",
       .first = true,
       .write = bits(f0(2), "1"),
       .run = 2,
       .level = -1,
       .lumaEob = 2},
      {.name = "a code beyond the zeros left ends the block with magnitudes",
       .r = {{4, -1}, {7, 1}},
       .position = 8,
       .write = bits(f0(10), "0"),
       .end = true,
       .rAfter = {{4, -1}, {7, 3}}},
      {.name = "the first code beyond the zeros left has no coefficient for magnitudes",
       .first = true,
       .write = f0(17),
       .fails = true,
       .cause = MbSymbolReader::kMagnitudeWithoutCoefficient},
      {.name = "a first run past the last zero fails",
       .a = everyPosition(4, 15, 1),
       .lastZero = 3,
       .first = true,
       .write = f0(4),
       .fails = true,
       .cause = MbSymbolReader::kRunBeyondBlock},
      {.name = "a coefficient on the last zero is written, takes its magnitude and ends the block",
       .a = everyPosition(6, 15, 2),
       .r = {{1, 1}},
       .position = 3,
       .lastZero = 5,
       .write = bits(f0(3), "1 01 0"),
       .run = 2,
       .level = -2,
       .end = true,
       .rAfter = {{1, 1}, {5, -2}},
       .lumaEob = 0},
      {.name = "chroma DC takes the chroma end-of-block table",
       .kind = BlockKind::ChromaDc,
       .r = {{0, 1}},
       .position = 1,
       .lastZero = 3,
       .write = f0(1),
       .end = true,
       .rAfter = {{0, 1}},
       .lumaEob = 3,
       .chromaEob = 1},
      {.name = "the code family is that of the position",
       .position = 5,
       .first = true,
       .write =
           [](RefinementCodeWriter& w) {
             // Only entry 5 of the code table holds family 2, so the value 3 comes out right only
             // if the reader looks up the family at the position it was given.
             w.family(2, 3);
             w.code("1");
           },
       .run = 3,
       .level = -1,
       .families = {{5, 2}}},
      {.name = "a part of an 8x8 block counts its zeros through its entries",
       .kind = BlockKind::Part8x8,
       .a = {{2, 3}},
       .first = true,
       .write = bits(f0(13), "1"),
       .run = 13,
       .level = -1},
      {.name = "a part of an 8x8 block: a run past its last zero fails",
       .kind = BlockKind::Part8x8,
       .a = {{2, 3}},
       .first = true,
       .write = f0(15),
       .fails = true,
       .cause = MbSymbolReader::kRunBeyondBlock},
  };
  h264test::BlockScans scans;
  for (const RunCase& c : cases) {
    CavlcFixture f;
    RefinementBlocks& b = f.blocks;
    const int block = c.kind == BlockKind::Part8x8 ? 6 : 0;  // part 2 of 8x8 block 1
    for (auto [p, v] : c.a) b.aAt(entryOf(c.kind, block, p, false)) = static_cast<int16_t>(v);
    for (auto [p, v] : c.r) b.rAt(entryOf(c.kind, block, p, false)) = static_cast<int16_t>(v);
    std::vector<int16_t> before(b.rMb().coefficients->coefficient, b.rMb().coefficients->coefficient + 384);
    RefinementCodeWriter w;
    c.write(w);
    f.start(w);
    setTables(f.reader, c.families, c.lumaEob, c.chromaEob);
    // The scan entries handed to the reader count from the start of the block: chroma DC begins at
    // 256 and 8x8 block 1 at 64. This offset, the scan chosen next and the block number above have
    // to name the same block, as entryOf gives entries of the whole store.
    int offset = c.kind == BlockKind::ChromaDc ? 256 : c.kind == BlockKind::Part8x8 ? 64 : 0;
    const uint8_t* entries = c.kind == BlockKind::ChromaDc  ? scans.chromaDc
                             : c.kind == BlockKind::Part8x8 ? scans.parts[2]
                                                            : scans.luma4x4;
    int kind = c.kind == BlockKind::ChromaDc ? ResidualKind::ChromaDc : ResidualKind::Luma4x4;
    uint32_t run = 99;
    int32_t level = 99;
    bool end = false;
    Status status = f.reader.readSignificanceRun(b.rMb().coefficients->coefficient + offset,
                                                 b.accumulated().coefficients->coefficient + offset, entries,
                                                 c.position, c.lastZero, 0, kind, c.first, run, level, end);
    if (c.fails) {
      EXPECT_EQ(status, h264::Failed) << c.name;
      if (c.cause != nullptr) {
        EXPECT_STREQ(f.reader.failureCause(), c.cause) << c.name;
      }
      expectStore(b, before, {}, c.name);
      continue;
    }
    ASSERT_EQ(status, h264::Ok) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
    // If the block ends without a new coefficient, run and level carry no result and are not
    // compared. The case on the last zero position ends the block with a level, so there both are.
    if (!c.end || c.level != 0) {
      EXPECT_EQ(run, c.run) << c.name;
      EXPECT_EQ(level, c.level) << c.name;
    }
    EXPECT_EQ(f.bitsLeft(), 0u) << c.name << ": every bit written is read";
    std::map<int, int16_t> changes;
    for (auto [p, v] : c.rAfter) changes[entryOf(c.kind, block, p, false)] = static_cast<int16_t>(v);
    expectStore(b, before, changes, c.name);
  }
  CavlcFixture f;
  uint32_t run = 0;
  int32_t level = 0;
  bool end = false;
  EXPECT_EQ(f.reader.readSignificanceRun(f.blocks.rMb().coefficients->coefficient,
                                         f.blocks.accumulated().coefficients->coefficient, scans.luma8x8, 0, 63, 0,
                                         ResidualKind::Luma8x8, true, run, level, end),
            h264::Failed)
      << "CAVLC has no luma 8x8 runs";
}

// ---------------------------------------------------------------------------------------------
// Fragment readers (slots 57, 65 to 67)

// Refinement symbol groups of table 0, then the stop bit and the alignment.
std::vector<uint8_t> fragmentOf(const std::string& prefix, const std::vector<std::array<uint32_t, 3>>& groups,
                                int trailingZeroBytes = 0) {
  RefinementCodeWriter w;
  // The prefix stands for slice data read ahead of the first group, such as a header flag in
  // fragment 0.
  w.code(prefix);
  // Table 0 fits because the statistics of each fragment start anew and no macroblock is finished
  // before these groups are read.
  for (const auto& g : groups) w.refinementGroup(0, g[0], g[1], g[2]);
  w.bits().writeTrailingBits();
  std::vector<uint8_t> data = w.data();
  // Zero bytes after the stop bit belong to no symbol; the reader has to find the stop bit in
  // front of them.
  data.insert(data.end(), trailingZeroBytes, 0);
  return data;
}

// The refinement symbols of `count` coefficients (A +1) through the fragment-mode slot.
std::vector<int> readSymbols(MbSymbolReader& reader, int count, Status& status) {
  int16_t r[16] = {};
  int16_t a[16];
  // With +1 in A, symbol 1 stores +1 and symbol 2 stores -1, so the symbols can be recovered from
  // r below.
  for (int16_t& v : a) v = 1;
  h264test::BlockScans scans;
  std::vector<int> symbols;
  status = h264::Ok;
  // Reading stops at the first status other than Ok, which the caller finds in status together
  // with the symbols read until then. The arrays hold one block, so count may be 16 at the most.
  for (int i = 0; i < count && status == h264::Ok; ++i) {
    status = reader.readRefinementSymbol(r, a, scans.luma4x4, i, 0);
    if (status == h264::Ok) symbols.push_back(r[scans.luma4x4[i]] == 0 ? 0 : r[scans.luma4x4[i]] == 1 ? 1 : 2);
  }
  return symbols;
}

TEST(CavlcRefinementFragments, OneReaderPerFragmentWithItsOwnStatisticsAndTheSharedTables) {
  JoinedFragments joined({fragmentOf("1", {{1, 2, 0}}), fragmentOf("", {{2, 2, 1}}), fragmentOf("", {{0, 1, 1}}, 2)});
  CavlcFixture f;
  CavlcReader& reader = f.reader;
  ASSERT_EQ(reader.startSlice(f.blocks.header(), joined.bits), h264::Ok);
  bool flag = false;
  // The prefix bit of fragment 0 is read before the fragments are opened, so fragment 0 has to go
  // on from the reader's position and not from its first bit.
  ASSERT_EQ(static_cast<h264::HeaderSymbolReadInterface&>(reader).readFlag(flag, "Luma_CBP_first_flag"), h264::Ok);
  EXPECT_EQ(reader.selectFragment(0), nullptr) << "no fragments before openFragments";
  uint32_t count = 0;
  ASSERT_EQ(reader.openFragments(f.blocks.header(), count, true), h264::Ok);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(reader.openFragments(f.blocks.header(), count, true), h264::Failed) << "once per slice";
  // Fragment 0 is served by the slice's own reader; only the later fragments have readers of their
  // own.
  ASSERT_EQ(reader.selectFragment(0), &reader);
  ASSERT_EQ(reader.selectFragment(3), nullptr);
  auto* one = dynamic_cast<CavlcReader*>(reader.selectFragment(1));
  auto* two = dynamic_cast<CavlcReader*>(reader.selectFragment(2));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // The tables are compared by address: they are read once at the start of the slice and serve all
  // fragments, whereas the statistics checked below are separate.
  EXPECT_EQ(&one->refinementTables(), &reader.refinementTables());
  EXPECT_EQ(&two->refinementTables(), &reader.refinementTables());

  Status status;
  EXPECT_EQ(readSymbols(reader, 3, status), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(reader.bitReader()->bitsLeft(), 1u) << "fragment 0 ends with its stop bit";
  // Fragment 2 is read before fragment 1 on purpose: each reader keeps its own position.
  EXPECT_EQ(readSymbols(*two, 3, status), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(readSymbols(*one, 3, status), (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(reader.refinementStatistics().count[1], 1u);
  EXPECT_EQ(one->refinementStatistics().count[2], 2u);
  EXPECT_EQ(two->refinementStatistics().count[0], 1u);

  // Past the stop bit of fragment 2 (read as the one-bit group code), as the shared switch says.
  EXPECT_EQ(readSymbols(*two, 3, status), (std::vector<int>{0, 0, 0}));
  // The stop bit was the last bit within the limit of fragment 2, so the trailing zero bytes do
  // not count as data.
  readSymbols(*two, 1, status);
  EXPECT_EQ(status, h264::EndOfBits);
  // The switch belongs to the joined data and is changed after the fragments were opened; that it
  // still takes effect shows that the fragment readers refer to it.
  joined.softEnd.on = false;
  EXPECT_THROW(readSymbols(*two, 1, status), h264::BitReadBuffer::ReadStop);

  // The argument is a number of fragments, counted from fragment 0, and not an index.
  ASSERT_EQ(reader.finishMbAllFragments(2), h264::Ok);
  EXPECT_FALSE(reader.refinementStatistics().used);
  EXPECT_FALSE(one->refinementStatistics().used);
  EXPECT_TRUE(two->refinementStatistics().used) << "fragment 2 is not among the first two";
  ASSERT_EQ(reader.finishMbAllFragments(3), h264::Ok);
  EXPECT_FALSE(two->refinementStatistics().used);
  // Counts 0, 1, 2 give table 1, since 0 < 6.
  EXPECT_EQ(one->refinementStatistics().tableFlag, 1u) << "symbols 2, 2, 1";
  // Counts 4, 2, 0 stay just on the side of table 0: 4 < 2 * 2 and 2 < 0 are both false.
  EXPECT_EQ(two->refinementStatistics().tableFlag, 0u) << "symbols 0, 1, 1, 0, 0, 0";

  ASSERT_EQ(reader.closeFragments(), h264::Ok);
  EXPECT_EQ(reader.selectFragment(0), nullptr);
  // Closing gives the slice reader its own bits back in place of those limited to fragment 0.
  EXPECT_EQ(reader.bitReader(), &joined.bits);
}

TEST(CavlcRefinementFragments, FirstFragmentOnlyAndSlicesOfOneFragment) {
  {
    JoinedFragments joined({fragmentOf("", {{1, 1, 1}}), fragmentOf("", {{2, 2, 2}})});
    CavlcFixture f;
    ASSERT_EQ(f.reader.startSlice(f.blocks.header(), joined.bits), h264::Ok);
    uint32_t count = 0;
    // With false only fragment 0 is opened and counted, although the slice has two.
    ASSERT_EQ(f.reader.openFragments(f.blocks.header(), count, false), h264::Ok);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(f.reader.selectFragment(1), nullptr);
    Status status;
    EXPECT_EQ(readSymbols(f.reader, 3, status), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(f.reader.bitReader()->bitsLeft(), 1u) << "limited to fragment 0 also when the others are not read";
  }
  {
    JoinedFragments joined({fragmentOf("", {{2, 0, 1}})});
    CavlcFixture f;
    ASSERT_EQ(f.reader.startSlice(f.blocks.header(), joined.bits), h264::Ok);
    uint32_t count = 0;
    ASSERT_EQ(f.reader.openFragments(f.blocks.header(), count, true), h264::Ok);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(f.reader.bitReader(), &joined.bits) << "one fragment: the slice's own bits";
  }
  {
    // The fragment table starts at the first fragment's NAL unit header, the payload after it.
    std::vector<uint8_t> first = {0x74, 0x00, 0x00, 0x00};
    std::vector<uint8_t> data = fragmentOf("1", {{2, 1, 0}});
    first.insert(first.end(), data.begin(), data.end());
    // The last argument is the length of the header bytes put before the payload of the first
    // fragment. The table's sizes include them while the reader's bits do not, so the end of
    // fragment 0 would be found 4 bytes too late if they were not taken off.
    JoinedFragments joined({first, fragmentOf("", {{0, 2, 1}})}, 4);
    CavlcFixture f;
    ASSERT_EQ(f.reader.startSlice(f.blocks.header(), joined.bits), h264::Ok);
    bool flag = false;
    ASSERT_EQ(f.reader.readFlag(flag, "Luma_CBP_first_flag"), h264::Ok);
    uint32_t count = 0;
    ASSERT_EQ(f.reader.openFragments(f.blocks.header(), count, true), h264::Ok);
    ASSERT_EQ(count, 2u);
    Status status;
    EXPECT_EQ(readSymbols(f.reader, 3, status), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(f.reader.bitReader()->bitsLeft(), 1u);
    EXPECT_EQ(readSymbols(*f.reader.selectFragment(1), 3, status), (std::vector<int>{0, 2, 1}));
  }
  {
    // The slice reader has read beyond fragment 0: there is no position in it to take up; the
    // reads ran out of fragment 0's bits, as when a cut fragment 0 ends inside the slice start.
    JoinedFragments joined({fragmentOf("", {{0, 0, 0}}), fragmentOf("", {{1, 1, 1}, {1, 1, 1}})});
    CavlcFixture f;
    ASSERT_EQ(f.reader.startSlice(f.blocks.header(), joined.bits), h264::Ok);
    uint32_t value = 0;
    // Fragment 0 is a single byte, a one-bit group code, the stop bit and padding, so 16 bits
    // reach into fragment 1.
    ASSERT_EQ(f.reader.readCode(value, 16, "test"), h264::Ok);
    uint32_t count = 0;
    EXPECT_EQ(f.reader.openFragments(f.blocks.header(), count, true), h264::EndOfBits);
  }
}

// ---------------------------------------------------------------------------------------------
// Cut data

// A refinement macroblock's reads in the order of a slice, over data that is cut at every bit:
// the reads before the cut give what the whole data gives, the read at the cut fails as the
// soft-end switch says and leaves everything as it was, and nothing beyond the cut is read.
class CavlcCutScript {
 public:
  static RefinementCodeWriter data() {
    RefinementCodeWriter w;
    // This gives 15 at entry 0, 1 at entries 1 to 3 and 0 from there on; the 0 is what shortens
    // the second luma run below by one.
    w.code("0");  // luma end-of-block table: k 1, v 1, one run of 2
    w.golomb2(1);
    w.golomb1(2);
    w.code("111");  // chroma: k 0, v 0
    w.golomb2(0);
    w.u(2, 4);  // significance code families 0, 1, 2
    for (uint32_t v : {0u, 1u, 2u}) w.truncatedUnary4(v);
    w.code("11");  // chroma start cycle 3
    w.se(-5);
    w.blockFlagGroupCode(0b1000);
    // Block 0 has accumulated coefficients at 1 and 3, so a run of 2 passes positions 0 and 2 and
    // lands on 4.
    w.family(0, 2);  // luma block 0: the run to position 4
    w.code("1");
    w.family(0, 1);  // pending: shortened to 0, position 5
    w.code("0");
    w.family(0, 14);  // pending beyond the zeros left: magnitudes 3 and 2
    w.code("10 0");
    // Four symbols of these two groups are used, for positions 0 to 3 of block 5; the last two are
    // dropped at the end of the macroblock. The counts are then 3, 1 and 2, and as 3 < 6 the next
    // group, at the end of the data, is written in table 1.
    w.refinementGroup(0, 1, 2, 0);
    w.refinementGroup(0, 2, 0, 0);
    w.code("1");  // chroma DC flag of Cb
    w.family(0, 1);
    w.code("1");
    // Family 1 is the one given to entry 1 above. The code 0011 is a run of 4, and the sign 0
    // gives a level of +1.
    w.family(1, 4);  // the fragment-form run of chroma AC block 2 from position 1
    w.code("0");
    w.refinementGroup(1, 1, 0, 0);
    return w;
  }

  CavlcCutScript(const RefinementCodeWriter& w, uint32_t bitCount, bool softEnd) {
    RefinementBlocks& b = f.blocks;
    // The accumulated coefficients have to match the data: those of block 0 are stepped over by
    // its runs, the five of block 5 are there to be refined, four before the end of the macroblock
    // and one after it.
    b.aAt(RefinementBlocks::luma4x4Entry(0, 1)) = 4;
    b.aAt(RefinementBlocks::luma4x4Entry(0, 3)) = -2;
    for (int p = 0; p < 5; ++p)
      b.aAt(RefinementBlocks::luma4x4Entry(5, p)) = static_cast<int16_t>(p % 2 ? -1 - p : 1 + p);
    b.aAt(RefinementBlocks::chromaDcEntry(0, 1)) = 3;
    f.startCut(w, bitCount, softEnd);
  }

  // Runs the reads until one fails; gives the outputs of each read that succeeded.
  Status run(std::vector<std::vector<int>>& outputs, std::vector<uint32_t>& ends) {
    RefinementBlocks& b = f.blocks;
    CavlcReader& reader = f.reader;
    h264test::BlockScans scans;
    using Read = std::function<Status(std::vector<int>&)>;
    // The order is that of data(). A read added here needs its bits at the same place there, and
    // the number of reads and the indices checked in the test change with it.
    const std::vector<Read> reads = {
        [&](std::vector<int>&) { return reader.startLumaPasses(); },
        [&](std::vector<int>&) { return reader.startChromaPasses(); },
        [&](std::vector<int>&) { return reader.readSignificanceCodeTable(16); },
        [&](std::vector<int>& out) {
          uint32_t cycle = 0;
          Status s = reader.readChromaStartCycle(cycle);
          out.push_back(static_cast<int>(cycle));
          return s;
        },
        [&](std::vector<int>&) { return reader.readRefinementQpDelta(b.r(), 30); },
        [&](std::vector<int>& out) {
          // The four blocks of 8x8 block 0. The first call fetches the whole group, so the other
          // three take no bits and a cut can stop only the first.
          for (int block : {0, 1, 4, 5}) {
            bool coded = false;
            H264_RETURN_ON_ERROR(reader.readLumaBlockFlag(b.r(), b.accumulated(), block, coded));
            out.push_back(coded);
          }
          return h264::Ok;
        },
        significance(0, false),
        significance(5, true),
        significance(6, true),
        refinement(0),
        refinement(1),
        refinement(2),
        refinement(3),
        [&](std::vector<int>&) { return reader.finishMb(); },
        [&](std::vector<int>& out) {
          bool coded = false;
          Status s = reader.readChromaDcBlockFlag(b.r(), b.accumulated(), 0, coded);
          out.push_back(coded);
          return s;
        },
        [&](std::vector<int>& out) {
          bool end = false;
          uint32_t count = 0;
          Status s = reader.readChromaSignificance(b.r(), b.accumulated(), ResidualKind::ChromaDc, 0, 0, end, count);
          out.push_back(static_cast<int>(count));
          return s;
        },
        [&](std::vector<int>& out) {
          uint32_t run = 0;
          int32_t level = 0;
          bool end = false;
          // Chroma blocks begin at 256 with 16 entries each, so 256 + 32 is chroma block 2.
          Status s = reader.readSignificanceRun(b.rMb().coefficients->coefficient + 256 + 32,
                                                b.accumulated().coefficients->coefficient + 256 + 32, scans.luma4x4, 1,
                                                15, 1, ResidualKind::ChromaAc, true, run, level, end);
          out.insert(out.end(), {static_cast<int>(run), level, end});
          return s;
        },
        [&](std::vector<int>&) {
          return reader.readRefinementSymbol(b.rMb().coefficients->coefficient + 16 * 5,
                                             b.accumulated().coefficients->coefficient + 16 * 5, scans.luma4x4, 4, 0);
        },
    };
    for (const Read& read : reads) {
      // The state is compared only when a read returns a status. With a hard end the exception
      // leaves this function at the read itself, and the outputs collected so far remain with the
      // caller.
      std::string before = state();
      std::vector<int> out;
      Status status = read(out);
      if (status != h264::Ok) {
        EXPECT_TRUE(unchangedButGivenMagnitudes(before, state()))
            << "read " << outputs.size() << " failed and changed the state:\n" << before << "\n" << state();
        return status;
      }
      // The bits left go last, so that a comparison between data of different lengths can take
      // them off again.
      out.push_back(static_cast<int>(reader.bitReader()->bitsLeft()));
      outputs.push_back(out);
      ends.push_back(f.bits->bits().bitsLeft());
    }
    return h264::Ok;
  }

  // A read that runs out of bits changes nothing, except that the magnitude step of a
  // significance run keeps the magnitudes it gave before: coefficients of magnitude 1 (the
  // first 384 values of the state) that grew with their sign.
  static bool unchangedButGivenMagnitudes(const std::string& before, const std::string& after) {
    std::vector<int64_t> a = numbers(before), b = numbers(after);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == b[i]) continue;
      // Same sign and magnitude 2 or more: -1 to -3 has the product 3 and is allowed, -1 to 2 has
      // -2 and is not. The index limit relies on state() listing the 384 coefficients of R first.
      const bool grown = i < 384 && (a[i] == 1 || a[i] == -1) && b[i] * a[i] >= 2;
      if (!grown) return false;
    }
    return true;
  }
  static std::vector<int64_t> numbers(const std::string& text) {
    std::vector<int64_t> values;
    size_t at = 0;
    // Each value in the text ends with a comma, the last one too, so the loop loses none.
    for (size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
      values.push_back(std::stoll(text.substr(at, comma - at)));
    return values;
  }

  // Everything a read may change.
  std::string state() {
    RefinementBlocks& b = f.blocks;
    std::string s;
    auto add = [&](int64_t v) { s += std::to_string(v) + ","; };
    // The coefficients must stay in front, because unchangedButGivenMagnitudes knows them by their
    // index; further values belong behind them.
    for (int e = 0; e < 384; ++e) add(b.rAt(e));
    for (int64_t v : {int64_t{b.rMb().codedBlockBits}, int64_t{b.rMb().qp}, int64_t{b.accumulated().codedBlockBits}})
      add(v);
    const RefinementCodeTables& t = f.reader.refinementTables();
    for (int i = 0; i < 16; ++i) {
      add(t.significanceCodeTable[i]);
      add(t.lumaEobTable[i]);
      add(t.chromaEobTable[i]);
    }
    const h264::RefinementStatistics& st = f.reader.refinementStatistics();
    for (int64_t v : {int64_t{st.count[0]}, int64_t{st.count[1]}, int64_t{st.count[2]}, int64_t{st.tableFlag},
                      int64_t{st.used}, int64_t{st.groupPosition}})
      add(v);
    add(f.reader.blockFlagGroups().zeroCount);
    add(f.reader.blockFlagGroups().oneCount);
    return s;
  }

 private:
  std::function<Status(std::vector<int>&)> significance(int position, bool pending) {
    return [this, position, pending](std::vector<int>& out) {
      // The variable carries the pending flag in and the end of the block out, as in the slot
      // itself.
      bool end = pending;
      uint32_t count = 0;
      Status s = f.reader.readLumaSignificance(f.blocks.r(), f.blocks.accumulated(), 0, position, end, count);
      out.insert(out.end(), {end, static_cast<int>(count)});
      return s;
    };
  }
  std::function<Status(std::vector<int>&)> refinement(int position) {
    return [this, position](std::vector<int>&) {
      return f.reader.readLumaRefinement(f.blocks.r(), f.blocks.accumulated(), 5, position, 0);
    };
  }

  CavlcFixture f;
};

TEST(CavlcRefinementCut, ReadsEndExactlyBeforeTheCut) {
  RefinementCodeWriter w = CavlcCutScript::data();
  const uint32_t length = w.bitCount();
  std::vector<std::vector<int>> whole;
  std::vector<uint32_t> ends;
  {
    CavlcCutScript script(w, length, true);
    ASSERT_EQ(script.run(whole, ends), h264::Ok);
    ASSERT_EQ(whole.size(), 18u);
    EXPECT_EQ(ends.back(), 0u) << "the script reads all its data";
    EXPECT_EQ(whole[3][0], 3) << "chroma start cycle";
    EXPECT_EQ(whole[5], (std::vector<int>{1, 0, 0, 0, static_cast<int>(ends[5])}));
    EXPECT_EQ(whole[8][0], 1) << "the third run ends the block";
  }
  for (bool softEnd : {true, false}) {
    // Each cut removes at least the last bit, which the last read needs, so each run of the script
    // has to stop somewhere.
    for (uint32_t cut = 0; cut < length; ++cut) {
      CavlcCutScript script(w, cut, softEnd);
      std::vector<std::vector<int>> outputs;
      std::vector<uint32_t> cutEnds;
      Status status = h264::Ok;
      bool stopped = false;
      try {
        status = script.run(outputs, cutEnds);
      } catch (const h264::BitReadBuffer::ReadStop&) {
        // With a hard end this exception stands in for the status, and status keeps its initial
        // Ok.
        stopped = true;
      }
      // The reads whose bits all lie before the cut succeed, the next one fails.
      size_t expected = 0;
      while (expected < ends.size() && length - ends[expected] <= cut) ++expected;
      // length - ends[i] is the number of bits used once read i is done. Reads that take no bits,
      // such as the end of the macroblock, end where the read before them ended and so succeed at
      // the same cuts.
      ASSERT_EQ(outputs.size(), expected) << "cut at " << cut;
      for (size_t i = 0; i < outputs.size(); ++i) {
        std::vector<int> a = outputs[i];
        std::vector<int> b = whole[i];
        a.pop_back();  // bits left differ with the cut
        b.pop_back();
        EXPECT_EQ(a, b) << "cut at " << cut << ", read " << i;
      }
      if (softEnd) {
        // A soft end has to be told apart from broken data: a cut gives EndOfBits and not Failed,
        // whichever read it falls into.
        EXPECT_EQ(status, h264::EndOfBits) << "cut at " << cut;
      } else {
        EXPECT_TRUE(stopped) << "cut at " << cut;
      }
    }
  }
}

}  // namespace
