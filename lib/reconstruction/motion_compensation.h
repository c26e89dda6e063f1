#pragma once
#include <cstdint>

#include "bitstream/status.h"

namespace h264 {

class SliceHeader;
struct ReferenceLists;
struct Picture;
struct MbAccess;
struct MbSampleBuffer;

// Inter prediction of AVC macroblocks: final motion vectors from the parsed motion syntax
// (written back into the macroblock's MotionData for both lists, with refPic and refPicUid),
// and the prediction samples of the macroblock from the reference pictures of the slice.
class MotionCompensator {
 public:
  // Binds the slice: reference lists, weighting mode, direct prediction settings. The lists and
  // the current picture must stay valid until the next call.
  void setSlice(const SliceHeader& slice, const ReferenceLists& lists, const Picture& current);

  // Prediction of one inter macroblock into prediction.luma()/cb()/cr(); with computeMotion the
  // motion vectors are derived first, otherwise the MotionData already holds them.
  Status compensateBaseMb(MbAccess& access, MbSampleBuffer& prediction, bool computeMotion);

  // Final motion of one inter macroblock without prediction samples.
  Status deriveMotionBase(MbAccess& access);
};

}  // namespace h264
