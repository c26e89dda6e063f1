#pragma once
// The symbol codes of progressive refinement slices that both macroblock readers share: the
// state that a reader and its fragment readers keep, the coefficients of one refinement block
// by scan position, and the variable-length codes of the CAVLC reader.
#include <cstdint>
#include <memory>

#include "bitstream/bit_read_buffer.h"
#include "bitstream/status.h"
#include "macroblock/coefficient_scans.h"
#include "macroblock/refinement_tables.h"

namespace h264 {

// The code tables of a refinement slice, read at its start by the reader that starts it
// (CAVLC), and the position of the last significance decision of a CABAC significance run.
// A reader and its fragment readers share one; each reader owns one unless it is handed
// another (shareRefinementTables), for instance by the decoding context.
struct RefinementCodeTables {
  static constexpr int Entries = 16;
  uint8_t significanceCodeTable[Entries] = {};  // code family (0..4) of a run, per position context
  uint32_t lumaEobTable[Entries] = {};
  uint32_t chromaEobTable[Entries] = {15};  // entry 0 is always 15
  uint32_t cabacLastPosition = 0;
};

// The adaptive statistics of the CAVLC refinement symbols of one reader. Symbols come in groups
// of three; the counts choose the code of the next groups at the end of every macroblock.
struct RefinementStatistics {
  uint32_t count[3] = {};  // symbols 0 (no change), 1 (same sign), 2 (opposite sign)
  uint32_t tableFlag = 0;
  bool used = false;  // a group was read since the last update
  uint8_t group[3] = {};
  uint32_t groupPosition = 3;  // the next symbol of the group; 3: no group is open

  void reset() { *this = RefinementStatistics{}; }
  // The end of a macroblock: the table of the next groups, the counts halved, and a group still
  // open dropped.
  void update();
};

// The counts of the luma block flags that the CAVLC reader reads in groups of four, and the
// last group.
struct BlockFlagGroups {
  uint32_t zeroCount = 0;
  uint32_t oneCount = 0;
  uint32_t flags = 0;   // the last group's flags, that of its first block in bit 3
  int firstBlock = -1;  // the raster 4x4 block of the last group's first flag

  void reset() { *this = BlockFlagGroups{}; }
  // The flag of raster 4x4 block `block` in the last group (its blocks first, +1, +4, +5).
  bool flagOf(int block) const {
    static constexpr int kBit[6] = {3, 2, -1, -1, 1, 0};
    return ((flags >> kBit[block - firstBlock]) & 1) != 0;
  }
};

// The coefficients of one refinement block by scan position p (start <= p < end): A's values
// and a working copy of R's, which a read writes back only when it succeeds.
struct RefinementBlockValues {
  static constexpr int MaxPositions = 64;
  int start = 0;
  int end = 0;  // one past the last position
  int16_t accumulated[MaxPositions] = {};
  int16_t refinement[MaxPositions] = {};

  // Positions first..last - 1 from entries[p] of the two arrays; false when the range is not one.
  template <typename Entry>
  bool gather(const int16_t* r, const int16_t* a, const Entry* entries, int first, int last) {
    if (r == nullptr || a == nullptr || entries == nullptr || first < 0 || first > last || last > MaxPositions)
      return false;
    start = first;
    end = last;
    for (int p = first; p < last; ++p) {
      accumulated[p] = a[entries[p]];
      refinement[p] = r[entries[p]];
    }
    return true;
  }
  template <typename Entry>
  void scatter(int16_t* r, const Entry* entries) const {
    for (int p = start; p < end; ++p) r[entries[p]] = refinement[p];
  }
  bool becameSignificant(int p) const { return accumulated[p] == 0 && refinement[p] != 0; }
  int newlySignificantCount() const;
};

// Where a refinement block lies in a macroblock's CoefficientStore: its first entry, and the
// entries (from there) of its scan positions start .. end - 1. No entries: no such block.
struct RefinementBlockLocation {
  int offset = 0;
  const uint16_t* entries = nullptr;
  int start = 0;
  int end = 0;
};
// Luma 4x4 block `block` (raster 0..15); with part8x8 the part of its 8x8 block that CAVLC reads
// as a 4x4 block when the macroblock uses the 8x8 transform.
RefinementBlockLocation lumaRefinementBlock(const ScanPositions& scans, int block, bool part8x8);
// Luma 8x8 block 0..3 read whole.
RefinementBlockLocation luma8x8RefinementBlock(const ScanPositions& scans, int block8x8);
// ResidualKind::ChromaDc of component 0 or 1, or ResidualKind::ChromaAc of chroma block 0..7.
RefinementBlockLocation chromaRefinementBlock(const ScanPositions& scans, int kind, int block);

// The bit reader of one fragment of a refinement slice: from the fragment's first byte to its
// stop bit (the lowest one bit of its last non-zero byte), that bit included.
uint32_t fragmentBitCount(const uint8_t* bytes, uint32_t size);

// Readers of the fragments 0 .. count - 1 of a slice whose bit reader is `slice` (its fragment
// table). Fragment 0's reader takes up the slice's reading position that has bitsLeft bits
// left; the others start at their first byte. All follow the slice reader's soft-end switch.
// Failed when the slice has fewer fragments; EndOfBits when the position lies beyond fragment 0
// (the reads before it ran out of a cut fragment 0).
Status openFragmentBitReaders(const BitReadBuffer& slice, uint32_t bitsLeft, uint32_t count, BitReadBuffer* out);

// The readers of the fragments after the first of one slice (index 0 unused) with their bit
// readers (index 0 the reader of fragment 0, limited to it), kept from slice to slice.
template <typename Reader>
struct FragmentReaders {
  BitReadBuffer bits[BitReadBuffer::MaxFragments];
  std::unique_ptr<Reader> readers[BitReadBuffer::MaxFragments];
  uint32_t count = 0;  // open fragments, 0 when closed
};

// The variable-length codes of CAVLC refinement slices, read from one bit reader with the
// slice's code tables. Reads past the end of the data end as the bit reader says (ReadStop or
// EndOfBits); a read that fails leaves the statistics, counts and values it was given as they
// were.
class CavlcRefinementCodes {
 public:
  CavlcRefinementCodes(BitReadBuffer& bits, const RefinementCodeTables& tables) : bits_(bits), tables_(tables) {}

  // golomb(k): q one bits and a zero give k q, then a remainder of up to log2(k) bits.
  Status golomb(uint32_t k, uint32_t& value);
  // The code of family 0 to 4 (families above 4 read as 4).
  Status codeFamily(uint32_t family, uint32_t& value);
  // "1" 0, "01" 1, "001" 2, "0001" 3, "0000" 4.
  Status truncatedUnary4(uint32_t& value);
  // The index of the code word that the next bits form; Failed when none up to the longest.
  Status vlc(const RefinementVlcCode* codes, int count, uint32_t& index);

  // The end-of-block table of n (16 or 15) entries into entries[0 .. n - 1].
  Status endOfBlockTable(uint32_t n, uint32_t* entries);
  // The significance code table (16 entries).
  Status significanceCodeTable(uint8_t* table);

  // The next significance run of a block from position P in cycle mode; `chroma` picks the
  // chroma end-of-block table. See MbSymbolReader::readLumaSignificance.
  Status significance(bool chroma, RefinementBlockValues& values, int position, bool& pendingEnd, uint32_t& count);
  // The significance run at position P in fragment mode; the block's positions end at lastZero
  // (values.end = lastZero + 1). See MbSymbolReader::readSignificanceRun.
  Status significanceRun(bool chroma, RefinementBlockValues& values, int position, bool first, uint32_t& run,
                         int32_t& level, bool& end);

  // The next refinement symbol (0, 1, 2) from the statistics' group, reading a new group when
  // none is open.
  Status refinementSymbol(RefinementStatistics& statistics, uint32_t& symbol);
  // The flags of the four 4x4 blocks of the 8x8 block whose first block is firstBlock, counted.
  Status blockFlagGroup(BlockFlagGroups& groups, int firstBlock);

  // Why the last read was Failed, for the faults that name a cause.
  const char* cause() const { return cause_; }

  // The positions whose magnitude the last magnitude step gave before it ended: a cycle-mode
  // slice that runs out of bits inside the step keeps them.
  int givenMagnitudeCount() const { return givenCount_; }
  int givenMagnitudePosition(int i) const { return given_[i]; }

 private:
  Status readBit(uint32_t& bit) { return bits_.readBit(bit); }
  Status fail(const char* cause) {
    cause_ = cause;
    return Failed;
  }
  // Magnitudes above 1 of the coefficients of the block that became significant in this slice,
  // coded by L.
  Status magnitudes(RefinementBlockValues& values, uint32_t L);
  // The position after `from` reached by passing `zeros` positions with A value 0, or -1.
  static int positionAfterZeros(const RefinementBlockValues& values, int from, uint32_t zeros);

  BitReadBuffer& bits_;
  const RefinementCodeTables& tables_;
  const char* cause_ = nullptr;
  int given_[RefinementBlockValues::MaxPositions] = {};
  int givenCount_ = 0;
};

}  // namespace h264
