#pragma once
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

class SliceHeader;
struct MacroblockData;

// What the progressive refinement of a picture keeps per macroblock while the picture is open.
// Every per-coefficient array is indexed by scan position, not by raster position:
//   luma 4x4 block with coding index k (0..15):   16k + p, p the 4x4 scan position;
//   luma 8x8 block b (0..3) of an 8x8-transform macroblock: 64b + p, p the 8x8 scan position
//   (part s of such a block read as four interleaved 4x4 parts: position j is 64b + 4j + s);
//   chroma block c (0..3 Cb, 4..7 Cr): 256 + 16c + p; p = 0 is the block's chroma DC.
struct MbRefinementState {
  static constexpr int Coefficients = 384;
  static constexpr int ChromaOffset = 256;

  // coefficientState bits.
  static constexpr uint8_t Significant = 1;      // the accumulated coefficient is not zero
  static constexpr uint8_t Decided = 2;          // decided by the current slice
  static constexpr uint8_t Negative = 32;
  static constexpr uint8_t NewSignificant = 64;  // became significant in the current slice
  // mbFlags bits that outlive a slice.
  static constexpr uint32_t HasResidual = 1;        // the refinement QP is settled
  static constexpr uint32_t TransformSettled = 4;   // no transform_size_8x8_flag is read any more
  // Bits of luma8x8Flags, blockFlags, chromaDcFlags and chromaAcFlags.
  static constexpr uint8_t Coded = 1;
  static constexpr uint8_t Handled = 2;  // decided in the current slice

  uint8_t coefficientState[Coefficients];
  uint8_t refinementContext[Coefficients];
  uint32_t mbFlags;
  uint8_t luma8x8Flags[4];   // raster 8x8 order
  uint8_t blockFlags[16];    // raster 4x4 order
  uint8_t chromaDcFlags[2];  // per component
  uint8_t chromaAcFlags[8];  // per chroma block
  // Per coding index: the scan position at which the next significance run of the block starts,
  // 16 when complete. An 8x8 block read whole keeps its 8x8 position (64 = complete) in the
  // entry of its first 4x4 block and 64 in the entry of its second as the mark of that layout.
  uint8_t nextPosition[16];
  uint8_t nextDcPosition[2];  // 0..3, 4 = complete
  uint8_t nextAcPosition[8];  // 1..15, 16 = complete
  uint16_t decidedCount;

  void clear();
  bool significant(int index) const { return (coefficientState[index] & Significant) != 0; }
  bool decided(int index) const { return (coefficientState[index] & Decided) != 0; }
  // Significant before the current slice.
  bool oldSignificant(int index) const {
    return (coefficientState[index] & (Significant | NewSignificant)) == Significant;
  }
  // Marks a coefficient decided by the current slice; counts it once.
  void markDecided(int index) {
    if (coefficientState[index] & Decided) return;
    coefficientState[index] |= Decided;
    ++decidedCount;
  }
  // The coefficient became significant in the current slice.
  void markNewSignificant(int index) {
    coefficientState[index] |= Significant | NewSignificant;
    refinementContext[index] = 1;
  }
  bool handledAs8x8Block(int block8x8) const { return nextPosition[4 * block8x8 + 1] == 64; }
};

// The luma, chroma DC and chroma AC scan positions at which each cycle of a refinement slice ends.
struct RefinementCycles {
  static constexpr int MaxCycles = 16;
  int32_t count = 0;
  int32_t lumaEnd[MaxCycles] = {};
  int32_t dcEnd[MaxCycles] = {};  // -1..3
  int32_t acEnd[MaxCycles] = {};  // 0..15
};

// The last luma scan position of each cycle: running sums of the vector lengths minus one with
// the vector coding mode, else multiples of the grouping size minus one, up to and including
// the first that reaches 15. Failed for lengths or a grouping size that never reach it.
Status buildLumaCycleEnds(const SliceHeader& slice, RefinementCycles& cycles);
// The chroma ends of every cycle from its luma positions and the chroma start cycle T: a DC
// position at luma 0 and at every second luma position from T, an AC position at T and at every
// third luma position after it; the last cycle completes both.
void buildChromaCycleEnds(uint32_t chromaStartCycle, RefinementCycles& cycles);

// Raster 4x4 block number of each coding index, the order 0, 1, 4, 5, 2, 3, 6, 7, ...
extern const uint8_t kRefinementCodingOrder[16];

// Where each state entry of a macroblock lies in its CoefficientStore, and the block-relative
// scans that the refinement readers take, for one picture structure (frame or field scan).
struct RefinementScan {
  uint16_t lumaEntry4x4[256];  // state 16k + p -> 16 * raster(k) + scan4x4[p]
  uint16_t lumaEntry8x8[256];  // state 64b + p -> 64b + scan8x8[p]
  uint16_t chromaEntry[128];   // state 256 + 16c + p -> 256 + 16c + scan4x4[p]
  uint8_t scan4x4[16];         // raster offset inside a 4x4 block (also chroma AC)
  uint8_t scan8x8[64];         // raster offset inside an 8x8 block
  uint8_t partScan[4][16];     // part s, position j: raster offset of 8x8 position 4j + s
  uint8_t chromaDcScan[4];     // DC index -> offset from the component's first block (16 per block)

  // The store entry of a state index; luma follows the macroblock's transform size.
  int32_t entry(int32_t index, bool transform8x8) const {
    if (index >= 256) return chromaEntry[index - 256];
    return transform8x8 ? lumaEntry8x8[index] : lumaEntry4x4[index];
  }
};
const RefinementScan& refinementScan(bool field);

// Whether a macroblock may use the 8x8 transform, by its mode: IntraBase and 16x16, 16x8, 8x16
// partitions always; skipped macroblocks and direct 8x8 blocks with direct_8x8_inference_flag;
// 8x8 sub-macroblocks only without smaller partitions; other intra modes never. IntraNxN is
// decided by its own flag and counts as allowed.
bool refinementTransformAllowed(const MacroblockData& mb, bool direct8x8Inference);

// The settings of the open picture that the state rules need.
struct RefinementStateRules {
  bool transform8x8Mode = false;    // transform_8x8_mode_flag of the picture parameter set
  bool direct8x8Inference = false;  // direct_8x8_inference_flag
  bool cabac = false;               // entropy_coding_mode_flag
  bool field = false;               // field scan
};

// The state of a macroblock when its picture is opened, from its accumulated record and levels.
// An inter macroblock saves its motion. An I_PCM macroblock enters with zero coefficients: its
// samples are the prediction, not levels to refine, so its coefficient store, cbp and coded
// block bits are cleared first.
void setInitialRefinementState(MacroblockData& mb, MbRefinementState& state, const RefinementStateRules& rules);

// After a slice: the per-slice bits cleared, decidedCount 0, and the next positions of every
// block set again to its first coefficient that is not significant.
void resetRefinementState(const MacroblockData& mb, MbRefinementState& state, const RefinementStateRules& rules);

// The next positions of the luma blocks from the significance bits: the 8x8 layout of the
// reader when the macroblock uses the 8x8 transform (one 8x8 position with CABAC, four
// interleaved parts with CAVLC), else per 4x4 block; chroma DC and AC likewise.
void setNextPositions(MbRefinementState& state, bool transform8x8, bool cabac);

// The significance bits of one block in raster order inside the block (1 = significant):
// a luma 4x4 block (raster index, 16 entries, 4x4 layout), a luma 8x8 block (raster 0..3,
// 64 entries, 8x8 layout), a chroma block (0..7, 16 entries) or the four blocks of a chroma
// component (64 entries, block after block).
void lumaSignificance4x4(const MbRefinementState& state, int32_t block4x4, bool field, uint8_t* map);
void lumaSignificance8x8(const MbRefinementState& state, int32_t block8x8, bool field, uint8_t* map);
void chromaSignificance(const MbRefinementState& state, int32_t block, bool field, uint8_t* map);
void chromaComponentSignificance(const MbRefinementState& state, int32_t component, bool field, uint8_t* map);

}  // namespace h264
