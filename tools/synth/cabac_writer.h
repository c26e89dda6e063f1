#pragma once
#include <cstdint>

#include "bitstream/bit_writer.h"

namespace synth {

// The arithmetic encoder of the standard's clause 9.3.4 with the context models of a slice:
// the standard's contexts 0 to 459 (ctxIdx numbering) and those of the scalable-extension flags.
class CabacWriter {
 public:
  // Contexts of the scalable-extension flags, after the standard's.
  static constexpr int BaseModeContext = 460;           // base_mode_flag, ctxIdxInc 0..2
  static constexpr int MotionPredictionContext = 463;   // motion_prediction_flag, + list
  static constexpr int ResidualPredictionContext = 465; // residual_prediction_flag, ctxIdxInc 0..1
  static constexpr int SmoothedReferenceContext = 467;  // smoothed reference flag
  static constexpr int ContextCount = 468;

  // Writes cabac_alignment_one_bit up to the byte boundary, initialises the contexts for the
  // slice's QP and cabac_init_idc (-1 in I slices) and the engine.
  void start(h264::BitWriteBuffer& bits, int sliceQp, int cabacInitIdc);
  void decision(int ctxIdx, uint32_t bin);
  void bypass(uint32_t bin);
  // end_of_slice_flag and the I_PCM bin of mb_type; a 1 flushes the engine (its last bit is the
  // rbsp_stop_one_bit of a slice end).
  void terminate(uint32_t bin);
  // After the samples of an I_PCM macroblock: the engine starts again.
  void restart();

  // The k-th order Exp-Golomb suffix of UEGk binarisations, in bypass bins (clause 9.3.2.3).
  void expGolombBypass(uint32_t value, uint32_t k);

 private:
  void renormalise();
  void putBit(uint32_t bit);

  h264::BitWriteBuffer* bits_ = nullptr;
  uint8_t state_[ContextCount] = {};  // pStateIdx
  uint8_t mps_[ContextCount] = {};    // valMPS
  uint32_t low_ = 0;
  uint32_t range_ = 510;
  bool firstBit_ = true;
  uint32_t outstanding_ = 0;
};

}  // namespace synth
