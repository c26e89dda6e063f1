#include "reconstruction/loop_filter.h"

namespace h264 {

void deriveEdgeStrengths(const MacroblockData&, const MacroblockData*, const MacroblockData*, const StrengthRules&,
                         EdgeStrengths& strengths) {
  strengths = EdgeStrengths{};
}

void filterLumaEdge(uint8_t*, ptrdiff_t, ptrdiff_t, const uint8_t*, int32_t, int32_t) {}
void filterChromaEdge(uint8_t*, ptrdiff_t, ptrdiff_t, const uint8_t*, int32_t, int32_t) {}

Status LoopFilter::filterPicture(MbDataControl&, const Picture&, const SliceGroupMap*, const bool*) { return Failed; }

Status LoopFilter::filterEnhancementPicture(MbDataControl&, const MbDataControl&, const Picture&,
                                            const ReferenceLists*, bool) {
  return Failed;
}

Status LoopFilter::filterMbaffPicture(MbDataControl&, const Picture&, const SliceGroupMap*, const bool*) {
  return Failed;
}

void LoopFilter::filterMacroblock(const MbAccess&, const Picture&, const StrengthRules&) {}

}  // namespace h264
