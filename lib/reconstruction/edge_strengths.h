#pragma once
#include <cstdint>

namespace h264 {

struct MacroblockData;

// Boundary strengths of one macroblock's edges, [direction][edge][4x4 block along the edge]:
// direction 0 vertical edges (edge e at luma column 4e, blocks top to bottom), 1 horizontal
// edges (edge e at luma row 4e, blocks left to right). Edge 0 is the macroblock edge.
struct EdgeStrengths {
  static constexpr int Vertical = 0;
  static constexpr int Horizontal = 1;
  uint8_t bs[2][4][4] = {};

  // The four strengths of one edge packed in one word: zero when the edge is not filtered.
  uint32_t packed(int direction, int edge) const {
    const uint8_t* b = bs[direction][edge];
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
};

// What decides the strengths beyond the macroblock records: the structure of the picture.
struct StrengthRules {
  // Field pictures: an intra macroblock gives 3 (not 4) on horizontal macroblock edges, and
  // vertical motion differences count from 2 quarter field samples.
  bool fieldPicture = false;
  int32_t verticalMvLimit() const { return fieldPicture ? 2 : 4; }
};

// Boundary strengths of a progressive (non-MBAFF) macroblock. left and above are the
// macroblocks across the left and top macroblock edges, or null when that edge is not
// filtered (picture border, another slice with idc 2, not decoded).
void deriveEdgeStrengths(const MacroblockData& current, const MacroblockData* left, const MacroblockData* above,
                         const StrengthRules& rules, EdgeStrengths& strengths);

// The blocks of an enhancement macroblock and of its left and top neighbours whose samples in
// the layer's residual picture are not all zero: one bit per 4x4 luma block (raster), zero
// where the caller supplies no residual picture.
struct ResidualMasks {
  uint32_t current = 0;
  uint32_t left = 0;
  uint32_t above = 0;
};

// Boundary strengths of a progressive macroblock of an enhancement layer. A block counts as
// coded when its cbpBits bit or its residual mask bit is set, except in IntraBase macroblocks,
// where only cbpBits count. With svcRules (the layer predicts from an up-sampled base):
// - internal edges of an IntraBase macroblock and edges between two IntraBase macroblocks:
//   1 where either block is coded, else 0;
// - an edge between an IntraBase macroblock and another one: the intra strength when the other
//   one is intra, else 2 where either block is coded, else 1.
// Without svcRules, IntraBase is intra, but its internal edges and the edges between two
// IntraBase macroblocks get 1. Every other edge takes the rules of deriveEdgeStrengths; the
// 8x8 transform leaves no edges inside its blocks, IntraBase macroblocks included.
void deriveEnhancementEdgeStrengths(const MacroblockData& current, const MacroblockData* left,
                                    const MacroblockData* above, const ResidualMasks& residual, bool svcRules,
                                    const StrengthRules& rules, EdgeStrengths& strengths);

// Edges of an MBAFF frame between a frame and a field macroblock pair. Across the left edge the
// two sides meet line by line: strength 4 with an intra macroblock on either side, else 2 when
// the 4x4 block of either side has coefficients, else 1. Across a top edge (horizontal) the
// blocks along the edge of q (its first row) and of the macroblock p above (its last row) get
// 3 with an intra macroblock, else 2 with coefficients, else 1.
uint8_t mixedLeftEdgeStrength(const MacroblockData& q, int32_t qBlock, const MacroblockData& p, int32_t pBlock);
void mixedTopEdgeStrengths(const MacroblockData& q, const MacroblockData& p, uint8_t bs[4]);

// The same edges in an MBAFF frame of an enhancement layer: a block also counts as coded where
// its residual mask bit is set (not in IntraBase macroblocks), and the IntraBase rules of
// deriveEnhancementEdgeStrengths hold (two IntraBase macroblocks: 1 where coded, else 0, or
// always 1 without svcRules; an IntraBase against an inter macroblock with svcRules: 2 where
// coded, else 1).
uint8_t mixedLeftEnhancementStrength(const MacroblockData& q, uint32_t qResidual, int32_t qBlock,
                                     const MacroblockData& p, uint32_t pResidual, int32_t pBlock, bool svcRules);
void mixedTopEnhancementStrengths(const MacroblockData& q, uint32_t qResidual, const MacroblockData& p,
                                  uint32_t pResidual, bool svcRules, uint8_t bs[4]);

}  // namespace h264
