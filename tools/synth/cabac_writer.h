#pragma once
#include <cstdint>

#include "bitstream/bit_writer.h"

namespace synth {

// The arithmetic encoder of the standard's clause 9.3.4 with the context models of a slice:
// the standard's contexts 0 to 459 (ctxIdx numbering) and those of the scalable-extension flags.
class CabacWriter;

// The context models of a slice (pStateIdx and valMPS of each context), as CabacWriter starts them.
void initialiseCabacContexts(int sliceQp, int cabacInitIdc, uint8_t* state, uint8_t* mps);

class CabacWriter {
 public:
  // Contexts of the scalable-extension flags, after the standard's.
  static constexpr int BaseModeContext = 460;           // base_mode_flag, ctxIdxInc 0..2
  static constexpr int MotionPredictionContext = 463;   // motion_prediction_flag, + list
  static constexpr int ResidualPredictionContext = 465; // residual_prediction_flag, ctxIdxInc 0..1
  static constexpr int SmoothedReferenceContext = 467;  // smoothed reference flag
  // Progressive refinement: the refinement symbol models (two per refinement context), the
  // residual prediction flag of refined motion (contexts 2 and 3 of its set), and the models of
  // significance and last columns beyond the standard's chroma AC contexts.
  static constexpr int RefinementContext = 468;               // 22 models
  static constexpr int ResidualPredictionRefinementContext = 490;  // 2 models
  static constexpr int ChromaAcExtraSignificanceContext = 492;    // columns 14 and 15
  static constexpr int ChromaAcExtraLastContext = 494;            // column 14
  static constexpr int ContextCount = 495;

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

  // Bits of the slice data a decoder has read after the last bin: the 9 bits of its start and
  // one per renormalisation shift, counted from the start of the bit writer.
  uint64_t decoderPosition() const { return startBit_ + 9 + shifts_; }
  // Ends the arithmetic code without a terminating bin, so that a decoder that stops after the
  // last bin (and starts again at the next byte boundary) has read exactly its bits.
  void finishWithoutTerminate();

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
  uint64_t startBit_ = 0;
  uint64_t shifts_ = 0;
};

}  // namespace synth
