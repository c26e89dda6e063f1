#pragma once
#include <cstdint>
#include <functional>

#include "bitstream/status.h"
#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"
#include "macroblock/sample_planes.h"

namespace h264 {

class SliceHeader;

// What the picture paths of concealment share.

// The samples of a concealed picture that has no reference to be made from: every one 128.
void fillMidGrey(const TexturePlanes& picture);

// The macroblock records of a concealed picture whose samples were written directly: a copy of
// reference (list 0's first entry) reads as skipped macroblocks that predict from it with zero
// motion, a picture without reference as intra macroblocks. Later pictures find them as
// co-located or base macroblocks.
Status markConcealedMacroblocks(MbDataControl& control, const SliceHeader& slice, const Picture* reference);

// Every macroblock of the picture as a skipped one (P_Skip, or direct prediction in a B slice),
// set up for parsing: the concealment of the skip method, which reconstruction then predicts.
Status markSkippedMacroblocks(MbDataControl& control, const SliceHeader& slice);

// A concealed key picture's reordering names the previous key picture; where that one is not
// held as a reference (it was lost before concealment could replace it) the reordering is
// dropped and the list stays as built.
void dropUnmetReordering(SliceHeader& slice, const std::function<bool(uint32_t frameNum)>& held);

}  // namespace h264
