#pragma once
#include <cstdint>
#include <vector>

#include "bitstream/large_allocator.h"
#include "decoder/frame_format.h"

namespace h264 {

// Where the planes of a frame of widthInMbs x heightInMbs macroblocks lie inside a picture
// buffer: luma with 32 columns and 64 rows of margin on every side, each chroma plane a quarter
// of the luma plane with 16 columns and 32 rows of margin.
struct SlotLayout {
  uint32_t widthInMbs = 0;
  uint32_t heightInMbs = 0;

  int32_t lumaStride() const { return static_cast<int32_t>(16 * widthInMbs + 64); }
  int32_t chromaStride() const { return static_cast<int32_t>(8 * widthInMbs + 32); }
  uint64_t lumaPlaneSize() const { return uint64_t{256} * (widthInMbs + 4) * (heightInMbs + 8); }
  uint64_t lumaOffset() const { return uint64_t{1024} * widthInMbs + 4128; }
  uint64_t cbOffset() const { return lumaPlaneSize() + 32 * uint64_t(chromaStride()) + 16; }
  uint64_t crOffset() const { return lumaPlaneSize() * 5 / 4 + 32 * uint64_t(chromaStride()) + 16; }
  // Bytes of a buffer that holds such a frame: 384 (W + 4) (H + 8).
  uint64_t frameBufferSize() const { return uint64_t{384} * (widthInMbs + 4) * (heightInMbs + 8); }
};

// A picture buffer of the application, lent to the decoder to decode one frame into. The
// application creates it and owns its samples; the decoder sets everything else.
struct PictureSlot {
  std::vector<uint8_t, LargeAllocator<uint8_t>> samples;
  int32_t poc = 0;             // written when the picture is output
  SlotLayout layout;           // geometry of the frame decoded into it
  FrameFormat format;          // how that frame is shown
  int32_t referenceCount = 0;  // frame stores of the decoder that hold the buffer
  int32_t state = -1;          // -1 while the decoder has not used it
};

using SlotList = std::vector<PictureSlot*>;

}  // namespace h264
