#pragma once
#include <cstdint>

#include "syntax/resize_parameters.h"

namespace h264 {

// One dimension of one plane in inter-layer resampling: the base size, the window size, and for
// chroma the phases of both layers (each twice the chroma phase of the syntax).
struct AxisScaling {
  int32_t inSize = 0;
  int32_t outSize = 0;
  bool chroma = false;
  int32_t phase = 0;      // enhancement: 2 * chroma phase
  int32_t basePhase = 0;  // base: 2 * base chroma phase
  bool rows = false;      // rows reduced in size use the 15-bit step
};

// The sizes of one component's planes in a record: luma as given, chroma halved.
struct PlaneGeometry {
  int32_t inWidth = 0;  // base plane
  int32_t inHeight = 0;
  int32_t outWidth = 0;  // window
  int32_t outHeight = 0;
  int32_t posX = 0;
  int32_t posY = 0;
  int32_t width = 0;  // enhancement plane
  int32_t height = 0;
};
// component 0 luma, 1 and 2 chroma.
PlaneGeometry planeGeometry(const ResizeParameters& parameters, int component);

AxisScaling lumaColumns(const ResizeParameters& parameters);
AxisScaling lumaRows(const ResizeParameters& parameters);
AxisScaling chromaColumns(const ResizeParameters& parameters);
AxisScaling chromaRows(const ResizeParameters& parameters);

// Where each output sample of the window lies in the base plane, in 1/16 of a base sample:
// position(i) for window sample i. Same sizes step by 16; other ratios by a 16-bit fixed-point
// step (15-bit for rows reduced in size), so that encoder and decoder agree on every position.
class AxisPositions {
 public:
  explicit AxisPositions(const AxisScaling& axis);
  // The fixed-point step fits its bits: always for an enlargement or the same size, for a
  // reduction only rows of at least half the base size; columns are never reduced.
  bool stepFits() const { return fits_; }
  int64_t position(int32_t i) const {
    if (sameSize_) return offset_ + 16 * int64_t{i};
    return ((start_ + int64_t{i} * step_) >> shift_) - offset_;
  }
  // The base sample nearest to window sample i (positions rounded, kept inside the base).
  int32_t nearest(int32_t i) const;

 private:
  int32_t inSize_ = 0;
  bool sameSize_ = false;
  bool fits_ = true;
  int64_t step_ = 0;
  int64_t start_ = 0;
  int32_t shift_ = 12;
  int64_t offset_ = 0;  // same size: added; otherwise subtracted after the shift
};

}  // namespace h264
