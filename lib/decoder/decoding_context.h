#pragma once
#include <cstdint>

#include "bitstream/bit_read_buffer.h"

namespace h264 {

// The state that the readers and decoders of one stream share, in one object that each
// decoder holds explicitly (PictureMill's decoder and its look-ahead decoder hold the same
// one): nothing of it is process-wide, so two streams decoded at once do not meet.
struct DecodingContext {
  static constexpr int MaxSliceGroups = 8;

  // What a read past the end of the data does; progressive refinement slices turn it on.
  SoftEndSwitch softEnd;
  // The slice groups that have received a slice of the picture being decoded (every layer
  // and the AVC path mark the same table).
  bool sliceGroupReceived[MaxSliceGroups] = {};

  void clearReceivedSliceGroups() {
    for (bool& received : sliceGroupReceived) received = false;
  }
  void markSliceGroupReceived(int32_t group) {
    if (group >= 0 && group < MaxSliceGroups) sliceGroupReceived[group] = true;
  }
};

}  // namespace h264
