#include "decoder/residual_upsampling.h"

#include <algorithm>
#include <new>

#include "decoder/resampling_planes.h"
#include "decoder/resize_setup.h"
#include "macroblock/mb_data_control.h"

namespace h264 {

namespace {

// Horizontal: (16 - phase) * first + phase * second for every window column of one base row.
void bilinearRow(const int16_t* row, const int32_t* first, const int32_t* second, const uint8_t* phase, int32_t begin,
                 int32_t end, int32_t* out) {
  for (int32_t x = begin; x < end; ++x) {
    const int32_t f = phase[x];
    out[x] = (16 - f) * row[first[x]] + f * row[second[x]];
  }
}

// Vertical over the horizontal results, scale 256 with rounding.
void bilinearColumns(const int32_t* top, const int32_t* bottom, int32_t phase, int32_t begin, int32_t end,
                     int16_t* out) {
  for (int32_t x = begin; x < end; ++x)
    out[x] = static_cast<int16_t>((top[x] * (16 - phase) + bottom[x] * phase + 128) >> 8);
}

}  // namespace

void buildResidualTaps(const AxisScaling& axis, ResidualTaps& taps) {
  const AxisPositions positions(axis);
  const size_t n = static_cast<size_t>(axis.outSize);
  taps.phase.resize(n);
  taps.nearest.resize(n);
  for (int b = 0; b < 2; ++b) {
    taps.first[b].resize(n);
    taps.second[b].resize(n);
  }
  const int64_t last = axis.inSize - 1;
  for (int32_t i = 0; i < axis.outSize; ++i) {
    const int64_t p = std::max<int64_t>(positions.position(i), 0);
    const int32_t phase = static_cast<int32_t>(p & 15);
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(p >> 4, last));
    const int32_t nearest = phase >= 8 && k + 1 <= last ? k + 1 : k;
    taps.phase[i] = static_cast<uint8_t>(phase);
    taps.nearest[i] = nearest;
    for (int b = 0; b < 2; ++b) {
      const int32_t size = 4 << b;
      const int32_t blockStart = nearest / size * size;
      taps.first[b][i] = std::max(k, blockStart);
      taps.second[b][i] = std::min(k + 1, blockStart + size - 1);
    }
  }
}

Status ResidualUpsampler::fail(Status status, std::string cause) {
  failureCause_ = std::move(cause);
  return status;
}

// Luma: the transform size of a base macroblock decides the blocks in both passes. The window
// columns come in runs of one base macroblock column, so the choice is made per run and
// macroblock row, not per sample.
void ResidualUpsampler::filterLuma(const int16_t* base, int32_t baseStride, const MbDataControl& baseMbs,
                                   const PlaneGeometry& g, int16_t* window, int32_t windowStride) {
  const ResidualTaps& columns = columns_[0];
  const ResidualTaps& rows = rows_[0];
  const int32_t width = g.outWidth;
  const uint32_t widthInMbs = baseMbs.widthInMbs();
  for (int32_t mbRow = 0; mbRow < g.inHeight / 16; ++mbRow) {
    for (const MbRun& run : columnRuns_) {
      const int b = baseMbs.mb(uint32_t(mbRow) * widthInMbs + uint32_t(run.mb)).transformSize8x8Flag ? 1 : 0;
      std::copy(columns.first[b].begin() + run.begin, columns.first[b].begin() + run.end, first_.begin() + run.begin);
      std::copy(columns.second[b].begin() + run.begin, columns.second[b].begin() + run.end,
                second_.begin() + run.begin);
    }
    for (int32_t y = 16 * mbRow; y < 16 * mbRow + 16; ++y)
      bilinearRow(base + static_cast<ptrdiff_t>(y) * baseStride, first_.data(), second_.data(), columns.phase.data(), 0,
                  width, horizontal_.data() + static_cast<ptrdiff_t>(y) * width);
  }
  for (int32_t y = 0; y < g.outHeight; ++y) {
    const uint32_t mbRow = uint32_t(rows.nearest[y] / 16);
    int16_t* to = window + static_cast<ptrdiff_t>(y) * windowStride;
    for (const MbRun& run : columnRuns_) {
      const int b = baseMbs.mb(mbRow * widthInMbs + uint32_t(run.mb)).transformSize8x8Flag ? 1 : 0;
      const int32_t* top = horizontal_.data() + static_cast<ptrdiff_t>(rows.first[b][y]) * width;
      const int32_t* bottom = horizontal_.data() + static_cast<ptrdiff_t>(rows.second[b][y]) * width;
      bilinearColumns(top, bottom, rows.phase[y], run.begin, run.end, to);
    }
  }
}

void ResidualUpsampler::filterChroma(const int16_t* base, int32_t baseStride, const PlaneGeometry& g, int16_t* window,
                                     int32_t windowStride) {
  const ResidualTaps& columns = columns_[1];
  const ResidualTaps& rows = rows_[1];
  const int32_t width = g.outWidth;
  for (int32_t y = 0; y < g.inHeight; ++y)
    bilinearRow(base + static_cast<ptrdiff_t>(y) * baseStride, columns.first[0].data(), columns.second[0].data(),
                columns.phase.data(), 0, width, horizontal_.data() + static_cast<ptrdiff_t>(y) * width);
  for (int32_t y = 0; y < g.outHeight; ++y) {
    const int32_t* top = horizontal_.data() + static_cast<ptrdiff_t>(rows.first[0][y]) * width;
    const int32_t* bottom = horizontal_.data() + static_cast<ptrdiff_t>(rows.second[0][y]) * width;
    bilinearColumns(top, bottom, rows.phase[y], 0, width, window + static_cast<ptrdiff_t>(y) * windowStride);
  }
}

Status ResidualUpsampler::upsampleResidual(const ResidualPlanes& base, const MbDataControl& baseMbs,
                                           const ResizeParameters& p, const ResidualPlanes& out) {
  if (p.m_iInterlaceMode != 0)
    return fail(Failed, "residual up-sampling between field and frame pictures (interlace mode " +
                            std::to_string(p.m_iInterlaceMode) + ") is not built");
  std::string cause;
  if (checkResizeWindow(p, cause) != Ok) return fail(Failed, cause);
  if (!viewsMatch(base, out, p)) return fail(Failed, "the residual planes do not have the sizes of the layers");
  const ResidualPlanes window = windowView(out, p.m_iPosX, p.m_iPosY, p.m_iOutWidth, p.m_iOutHeight);
  if (p.m_iSpatialScalabilityType == 0) {
    if (p.m_iOutWidth != p.m_iInWidth || p.m_iOutHeight != p.m_iInHeight)
      return fail(Failed, "a same-size base layer with a window of another size");
    for (int c = 0; c < 3; ++c) {
      const PlaneGeometry g = planeGeometry(p, c);
      fillOutsideWindow(componentPlane(out, c), componentStride(out, c), g.width, g.height, g.posX, g.posY, g.outWidth,
                        g.outHeight, int16_t{0});
      copyPlane(componentPlane(base, c), componentStride(base, c), componentPlane(window, c), componentStride(out, c),
                g.outWidth, g.outHeight);
    }
    return Ok;
  }
  const int32_t widthInMbs = p.m_iInWidth / 16;
  const int32_t heightInMbs = p.m_iInHeight / 16;
  if (p.m_iInWidth % 16 != 0 || p.m_iInHeight % 16 != 0 || baseMbs.widthInMbs() != uint32_t(widthInMbs) ||
      baseMbs.frameHeightInMbs() != uint32_t(heightInMbs) || baseMbs.count() < uint32_t(widthInMbs * heightInMbs))
    return fail(Failed, "the base macroblock data do not match the base layer size");
  try {
    buildResidualTaps(lumaColumns(p), columns_[0]);
    buildResidualTaps(lumaRows(p), rows_[0]);
    buildResidualTaps(chromaColumns(p), columns_[1]);
    buildResidualTaps(chromaRows(p), rows_[1]);
    first_.resize(size_t(p.m_iOutWidth));
    second_.resize(size_t(p.m_iOutWidth));
    horizontal_.resize(size_t(p.m_iInHeight) * size_t(p.m_iOutWidth));
    columnRuns_.clear();
    for (int32_t x = 0; x < p.m_iOutWidth; ++x) {
      const int32_t mb = columns_[0].nearest[x] / 16;
      if (columnRuns_.empty() || columnRuns_.back().mb != mb)
        columnRuns_.push_back({mb, x, x + 1});
      else
        columnRuns_.back().end = x + 1;
    }
  } catch (const std::bad_alloc&) {
    return fail(Failed, "no memory for residual up-sampling");
  }
  filterLuma(base.luma, base.lumaStride, baseMbs, planeGeometry(p, 0), window.luma, out.lumaStride);
  filterChroma(base.cb, base.chromaStride, planeGeometry(p, 1), window.cb, out.chromaStride);
  filterChroma(base.cr, base.chromaStride, planeGeometry(p, 2), window.cr, out.chromaStride);
  for (int c = 0; c < 3; ++c) {
    const PlaneGeometry g = planeGeometry(p, c);
    fillOutsideWindow(componentPlane(out, c), componentStride(out, c), g.width, g.height, g.posX, g.posY, g.outWidth,
                      g.outHeight, int16_t{0});
  }
  return Ok;
}

}  // namespace h264
