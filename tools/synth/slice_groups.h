#pragma once
#include <cstdint>
#include <vector>

#include "description.h"

namespace synth {

// The macroblock to slice group map of a frame picture (frame_mbs_only: map units are
// macroblocks), for slice_group_map_type 0 to 6; one entry per macroblock.
std::vector<uint8_t> sliceGroupMap(const SliceGroupSettings& groups, uint32_t widthInMbs, uint32_t heightInMbs,
                                   uint32_t sliceGroupChangeCycle);

// The largest slice_group_change_cycle value that a picture can carry:
// Ceil(PicSizeInMapUnits / SliceGroupChangeRate).
uint32_t maxSliceGroupChangeCycle(const SliceGroupSettings& groups, uint32_t picSizeInMbs);

// One slice of a picture: its macroblocks in decoding order (within its slice group).
struct SlicePlan {
  uint32_t sliceGroup = 0;
  std::vector<uint32_t> mbs;
  uint32_t firstMb() const { return mbs.front(); }
};

// Splits every slice group into slicesPerGroup slices of nearly equal size, in slice group order.
std::vector<SlicePlan> planSlices(const std::vector<uint8_t>& map, uint32_t numGroups, uint32_t slicesPerGroup);

}  // namespace synth
