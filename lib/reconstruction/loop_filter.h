#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

class MbDataControl;
class SliceGroupMap;
struct MacroblockData;
struct MbAccess;
struct Picture;
struct ReferenceLists;
struct SliceData;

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

// Edges of an MBAFF frame between a frame and a field macroblock pair. Across the left edge the
// two sides meet line by line: strength 4 with an intra macroblock on either side, else 2 when
// the 4x4 block of either side has coefficients, else 1. Across a top edge (horizontal) the
// blocks along the edge of q (its first row) and of the macroblock p above (its last row) get
// 3 with an intra macroblock, else 2 with coefficients, else 1.
uint8_t mixedLeftEdgeStrength(const MacroblockData& q, int32_t qBlock, const MacroblockData& p, int32_t pBlock);
void mixedTopEdgeStrengths(const MacroblockData& q, const MacroblockData& p, uint8_t bs[4]);

// The sample filters of one edge of 8-bit samples. q0 points at the first q0 sample of the
// edge, across is the step from p0 to q0 (1 for vertical edges, the stride for horizontal
// ones), along the step to the next sample line. bs holds the strengths of the four 4x4
// blocks along the edge (luma: four lines each; chroma: two lines each); indexA and indexB
// are the clipped table indices of the edge.
void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB);
void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB);

// The plain C++ versions of the two edge filters, which the SSE2 ones match sample for sample.
namespace portable {
void filterLumaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                    int32_t indexB);
void filterChromaEdge(uint8_t* q0, ptrdiff_t across, ptrdiff_t along, const uint8_t bs[4], int32_t indexA,
                      int32_t indexB);
}  // namespace portable

// The deblocking filter over a decoded picture, in place.
class LoopFilter {
 public:
  // Filters the macroblocks of the picture in increasing address order. A macroblock of a slice
  // group that received no slice (groupReceived[group] false) is left alone; a null map means one
  // group, a null groupReceived that every group was received. Uses the whole-picture mode of
  // control; the control's current slice header gives the picture structure.
  Status filterPicture(MbDataControl& control, const Picture& target, const SliceGroupMap* map,
                       const bool groupReceived[8]);

  // Enhancement layers of scalable streams (IntraBase rules, residual masks): not built.
  Status filterEnhancementPicture(MbDataControl& control, const MbDataControl& baseControl, const Picture& target,
                                  const ReferenceLists* lists, bool svcRules);

  // The inter-layer pass filters the intra macroblocks of a base layer with the inter-layer
  // parameters; the reduced-complexity filter serves sequences that ask for it. Both belong to
  // scalable streams and are not built: filterPicture refuses while either is set.
  void setInterLayerPass(bool on) { interLayerPass_ = on; }
  bool interLayerPass() const { return interLayerPass_; }
  void setReducedComplexity(bool on) { reducedComplexity_ = on; }
  bool reducedComplexity() const { return reducedComplexity_; }

 private:
  // MBAFF frames (mixed frame/field edges): not built.
  Status filterMbaffPicture(MbDataControl& control, const Picture& target, const SliceGroupMap* map,
                            const bool groupReceived[8]);
  // Where one macroblock lies and what lies across its left and top edges.
  struct MbEdges {
    uint8_t* luma = nullptr;  // first sample of the macroblock in its view (frame or field rows)
    uint8_t* chroma[2] = {};
    ptrdiff_t lumaStride = 0;
    ptrdiff_t chromaStride = 0;
    // Across the macroblock edges, null when the edge is not filtered that way.
    const MacroblockData* left = nullptr;
    const MacroblockData* above = nullptr;
    bool mixedLeft = false;  // MBAFF: the left edge is filtered line by line against the left pair
    bool mixedTop = false;   // MBAFF: a field macroblock below a frame pair (above is its bottom macroblock)
    // MBAFF: a top frame macroblock below a field pair: the two field macroblocks, each filtered
    // against the rows of its parity (frame strides in lumaStride and chromaStride).
    const MacroblockData* aboveFields[2] = {};
  };
  void filterMacroblock(const MbAccess& access, const Picture& target, const StrengthRules& rules);
  void filterMbaffMacroblock(const MbAccess& access, const Picture& target);
  // The idc of the macroblock's slice (1: not filtered) and whether edges to other slices are off.
  static bool sliceFiltering(const MbAccess& access, bool& sliceEdgesOff, bool& chromaOff);
  void filterEdges(const MbAccess& access, const MbEdges& edges, const StrengthRules& rules, bool chromaOff);
  // plane 0 luma, 1 Cb, 2 Cr.
  void filterMixedLeftEdge(const MbAccess& access, const MbEdges& edges, int32_t plane);
  void filterTopEdgeByFields(const MbAccess& access, const MbEdges& edges, int32_t plane);

  // For the offsets of the slice filtered last: the table indices by the sum of the two qPs of
  // an edge, and chroma qPs by the macroblock's qP (every value a stored qP can take).
  struct QpTables {
    bool valid = false;
    int32_t offsetA = 0;
    int32_t offsetB = 0;
    int32_t chromaOffset[2] = {0, 0};
    uint8_t indexA[511];
    uint8_t indexB[511];
    uint8_t chromaQp[2][256];
  };
  // The tables for the offsets of slice, worked out again only when they differ.
  const QpTables& qpTables(int32_t offsetA, int32_t offsetB, int32_t cbOffset, int32_t crOffset);

  bool interLayerPass_ = false;
  bool reducedComplexity_ = false;
  EdgeStrengths strengths_;
  QpTables qpTables_;
};

}  // namespace h264
