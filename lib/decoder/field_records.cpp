/*
 * Transfers one field's macroblock data between two controls by walking every second macroblock
 * row, so parity 1 in a grid of four rows visits rows 1 and 3.
 */
#include "decoder/field_records.h"

#include "macroblock/macroblock_copies.h"

namespace h264 {

void copyFieldRecords(const MbDataControl& from, int parity, MbDataControl& to) {
  const uint32_t width = from.widthInMbs();
  const uint32_t height = from.frameHeightInMbs();
  // Nothing is copied, and nothing reported, when the sizes differ.
  if (width != to.widthInMbs() || height != to.frameHeightInMbs()) return;
  for (uint32_t row = static_cast<uint32_t>(parity); row < height; row += 2) {
    for (uint32_t column = 0; column < width; ++column) {
      const MacroblockData& a = from.mb(row * width + column);
      MacroblockData& b = to.mb(row * width + column);
      copyMacroblockFields(a, b);
      b.skipFlag = a.skipFlag;
      b.inCropWindow = a.inCropWindow;
      for (int list = 0; list < 2; ++list) {
        // The block is copied by value, so both sides need storage for it; otherwise the
        // destination keeps what it had.
        if (a.motion[list] != nullptr && b.motion[list] != nullptr) *b.motion[list] = *a.motion[list];
        if (a.mvd[list] != nullptr && b.mvd[list] != nullptr) *b.mvd[list] = *a.mvd[list];
      }
      if (a.coefficients != nullptr && b.coefficients != nullptr) *b.coefficients = *a.coefficients;
    }
  }
}

}  // namespace h264
