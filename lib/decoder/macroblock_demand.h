#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace h264 {

class MbDataControl;

// The enhancement macroblocks that read an inter-layer input (up-sampled texture or residual):
// one entry per macroblock of the enhancement picture, row by row, non-zero where the input is
// read. Up-sampling only these gives their samples exactly as up-sampling the whole picture
// would; the samples of the other macroblocks are left as they are.
struct MacroblockDemand {
  std::vector<uint8_t> needed;
  int32_t widthInMbs = 0;
  int32_t heightInMbs = 0;

  void reset(int32_t width, int32_t height) {
    widthInMbs = width;
    heightInMbs = height;
    needed.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  }
};

// Calls f(row, firstColumn, endColumn) for every run of needed macroblocks of a row.
template <typename F>
void forEachDemandRun(const MacroblockDemand& demand, F&& f) {
  for (int32_t row = 0; row < demand.heightInMbs; ++row) {
    const uint8_t* needed = demand.needed.data() + static_cast<size_t>(row) * static_cast<size_t>(demand.widthInMbs);
    int32_t column = 0;
    while (column < demand.widthInMbs) {
      if (needed[column] == 0) {
        ++column;
        continue;
      }
      const int32_t first = column;
      while (column < demand.widthInMbs && needed[column] != 0) ++column;
      f(row, first, column);
    }
  }
}

// The part [begin, end) of a window of size samples at offset pos that macroblock columns (or
// rows) [first, last) of size mbSize cover, in window coordinates; empty when begin >= end.
struct WindowSpan {
  int32_t begin = 0;
  int32_t end = 0;
};
inline WindowSpan windowSpanOf(int32_t first, int32_t last, int32_t mbSize, int32_t pos, int32_t size) {
  const int32_t from = first * mbSize > pos ? first * mbSize : pos;
  const int32_t to = last * mbSize < pos + size ? last * mbSize : pos + size;
  return {from - pos, to - pos};
}

// The macroblocks of a progressive enhancement frame (its macroblock data row by row) that read
// the up-sampled base texture: those in base mode over intra base macroblocks (IntraBase), and
// over a base of any other ratio every base-mode macroblock, whose parts over intra base
// macroblocks take the texture. upsampledMotion is the base's macroblock data in this frame's
// geometry. False when the two do not have the frame's size or memory runs out.
bool demandTexture(const MbDataControl& frame, const MbDataControl& upsampledMotion, bool anyRatio,
                   MacroblockDemand& demand);
// The macroblocks that read the up-sampled base residual: those that predict their residual.
bool demandResidual(const MbDataControl& frame, MacroblockDemand& demand);

}  // namespace h264
