#pragma once
#include <cstdint>

namespace h264 {

class SequenceParameterSet;

// How a decoded frame is shown: what its sequence parameter set says about the visible window,
// the fields, the sample shape, the frame rate and where the chroma samples lie.
struct FrameFormat {
  // The crop window: luma samples left out at each edge of the decoded frame.
  uint32_t cropLeft = 0;
  uint32_t cropRight = 0;
  uint32_t cropTop = 0;
  uint32_t cropBottom = 0;
  bool fieldCoding = false;       // frame_mbs_only_flag 0: the frame holds two fields
  bool bottomFieldFirst = false;  // its bottom field comes first in output order (set at output)
  uint32_t sarWidth = 0;          // sample aspect ratio; 0:0 when unspecified
  uint32_t sarHeight = 0;
  uint64_t frameRateNumerator = 0;  // frames per second; 0/0 without timing information
  uint64_t frameRateDenominator = 0;
  // chroma_sample_loc_type (H.264 Figure E-1) of the top field: from the VUI, else from the
  // chroma phase of a scalable layer (type 0 for the AVC layer); -1 when neither gives one.
  int32_t chromaSampleLocType = 0;

  bool operator==(const FrameFormat&) const = default;
};

FrameFormat frameFormatOf(const SequenceParameterSet& sps);

}  // namespace h264
