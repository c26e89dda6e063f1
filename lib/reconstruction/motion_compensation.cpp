#include "reconstruction/motion_compensation.h"

namespace h264 {

void MotionCompensator::setSlice(const SliceHeader&, const ReferenceLists&, const Picture&) {}

Status MotionCompensator::compensateBaseMb(MbAccess&, MbSampleBuffer&, bool) { return Failed; }

Status MotionCompensator::deriveMotionBase(MbAccess&) { return Failed; }

}  // namespace h264
