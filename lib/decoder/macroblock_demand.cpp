/*
 * Both functions size and zero the demand through one helper, then set each entry to 1 or 0 from
 * the frame's macroblock records.
 */
#include "decoder/macroblock_demand.h"

#include <new>

#include "macroblock/mb_data_control.h"

namespace h264 {

namespace {

bool frameSized(const MbDataControl& frame, MacroblockDemand& demand) {
  const uint32_t count = frame.widthInMbs() * frame.frameHeightInMbs();
  // The callers' loops read one record per entry, so a frame with fewer records is refused before
  // demand is touched.
  if (count == 0 || frame.count() < count) return false;
  try {
    demand.reset(static_cast<int32_t>(frame.widthInMbs()), static_cast<int32_t>(frame.frameHeightInMbs()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool demandTexture(const MbDataControl& frame, const MbDataControl& upsampledMotion, bool anyRatio,
                   MacroblockDemand& demand) {
  // The size check must come first: it sets needed.size(), which the base's record count is then
  // compared with.
  if (!frameSized(frame, demand) || upsampledMotion.count() < demand.needed.size()) return false;
  for (size_t i = 0; i < demand.needed.size(); ++i) {
    const MacroblockData& mb = frame.mb(static_cast<uint32_t>(i));
    const bool baseMode = mb.baseModeFlag || mb.mbMode == IntraBase;
    // A base-mode macroblock over an inter base gives 0, but 1 with anyRatio.
    demand.needed[i] = baseMode && (anyRatio || upsampledMotion.mb(static_cast<uint32_t>(i)).isIntra()) ? 1 : 0;
  }
  return true;
}

bool demandResidual(const MbDataControl& frame, MacroblockDemand& demand) {
  if (!frameSized(frame, demand)) return false;
  // Only bit 0 counts: flags of 2 give 0, 3 gives 1.
  for (size_t i = 0; i < demand.needed.size(); ++i)
    demand.needed[i] = (frame.mb(static_cast<uint32_t>(i)).residualPredFlags & 1) != 0 ? 1 : 0;
  return true;
}

}  // namespace h264
