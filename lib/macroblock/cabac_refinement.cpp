// The progressive refinement operations of the CABAC reader: the arithmetic decoder with the
// residual contexts of frame-coded blocks, the refinement contexts, and per-fragment readers.
#include <new>

#include "macroblock/cabac_reader.h"

namespace h264 {

namespace {

// Decodes the symbols of progressive refinement slices from a CABAC stream: macroblock header
// bins, coded block flags, new coefficients and corrections to existing ones. A reader picks a
// context model from neighbouring macroblocks or from the coefficient position, decodes bins on
// the shared engine_, and checks the engine status before it stores the decoded value. Decoded
// flags go to both the refinement and the accumulated macroblock, while coefficient levels go to
// the refinement alone, so an accumulated value of 0 still marks a coefficient as new. When a
// slice is split, openFragments must succeed before selectFragment hands out readers, and
// closeFragments must run before the next opening.
constexpr int kTopLeft4x4Of8x8[4] = {0, 2, 8, 10};
constexpr uint32_t kChromaCbpMask = 3u << CbpBits::ChromaCbpShift;
// Refinement contexts per refinementContext value: two models each.
constexpr uint32_t kMaxRefinementContext = 10;

// Clears the two-bit field before writing, so going from 1 to 2 gives 2; a plain OR would give 3.
void setChromaCbp(MacroblockData& mb, uint32_t value) {
  mb.cbpBits = (mb.cbpBits & ~kChromaCbpMask) | (value << CbpBits::ChromaCbpShift);
}
// Sets the luma pattern bit of the 8x8 block together with the bits of the blocks it covers, so
// the two views in cbpBits stay in step. Bits are only added, never cleared.
void addLuma8x8Cbp(MacroblockData& mb, int block8x8) {
  mb.cbpBits |= CbpBits::blocksOf8x8[block8x8] | (1u << (CbpBits::LumaCbpShift + block8x8));
}

// The -1 for other kinds is what readSignificanceRun tests to refuse them.
int categoryOf(int kind) {
  switch (kind) {
    case ResidualKind::Luma4x4:
      return kCtxBlockCatLuma4x4;
    case ResidualKind::ChromaDc:
      return kCtxBlockCatChromaDc;
    case ResidualKind::ChromaAc:
      return kCtxBlockCatChromaAc;
    case ResidualKind::Luma8x8:
      return kCtxBlockCatLuma8x8;
    default:
      return -1;
  }
}

// Positions of a block with significance contexts of the standard: those of the significance
// map without its last position.
int standardSignificanceContexts(int cat) {
  // The 8x8 category falls to 0 here because both model functions handle it before they ask. An
  // unknown category also gets 0, which leaves it without any model.
  switch (cat) {
    case kCtxBlockCatLuma4x4:
      return 15;
    case kCtxBlockCatChromaDc:
      return 3;
    case kCtxBlockCatChromaAc:
      return 14;
    default:
      return 0;
  }
}

// The last position before `position` whose coefficient became significant in this slice, or -1.
int lastNewBefore(const int16_t* r, const int16_t* a, const uint16_t* entries, int start, int position) {
  // Later matches overwrite earlier ones, so the highest position wins. With A = 5, 0, 0, 0 and R
  // = 1, 3, 0, 0, the result before position 3 is 1: position 0 holds a correction of an old
  // coefficient, not a new one.
  int last = -1;
  for (int p = start; p < position; ++p)
    if (a[entries[p]] == 0 && r[entries[p]] != 0) last = p;
  return last;
}

// The first position after `from` (up to end) with A value 0, or -1.
int nextZeroAfter(const int16_t* a, const uint16_t* entries, int from, int end) {
  // Starts one past `from`, so a caller standing on a zero position gets the following one and not
  // its own.
  for (int p = from + 1; p < end; ++p)
    if (a[entries[p]] == 0) return p;
  return -1;
}

}  // namespace

CabacReader::~CabacReader() = default;

// ---------------------------------------------------------------------------------------------
// Engine

Status CabacReader::startEngineOn(BitReadBuffer& bits) {
  // The copy keeps the position before the engine takes any bits; restartEngine and openFragments
  // both count from it. bits_ keeps the address of the caller's reader, so that reader must
  // outlive its use here.
  engineStartBits_ = bits;
  bits_ = &bits;
  return engine_.startEngine(bits);
}

// The engine takes whole bytes as it needs bits; it starts again at the byte after the last one
// it has taken, counted from where it was started.
Status CabacReader::restartEngine() {
  H264_RETURN_ON_ERROR(engine_.status());
  // Rounds the bits taken up to whole bytes: 9 bits read count as 2 bytes, so 16 bits are skipped,
  // and 17 count as 3 bytes.
  uint64_t taken = 8 * ((engine_.bitsRead() + 7) / 8);
  BitReadBuffer bits = engineStartBits_;
  // The engine's start need not be byte aligned, so the distance to the boundary is added to the
  // bytes taken.
  uint64_t skip = bits.bitsToByteBoundary() + taken;
  if (skip > bits.bitsLeft()) return EndOfBits;
  H264_RETURN_ON_ERROR(bits.skip(static_cast<uint32_t>(skip)));
  // Stored in a member because startEngineOn keeps a pointer to the reader; the local copy would
  // be gone after the return. The new start also becomes the origin for the next restart.
  restartBits_ = bits;
  return startEngineOn(restartBits_);
}

// Puts the context models back to their state for the slice's QP and init index before restarting
// the engine. If the restart fails, the models have already been reset.
Status CabacReader::resetRefinementStatistics() {
  initialiseContexts(contexts_, sliceQp_, initIdc_);
  lastQpDeltaNonZero_ = false;
  return restartEngine();
}

// ---------------------------------------------------------------------------------------------
// Macroblock header of a refinement slice

Status CabacReader::readChromaStartCycle(uint32_t& cycle) {
  // Bin 0 gives cycle 1, bins 1 0 give 2 and bins 1 1 give 3. The output is written only after the
  // status check.
  uint32_t value = 1;
  if (engine_.decodeBypass() != 0) value = 2 + engine_.decodeBypass();
  H264_RETURN_ON_ERROR(engine_.status());
  cycle = value;
  return Ok;
}

// Reads a unary count k, maps it to a signed delta and applies that to the predictor. The first
// bin uses model 0 whatever the previous delta was, so lastQpDeltaNonZero_ plays no part here.
Status CabacReader::readRefinementQpDelta(MbAccess& refinement, uint8_t predictor) {
  CabacModel* c = contexts_ + kCtxIdxOffsetMbQpDelta;
  uint32_t k = 0;
  if (engine_.decodeDecision(c[0]) != 0) {
    k = 1;
    if (engine_.decodeDecision(c[2]) != 0) {
      // The limit of 53 ends the loop on a long row of ones. It lies just past the largest valid
      // count, 52, which stands for -26, so a count that reaches it is refused by the range check
      // below.
      k = 2;
      while (k < 53 && engine_.decodeDecision(c[3]) != 0) ++k;
    }
  }
  H264_RETURN_ON_ERROR(engine_.status());
  // Odd counts are positive and even ones negative: k = 1, 2, 3, 4 give +1, -1, +2, -2.
  int32_t magnitude = static_cast<int32_t>((k + 1) / 2);
  int32_t delta = (k & 1) != 0 ? magnitude : -magnitude;
  if (delta < -26 || delta > 25) return Failed;
  // Wraps into 0..51. Predictor 50 with delta 5 gives 107 % 52 = 3; adding 52 first keeps the sum
  // from going negative, as with predictor 3 and delta -5, which gives 50.
  refinement.current->qp = static_cast<uint8_t>((predictor + delta + 52) % 52);
  return Ok;
}

Status CabacReader::readRefinementTransformSizeFlag(MbAccess& refinement, MacroblockData& accumulated) {
  // An unavailable neighbour counts as 0, so the increment is the number of available neighbours,
  // 0 to 2, that use the 8x8 transform.
  auto condition = [&](const MacroblockData* n) {
    return refinement.isAvailable(n) && n->transformSize8x8Flag ? 1 : 0;
  };
  int inc = condition(mbA(refinement)) + condition(mbB(refinement));
  bool flag = engine_.decodeDecision(contexts_[kCtxIdxOffsetTransformSize8x8Flag + inc]) != 0;
  H264_RETURN_ON_ERROR(engine_.status());
  refinement.current->transformSize8x8Flag = flag;
  accumulated.transformSize8x8Flag = flag;
  return Ok;
}

// Uses the terminating decision, which adapts no context model.
Status CabacReader::readRefinementEndFlag(bool& end) {
  bool bin = engine_.decodeTerminate() != 0;
  H264_RETURN_ON_ERROR(engine_.status());
  end = bin;
  return Ok;
}

Status CabacReader::readLumaBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int block, bool& coded) {
  if (block < 0 || block > 15) return Failed;
  MacroblockData& r = *refinement.current;
  // The increment is derived from the refinement macroblock's own flags, not the accumulated ones,
  // so flags read earlier in this macroblock must already be stored there.
  int inc = lumaBlockFlagIncrement(refinement, block, r.codedBlockBits);
  bool bin = engine_.decodeDecision(contexts_[codedBlockFlagCtxBase(kCtxBlockCatLuma4x4) + inc]) != 0;
  H264_RETURN_ON_ERROR(engine_.status());
  // A decoded 0 clears nothing: a block already coded in the accumulated macroblock keeps its bit.
  if (bin) {
    r.codedBlockBits |= 1u << block;
    accumulated.codedBlockBits |= 1u << block;
  }
  coded = bin;
  return Ok;
}

Status CabacReader::readChromaDcBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int component,
                                          bool& coded) {
  if (component < 0 || component > 1) return Failed;
  // Each of the two chroma components has its own DC bit, and the same bit number serves the
  // neighbour test and the update below.
  int bit = CodedBlockBits::ChromaDcShift + component;
  int inc = mbFlagIncrement(refinement, bit);
  bool bin = engine_.decodeDecision(contexts_[codedBlockFlagCtxBase(kCtxBlockCatChromaDc) + inc]) != 0;
  H264_RETURN_ON_ERROR(engine_.status());
  if (bin) {
    refinement.current->codedBlockBits |= 1u << bit;
    accumulated.codedBlockBits |= 1u << bit;
  }
  coded = bin;
  return Ok;
}

Status CabacReader::readChromaAcBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int block, bool& coded) {
  if (block < 0 || block > 7) return Failed;
  // Blocks 0 to 3 belong to the first component and 4 to 7 to the second; block 6 is component 1,
  // block 2.
  int inc = chromaAcFlagIncrement(refinement, block >> 2, block & 3);
  bool bin = engine_.decodeDecision(contexts_[codedBlockFlagCtxBase(kCtxBlockCatChromaAc) + inc]) != 0;
  H264_RETURN_ON_ERROR(engine_.status());
  if (bin) {
    uint32_t bit = 1u << (CodedBlockBits::CbAcShift + block);
    refinement.current->codedBlockBits |= bit;
    accumulated.codedBlockBits |= bit;
  }
  coded = bin;
  return Ok;
}

Status CabacReader::readChromaCbpBit0(MbAccess& refinement, MacroblockData& accumulated, bool& bit) {
  // The left neighbour weighs 1 and the upper one 2, giving four contexts. Bit 1 uses the next
  // four, hence the extra 4 in readChromaCbpBit1.
  int inc = chromaCbpCondition(refinement, mbA(refinement), 1) + 2 * chromaCbpCondition(refinement, mbB(refinement), 1);
  bool bin = engine_.decodeDecision(contexts_[kCtxIdxOffsetCodedBlockPatternChroma + inc]) != 0;
  H264_RETURN_ON_ERROR(engine_.status());
  if (bin) {
    refinement.current->cbpBits |= 1u << CbpBits::ChromaCbpShift;
    accumulated.cbpBits |= 1u << CbpBits::ChromaCbpShift;
  }
  bit = bin;
  return Ok;
}

Status CabacReader::readChromaCbpBit1(MbAccess& refinement, MacroblockData& accumulated, bool& bit) {
  int inc = chromaCbpCondition(refinement, mbA(refinement), 2) + 2 * chromaCbpCondition(refinement, mbB(refinement), 2);
  bool bin = engine_.decodeDecision(contexts_[kCtxIdxOffsetCodedBlockPatternChroma + 4 + inc]) != 0;
  H264_RETURN_ON_ERROR(engine_.status());
  // Here the value 2 replaces the 1 that bit 0 may have left. A decoded 0 leaves the field as it
  // was.
  if (bin) {
    setChromaCbp(*refinement.current, 2);
    setChromaCbp(accumulated, 2);
  }
  bit = bin;
  return Ok;
}

// The neighbours inside the macroblock are A's 8x8 blocks (accumulated bits and those read so
// far), outside it the refinement macroblocks' around it.
Status CabacReader::readLuma8x8CbpBit(MbAccess& refinement, MacroblockData& accumulated, int block, int block8x8) {
  // `block` repeats what block8x8 says, as the top-left 4x4 block in raster order, and the two
  // must agree: 8x8 block 3 starts at row 2, column 2, which is 4x4 block 10.
  if (block8x8 < 0 || block8x8 > 3 || block != kTopLeft4x4Of8x8[block8x8]) return Failed;
  uint32_t own = CbpBits::lumaCbp(accumulated.cbpBits);
  int x = 8 * (block8x8 & 1);
  int y = 8 * (block8x8 >> 1);
  // The condition is 1 when the neighbouring 8x8 block is not coded. For block 3 with only bit 2
  // set in `own`, the left block gives 0 and the upper one (bit 1) gives 1, so the increment is 0
  // + 2 * 1 = 2.
  int condA = (block8x8 & 1) != 0 ? static_cast<int>(((own >> (block8x8 - 1)) & 1) ^ 1)
                                  : lumaCbpCondition(refinement.lumaNeighbour(x - 1, y));
  int condB = block8x8 >= 2 ? static_cast<int>(((own >> (block8x8 - 2)) & 1) ^ 1)
                            : lumaCbpCondition(refinement.lumaNeighbour(x, y - 1));
  bool bin = engine_.decodeDecision(contexts_[kCtxIdxOffsetCodedBlockPatternLuma + condA + 2 * condB]) != 0;
  H264_RETURN_ON_ERROR(engine_.status());
  if (bin) {
    addLuma8x8Cbp(*refinement.current, block8x8);
    addLuma8x8Cbp(accumulated, block8x8);
  }
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Significance and refinement

CabacModel* CabacReader::refinementSignificanceModel(int cat, int position) {
  if (cat == kCtxBlockCatLuma8x8) {
    // Position 63 has no model, since the final position of an 8x8 block is never decided by a
    // flag; the increment table accordingly has 63 entries.
    if (position < 0 || position > 62) return nullptr;
    return contexts_ + kCtxIdxOffsetSignificantCoeffFlagFrameCat5 + kSignificantCoeffFlagCtxIdxInc8x8Frame[position];
  }
  if (position < 0) return nullptr;
  if (position < standardSignificanceContexts(cat))
    return contexts_ + significantCoeffFlagCtxBase(cat, false) + position;
  // Position 14 lies past the 14 standard chroma AC contexts, so it has a model of its own, set
  // apart from the standard ones.
  if (cat == kCtxBlockCatChromaAc && position == 14) return contexts_ + CabacContext::RefinementChromaAcSignificance14;
  return nullptr;
}

CabacModel* CabacReader::refinementLastModel(int cat, int position) {
  if (cat == kCtxBlockCatLuma8x8) {
    // A negative position gives nullptr, which is how a caller that found no earlier new
    // coefficient ends in Failed.
    if (position < 0 || position > 62) return nullptr;
    return contexts_ + kCtxIdxOffsetLastSignificantCoeffFlagFrameCat5 + kLastSignificantCoeffFlagCtxIdxInc8x8[position];
  }
  if (position < 0) return nullptr;
  if (position < standardSignificanceContexts(cat))
    return contexts_ + lastSignificantCoeffFlagCtxBase(cat, false) + position;
  if (cat == kCtxBlockCatChromaAc && position == 14) return contexts_ + CabacContext::RefinementChromaAcLast14;
  return nullptr;
}

// The sign comes first as a bypass bin, then the magnitude, which is at least 1, so a level of 0
// never results. The engine status is not checked here; callers check it before they store the
// level.
Status CabacReader::decodeRefinementLevel(int cat, int32_t& level) {
  CabacModel* c = contexts_ + coeffAbsLevelMinus1CtxBase(cat);
  bool negative = engine_.decodeBypass() != 0;
  int32_t magnitude = 1;
  if (engine_.decodeDecision(c[1]) != 0) {
    uint32_t absMinus1 = 1;
    while (absMinus1 < 14 && engine_.decodeDecision(c[5]) != 0) ++absMinus1;
    // Only a prefix that reaches 14 has a suffix. A suffix of 3 gives absMinus1 = 17 and a
    // magnitude of 18, while a prefix that stops at 4 gives 5 directly.
    if (absMinus1 == 14) {
      bool overflow = false;
      absMinus1 += engine_.decodeExpGolombBypass(0, 16, overflow);
      if (overflow || absMinus1 > 32767) return Failed;
    }
    magnitude = static_cast<int32_t>(absMinus1) + 1;
  }
  level = negative ? -magnitude : magnitude;
  return Ok;
}

Status CabacReader::decodeRefinement(int16_t& refinement, int16_t accumulated, uint32_t context) {
  // The correction is expressed relative to the sign of the accumulated value, so a value of 0 has
  // no meaning here.
  if (accumulated == 0 || context > kMaxRefinementContext) return Failed;
  CabacModel* c = contexts_ + CabacContext::Refinement1 + 2 * context;
  int16_t value = 0;
  if (engine_.decodeDecision(c[0]) != 0) {
    int16_t sign = accumulated > 0 ? 1 : -1;
    // A second bin of 1 moves the value towards zero, 0 away from it. For an accumulated -4, bins
    // 1 0 give -1 and bins 1 1 give +1; a first bin of 0 means no change.
    value = engine_.decodeDecision(c[1]) != 0 ? static_cast<int16_t>(-sign) : sign;
  }
  H264_RETURN_ON_ERROR(engine_.status());
  refinement = value;
  return Ok;
}

Status CabacReader::readRefinementOf(MbAccess& refinement, MacroblockData& accumulated,
                                     const RefinementBlockLocation& block, int position, uint32_t context) {
  if (block.entries == nullptr || position < block.start || position >= block.end) return Failed;
  // The same index addresses both coefficient arrays, so the correction lands at the position of
  // the value it corrects.
  int entry = block.offset + block.entries[position];
  return decodeRefinement(refinement.current->coefficients->coefficient[entry],
                          accumulated.coefficients->coefficient[entry], context);
}

// Reads one new coefficient, walking as far as needed. `count` returns how many positions with A
// value 0 were covered, including that of the coefficient, or 0 if the block has ended.
Status CabacReader::readSignificanceOf(MbAccess& refinement, MacroblockData& accumulated,
                                       const RefinementBlockLocation& block, int cat, int position, bool& pendingEnd,
                                       uint32_t& count) {
  if (block.entries == nullptr || position < block.start || position >= block.end) return Failed;
  int16_t* r = refinement.current->coefficients->coefficient + block.offset;
  const int16_t* a = accumulated.coefficients->coefficient + block.offset;
  const uint16_t* e = block.entries;
  // A position that already has an accumulated value is refused; those are read through
  // readRefinementOf.
  if (a[e[position]] != 0) return Failed;
  // With pendingEnd set, the stream first says whether the latest new coefficient was the last
  // one, using the model of that coefficient's position. If it was, pendingEnd stays set on
  // return.
  if (pendingEnd) {
    CabacModel* last = refinementLastModel(cat, lastNewBefore(r, a, e, block.start, position));
    if (last == nullptr) return Failed;
    bool ended = engine_.decodeDecision(*last) != 0;
    H264_RETURN_ON_ERROR(engine_.status());
    if (ended) {
      count = 0;
      return Ok;
    }
  }
  // The walk over the positions with A value 0 up to the new coefficient; the last one needs no
  // decision.
  int b = position;
  // Example: A is 0 at positions 2, 3 and 5 of a block ending at 6, and the walk starts at 2.
  // Decisions of 0 at 2 and 3 lead to 5, where no further zero exists, so the coefficient is there
  // without a decision and `taken` is 3.
  uint32_t taken = 0;
  for (;;) {
    ++taken;
    int next = nextZeroAfter(a, e, b, block.end);
    if (next < 0) break;
    CabacModel* significance = refinementSignificanceModel(cat, b);
    if (significance == nullptr) return Failed;
    if (engine_.decodeDecision(*significance) != 0) break;
    b = next;
  }
  int32_t level = 0;
  H264_RETURN_ON_ERROR(decodeRefinementLevel(cat, level));
  H264_RETURN_ON_ERROR(engine_.status());
  // Only R is written. The position keeps A = 0 with R nonzero, which is the pattern lastNewBefore
  // looks for on the next call.
  r[e[b]] = static_cast<int16_t>(level);
  pendingEnd = false;
  count = taken;
  return Ok;
}

// Unlike readSignificanceOf, this handles a single position per call and leaves the walk to the
// caller. On success pendingEnd is still set only if the block ended; it is clear after both an
// insignificant position and a new coefficient.
Status CabacReader::readLuma8x8Significance(MbAccess& refinement, MacroblockData& accumulated, int block8x8,
                                            int position, bool& pendingEnd) {
  RefinementBlockLocation block = luma8x8RefinementBlock(refinementScans(accumulated), block8x8);
  if (block.entries == nullptr || position < 0 || position > 63) return Failed;
  int16_t* r = refinement.current->coefficients->coefficient + block.offset;
  const int16_t* a = accumulated.coefficients->coefficient + block.offset;
  const uint16_t* e = block.entries;
  if (a[e[position]] != 0) return Failed;
  // Done before any bin is decoded, and in the accumulated macroblock alone, so the bits are set
  // even if the block turns out to have ended or the read fails.
  accumulated.codedBlockBits |= CbpBits::blocksOf8x8[block8x8];
  if (pendingEnd) {
    CabacModel* last = refinementLastModel(kCtxBlockCatLuma8x8, lastNewBefore(r, a, e, 0, position));
    if (last == nullptr) return Failed;
    bool ended = engine_.decodeDecision(*last) != 0;
    H264_RETURN_ON_ERROR(engine_.status());
    if (ended) return Ok;
  }
  // The last position with A value 0 needs no decision: if the walk gets there, the coefficient
  // must be there. Otherwise the position is at most 62, so the model pointer used below is not
  // null.
  if (position != 63 && nextZeroAfter(a, e, position, 64) >= 0) {
    bool significant = engine_.decodeDecision(*refinementSignificanceModel(kCtxBlockCatLuma8x8, position)) != 0;
    H264_RETURN_ON_ERROR(engine_.status());
    if (!significant) {
      // The end question has been answered with "more follows", so it must not be asked again
      // until another coefficient has been read.
      pendingEnd = false;
      return Ok;
    }
  }
  int32_t level = 0;
  H264_RETURN_ON_ERROR(decodeRefinementLevel(kCtxBlockCatLuma8x8, level));
  H264_RETURN_ON_ERROR(engine_.status());
  r[e[position]] = static_cast<int16_t>(level);
  pendingEnd = false;
  return Ok;
}

Status CabacReader::readLuma8x8Refinement(MbAccess& refinement, MacroblockData& accumulated, int block8x8, int position,
                                          uint32_t context) {
  // The block layout comes from the accumulated macroblock, so this uses the same positions as
  // readLuma8x8Significance.
  return readRefinementOf(refinement, accumulated, luma8x8RefinementBlock(refinementScans(accumulated), block8x8),
                          position, context);
}

Status CabacReader::readLumaSignificance(MbAccess& refinement, MacroblockData& accumulated, int block, int position,
                                         bool& pendingEnd, uint32_t& count) {
  if (accumulated.transformSize8x8Flag) return Failed;  // 8x8 blocks are read by position (41)
  return readSignificanceOf(refinement, accumulated, lumaRefinementBlock(refinementScans(accumulated), block, false),
                            kCtxBlockCatLuma4x4, position, pendingEnd, count);
}

Status CabacReader::readLumaRefinement(MbAccess& refinement, MacroblockData& accumulated, int block, int position,
                                       uint32_t context) {
  return readRefinementOf(refinement, accumulated, lumaRefinementBlock(refinementScans(accumulated), block, false),
                          position, context);
}

Status CabacReader::readChromaSignificance(MbAccess& refinement, MacroblockData& accumulated, int kind, int block,
                                           int position, bool& pendingEnd, uint32_t& count) {
  // The kind selects both the block's place in the coefficient array and the context category, so
  // DC and AC blocks share this path.
  return readSignificanceOf(refinement, accumulated, chromaRefinementBlock(refinementScans(accumulated), kind, block),
                            categoryOf(kind), position, pendingEnd, count);
}

Status CabacReader::readChromaRefinement(MbAccess& refinement, MacroblockData& accumulated, int kind, int block,
                                         int position, uint32_t context) {
  return readRefinementOf(refinement, accumulated, chromaRefinementBlock(refinementScans(accumulated), kind, block),
                          position, context);
}

Status CabacReader::readRefinementSymbol(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan,
                                         int position, uint32_t context) {
  // These checks come before scan[position] is read; whether the accumulated value there is
  // nonzero is left to decodeRefinement.
  if (refinement == nullptr || accumulated == nullptr || scan == nullptr || position < 0 ||
      position >= RefinementBlockValues::MaxPositions)
    return Failed;
  return decodeRefinement(refinement[scan[position]], accumulated[scan[position]], context);
}

// Works on plain arrays and stores no coefficient: the caller gets the run of zero positions to
// skip and the level, and places it. lastZero must be a position with A value 0 at or after
// `position`.
Status CabacReader::readSignificanceRun(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan,
                                        int position, int lastZero, int start, int kind, bool first, uint32_t& run,
                                        int32_t& level, bool& end) {
  const uint8_t* entries = scan;
  int cat = categoryOf(kind);
  int positions = kind == ResidualKind::Luma8x8 ? 64 : kind == ResidualKind::ChromaDc ? 4 : 16;
  if (cat < 0 || refinement == nullptr || accumulated == nullptr || entries == nullptr || start < 0 ||
      position < start || lastZero < position || lastZero >= positions)
    return Failed;
  const int16_t* a = accumulated;
  if (a[entries[position]] != 0 || a[entries[lastZero]] != 0) return Failed;
  if (!first) {
    // The context comes from the position remembered in tables_ by an earlier call, not from a
    // search of the arrays as in readSignificanceOf.
    CabacModel* last = refinementLastModel(cat, static_cast<int>(tables_->cabacLastPosition));
    if (last == nullptr) return Failed;
    bool ended = engine_.decodeDecision(*last) != 0;
    H264_RETURN_ON_ERROR(engine_.status());
    if (ended) {
      run = 0;
      level = 0;
      end = true;
      return Ok;
    }
  }
  // Decisions at the positions with A value 0 before lastZero until one is significant; without
  // one, the coefficient is at lastZero.
  uint32_t counter = 0;
  int lastDecided = -1;
  bool found = false;
  for (int i = position; i < lastZero; ++i) {
    // Positions with an accumulated value take no decision and do not count towards the run.
    if (a[entries[i]] != 0) continue;
    CabacModel* significance = refinementSignificanceModel(cat, i);
    if (significance == nullptr) return Failed;
    ++counter;
    lastDecided = i;
    if (engine_.decodeDecision(*significance) != 0) {
      found = true;
      break;
    }
  }
  // Example: A is 0 at 3, 4 and 6, position is 3 and lastZero is 6. Two decisions of 0 leave
  // counter at 2; the coefficient at 6 makes it 3, so run is 2. Had the decision at 4 been 1, run
  // would be 1.
  if (!found) ++counter;
  int32_t newLevel = 0;
  H264_RETURN_ON_ERROR(decodeRefinementLevel(cat, newLevel));
  H264_RETURN_ON_ERROR(engine_.status());
  // Updated only after the level has been read without error. When position equals lastZero no
  // decision was made, and the old value stays.
  if (lastDecided >= 0) tables_->cabacLastPosition = static_cast<uint32_t>(lastDecided);
  run = counter - 1;
  level = newLevel;
  end = false;
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Fragment readers

Status CabacReader::openFragments(const SliceHeader& header, uint32_t& fragmentCount, bool all) {
  // Needs a started slice and refuses a second opening without closeFragments in between.
  if (sliceBits_ == nullptr || openFragments_ != 0) return Failed;
  const uint32_t available = sliceBits_->fragmentCount();
  const uint32_t count = all ? available : 1;
  if (count == 0) return Failed;
  // With a single fragment the running engine simply carries on, and no further reader is needed.
  if (available > 1) {
    // Fragment 0's reader starts where the engine started, which has decoded nothing since.
    if (engine_.range() != 510 || engine_.bitsRead() != 9) return Failed;
    if (fragments_ == nullptr) {
      fragments_.reset(new (std::nothrow) FragmentReaders<CabacReader>());
      if (fragments_ == nullptr) return Failed;
    }
    FragmentReaders<CabacReader>& f = *fragments_;
    // The split starts from the position saved before the engine took its first bits; the current
    // position would already be past them.
    H264_RETURN_ON_ERROR(openFragmentBitReaders(engineStartBits_, engineStartBits_.bitsLeft(), count, f.bits));
    // This reader serves fragment 0 itself, so its engine starts again on that fragment's bits
    // alone.
    H264_RETURN_ON_ERROR(startEngineOn(f.bits[0]));
    for (uint32_t j = 1; j < count; ++j) {
      // Readers are created on first need and kept, so later openings reuse them.
      if (f.readers[j] == nullptr) {
        f.readers[j].reset(new (std::nothrow) CabacReader());
        if (f.readers[j] == nullptr) return Failed;
      }
      H264_RETURN_ON_ERROR(f.readers[j]->startSlice(header, f.bits[j]));
      // The additional readers use this reader's tables_, so a last position stored through one is
      // seen by the others.
      f.readers[j]->shareRefinementTables(tables_);
    }
  }
  // Set only once every reader has started; after a failed opening selectFragment still returns
  // nullptr.
  openFragments_ = count;
  fragmentCount = count;
  return Ok;
}

Status CabacReader::closeFragments() {
  // The fragment readers stay allocated, but selectFragment no longer gives them out. The engine
  // is not restarted here; only the bit reader pointer returns to the slice.
  openFragments_ = 0;
  if (sliceBits_ != nullptr) bits_ = sliceBits_;
  return Ok;
}

// The result stays owned by this reader and must not be deleted by the caller.
MbSymbolReader* CabacReader::selectFragment(uint32_t fragment) {
  if (fragment >= openFragments_) return nullptr;
  if (fragment == 0) return this;
  return fragments_->readers[fragment].get();
}

}  // namespace h264
