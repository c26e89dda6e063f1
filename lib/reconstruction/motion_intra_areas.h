#pragma once
#include <cstdint>

#include "bitstream/status.h"
#include "macroblock/sample_planes.h"
#include "syntax/resize_parameters.h"

namespace h264 {

class MbDataControl;
struct MbSampleBuffer;

// The parts of a base-mode macroblock whose base area is intra. With an extended spatial ratio a
// macroblock may lie over up to four base macroblocks, some intra and some inter; its motion
// comes from the inter ones, and after motion compensation the parts over intra ones take the
// up-sampled base texture instead. The parts are the quadrants that the base macroblock
// boundaries, projected into the macroblock, cut it into.
struct BaseIntraAreas {
  // Luma samples of the macroblock, columns x0 .. x1 - 1 and rows y0 .. y1 - 1.
  struct Area {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
    bool operator==(const Area&) const = default;
  };
  int32_t count = 0;
  Area luma[4];

  // The chroma samples of an area: those whose co-sited (top-left) luma sample lies in it.
  static Area chroma(const Area& a) { return {(a.x0 + 1) >> 1, (a.y0 + 1) >> 1, (a.x1 + 1) >> 1, (a.y1 + 1) >> 1}; }
};

namespace BaseIntraAreaCause {
inline constexpr const char* kFieldGeometry =
    "intra areas of base-mode macroblocks in field pictures and MBAFF frames are not built yet";
inline constexpr const char* kEmptyGeometry = "the resampling geometry has an empty window or base layer";
inline constexpr const char* kBaseSize = "the base macroblock data do not have the size of the base layer";
}  // namespace BaseIntraAreaCause

// The areas of the macroblock at (column, row) of the enhancement picture that lie over intra
// macroblocks of the base picture (base: its macroblock data at the base resolution), for the
// geometry of parameters (the window of the current picture). The covered base macroblocks are
// those that motion up-sampling uses: the one under the macroblock's sample (1, 1), with its
// right, lower and lower-right neighbours where sample 13 lies beyond it; the boundary between
// two of them falls at the first sample of the macroblock that maps into the second. Base luma
// position of window sample u: (m_iInWidth * u + m_iOutWidth / 2) / m_iOutWidth (rows alike),
// u and the result kept inside the window and the base picture. A macroblock not entirely inside
// the window has no areas. Progressive frames only: other structures fail with cause set.
Status findBaseIntraAreas(const ResizeParameters& parameters, const MbDataControl& base, int32_t column,
                          int32_t row, BaseIntraAreas& areas, const char*& cause);

// Overwrites the areas of the prediction (luma, and the chroma of each area) with the
// up-sampled base texture at the macroblock (column, row) of a frame view.
void overwriteBaseIntraAreas(const BaseIntraAreas& areas, const TexturePlanes& texture, int32_t column, int32_t row,
                             MbSampleBuffer& prediction);

}  // namespace h264
