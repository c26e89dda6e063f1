#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/status.h"
#include "decoder/macroblock_demand.h"
#include "decoder/resampling_positions.h"
#include "macroblock/sample_planes.h"
#include "syntax/resize_parameters.h"

namespace h264 {

class MbDataControl;
struct ResamplingPass;

// One dimension's bilinear taps: for every window sample its phase and the two base samples it
// weighs, kept inside the transform block of the nearest base sample, once for 4-sample and
// once for 8-sample blocks.
struct ResidualTaps {
  std::vector<uint8_t> phase;
  std::vector<int32_t> nearest;
  std::vector<int32_t> first[2];  // [0] 4-sample blocks, [1] 8-sample blocks
  std::vector<int32_t> second[2];
};
void buildResidualTaps(const AxisScaling& axis, ResidualTaps& taps);

// Up-samples the residual of a base layer to the geometry of its enhancement layer: bilinear,
// never across a transform block boundary of the base (luma blocks of 8 where the base
// macroblock uses the 8x8 transform, else 4; chroma 4). Residual planes are 16-bit; the base
// planes are m_iInWidth x m_iInHeight (chroma halved), the output planes m_iGlobWidth x
// m_iGlobHeight and must not overlap them. Outside the window the residual is 0. The scratch
// space lives with the object and grows with the largest picture seen.
class ResidualUpsampler {
 public:
  // baseMbs: the base picture's macroblock data (their transform sizes). Type 0 moves the base
  // into the window. Between pictures of different frame structures (interlace modes above 0)
  // the residual is always filtered, frame or field to frame or field, luma in 8-sample blocks.
  Status upsampleResidual(const ResidualPlanes& base, const MbDataControl& baseMbs, const ResizeParameters& parameters,
                          const ResidualPlanes& out);

  // Filtering by macroblock, for a layer whose macroblocks read the residual only at their own
  // place: beginMacroblockResidual checks and prepares what upsampleResidual would and sets the
  // samples outside the window to 0; filterMacroblocks then filters the window samples of the
  // demanded macroblocks (of the output picture), which come out as upsampleResidual gives them.
  // Only for a filtered window between progressive pictures (upsamplesByMacroblock).
  static bool upsamplesByMacroblock(const ResizeParameters& parameters);
  Status beginMacroblockResidual(const ResidualPlanes& base, const MbDataControl& baseMbs,
                                 const ResizeParameters& parameters, const ResidualPlanes& out);
  void filterMacroblocks(const ResidualPlanes& base, const MbDataControl& baseMbs, const ResizeParameters& parameters,
                         const ResidualPlanes& out, const MacroblockDemand& demand);

  // Why the last failing call failed.
  const std::string& failureCause() const { return failureCause_; }

 private:
  // Window columns whose nearest base samples lie in one base macroblock column.
  struct MbRun {
    int32_t mb = 0;
    int32_t begin = 0;
    int32_t end = 0;
  };

  Status fail(Status status, std::string cause);
  static WindowSpan wholeRows(const PlaneGeometry& g) { return {0, g.outHeight}; }
  static WindowSpan wholeColumns(const PlaneGeometry& g) { return {0, g.outWidth}; }
  // The window rows and columns of the spans (window coordinates) of one plane.
  void filterLuma(const int16_t* base, int32_t baseStride, const MbDataControl& baseMbs, const PlaneGeometry& g,
                  const WindowSpan& rows, const WindowSpan& columns, int16_t* window, int32_t windowStride);
  void filterUniform(const int16_t* base, int32_t baseStride, const PlaneGeometry& g, int kind, int block,
                     const WindowSpan& rows, const WindowSpan& columns, int16_t* window, int32_t windowStride);
  Status prepareFiltering(const MbDataControl& baseMbs, const ResizeParameters& parameters);
  void fillOutside(const ResizeParameters& parameters, const ResidualPlanes& out);
  Status prepareTaps(const ResamplingPass& pass);
  Status upsampleInterlaced(const ResidualPlanes& base, const ResizeParameters& parameters, const ResidualPlanes& out);

  ResidualTaps columns_[2];  // luma, chroma
  ResidualTaps rows_[2];
  std::vector<MbRun> columnRuns_;  // luma
  std::vector<int32_t> first_;     // luma columns of one base macroblock row, by transform size
  std::vector<int32_t> second_;
  std::vector<int32_t> horizontal_;  // horizontal pass: base rows x window columns
  std::string failureCause_;
};

}  // namespace h264
