/*
 * Encodes bins into CABAC bits, the mirror of the decoder's arithmetic engine. start aligns the
 * output, sets up the context models and resets the engine; decision, bypass and terminate then
 * narrow the interval held in low_ and range_, and renormalise and putBit turn its settled top
 * bits into output. Bits whose value still depends on a carry are counted in outstanding_ and
 * written once the carry is known. shifts_ runs along so that the decoder's read position can be
 * told.
 */
#include "cabac_writer.h"

#include <algorithm>

#include "macroblock/cabac_tables.h"

namespace synth {

namespace {

// A context from its (m, n) pair (clause 9.3.1.1).
void initialise(int m, int n, int sliceQp, uint8_t& state, uint8_t& mps) {
  // For (0, 64) pre is 64 at any QP: state 0 with MPS 1. For (0, 40) it is 40: state 63 - 40 = 23
  // with MPS 0.
  const int pre = std::clamp(((m * std::clamp(sliceQp, 0, 51)) >> 4) + n, 1, 126);
  state = static_cast<uint8_t>(pre <= 63 ? 63 - pre : pre - 64);
  mps = pre <= 63 ? 0 : 1;
}

}  // namespace

void initialiseCabacContexts(int sliceQp, int cabacInitIdc, uint8_t* state, uint8_t* mps) {
  for (int ctxIdx = 0; ctxIdx < h264::kCabacContextCount420; ++ctxIdx) {
    h264::CabacInitMn mn = cabacInitIdc < 0 ? h264::kCabacInitMnI[ctxIdx] : h264::kCabacInitMnPB[cabacInitIdc][ctxIdx];
    if (h264::isCabacInitNa(mn)) mn = {0, 64};
    initialise(mn.m, mn.n, sliceQp, state[ctxIdx], mps[ctxIdx]);
  }
  // The scalable-extension flags: base mode and motion prediction (0, 64), residual prediction
  // (0, 64) in I slices and (0, 100), (0, 80) otherwise, the smoothed reference flag (0, 40).
  using W = CabacWriter;
  for (int i = 0; i < 3; ++i) initialise(0, 64, sliceQp, state[W::BaseModeContext + i], mps[W::BaseModeContext + i]);
  for (int i = 0; i < 2; ++i)
    initialise(0, 64, sliceQp, state[W::MotionPredictionContext + i], mps[W::MotionPredictionContext + i]);
  static constexpr int residualN[2] = {100, 80};
  for (int i = 0; i < 2; ++i)
    initialise(0, cabacInitIdc < 0 ? 64 : residualN[i], sliceQp, state[W::ResidualPredictionContext + i],
               mps[W::ResidualPredictionContext + i]);
  initialise(0, 40, sliceQp, state[W::SmoothedReferenceContext], mps[W::SmoothedReferenceContext]);
  for (int i = W::RefinementContext; i < W::ContextCount; ++i) initialise(0, 64, sliceQp, state[i], mps[i]);
  for (int i = 0; i < 2; ++i)
    initialise(0, cabacInitIdc < 0 ? 64 : 50, sliceQp, state[W::ResidualPredictionRefinementContext + i],
               mps[W::ResidualPredictionRefinementContext + i]);
}

void CabacWriter::start(h264::BitWriteBuffer& bits, int sliceQp, int cabacInitIdc) {
  bits_ = &bits;
  while (!bits.isByteAligned()) bits.writeFlag(true);  // cabac_alignment_one_bit
  initialiseCabacContexts(sliceQp, cabacInitIdc, state_, mps_);
  restart();
}

// Leaves the context models as they are; the interval, the pending bits and the position count
// begin anew.
void CabacWriter::restart() {
  low_ = 0;
  range_ = 510;
  firstBit_ = true;
  outstanding_ = 0;
  startBit_ = bits_ != nullptr ? bits_->bitCount() : 0;
  shifts_ = 0;
}

void CabacWriter::finishWithoutTerminate() {
  // The offset the decoder holds after the last bin is any value of [low, low + range): low itself,
  // its carry into the outstanding bits and then its nine bits.
  putBit((low_ >> 9) & 1);
  bits_->writeCode(low_ & 0x1FF, 9);
}

// The first bit after a restart is dropped. Outstanding bits take the opposite value of the bit
// that settles them: a 1 with two outstanding gives 1 0 0.
void CabacWriter::putBit(uint32_t bit) {
  if (firstBit_) {
    firstBit_ = false;
  } else {
    bits_->writeFlag(bit != 0);
  }
  for (; outstanding_ > 0; --outstanding_) bits_->writeFlag(bit == 0);
}

void CabacWriter::renormalise() {
  while (range_ < 256) {
    if (low_ < 256) {
      putBit(0);
    } else if (low_ >= 512) {
      low_ -= 512;
      putBit(1);
    } else {
      low_ -= 256;
      ++outstanding_;
    }
    range_ <<= 1;
    low_ <<= 1;
    ++shifts_;
  }
}

void CabacWriter::decision(int ctxIdx, uint32_t bin) {
  uint8_t& state = state_[ctxIdx];
  uint8_t& mps = mps_[ctxIdx];
  const uint32_t lps = h264::kRangeTabLps[state][(range_ >> 6) & 3];
  range_ -= lps;
  if ((bin != 0) != (mps != 0)) {
    low_ += range_;
    range_ = lps;
    if (state == 0) mps = static_cast<uint8_t>(1 - mps);
    state = h264::kTransIdxLps[state];
  } else {
    state = h264::kTransIdxMps[state];
  }
  renormalise();
}

// Doubles low_ instead of halving range_, so the thresholds are twice those of renormalise and
// range_ stays as it is.
void CabacWriter::bypass(uint32_t bin) {
  ++shifts_;
  low_ <<= 1;
  if (bin != 0) low_ += range_;
  if (low_ >= 1024) {
    putBit(1);
    low_ -= 1024;
  } else if (low_ < 512) {
    putBit(0);
  } else {
    low_ -= 512;
    ++outstanding_;
  }
}

void CabacWriter::terminate(uint32_t bin) {
  range_ -= 2;
  if (bin == 0) {
    renormalise();
    return;
  }
  low_ += range_;
  range_ = 2;  // the flush
  // From 2 to 256 the range takes seven shifts.
  renormalise();
  putBit((low_ >> 9) & 1);
  bits_->writeCode(((low_ >> 7) & 3) | 1, 2);
}

// Value 5 with k = 0 goes 5, 4, 2 while k rises to 2: prefix 1 1 0, then the two bits 1 0.
void CabacWriter::expGolombBypass(uint32_t value, uint32_t k) {
  for (;;) {
    if (value >= (1u << k)) {
      bypass(1);
      value -= 1u << k;
      ++k;
      continue;
    }
    bypass(0);
    while (k-- > 0) bypass((value >> k) & 1);
    return;
  }
}

}  // namespace synth
