#pragma once
#include <cstdint>

namespace h264 {

// A view of the three planes of a 4:2:0 picture, a frame or one field of it: the first sample
// of each plane, the row strides (doubled for a field) and the luma size of the view.
// Textures are 8-bit; the signed residual planes of scalable layers are 16-bit.
template <typename Sample>
struct PlanesView {
  Sample* luma = nullptr;
  Sample* cb = nullptr;
  Sample* cr = nullptr;
  int32_t lumaStride = 0;
  int32_t chromaStride = 0;
  int32_t width = 0;   // luma samples of the view
  int32_t height = 0;  // luma rows of the view

  bool empty() const { return luma == nullptr; }

  // The field of one parity (0 top, 1 bottom) of a frame view: every other row.
  PlanesView field(int32_t parity) const {
    PlanesView f = *this;
    f.luma += parity * lumaStride;
    f.cb += parity * chromaStride;
    f.cr += parity * chromaStride;
    f.lumaStride *= 2;
    f.chromaStride *= 2;
    f.height /= 2;
    return f;
  }
};

using TexturePlanes = PlanesView<uint8_t>;
using ResidualPlanes = PlanesView<int16_t>;

}  // namespace h264
