#include "decoder/refined_picture.h"

#include <algorithm>

namespace h264 {

namespace {

// The samples of one macroblock of a view: the luma block and the two chroma blocks.
template <typename Sample, typename F>
void forMbBlocks(const PlanesView<Sample>& view, int32_t column, int32_t row, F&& f) {
  f(view.luma + 16 * row * view.lumaStride + 16 * column, view.lumaStride, 16);
  f(view.cb + 8 * row * view.chromaStride + 8 * column, view.chromaStride, 8);
  f(view.cr + 8 * row * view.chromaStride + 8 * column, view.chromaStride, 8);
}

}  // namespace

// target = clip(residual + prediction) over one macroblock.
void addPredictionAndClip(const ResidualPlanes& residual, const TexturePlanes& prediction, const TexturePlanes& target,
                          int32_t column, int32_t row) {
  const int16_t* r[3];
  int32_t rs[3];
  const uint8_t* p[3];
  int32_t ps[3];
  int i = 0;
  forMbBlocks(residual, column, row, [&](const int16_t* s, int32_t stride, int32_t) {
    r[i] = s;
    rs[i++] = stride;
  });
  i = 0;
  forMbBlocks(prediction, column, row, [&](const uint8_t* s, int32_t stride, int32_t) {
    p[i] = s;
    ps[i++] = stride;
  });
  i = 0;
  forMbBlocks(target, column, row, [&](uint8_t* t, int32_t stride, int32_t size) {
    for (int32_t y = 0; y < size; ++y)
      for (int32_t x = 0; x < size; ++x)
        t[y * stride + x] =
            static_cast<uint8_t>(std::clamp(int32_t{r[i][y * rs[i] + x]} + p[i][y * ps[i] + x], 0, 255));
    ++i;
  });
}

void clearMbResidual(const ResidualPlanes& view, int32_t column, int32_t row) {
  forMbBlocks(view, column, row, [](int16_t* s, int32_t stride, int32_t size) {
    for (int32_t y = 0; y < size; ++y) std::fill(s + y * stride, s + y * stride + size, int16_t{0});
  });
}

// plane += other over one macroblock.
void addMbResidual(const ResidualPlanes& into, const ResidualPlanes& from, int32_t column, int32_t row) {
  const int16_t* f[3];
  int32_t fs[3];
  int i = 0;
  forMbBlocks(from, column, row, [&](const int16_t* s, int32_t stride, int32_t) {
    f[i] = s;
    fs[i++] = stride;
  });
  i = 0;
  forMbBlocks(into, column, row, [&](int16_t* t, int32_t stride, int32_t size) {
    for (int32_t y = 0; y < size; ++y)
      for (int32_t x = 0; x < size; ++x)
        t[y * stride + x] = static_cast<int16_t>(
            std::clamp(int32_t{t[y * stride + x]} + f[i][y * fs[i] + x], -32768, 32767));
    ++i;
  });
}

}  // namespace h264
