#pragma once
// A 4:2:0 picture of w x h macroblocks inside margins as the decoder allocates them (32 luma
// samples left and right, 64 rows above and below), so that filters reaching past the picture
// edge stay inside the planes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "macroblock/picture.h"

namespace h264test {

struct PaddedPicture {
  std::vector<uint8_t> y, cb, cr;
  h264::Picture picture;
  int32_t lumaStride = 0;
  int32_t chromaStride = 0;

  PaddedPicture(uint32_t w, uint32_t h) {
    lumaStride = static_cast<int32_t>(16 * w + 64);
    chromaStride = lumaStride / 2;
    y.assign(size_t(lumaStride) * (16 * h + 128), 0);
    cb.assign(size_t(chromaStride) * (8 * h + 64), 0);
    cr.assign(size_t(chromaStride) * (8 * h + 64), 0);
    picture.luma = y.data() + 64 * lumaStride + 32;
    picture.cb = cb.data() + 32 * chromaStride + 16;
    picture.cr = cr.data() + 32 * chromaStride + 16;
    picture.lumaStride = lumaStride;
    picture.chromaStride = chromaStride;
    picture.width = static_cast<int32_t>(16 * w);
    picture.height = static_cast<int32_t>(16 * h);
  }
  uint8_t& luma(int x, int yy) { return picture.luma[yy * lumaStride + x]; }
  uint8_t& chroma(int c, int x, int yy) { return (c == 0 ? picture.cb : picture.cr)[yy * chromaStride + x]; }
};

}  // namespace h264test
