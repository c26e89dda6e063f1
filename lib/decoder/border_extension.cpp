/*
 * Replicates the edge samples of each plane outward, first sideways along every row, then up and
 * down from the widened first and last rows, with half the luma margins for chroma.
 */
#include "decoder/border_extension.h"

#include <cstdint>
#include <cstring>

#include "macroblock/picture.h"

namespace h264 {

namespace {

void extendPlane(uint8_t* origin, int32_t stride, int32_t width, int32_t height, int32_t marginX, int32_t marginY) {
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = origin + static_cast<intptr_t>(y) * stride;
    std::memset(row - marginX, row[0], marginX);
    std::memset(row + width, row[width - 1], marginX);
  }
  // The copied rows include both side margins, so the corners are filled as well: 352 luma columns
  // with margins of 32 give 416 bytes.
  const size_t rowBytes = static_cast<size_t>(width + 2 * marginX);
  uint8_t* top = origin - marginX;
  uint8_t* bottom = origin + static_cast<intptr_t>(height - 1) * stride - marginX;
  for (int32_t y = 1; y <= marginY; ++y) {
    std::memcpy(top - static_cast<intptr_t>(y) * stride, top, rowBytes);
    std::memcpy(bottom + static_cast<intptr_t>(y) * stride, bottom, rowBytes);
  }
}

}  // namespace

void extendBorders(const Picture& frame) {
  extendPlane(frame.luma, frame.lumaStride, frame.width, frame.height, 32, 64);
  extendPlane(frame.cb, frame.chromaStride, frame.width / 2, frame.height / 2, 16, 32);
  extendPlane(frame.cr, frame.chromaStride, frame.width / 2, frame.height / 2, 16, 32);
}

}  // namespace h264
