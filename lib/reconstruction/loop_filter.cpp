#include "reconstruction/loop_filter.h"

#include <algorithm>
#include <new>

#include "macroblock/macroblock_data.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"
#include "reconstruction/kernel_table.h"
#include "reconstruction/quant_tables.h"
#include "reconstruction/small_math.h"
#include "syntax/slice_group_map.h"
#include "syntax/slice_header.h"

namespace h264 {

namespace {

constexpr int32_t kVertical = EdgeStrengths::Vertical;
constexpr int32_t kHorizontal = EdgeStrengths::Horizontal;

inline int32_t lumaQp(const MacroblockData& mb) { return mb.mbMode == IntraPcm ? 0 : mb.qp; }
inline int32_t chromaQp(int32_t qp, int32_t offset) { return kChromaQp[clip3(0, 51, qp + offset)]; }
inline int32_t tableIndex(int32_t qpP, int32_t qpQ, int32_t offset) {
  return clip3(0, 51, ((qpP + qpQ + 1) >> 1) + offset);
}
// alpha' is zero below index 16, so nothing on such an edge is filtered.
constexpr int32_t kFirstFilteringIndexA = 16;

// Table indices of one plane for the three kinds of edge of a macroblock.
struct PlaneIndices {
  int32_t indexA[3];  // internal, left, top
  int32_t indexB[3];
  bool anyFiltering() const {
    return std::max({indexA[0], indexA[1], indexA[2]}) >= kFirstFilteringIndexA;
  }
};

// indexA[s] and indexB[s] are tableIndex of two qPs whose sum is s.
void planeIndices(int32_t qp, int32_t qpLeft, int32_t qpTop, const uint8_t* indexA, const uint8_t* indexB,
                  PlaneIndices& out) {
  const int32_t others[3] = {qp, qpLeft, qpTop};
  for (int32_t k = 0; k < 3; ++k) {
    out.indexA[k] = indexA[qp + others[k]];
    out.indexB[k] = indexB[qp + others[k]];
  }
}

// Calls filter for every macroblock of the picture that was decoded, in increasing address order,
// leaving out the slice groups that received no slice.
template <typename Filter>
Status forEachDecodedMb(MbDataControl& control, uint32_t size, const SliceGroupMap* map, const bool groupReceived[8],
                        Filter&& filter) {
  for (uint32_t address = 0; address < size; ++address) {
    if (groupReceived != nullptr) {
      const int32_t group = map != nullptr ? map->sliceGroupOf(address) : 0;
      if (group < 0 || group >= 8 || !groupReceived[group]) continue;
    }
    MbAccess* access = nullptr;
    H264_RETURN_ON_ERROR(control.initMbAddress(address, access));
    if (access->current->sliceId < 0 || access->sliceData == nullptr) continue;  // never decoded
    filter(*access);
  }
  return Ok;
}

bool usesReducedComplexity(const SliceHeader& header) {
  return header.sps() != nullptr && header.sps()->rdco_deblocking;
}

// Luma edges 1 and 3 lie off the 8x8 grid; strength 0 leaves them (and nothing else) unfiltered.
void keepEightByEightGrid(EdgeStrengths& strengths) {
  for (auto& direction : strengths.bs) {
    for (int32_t edge : {1, 3}) std::fill(direction[edge], direction[edge] + 4, uint8_t{0});
  }
}

}  // namespace

template <bool InterLayer>
LoopFilter::FilterParameters LoopFilter::parametersOf(const SliceData& slice) {
  if constexpr (InterLayer)
    return {slice.interLayerDisableDeblockingFilterIdc, slice.interLayerFilterOffsetA, slice.interLayerFilterOffsetB};
  else
    return {slice.disableDeblockingFilterIdc, slice.filterOffsetA, slice.filterOffsetB};
}

Status LoopFilter::filterPicture(MbDataControl& control, const Picture& target, const SliceGroupMap* map,
                                 const bool groupReceived[8]) {
  return filterPicture(control, target.planes(), map, groupReceived);
}

Status LoopFilter::filterPicture(MbDataControl& control, const TexturePlanes& target, const SliceGroupMap* map,
                                 const bool groupReceived[8]) {
  failureCause_ = nullptr;
  const SliceHeader* header = control.sliceHeader();
  if (header == nullptr || control.count() == 0) return Failed;
  reducedComplexity_ = usesReducedComplexity(*header);
  if (target.luma == nullptr || target.cb == nullptr || target.cr == nullptr) return Failed;
  if (control.mbaffFrame()) {
    return interLayerPass_ ? filterMbaffPicture<true, false>(control, target, map, groupReceived, nullptr)
                           : filterMbaffPicture<false, false>(control, target, map, groupReceived, nullptr);
  }
  return interLayerPass_ ? filterPlainPicture<true, false>(control, target, map, groupReceived, nullptr)
                         : filterPlainPicture<false, false>(control, target, map, groupReceived, nullptr);
}

Status LoopFilter::filterMacroblocks(const MbDataControl& control, const TexturePlanes& target, uint32_t first,
                                     uint32_t end, const SliceGroupMap* map, const bool groupReceived[8]) {
  failureCause_ = nullptr;
  const SliceHeader* header = control.sliceHeader();
  reducedComplexity_ = header != nullptr && usesReducedComplexity(*header);
  if (interLayerPass_ || control.mbaffFrame() || control.structure() != FramePicture || end > control.count())
    return Failed;
  const uint32_t width = control.widthInMbs();
  if (target.luma == nullptr || target.cb == nullptr || target.cr == nullptr || target.width < 0 ||
      target.height < 0 || static_cast<uint32_t>(target.width) < 16 * width ||
      static_cast<uint32_t>(target.height) < 16 * control.heightInMbs())
    return Failed;
  const StrengthRules rules;
  MbAccess access;
  for (uint32_t address = first; address < end; ++address) {
    if (groupReceived != nullptr) {
      const int32_t group = map != nullptr ? map->sliceGroupOf(address) : 0;
      if (group < 0 || group >= 8 || !groupReceived[group]) continue;
    }
    if (!control.frameAccessAt(address, access)) continue;  // never decoded
    filterMacroblock<false, false>(access, target, rules, nullptr);
  }
  return Ok;
}

Status LoopFilter::filterEnhancementPicture(MbDataControl& control, const TexturePlanes& target, const SliceGroupMap* map,
                                            const bool groupReceived[8], const EnhancementFilterInputs& inputs) {
  failureCause_ = nullptr;
  const SliceHeader* header = control.sliceHeader();
  if (header == nullptr || control.count() == 0) return Failed;
  reducedComplexity_ = usesReducedComplexity(*header);
  if (target.luma == nullptr || target.cb == nullptr || target.cr == nullptr) return Failed;
  const MbDataControl* base = inputs.baseControl;
  if (base != nullptr && (base->count() != control.count() || base->widthInMbs() != control.widthInMbs()))
    return Failed;
  H264_RETURN_ON_ERROR(buildResidualMasks(control, inputs.residual, header->field_pic_flag));
  EnhancementWalk walk;
  walk.records = &control.mb(0);
  walk.baseRecords = base != nullptr && base != &control ? &base->mb(0) : nullptr;
  walk.residualMasks = inputs.residual.empty() ? nullptr : residualMasks_.data();
  walk.svcRules = inputs.svcRules;
  if (control.mbaffFrame()) {
    return interLayerPass_ ? filterMbaffPicture<true, true>(control, target, map, groupReceived, &walk)
                           : filterMbaffPicture<false, true>(control, target, map, groupReceived, &walk);
  }
  return interLayerPass_ ? filterPlainPicture<true, true>(control, target, map, groupReceived, &walk)
                         : filterPlainPicture<false, true>(control, target, map, groupReceived, &walk);
}

template <bool InterLayer, bool Enhancement>
Status LoopFilter::filterPlainPicture(MbDataControl& control, const TexturePlanes& target, const SliceGroupMap* map,
                                      const bool groupReceived[8], const EnhancementWalk* walk) {
  const SliceHeader* header = control.sliceHeader();
  H264_RETURN_ON_ERROR(control.initSlice(*header, MbPass::WholePicture));
  const uint32_t width = control.widthInMbs();
  const uint32_t height = control.heightInMbs();
  if (target.width < 0 || target.height < 0 || static_cast<uint32_t>(target.width) < 16 * width ||
      static_cast<uint32_t>(target.height) < 16 * height)
    return Failed;

  StrengthRules rules;
  rules.fieldPicture = header->field_pic_flag;
  return forEachDecodedMb(control, width * height, map, groupReceived, [&](MbAccess& access) {
    filterMacroblock<InterLayer, Enhancement>(access, target, rules, walk);
  });
}

// A 4x4 block is coded in the residual picture when any of its 16 samples is not zero.
Status LoopFilter::buildResidualMasks(const MbDataControl& control, const ResidualPlanes& residual,
                                      bool fieldPicture) {
  if (residual.empty()) return Ok;
  const uint32_t width = control.widthInMbs();
  const uint32_t height = control.frameHeightInMbs();
  if (residual.width < 0 || residual.height < 0 || static_cast<uint32_t>(residual.width) < 16 * width ||
      static_cast<uint32_t>(residual.height) < 16 * height)
    return Failed;
  try {
    residualMasks_.assign(control.count(), 0);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  const bool mbaff = control.mbaffFrame();
  for (uint32_t row = 0; row < height; ++row) {
    for (uint32_t column = 0; column < width; ++column) {
      // Record row r of a field picture is row r / 2 of the field of parity r % 2; a field
      // macroblock of an MBAFF frame covers every other row of its pair from row r % 2.
      const bool fieldRows = fieldPicture || (mbaff && control.mb(row * width + column).fieldFlag);
      const ptrdiff_t stride = fieldRows ? 2 * ptrdiff_t{residual.lumaStride} : residual.lumaStride;
      const ptrdiff_t firstRow = fieldRows ? 32 * ptrdiff_t{row / 2} + (row & 1) : 16 * ptrdiff_t{row};
      const int16_t* mb = residual.luma + firstRow * residual.lumaStride + 16 * ptrdiff_t{column};
      uint32_t mask = 0;
      for (int32_t block = 0; block < 16; ++block) {
        const int16_t* s = mb + 4 * (block >> 2) * stride + 4 * (block & 3);
        int32_t any = 0;
        for (int32_t y = 0; y < 4; ++y)
          for (int32_t x = 0; x < 4; ++x) any |= s[y * stride + x];
        if (any != 0) mask |= 1u << block;
      }
      residualMasks_[row * width + column] = static_cast<uint16_t>(mask);
    }
  }
  return Ok;
}

template <bool InterLayer>
bool LoopFilter::sliceFiltering(const MbAccess& access, bool& sliceEdgesOff, bool& chromaOff) {
  const SliceData& slice = *access.sliceData;
  sliceEdgesOff = false;
  chromaOff = false;
  switch (parametersOf<InterLayer>(slice).idc) {
    case 0:
      return true;
    case 2:
      sliceEdgesOff = true;
      return true;
    case 3:  // scalable layers above the base keep their chroma unfiltered
      chromaOff = slice.dependencyId > 0;
      return true;
    case 4:
      sliceEdgesOff = true;
      chromaOff = slice.dependencyId > 0;
      return true;
    default:  // 1: nothing in this slice
      return false;
  }
}

template <bool Enhancement>
bool LoopFilter::isIntraMb(const MacroblockData& mb, const EnhancementWalk* walk) {
  if constexpr (Enhancement) {
    if (walk->baseRecords != nullptr) return walk->baseRecords[&mb - walk->records].isIntra();
  }
  return mb.isIntra();
}

template <bool InterLayer, bool Enhancement>
void LoopFilter::filterMacroblock(const MbAccess& access, const TexturePlanes& target, const StrengthRules& rules,
                                  const EnhancementWalk* walk) {
  const MacroblockData& mb = *access.current;
  if constexpr (InterLayer) {
    if (!isIntraMb<Enhancement>(mb, walk)) return;
  }
  bool sliceEdgesOff = false;
  bool chromaOff = false;
  if (!sliceFiltering<InterLayer>(access, sliceEdgesOff, chromaOff)) return;
  MbEdges edges;
  edges.left = access.isAvailable(access.left) ? access.left : nullptr;
  edges.above = access.isAvailable(access.above) ? access.above : nullptr;
  if (sliceEdgesOff) {
    if (edges.left != nullptr && edges.left->sliceId != mb.sliceId) edges.left = nullptr;
    if (edges.above != nullptr && edges.above->sliceId != mb.sliceId) edges.above = nullptr;
  }
  if constexpr (InterLayer) {
    // Edges between an intra and an inter macroblock are not filtered in this pass.
    if (edges.left != nullptr && !isIntraMb<Enhancement>(*edges.left, walk)) edges.left = nullptr;
    if (edges.above != nullptr && !isIntraMb<Enhancement>(*edges.above, walk)) edges.above = nullptr;
  }
  const ptrdiff_t row = access.row;
  const ptrdiff_t column = access.column;
  edges.lumaStride = target.lumaStride;
  edges.chromaStride = target.chromaStride;
  edges.luma = target.luma + 16 * row * edges.lumaStride + 16 * column;
  edges.chroma[0] = target.cb + 8 * row * edges.chromaStride + 8 * column;
  edges.chroma[1] = target.cr + 8 * row * edges.chromaStride + 8 * column;
  filterEdges<InterLayer, Enhancement>(access, edges, rules, chromaOff, walk);
}

namespace {

// A macroblock as the strengths of an enhancement picture see it: the picture's own record
// with the mode and motion of the base control's record at the same address.
MacroblockData withModeAndMotion(const MacroblockData& own, const MacroblockData& modes) {
  MacroblockData view = own;
  view.mbMode = modes.mbMode;
  view.motion[0] = modes.motion[0];
  view.motion[1] = modes.motion[1];
  return view;
}

}  // namespace

void LoopFilter::deriveEnhancementStrengths(const MbAccess& access, const MbEdges& edges, const StrengthRules& rules,
                                            const EnhancementWalk& walk, EdgeStrengths& s) {
  const MacroblockData& own = *access.current;
  auto indexOf = [&](const MacroblockData& m) { return static_cast<size_t>(&m - walk.records); };
  ResidualMasks residual;
  if (walk.residualMasks != nullptr) {
    residual.current = walk.residualMasks[indexOf(own)];
    if (edges.left != nullptr) residual.left = walk.residualMasks[indexOf(*edges.left)];
    if (edges.above != nullptr) residual.above = walk.residualMasks[indexOf(*edges.above)];
  }
  if (walk.baseRecords == nullptr) {
    deriveEnhancementEdgeStrengths(own, edges.left, edges.above, residual, walk.svcRules, rules, s);
    return;
  }
  const MacroblockData current = withModeAndMotion(own, walk.baseRecords[indexOf(own)]);
  MacroblockData left;
  MacroblockData above;
  if (edges.left != nullptr) left = withModeAndMotion(*edges.left, walk.baseRecords[indexOf(*edges.left)]);
  if (edges.above != nullptr) above = withModeAndMotion(*edges.above, walk.baseRecords[indexOf(*edges.above)]);
  deriveEnhancementEdgeStrengths(current, edges.left != nullptr ? &left : nullptr,
                                 edges.above != nullptr ? &above : nullptr, residual, walk.svcRules, rules, s);
}

// A macroblock of an MBAFF frame: field macroblocks are filtered on the rows of their field.
// Across the left edge the pairs meet row by row; when one is a frame pair and the other a
// field pair that is done line by line. The top edge of a field macroblock meets the pair above
// in its field; the top edge of a top frame macroblock below a field pair is filtered twice,
// once per field of the pair above (8.7).
bool LoopFilter::intraForWalk(const MacroblockData& mb, const EnhancementWalk* walk) {
  return walk != nullptr ? isIntraMb<true>(mb, walk) : mb.isIntra();
}

template <bool InterLayer, bool Enhancement>
void LoopFilter::filterMbaffMacroblock(const MbAccess& access, const TexturePlanes& target,
                                       const EnhancementWalk* walk) {
  const MacroblockData& mb = *access.current;
  if (InterLayer && !isIntraMb<Enhancement>(mb, walk)) return;
  bool sliceEdgesOff = false;
  bool chromaOff = false;
  if (!sliceFiltering<InterLayer>(access, sliceEdgesOff, chromaOff)) return;
  const bool field = mb.fieldFlag;
  const int32_t parity = access.isTopMb ? 0 : 1;
  auto usable = [&](const MacroblockData* pairTop) {
    return access.isAvailable(pairTop) && (!sliceEdgesOff || pairTop->sliceId == mb.sliceId);
  };
  MbEdges edges;
  if (usable(access.leftPair[0])) {
    if (access.leftPair[0]->fieldFlag != field)
      edges.mixedLeft = true;
    else
      edges.left = access.leftPair[parity];
  }
  if (!field && !access.isTopMb) {
    edges.above = access.pairOther;  // the top macroblock of the own pair
  } else if (usable(access.abovePair[0])) {
    const bool aboveField = access.abovePair[0]->fieldFlag;
    if (field) {
      edges.above = access.abovePair[aboveField ? parity : 1];
      edges.mixedTop = !aboveField;
    } else if (aboveField) {
      edges.aboveFields[0] = access.abovePair[0];
      edges.aboveFields[1] = access.abovePair[1];
    } else {
      edges.above = access.abovePair[1];
    }
  }
  if constexpr (InterLayer) {
    // Edges between an intra and an inter macroblock are not filtered in this pass; the mixed
    // edges leave out the lines that meet an inter macroblock.
    if (edges.left != nullptr && !isIntraMb<Enhancement>(*edges.left, walk)) edges.left = nullptr;
    if (edges.above != nullptr && !isIntraMb<Enhancement>(*edges.above, walk)) {
      edges.above = nullptr;
      edges.mixedTop = false;
    }
    if (edges.aboveFields[0] != nullptr && !isIntraMb<Enhancement>(*edges.aboveFields[0], walk) &&
        !isIntraMb<Enhancement>(*edges.aboveFields[1], walk))
      edges.aboveFields[0] = edges.aboveFields[1] = nullptr;
  }
  const ptrdiff_t column = access.column;
  const ptrdiff_t pairRow = access.row >> 1;
  ptrdiff_t lumaRow = 16 * ptrdiff_t{access.row};
  ptrdiff_t chromaRow = 8 * ptrdiff_t{access.row};
  edges.lumaStride = target.lumaStride;
  edges.chromaStride = target.chromaStride;
  if (field) {
    lumaRow = 32 * pairRow + parity;
    chromaRow = 16 * pairRow + parity;
    edges.lumaStride *= 2;
    edges.chromaStride *= 2;
  }
  edges.luma = target.luma + lumaRow * target.lumaStride + 16 * column;
  edges.chroma[0] = target.cb + chromaRow * target.chromaStride + 8 * column;
  edges.chroma[1] = target.cr + chromaRow * target.chromaStride + 8 * column;
  StrengthRules rules;
  rules.fieldPicture = field;  // field macroblocks: strength 3 on horizontal edges, vertical limit 2
  filterEdges<InterLayer, Enhancement>(access, edges, rules, chromaOff, walk);
}

const LoopFilter::QpTables& LoopFilter::qpTables(int32_t offsetA, int32_t offsetB, int32_t cbOffset,
                                                 int32_t crOffset) {
  QpTables& t = qpTables_;
  if (t.valid && t.offsetA == offsetA && t.offsetB == offsetB && t.chromaOffset[0] == cbOffset &&
      t.chromaOffset[1] == crOffset)
    return t;
  t.valid = true;
  t.offsetA = offsetA;
  t.offsetB = offsetB;
  t.chromaOffset[0] = cbOffset;
  t.chromaOffset[1] = crOffset;
  for (int32_t sum = 0; sum < 511; ++sum) {
    // tableIndex of qPs qpP and qpQ = sum - qpP, whichever the split.
    t.indexA[sum] = static_cast<uint8_t>(tableIndex(sum, 0, offsetA));
    t.indexB[sum] = static_cast<uint8_t>(tableIndex(sum, 0, offsetB));
  }
  for (int32_t qp = 0; qp < 256; ++qp) {
    t.chromaQp[0][qp] = static_cast<uint8_t>(chromaQp(qp, cbOffset));
    t.chromaQp[1][qp] = static_cast<uint8_t>(chromaQp(qp, crOffset));
  }
  return t;
}

template <bool InterLayer, bool Enhancement>
void LoopFilter::filterEdges(const MbAccess& access, const MbEdges& edges, const StrengthRules& rules, bool chromaOff,
                             const EnhancementWalk* walk) {
  const MacroblockData& mb = *access.current;
  const SliceData& slice = *access.sliceData;
  const MacroblockData* left = edges.left;
  const MacroblockData* above = edges.above;
  const FilterParameters parameters = parametersOf<InterLayer>(slice);
  constexpr bool intraOnly = InterLayer;

  // Table indices per plane; qP of a missing neighbour is never used.
  const QpTables& tables =
      qpTables(parameters.offsetA, parameters.offsetB, slice.chromaQpIndexOffset, slice.secondChromaQpIndexOffset);
  const int32_t qp = lumaQp(mb);
  const int32_t qpLeft = left != nullptr ? lumaQp(*left) : qp;
  const int32_t qpTop = above != nullptr ? lumaQp(*above) : qp;
  PlaneIndices indices[3];
  planeIndices(qp, qpLeft, qpTop, tables.indexA, tables.indexB, indices[0]);
  for (int32_t c = 0; c < 2; ++c) {
    const uint8_t* chroma = tables.chromaQp[c];
    planeIndices(chroma[qp], chroma[qpLeft], chroma[qpTop], tables.indexA, tables.indexB, indices[1 + c]);
  }
  const bool special = edges.mixedLeft || edges.aboveFields[0] != nullptr;
  const bool lumaFiltering = special || indices[0].anyFiltering();
  const bool chromaFiltering = !chromaOff && (special || indices[1].anyFiltering() || indices[2].anyFiltering());
  if (!lumaFiltering && !chromaFiltering) return;

  EdgeStrengths& s = strengths_;
  if constexpr (Enhancement)
    deriveEnhancementStrengths(access, edges, rules, *walk, s);
  else
    deriveEdgeStrengths(mb, left, above, rules, s);
  if (reducedComplexity_) keepEightByEightGrid(s);
  if (edges.mixedTop) {
    for (uint8_t& b : s.bs[kHorizontal][0]) b = std::max<uint8_t>(b, 1);  // mixed edges never have 0
  }

  const ptrdiff_t lumaStride = edges.lumaStride;
  const ptrdiff_t chromaStride = edges.chromaStride;
  const KernelTable& k4 = kernels();
  // Index of the table entry for edge e of a plane: 0 internal, 1 left, 2 top.
  auto kind = [](int32_t direction, int32_t edge) { return edge > 0 ? 0 : 1 + direction; };

  if (lumaFiltering) {
    uint8_t* luma = edges.luma;
    const PlaneIndices& ix = indices[0];
    if (edges.mixedLeft) filterMixedLeftEdge(access, edges, parameters, 0, intraOnly, walk);
    for (int32_t edge = 0; edge < 4; ++edge) {
      if (s.packed(kVertical, edge) == 0) continue;
      const int32_t k = kind(kVertical, edge);
      if (ix.indexA[k] < kFirstFilteringIndexA) continue;
      k4.lumaEdge[kVertical](luma + 4 * edge, lumaStride, s.bs[kVertical][edge], ix.indexA[k], ix.indexB[k]);
    }
    if (edges.aboveFields[0] != nullptr) filterTopEdgeByFields(access, edges, parameters, 0, intraOnly, walk);
    for (int32_t edge = 0; edge < 4; ++edge) {
      if (s.packed(kHorizontal, edge) == 0) continue;
      const int32_t k = kind(kHorizontal, edge);
      if (ix.indexA[k] < kFirstFilteringIndexA) continue;
      k4.lumaEdge[kHorizontal](luma + 4 * edge * lumaStride, lumaStride, s.bs[kHorizontal][edge], ix.indexA[k],
                               ix.indexB[k]);
    }
  }
  if (!chromaFiltering) return;
  // 4:2:0 chroma edges 0 and 1 (chroma columns/rows 0 and 4) take the strengths of luma edges
  // 0 and 2.
  for (int32_t c = 0; c < 2; ++c) {
    const PlaneIndices& ix = indices[1 + c];
    uint8_t* plane = edges.chroma[c];
    if (edges.mixedLeft) filterMixedLeftEdge(access, edges, parameters, 1 + c, intraOnly, walk);
    for (int32_t edge = 0; edge < 4; edge += 2) {
      if (s.packed(kVertical, edge) == 0) continue;
      const int32_t k = kind(kVertical, edge);
      if (ix.indexA[k] < kFirstFilteringIndexA) continue;
      k4.chromaEdge[kVertical](plane + 2 * edge, chromaStride, s.bs[kVertical][edge], ix.indexA[k], ix.indexB[k]);
    }
    if (edges.aboveFields[0] != nullptr) filterTopEdgeByFields(access, edges, parameters, 1 + c, intraOnly, walk);
    for (int32_t edge = 0; edge < 4; edge += 2) {
      if (s.packed(kHorizontal, edge) == 0) continue;
      const int32_t k = kind(kHorizontal, edge);
      if (ix.indexA[k] < kFirstFilteringIndexA) continue;
      k4.chromaEdge[kHorizontal](plane + 2 * edge * chromaStride, chromaStride, s.bs[kHorizontal][edge],
                                 ix.indexA[k], ix.indexB[k]);
    }
  }
}

// The left edge between a frame and a field pair, one sample line at a time: each line meets
// the macroblock of the left pair that holds its neighbour (rows alternate between the two
// field macroblocks next to a frame macroblock; halves between the two frame macroblocks next
// to a field macroblock), with that macroblock's qP and 4x4 block. Chroma line k takes the
// strength and neighbour of luma line 2k, or 2k - 1 for odd k of a frame macroblock, whose
// neighbour lies in the same field macroblock as its own.
// An enhancement picture's macroblocks on a mixed edge: their own coefficients and residual
// masks, the modes and motion of the base control where there is one.
uint8_t LoopFilter::mixedLeftStrength(const MacroblockData& q, int32_t qBlock, const MacroblockData& p, int32_t pBlock,
                                      const EnhancementWalk* walk) {
  if (walk == nullptr) return mixedLeftEdgeStrength(q, qBlock, p, pBlock);
  const size_t qi = static_cast<size_t>(&q - walk->records);
  const size_t pi = static_cast<size_t>(&p - walk->records);
  const uint32_t qMask = walk->residualMasks != nullptr ? walk->residualMasks[qi] : 0;
  const uint32_t pMask = walk->residualMasks != nullptr ? walk->residualMasks[pi] : 0;
  if (walk->baseRecords == nullptr) return mixedLeftEnhancementStrength(q, qMask, qBlock, p, pMask, pBlock, walk->svcRules);
  return mixedLeftEnhancementStrength(withModeAndMotion(q, walk->baseRecords[qi]), qMask, qBlock,
                                      withModeAndMotion(p, walk->baseRecords[pi]), pMask, pBlock, walk->svcRules);
}

void LoopFilter::mixedTopStrengths(const MacroblockData& q, const MacroblockData& p, const EnhancementWalk* walk,
                                   uint8_t bs[4]) {
  if (walk == nullptr) return mixedTopEdgeStrengths(q, p, bs);
  const size_t qi = static_cast<size_t>(&q - walk->records);
  const size_t pi = static_cast<size_t>(&p - walk->records);
  const uint32_t qMask = walk->residualMasks != nullptr ? walk->residualMasks[qi] : 0;
  const uint32_t pMask = walk->residualMasks != nullptr ? walk->residualMasks[pi] : 0;
  if (walk->baseRecords == nullptr) return mixedTopEnhancementStrengths(q, qMask, p, pMask, walk->svcRules, bs);
  mixedTopEnhancementStrengths(withModeAndMotion(q, walk->baseRecords[qi]), qMask,
                               withModeAndMotion(p, walk->baseRecords[pi]), pMask, walk->svcRules, bs);
}

void LoopFilter::filterMixedLeftEdge(const MbAccess& access, const MbEdges& edges, const FilterParameters& parameters,
                                     int32_t plane, bool intraOnly, const EnhancementWalk* walk) {
  const MacroblockData& q = *access.current;
  const SliceData& slice = *access.sliceData;
  const int32_t qp = lumaQp(q);
  if (plane == 0) {
    for (int32_t y = 0; y < 16; ++y) {
      const NeighbourBlock n = access.lumaNeighbour(-1, y);
      const MacroblockData& p = *n.mb;
      if (intraOnly && !intraForWalk(p, walk)) continue;
      const uint8_t bs = mixedLeftStrength(q, (y >> 2) * 4, p, (n.yW >> 2) * 4 + 3, walk);
      if (bs == 0) continue;  // two IntraBase macroblocks without coefficients
      filterLumaLine(edges.luma + y * edges.lumaStride, 1, bs, tableIndex(qp, lumaQp(p), parameters.offsetA),
                     tableIndex(qp, lumaQp(p), parameters.offsetB));
    }
    return;
  }
  const int32_t offset = plane == 1 ? slice.chromaQpIndexOffset : slice.secondChromaQpIndexOffset;
  const int32_t qpQ = chromaQp(qp, offset);
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t y = q.fieldFlag ? 2 * k : 2 * k - (k & 1);
    const NeighbourBlock n = access.lumaNeighbour(-1, y);
    const MacroblockData& p = *n.mb;
    if (intraOnly && !intraForWalk(p, walk)) continue;
    const uint8_t bs = mixedLeftStrength(q, (y >> 2) * 4, p, (n.yW >> 2) * 4 + 3, walk);
    if (bs == 0) continue;
    const int32_t qpP = chromaQp(lumaQp(p), offset);
    filterChromaLine(edges.chroma[plane - 1] + k * edges.chromaStride, 1, bs,
                     tableIndex(qpQ, qpP, parameters.offsetA), tableIndex(qpQ, qpP, parameters.offsetB));
  }
}

// The top edge of a top frame macroblock below a field pair: the rows of each field of the
// current macroblock (every other row from row 0 or 1) against the last rows of that field's
// macroblock above.
void LoopFilter::filterTopEdgeByFields(const MbAccess& access, const MbEdges& edges,
                                       const FilterParameters& parameters, int32_t plane, bool intraOnly,
                                       const EnhancementWalk* walk) {
  const MacroblockData& q = *access.current;
  const SliceData& slice = *access.sliceData;
  const int32_t qp = lumaQp(q);
  const int32_t offset = plane == 1 ? slice.chromaQpIndexOffset : slice.secondChromaQpIndexOffset;
  for (int32_t j = 0; j < 2; ++j) {
    const MacroblockData& p = *edges.aboveFields[j];
    if (intraOnly && !intraForWalk(p, walk)) continue;
    uint8_t bs[4];
    mixedTopStrengths(q, p, walk, bs);
    if (plane == 0) {
      const int32_t indexA = tableIndex(qp, lumaQp(p), parameters.offsetA);
      const int32_t indexB = tableIndex(qp, lumaQp(p), parameters.offsetB);
      filterLumaEdge(edges.luma + j * edges.lumaStride, 2 * edges.lumaStride, 1, bs, indexA, indexB);
    } else {
      const int32_t qpP = chromaQp(lumaQp(p), offset);
      const int32_t qpQ = chromaQp(qp, offset);
      filterChromaEdge(edges.chroma[plane - 1] + j * edges.chromaStride, 2 * edges.chromaStride, 1, bs,
                       tableIndex(qpQ, qpP, parameters.offsetA), tableIndex(qpQ, qpP, parameters.offsetB));
    }
  }
}

template <bool InterLayer, bool Enhancement>
Status LoopFilter::filterMbaffPicture(MbDataControl& control, const TexturePlanes& target, const SliceGroupMap* map,
                                      const bool groupReceived[8], const EnhancementWalk* walk) {
  const SliceHeader* header = control.sliceHeader();
  H264_RETURN_ON_ERROR(control.initSlice(*header, MbPass::WholePicture));
  const uint32_t width = control.widthInMbs();
  const uint32_t height = control.heightInMbs();
  if (target.width < 0 || target.height < 0 || static_cast<uint32_t>(target.width) < 16 * width ||
      static_cast<uint32_t>(target.height) < 16 * height || (height & 1) != 0)
    return Failed;
  return forEachDecodedMb(control, width * height, map, groupReceived,
                          [&](MbAccess& access) { filterMbaffMacroblock<InterLayer, Enhancement>(access, target, walk); });
}

}  // namespace h264
