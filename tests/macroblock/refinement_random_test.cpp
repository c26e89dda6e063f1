// Progressive refinement slots of both readers over random data, block states and arguments:
// every read ends with a status (or ReadStop) and stays inside the blocks it was given; run
// under the sanitizers, this is where a write outside an array or an overflow shows.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "macroblock/cabac_reader.h"
#include "macroblock/cavlc_reader.h"
#include "refinement_test_support.h"

namespace {

using h264test::BlockScans;
using h264test::ExactBits;
using h264test::RefinementBlocks;
namespace ResidualKind = h264::ResidualKind;

// Fills A first, then R, over the same 384 coefficients: 256 luma followed by 64 for each of two
// chroma planes, the layout the offsets in randomRead rely on.
void randomBlocks(RefinementBlocks& b, std::mt19937& random) {
  // Zero is within the range, so a coefficient picked to receive a value may still stay zero.
  std::uniform_int_distribution<int> value(-3, 3);
  for (int e = 0; e < 384; ++e) {
    b.aAt(e) = static_cast<int16_t>(random() % 3 == 0 ? value(random) : 0);
    // R gets a value only where A is zero, so no position starts out nonzero in both stores.
    b.rAt(e) = static_cast<int16_t>(b.aAt(e) == 0 && random() % 6 == 0 ? value(random) : 0);
  }
  b.accumulated().transformSize8x8Flag = random() % 3 == 0;
  b.accumulated().fieldFlag = random() % 4 == 0;
}

// One random refinement slot; the status does not matter, only that the read ends.
h264::Status randomRead(h264::MbSymbolReader& reader, RefinementBlocks& b, const BlockScans& scans,
                        std::mt19937& random) {
  h264::MbAccess& r = b.r();
  h264::MacroblockData& a = b.accumulated();
  int16_t* rc = b.rMb().coefficients->coefficient;
  const int16_t* ac = a.coefficients->coefficient;
  // Runs from -1 to 16, one step past either end of the sixteen 4x4 blocks. The remainder keeps
  // the sign in C++, so -1 also reaches the calls that pass block % 3, % 5 or % 9.
  int block = static_cast<int>(random() % 17) - (random() % 20 == 0 ? 1 : 0);
  // 0 to 17, so 16 and 17 lie beyond the last scan position of a 4x4 block.
  int position = static_cast<int>(random() % 18);
  // These locals are drawn or reset on every call; one read influences the next only through the
  // reader and the blocks.
  bool pending = random() % 2 == 0;
  uint32_t count = 0;
  uint32_t context = static_cast<uint32_t>(random() % 12);
  bool flag = false;
  switch (random() % 16) {
    case 0:
      return reader.readLumaSignificance(r, a, block, position, pending, count);
    case 1:
      return reader.readChromaSignificance(r, a, ResidualKind::ChromaDc, block % 3, position % 5, pending, count);
    case 2:
      return reader.readChromaSignificance(r, a, ResidualKind::ChromaAc, block % 9, position, pending, count);
    case 3:
      // 0 to 65, two values past the 64 positions of an 8x8 block.
      return reader.readLuma8x8Significance(r, a, block % 5, static_cast<int>(random() % 66), pending);
    case 4:
      return reader.readLumaRefinement(r, a, block, position, context);
    case 5:
      return reader.readLuma8x8Refinement(r, a, block % 5, static_cast<int>(random() % 66), context);
    case 6:
      return reader.readChromaRefinement(r, a, ResidualKind::ChromaAc, block % 9, position, context);
    case 7:
      return reader.readLumaBlockFlag(r, a, block, flag);
    case 8:
      return reader.readChromaAcBlockFlag(r, a, block % 9, flag);
    case 9:
      // Turns an 8x8 index into the raster index of its top left 4x4 block: 0, 1, 2, 3 become 0,
      // 2, 8, 10.
      return reader.readLuma8x8CbpBit(r, a, 2 * (block % 4 & 1) + 8 * (block % 4 >> 1), block % 4);
    case 10:
      return reader.readRefinementQpDelta(r, static_cast<uint8_t>(random() % 52));
    case 11:
      return reader.finishMb();
    case 12: {
      uint32_t run = 0;
      int32_t level = 0;
      bool end = false;
      int kind = static_cast<int>(2 + random() % 4);
      int size = kind == ResidualKind::Luma8x8 ? 64 : kind == ResidualKind::ChromaDc ? 4 : 16;
      int start = kind == ResidualKind::ChromaAc ? 1 : 0;
      // Both bounds are drawn so that start <= from <= lastZero < size. For chroma AC, start is 1
      // and size 16, so lastZero is 1 to 15; with lastZero 5, from is 1 to 5.
      int lastZero = start + static_cast<int>(random() % static_cast<uint32_t>(size - start));
      int from = start + static_cast<int>(random() % static_cast<uint32_t>(lastZero - start + 1));
      // Block 5 gives 64 for luma 8x8, 320 for chroma DC, 336 for chroma AC and 80 otherwise.
      int offset = kind == ResidualKind::Luma8x8    ? 64 * (block % 4)
                   : kind == ResidualKind::ChromaDc ? 256 + 64 * (block % 2)
                   : kind == ResidualKind::ChromaAc ? 256 + 16 * (block % 8)
                                                    : 16 * (block & 15);
      // Chroma AC shares the 4x4 luma scan; its start of 1 steps over the DC position.
      const uint8_t* scan = kind == ResidualKind::Luma8x8    ? scans.luma8x8
                            : kind == ResidualKind::ChromaDc ? scans.chromaDc
                                                             : scans.luma4x4;
      return reader.readSignificanceRun(rc + offset, ac + offset, scan, from, lastZero, start, kind, random() % 2 == 0,
                                        run, level, end);
    }
    case 13:
      // The call takes bare pointers instead of a block number, so the arguments are folded into
      // range: block -1 becomes 15, block 16 becomes 0 and position 17 becomes 1.
      return reader.readRefinementSymbol(rc + 16 * (block & 15), ac + 16 * (block & 15), scans.luma4x4, position % 16,
                                         context);
    case 14: {
      uint32_t cycle = 0;
      return reader.readChromaStartCycle(cycle);
    }
    default:
      return reader.finishLumaPart();
  }
}

// A single generator feeds all slices, so adding or removing one draw changes every case after it.
// The function must return void because ASSERT_LE leaves it on failure, which also skips the
// remaining slices.
template <typename Reader>
void runRandomSlices(bool cabac, uint64_t seed, int slices) {
  std::mt19937 random(static_cast<uint32_t>(seed));
  BlockScans scans;
  for (int slice = 0; slice < slices; ++slice) {
    RefinementBlocks b(cabac);
    randomBlocks(b, random);
    std::vector<uint8_t> data(1 + random() % 40);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    // Drops 0 to 7 bits from the last byte, so the data can end inside a byte but holds at least
    // one bit.
    ExactBits bits(data, static_cast<uint32_t>(8 * data.size() - random() % 8), random() % 2 == 0);
    Reader reader;
    if (reader.startSlice(b.header(), bits.bits()) != h264::Ok) continue;
    h264::RefinementCodeTables& tables = reader.refinementTables();
    // Filled after startSlice has succeeded, with random entries in place of decoded ones, for
    // both readers.
    for (int i = 0; i < 16; ++i) {
      tables.significanceCodeTable[i] = static_cast<uint8_t>(random() % 5);
      tables.lumaEobTable[i] = static_cast<uint32_t>(random() % 18);
      tables.chromaEobTable[i] = static_cast<uint32_t>(random() % 18);
    }
    try {
      if (!cabac && random() % 4 == 0) static_cast<void>(reader.startLumaPasses());  // a table read may fail
      // The cap ends the slice even if reads consume no bits. Statuses other than EndOfBits do not
      // stop the loop, so later reads also run on whatever state a failed one left behind.
      for (int read = 0; read < 60; ++read) {
        h264::Status status = randomRead(reader, b, scans, random);
        if (status == h264::EndOfBits) break;
      }
    } catch (const h264::BitReadBuffer::ReadStop&) {
    }
    // Magnitudes stay within 16 bits and R keeps to its store (the sanitizers watch the rest).
    for (int e = 0; e < 384; ++e) ASSERT_LE(std::abs(int{b.rAt(e)}), 32767);
  }
}

// The flag has to match the reader type, as it selects both the block setup and the
// startLumaPasses call. Fixed seeds make a failure repeatable.
TEST(RefinementRandom, CavlcReadsOfRandomDataEnd) { runRandomSlices<h264::CavlcReader>(false, 1, 400); }
TEST(RefinementRandom, CabacReadsOfRandomDataEnd) { runRandomSlices<h264::CabacReader>(true, 2, 400); }

}  // namespace
