#include "decoder/resampling_positions.h"

namespace h264 {

PlaneGeometry planeGeometry(const ResizeParameters& p, int component) {
  const int32_t s = component == 0 ? 0 : 1;
  return {p.m_iInWidth >> s, p.m_iInHeight >> s, p.m_iOutWidth >> s,  p.m_iOutHeight >> s,
          p.m_iPosX >> s,    p.m_iPosY >> s,     p.m_iGlobWidth >> s, p.m_iGlobHeight >> s};
}

AxisScaling lumaColumns(const ResizeParameters& p) { return {p.m_iInWidth, p.m_iOutWidth, false, 0, 0, false}; }

AxisScaling lumaRows(const ResizeParameters& p) { return {p.m_iInHeight, p.m_iOutHeight, false, 0, 0, true}; }

AxisScaling chromaColumns(const ResizeParameters& p) {
  return {p.m_iInWidth / 2, p.m_iOutWidth / 2, true, 2 * p.m_iChromaPhaseX, 2 * p.m_iBaseChromaPhaseX, false};
}

AxisScaling chromaRows(const ResizeParameters& p) {
  return {p.m_iInHeight / 2, p.m_iOutHeight / 2, true, 2 * p.m_iChromaPhaseY, 2 * p.m_iBaseChromaPhaseY, true};
}

// With a = base size and b = window size the step is a / b in 1/65536 (1/32768 for reduced
// rows); the start puts window sample 0 at its place relative to the base, sample centres
// aligned for luma and chroma at its phase. A dimension of the same size steps by whole samples,
// chroma shifted by the difference of the two phases (in 1/16 chroma sample: twice the phase
// difference of the doubled phases); luma is never shifted.
AxisPositions::AxisPositions(const AxisScaling& axis) : inSize_(axis.inSize) {
  const int64_t a = axis.inSize;
  const int64_t b = axis.outSize;
  if (a <= 0 || b <= 0) {
    fits_ = false;
    sameSize_ = true;
    return;
  }
  if (a == b) {
    sameSize_ = true;
    offset_ = axis.chroma ? 2 * (axis.phase - axis.basePhase) : 0;
    return;
  }
  const bool reduced = axis.rows && b < a;
  const int64_t one = reduced ? 32768 : 65536;  // the step's unit
  shift_ = reduced ? 11 : 12;
  const int64_t exactStep = (a * one + b / 2) / b;
  // Rows reduced to exactly half (a frame resampled to a field of the same frame size) have the
  // step 65536 in 15 bits: taken modulo 65536 it would be 0, and every row would read the same
  // base row, so it is kept whole there.
  const bool half = reduced && exactStep == 65536;
  fits_ = exactStep < 65536 || half;
  step_ = half ? exactStep : exactStep % 65536;
  if (axis.chroma) {
    const int64_t quarter = ((a * (one / 4) + b / 2) / b) % 65536;
    start_ = (quarter / 2) * (axis.phase + 4) + (reduced ? 1024 : 2048);
    offset_ = 2 * int64_t{axis.basePhase} + 8;
  } else {
    const int64_t half = ((a * (one / 2) + b / 2) / b) % 65536;
    start_ = half - (reduced ? 15360 : 30720);
    offset_ = 0;
  }
}

int32_t AxisPositions::nearest(int32_t i) const {
  int64_t n = (position(i) + 8) >> 4;
  if (n < 0) n = 0;
  if (n > inSize_ - 1) n = inSize_ - 1;
  return static_cast<int32_t>(n);
}

}  // namespace h264
