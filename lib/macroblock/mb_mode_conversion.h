#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/macroblock_data.h"

namespace h264 {

// Conversions of the parsed macroblock and sub-macroblock types into the library's modes,
// shared by the entropy readers. sliceType: P 0, B 1, I 2.

// mb_type into mbMode and listUsage; Failed for a value the slice type does not have.
// In P slices the value -1 stands for P_Skip.
Status convertMbType(int32_t sliceType, int32_t mbType, MacroblockData& mb);

// sub_mb_type of 8x8 block block8x8 (raster 0..3) into blockModes[block8x8] and the block's
// four listUsage bits; Failed for a value the slice type does not have.
Status convertSubMbType(int32_t sliceType, uint32_t subMbType, int block8x8, MacroblockData& mb);

}  // namespace h264
