// Fragment mode of progressive refinement slices (cycle-aligned fragments): the macroblocks are
// read one after the other, and cycle c of every block comes from fragment c, each fragment
// with a reader of its own. A fragment that runs out of bits is dropped with every later one;
// the slice goes on with those before it.
#include <algorithm>

#include "macroblock/mb_symbol_reader.h"
#include "macroblock/mb_data_control.h"
#include "reconstruction/motion_compensation.h"
#include "reconstruction/refinement_decoder.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

enum BlockKind { Luma4x4Block, LumaPartBlock, Luma8x8Block, ChromaDcBlock, ChromaAcBlock };

}  // namespace

struct RefinementDecoder::BlockJob {
  int32_t kind = Luma4x4Block;
  int32_t block8x8 = 0;
  int32_t part = 0;      // coding index inside the 8x8 block
  int32_t raster = 0;    // raster 4x4 block (luma)
  int32_t chroma = 0;    // chroma block 0..7, or component for the DC
  int32_t stateBase = 0;
  int32_t stateStep = 1;
  int32_t storeBase = 0;  // first entry of the block in the coefficient stores
  int32_t positions = 16;
  int32_t start = 0;
  const uint8_t* scan = nullptr;
  int32_t readerKind = ResidualKind::Luma4x4;

  // The last position of cycle c of the block.
  int32_t cycleEnd(const RefinementCycles& cycles, int32_t c) const {
    switch (kind) {
      case Luma8x8Block:
        return 4 * cycles.lumaEnd[c] + 3;
      case ChromaDcBlock:
        return cycles.dcEnd[c];
      case ChromaAcBlock:
        return cycles.acEnd[c];
      default:
        return cycles.lumaEnd[c];
    }
  }
};

// One block across the fragments: runs of zeros with the significant coefficient that ends
// them where the accumulated coefficient is zero, refinement symbols where it is not. A chroma
// block reads its coded flag at its first zero coefficient; one that the coded block pattern
// declared uncoded (its flag handled already) starts at the end of the block.
Status RefinementDecoder::decodeBlock(MbPair& pair, const BlockJob& job, uint32_t& fragments, uint32_t& mbCount) {
  MacroblockData& a = *pair.accumulated->current;
  MacroblockData& r = *pair.refinement->current;
  MbRefinementState& e = *pair.state;
  int16_t* rBlock = r.coefficients->coefficient + job.storeBase;
  const int16_t* aBlock = a.coefficients->coefficient + job.storeBase;
  const bool chroma = job.kind == ChromaDcBlock || job.kind == ChromaAcBlock;

  bool endOfBlock = false;
  bool flagRead = false;
  bool flag = false;
  if (chroma) {
    const uint8_t flags = job.kind == ChromaDcBlock ? e.chromaDcFlags[job.chroma] : e.chromaAcFlags[job.chroma];
    flagRead = (flags & MbRefinementState::Handled) != 0;
    endOfBlock = flagRead;
  } else if (job.kind == Luma8x8Block) {
    const bool coded = (CbpBits::lumaCbp(r.cbpBits) >> job.block8x8) & 1;
    if (coded) a.codedBlockBits |= CbpBits::blocksOf8x8[job.block8x8];
    endOfBlock = !coded;
  } else {
    endOfBlock = !((r.codedBlockBits >> job.raster) & 1);
  }
  int32_t lastZero = -1;
  for (int32_t i = job.start; i < job.positions; ++i)
    if (aBlock[job.scan[i]] == 0) lastZero = i;

  auto readerOf = [this, &fragments](uint32_t j) { return j < fragments ? reader_->selectFragment(j) : nullptr; };
  uint32_t fragment = 0;
  MbSymbolReader* reader = readerOf(0);
  uint32_t run = 0;
  int32_t level = 0;
  bool first = true;
  uint32_t count = 0;
  bool outOfBits = false;
  auto stops = [&](Status status) {
    if (status == Ok) return false;
    if (status == EndOfBits) outOfBits = true;
    return true;
  };
  for (int32_t i = job.start; i < job.positions; ++i) {
    if (job.cycleEnd(cycles_, static_cast<int32_t>(fragment)) < i) {
      while (static_cast<int32_t>(fragment) + 1 < cycles_.count &&
             job.cycleEnd(cycles_, static_cast<int32_t>(fragment)) < i)
        ++fragment;
      reader = readerOf(fragment);
    }
    if (reader == nullptr && run == 0) break;
    const int32_t index = job.stateBase + job.stateStep * i;
    if (aBlock[job.scan[i]] == 0) {
      if (chroma && !flagRead && reader != nullptr) {
        const Status status = job.kind == ChromaDcBlock ? reader->readChromaDcBlockFlag(*pair.refinement, a, job.chroma, flag)
                                                        : reader->readChromaAcBlockFlag(*pair.refinement, a, job.chroma, flag);
        if (stops(readerFailure(status))) break;
        flagRead = true;
        endOfBlock = !flag;
      }
      if (run > 0) {
        --run;
      } else if (!endOfBlock && reader != nullptr) {
        const Status status = reader->readSignificanceRun(rBlock, aBlock, job.scan, i, lastZero, job.start,
                                                          job.readerKind, first, run, level, endOfBlock);
        if (stops(readerFailure(status))) break;
        if (level != 0) count += run + 1;
        first = false;
      }
      if (run == 0 && !endOfBlock) {
        rBlock[job.scan[i]] = static_cast<int16_t>(level);
        if (level != 0) e.refinementContext[index] = 1;
      }
    } else if (reader != nullptr) {
      const Status status = reader->readRefinementSymbol(rBlock, aBlock, job.scan, i, e.refinementContext[index]);
      if (stops(readerFailure(status))) break;
      updateRefinementContext(pair, index);
      ++count;
    }
  }
  if (notBuiltCause()) return Failed;
  if (outOfBits)
    fragments = fragment;
  else if (endOfBlock)
    count = static_cast<uint32_t>(job.positions - job.start);
  mbCount += count;
  if (chroma && flag) {
    const uint32_t bit = job.kind == ChromaDcBlock ? 1u << (CodedBlockBits::ChromaDcShift + job.chroma)
                                                   : 1u << (CodedBlockBits::CbAcShift + job.chroma);
    a.codedBlockBits |= bit;
    r.codedBlockBits |= bit;
  }
  return Ok;
}

Status RefinementDecoder::decodeFragmentMb(MbPair& pair, uint32_t& fragments) {
  MacroblockData& a = *pair.accumulated->current;
  const bool field = rules_.field || (pair.accumulated->mbaff && a.fieldFlag);
  const RefinementScan& scan = refinementScan(field);
  MbSymbolReader* first = reader_->selectFragment(0);
  if (first == nullptr) {
    fragments = 0;
  } else if (readMbHeader(pair, *first) != Ok) {
    if (notBuiltCause()) return Failed;
    failureCause_ = nullptr;
    fragments = 0;
  }
  uint32_t count = 0;
  for (int32_t b = 0; b < 4 && fragments > 0; ++b) {
    BlockJob job;
    job.block8x8 = b;
    if (rules_.cabac && a.transformSize8x8Flag) {
      job.kind = Luma8x8Block;
      job.stateBase = 64 * b;
      job.storeBase = 64 * b;
      job.positions = 64;
      job.scan = scan.scan8x8;
      job.readerKind = ResidualKind::Luma8x8;
      H264_RETURN_ON_ERROR(decodeBlock(pair, job, fragments, count));
      continue;
    }
    for (int32_t s = 0; s < 4 && fragments > 0; ++s) {
      job.part = s;
      job.raster = kRefinementCodingOrder[4 * b + s];
      if (a.transformSize8x8Flag) {
        job.kind = LumaPartBlock;
        job.stateBase = 64 * b + s;
        job.stateStep = 4;
        job.storeBase = 64 * b;
        job.scan = scan.partScan[s];
      } else {
        job.kind = Luma4x4Block;
        job.stateBase = 16 * (4 * b + s);
        job.storeBase = 16 * job.raster;
        job.scan = scan.scan4x4;
      }
      H264_RETURN_ON_ERROR(decodeBlock(pair, job, fragments, count));
    }
  }
  // Chroma follows only when every luma block was read to its end.
  if (fragments > 0) {
    for (int32_t m = 0; m < 2 && fragments > 0; ++m) {
      BlockJob job;
      job.kind = ChromaDcBlock;
      job.chroma = m;
      job.stateBase = MbRefinementState::ChromaOffset + 64 * m;
      job.stateStep = 16;
      job.storeBase = CoefficientStore::CbOffset + 64 * m;
      job.positions = 4;
      job.scan = scan.chromaDcScan;
      job.readerKind = ResidualKind::ChromaDc;
      H264_RETURN_ON_ERROR(decodeBlock(pair, job, fragments, count));
    }
    for (int32_t q = 0; q < 8 && fragments > 0; ++q) {
      BlockJob job;
      job.kind = ChromaAcBlock;
      job.chroma = q;
      job.stateBase = MbRefinementState::ChromaOffset + 16 * q;
      job.storeBase = CoefficientStore::CbOffset + 16 * q;
      job.start = 1;
      job.scan = scan.scan4x4;
      job.readerKind = ResidualKind::ChromaAc;
      H264_RETURN_ON_ERROR(decodeBlock(pair, job, fragments, count));
    }
  }
  H264_RETURN_ON_ERROR(readerFailure(reader_->finishMbAllFragments(fragments)));
  pair.state->decidedCount = static_cast<uint16_t>(std::min<uint32_t>(count, 0xFFFF));
  if (count > 384) return fail(Failed, kTooManyDecided);
  return Ok;
}

namespace {

// A failure of the slice start that is not the end of its bits.
struct StartFailure {
  Status status;
};

// Running out of bits while the slice starts cuts it short like any later read.
void startStatus(Status status) {
  if (status == EndOfBits) throw BitReadBuffer::ReadStop();
  if (status != Ok) throw StartFailure{status};
}

}  // namespace

Status RefinementDecoder::decodeFragments(const SliceHeader& slice, BitReadBuffer& bits) {
  H264_RETURN_ON_ERROR(startSliceRecords());
  MbSymbolReader& reader = *reader_;
  const Status started = readerFailure(reader.startSlice(*working_, bits));
  if (started != Ok && started != EndOfBits) return started;
  uint32_t fragments = 0;
  bool opened = false;
  Status result = Ok;
  try {
    startStatus(started);
    startStatus(buildLumaCycleEnds(slice, cycles_) == Ok ? Ok : Failed);
    startStatus(readerFailure(reader.startLumaPasses()));
    startStatus(readerFailure(reader.startChromaPasses()));
    startStatus(readerFailure(reader.readSignificanceCodeTable(16)));
    if (!rules_.cabac) {
      startStatus(cavlcHeader_->readFlag(lumaValue_, "Luma_CBP_first_flag"));
      bool chroma = false;
      startStatus(cavlcHeader_->readFlag(chroma, "Chroma_CBP_first"));
      chromaValue_ = chroma ? 1 : 0;
    }
    startStatus(readerFailure(reader.openFragments(*working_, fragments, true)));
    opened = true;
    startStatus(readerFailure(reader.setFragmentStop(false)));
    startStatus(readChromaStartCycle(slice));
    for (uint32_t address : sliceMbs_) {
      if (fragments == 0) break;
      MbPair pair;
      result = pairAt(address, pair);
      if (result == Ok) result = decodeFragmentMb(pair, fragments);
      if (result != Ok) break;
    }
    if (result == Ok) {
      startStatus(readerFailure(reader.finishCycle()));
      bool end = false;
      const Status status = readerFailure(reader.readRefinementEndFlag(end));  // its value is not used
      if (status != EndOfBits) startStatus(status);
    }
  } catch (const BitReadBuffer::ReadStop&) {
    cutShort_ = true;
    result = readerFailure(reader.setFragmentStop(true));
  } catch (const StartFailure& failure) {
    result = failure.status;
  }
  // A failing slice accumulates nothing, but its fragment readers are released.
  if (result != Ok) {
    if (opened) static_cast<void>(reader.closeFragments());  // the slice fails with its own status
    return result;
  }
  H264_RETURN_ON_ERROR(readerFailure(reader.finishSlice()));
  if (opened) H264_RETURN_ON_ERROR(readerFailure(reader.closeFragments()));
  // The picture's level becomes the slice's (as in cycle mode): a level of several slices must
  // not count once per slice.
  if (!cutShort_) working_->quality_level = slice.quality_level;
  addAll_ = true;
  accumulateSlice(slice.sliceQp());
  return Ok;
}

}  // namespace h264
