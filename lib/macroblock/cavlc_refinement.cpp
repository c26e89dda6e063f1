// The progressive refinement operations of the CAVLC reader: variable-length codes with
// adaptive statistics (refinement_codes.h), per-fragment readers, and the header-level reads.
#include <new>

#include "macroblock/cavlc_reader.h"

namespace h264 {

namespace {

constexpr int kTopLeft4x4Of8x8[4] = {0, 2, 8, 10};
// The chroma cbp is a two-bit field within cbpBits.
constexpr uint32_t kChromaCbpMask = 3u << CbpBits::ChromaCbpShift;

// Replaces the field instead of merging into it, so going from 1 to 2 gives 2 and not 3.
void setChromaCbp(MacroblockData& mb, uint32_t value) {
  mb.cbpBits = (mb.cbpBits & ~kChromaCbpMask) | (value << CbpBits::ChromaCbpShift);
}
// Marks the 8x8 block in both forms kept in cbpBits: the bits of its four 4x4 blocks and its
// single luma cbp bit.
void addLuma8x8Cbp(MacroblockData& mb, int block8x8) {
  mb.cbpBits |= CbpBits::blocksOf8x8[block8x8] | (1u << (CbpBits::LumaCbpShift + block8x8));
}

}  // namespace

// Frees the fragment readers owned through fragments_. tables_ is a plain pointer that may refer
// to another reader's tables, so it is not released.
CavlcReader::~CavlcReader() = default;

// ---------------------------------------------------------------------------------------------
// Header-level reads

Status CavlcReader::readSe(int32_t& value, const char*) { return bits_ != nullptr ? readSe(value) : Failed; }
Status CavlcReader::readUe(uint32_t& value, const char*) { return bits_ != nullptr ? readUe(value) : Failed; }
// Accepts 1 to 32 bits; a width of 0 is an error, not an empty read.
Status CavlcReader::readCode(uint32_t& value, uint32_t n, const char*) {
  if (bits_ == nullptr || n == 0 || n > 32) return Failed;
  return readBits(value, n);
}
Status CavlcReader::readFlag(bool& flag, const char*) { return bits_ != nullptr ? readFlag(flag) : Failed; }
Status CavlcReader::readAlignmentBits() {
  if (bits_ == nullptr) return Failed;
  uint32_t k = bits_->bitsToByteBoundary();
  if (k == 0) return Ok;
  uint32_t value = 0;
  H264_RETURN_ON_ERROR(readBits(value, k));
  // The alignment must be a one followed by zeros. Three bits to the boundary must read 100, which
  // is 4 = 1 << 2.
  return value == 1u << (k - 1) ? Ok : Failed;
}
// Moves to the boundary whatever the skipped bits hold, unlike readAlignmentBits, which checks
// their pattern.
Status CavlcReader::skipToByteAlignment() {
  if (bits_ == nullptr) return Failed;
  uint32_t k = bits_->bitsToByteBoundary();
  return k == 0 ? Ok : skipBits(k);
}

// ---------------------------------------------------------------------------------------------
// Macroblock header of a refinement slice

Status CavlcReader::readChromaStartCycle(uint32_t& cycle) {
  // A code of one or two bits: 0 gives cycle 1, 10 gives 2 and 11 gives 3.
  uint32_t b0 = 0;
  H264_RETURN_ON_ERROR(bits_->readBit(b0));
  if (b0 == 0) {
    cycle = 1;
    return Ok;
  }
  uint32_t b1 = 0;
  H264_RETURN_ON_ERROR(bits_->readBit(b1));
  cycle = 2 + b1;
  return Ok;
}

Status CavlcReader::readRefinementQpDelta(MbAccess& refinement, uint8_t predictor) {
  int32_t delta = 0;
  H264_RETURN_ON_ERROR(readSe(delta));
  if (delta < -26 || delta > 25) return Failed;
  // Wraps into 0..51 as readQpDelta does, but starts from the caller's predictor instead of the
  // access's last QP: predictor 2 with delta -5 gives 49.
  refinement.current->qp = static_cast<uint8_t>((predictor + delta + 52) % 52);
  return Ok;
}

Status CavlcReader::readRefinementTransformSizeFlag(MbAccess& refinement, MacroblockData& accumulated) {
  bool flag = false;
  H264_RETURN_ON_ERROR(readFlag(flag));
  // Both macroblocks get the flag, because the later luma significance reads take it from the
  // accumulated one.
  refinement.current->transformSize8x8Flag = flag;
  accumulated.transformSize8x8Flag = flag;
  return Ok;
}

// Takes no bits and always reports the end.
Status CavlcReader::readRefinementEndFlag(bool& end) {
  end = true;
  return Ok;
}

// The flags of an 8x8 block are coded as one group. The call for its top-left block reads all four
// into flagGroups_, and calls for the other three only look them up, so the top-left block has to
// come first.
Status CavlcReader::readLumaBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int block, bool& coded) {
  if (block < 0 || block > 15) return Failed;
  int firstBlock = block & 10;  // the top-left 4x4 block of its 8x8 block
  if (block == firstBlock) {
    CavlcRefinementCodes codes(*bits_, *tables_);
    // Runs through keepCause, so that a failure inside the group leaves its reason in
    // failureCause_.
    H264_RETURN_ON_ERROR(keepCause(codes, codes.blockFlagGroup(flagGroups_, firstBlock)));
    // Coded bits of all four blocks are set at once, before the other three are asked for. They
    // are only added: a zero flag leaves bits set earlier in the accumulated macroblock.
    for (int offset : {0, 1, 4, 5}) {
      if (!flagGroups_.flagOf(firstBlock + offset)) continue;
      refinement.current->codedBlockBits |= 1u << (firstBlock + offset);
      accumulated.codedBlockBits |= 1u << (firstBlock + offset);
    }
  } else if (flagGroups_.firstBlock != firstBlock) {
    return Failed;  // the group's first block was not read
  }
  coded = flagGroups_.flagOf(block);
  return Ok;
}

Status CavlcReader::readChromaDcBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int component,
                                          bool& coded) {
  if (component < 0 || component > 1) return Failed;
  // coded is written even when it is false; the two bit masks change only for a coded block.
  H264_RETURN_ON_ERROR(readFlag(coded));
  if (coded) {
    uint32_t bit = 1u << (CodedBlockBits::ChromaDcShift + component);
    refinement.current->codedBlockBits |= bit;
    accumulated.codedBlockBits |= bit;
  }
  return Ok;
}

Status CavlcReader::readChromaAcBlockFlag(MbAccess& refinement, MacroblockData& accumulated, int block, bool& coded) {
  if (block < 0 || block > 7) return Failed;
  H264_RETURN_ON_ERROR(readFlag(coded));
  if (coded) {
    // The chroma AC bits run over both components, with blocks 0 to 3 for Cb and 4 to 7 for Cr.
    uint32_t bit = 1u << (CodedBlockBits::CbAcShift + block);
    refinement.current->codedBlockBits |= bit;
    accumulated.codedBlockBits |= bit;
  }
  return Ok;
}

// The chroma and luma cbp of a CAVLC refinement macroblock come from the runs the refinement
// decoder reads; these only pass them on to A.
Status CavlcReader::readChromaCbpBit0(MbAccess& refinement, MacroblockData& accumulated, bool& bit) {
  MacroblockData& r = *refinement.current;
  // Tells whether there is any chroma residual, without reading a bit. If the value is already 2,
  // the OR below makes it 3 for the moment, and readChromaCbpBit1 sets it back to 2, so that call
  // has to follow.
  bit = CbpBits::chromaCbp(r.cbpBits) >= 1;
  if (bit) {
    r.cbpBits |= 1u << CbpBits::ChromaCbpShift;
    accumulated.cbpBits |= 1u << CbpBits::ChromaCbpShift;
  }
  return Ok;
}

Status CavlcReader::readChromaCbpBit1(MbAccess& refinement, MacroblockData& accumulated, bool& bit) {
  MacroblockData& r = *refinement.current;
  // Tells whether chroma AC is present as well. The field is assigned, which replaces the 1 that
  // readChromaCbpBit0 left in the accumulated macroblock.
  bit = CbpBits::chromaCbp(r.cbpBits) >= 2;
  if (bit) {
    setChromaCbp(r, 2);
    setChromaCbp(accumulated, 2);
  }
  return Ok;
}

Status CavlcReader::readLuma8x8CbpBit(MbAccess& refinement, MacroblockData& accumulated, int block, int block8x8) {
  if (block8x8 < 0 || block8x8 > 3 || block != kTopLeft4x4Of8x8[block8x8]) return Failed;
  // A zero bit leaves the accumulated macroblock alone, so blocks coded in earlier layers stay
  // marked.
  if (((CbpBits::lumaCbp(refinement.current->cbpBits) >> block8x8) & 1) != 0) addLuma8x8Cbp(accumulated, block8x8);
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Slice-start tables and statistics

Status CavlcReader::startLumaPasses() {
  // Statistics and the cached flag group must not carry over from earlier passes; both are cleared
  // before the first code is read.
  statistics_.reset();
  flagGroups_.reset();
  CavlcRefinementCodes codes(*bits_, *tables_);
  // The table comes from the bitstream, so this call has to be made at the position where the
  // table is stored.
  return keepCause(codes, codes.endOfBlockTable(16, tables_->lumaEobTable));
}

Status CavlcReader::startChromaPasses() {
  CavlcRefinementCodes codes(*bits_, *tables_);
  // Chroma reads 15 entries into places 1 to 15. Entry 0 is not in the bitstream and is set below
  // once the rest has been read.
  H264_RETURN_ON_ERROR(keepCause(codes, codes.endOfBlockTable(15, tables_->chromaEobTable + 1)));
  tables_->chromaEobTable[0] = 15;
  return Ok;
}

Status CavlcReader::readSignificanceCodeTable(uint32_t size) {
  // The table has a fixed size, and any other size is refused before a bit is consumed.
  if (size != RefinementCodeTables::Entries) return Failed;
  CavlcRefinementCodes codes(*bits_, *tables_);
  return codes.significanceCodeTable(tables_->significanceCodeTable);
}

Status CavlcReader::finishMbAllFragments(uint32_t fragmentCount) {
  // This reader is fragment 0. Its statistics are updated here and those of the other readers in
  // the loop.
  if (fragmentCount > 0) statistics_.update();
  // Bounded by openFragments_ too, because readers beyond it may not exist or may belong to an
  // earlier slice.
  for (uint32_t j = 1; j < fragmentCount && j < openFragments_; ++j) fragments_->readers[j]->statistics_.update();
  return Ok;
}

Status CavlcReader::finishMb() {
  statistics_.update();
  return Ok;
}

// Checks the position without moving it: the luma part has to end exactly on a byte boundary.
Status CavlcReader::finishLumaPart() { return bits_->bitsToByteBoundary() == 0 ? Ok : Failed; }

Status CavlcReader::setFragmentStop(bool stop) {
  fragmentStop_ = stop;
  return Ok;
}

Status CavlcReader::resetRefinementStatistics() {
  statistics_.reset();
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Significance and refinement

Status CavlcReader::readSignificanceOf(MbAccess& refinement, MacroblockData& accumulated,
                                       const RefinementBlockLocation& block, bool chroma, int position,
                                       bool& pendingEnd, uint32_t& count) {
  // A location without entries means there is no block to read.
  if (block.entries == nullptr) return Failed;
  int16_t* r = refinement.current->coefficients->coefficient + block.offset;
  const int16_t* a = accumulated.coefficients->coefficient + block.offset;
  RefinementBlockValues values;
  // The codes work on gathered values in scan order, so the stored coefficients stay as they were
  // until scatter, or until given magnitudes are kept.
  if (!values.gather(r, a, block.entries, block.start, block.end)) return Failed;
  CavlcRefinementCodes codes(*bits_, *tables_);
  // Decoded into locals, so that a failure leaves the caller's pendingEnd and count unchanged.
  bool end = pendingEnd;
  uint32_t taken = 0;
  // Running out of bits inside a magnitude step keeps the magnitudes it gave until then (they
  // belong to coefficients decided before); nothing else of the run is kept.
  auto keepGivenMagnitudes = [&]() {
    for (int i = 0; i < codes.givenMagnitudeCount(); ++i) {
      const int p = codes.givenMagnitudePosition(i);
      // Positions are scan positions; entries turns each into an index relative to the block's
      // offset.
      r[block.entries[p]] = values.refinement[p];
    }
  };
  Status status = Ok;
  try {
    // The end of the data can arrive as an exception or as EndOfBits, depending on the bit
    // reader's mode. Both ways keep the given magnitudes, and the exception is passed on to the
    // caller.
    status = codes.significance(chroma, values, position, end, taken);
  } catch (const BitReadBuffer::ReadStop&) {
    keepGivenMagnitudes();
    throw;
  }
  if (status == EndOfBits) keepGivenMagnitudes();
  H264_RETURN_ON_ERROR(keepCause(codes, status));
  // Reached only after the whole run has been decoded.
  values.scatter(r, block.entries);
  pendingEnd = end;
  count = taken;
  return Ok;
}

Status CavlcReader::refineCoefficient(int16_t& refinement, int16_t accumulated) {
  if (accumulated == 0) return Failed;  // only significant coefficients are refined
  CavlcRefinementCodes codes(*bits_, *tables_);
  uint32_t symbol = 0;
  // The symbol is decoded with this reader's own statistics, which finishMb updates after the
  // macroblock.
  H264_RETURN_ON_ERROR(codes.refinementSymbol(statistics_, symbol));
  int16_t sign = accumulated > 0 ? 1 : -1;
  // Symbol 0 means no change, 1 a step away from zero and any other a step towards it. For an
  // accumulated -5, symbol 1 gives -1 and symbol 2 gives 1.
  refinement = static_cast<int16_t>(symbol == 0 ? 0 : symbol == 1 ? sign : -sign);
  return Ok;
}

Status CavlcReader::readRefinementOf(MbAccess& refinement, MacroblockData& accumulated,
                                     const RefinementBlockLocation& block, int position) {
  // The position range is half open: start is included and end is not.
  if (block.entries == nullptr || position < block.start || position >= block.end) return Failed;
  // Both macroblocks use the same coefficient layout, so one index serves the correction and the
  // value it refines.
  int entry = block.offset + block.entries[position];
  return refineCoefficient(refinement.current->coefficients->coefficient[entry],
                           accumulated.coefficients->coefficient[entry]);
}

Status CavlcReader::readLuma8x8Significance(MbAccess&, MacroblockData&, int, int, bool&) {
  return Failed;  // CAVLC reads an 8x8 block as four interleaved 4x4 parts
}

Status CavlcReader::readLuma8x8Refinement(MbAccess& refinement, MacroblockData& accumulated, int block8x8, int position,
                                          uint32_t) {
  // The scan follows the field mode of the accumulated macroblock. The context argument is
  // ignored, since these codes do not use it.
  return readRefinementOf(refinement, accumulated, luma8x8RefinementBlock(refinementScans(accumulated), block8x8),
                          position);
}

Status CavlcReader::readLumaSignificance(MbAccess& refinement, MacroblockData& accumulated, int block, int position,
                                         bool& pendingEnd, uint32_t& count) {
  // The transform size changes which entries the block's positions map to, so the accumulated flag
  // must be settled before this call.
  RefinementBlockLocation location =
      lumaRefinementBlock(refinementScans(accumulated), block, accumulated.transformSize8x8Flag);
  return readSignificanceOf(refinement, accumulated, location, false, position, pendingEnd, count);
}

Status CavlcReader::readLumaRefinement(MbAccess& refinement, MacroblockData& accumulated, int block, int position,
                                       uint32_t) {
  // Passes false whatever the transform size is, so this uses the 4x4 layout;
  // readLuma8x8Refinement handles the 8x8 one.
  return readRefinementOf(refinement, accumulated, lumaRefinementBlock(refinementScans(accumulated), block, false),
                          position);
}

Status CavlcReader::readChromaSignificance(MbAccess& refinement, MacroblockData& accumulated, int kind, int block,
                                           int position, bool& pendingEnd, uint32_t& count) {
  // The true argument selects the chroma codes, and kind tells DC and AC blocks apart when the
  // location is found.
  return readSignificanceOf(refinement, accumulated, chromaRefinementBlock(refinementScans(accumulated), kind, block),
                            true, position, pendingEnd, count);
}

Status CavlcReader::readChromaRefinement(MbAccess& refinement, MacroblockData& accumulated, int kind, int block,
                                         int position, uint32_t) {
  return readRefinementOf(refinement, accumulated, chromaRefinementBlock(refinementScans(accumulated), kind, block),
                          position);
}

Status CavlcReader::readRefinementSymbol(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan,
                                         int position, uint32_t) {
  // The caller passes plain arrays here, so the pointers and the position are checked before scan
  // is indexed.
  if (refinement == nullptr || accumulated == nullptr || scan == nullptr || position < 0 ||
      position >= RefinementBlockValues::MaxPositions)
    return Failed;
  return refineCoefficient(refinement[scan[position]], accumulated[scan[position]]);
}

Status CavlcReader::readSignificanceRun(int16_t* refinement, const int16_t* accumulated, const uint8_t* scan,
                                        int position, int lastZero, int start, int kind, bool first, uint32_t& run,
                                        int32_t& level, bool& end) {
  // Only these three kinds have run codes; of them, Luma4x4 uses the luma tables and the others
  // the chroma ones.
  if (kind != ResidualKind::Luma4x4 && kind != ResidualKind::ChromaDc && kind != ResidualKind::ChromaAc) return Failed;
  if (lastZero >= RefinementCodeTables::Entries) return Failed;
  RefinementBlockValues values;
  // lastZero is included in the range, while gather takes an exclusive end, hence the + 1. With
  // lastZero at 15 the end is 16.
  if (!values.gather(refinement, accumulated, scan, start, lastZero + 1)) return Failed;
  CavlcRefinementCodes codes(*bits_, *tables_);
  uint32_t newRun = 0;
  int32_t newLevel = 0;
  bool newEnd = false;
  H264_RETURN_ON_ERROR(keepCause(
      codes, codes.significanceRun(kind != ResidualKind::Luma4x4, values, position, first, newRun, newLevel, newEnd)));
  // Coefficients and results are handed over together, so a failed run changes neither.
  values.scatter(refinement, scan);
  run = newRun;
  level = newLevel;
  end = newEnd;
  return Ok;
}

// ---------------------------------------------------------------------------------------------
// Fragment readers

Status CavlcReader::openFragments(const SliceHeader& header, uint32_t& fragmentCount, bool all) {
  // Needs a started slice, and an open set has to be closed before the next one is opened.
  if (sliceBits_ == nullptr || openFragments_ != 0) return Failed;
  const uint32_t available = sliceBits_->fragmentCount();
  // Without all, only the first fragment is opened, and it is read by this object itself.
  const uint32_t count = all ? available : 1;
  if (count == 0) return Failed;
  // With a single fragment this reader simply goes on with the slice's bits.
  if (available > 1) {
    // The fragment readers are kept when the fragments are closed, so later slices reuse them
    // instead of allocating again.
    if (fragments_ == nullptr) {
      fragments_.reset(new (std::nothrow) FragmentReaders<CavlcReader>());
      if (fragments_ == nullptr) return Failed;
    }
    FragmentReaders<CavlcReader>& f = *fragments_;
    // bitsLeft() is taken while bits_ still points to the slice, before the switch to fragment 0
    // below.
    H264_RETURN_ON_ERROR(openFragmentBitReaders(*sliceBits_, bits_->bitsLeft(), count, f.bits));
    for (uint32_t j = 1; j < count; ++j) {
      if (f.readers[j] == nullptr) {
        f.readers[j].reset(new (std::nothrow) CavlcReader());
        if (f.readers[j] == nullptr) return Failed;
      }
      // Each fragment starts like a slice of its own, with its own bit position and statistics.
      H264_RETURN_ON_ERROR(f.readers[j]->startSlice(header, f.bits[j]));
      // The code tables are shared, so tables read through this reader serve all fragments.
      // startSlice does not touch tables_, which is why it is set here.
      f.readers[j]->shareRefinementTables(tables_);
    }
    // Switched only when every fragment is ready. After a failure this reader still reads the
    // slice's bits and openFragments_ is 0, so opening can be tried again.
    bits_ = &f.bits[0];
  }
  openFragments_ = count;
  fragmentCount = count;
  return Ok;
}

Status CavlcReader::closeFragments() {
  openFragments_ = 0;
  // Before the first startSlice there is nothing to return to, and the call has no effect.
  if (sliceBits_ != nullptr) bits_ = sliceBits_;
  return Ok;
}

MbSymbolReader* CavlcReader::selectFragment(uint32_t fragment) {
  // Readers left over from a slice with more fragments are hidden by this bound. The returned
  // pointer stays owned by this object.
  if (fragment >= openFragments_) return nullptr;
  if (fragment == 0) return this;
  return fragments_->readers[fragment].get();
}

}  // namespace h264
