/*
 * Resamples a base layer's 16-bit residual into a window of the enhancement picture by bilinear
 * interpolation whose two taps stay inside one base transform block. Setup turns the geometry into
 * taps per column and row; a horizontal pass then writes base rows of window width into
 * horizontal_, and a vertical pass blends two of them into each filtered window row. Type 0 copies
 * instead, and interlace modes above 0 run a plan of passes. Taps, column runs and scratch rows
 * are shared members, so filterMacroblocks depends on the beginMacroblockResidual call before it.
 */
#include "decoder/residual_upsampling.h"

#include <algorithm>
#include <new>

#include "decoder/field_resampling.h"
#include "decoder/resampling_planes.h"
#include "decoder/resize_setup.h"
#include "macroblock/mb_data_control.h"

namespace h264 {

namespace {

// Horizontal: (16 - phase) * first + phase * second for every window column of one base row.
void bilinearRow(const int16_t* row, const int32_t* first, const int32_t* second, const uint8_t* phase, int32_t begin,
                 int32_t end, int32_t* out) {
  for (int32_t x = begin; x < end; ++x) {
    // The weights sum to 16 and the sum stays unscaled, so nothing is rounded until the vertical
    // pass. At phase 4, samples 8 and 24 give 12 * 8 + 4 * 24 = 192, which is 16 times 12.
    const int32_t f = phase[x];
    out[x] = (16 - f) * row[first[x]] + f * row[second[x]];
  }
}

// Vertical over the horizontal results, scale 256 with rounding.
void bilinearColumns(const int32_t* top, const int32_t* bottom, int32_t phase, int32_t begin, int32_t end,
                     int16_t* out) {
  // Both passes together weigh by 16 * 16 = 256, and 128 rounds to nearest. Top 192 and bottom 64
  // at phase 8 give (1536 + 512 + 128) >> 8 = 8. No weight is negative, so the result stays within
  // the range of the input residuals and fits 16 bits.
  for (int32_t x = begin; x < end; ++x)
    out[x] = static_cast<int16_t>((top[x] * (16 - phase) + bottom[x] * phase + 128) >> 8);
}

}  // namespace

// A tap outside the block of the nearest base sample is pulled back to the block's edge, and both
// weights then fall on one sample. Doubling 16 luma columns to 32, window sample 7 lies at
// position 52: k = 3, phase 4, nearest 3, so 4-sample blocks read 3 and 3, 8-sample blocks 3 and
// 4. Sample 8 lies at 60 with nearest 4, and 4-sample blocks read 4 and 4.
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
    // Window samples before the first base sample centre have negative positions; raised to 0 they
    // take base sample 0 at phase 0.
    const int64_t p = std::max<int64_t>(positions.position(i), 0);
    const int32_t phase = static_cast<int32_t>(p & 15);
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(p >> 4, last));
    const int32_t nearest = phase >= 8 && k + 1 <= last ? k + 1 : k;
    taps.phase[i] = static_cast<uint8_t>(phase);
    taps.nearest[i] = nearest;
    for (int b = 0; b < 2; ++b) {
      const int32_t size = 4 << b;
      const int32_t blockStart = nearest / size * size;
      // As k is nearest or nearest - 1, at most one of the two taps is moved. The upper limit is
      // the end of the block, not last, so the base size has to be a multiple of the block size
      // for second to stay inside the plane.
      taps.first[b][i] = std::max(k, blockStart);
      taps.second[b][i] = std::min(k + 1, blockStart + size - 1);
    }
  }
}

Status ResidualUpsampler::fail(Status status, std::string cause) {
  failureCause_ = std::move(cause);
  return status;
}

namespace {

// The base rows [first, end) that window rows [rowBegin, rowEnd) read with either block size.
void baseRowsOf(const ResidualTaps& rows, int32_t rowBegin, int32_t rowEnd, int32_t& first, int32_t& end) {
  // Needs a span that is not empty, which both filters check first. Both block sizes are covered
  // because the one in use can change between macroblocks, so the range may hold a row that the
  // chosen size does not read.
  first = rows.first[0][static_cast<size_t>(rowBegin)];
  end = first + 1;
  for (int32_t y = rowBegin; y < rowEnd; ++y)
    for (int b = 0; b < 2; ++b) {
      first = std::min({first, rows.first[b][y], rows.second[b][y]});
      end = std::max({end, rows.first[b][y] + 1, rows.second[b][y] + 1});
    }
}

}  // namespace

// Luma: the transform size of a base macroblock decides the blocks in both passes. The window
// columns come in runs of one base macroblock column, so the choice is made per run and
// macroblock row, not per sample. Window rows [rowBegin, rowEnd) and columns [begin, end).
void ResidualUpsampler::filterLuma(const int16_t* base, int32_t baseStride, const MbDataControl& baseMbs,
                                   const PlaneGeometry& g, const WindowSpan& rowSpan, const WindowSpan& columnSpan,
                                   int16_t* window, int32_t windowStride) {
  const ResidualTaps& columns = columns_[0];
  const ResidualTaps& rows = rows_[0];
  const int32_t width = g.outWidth;
  const uint32_t widthInMbs = baseMbs.widthInMbs();
  if (rowSpan.begin >= rowSpan.end || columnSpan.begin >= columnSpan.end) return;
  int32_t firstRow = 0, endRow = 0;
  baseRowsOf(rows, rowSpan.begin, rowSpan.end, firstRow, endRow);
  // The transform size, and with it the column taps, can change at a base macroblock row, so the
  // horizontal pass goes by those rows. horizontal_ is indexed by base row; rows outside
  // [firstRow, endRow) keep old contents and are not read below.
  for (int32_t mbRow = firstRow / 16; mbRow < g.inHeight / 16 && 16 * mbRow < endRow; ++mbRow) {
    for (const MbRun& run : columnRuns_) {
      const int32_t begin = std::max(run.begin, columnSpan.begin), end = std::min(run.end, columnSpan.end);
      if (begin >= end) continue;
      const int b = baseMbs.mb(uint32_t(mbRow) * widthInMbs + uint32_t(run.mb)).transformSize8x8Flag ? 1 : 0;
      // The taps of the chosen block size are gathered at their own window columns, so one
      // bilinearRow call can cross macroblocks of both transform sizes. They hold for this
      // macroblock row alone.
      std::copy(columns.first[b].begin() + begin, columns.first[b].begin() + end, first_.begin() + begin);
      std::copy(columns.second[b].begin() + begin, columns.second[b].begin() + end, second_.begin() + begin);
    }
    for (int32_t y = std::max(16 * mbRow, firstRow); y < std::min(16 * mbRow + 16, endRow); ++y)
      bilinearRow(base + static_cast<ptrdiff_t>(y) * baseStride, first_.data(), second_.data(), columns.phase.data(),
                  columnSpan.begin, columnSpan.end, horizontal_.data() + static_cast<ptrdiff_t>(y) * width);
  }
  for (int32_t y = rowSpan.begin; y < rowSpan.end; ++y) {
    // The nearest base row picks the macroblock. Its 4- or 8-sample block lies inside that
    // macroblock, so both rows blended below were filtered horizontally with the same transform
    // flag as is chosen here.
    const uint32_t mbRow = uint32_t(rows.nearest[y] / 16);
    int16_t* to = window + static_cast<ptrdiff_t>(y) * windowStride;
    for (const MbRun& run : columnRuns_) {
      const int32_t begin = std::max(run.begin, columnSpan.begin), end = std::min(run.end, columnSpan.end);
      if (begin >= end) continue;
      const int b = baseMbs.mb(mbRow * widthInMbs + uint32_t(run.mb)).transformSize8x8Flag ? 1 : 0;
      const int32_t* top = horizontal_.data() + static_cast<ptrdiff_t>(rows.first[b][y]) * width;
      const int32_t* bottom = horizontal_.data() + static_cast<ptrdiff_t>(rows.second[b][y]) * width;
      bilinearColumns(top, bottom, rows.phase[y], begin, end, to);
    }
  }
}

// One block size for the whole plane: chroma (4), and luma between pictures of different frame
// structures (8). kind: the taps of luma (0) or chroma (1); block: 4-sample (0) or 8-sample (1).
void ResidualUpsampler::filterUniform(const int16_t* base, int32_t baseStride, const PlaneGeometry& g, int kind,
                                      int block, const WindowSpan& rowSpan, const WindowSpan& columnSpan,
                                      int16_t* window, int32_t windowStride) {
  const ResidualTaps& columns = columns_[kind];
  const ResidualTaps& rows = rows_[kind];
  const int32_t width = g.outWidth;
  if (rowSpan.begin >= rowSpan.end || columnSpan.begin >= columnSpan.end) return;
  int32_t firstRow = 0, endRow = 0;
  baseRowsOf(rows, rowSpan.begin, rowSpan.end, firstRow, endRow);
  // The planes use horizontal_ in turn, so the vertical pass of one has to finish before the next
  // begins. Chroma rows lie g.outWidth apart, half the luma width, and fit the space sized for
  // luma.
  for (int32_t y = firstRow; y < endRow; ++y)
    bilinearRow(base + static_cast<ptrdiff_t>(y) * baseStride, columns.first[block].data(),
                columns.second[block].data(), columns.phase.data(), columnSpan.begin, columnSpan.end,
                horizontal_.data() + static_cast<ptrdiff_t>(y) * width);
  for (int32_t y = rowSpan.begin; y < rowSpan.end; ++y) {
    const int32_t* top = horizontal_.data() + static_cast<ptrdiff_t>(rows.first[block][y]) * width;
    const int32_t* bottom = horizontal_.data() + static_cast<ptrdiff_t>(rows.second[block][y]) * width;
    bilinearColumns(top, bottom, rows.phase[y], columnSpan.begin, columnSpan.end,
                    window + static_cast<ptrdiff_t>(y) * windowStride);
  }
}

Status ResidualUpsampler::prepareTaps(const ResamplingPass& pass) {
  const ResizeParameters& p = pass.geometry;
  try {
    buildResidualTaps(passLumaColumns(pass), columns_[0]);
    buildResidualTaps(passLumaRows(pass), rows_[0]);
    buildResidualTaps(passChromaColumns(pass), columns_[1]);
    buildResidualTaps(passChromaRows(pass), rows_[1]);
    first_.resize(size_t(p.m_iOutWidth));
    second_.resize(size_t(p.m_iOutWidth));
    // One row of window width for each base row: 288 base rows and a window 704 wide take 202752
    // entries. Chroma needs a quarter of that.
    horizontal_.resize(size_t(p.m_iInHeight) * size_t(p.m_iOutWidth));
  } catch (const std::bad_alloc&) {
    return fail(Failed, "no memory for residual up-sampling");
  }
  return Ok;
}

// Between pictures of different frame structures: the passes of the interlace mode (fields in
// their own geometry), luma in 8-sample blocks whatever the base's transform sizes, and a field
// resampled alone completing the frame.
Status ResidualUpsampler::upsampleInterlaced(const ResidualPlanes& base, const ResizeParameters& p,
                                             const ResidualPlanes& out) {
  const ResamplingPlan plan = resamplingPlan(p);
  std::string cause;
  if (checkResamplingPlan(plan, cause) != Ok) return fail(Failed, cause);
  for (int32_t i = 0; i < plan.passCount; ++i) {
    const ResamplingPass& pass = plan.passes[i];
    const ResizeParameters& g = pass.geometry;
    const ResidualPlanes from = passView(base, pass.baseParity);
    const ResidualPlanes to = passView(out, pass.targetParity);
    const ResidualPlanes window = windowView(to, g.m_iPosX, g.m_iPosY, g.m_iOutWidth, g.m_iOutHeight);
    // The passes may differ in geometry, so the taps are rebuilt for each before its three planes
    // are filtered.
    H264_RETURN_ON_ERROR(prepareTaps(pass));
    const PlaneGeometry luma = planeGeometry(g, 0), chroma = planeGeometry(g, 1);
    filterUniform(from.luma, from.lumaStride, luma, 0, 1, wholeRows(luma), wholeColumns(luma), window.luma,
                  window.lumaStride);
    filterUniform(from.cb, from.chromaStride, chroma, 1, 0, wholeRows(chroma), wholeColumns(chroma), window.cb,
                  window.chromaStride);
    filterUniform(from.cr, from.chromaStride, chroma, 1, 0, wholeRows(chroma), wholeColumns(chroma), window.cr,
                  window.chromaStride);
    for (int c = 0; c < 3; ++c) {
      const PlaneGeometry pg = planeGeometry(g, c);
      fillOutsideWindow(componentPlane(to, c), componentStride(to, c), pg.width, pg.height, pg.posX, pg.posY,
                        pg.outWidth, pg.outHeight, int16_t{0});
    }
  }
  // Runs after the passes, because the field that completes the frame has to be resampled first; a
  // negative parity means that there is nothing to complete.
  if (plan.completingParity >= 0) completeResidualFrame(out, p, plan.completingParity);
  return Ok;
}

Status ResidualUpsampler::upsampleResidual(const ResidualPlanes& base, const MbDataControl& baseMbs,
                                           const ResizeParameters& p, const ResidualPlanes& out) {
  std::string cause;
  // The window has to be known to lie inside the picture, at even places, before windowView moves
  // the plane pointers by it.
  if (checkResizeWindow(p, cause) != Ok) return fail(Failed, cause);
  if (!viewsMatch(base, out, p)) return fail(Failed, "the residual planes do not have the sizes of the layers");
  if (p.m_iInterlaceMode != 0) return upsampleInterlaced(base, p, out);
  const ResidualPlanes window = windowView(out, p.m_iPosX, p.m_iPosY, p.m_iOutWidth, p.m_iOutHeight);
  if (p.m_iSpatialScalabilityType == 0) {
    // The type is taken as given in the parameters, so the sizes are compared here: the copy below
    // reads a rectangle of the window's size from the base planes.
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
  H264_RETURN_ON_ERROR(prepareFiltering(baseMbs, p));
  const PlaneGeometry luma = planeGeometry(p, 0), chroma = planeGeometry(p, 1);
  filterLuma(base.luma, base.lumaStride, baseMbs, luma, wholeRows(luma), wholeColumns(luma), window.luma,
             out.lumaStride);
  filterUniform(base.cb, base.chromaStride, chroma, 1, 0, wholeRows(chroma), wholeColumns(chroma), window.cb,
                out.chromaStride);
  filterUniform(base.cr, base.chromaStride, chroma, 1, 0, wholeRows(chroma), wholeColumns(chroma), window.cr,
                out.chromaStride);
  fillOutside(p, out);
  return Ok;
}

// The checks and tables of filtering a progressive window of another size.
Status ResidualUpsampler::prepareFiltering(const MbDataControl& baseMbs, const ResizeParameters& p) {
  const int32_t widthInMbs = p.m_iInWidth / 16;
  const int32_t heightInMbs = p.m_iInHeight / 16;
  // filterLuma finds a base macroblock by dividing sample places by 16, so the macroblock data
  // must have exactly this width and cover the whole base. A 352x288 base needs 22 columns, 18
  // rows and 396 entries.
  if (p.m_iInWidth % 16 != 0 || p.m_iInHeight % 16 != 0 || baseMbs.widthInMbs() != uint32_t(widthInMbs) ||
      baseMbs.frameHeightInMbs() != uint32_t(heightInMbs) || baseMbs.count() < uint32_t(widthInMbs * heightInMbs))
    return fail(Failed, "the base macroblock data do not match the base layer size");
  H264_RETURN_ON_ERROR(prepareTaps(resamplingPlan(p).passes[0]));
  try {
    columnRuns_.clear();
    for (int32_t x = 0; x < p.m_iOutWidth; ++x) {
      // nearest does not decrease along the window, so a base macroblock column gives at most one
      // run and the runs join without gaps. Doubling a base 32 wide, window column 31 is nearest
      // to base sample 15 and column 32 to 16: the runs are [0, 32) for macroblock 0 and [32, 64)
      // for 1.
      const int32_t mb = columns_[0].nearest[x] / 16;
      if (columnRuns_.empty() || columnRuns_.back().mb != mb)
        columnRuns_.push_back({mb, x, x + 1});
      else
        columnRuns_.back().end = x + 1;
    }
  } catch (const std::bad_alloc&) {
    return fail(Failed, "no memory for residual up-sampling");
  }
  return Ok;
}

void ResidualUpsampler::fillOutside(const ResizeParameters& p, const ResidualPlanes& out) {
  for (int c = 0; c < 3; ++c) {
    const PlaneGeometry g = planeGeometry(p, c);
    // The zero is typed because the template deduces Sample from both the plane pointer and the
    // value; a plain 0 would deduce int and not compile.
    fillOutsideWindow(componentPlane(out, c), componentStride(out, c), g.width, g.height, g.posX, g.posY, g.outWidth,
                      g.outHeight, int16_t{0});
  }
}

bool ResidualUpsampler::upsamplesByMacroblock(const ResizeParameters& p) {
  return p.m_iInterlaceMode == 0 && p.m_iSpatialScalabilityType != 0;
}

Status ResidualUpsampler::beginMacroblockResidual(const ResidualPlanes& base, const MbDataControl& baseMbs,
                                                  const ResizeParameters& p, const ResidualPlanes& out) {
  std::string cause;
  if (checkResizeWindow(p, cause) != Ok) return fail(Failed, cause);
  if (!viewsMatch(base, out, p)) return fail(Failed, "the residual planes do not have the sizes of the layers");
  if (!upsamplesByMacroblock(p)) return fail(Failed, "residual up-sampling by macroblock needs a filtered window");
  H264_RETURN_ON_ERROR(prepareFiltering(baseMbs, p));
  // Comes after the last check, so a failing call leaves the output planes untouched.
  fillOutside(p, out);
  return Ok;
}

// Needs the same parameters as the preceding beginMacroblockResidual and no upsampleResidual on
// this object in between, which would replace the taps. The horizontal pass is redone for the base
// rows of each run, so the result does not depend on the order of the runs.
void ResidualUpsampler::filterMacroblocks(const ResidualPlanes& base, const MbDataControl& baseMbs,
                                          const ResizeParameters& p, const ResidualPlanes& out,
                                          const MacroblockDemand& demand) {
  const ResidualPlanes window = windowView(out, p.m_iPosX, p.m_iPosY, p.m_iOutWidth, p.m_iOutHeight);
  const PlaneGeometry luma = planeGeometry(p, 0), chroma = planeGeometry(p, 1);
  forEachDemandRun(demand, [&](int32_t row, int32_t first, int32_t last) {
    filterLuma(base.luma, base.lumaStride, baseMbs, luma, windowSpanOf(row, row + 1, 16, luma.posY, luma.outHeight),
               windowSpanOf(first, last, 16, luma.posX, luma.outWidth), window.luma, out.lumaStride);
    const WindowSpan rows = windowSpanOf(row, row + 1, 8, chroma.posY, chroma.outHeight);
    const WindowSpan columns = windowSpanOf(first, last, 8, chroma.posX, chroma.outWidth);
    filterUniform(base.cb, base.chromaStride, chroma, 1, 0, rows, columns, window.cb, out.chromaStride);
    filterUniform(base.cr, base.chromaStride, chroma, 1, 0, rows, columns, window.cr, out.chromaStride);
  });
}

}  // namespace h264
