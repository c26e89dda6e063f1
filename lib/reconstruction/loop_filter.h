#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitstream/status.h"
#include "macroblock/sample_planes.h"
#include "reconstruction/edge_filters.h"
#include "reconstruction/edge_strengths.h"

namespace h264 {

class MbDataControl;
class SliceGroupMap;
struct MacroblockData;
struct MbAccess;
struct Picture;
struct SliceData;

// What the deblocking of an enhancement layer's picture reads besides its own macroblocks.
struct EnhancementFilterInputs {
  // The macroblocks whose modes and motion decide the intra and motion tests of the strengths
  // (which macroblocks are intra, IntraBase or inter, and their references and vectors), at the
  // addresses of the picture's own; a control of the same size. Null: the picture's own
  // macroblocks decide. Coefficients (cbpBits, the 8x8 transform), qp and slices always come
  // from the picture's own macroblocks.
  const MbDataControl* baseControl = nullptr;
  // The layer's residual picture (the inter-layer residual of the picture): a 4x4 luma block
  // whose 16 samples there are not all zero counts as coded outside IntraBase macroblocks, as
  // if its cbpBits bit were set. Empty: only cbpBits count.
  ResidualPlanes residual;
  // The IntraBase strength rules, for a layer predicted from an up-sampled base layer.
  bool svcRules = false;
};

// The deblocking filter over a decoded picture, in place.
class LoopFilter {
 public:
  // Filters the macroblocks of the picture in increasing address order. A macroblock of a slice
  // group that received no slice (groupReceived[group] false) is left alone; a null map means one
  // group, a null groupReceived that every group was received. Uses the whole-picture mode of
  // control; the control's current slice header gives the picture structure. target is a frame
  // view of the picture's planes (a decoded picture, or a copy of its texture).
  Status filterPicture(MbDataControl& control, const TexturePlanes& target, const SliceGroupMap* map,
                       const bool groupReceived[8]);
  Status filterPicture(MbDataControl& control, const Picture& target, const SliceGroupMap* map,
                       const bool groupReceived[8]);
  // The macroblocks first .. end - 1 of a frame picture outside MBAFF, in increasing address
  // order, when every macroblock they are filtered against and every one that reads their samples
  // is reconstructed: the deblocking of the rows a decoder has left behind, while the control is
  // still set up for the slice being parsed. Filtering a picture in such runs gives the samples
  // of filterPicture. Undecoded macroblocks and those of groups not received are left alone.
  Status filterMacroblocks(const MbDataControl& control, const TexturePlanes& target, uint32_t first, uint32_t end,
                           const SliceGroupMap* map, const bool groupReceived[8]);

  // The same for the picture of an enhancement layer of a scalable stream: the strengths take
  // the IntraBase rules when inputs.svcRules is set and the residual mask of inputs.residual
  // (deriveEnhancementEdgeStrengths); inputs.baseControl decides the intra and motion tests.
  // References are compared as the pictures that reconstruction recorded in each macroblock's
  // motion (refPic, resolved through the lists of its own slice), so no reference lists are
  // taken. target is the view of the picture's structure: a frame view for frames and MBAFF
  // frames, the field's view for a field picture (the residual stays a frame view). Every
  // refusal comes before any sample changes.
  Status filterEnhancementPicture(MbDataControl& control, const TexturePlanes& target, const SliceGroupMap* map,
                                  const bool groupReceived[8], const EnhancementFilterInputs& inputs);

  // The inter-layer pass filters only the intra macroblocks of a picture (IntraBase counts as
  // intra), with the inter-layer deblocking parameters of their slices, and leaves every edge
  // between an intra and an inter macroblock alone: it prepares the intra texture of a base
  // layer that a layer above up-samples. It holds for both picture walks until switched off.
  void setInterLayerPass(bool on) { interLayerPass_ = on; }
  bool interLayerPass() const { return interLayerPass_; }
  // The reduced-complexity filter of sequences with rdco_deblocking (taken from the picture's
  // sequence parameter set at the start of each walk) is the standard filter on the edges of the
  // 8x8 grid only: luma edges 1 and 3 of every macroblock are left alone, as under the 8x8
  // transform; the chroma edges are those of the standard filter.
  bool reducedComplexity() const { return reducedComplexity_; }
  // Why the last picture walk failed when a cause is known (null otherwise).
  const char* failureCause() const { return failureCause_; }

 private:
  // The deblocking parameters of a slice that a pass uses: the first triple, or the inter-layer
  // one in the inter-layer pass.
  struct FilterParameters {
    uint32_t idc = 0;
    int32_t offsetA = 0;
    int32_t offsetB = 0;
  };
  template <bool InterLayer>
  static FilterParameters parametersOf(const SliceData& slice);

  // What the walk over an enhancement picture needs per macroblock.
  struct EnhancementWalk {
    const MacroblockData* records = nullptr;      // the control's record 0
    const MacroblockData* baseRecords = nullptr;  // the base control's record 0, or null
    const uint16_t* residualMasks = nullptr;      // per record, or null
    bool svcRules = false;
  };

  // Frame and field pictures (Enhancement: of an enhancement layer, with walk), and MBAFF frames.
  template <bool InterLayer, bool Enhancement>
  Status filterPlainPicture(MbDataControl& control, const TexturePlanes& target, const SliceGroupMap* map,
                            const bool groupReceived[8], const EnhancementWalk* walk);
  template <bool InterLayer, bool Enhancement>
  Status filterMbaffPicture(MbDataControl& control, const TexturePlanes& target, const SliceGroupMap* map,
                            const bool groupReceived[8], const EnhancementWalk* walk);
  // The residual mask of every macroblock of the picture from a residual picture (a frame view):
  // each macroblock's blocks on its rows (those of its field in a field picture and for a field
  // macroblock of an MBAFF frame).
  Status buildResidualMasks(const MbDataControl& control, const ResidualPlanes& residual, bool fieldPicture);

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
  // Whether a macroblock counts as intra: in an enhancement picture with a base control, by the
  // base control's record.
  template <bool Enhancement>
  static bool isIntraMb(const MacroblockData& mb, const EnhancementWalk* walk);
  template <bool InterLayer, bool Enhancement>
  void filterMacroblock(const MbAccess& access, const TexturePlanes& target, const StrengthRules& rules,
                        const EnhancementWalk* walk);
  template <bool InterLayer, bool Enhancement>
  void filterMbaffMacroblock(const MbAccess& access, const TexturePlanes& target, const EnhancementWalk* walk);
  // Whether the macroblock's slice filters at all in the pass (idc 1 does not), whether edges to
  // other slices are off (idc 2 and 4), and whether its chroma is left alone (idc 3 and 4 above
  // the base layer).
  template <bool InterLayer>
  static bool sliceFiltering(const MbAccess& access, bool& sliceEdgesOff, bool& chromaOff);
  template <bool InterLayer, bool Enhancement>
  void filterEdges(const MbAccess& access, const MbEdges& edges, const StrengthRules& rules, bool chromaOff,
                   const EnhancementWalk* walk);
  static void deriveEnhancementStrengths(const MbAccess& access, const MbEdges& edges, const StrengthRules& rules,
                                         const EnhancementWalk& walk, EdgeStrengths& strengths);
  // plane 0 luma, 1 Cb, 2 Cr. intraOnly: lines against an inter macroblock are left alone.
  // walk: the enhancement picture's walk (its strengths), null for other pictures.
  void filterMixedLeftEdge(const MbAccess& access, const MbEdges& edges, const FilterParameters& parameters,
                           int32_t plane, bool intraOnly, const EnhancementWalk* walk);
  void filterTopEdgeByFields(const MbAccess& access, const MbEdges& edges, const FilterParameters& parameters,
                             int32_t plane, bool intraOnly, const EnhancementWalk* walk);
  // The strengths of a block pair across a mixed edge, by the rules of the picture.
  static uint8_t mixedLeftStrength(const MacroblockData& q, int32_t qBlock, const MacroblockData& p, int32_t pBlock,
                                   const EnhancementWalk* walk);
  static void mixedTopStrengths(const MacroblockData& q, const MacroblockData& p, const EnhancementWalk* walk,
                                uint8_t bs[4]);
  static bool intraForWalk(const MacroblockData& mb, const EnhancementWalk* walk);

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

  Status fail(const char* cause) {
    failureCause_ = cause;
    return Failed;
  }

  bool interLayerPass_ = false;
  bool reducedComplexity_ = false;
  const char* failureCause_ = nullptr;
  EdgeStrengths strengths_;
  QpTables qpTables_;
  std::vector<uint16_t> residualMasks_;
};

}  // namespace h264
