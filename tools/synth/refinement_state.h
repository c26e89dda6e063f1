#pragma once
// The refinement decoder's records of one macroblock, as the synthesizer's model of the decoder
// keeps them: the accumulated macroblock (A), the refinement macroblock of the current slice (R)
// and the state of its coefficients. Coefficients are indexed as refinement_symbols.h says.
#include <cstdint>

#include "inter_model.h"
#include "refinement_symbols.h"

namespace synth {

// Bits of a coefficient's state.
enum : uint8_t { kSignificant = 1, kDecided = 2, kNegative = 32, kNewlySignificant = 64 };

struct MbRefinementState {
  uint8_t coefficient[kMbEntries] = {};
  uint8_t context[kMbEntries] = {};  // the refinement context of each coefficient
  uint32_t mbFlags = 0;              // bit 0 residual, bit 2 transform size settled
  uint8_t luma8x8[4] = {};           // raster
  uint8_t block[16] = {};            // raster 4x4 blocks: bit 0 coded, bit 1 decided in the slice
  uint8_t chromaDc[2] = {};
  uint8_t chromaAc[8] = {};
  uint8_t next[16] = {};             // coding index; an 8x8 block handled whole: next[4b] its 8x8
                                     // position, next[4b + 1] = 64
  uint8_t nextDc[2] = {};
  uint8_t nextAc[8] = {};
  uint16_t decided = 0;
};

// The accumulated macroblock: its mode, coded block pattern and transform as they stand, and its
// dequantised coefficients.
struct AccumulatedMb {
  int mode = 0;                 // the macroblock mode numbering of mb_writer.h
  bool transform8x8 = false;
  bool transformAllowed = false;  // transform_8x8_mode_flag and the mode admits the 8x8 transform
  uint32_t cbpLuma = 0;         // four 8x8 bits
  uint32_t cbpChroma = 0;       // 0 to 2
  uint32_t codedBlockBits = 0;
  int qp = 26;
  int32_t value[kMbEntries] = {};
  // inter macroblocks
  MbMotion motion;
  bool intra() const { return mode >= 6; }
  bool intra16() const { return mode >= 7 && mode <= 30; }
  bool intraNxN() const { return mode == 6; }
};

// The refinement macroblock of the current slice.
struct RefinementMb {
  bool inSlice = false;       // its header has been read in the current slice
  int qp = 0;
  uint32_t cbpLuma = 0, cbpChroma = 0;
  uint32_t codedBlockBits = 0;  // luma 0-15 raster, Cb AC 16-19, Cr AC 20-23, Cb DC 24, Cr DC 25
  bool transform8x8 = false;  // transform_size_8x8_flag read as 1 in this slice
  bool baseModeFlag = false;
  int mode = 0;
  MbMotion motion;
  Mv mvd[16];                 // list 0 motion vector differences (motion refinement)
  bool motionReplaced = false;
  bool residualPrediction = false;
  int16_t level[kMbEntries] = {};
};

// What the neighbour-dependent codes of a macroblock header read: the refinement macroblocks of
// the current slice to its left and above (nullptr when not available) and its accumulated record.
struct MbNeighbourhood {
  int mb = 0;
  const AccumulatedMb* accumulated = nullptr;
  const RefinementMb* current = nullptr;
  const RefinementMb* left = nullptr;
  const RefinementMb* above = nullptr;
};

}  // namespace synth
