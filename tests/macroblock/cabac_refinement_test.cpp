// Progressive refinement bins of the CABAC reader: every slot's bins written by the test encoder
// with the contexts the test names (by the standard's ctxIdx), read back, and the context
// models compared afterwards; the engine restart, the fragment readers over joined fragments
// with the shared last position, and data cut at every bit.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cabac_test_coder.h"
#include "macroblock/cabac_reader.h"
#include "macroblock/cabac_tables.h"
#include "refinement_test_support.h"

namespace {

using h264::CabacModel;
using h264::CabacReader;
using h264::MbSymbolReader;
using h264::Status;
namespace ResidualKind = h264::ResidualKind;
namespace CabacContext = h264::CabacContext;
using h264test::ExactBits;
using h264test::JoinedFragments;
using h264test::RefinementBlocks;
using Values = std::map<int, int>;

// ctxIdx of the frame-coded residual contexts (Tables 9-34 and 9-40): significance 105, last
// 166, levels 227 plus the category's offset; luma 8x8: 402, 417, 426.
enum class Cat { Luma4x4, ChromaDc, ChromaAc, Luma8x8 };
// The context is the base, the category's offset and the scan position: luma 4x4 at position 3
// gives 105 + 29 + 3 = 137. Chroma AC at 14 needs a model of its own because 105 + 47 + 14 = 166
// is already the first context of the last flags.
int significanceCtx(Cat cat, int p) {
  switch (cat) {
    case Cat::Luma4x4:
      return 105 + 29 + p;
    case Cat::ChromaDc:
      return 105 + 44 + p;
    case Cat::ChromaAc:
      return p == 14 ? CabacContext::RefinementChromaAcSignificance14 : 105 + 47 + p;
    case Cat::Luma8x8:
      return 402 + h264::kSignificantCoeffFlagCtxIdxInc8x8Frame[p];
  }
  return -1;
}
// Same scheme from base 166. Here chroma AC at position 14 would land on 166 + 47 + 14 = 227, the
// first level context, hence the separate model. Luma 8x8 goes through a map, so several positions
// share a model.
int lastCtx(Cat cat, int p) {
  switch (cat) {
    case Cat::Luma4x4:
      return 166 + 29 + p;
    case Cat::ChromaDc:
      return 166 + 44 + p;
    case Cat::ChromaAc:
      return p == 14 ? CabacContext::RefinementChromaAcLast14 : 166 + 47 + p;
    case Cat::Luma8x8:
      return 417 + h264::kLastSignificantCoeffFlagCtxIdxInc8x8[p];
  }
  return -1;
}
// First level context of the category; BinWriter::level adds 1 for the first magnitude bin and 5
// for the later ones.
int levelCtx(Cat cat) {
  switch (cat) {
    case Cat::Luma4x4:
      return 227 + 20;
    case Cat::ChromaDc:
      return 227 + 30;
    case Cat::ChromaAc:
      return 227 + 39;
    case Cat::Luma8x8:
      return 426;
  }
  return -1;
}
// Contexts come in pairs: refinement context c uses 477 + 2c for "changed" and the one after it
// for "opposite sign". The highest c in use, 10, ends at 498.
constexpr int kRefinementCtx = 477;

// Bins with the contexts of one engine, into data of their own.
struct BinWriter {
  // The models must begin exactly as startSlice sets them up for the header of the test blocks;
  // otherwise the first decision may already decode differently and the closing comparison of
  // contexts has no meaning.
  BinWriter() : encoder(bits) { CabacReader::initialiseContexts(contexts, 26, 0); }

  // Encoding moves contexts[ctxIdx] on in place, so after the last bin the array holds what a
  // correct reader must have reached.
  void decision(int ctxIdx, uint32_t bin) { encoder.encodeDecision(contexts[ctxIdx], bin); }
  void bypass(uint32_t bin) { encoder.encodeBypass(bin); }
  void terminate(uint32_t bin) { encoder.encodeTerminate(bin); }
  // The sign (bypass) and the level of a new refinement coefficient.
  void level(Cat cat, int value) {
    // The sign goes ahead of the magnitude here, the reverse of an ordinary CABAC residual. The
    // value must not be 0: its magnitude less one would wrap around.
    bypass(value < 0 ? 1 : 0);
    uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
    int c = levelCtx(cat);
    // Offsets 1 and 5 are those of the first level in a block. They are used for each level
    // written here, since a refinement level is coded without regard to the levels before it.
    decision(c + 1, magnitude > 1);
    if (magnitude == 1) return;
    uint32_t absMinus1 = magnitude - 1;
    // Bin 0 above was the first 1 of the prefix, so counting starts at 1. Value 3 has absMinus1 =
    // 2: bin 0, one more 1, then the closing 0. At 14 ones the prefix is full and has no closing
    // 0.
    for (uint32_t k = 1; k < std::min<uint32_t>(absMinus1, 14); ++k) decision(c + 5, 1);
    if (absMinus1 < 14) {
      decision(c + 5, 0);
      return;
    }
    // Exp-Golomb code of order 0. Value 20 leaves 19 - 14 = 5: the loop writes 1 and 1, taking off
    // 1 and 2, then a 0, and the remaining 2 follows in two bits as 1 0.
    uint32_t rest = absMinus1 - 14;  // UEG0 suffix
    uint32_t k = 0;
    while (rest >= (1u << k)) {
      bypass(1);
      rest -= 1u << k;
      ++k;
    }
    bypass(0);
    while (k-- > 0) bypass((rest >> k) & 1);
  }
  // The refinement of a coefficient: 0 no change, 1 same sign, 2 opposite sign.
  void refinement(uint32_t context, uint32_t symbol) {
    // The second bin exists only for a change. Symbol 2 in context 3 writes a 1 with context 483
    // and a 1 with context 484.
    decision(kRefinementCtx + 2 * static_cast<int>(context), symbol != 0);
    if (symbol != 0) decision(kRefinementCtx + 2 * static_cast<int>(context) + 1, symbol == 2);
  }
  // end_of_slice-like termination and alignment: the data is complete.
  std::vector<uint8_t> finish() {
    // This adds a terminating bin of 1 after whatever the test wrote, which a reader can still
    // fetch as an end flag. Nothing may be written to the encoder afterwards.
    encoder.finishSlice();
    return bits.bytes();
  }

  h264::BitWriteBuffer bits;
  h264test::CabacTestEncoder encoder;
  CabacModel contexts[CabacContext::Count] = {};
};

// Keeps a writer and a reader for one test case. The order of use is fixed: write the bins, call
// start(), read them in the same order, then compare the contexts.
struct CabacFixture {
  CabacFixture() : blocks(true) {}

  void start() {
    // Takes the writer's output as it is now, so bins written after start() never reach the
    // reader.
    data = writer.finish();
    bits = std::make_unique<ExactBits>(data, static_cast<uint32_t>(8 * data.size()), true);
    ASSERT_EQ(reader.startSlice(blocks.header(), bits->bits()), h264::Ok);
  }
  // Every context model as the writer left it: each bin was read with the context it was
  // written with.
  void expectContexts(const std::string& name) {
    // Comparing models catches what the decoded values can hide: a bin read with the wrong context
    // may still come out right by chance, but it moves a different model.
    for (int i = 0; i < CabacContext::Count; ++i)
      EXPECT_EQ(int{h264::stateOf(reader.contexts()[i])}, int{h264::stateOf(writer.contexts[i])})
          << name << ": context " << i;
  }

  RefinementBlocks blocks;
  BinWriter writer;
  CabacReader reader;
  std::vector<uint8_t> data;
  std::unique_ptr<ExactBits> bits;
};

// A copy of R's 384 coefficients, 256 luma and then 128 chroma, taken before a read so that
// expectStore can tell changes from what was there.
std::vector<int16_t> storeOf(RefinementBlocks& b) {
  return {b.rMb().coefficients->coefficient, b.rMb().coefficients->coefficient + 384};
}
void expectStore(RefinementBlocks& b, const std::vector<int16_t>& before, const std::map<int, int16_t>& changes,
                 const std::string& name) {
  // Checks the whole macroblock, not just the listed entries, so a read that writes to a
  // neighbouring block or position is noticed too.
  for (int e = 0; e < 384; ++e) {
    auto it = changes.find(e);
    EXPECT_EQ(b.rAt(e), it != changes.end() ? it->second : before[e]) << name << ": entry " << e;
  }
}

// ---------------------------------------------------------------------------------------------
// Macroblock header slots

TEST(CabacRefinementSlots, ChromaStartCycleQpDeltaTransformFlagAndEndFlag) {
  CabacFixture f;
  BinWriter& w = f.writer;
  // A start cycle T is written as T - 1 ones with a closing 0, except that 3 has none because two
  // bins are the longest code.
  w.bypass(0);  // T = 1
  w.bypass(1);
  w.bypass(0);  // T = 2
  w.bypass(1);
  w.bypass(1);  // T = 3
  // QP deltas 0, +1, -1, +3 (k = 0, 1, 2, 5): bin 0 always with context 0.
  for (uint32_t k : {0u, 1u, 2u, 5u}) {
    // Odd k stands for a positive delta of (k + 1) / 2 and even k for -k / 2. The ordinary
    // mb_qp_delta would move to context 61 after a nonzero delta; here the first bin stays at 60.
    w.decision(60, k > 0);
    if (k == 0) continue;
    w.decision(62, k > 1);
    if (k == 1) continue;
    // k = 5 takes a 1 with context 60, a 1 with 62, three more with 63, and then the closing 0.
    for (uint32_t i = 2; i < k; ++i) w.decision(63, 1);
    w.decision(63, 0);
  }
  // The increment counts the neighbours that use the 8x8 transform: the left one does and the one
  // above does not, so 399 + 1.
  w.decision(399 + 1, 1);  // the left refinement macroblock uses the 8x8 transform
  w.terminate(0);
  f.blocks.neighbour(RefinementBlocks::kLeft).transformSize8x8Flag = true;
  f.start();
  h264::MbAccess& r = f.blocks.current();
  for (uint32_t expected : {1u, 2u, 3u}) {
    uint32_t cycle = 0;
    ASSERT_EQ(f.reader.readChromaStartCycle(cycle), h264::Ok);
    EXPECT_EQ(cycle, expected);
  }
  // Each delta applies to the 30 passed in, not to the QP read before it: +1 gives 31 and the
  // following -1 gives 29, not 30.
  const uint8_t expectedQp[4] = {30, 31, 29, 33};
  for (uint8_t qp : expectedQp) {
    ASSERT_EQ(f.reader.readRefinementQpDelta(r, 30), h264::Ok);
    EXPECT_EQ(r.current->qp, qp);
  }
  // The flag has to arrive in both macroblocks, the refinement R and the accumulated A, since
  // later reads consult either of them.
  ASSERT_EQ(f.reader.readRefinementTransformSizeFlag(r, f.blocks.accumulated()), h264::Ok);
  EXPECT_TRUE(r.current->transformSize8x8Flag);
  EXPECT_TRUE(f.blocks.accumulated().transformSize8x8Flag);
  // Starts at the opposite of the expected result, so a reader that leaves it alone is noticed.
  bool end = true;
  ASSERT_EQ(f.reader.readRefinementEndFlag(end), h264::Ok);
  EXPECT_FALSE(end);
  ASSERT_EQ(f.reader.readRefinementEndFlag(end), h264::Ok);  // the writer's final terminating bin
  EXPECT_TRUE(end);
  f.expectContexts("header");
}

// The contexts are written out by hand from the neighbours set up first. Block flags and chroma
// cbp use left + 2 * above, counting coded neighbours; luma cbp bits use the same sum but count
// neighbours that are not coded. Chroma cbp bin 1 adds 4.
TEST(CabacRefinementSlots, BlockFlagsAndCbpBitsTakeTheirStandardContexts) {
  CabacFixture f;
  RefinementBlocks& b = f.blocks;
  h264::MacroblockData& left = b.neighbour(RefinementBlocks::kLeft);
  h264::MacroblockData& above = b.neighbour(RefinementBlocks::kAbove);
  // Bits 0 to 15 are the luma 4x4 blocks in raster order, 16 to 19 Cb AC, 20 to 23 Cr AC, and 24
  // is Cb DC.
  left.codedBlockBits = (1u << 3) | (1u << 21);                // luma block 3, Cr AC block 1
  above.codedBlockBits = 1u << 24;                             // Cb DC
  left.cbpBits = h264::CbpBits::fromCodedBlockPattern(0x22);   // luma 8x8 block 1, chroma 2
  above.cbpBits = h264::CbpBits::fromCodedBlockPattern(0x08);  // luma 8x8 block 3
  h264::MacroblockData& a = b.accumulated();
  // A already has 8x8 block 1 coded from before. That is why block 3 below sees a coded neighbour
  // above it although the bit read for block 1 is 0.
  a.cbpBits = h264::CbpBits::fromCodedBlockPattern(0x02);
  BinWriter& w = f.writer;
  w.decision(85 + 8 + 1, 1);   // luma block 5: its left block 4 is coded, block 1 above not
  w.decision(85 + 8 + 1, 0);   // luma block 0: left macroblock's block 3 coded, above's block 12 not
  w.decision(85 + 12 + 2, 1);  // Cb DC: the above macroblock's is coded
  w.decision(85 + 16 + 1, 1);  // Cr AC block 0: the left macroblock's Cr block 1 is coded
  w.decision(77 + 1, 1);       // chroma cbp bin 0: left has chroma cbp 2, above 0
  w.decision(77 + 4 + 1, 1);   // bin 1
  // Inverted counting at work: the coded block on the left adds 0 and the uncoded one above adds
  // 2, which gives context 75.
  w.decision(73 + 2, 1);       // 8x8 block 0: left's block 1 coded (0), above's block 2 not (2)
  w.decision(73 + 0, 0);       // 8x8 block 1: A's block 0 now coded, above's block 3 coded
  w.decision(73 + 1, 1);       // 8x8 block 2: left's block 3 not coded, A's block 0 coded
  w.decision(73 + 0, 0);       // 8x8 block 3: A's blocks 2 and 1 coded
  f.start();
  h264::MbAccess& r = b.current();
  // Block 4 is marked in R only. Block 5 must take its left neighbour from there, or it would be
  // read with context 93 instead of 94.
  r.current->codedBlockBits = 1u << 4;
  bool coded = false;
  ASSERT_EQ(f.reader.readLumaBlockFlag(r, a, 5, coded), h264::Ok);
  EXPECT_TRUE(coded);
  ASSERT_EQ(f.reader.readLumaBlockFlag(r, a, 0, coded), h264::Ok);
  EXPECT_FALSE(coded);
  ASSERT_EQ(f.reader.readChromaDcBlockFlag(r, a, 0, coded), h264::Ok);
  EXPECT_TRUE(coded);
  // Chroma AC blocks are numbered through both components, so 4 is the first Cr block and its flag
  // is bit 20.
  ASSERT_EQ(f.reader.readChromaAcBlockFlag(r, a, 4, coded), h264::Ok);
  EXPECT_TRUE(coded);
  const uint32_t flags = (1u << 5) | (1u << 24) | (1u << 20);
  // R keeps the preset bit for block 4 while A receives just the three flags that were read as 1.
  // The readers add bits to both; they do not copy one set over the other.
  EXPECT_EQ(r.current->codedBlockBits, flags | (1u << 4));
  EXPECT_EQ(a.codedBlockBits, flags);
  bool bit = false;
  ASSERT_EQ(f.reader.readChromaCbpBit0(r, a, bit), h264::Ok);
  EXPECT_TRUE(bit);
  // The first bin alone means chroma cbp 1; the second raises it to 2, in R and in A.
  EXPECT_EQ(h264::CbpBits::chromaCbp(a.cbpBits), 1u);
  ASSERT_EQ(f.reader.readChromaCbpBit1(r, a, bit), h264::Ok);
  EXPECT_TRUE(bit);
  EXPECT_EQ(h264::CbpBits::chromaCbp(r.current->cbpBits), 2u);
  EXPECT_EQ(h264::CbpBits::chromaCbp(a.cbpBits), 2u);
  // The third argument is the upper left 4x4 block of the 8x8 block in raster order: 0, 2, 8 and
  // 10 for blocks 0 to 3.
  for (int b8 = 0; b8 < 4; ++b8)
    ASSERT_EQ(f.reader.readLuma8x8CbpBit(r, a, 2 * (b8 & 1) + 8 * (b8 >> 1), b8), h264::Ok);
  // Blocks 0 and 2 were read as 1, so R holds just these. A also keeps block 1 from its preset,
  // hence 0111.
  EXPECT_EQ(h264::CbpBits::lumaCbp(r.current->cbpBits), 0b0101u);
  EXPECT_EQ(h264::CbpBits::lumaCbp(a.cbpBits), 0b0111u);
  // The low 16 bits stand for 4x4 blocks: a coded 8x8 block sets the bits of the four it covers.
  EXPECT_EQ(r.current->cbpBits & 0xFFFF, h264::CbpBits::blocksOf8x8[0] | h264::CbpBits::blocksOf8x8[2]);
  f.expectContexts("flags");
}

// ---------------------------------------------------------------------------------------------
// Refinement bins (slots 42, 44, 46, 63)

TEST(CabacRefinementSlots, RefinementBinsByContext) {
  CabacFixture f;
  // Writes 11 contexts times 3 symbols, 33 refinements; the loop below reads them back in the same
  // order, spread in turn over four reader functions.
  for (uint32_t context = 0; context <= 10; ++context)
    for (uint32_t symbol = 0; symbol < 3; ++symbol) f.writer.refinement(context, symbol);
  f.start();
  RefinementBlocks& b = f.blocks;
  h264test::BlockScans scans;
  int n = 0;
  for (uint32_t context = 0; context <= 10; ++context) {
    for (uint32_t symbol = 0; symbol < 3; ++symbol, ++n) {
      // The four entry points share one bin syntax, so n % 4 can switch between them in a single
      // stream. Positions run from 1 to 15, and three times that stays within the 64 of an 8x8
      // block.
      int slot = n % 4;
      int position = n % 15 + 1;
      int entry = slot == 0   ? RefinementBlocks::luma4x4Entry(7, position)
                  : slot == 1 ? RefinementBlocks::luma8x8Entry(1, 3 * position)
                  : slot == 2 ? RefinementBlocks::chromaAcEntry(2, position)
                              : RefinementBlocks::luma4x4Entry(12, position);
      int16_t aValue = n % 3 == 0 ? -7 : 2;
      b.aAt(entry) = aValue;
      // A leftover value that the read must replace even for symbol 0, which has to store 0 rather
      // than leave R untouched.
      b.rAt(entry) = 5;
      Status status;
      switch (slot) {
        case 0:
          status = f.reader.readLumaRefinement(b.r(), b.accumulated(), 7, position, context);
          break;
        case 1:
          status = f.reader.readLuma8x8Refinement(b.r(), b.accumulated(), 1, 3 * position, context);
          break;
        case 2:
          status = f.reader.readChromaRefinement(b.r(), b.accumulated(), ResidualKind::ChromaAc, 2, position, context);
          break;
        default:
          // The general form: it gets the coefficients of block 12 and a scan directly instead of
          // looking them up by block number.
          status = f.reader.readRefinementSymbol(b.rMb().coefficients->coefficient + 16 * 12,
                                                 b.accumulated().coefficients->coefficient + 16 * 12, scans.luma4x4,
                                                 position, context);
      }
      ASSERT_EQ(status, h264::Ok) << context << " " << symbol;
      // A refinement corrects by one step relative to A's sign: with A = 2, symbol 1 stores +1 and
      // symbol 2 stores -1. A's magnitude plays no part.
      int16_t sign = aValue > 0 ? 1 : -1;
      EXPECT_EQ(b.rAt(entry), symbol == 0 ? 0 : symbol == 1 ? sign : -sign) << context << " " << symbol;
      b.aAt(entry) = 0;
      b.rAt(entry) = 0;
    }
  }
  f.expectContexts("refinement");
  // Gives A a coefficient at position 1, so that the first refusal below can only come from
  // context 11. Position 2 stays 0 in A, which is the reason for the second.
  b.aAt(RefinementBlocks::luma4x4Entry(7, 1)) = 3;
  EXPECT_EQ(f.reader.readLumaRefinement(b.r(), b.accumulated(), 7, 1, 11), h264::Failed) << "contexts go to 10";
  EXPECT_EQ(f.reader.readLumaRefinement(b.r(), b.accumulated(), 7, 2, 0), h264::Failed) << "A is 0 there";
  f.expectContexts("refused refinements read nothing");
}

// ---------------------------------------------------------------------------------------------
// Significance of cycle mode (slots 43, 45 and 41)

struct SignificanceCase {
  const char* name;
  Cat cat = Cat::Luma4x4;
  int block = 0;
  // Coefficients by scan position before the read: a holds what earlier layers accumulated, r the
  // new ones already found in this layer.
  Values a = {};
  Values r = {};
  int position = 0;
  // True when a new coefficient was read before in this block, so that its last flag is still owed
  // and comes first. The reader returns in the same variable whether the block ended, which is
  // compared with end.
  bool pending = false;
  std::function<void(BinWriter&)> write = {};
  bool end = false;
  // Number of zero positions the walk went over, the significant one included; positions with a
  // coefficient in A are not counted.
  uint32_t count = 0;
  // What R must hold at these positions afterwards. Entries that are not listed have to be as
  // before the read.
  Values rAfter = {};
  // The read is refused: only the Failed status and an unchanged R are checked, not end or count.
  bool fails = false;
};

// Turns a block and scan position into an index of the 384-entry coefficient store, which is how
// the cases can speak in positions.
int entryOf(Cat cat, int block, int p) {
  switch (cat) {
    case Cat::Luma4x4:
      return RefinementBlocks::luma4x4Entry(block, p);
    case Cat::ChromaDc:
      return RefinementBlocks::chromaDcEntry(block, p);
    case Cat::ChromaAc:
      return RefinementBlocks::chromaAcEntry(block, p);
    case Cat::Luma8x8:
      return RefinementBlocks::luma8x8Entry(block, p);
  }
  return -1;
}

// One call walks from the given position over the zeros of A until it meets a significant one,
// then reads its level. If a last flag is owed it comes first and may end the block before the
// walk. At the last zero position significance follows without a bin, because a block that goes on
// must still have a new coefficient.
TEST(CabacRefinementSlots, SignificanceOfCycleMode) {
  const Cat L = Cat::Luma4x4;
  const SignificanceCase cases[] = {
      {.name = "decisions at the zeros up to the significant one",
       .a = {{2, 5}},
       .write =
           [&](BinWriter& w) {
             w.decision(significanceCtx(L, 0), 0);
             w.decision(significanceCtx(L, 1), 0);
             // Position 2 has a coefficient in A, so the walk passes it without a bin: decisions
             // at 0, 1 and 3 make a count of 3.
             w.decision(significanceCtx(L, 3), 1);
             w.level(L, 1);
           },
       .count = 3,
       .rAfter = {{3, 1}}},
      {.name = "pending: the last flag of the last new coefficient ends the block",
       .r = {{4, -1}},
       .position = 5,
       .pending = true,
       .write = [&](BinWriter& w) { w.decision(lastCtx(L, 4), 1); },
       .end = true,
       .rAfter = {{4, -1}}},
      {.name = "pending: a last flag of 0, then the walk",
       .r = {{4, -1}},
       .position = 5,
       .pending = true,
       .write =
           [&](BinWriter& w) {
             // The last flag takes the context of the new coefficient before, position 4, not that
             // of position 5 where the walk resumes.
             w.decision(lastCtx(L, 4), 0);
             w.decision(significanceCtx(L, 5), 1);
             w.level(L, -2);
           },
       .count = 1,
       .rAfter = {{4, -1}, {5, -2}}},
      {.name = "the last zero position needs no decision; a level beyond the unary prefix",
       .a = {{14, 3}, {15, 3}},
       .position = 12,
       .write =
           [&](BinWriter& w) {
             // With 14 and 15 taken in A, position 13 is the last zero. The 0 at 12 leaves only
             // 13, so its level follows at once; 20 also runs through the full prefix of 14 and a
             // suffix of 5.
             w.decision(significanceCtx(L, 12), 0);
             w.level(L, 20);
           },
       .count = 2,
       .rAfter = {{13, 20}}},
      {.name = "chroma AC position 14 has significance and last models of its own",
       .cat = Cat::ChromaAc,
       .block = 3,
       .position = 14,
       .write =
           [&](BinWriter& w) {
             // Position 15 is still zero in A, so 14 needs a decision, and that is where the
             // separate chroma AC model comes in.
             w.decision(significanceCtx(Cat::ChromaAc, 14), 1);
             w.level(Cat::ChromaAc, -1);
           },
       .count = 1,
       .rAfter = {{14, -1}}},
      {.name = "chroma AC: the last flag at position 14",
       .cat = Cat::ChromaAc,
       .block = 3,
       .r = {{14, 1}},
       .position = 15,
       .pending = true,
       .write = [&](BinWriter& w) { w.decision(lastCtx(Cat::ChromaAc, 14), 1); },
       .end = true,
       .rAfter = {{14, 1}}},
      {.name = "chroma DC: three decisions, the last position without",
       .cat = Cat::ChromaDc,
       .block = 1,
       .write =
           [&](BinWriter& w) {
             // Chroma DC has four coefficients; after three zeros the fourth is certain, giving
             // decisions at 0, 1 and 2 but a count of 4.
             for (int p = 0; p < 3; ++p) w.decision(significanceCtx(Cat::ChromaDc, p), 0);
             w.level(Cat::ChromaDc, 2);
           },
       .count = 4,
       .rAfter = {{3, 2}}},
      {.name = "the position must have no accumulated coefficient",
       .a = {{0, 1}},
       .write = [](BinWriter&) {},
       .fails = true},
      {.name = "pending without a new coefficient before",
       .position = 2,
       .pending = true,
       .write = [](BinWriter&) {},
       .fails = true},
  };
  for (const SignificanceCase& c : cases) {
    // A new fixture for each case: models, engine and coefficients left over from the previous one
    // would change the contexts and the walk.
    CabacFixture f;
    RefinementBlocks& b = f.blocks;
    for (auto [p, v] : c.a) b.aAt(entryOf(c.cat, c.block, p)) = static_cast<int16_t>(v);
    for (auto [p, v] : c.r) b.rAt(entryOf(c.cat, c.block, p)) = static_cast<int16_t>(v);
    // Taken after the presets, so that the coefficients in c.r belong to the expected state.
    std::vector<int16_t> before = storeOf(b);
    c.write(f.writer);
    f.start();
    bool pendingEnd = c.pending;
    // No case expects 99, so a reader that never sets the count fails the comparison.
    uint32_t count = 99;
    Status status;
    if (c.cat == Cat::Luma4x4) {
      status = f.reader.readLumaSignificance(b.r(), b.accumulated(), c.block, c.position, pendingEnd, count);
    } else {
      int kind = c.cat == Cat::ChromaDc ? ResidualKind::ChromaDc : ResidualKind::ChromaAc;
      status = f.reader.readChromaSignificance(b.r(), b.accumulated(), kind, c.block, c.position, pendingEnd, count);
    }
    if (c.fails) {
      EXPECT_EQ(status, h264::Failed) << c.name;
      // A refused read must not have stored a coefficient before it noticed the error.
      expectStore(b, before, {}, c.name);
      continue;
    }
    ASSERT_EQ(status, h264::Ok) << c.name;
    EXPECT_EQ(pendingEnd, c.end) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    std::map<int, int16_t> changes;
    for (auto [p, v] : c.rAfter) changes[entryOf(c.cat, c.block, p)] = static_cast<int16_t>(v);
    expectStore(b, before, changes, c.name);
    f.expectContexts(c.name);
  }
  CabacFixture f;
  f.start();
  // A position in a 4x4 block has no meaning for a macroblock with the 8x8 transform, so this
  // reader has to refuse it; Luma8x8SignificanceByPosition covers the one to use instead.
  f.blocks.accumulated().transformSize8x8Flag = true;
  bool pendingEnd = false;
  uint32_t count = 0;
  EXPECT_EQ(f.reader.readLumaSignificance(f.blocks.r(), f.blocks.accumulated(), 0, 0, pendingEnd, count), h264::Failed)
      << "with the 8x8 transform CABAC reads significance by 8x8 position";
}

// Unlike the 4x4 reader this one decides a single position per call and does not walk on: after a
// 0 it returns with R unchanged. When the given position is the last zero, as at 63 or when A
// fills the rest, the decision is left out and only the level is read.
TEST(CabacRefinementSlots, Luma8x8SignificanceByPosition) {
  const Cat E = Cat::Luma8x8;
  const SignificanceCase cases[] = {
      {.name = "a significant position and its level",
       .cat = E,
       .block = 3,
       .write =
           [&](BinWriter& w) {
             // Bins for block 3 at position 0: a decision of 1 through the 8x8 map, then sign and
             // magnitude of 3.
             w.decision(significanceCtx(E, 0), 1);
             w.level(E, 3);
           },
       .rAfter = {{0, 3}}},
      {.name = "pending: the last flag ends the block",
       .cat = E,
       .block = 3,
       .r = {{2, 1}},
       .position = 5,
       .pending = true,
       .write = [&](BinWriter& w) { w.decision(lastCtx(E, 2), 1); },
       .end = true,
       .rAfter = {{2, 1}}},
      {.name = "pending: last flag 0, the position not significant",
       .cat = E,
       .block = 3,
       .r = {{2, 1}},
       .position = 5,
       .pending = true,
       .write =
           [&](BinWriter& w) {
             // The call is for position 5, yet the last flag belongs to the new coefficient at 2:
             // the reader has to look back over 3 and 4 to find it.
             w.decision(lastCtx(E, 2), 0);
             w.decision(significanceCtx(E, 5), 0);
           },
       .rAfter = {{2, 1}}},
      {.name = "position 63 needs no decision",
       .cat = E,
       .block = 3,
       .position = 63,
       .write = [&](BinWriter& w) { w.level(E, -1); },
       .rAfter = {{63, -1}}},
      {.name = "no later zero: no decision",
       .cat = E,
       .block = 3,
       .a = {{61, 1}, {62, 1}, {63, 1}},
       .position = 60,
       .write = [&](BinWriter& w) { w.level(E, 1); },
       .rAfter = {{60, 1}}},
      {.name = "the position must have no accumulated coefficient",
       .cat = E,
       .block = 3,
       .a = {{7, 1}},
       .position = 7,
       .write = [](BinWriter&) {},
       .fails = true},
  };
  for (const SignificanceCase& c : cases) {
    CabacFixture f;
    RefinementBlocks& b = f.blocks;
    b.accumulated().transformSize8x8Flag = true;
    for (auto [p, v] : c.a) b.aAt(entryOf(c.cat, c.block, p)) = static_cast<int16_t>(v);
    for (auto [p, v] : c.r) b.rAt(entryOf(c.cat, c.block, p)) = static_cast<int16_t>(v);
    std::vector<int16_t> before = storeOf(b);
    c.write(f.writer);
    f.start();
    bool pendingEnd = c.pending;
    Status status = f.reader.readLuma8x8Significance(b.r(), b.accumulated(), c.block, c.position, pendingEnd);
    if (c.fails) {
      EXPECT_EQ(status, h264::Failed) << c.name;
      expectStore(b, before, {}, c.name);
      continue;
    }
    ASSERT_EQ(status, h264::Ok) << c.name;
    EXPECT_EQ(pendingEnd, c.end) << c.name;
    // Holds for the position that is not significant and for the block that ends as well: the four
    // 4x4 blocks of 8x8 block 3 are marked whatever the outcome.
    EXPECT_EQ(b.accumulated().codedBlockBits, h264::CbpBits::blocksOf8x8[3]) << c.name;
    std::map<int, int16_t> changes;
    for (auto [p, v] : c.rAfter) changes[entryOf(c.cat, c.block, p)] = static_cast<int16_t>(v);
    expectStore(b, before, changes, c.name);
    f.expectContexts(c.name);
  }
}

// ---------------------------------------------------------------------------------------------
// Significance runs of fragment mode (slot 64)

TEST(CabacRefinementSlots, SignificanceRunsOfFragmentModeShareTheLastPosition) {
  // In this mode a call returns a run and a level and leaves storing them to the caller. As R then
  // cannot tell where the last new coefficient was, the reader keeps the position of its latest
  // significance decision in the refinement tables and takes the next last flag's context from
  // there.
  const Cat L = Cat::Luma4x4;
  const Cat E = Cat::Luma8x8;
  CabacFixture f;
  BinWriter& w = f.writer;
  // 1: luma, first, from 0 with A at 2: decisions at 0, 1, 3.
  w.decision(significanceCtx(L, 0), 0);
  // The zeros at 0 and 1 give a run of 2; position 2 is passed over because of A and adds nothing
  // to it.
  w.decision(significanceCtx(L, 1), 0);
  w.decision(significanceCtx(L, 3), 1);
  w.level(L, -1);
  // 2: the next run of the block: the last flag at position 3.
  w.decision(lastCtx(L, 3), 0);
  w.decision(significanceCtx(L, 4), 1);
  w.level(L, 2);
  // 3: the block ends.
  w.decision(lastCtx(L, 4), 1);
  // 4: a block whose zeros end at 3: decisions at 0 and 2, the coefficient at the last zero.
  w.decision(significanceCtx(L, 0), 0);
  // The coefficient sits at 3, the last zero, without a decision of its own. The remembered
  // position therefore remains 2, and the next last flag is coded with the context of 2.
  w.decision(significanceCtx(L, 2), 0);
  w.level(L, 1);
  // 5: not first, at the last zero: the last flag at 2 only.
  w.decision(lastCtx(L, 2), 0);
  w.level(L, -3);
  // 6: luma 8x8 from 10: decisions at 10 and 11; 7: the last flag by the 8x8 last map.
  w.decision(significanceCtx(E, 10), 0);
  w.decision(significanceCtx(E, 11), 1);
  w.level(E, 1);
  w.decision(lastCtx(E, 11), 1);
  // 8: chroma AC at 14, the last zero 15.
  w.decision(significanceCtx(Cat::ChromaAc, 14), 0);
  // Position 15 is the last zero, so after the 0 at 14 the level follows directly and the run is
  // 1.
  w.level(Cat::ChromaAc, 1);
  f.start();

  RefinementBlocks& b = f.blocks;
  h264test::BlockScans scans;
  int16_t* r = b.rMb().coefficients->coefficient;
  int16_t* a = b.accumulated().coefficients->coefficient;
  const uint8_t* luma = scans.luma4x4;
  struct Expect {
    uint32_t run;
    int32_t level;
    bool end;
  };
  auto read = [&](int offset, const uint8_t* entries, int kind, int position, int lastZero, int start, bool first) {
    // Values that no call is expected to return, so that outputs left unset are seen.
    Expect e{99, 99, false};
    EXPECT_EQ(f.reader.readSignificanceRun(r + offset, a + offset, entries, position, lastZero, start, kind, first,
                                           e.run, e.level, e.end),
              h264::Ok);
    return e;
  };
  auto same = [](const Expect& x, const Expect& y) { return x.run == y.run && x.level == y.level && x.end == y.end; };
  // The entries of the store are in raster order, so the position goes through the scan: this is
  // scan position 2 of luma block 0.
  a[luma[2]] = 5;
  EXPECT_TRUE(same(read(0, luma, ResidualKind::Luma4x4, 0, 15, 0, true), {2, -1, false}));
  EXPECT_EQ(f.reader.refinementTables().cabacLastPosition, 3u);
  EXPECT_TRUE(same(read(0, luma, ResidualKind::Luma4x4, 4, 15, 0, false), {0, 2, false}));
  // When the last flag ends the block there is no run to compare, and the level must be 0.
  Expect ended = read(0, luma, ResidualKind::Luma4x4, 5, 15, 0, false);
  EXPECT_TRUE(ended.end);
  EXPECT_EQ(ended.level, 0);
  EXPECT_EQ(f.reader.refinementTables().cabacLastPosition, 4u);
  // Luma block 5, with 16 entries per block. A is filled at position 1 and from 4 on, leaving
  // zeros at 0, 2 and 3, which is what the lastZero of 3 in the calls below relies on.
  int other = 16 * 5;
  a[other + luma[1]] = 4;
  for (int p = 4; p < 16; ++p) a[other + luma[p]] = 1;
  EXPECT_TRUE(same(read(other, luma, ResidualKind::Luma4x4, 0, 3, 0, true), {2, 1, false}));
  EXPECT_EQ(f.reader.refinementTables().cabacLastPosition, 2u);
  EXPECT_TRUE(same(read(other, luma, ResidualKind::Luma4x4, 3, 3, 0, false), {0, -3, false}));
  EXPECT_EQ(f.reader.refinementTables().cabacLastPosition, 2u) << "no decision: the last position stays";
  // Offset 128 is the start of 8x8 block 2, at 64 entries per block. Decisions at 10 and 11 give a
  // run of 1 and move the remembered position to 11.
  EXPECT_TRUE(same(read(128, scans.luma8x8, ResidualKind::Luma8x8, 10, 63, 0, true), {1, 1, false}));
  EXPECT_EQ(f.reader.refinementTables().cabacLastPosition, 11u);
  EXPECT_TRUE(read(128, scans.luma8x8, ResidualKind::Luma8x8, 12, 63, 0, false).end);
  // Chroma begins at 256, so this is chroma block 6. Its start is 1 because position 0 of an AC
  // block belongs to the DC.
  EXPECT_TRUE(same(read(256 + 16 * 6, luma, ResidualKind::ChromaAc, 14, 15, 1, true), {1, 1, false}));
  f.expectContexts("runs");
  EXPECT_EQ(storeOf(b), std::vector<int16_t>(384, 0)) << "runs leave R to the caller";
}

// ---------------------------------------------------------------------------------------------
// Engine restart (slots 60 and 62)

// The bytes the bit-serial engine takes for `decode` (over the data), the data cut to them.
std::vector<uint8_t> bytesTaken(const std::vector<uint8_t>& data,
                                const std::function<void(h264test::PlainCabacDecoder&, CabacModel*)>& decode) {
  h264::BitReadBuffer bits;
  EXPECT_EQ(bits.init(data.data(), static_cast<uint32_t>(8 * data.size())), h264::Ok);
  h264test::PlainCabacDecoder plain;
  // The bit-serial engine takes bits one by one as the standard describes, so its count is the
  // true end of the decoded bins, without any reading ahead.
  plain.start(bits);
  CabacModel contexts[CabacContext::Count];
  CabacReader::initialiseContexts(contexts, 26, 0);
  decode(plain, contexts);
  // Rounds up to whole bytes: after 33 bits, five bytes belong to the first part. The writer's
  // terminating bin and flush bits beyond that are dropped.
  std::vector<uint8_t> taken(data.begin(), data.begin() + static_cast<long>((plain.bitsRead() + 7) / 8));
  return taken;
}

// Joins the output of two engines with no marker between them. A reader passes only if its restart
// lands on the byte where the bit-serial engine would stop, so bytes it has fetched ahead must not
// count. The two ways of restarting differ in the models: finishLumaPart keeps them and
// resetRefinementStatistics initialises them again.
TEST(CabacRefinementSlots, LumaPartEndAndStatisticsResetRestartTheEngineAtTheNextByte) {
  for (bool reset : {false, true}) {
    // Part 1: refinement bins; part 2, from the byte after the last one the engine took, with the
    // contexts kept (luma part end) or initialised again (reset).
    BinWriter first;
    for (uint32_t s : {1u, 2u, 0u, 1u}) first.refinement(3, s);
    first.bypass(1);  // chroma start cycle 2
    first.bypass(0);
    // Must consume the same bins that were written: up to two per refinement in context 3, the
    // second only after a 1, and then two bypass bins. A mismatch would move the cut and with it
    // the start of part 2.
    std::vector<uint8_t> part1 = bytesTaken(first.finish(), [](h264test::PlainCabacDecoder& d, CabacModel* c) {
      for (int i = 0; i < 4; ++i) {
        if (d.decodeDecision(c[kRefinementCtx + 6]) != 0) d.decodeDecision(c[kRefinementCtx + 7]);
      }
      d.decodeBypass();
      d.decodeBypass();
    });
    BinWriter second;
    // Without a reset the second part goes on from the models the first one left, so the writer
    // has to start there. With a reset the freshly constructed models are already right.
    if (!reset) std::copy(first.contexts, first.contexts + CabacContext::Count, second.contexts);
    for (uint32_t s : {2u, 2u, 1u}) second.refinement(3, s);
    std::vector<uint8_t> data = part1;
    std::vector<uint8_t> part2 = second.finish();
    data.insert(data.end(), part2.begin(), part2.end());

    RefinementBlocks b(true);
    CabacReader reader;
    ExactBits bits(data, static_cast<uint32_t>(8 * data.size()), true);
    ASSERT_EQ(reader.startSlice(b.header(), bits.bits()), h264::Ok);
    int entry = RefinementBlocks::luma4x4Entry(2, 1);
    // A positive coefficient in A makes the results easy to map back: R = 1 is symbol 1 and R = -1
    // is symbol 2.
    b.aAt(entry) = 4;
    std::vector<int> symbols;
    auto refine = [&] {
      EXPECT_EQ(reader.readLumaRefinement(b.r(), b.accumulated(), 2, 1, 3), h264::Ok);
      symbols.push_back(b.rAt(entry) == 0 ? 0 : b.rAt(entry) == 1 ? 1 : 2);
    };
    for (int i = 0; i < 4; ++i) refine();
    uint32_t cycle = 0;
    ASSERT_EQ(reader.readChromaStartCycle(cycle), h264::Ok);
    ASSERT_EQ(reset ? reader.resetRefinementStatistics() : reader.finishLumaPart(), h264::Ok);
    for (int i = 0; i < 3; ++i) refine();
    // The four symbols before the restart and the three after it, in one list.
    EXPECT_EQ(symbols, (std::vector<int>{1, 2, 0, 1, 2, 2, 1})) << (reset ? "reset" : "luma part end");
    for (int i = 0; i < CabacContext::Count; ++i)
      ASSERT_EQ(int{h264::stateOf(reader.contexts()[i])}, int{h264::stateOf(second.contexts[i])}) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Fragment readers (slots 65 to 67)

TEST(CabacRefinementFragments, OneEnginePerFragmentAndTheSharedLastPosition) {
  const Cat L = Cat::Luma4x4;
  // Fragment 0: five header bits, then its engine's data from the next byte.
  BinWriter w0;
  // The first fragment is read by the main reader: three refinements in context 0, then a run
  // whose last decision is at position 1.
  for (uint32_t s : {1u, 0u, 2u}) w0.refinement(0, s);
  w0.decision(significanceCtx(L, 0), 0);  // a first run: decisions at 0 and 1
  w0.decision(significanceCtx(L, 1), 1);
  w0.level(L, 1);
  // The slice header stops in the middle of this byte. The engine has to skip the three bits left
  // over and start with the byte after it.
  std::vector<uint8_t> f0 = {0xB0};  // 10110 000
  std::vector<uint8_t> d0 = w0.finish();
  f0.insert(f0.end(), d0.begin(), d0.end());
  // Fragment 1: the run's next call, with the last flag at the position fragment 0 decided; then
  // many bins, so that fragment 0's reader would reach them if it were not limited.
  BinWriter w1;
  // A reader without access to fragment 0's decision could not know position 1, so this bin checks
  // that the last position is shared between fragments.
  w1.decision(lastCtx(L, 1), 0);
  w1.decision(significanceCtx(L, 2), 1);
  w1.level(L, -1);
  for (int i = 0; i < 60; ++i) w1.refinement(2, static_cast<uint32_t>(i % 3));
  // Fragment 2, with trailing zero bytes.
  BinWriter w2;
  for (uint32_t s : {2u, 2u}) w2.refinement(5, s);
  std::vector<uint8_t> f2 = w2.finish();
  // Zero bytes after a fragment's data must not disturb its decoding.
  f2.insert(f2.end(), 2, 0);
  JoinedFragments joined({f0, w1.finish(), f2});

  RefinementBlocks b(true);
  CabacReader reader;
  uint32_t header = 0;
  // Moves past the five header bits, as a slice header parser would, before the engine is started.
  ASSERT_EQ(joined.bits.read(header, 5), h264::Ok);
  ASSERT_EQ(reader.startSlice(b.header(), joined.bits), h264::Ok);
  uint32_t count = 0;
  ASSERT_EQ(reader.openFragments(b.header(), count, true), h264::Ok);
  ASSERT_EQ(count, 3u);
  // Fragment 0 stays with the reader that opened them, the others get readers of their own, and an
  // index equal to the count gives null.
  ASSERT_EQ(reader.selectFragment(0), &reader);
  auto* one = dynamic_cast<CabacReader*>(reader.selectFragment(1));
  auto* two = dynamic_cast<CabacReader*>(reader.selectFragment(2));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(reader.selectFragment(3), nullptr);
  // Engines and models are separate, but the tables are one object; it carries cabacLastPosition
  // from one fragment to the next.
  EXPECT_EQ(&one->refinementTables(), &reader.refinementTables());

  h264test::BlockScans scans;
  int16_t* r = b.rMb().coefficients->coefficient;
  int16_t* a = b.accumulated().coefficients->coefficient;
  // Reads n symbols into scratch arrays, leaving the macroblock alone. With A all ones, a stored 1
  // means the same sign and -1 the opposite one.
  auto refinements = [&](MbSymbolReader& from, uint32_t context, int n) {
    std::vector<int> symbols;
    int16_t ones[16];
    for (int16_t& v : ones) v = 1;
    int16_t values[16] = {};
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(from.readRefinementSymbol(values, ones, scans.luma4x4, 0, context), h264::Ok);
      symbols.push_back(values[0] == 0 ? 0 : values[0] == 1 ? 1 : 2);
    }
    return symbols;
  };
  // The fragments are read side by side.
  EXPECT_EQ(refinements(*two, 5, 2), (std::vector<int>{2, 2}));
  // Fragment 2 was read first; that fragment 0 still starts at its own first bin shows that the
  // engines do not share a position.
  EXPECT_EQ(refinements(reader, 0, 3), (std::vector<int>{1, 0, 2}));
  uint32_t run = 0;
  int32_t level = 0;
  bool end = false;
  // Has to come before the run in fragment 1: it leaves the shared last position at 1, which
  // selects the context of the last flag read there.
  ASSERT_EQ(reader.readSignificanceRun(r, a, scans.luma4x4, 0, 15, 0, ResidualKind::Luma4x4, true, run, level, end),
            h264::Ok);
  EXPECT_EQ(run, 1u);
  EXPECT_EQ(level, 1);
  ASSERT_EQ(one->readSignificanceRun(r, a, scans.luma4x4, 2, 15, 0, ResidualKind::Luma4x4, false, run, level, end),
            h264::Ok);
  EXPECT_FALSE(end);
  EXPECT_EQ(run, 0u);
  EXPECT_EQ(level, -1);
  std::vector<int> expected;
  for (int i = 0; i < 60; ++i) expected.push_back(i % 3);
  EXPECT_EQ(refinements(*one, 2, 60), expected);
  for (int i = 0; i < CabacContext::Count; ++i) {
    // Three independent sets of models, each compared with the writer of its own fragment; a bin
    // decoded with another fragment's models would show here.
    ASSERT_EQ(int{h264::stateOf(reader.contexts()[i])}, int{h264::stateOf(w0.contexts[i])}) << "fragment 0, " << i;
    ASSERT_EQ(int{h264::stateOf(one->contexts()[i])}, int{h264::stateOf(w1.contexts[i])}) << "fragment 1, " << i;
    ASSERT_EQ(int{h264::stateOf(two->contexts()[i])}, int{h264::stateOf(w2.contexts[i])}) << "fragment 2, " << i;
  }
  // Fragment 0's engine runs out within its own bytes.
  Status status = h264::Ok;
  // Only the terminating bits are left in fragment 0. A start cycle takes one bit or two, so 40 of
  // them must run out, unless the engine goes on into the many bins of fragment 1.
  for (int i = 0; i < 40 && status == h264::Ok; ++i) {
    uint32_t cycle = 0;
    status = reader.readChromaStartCycle(cycle);
  }
  EXPECT_EQ(status, h264::EndOfBits);
  // After closing, no fragment can be selected, not even 0.
  ASSERT_EQ(reader.closeFragments(), h264::Ok);
  EXPECT_EQ(reader.selectFragment(0), nullptr);
}

// Splitting the data into fragments limits the first engine to its own bytes, which is too late
// once bins have been taken. With a single fragment there is nothing to split, and the engine
// simply continues.
TEST(CabacRefinementFragments, FragmentsAreOpenedBeforeAnyBin) {
  BinWriter w;
  w.bypass(0);
  JoinedFragments joined({w.finish(), {0x80}});
  RefinementBlocks b(true);
  CabacReader reader;
  ASSERT_EQ(reader.startSlice(b.header(), joined.bits), h264::Ok);
  uint32_t cycle = 0;
  // One bypass bin is enough for the opening below to be refused.
  ASSERT_EQ(reader.readChromaStartCycle(cycle), h264::Ok);
  uint32_t count = 0;
  EXPECT_EQ(reader.openFragments(b.header(), count, true), h264::Failed);
  // One fragment only: the engine goes on where it is.
  BinWriter single;
  single.bypass(1);
  single.bypass(1);
  JoinedFragments one({single.finish()});
  // Starting a new slice clears that condition, so the same reader can open fragments again.
  ASSERT_EQ(reader.startSlice(b.header(), one.bits), h264::Ok);
  ASSERT_EQ(reader.openFragments(b.header(), count, false), h264::Ok);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(reader.readChromaStartCycle(cycle), h264::Ok);
  EXPECT_EQ(cycle, 3u);
}

// ---------------------------------------------------------------------------------------------
// Cut data

// A refinement macroblock's reads over data cut at every bit: a read succeeds exactly when the
// bits the engine takes for it lie before the cut, gives then what the whole data gives, and
// otherwise reports EndOfBits and leaves R as it was.
class CabacCutScript {
 public:
  // Bins for the reads listed in run(), in exactly that order. Contexts also depend on the
  // coefficients that the constructor puts into A, so a change in any of the three places has to
  // be carried over to the others.
  static std::vector<uint8_t> data() {
    const Cat L = Cat::Luma4x4;
    BinWriter w;
    w.bypass(1);  // chroma start cycle 2
    w.bypass(0);
    w.decision(60, 1);  // QP delta +1
    w.decision(62, 0);
    w.decision(399, 0);                    // transform flag (no neighbour uses the 8x8 transform)
    w.decision(85 + 8 + 0, 1);             // luma block 0: no neighbour coded
    w.decision(77 + 0, 1);                 // chroma cbp bin 0
    w.decision(73 + 3, 1);                 // luma cbp bit of 8x8 block 0: no neighbour bit
    w.decision(significanceCtx(L, 0), 0);  // block 0 from 0, A at 2
    w.decision(significanceCtx(L, 1), 0);
    w.decision(significanceCtx(L, 3), 1);
    w.level(L, 5);
    // The flag of the coefficient just read at position 3. The second luma read starts at 4 with
    // the flag pending, finds 4 zero and takes its coefficient at 5.
    w.decision(lastCtx(L, 3), 0);  // pending at 4
    w.decision(significanceCtx(L, 4), 0);
    w.decision(significanceCtx(L, 5), 1);
    w.level(L, -2);
    w.decision(significanceCtx(Cat::Luma8x8, 0), 1);  // 8x8 block 3 at 0
    w.level(Cat::Luma8x8, 1);
    w.refinement(0, 2);
    w.decision(85 + 12 + 0, 1);  // Cr DC flag
    w.decision(significanceCtx(Cat::ChromaDc, 0), 1);
    w.level(Cat::ChromaDc, -1);
    // Positions 1 and 2, since an AC block starts at 1: a run of 1 and a level of 3.
    w.decision(significanceCtx(Cat::ChromaAc, 1), 0);  // a run of chroma AC block 2
    w.decision(significanceCtx(Cat::ChromaAc, 2), 1);
    w.level(Cat::ChromaAc, 3);
    w.refinement(4, 1);
    // The only end flag the script reads; the terminating 1 that finish() adds stays unread, so
    // some cuts lie behind the last read.
    w.terminate(0);
    return w.finish();
  }

  CabacCutScript(const std::vector<uint8_t>& data, uint32_t bitCount) : b(true), bits(data, bitCount, true) {
    b.aAt(RefinementBlocks::luma4x4Entry(0, 2)) = 5;
    b.aAt(RefinementBlocks::luma4x4Entry(5, 1)) = -4;
    b.aAt(RefinementBlocks::luma4x4Entry(5, 2)) = 6;
    // Kept rather than asserted: with fewer than the engine's 9 starting bits startSlice itself
    // reports EndOfBits, and run() passes that on.
    started = reader.startSlice(b.header(), bits.bits());
  }

  // Appends one entry to both lists per successful read and stops at the first failure, so the
  // size of the lists tells how far the data lasted.
  Status run(std::vector<std::vector<int>>& outputs, std::vector<uint64_t>& bitsRead) {
    if (started != h264::Ok) return started;
    h264test::BlockScans scans;
    h264::MbAccess& r = b.current();
    h264::MacroblockData& a = b.accumulated();
    int16_t* rc = b.rMb().coefficients->coefficient;
    int16_t* ac = a.coefficients->coefficient;
    using Read = std::function<Status(std::vector<int>&)>;
    // The value comes by reference on purpose: the read in the last argument is finished before
    // the body runs, so the body sees the flag it wrote. A copy could have been made before the
    // read.
    auto flag = [](bool& value, std::vector<int>& out, Status s) {
      out.push_back(value);
      return s;
    };
    // Reads that return nothing but a status still append an empty list, which keeps the indices
    // equal to the read numbers.
    const std::vector<Read> reads = {
        [&](std::vector<int>& out) {
          uint32_t cycle = 0;
          Status s = reader.readChromaStartCycle(cycle);
          out.push_back(static_cast<int>(cycle));
          return s;
        },
        [&](std::vector<int>&) { return reader.readRefinementQpDelta(r, 20); },
        [&](std::vector<int>&) { return reader.readRefinementTransformSizeFlag(r, a); },
        [&](std::vector<int>& out) {
          bool coded = false;
          return flag(coded, out, reader.readLumaBlockFlag(r, a, 0, coded));
        },
        [&](std::vector<int>& out) {
          bool bit = false;
          return flag(bit, out, reader.readChromaCbpBit0(r, a, bit));
        },
        [&](std::vector<int>&) { return reader.readLuma8x8CbpBit(r, a, 0, 0); },
        significance(0, false),
        significance(4, true),
        [&](std::vector<int>& out) {
          bool end = false;
          Status s = reader.readLuma8x8Significance(r, a, 3, 0, end);
          out.push_back(end);
          return s;
        },
        [&](std::vector<int>&) { return reader.readLumaRefinement(r, a, 5, 1, 0); },
        [&](std::vector<int>& out) {
          bool coded = false;
          return flag(coded, out, reader.readChromaDcBlockFlag(r, a, 1, coded));
        },
        [&](std::vector<int>& out) {
          bool end = false;
          uint32_t count = 0;
          Status s = reader.readChromaSignificance(r, a, ResidualKind::ChromaDc, 1, 0, end, count);
          out.push_back(static_cast<int>(count));
          return s;
        },
        [&](std::vector<int>& out) {
          uint32_t run = 0;
          int32_t level = 0;
          bool end = false;
          // Chroma block 2, two blocks of 16 behind the 256 luma entries, in R and in A.
          Status s = reader.readSignificanceRun(rc + 256 + 32, ac + 256 + 32, scans.luma4x4, 1, 15, 1,
                                                ResidualKind::ChromaAc, true, run, level, end);
          out.insert(out.end(), {static_cast<int>(run), level, end});
          return s;
        },
        [&](std::vector<int>&) { return reader.readRefinementSymbol(rc + 16 * 5, ac + 16 * 5, scans.luma4x4, 2, 4); },
        [&](std::vector<int>& out) {
          bool end = true;
          Status s = reader.readRefinementEndFlag(end);
          out.push_back(end);
          return s;
        },
    };
    for (const Read& read : reads) {
      // Taken anew before each read, so that a failure is compared with the state left by the last
      // successful one.
      std::string before = state();
      std::vector<int> out;
      Status status = read(out);
      if (status != h264::Ok) {
        EXPECT_EQ(state(), before) << "read " << outputs.size() << " failed and changed R";
        return status;
      }
      outputs.push_back(out);
      // The position counts from the start of the data, so the values never decrease and can be
      // compared directly with a cut.
      bitsRead.push_back(reader.engine().bitsRead());
    }
    return h264::Ok;
  }

  // What a read may change in R and A (A's coded block bits aside, which an 8x8 significance
  // read sets first).
  std::string state() {
    // Written as text so that a mismatch can be printed and compared in one step. The shared last
    // position is included: a run that is cut off must not have moved it.
    std::string s;
    for (int e = 0; e < 384; ++e) s += std::to_string(b.rAt(e)) + ",";
    h264::MacroblockData& r = b.rMb();
    h264::MacroblockData& a = b.accumulated();
    for (int64_t v :
         {int64_t{r.codedBlockBits}, int64_t{r.cbpBits}, int64_t{r.qp}, int64_t{r.transformSize8x8Flag},
          int64_t{a.cbpBits}, int64_t{a.transformSize8x8Flag}, int64_t{reader.refinementTables().cabacLastPosition}})
      s += std::to_string(v) + ",";
    return s;
  }

 private:
  // Builds a read of luma block 0. The flag is copied into a fresh variable on each call because
  // the reader overwrites it, and the captured this ties the function to the lifetime of the
  // script.
  std::function<Status(std::vector<int>&)> significance(int position, bool pending) {
    return [this, position, pending](std::vector<int>& out) {
      bool end = pending;
      uint32_t count = 0;
      Status s = reader.readLumaSignificance(b.current(), b.accumulated(), 0, position, end, count);
      out.insert(out.end(), {end, static_cast<int>(count)});
      return s;
    };
  }

  RefinementBlocks b;
  ExactBits bits;
  CabacReader reader;
  Status started = h264::Ok;
};

// The uncut run supplies the reference: the output of each of the 15 reads and the bit position
// reached after it. Each shorter length is then run from scratch and must give the same outputs up
// to the cut and EndOfBits at the first read that needs more.
TEST(CabacRefinementCut, ReadsEndExactlyBeforeTheCut) {
  const std::vector<uint8_t> data = CabacCutScript::data();
  const uint32_t length = static_cast<uint32_t>(8 * data.size());
  std::vector<std::vector<int>> whole;
  std::vector<uint64_t> bitsRead;
  {
    CabacCutScript script(data, length);
    ASSERT_EQ(script.run(whole, bitsRead), h264::Ok);
    ASSERT_EQ(whole.size(), 15u);
    EXPECT_EQ(whole[0][0], 2);
    // Block not ended and three zero positions passed: 0, 1 and 3, with 2 filled in A.
    EXPECT_EQ(whole[6], (std::vector<int>{0, 3}));
    EXPECT_EQ(whole[12], (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(whole[14][0], 0);
  }
  for (uint32_t cut = 0; cut < length; ++cut) {
    CabacCutScript script(data, cut);
    std::vector<std::vector<int>> outputs;
    std::vector<uint64_t> cutBitsRead;
    Status status = script.run(outputs, cutBitsRead);
    // Counts the reads that end at or before the cut. If the first three ended at bits 11, 13 and
    // 20, a cut at 13 would allow two, because a read that uses the very last bit still succeeds.
    size_t expected = 0;
    while (expected < bitsRead.size() && bitsRead[expected] <= cut) ++expected;
    ASSERT_EQ(outputs.size(), expected) << "cut at " << cut;
    for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], whole[i]) << "cut at " << cut << ", read " << i;
    // A cut behind the last read removes only the writer's closing bits. The script then finishes
    // normally, so no EndOfBits is expected.
    if (expected < whole.size()) {
      EXPECT_EQ(status, h264::EndOfBits) << "cut at " << cut;
    }
  }
}

}  // namespace
