#pragma once
#include <cstdint>

#include "macroblock/mb_data_control.h"
#include "macroblock/picture.h"
#include "macroblock/sample_buffer.h"
#include "macroblock/sample_planes.h"

namespace h264 {

// The samples of one macroblock in a picture's planes: its first luma and chroma samples and the
// row strides to use (doubled for a field).
template <typename Sample>
struct MbArea {
  Sample* luma = nullptr;
  Sample* chroma[2] = {};
  int32_t lumaStride = 0;
  int32_t chromaStride = 0;
};

// Where the macroblock of an access lies in the frame view of a picture: in the field of the
// picture's structure for a field picture (its rows are field rows), on every other row of its
// pair for a field macroblock of an MBAFF frame, else on the frame rows.
template <typename Sample>
MbArea<Sample> locateMbArea(const PlanesView<Sample>& frame, int32_t structure, const MbAccess& access) {
  PlanesView<Sample> view = structure == FramePicture ? frame : frame.field(structure == BottomField ? 1 : 0);
  int64_t lumaRow = 16 * int64_t{access.row};
  int64_t chromaRow = 8 * int64_t{access.row};
  int32_t step = 1;
  if (access.mbaff && access.current->fieldFlag) {
    const int64_t parity = access.row & 1;
    lumaRow = 32 * int64_t{access.row >> 1} + parity;
    chromaRow = 16 * int64_t{access.row >> 1} + parity;
    step = 2;
  }
  MbArea<Sample> area;
  area.luma = view.luma + lumaRow * view.lumaStride + 16 * int64_t{access.column};
  area.chroma[0] = view.cb + chromaRow * view.chromaStride + 8 * int64_t{access.column};
  area.chroma[1] = view.cr + chromaRow * view.chromaStride + 8 * int64_t{access.column};
  area.lumaStride = view.lumaStride * step;
  area.chromaStride = view.chromaStride * step;
  return area;
}

// Copies between a macroblock's area of 16-bit planes and a work buffer.
inline void loadMbArea(const MbArea<int16_t>& area, MbSampleBuffer& buffer) {
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) buffer.luma()[y * MbSampleBuffer::Stride + x] = area.luma[y * area.lumaStride + x];
  for (int32_t c = 0; c < 2; ++c) {
    int16_t* to = c == 0 ? buffer.cb() : buffer.cr();
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x) to[y * MbSampleBuffer::Stride + x] = area.chroma[c][y * area.chromaStride + x];
  }
}

inline void storeMbArea(const MbSampleBuffer& buffer, const MbArea<int16_t>& area) {
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) area.luma[y * area.lumaStride + x] = buffer.luma()[y * MbSampleBuffer::Stride + x];
  for (int32_t c = 0; c < 2; ++c) {
    const int16_t* from = c == 0 ? buffer.cb() : buffer.cr();
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x) area.chroma[c][y * area.chromaStride + x] = from[y * MbSampleBuffer::Stride + x];
  }
}

inline void clearMbArea(const MbArea<int16_t>& area) {
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) area.luma[y * area.lumaStride + x] = 0;
  for (int32_t c = 0; c < 2; ++c)
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x) area.chroma[c][y * area.chromaStride + x] = 0;
}

}  // namespace h264
