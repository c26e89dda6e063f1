#pragma once

#include "reconstruction/kernel_table.h"

namespace h264::kernel_sets {

// Each fills the kernels it has a version of into a table that holds the set below it. Their
// files are compiled for their instruction set and called only once the processor is known to
// run it; they include nothing but this header and the intrinsics, so that no inline function
// compiled for that set can stand in for the baseline one elsewhere.
void fillSse41(KernelTable& table);
void fillAvx2(KernelTable& table);

}  // namespace h264::kernel_sets
