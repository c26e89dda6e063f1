// Cycle mode of progressive refinement slices: the slice is read cycle by cycle, each cycle
// covering a range of scan positions of every block of every macroblock of the slice. Running
// out of bits, or a pass that fails, ends the slice where it stands; what was decided until
// then is accumulated.
#include <algorithm>

#include "macroblock/mb_symbol_reader.h"
#include "macroblock/mb_data_control.h"
#include "reconstruction/motion_compensation.h"
#include "reconstruction/refinement_decoder.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

// Picks the reader call in refine() and with it the meaning of its block and position arguments:
// 4x4 blocks count by raster number, 8x8 blocks by quadrant with positions up to 63, chroma DC by
// component, chroma AC by block 0 to 7.
enum RefinementKind { Luma4x4Refinement, Luma8x8Refinement, ChromaDcRefinement, ChromaAcRefinement };

// A failure that ends the slice with a status of its own (not the normal end of its bits).
struct SliceFailure {
  // Becomes the return value of decodeCycles, whose handler turns Ok into Failed, so that a thrown
  // failure is never taken for success.
  Status status;
};

}  // namespace

// Every status of a pass other than Ok ends the slice, except a reader without refinement
// symbols, which fails it.
void RefinementDecoder::passStatus(Status status) {
  if (status == Ok) return;
  // readerFailure has to run first: it records the cause that notBuiltCause then compares. With
  // the operands swapped, the test would see whatever cause an earlier call had left.
  if (readerFailure(status) != Ok && notBuiltCause())
    throw SliceFailure{status};
  // The exception leaves all nested block loops at once. What follows the call in a pass, such as
  // storing the next position, does not run, so the state holds only what was decided before the
  // stop.
  throw EndOfSlice();
}

// Walks cycles, then macroblocks, then blocks; lumaStart, dcStart and acStart hold the first scan
// position not covered so far. An error handed back by H264_RETURN_ON_ERROR leaves without
// accumulating, while a stop thrown by a pass still reaches accumulateSlice.
Status RefinementDecoder::decodeCycles(const SliceHeader& slice, BitReadBuffer& bits) {
  H264_RETURN_ON_ERROR(startSliceRecords());
  MbSymbolReader& reader = *reader_;
  try {
    H264_RETURN_ON_ERROR(buildLumaCycleEnds(slice, cycles_));
    passStatus(reader.startSlice(*working_, bits));
    passStatus(reader.startLumaPasses());
    passStatus(reader.startChromaPasses());
    passStatus(reader.readSignificanceCodeTable(16));
    // Seeds the runs of the CAVLC coded block pattern. readLumaCbpRun flips lumaValue_ whenever it
    // reads a run, so the first run carries the opposite of this flag; readChromaCbpRun likewise
    // steps chromaValue_ on before its first use.
    if (!rules_.cabac) {
      passStatus(cavlcHeader_->readFlag(lumaValue_, "Luma_CBP_first_flag"));
      bool chroma = false;
      passStatus(cavlcHeader_->readFlag(chroma, "Chroma_CBP_first"));
      chromaValue_ = chroma ? 1 : 0;
    }
    // The fragments of a unit that is not cycle-aligned continue one another: the unit is read
    // as the one bit string the front end joined, without fragment readers.
    uint32_t chromaStart = 0;
    if (!slice.luma_chroma_sep_flag) passStatus(reader.readChromaStartCycle(chromaStart));
    buildChromaCycleEnds(chromaStart, cycles_);

    int32_t lumaStart = 0;
    int32_t dcStart = 0;
    int32_t acStart = 1;
    for (int32_t c = 0; c < cycles_.count; ++c) {
      if (lumaStart == 16 && dcStart == 4 && acStart == 16) break;
      const bool dcActive = c == 0 || cycles_.dcEnd[c] > cycles_.dcEnd[c - 1];
      // A chroma end that does not move on leaves the cycle without that part. With acEnd 0, 0, 5
      // the AC is idle in the first two cycles and reads positions 1 to 5 in the third; position 0
      // belongs to the DC.
      const bool acActive = (c == 0 && cycles_.acEnd[0] > 0) || (c > 0 && cycles_.acEnd[c] > cycles_.acEnd[c - 1]);
      if (lumaStart == 16 && !dcActive && !acActive) continue;
      // When luma and chroma are separate, chroma is read only in cycles that begin with luma
      // complete.
      const bool chromaNow = !lumaChromaSeparate_ || lumaStart == 16;
      for (uint32_t address : sliceMbs_) {
        MbPair pair;
        H264_RETURN_ON_ERROR(pairAt(address, pair));
        // The header comes just before the first luma pass of its macroblock, and only while the
        // state has no decided coefficient.
        if (lumaStart == 0 && pair.state->decidedCount == 0) {
          // The header's own result does not end the slice; a part that is not built does.
          const Status header = readMbHeader(pair, reader);
          if (header != Ok && notBuiltCause())
            throw SliceFailure{header};
          // The header's status is dropped here, so its cause goes too; otherwise a slice that
          // ends with Ok would still carry it.
          failureCause_ = nullptr;
        }
        lumaPasses(pair, lumaStart, cycles_.lumaEnd[c]);
        if (dcActive && chromaNow) {
          for (int32_t m = 0; m < 2; ++m) {
            for (int32_t j = dcStart; j <= cycles_.dcEnd[c]; ++j) {
              // chromaDcPass moves nextDcPosition, so this test can hit again further on in the
              // same cycle, or not before a later one. At j == 0 the pass returns by itself if the
              // component is already further on.
              if (j == 0 || j == pair.state->nextDcPosition[m]) chromaDcPass(pair, m, j);
              refine(pair, MbRefinementState::ChromaOffset + 64 * m + 16 * j, ChromaDcRefinement, m, j);
            }
          }
        }
        if (acActive && chromaNow) {
          for (int32_t q = 0; q < 8; ++q) {
            for (int32_t j = acStart; j <= cycles_.acEnd[c]; ++j) {
              if (j == 1 || j == pair.state->nextAcPosition[q]) chromaAcPass(pair, q, j);
              refine(pair, MbRefinementState::ChromaOffset + 16 * q + j, ChromaAcRefinement, q, j);
            }
          }
        }
        passStatus(reader.finishMb());
      }
      passStatus(reader.finishCycle());
      const int32_t before = lumaStart;
      lumaStart = std::min(cycles_.lumaEnd[c] + 1, 16);
      // The test on before makes this happen once, in the cycle in which luma reaches position 16.
      if (lumaChromaSeparate_ && lumaStart == 16 && before != 16) {
        const Status lumaPart = reader.finishLumaPart();
        if (lumaPart == EndOfBits) throw EndOfSlice();
        // Unlike in passStatus, every status here other than EndOfBits fails the slice, whatever
        // its cause.
        if (lumaPart != Ok) throw SliceFailure{readerFailure(lumaPart)};
      }
      if (dcActive) dcStart = std::min(cycles_.dcEnd[c] + 1, 4);
      if (acActive) acStart = std::min(cycles_.acEnd[c] + 1, 16);
    }
    bool end = false;
    passStatus(reader.readRefinementEndFlag(end));
  } catch (const BitReadBuffer::ReadStop&) {
  } catch (const EndOfSlice&) {
  } catch (const SliceFailure& failure) {
    return failure.status != Ok ? failure.status : Failed;
  }
  // The regular end of the loop and a swallowed stop meet here, so a slice that ran out of bits is
  // closed and accumulated in the same way as a full one.
  if (!rules_.cabac) H264_RETURN_ON_ERROR(readerFailure(reader.setFragmentStop(true)));
  H264_RETURN_ON_ERROR(readerFailure(reader.finishSlice()));
  // With cutShort_ set, the working header keeps the quality level it had.
  if (!cutShort_) working_->quality_level = slice.quality_level;
  addAll_ = false;
  accumulateSlice(slice.sliceQp());
  return Ok;
}

// Per 8x8 block: one 8x8 block read whole (CABAC, 8x8 transform), or its four 4x4 blocks (or
// the four interleaved parts of an 8x8 block, CAVLC) each from its own next position.
void RefinementDecoder::lumaPasses(MbPair& pair, int32_t start, int32_t end) {
  if (start >= 16) return;
  // Cycle ends are inclusive, so 15 is the last one that stays inside a block.
  end = std::min(end, 15);
  MbRefinementState& e = *pair.state;
  const bool transform8x8 = pair.accumulated->current->transformSize8x8Flag;
  for (int32_t b = 0; b < 4; ++b) {
    if (e.handledAs8x8Block(b)) {
      for (int32_t j = start; j <= end; ++j) {
        for (int32_t s = 0; s < 4; ++s) {
          // One step of j covers four of the 64 positions: a cycle ending at 2 goes up to position
          // 4 * 2 + 3 = 11.
          if (4 * j + s == e.nextPosition[4 * b]) luma8x8SignificancePass(pair, b);
          refine(pair, 64 * b + 4 * j + s, Luma8x8Refinement, b, 4 * j + s);
        }
      }
      continue;
    }
    for (int32_t s = 0; s < 4; ++s) {
      const int32_t k = 4 * b + s;
      for (int32_t j = start; j <= end; ++j) {
        if (j == e.nextPosition[k]) luma4x4SignificancePass(pair, k);
        if (transform8x8)
          refine(pair, 64 * b + 4 * j + s, Luma8x8Refinement, b, 4 * j + s);
        else
          refine(pair, 16 * k + j, Luma4x4Refinement, kRefinementCodingOrder[k], j);
      }
    }
  }
}

// Takes count positions that are not yet significant, or all that remain when end is set, and
// marks each decided, and newly significant where the refinement store holds a level. Significant
// ones are passed over uncounted. With base 16, step 1, next 2, count 2 and only position 3
// significant, it decides indices 18 and 20 and returns 5. The closing loop leaves the result on a
// position still to be searched, or on limit.
int32_t RefinementDecoder::takePositions(MbPair& pair, int32_t base, int32_t step, int32_t, int32_t limit,
                                         int32_t next, uint32_t count, bool end) {
  MbRefinementState& e = *pair.state;
  const int16_t* refinement = pair.refinement->current->coefficients->coefficient;
  uint32_t taken = 0;
  int32_t q = next;
  for (; q < limit && (taken < count || end); ++q) {
    const int32_t index = base + step * q;
    if (e.significant(index)) continue;
    ++taken;
    e.markDecided(index);
    if (refinement[storeEntry(pair, index)] != 0) e.markNewSignificant(index);
  }
  while (q < limit && e.significant(base + step * q)) ++q;
  return q;
}

namespace {

// Whether a coefficient before `next` (from `first`, stepping) was not significant when the
// slice began: the block has been entered in this slice.
bool pendingBefore(const MbRefinementState& e, int32_t base, int32_t step, int32_t first, int32_t next) {
  // With next equal to first the range is empty and the answer is false: the block has not been
  // entered.
  for (int32_t q = first; q < next; ++q)
    if (!e.oldSignificant(base + step * q)) return true;
  return false;
}

}  // namespace

void RefinementDecoder::luma8x8SignificancePass(MbPair& pair, int32_t b) {
  MbRefinementState& e = *pair.state;
  MbSymbolReader& reader = *reader_;
  const int16_t* refinement = pair.refinement->current->coefficients->coefficient;
  const int32_t base = 64 * b;
  int32_t next = e.nextPosition[4 * b];
  if (next >= 64) return;
  bool pending = pendingBefore(e, base, 1, 0, next);
  for (;;) {
    // Goes in as "block already entered" and comes back as "nothing more in this block"; the same
    // double use holds in the other significance passes.
    bool pendingEnd = pending;
    passStatus(reader.readLuma8x8Significance(*pair.refinement, *pair.accumulated->current, b, next, pendingEnd));
    if (pendingEnd) {
      // An ended block has only zeros left, so the rest is decided without reading. Significant
      // coefficients stay undecided, because refine() still has a symbol to read for them.
      for (int32_t q = next; q < 64; ++q)
        if (!e.significant(base + q)) e.markDecided(base + q);
      e.nextPosition[4 * b] = 64;
      return;
    }
    // Later reads of this pass follow directly on a zero, so the block no longer counts as just
    // re-entered.
    pending = false;
    e.markDecided(base + next);
    if (refinement[storeEntry(pair, base + next)] != 0) {
      e.markNewSignificant(base + next);
      break;
    }
    ++next;
    while (next < 64 && e.significant(base + next)) ++next;
    if (next >= 64) break;
  }
  int32_t position = std::max<int32_t>(e.nextPosition[4 * b], next);
  while (position < 64 && e.significant(base + position)) ++position;
  // Position 64 closes the block: the pass returns at once from then on.
  e.nextPosition[4 * b] = static_cast<uint8_t>(position);
}

void RefinementDecoder::luma4x4SignificancePass(MbPair& pair, int32_t k) {
  MbRefinementState& e = *pair.state;
  MbSymbolReader& reader = *reader_;
  const int32_t raster = kRefinementCodingOrder[k];
  if (!reader.isBlockCoded(*pair.refinement->current, raster)) return;
  const int32_t next = e.nextPosition[k];
  if (next >= 16) return;
  const bool parts = pair.accumulated->current->transformSize8x8Flag;
  const int32_t b = k / 4;
  const int32_t s = k % 4;
  // For k = 6 (b = 1, s = 2) an 8x8 transform gives base 66 and step 4, so indices 66, 70 up to
  // 126; a 4x4 transform gives the 16 indices from 96.
  const int32_t base = parts ? 64 * b + s : 16 * k;
  const int32_t step = parts ? 4 : 1;
  bool pendingEnd = pendingBefore(e, base, step, 0, next);
  uint32_t count = 0;
  passStatus(reader.readLumaSignificance(*pair.refinement, *pair.accumulated->current, raster, next, pendingEnd,
                                         count));
  e.nextPosition[k] = static_cast<uint8_t>(takePositions(pair, base, step, 0, 16, next, count, pendingEnd));
}

void RefinementDecoder::chromaDcPass(MbPair& pair, int32_t m, int32_t j) {
  MbRefinementState& e = *pair.state;
  MbSymbolReader& reader = *reader_;
  const int32_t next = e.nextDcPosition[m];
  if (next >= 4 || j < next) return;
  const int32_t base = MbRefinementState::ChromaOffset + 64 * m;
  bool pendingEnd = pendingBefore(e, base, 16, 0, next);
  // The block flag is read once; Handled is set only after the read succeeded, so a stop inside it
  // leaves the component unhandled.
  if (!(e.chromaDcFlags[m] & MbRefinementState::Handled)) {
    bool coded = false;
    passStatus(reader.readChromaDcBlockFlag(*pair.refinement, *pair.accumulated->current, m, coded));
    e.chromaDcFlags[m] |= MbRefinementState::Handled;
    if (!coded) {
      // Uncoded means no new coefficients: the search is closed at 4 and the open zeros are
      // decided, but significant ones are still refined.
      e.nextDcPosition[m] = 4;
      for (int32_t d = 0; d < 4; ++d)
        if (!e.significant(base + 16 * d)) e.markDecided(base + 16 * d);
      return;
    }
    e.chromaDcFlags[m] |= MbRefinementState::Coded;
  }
  uint32_t count = 0;
  passStatus(reader.readChromaSignificance(*pair.refinement, *pair.accumulated->current, ResidualKind::ChromaDc, m, next,
                                           pendingEnd, count));
  e.nextDcPosition[m] = static_cast<uint8_t>(takePositions(pair, base, 16, 0, 4, next, count, pendingEnd));
}

void RefinementDecoder::chromaAcPass(MbPair& pair, int32_t q, int32_t j) {
  MbRefinementState& e = *pair.state;
  MbSymbolReader& reader = *reader_;
  const int32_t next = e.nextAcPosition[q];
  // As for the DC: before the block's next position there is nothing to read yet.
  if (next >= 16 || j < next) return;
  const int32_t base = MbRefinementState::ChromaOffset + 16 * q;
  // The AC starts at 1, since index 0 of a chroma block holds a DC coefficient that chromaDcPass
  // decides.
  bool pendingEnd = pendingBefore(e, base, 1, 1, next);
  if (!(e.chromaAcFlags[q] & MbRefinementState::Handled)) {
    bool coded = false;
    passStatus(reader.readChromaAcBlockFlag(*pair.refinement, *pair.accumulated->current, q, coded));
    e.chromaAcFlags[q] |= MbRefinementState::Handled;
    if (!coded) {
      e.nextAcPosition[q] = 16;
      for (int32_t p = 1; p < 16; ++p)
        if (!e.significant(base + p)) e.markDecided(base + p);
      return;
    }
    e.chromaAcFlags[q] |= MbRefinementState::Coded;
  }
  uint32_t count = 0;
  passStatus(reader.readChromaSignificance(*pair.refinement, *pair.accumulated->current, ResidualKind::ChromaAc, q,
                                           next, pendingEnd, count));
  e.nextAcPosition[q] = static_cast<uint8_t>(takePositions(pair, base, 1, 1, 16, next, count, pendingEnd));
}

// A coefficient that was significant before and is not decided yet: one refinement symbol.
void RefinementDecoder::refine(MbPair& pair, int32_t index, int32_t kind, int32_t block, int32_t position) {
  MbRefinementState& e = *pair.state;
  // A coefficient found by a significance pass of this slice is already decided, so it gets no
  // refinement symbol on top.
  if (!e.significant(index) || e.decided(index)) return;
  MbSymbolReader& reader = *reader_;
  MbAccess& r = *pair.refinement;
  MacroblockData& a = *pair.accumulated->current;
  const uint32_t context = e.refinementContext[index];
  switch (kind) {
    case Luma4x4Refinement:
      passStatus(reader.readLumaRefinement(r, a, block, position, context));
      break;
    case Luma8x8Refinement:
      passStatus(reader.readLuma8x8Refinement(r, a, block, position, context));
      break;
    case ChromaDcRefinement:
      passStatus(reader.readChromaRefinement(r, a, ResidualKind::ChromaDc, block, position, context));
      break;
    default:
      passStatus(reader.readChromaRefinement(r, a, ResidualKind::ChromaAc, block, position, context));
      break;
  }
  // Runs after the read because it takes the symbol back out of the refinement store. If the read
  // stops the slice, the context and the decided mark both stay as they were.
  updateRefinementContext(pair, index);
  e.markDecided(index);
}

}  // namespace h264
