/*
 * Decodes the CAVLC symbols of progressive refinement slices and locates the coefficients they
 * change. At the slice start the end-of-block and significance code tables are read; significance
 * and significanceRun then use them to pick a code family and to tell an end of block from a run
 * of zeros. Both hand over to magnitudes when new coefficients are larger than 1. Refinement
 * symbols and block flags arrive in groups whose code choice adapts to running counts kept by the
 * caller. Further helpers split a slice's data into one bit reader per fragment.
 */
#include "macroblock/refinement_codes.h"

#include <algorithm>
#include <bit>

#include "macroblock/macroblock_data.h"
#include "macroblock/mb_symbol_reader.h"

namespace h264 {

// ---------------------------------------------------------------------------------------------
// Blocks

RefinementBlockLocation lumaRefinementBlock(const ScanPositions& scans, int block, bool part8x8) {
  // An out-of-range block gives a default-constructed location, not an error status, so the caller
  // has to tell it from a real one.
  if (block < 0 || block > 15) return {};
  if (!part8x8) return {16 * block, scans.luma4x4, 0, 16};
  // Raster bits 0 and 1 are the column, bits 2 and 3 the row; the high bit of each selects the 8x8
  // block, the low bit the part. Block 13 (row 3, column 1) gives block8x8 2 and part 3, so its
  // entries start at 128.
  int block8x8 = ((block >> 3) << 1) | ((block >> 1) & 1);
  int part = (block & 1) | ((block >> 1) & 2);  // raster offsets 0, 1, 4, 5 in the 8x8 block
  return {64 * block8x8, scans.luma8x8Parts[part], 0, 16};
}

RefinementBlockLocation luma8x8RefinementBlock(const ScanPositions& scans, int block8x8) {
  if (block8x8 < 0 || block8x8 > 3) return {};
  return {64 * block8x8, scans.luma8x8, 0, 64};
}

RefinementBlockLocation chromaRefinementBlock(const ScanPositions& scans, int kind, int block) {
  // One component spans 64 entries, four chroma blocks of 16, hence the step of 64 from Cb to Cr.
  if (kind == ResidualKind::ChromaDc && (block == 0 || block == 1))
    return {CoefficientStore::CbOffset + 64 * block, scans.chromaDc, 0, 4};
  // AC positions start at 1 because position 0 of each chroma block is its DC coefficient, which
  // is coded separately.
  if (kind == ResidualKind::ChromaAc && block >= 0 && block <= 7)
    return {CoefficientStore::CbOffset + 16 * block, scans.luma4x4, 1, 16};
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reader state

void RefinementStatistics::update() {
  // Without a new group since the last update the table choice and the counts stay as they are;
  // otherwise the counts would decay with no new evidence.
  if (used) {
    // The flag is taken from the counts before they are halved. Counts 10, 4, 0 give 0, since 10
    // is not below 8 and 4 is not below 0; counts 7, 4, 0 give 1.
    tableFlag = count[0] < 2 * (count[1] + count[2]) || count[1] < 2 * count[2] ? 1 : 0;
    for (uint32_t& c : count) c /= 2;
    used = false;
  }
  // Position 3 marks the group as used up, so symbols left over from this macroblock are dropped
  // and the next read fetches a new group.
  groupPosition = 3;
}

int RefinementBlockValues::newlySignificantCount() const {
  int m = 0;
  for (int p = start; p < end; ++p) m += becameSignificant(p) ? 1 : 0;
  return m;
}

// Counts the bits up to and including the last set bit, ignoring trailing zero bytes. Bytes A4 80
// 00 give last = 2 and 16 - 7 = 9 bits. Null, empty or all-zero data gives 0.
uint32_t fragmentBitCount(const uint8_t* bytes, uint32_t size) {
  if (bytes == nullptr) return 0;
  uint32_t last = size;
  while (last > 0 && bytes[last - 1] == 0) --last;
  if (last == 0) return 0;
  return 8 * last - static_cast<uint32_t>(std::countr_zero(bytes[last - 1]));
}

// The array out must have room for count readers. A failure part way can leave some of them
// already set up.
Status openFragmentBitReaders(const BitReadBuffer& slice, uint32_t bitsLeft, uint32_t count, BitReadBuffer* out) {
  uint32_t fragments = slice.fragmentCount();
  if (count == 0 || count > fragments || out == nullptr) return Failed;
  const uint8_t* first = slice.fragmentStart(0);
  if (first == nullptr) return Failed;
  // The slice's bits end at the stop bit of its last fragment that has one; where the slice
  // reader stands follows from its bits left.
  uint64_t endBits = 0;
  // The search runs backwards so that trailing fragments without a set bit are passed over.
  // Offsets are measured from fragment 0, so a fragment that starts before it is rejected.
  for (uint32_t j = fragments; j-- > 0;) {
    const uint8_t* start = slice.fragmentStart(j);
    if (start == nullptr || start < first) return Failed;
    uint32_t bits = fragmentBitCount(start, slice.fragmentSize(j));
    if (bits != 0) {
      endBits = 8 * static_cast<uint64_t>(start - first) + bits;
      break;
    }
  }
  uint32_t firstBits = fragmentBitCount(first, slice.fragmentSize(0));
  if (bitsLeft > endBits) return Failed;
  // The reads at the slice start went past a cut fragment 0: they ran out of its bits.
  if (endBits - bitsLeft > firstBits) return EndOfBits;
  // With endBits 300 and 280 bits left, the slice-start reads used 20 bits, so reader 0 has to
  // resume at bit 20 of fragment 0.
  uint32_t position = static_cast<uint32_t>(endBits - bitsLeft);
  out[0] = slice;  // the copies follow the slice reader's soft-end switch
  H264_RETURN_ON_ERROR(out[0].init(first, firstBits));
  H264_RETURN_ON_ERROR(out[0].skip(position));
  // Later fragments begin at their first bit; just fragment 0 carries the slice-start data that
  // was already read.
  for (uint32_t j = 1; j < count; ++j) {
    out[j] = slice;
    const uint8_t* start = slice.fragmentStart(j);
    H264_RETURN_ON_ERROR(out[j].init(start, fragmentBitCount(start, slice.fragmentSize(j))));
  }
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// CAVLC code words

Status CavlcRefinementCodes::golomb(uint32_t k, uint32_t& value) {
  // A step of 0 would never advance the value and has no bit width to derive c from.
  if (k == 0) return Failed;
  uint32_t c = static_cast<uint32_t>(std::bit_width(k)) - 1;
  uint64_t v = 0;
  for (;;) {
    uint32_t bit = 0;
    H264_RETURN_ON_ERROR(readBit(bit));
    if (bit == 0) break;
    v += k;
  }
  // For k = 1, c is 0 and the unary prefix is the whole value: "1110" gives 3.
  if (c > 0) {
    uint32_t b = 0;
    H264_RETURN_ON_ERROR(readBit(b));
    uint32_t rest = 0;
    if (b != 0) {
      H264_RETURN_ON_ERROR(bits_.read(rest, c));
      v += c + rest;
    } else if (c >= 2) {
      H264_RETURN_ON_ERROR(bits_.read(rest, c - 1));
      v += rest;
    }
  }
  // The sum is kept in 64 bits so that a long prefix is caught here and does not wrap around.
  if (v > UINT32_MAX) return Failed;
  value = static_cast<uint32_t>(v);
  return Ok;
}

// Reads one unsigned value in the code family chosen by the slice's significance table. The
// families differ in how fast code length grows with the value.
Status CavlcRefinementCodes::codeFamily(uint32_t family, uint32_t& value) {
  uint32_t bit = 0;
  switch (family) {
    case 0: {  // zeros before a one
      uint32_t zeros = 0;
      for (;;) {
        H264_RETURN_ON_ERROR(readBit(bit));
        if (bit != 0) break;
        ++zeros;
      }
      value = zeros;
      return Ok;
    }
    case 1: {  // "11" 0, "10" 1, "011" 2, "010" 3, ...
      uint32_t a = 0;
      do {
        H264_RETURN_ON_ERROR(readBit(bit));
        ++a;
      } while (bit == 0);
      uint32_t x = 0;
      H264_RETURN_ON_ERROR(readBit(x));
      value = 2 * a - x - 1;
      return Ok;
    }
    case 2: {  // 2-bit groups: "11" 0, "10" 1, "01" 2, "0011" 3, ...
      uint32_t a = 0;
      uint32_t y = 0;
      do {
        H264_RETURN_ON_ERROR(bits_.read(y, 2));
        ++a;
      } while (y == 0);
      // Each all-zero group adds 3. "0010" has a = 2 and y = 2 and gives 4.
      value = 3 * a - y;
      return Ok;
    }
    default: {  // 3: "1" 0, else 1 + the family 2 code; 4 and above the same over family 1
      H264_RETURN_ON_ERROR(readBit(bit));
      if (bit != 0) {
        value = 0;
        return Ok;
      }
      uint32_t rest = 0;
      // The inner family is 2 or 1, so the recursion goes one level deep. In family 3, "010" is a
      // zero followed by the family 2 code "10" (1), which gives 2.
      H264_RETURN_ON_ERROR(codeFamily(family == 3 ? 2 : 1, rest));
      value = rest + 1;
      return Ok;
    }
  }
}

// Gives 0 to 4. Four zeros end the code without a closing one, since no larger value exists.
Status CavlcRefinementCodes::truncatedUnary4(uint32_t& value) {
  uint32_t zeros = 0;
  while (zeros < 4) {
    uint32_t bit = 0;
    H264_RETURN_ON_ERROR(readBit(bit));
    if (bit != 0) break;
    ++zeros;
  }
  value = zeros;
  return Ok;
}

// Extends the word bit by bit and compares it with the codes of exactly that length, so the codes
// must be prefix-free. The result is the position in the array, which callers use as the symbol
// itself. No match within the longest length is Failed.
Status CavlcRefinementCodes::vlc(const RefinementVlcCode* codes, int count, uint32_t& index) {
  uint32_t longest = 0;
  for (int i = 0; i < count; ++i) longest = std::max<uint32_t>(longest, codes[i].length);
  uint32_t word = 0;
  for (uint32_t length = 1; length <= longest; ++length) {
    uint32_t bit = 0;
    H264_RETURN_ON_ERROR(readBit(bit));
    word = (word << 1) | bit;
    for (int i = 0; i < count; ++i) {
      if (codes[i].length == length && codes[i].code == word) {
        index = static_cast<uint32_t>(i);
        return Ok;
      }
    }
  }
  return Failed;
}

// ---------------------------------------------------------------------------------------------
// Slice-start tables

Status CavlcRefinementCodes::endOfBlockTable(uint32_t n, uint32_t* entries) {
  // The table is built in a local array and copied out at the end, so a failed read leaves entries
  // unchanged.
  if (n == 0 || n > RefinementCodeTables::Entries) return Failed;
  uint32_t table[RefinementCodeTables::Entries] = {};
  // k from "0" 1, "10" 2, "110" 3, "111" 0.
  uint32_t k = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t bit = 0;
    H264_RETURN_ON_ERROR(readBit(bit));
    if (bit == 0) {
      k = i + 1;
      break;
    }
  }
  if (k >= n) return fail(MbSymbolReader::kTableBeyondEntries);
  // The first k entries get the largest value, n - 1. With n = 16, k = 2, v = 2 and then r = 3 and
  // r = 1, the table is 15, 15, 2, 2, 2, 2, 1 and zeros for the rest.
  for (uint32_t i = 0; i < k; ++i) table[i] = n - 1;
  uint32_t v = 0;
  H264_RETURN_ON_ERROR(golomb(2, v));
  table[k] = v;
  // A staircase down from v: each level covers the next r entries.
  uint32_t next = k + 1;
  for (uint32_t level = v; level >= 1 && next < n; --level) {
    uint32_t r = 0;
    H264_RETURN_ON_ERROR(golomb(1, r));
    if (r > n - next) return fail(MbSymbolReader::kTableBeyondEntries);
    for (uint32_t i = 0; i < r; ++i) table[next++] = level;
  }
  std::copy(table, table + n, entries);
  return Ok;
}

Status CavlcRefinementCodes::significanceCodeTable(uint8_t* table) {
  uint8_t codes[RefinementCodeTables::Entries] = {};
  uint32_t last = 0;
  H264_RETURN_ON_ERROR(bits_.read(last, 4));
  // The 4-bit field is the index of the last coded entry, so 1 to 16 families follow. Entries
  // beyond it stay at family 0.
  for (uint32_t i = 0; i <= last; ++i) {
    uint32_t family = 0;
    H264_RETURN_ON_ERROR(truncatedUnary4(family));
    codes[i] = static_cast<uint8_t>(family);
  }
  std::copy(codes, codes + RefinementCodeTables::Entries, table);
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Significance

int CavlcRefinementCodes::positionAfterZeros(const RefinementBlockValues& values, int from, uint32_t zeros) {
  // Positions already significant in the accumulated values take no part in the run. With
  // accumulated values 0, 5, 0, 0, one zero from position 0 leads to position 2. The result is -1
  // when the block ends first.
  for (int p = from; p < values.end; ++p) {
    if (values.accumulated[p] != 0) continue;
    if (zeros == 0) return p;
    --zeros;
  }
  return -1;
}

// L packs how many of the block's m new coefficients exceed 1 and the largest magnitude among
// them. Levels are written into values as they are decoded, so after a failure values may be
// partly changed; given_ lists the positions written so far.
Status CavlcRefinementCodes::magnitudes(RefinementBlockValues& values, uint32_t L) {
  givenCount_ = 0;
  uint32_t m = static_cast<uint32_t>(values.newlySignificantCount());
  if (m == 0) return fail(MbSymbolReader::kMagnitudeWithoutCoefficient);
  uint32_t g;  // how many coefficients get a magnitude above 1
  uint64_t maximum;
  // With m = 3, L = 3 gives g = 2 and maximum 3, while L = 7 gives g = 2 and maximum 4. In both
  // branches g stays within 1 to m.
  if (L < 2 * m) {
    g = L / 2 + 1;
    maximum = 2 + L % 2;
  } else {
    g = L % m + 1;
    maximum = uint64_t{L / m} + 2;
  }
  // Levels are stored as int16_t, so a larger maximum could not be represented.
  if (maximum > 32767) return fail(MbSymbolReader::kMagnitudeAboveMaximum);
  const uint32_t M = static_cast<uint32_t>(maximum);

  // Which of the m coefficients: a bit each, unless all those left must be taken.
  int chosen[RefinementBlockValues::MaxPositions];
  uint32_t chosenCount = 0;
  uint32_t notLookedAt = m;
  for (int p = values.start; p < values.end && chosenCount < g; ++p) {
    if (!values.becameSignificant(p)) continue;
    // Once the coefficients left are exactly as many as still needed, the choice is certain and no
    // bit is spent on it.
    bool take = g - chosenCount == notLookedAt;
    if (!take) {
      uint32_t bit = 0;
      H264_RETURN_ON_ERROR(readBit(bit));
      take = bit != 0;
    }
    if (take) chosen[chosenCount++] = p;
    --notLookedAt;
  }

  // Their magnitudes 2..M in unary; one of them is M, so the last one has no code while none
  // was. Each magnitude is given as soon as its code is read.
  auto give = [&](uint32_t i, uint32_t magnitude) {
    int16_t& r = values.refinement[chosen[i]];
    r = static_cast<int16_t>(r < 0 ? -static_cast<int32_t>(magnitude) : static_cast<int32_t>(magnitude));
    given_[givenCount_++] = chosen[i];
  };
  bool hit = false;
  uint32_t left = chosenCount;
  uint32_t i = 0;
  for (; i < chosenCount; ++i) {
    if (!hit && left == 1) break;
    uint32_t ones = 0;
    for (;;) {
      // A valid code has at most M - 2 ones, because magnitudes start at 2; one more would exceed
      // M.
      if (ones == M - 1) return fail(MbSymbolReader::kMagnitudeAboveMaximum);
      uint32_t bit = 0;
      H264_RETURN_ON_ERROR(readBit(bit));
      if (bit == 0) break;
      ++ones;
    }
    give(i, 2 + ones);
    if (2 + ones == M) hit = true;
    --left;
  }
  for (; i < chosenCount; ++i) give(i, M);
  return Ok;
}

// Decodes one step for a block: a run of zeros ending in a new coefficient, or the end of the
// block. An end can be signalled only after an earlier new coefficient (pendingEnd).
Status CavlcRefinementCodes::significance(bool chroma, RefinementBlockValues& values, int position, bool& pendingEnd,
                                          uint32_t& count) {
  const int P = position;
  if (P < values.start || P >= values.end || values.end > RefinementCodeTables::Entries || values.accumulated[P] != 0)
    return Failed;
  const uint32_t* eob = chroma ? tables_.chromaEobTable : tables_.lumaEobTable;
  // The context: one past the last coefficient before P that is significant.
  int ctx = values.start;
  for (int p = values.start; p < P; ++p)
    if (values.accumulated[p] != 0 || values.refinement[p] != 0) ctx = p + 1;
  // The family depends on ctx, not on P: if position 2 is the last significant one and P is 5,
  // entry 3 is used.
  const uint32_t family = tables_.significanceCodeTable[ctx];
  uint32_t d = 0;
  H264_RETURN_ON_ERROR(codeFamily(family, d));

  if (pendingEnd) {
    int lastNew = -1;
    for (int p = values.start; p < P; ++p)
      if (values.becameSignificant(p)) lastNew = p;
    if (lastNew < 0) return Failed;  // no coefficient became significant before P
    uint32_t e = 0;
    // e counts the positions that could still become significant, so valid runs are 0 to e - 1.
    for (int p = lastNew + 1; p < values.end; ++p) e += values.accumulated[p] == 0 ? 1 : 0;
    // Values above e mean the end of the block with larger magnitudes. With e = 5, d = 7 passes L
    // = 1 on.
    if (e < d) {
      H264_RETURN_ON_ERROR(magnitudes(values, d - e - 1));
      count = 0;
      return Ok;  // pendingEnd stays true: the end of the block
    }
    // The end symbol sits at the table value, but never above e, where no run is possible.
    if (d == std::min(eob[ctx], e)) {
      count = 0;
      return Ok;
    }
    // The end symbol takes one number out of the run values, so those above it shift down. With a
    // table value of 2 and e = 5, d = 1 is a run of 1, 2 is the end and 4 is a run of 3.
    if (eob[ctx] < d) --d;
  }

  int q = positionAfterZeros(values, P, d);
  if (q < 0) return fail(MbSymbolReader::kRunBeyondBlock);
  uint32_t sign = 0;
  H264_RETURN_ON_ERROR(readBit(sign));
  values.refinement[q] = static_cast<int16_t>(sign != 0 ? -1 : 1);
  // When no undecided position follows, no later end symbol can carry the magnitudes, so they are
  // coded here, with 0 for none. The coefficient must already be stored, as magnitudes counts it
  // among the new ones.
  if (positionAfterZeros(values, q + 1, 0) < 0) {
    uint32_t L = 0;
    H264_RETURN_ON_ERROR(codeFamily(family, L));
    if (L > 0) H264_RETURN_ON_ERROR(magnitudes(values, L - 1));
  }
  pendingEnd = false;
  // The count covers the d zeros and the new coefficient itself.
  count = d + 1;
  return Ok;
}

// The fragment-mode counterpart of significance: the tables are indexed by the position itself,
// and a coefficient before the last undecided position is returned in level, not stored.
Status CavlcRefinementCodes::significanceRun(bool chroma, RefinementBlockValues& values, int position, bool first,
                                             uint32_t& run, int32_t& level, bool& end) {
  const int P = position;
  const int lastZero = values.end - 1;
  if (P < values.start || P > lastZero || lastZero >= RefinementCodeTables::Entries || values.accumulated[P] != 0 ||
      values.accumulated[lastZero] != 0)
    return Failed;
  const uint32_t* eob = chroma ? tables_.chromaEobTable : tables_.lumaEobTable;
  const uint32_t family = tables_.significanceCodeTable[P];
  uint32_t d = 0;
  H264_RETURN_ON_ERROR(codeFamily(family, d));
  // c includes P, so it is at least 1 and a coefficient can follow at most c - 1 zeros.
  uint32_t c = 1;
  for (int p = P + 1; p <= lastZero; ++p) c += values.accumulated[p] == 0 ? 1 : 0;
  run = 0;
  level = 0;
  if (c < d) {
    H264_RETURN_ON_ERROR(magnitudes(values, d - c - 1));
    end = true;
    return Ok;
  }
  uint32_t e = std::min(eob[P], c);
  // The first run of a block has no end symbol, so d is then taken as the run unchanged.
  if (!first) {
    if (d == e) {
      end = true;
      return Ok;
    }
    if (d > e) --d;
  }
  if (d >= c) return fail(MbSymbolReader::kRunBeyondBlock);
  uint32_t sign = 0;
  H264_RETURN_ON_ERROR(readBit(sign));
  int32_t newLevel = sign != 0 ? -1 : 1;
  end = false;
  if (c == d + 1) {  // the coefficient falls on lastZero and ends the block
    values.refinement[lastZero] = static_cast<int16_t>(newLevel);
    uint32_t L = 0;
    H264_RETURN_ON_ERROR(codeFamily(family, L));
    if (L > 0) H264_RETURN_ON_ERROR(magnitudes(values, L - 1));
    // The level is read back because magnitudes may have raised it above 1.
    newLevel = values.refinement[lastZero];
    end = true;
  }
  run = d;
  level = newLevel;
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Refinement symbols and block flags

Status CavlcRefinementCodes::refinementSymbol(RefinementStatistics& statistics, uint32_t& symbol) {
  // Work is done on a copy that is stored back last, so a failed read leaves the counts and the
  // group as they were.
  RefinementStatistics s = statistics;
  if (s.groupPosition >= 3) {
    uint32_t x = 0;
    H264_RETURN_ON_ERROR(vlc(kRefinementGroupCodes[s.tableFlag != 0 ? 1 : 0], kRefinementGroupCodeCount, x));
    s.used = true;
    // One code carries three base-3 symbols: x = 14 splits into 1, 1 and 2. All three are counted
    // at once, even if some are never handed out.
    s.group[0] = static_cast<uint8_t>(x / 9);
    s.group[1] = static_cast<uint8_t>((x % 9) / 3);
    s.group[2] = static_cast<uint8_t>(x % 3);
    for (uint8_t g : s.group) ++s.count[g];
    s.groupPosition = 0;
  }
  symbol = s.group[s.groupPosition++];
  statistics = s;
  return Ok;
}

Status CavlcRefinementCodes::blockFlagGroup(BlockFlagGroups& groups, int firstBlock) {
  BlockFlagGroups g = groups;
  uint32_t dominant = g.oneCount > g.zeroCount ? 1 : 0;
  uint32_t dominantCount = dominant != 0 ? g.oneCount : g.zeroCount;
  uint32_t otherCount = dominant != 0 ? g.zeroCount : g.oneCount;
  uint32_t flags = 0;
  // When neither flag value clearly prevails, four plain bits are read. With 3 ones and 2 zeros, 3
  // is below 4, so the plain form is used; with both counts at 0 the code table is.
  if (dominantCount < 2 * otherCount) {
    H264_RETURN_ON_ERROR(bits_.read(flags, 4));
  } else {
    H264_RETURN_ON_ERROR(vlc(kBlockFlagGroupCodes, kBlockFlagGroupCodeCount, flags));
  }
  // Flags are coded relative to the more frequent value, in both forms, so a majority of ones
  // inverts them: 0001 becomes 1110.
  if (dominant != 0) flags ^= 0xF;
  for (int i = 3; i >= 0; --i) {
    if (((flags >> i) & 1) != 0) {
      ++g.oneCount;
    } else {
      ++g.zeroCount;
    }
    // Halving keeps the counts adaptive. It is tested after every flag, so it can happen inside a
    // group, and the order from bit 3 down to bit 0 affects the resulting counts.
    if (g.zeroCount + g.oneCount > 512) {
      g.zeroCount /= 2;
      g.oneCount /= 2;
    }
  }
  g.flags = flags;
  g.firstBlock = firstBlock;
  groups = g;
  return Ok;
}

}  // namespace h264
