#pragma once
#include "macroblock/mb_data_control.h"

namespace h264 {

// Copies the macroblock records of one field (its rows of the frame grid: parity 0 the even
// rows, 1 the odd rows) from one control to another of the same size: modes, motion, motion
// vector differences and coefficients. The destination keeps its slice numbers.
void copyFieldRecords(const MbDataControl& from, int parity, MbDataControl& to);

}  // namespace h264
