#pragma once
#include <cstring>

#include "macroblock/macroblock_data.h"

namespace h264 {

// The full copy of a macroblock's parsed fields. The destination keeps its sliceId (the slice
// structure of its own picture) and its links to coefficients and motion records.
inline void copyMacroblockFields(const MacroblockData& from, MacroblockData& to) {
  to.baseModeFlag = from.baseModeFlag;
  to.mbMode = from.mbMode;
  to.cbpBits = from.cbpBits;
  to.codedBlockBits = from.codedBlockBits;
  to.listUsage = from.listUsage;
  to.chromaPredMode = from.chromaPredMode;
  std::memcpy(to.blockModes, from.blockModes, sizeof(to.blockModes));
  std::memcpy(to.intraPredModes, from.intraPredModes, sizeof(to.intraPredModes));
  to.qp = from.qp;
  to.residualPredFlags = from.residualPredFlags;
  to.transformSize8x8Flag = from.transformSize8x8Flag;
  to.fieldFlag = from.fieldFlag;
  to.smoothedRefFlag = from.smoothedRefFlag;
}

// What base mode inherits: mode, block modes, list usage, field flag, both lists' motion and
// motion vector differences (and baseModeFlag); the destination keeps its sliceId.
inline void copyInheritedFields(const MacroblockData& from, MacroblockData& to) {
  to.baseModeFlag = from.baseModeFlag;
  to.mbMode = from.mbMode;
  std::memcpy(to.blockModes, from.blockModes, sizeof(to.blockModes));
  to.listUsage = from.listUsage;
  to.fieldFlag = from.fieldFlag;
  for (int list = 0; list < 2; ++list) {
    *to.motion[list] = *from.motion[list];
    *to.mvd[list] = *from.mvd[list];
  }
}

}  // namespace h264
