#pragma once

#include "decoder/decoded_picture_buffer.h"
#include "decoder/poc_calculator.h"
#include "decoder/slice_group_map.h"

namespace h264 {

class SliceHeader;

// The values of a slice header that the picture order count, the picture buffer and the slice
// group map work with.
PocSliceValues pocValuesOf(const SliceHeader& slice);
DpbSliceValues dpbValuesOf(const SliceHeader& slice);
SliceGroupMapSettings sliceGroupMapSettingsOf(const SliceHeader& slice);

}  // namespace h264
