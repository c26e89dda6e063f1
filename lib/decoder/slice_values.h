#pragma once

#include "decoder/dpb_slice_values.h"
#include "decoder/poc_calculator.h"

namespace h264 {

class SliceHeader;

// The values of a slice header that the picture order count and the picture buffer work with.
PocSliceValues pocValuesOf(const SliceHeader& slice);
DpbSliceValues dpbValuesOf(const SliceHeader& slice);
LayerSliceValues layerValuesOf(const SliceHeader& slice);

}  // namespace h264
