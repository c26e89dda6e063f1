/*
 * Allocates the picture store and zeroes the macroblock and picture stores on request, with
 * create() reporting bad dimensions or a failed allocation through Status.
 */
#include "macroblock/sample_buffer.h"

#include <algorithm>
#include <new>

namespace h264 {

void MbSampleBuffer::clear() {
  std::fill(std::begin(samples), std::end(samples), int16_t{0});
  std::fill(std::begin(aboveRightExtra), std::end(aboveRightExtra), int16_t{0});
}

Status SampleBuffer::create(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0 || width % 16 != 0 || height % 16 != 0) return Failed;
  // Set before the allocation, since chromaPlaneSize() reads it.
  layout_.width = width;
  layout_.height = height;
  try {
    samples_.assign(static_cast<size_t>(6 * layout_.chromaPlaneSize()), 0);
  } catch (const std::bad_alloc&) {
    return Failed;
  }
  samples_.back() = 222;
  return Ok;
}

void SampleBuffer::clear() { std::fill(samples_.begin(), samples_.end(), int16_t{0}); }

}  // namespace h264
