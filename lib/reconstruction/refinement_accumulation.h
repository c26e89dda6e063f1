#pragma once
#include <cstdint>

#include "bitstream/message_sink.h"
#include "macroblock/macroblock_data.h"
#include "macroblock/sample_buffer.h"
#include "reconstruction/refinement_state.h"
#include "reconstruction/transform.h"

namespace h264 {

class SliceHeader;

// The scaling of one picture's levels: its scaling lists and chroma QP offsets.
struct RefinementQuantisation {
  LevelScaleTables scales;
  uint8_t lumaDcWeight = 16;                         // first weight of the intra luma 4x4 list
  uint8_t chromaDcWeight[2][2] = {{16, 16}, {16, 16}};  // [intra][component]: first weight of the chroma list
  int32_t cbQpIndexOffset = 0;
  int32_t crQpIndexOffset = 0;

  void set(const SliceHeader& header);
};

// The levels in a macroblock's CoefficientStore turned into dequantised coefficients in place
// (the levels stay in the level slots): luma with the 4x4 or 8x8 rule of its transform
// (Intra16x16: AC with the 4x4 rule, each DC multiplied by the scale of the DC position, kept
// in 16 bits), chroma AC with the 4x4 rule, and each chroma DC multiplied by its position scale
// when it is kept: always with `initial` (the picture's own levels when it is opened) or
// addAll, else where `state` has decided it in the current slice; the others become 0. An
// Intra16x16 DC product outside 16 bits prints "Short overflow in FGS Intra16x16 DC-coeffs.\n"
// and is clamped.
void dequantiseRefinementLevels(MacroblockData& mb, const RefinementQuantisation& q, const MbRefinementState* state,
                                bool initial, bool addAll, MessageSink& messages);

// One macroblock after a refinement slice: the refinement macroblock's levels dequantised with
// the accumulated macroblock's transform size and added to the accumulated coefficients where
// the slice decided them (every one with addAll), the significance and sign bits updated, the
// cbp rebuilt from the coefficients and the QP chosen (the refinement QP raised by the share of
// undecided coefficients where the macroblock has residual, else the slice QP). With its motion
// replaced (an inter macroblock whose refinement is not in base mode), the accumulated
// macroblock first takes the refinement macroblock's fields and motion.
void accumulateMacroblock(MacroblockData& accumulated, MacroblockData& refinement, MbRefinementState& state,
                          const RefinementQuantisation& q, bool addAll, int32_t sliceQp, bool field,
                          MessageSink& messages);

// The residual of a macroblock's accumulated coefficients added into a buffer, unclipped:
// Intra16x16 through the inverse luma DC transform of the already scaled DC values, the 8x8 or
// 4x4 inverse transforms, and per chroma component the inverse chroma DC transform with the
// first weight of its list. The coefficients are not changed.
void addAccumulatedResidual(const MacroblockData& mb, const RefinementQuantisation& q, MbSampleBuffer& buffer);

// The cbp of a macroblock rebuilt from its coefficients: a 4x4 bit per luma block with a
// coefficient (the four of an 8x8 block with the 8x8 transform), the luma cbp from them, chroma
// 2 with any AC coefficient, 1 with only DC, else 0.
uint32_t cbpFromCoefficients(const MacroblockData& mb);

}  // namespace h264
