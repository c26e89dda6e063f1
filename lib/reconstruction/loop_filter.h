#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/status.h"
#include "reconstruction/edge_filters.h"
#include "reconstruction/edge_strengths.h"

namespace h264 {

class MbDataControl;
class SliceGroupMap;
struct MacroblockData;
struct MbAccess;
struct Picture;
struct ReferenceLists;
struct SliceData;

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
