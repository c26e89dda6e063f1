#include "decoder/texture_upsampling.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decoder/field_resampling.h"
#include "decoder/resampling_planes.h"
#include "decoder/resampling_tables.h"
#include "decoder/resize_setup.h"
#include "macroblock/mb_data_control.h"
#include "reconstruction/small_math.h"

namespace h264 {

namespace {

using Kernel = const int8_t (*)[6];

// Luma and chroma differ only in the kernel and in the taps it uses: the four inner ones, or the two at
// k and k + 1.
template <int FirstTap, int TapCount>
struct Filter {
  static constexpr int First = FirstTap;
  static constexpr int Count = TapCount;
};
// The six-tap luma kernel has zeros in its outer taps at every phase: the four inner taps give
// the same sums with two fewer samples read per tap and pass.
constexpr bool outerLumaTapsZero() {
  for (const auto& phase : kLumaUpsamplingKernel)
    if (phase[0] != 0 || phase[5] != 0) return false;
  return true;
}
static_assert(outerLumaTapsZero());
using LumaFilter = Filter<1, 4>;
using ChromaFilter = Filter<2, 2>;

// The horizontal pass: base rows [rowBegin, rowEnd), window columns [begin, end), unnormalised
// (scale 32), into rows of width samples. The sums stay within -6 * 255 .. 38 * 255 (chroma
// 0 .. 32 * 255), so 16 bits hold them.
template <typename F>
void filterRows(const uint8_t* base, int32_t baseStride, int32_t rowBegin, int32_t rowEnd, const UpsamplingTaps& columns,
                int32_t begin, int32_t end, int32_t width, Kernel kernel, int16_t* out) {
  const int32_t* index = columns.index.data();
  const uint8_t* phase = columns.phase.data();
  // Inside the interior the taps are consecutive from the first: one index per sample.
  const int32_t interiorBegin = std::clamp(columns.interiorBegin, begin, end);
  const int32_t interiorEnd = std::clamp(columns.interiorEnd, interiorBegin, end);
  for (int32_t y = rowBegin; y < rowEnd; ++y) {
    const uint8_t* row = base + static_cast<ptrdiff_t>(y) * baseStride;
    int16_t* to = out + static_cast<ptrdiff_t>(y) * width;
    auto clamped = [&](int32_t from, int32_t until) {
      for (int32_t x = from; x < until; ++x) {
        const int32_t* taps = index + 6 * x;
        const int8_t* weight = kernel[phase[x]];
        int32_t sum = 0;
        for (int t = F::First; t < F::First + F::Count; ++t) sum += weight[t] * row[taps[t]];
        to[x] = static_cast<int16_t>(sum);
      }
    };
    clamped(begin, interiorBegin);
    for (int32_t x = interiorBegin; x < interiorEnd; ++x) {
      const uint8_t* samples = row + index[6 * x];
      const int8_t* weight = kernel[phase[x]];
      int32_t sum = 0;
      for (int t = F::First; t < F::First + F::Count; ++t) sum += weight[t] * samples[t];
      to[x] = static_cast<int16_t>(sum);
    }
    clamped(interiorEnd, end);
  }
}

// The vertical pass over the horizontal results for window rows [rowBegin, rowEnd) and columns
// [begin, end), normalised (scale 1024) and clipped. The division of the sum + 512 truncates
// toward zero; a negative dividend gives a value at most 0 either way, which the clip makes 0,
// so the shift gives the same samples.
template <typename F>
void filterColumns(const int16_t* horizontal, int32_t width, const UpsamplingTaps& rows, int32_t rowBegin,
                   int32_t rowEnd, int32_t begin, int32_t end, Kernel kernel, uint8_t* out, int32_t outStride) {
  for (int32_t y = rowBegin; y < rowEnd; ++y) {
    const int32_t* taps = rows.index.data() + 6 * y;
    const int8_t* weight = kernel[rows.phase[y]];
    const int16_t* from[6];
    int32_t w[6];
    for (int t = 0; t < 6; ++t) {
      from[t] = horizontal + static_cast<ptrdiff_t>(taps[t]) * width;
      w[t] = weight[t];
    }
    uint8_t* to = out + static_cast<ptrdiff_t>(y) * outStride;
    for (int32_t x = begin; x < end; ++x) {
      int32_t sum = 512;
      for (int t = F::First; t < F::First + F::Count; ++t) sum += w[t] * from[t][x];
      to[x] = clipSample(sum >> 10);
    }
  }
}

// The base rows [first, end) that window rows [rowBegin, rowEnd) read.
template <typename F>
void baseRowsOf(const UpsamplingTaps& rows, int32_t rowBegin, int32_t rowEnd, int32_t& first, int32_t& end) {
  first = rows.index[6 * static_cast<size_t>(rowBegin) + F::First];
  end = first + 1;
  for (int32_t y = rowBegin; y < rowEnd; ++y)
    for (int t = F::First; t < F::First + F::Count; ++t) {
      const int32_t k = rows.index[6 * static_cast<size_t>(y) + t];
      first = std::min(first, k);
      end = std::max(end, k + 1);
    }
}

// One plane: the window rows and columns given, through the horizontal results they need.
template <typename F>
void filterArea(const uint8_t* base, int32_t baseStride, const UpsamplingTaps& columns, const UpsamplingTaps& rows,
                int32_t width, int32_t rowBegin, int32_t rowEnd, int32_t begin, int32_t end, Kernel kernel,
                int16_t* horizontal, uint8_t* out, int32_t outStride) {
  if (rowBegin >= rowEnd || begin >= end) return;
  int32_t first = 0, last = 0;
  baseRowsOf<F>(rows, rowBegin, rowEnd, first, last);
  filterRows<F>(base, baseStride, first, last, columns, begin, end, width, kernel, horizontal);
  filterColumns<F>(horizontal, width, rows, rowBegin, rowEnd, begin, end, kernel, out, outStride);
}

// Neighbours of a base macroblock that count in the extension of constrained up-sampling.
namespace Neighbour {
inline constexpr uint32_t Above = 1;
inline constexpr uint32_t AboveRight = 2;
inline constexpr uint32_t Right = 4;
inline constexpr uint32_t BelowRight = 8;
inline constexpr uint32_t Below = 16;
inline constexpr uint32_t BelowLeft = 32;
inline constexpr uint32_t Left = 64;
inline constexpr uint32_t AboveLeft = 128;
}  // namespace Neighbour

// Rebuilds one n x n quadrant of a macroblock from the samples next to it. (qx, qy) is the
// quadrant's sample next to its outer corner, relative to the macroblock, (sx, sy) point away
// from that corner; the known row lies beyond the quadrant vertically, the known column
// horizontally, the corner sample diagonally. Neighbour samples are read only from neighbours
// that count, which exist.
void extendQuadrant(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t n, int32_t qx,
                    int32_t qy, int32_t sx, int32_t sy, bool vertical, bool horizontal, bool corner) {
  auto sample = [&](int32_t x, int32_t y) -> int32_t { return src[static_cast<ptrdiff_t>(y) * srcStride + x]; };
  int32_t row[8] = {};
  int32_t column[8] = {};
  if (vertical)
    for (int32_t x = 0; x < n; ++x) row[x] = sample(qx + sx * x, qy - sy);
  if (horizontal)
    for (int32_t y = 0; y < n; ++y) column[y] = sample(qx - sx, qy + sy * y);
  const int32_t cornerSample = corner ? sample(qx - sx, qy - sy) : 0;
  // The value of sample (x, y), counted from the corner, depends on x - y alone in the diagonal
  // fill and on x or y alone otherwise: one value per diagonal, row or column.
  int32_t diagonal[15];
  if (vertical && horizontal) {
    const int32_t k = corner ? cornerSample : (row[0] + column[0] + 1) >> 1;
    auto t = [&](int32_t i) { return i < 0 ? k : row[i]; };
    auto l = [&](int32_t i) { return i < 0 ? k : column[i]; };
    for (int32_t d = 1; d < n; ++d) {
      diagonal[n - 1 + d] = (t(d - 2) + 2 * t(d - 1) + t(d) + 2) >> 2;
      diagonal[n - 1 - d] = (l(d - 2) + 2 * l(d - 1) + l(d) + 2) >> 2;
    }
    diagonal[n - 1] = (row[0] + 2 * k + column[0] + 2) >> 2;
  }
  auto fill = [&](auto value) {
    for (int32_t y = 0; y < n; ++y) {
      uint8_t* to = dst + static_cast<ptrdiff_t>(qy + sy * y) * dstStride + qx;
      for (int32_t x = 0; x < n; ++x) to[sx * x] = static_cast<uint8_t>(value(x, y));
    }
  };
  if (vertical && horizontal) {
    fill([&](int32_t x, int32_t y) { return diagonal[x - y + n - 1]; });
  } else if (vertical) {
    fill([&](int32_t x, int32_t) { return row[x]; });
  } else if (horizontal) {
    fill([&](int32_t, int32_t y) { return column[y]; });
  } else {
    fill([&](int32_t, int32_t) { return cornerSample; });  // 0 when the corner does not count either
  }
}

// The four quadrants of a macroblock of size x size samples (16 luma, 8 chroma).
void extendMacroblock(const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t size,
                      uint32_t counting) {
  using namespace Neighbour;
  const int32_t n = size / 2;
  const int32_t last = size - 1;
  auto has = [counting](uint32_t bit) { return (counting & bit) != 0; };
  extendQuadrant(src, srcStride, dst, dstStride, n, 0, 0, 1, 1, has(Above), has(Left), has(AboveLeft));
  extendQuadrant(src, srcStride, dst, dstStride, n, last, 0, -1, 1, has(Above), has(Right), has(AboveRight));
  extendQuadrant(src, srcStride, dst, dstStride, n, 0, last, 1, -1, has(Below), has(Left), has(BelowLeft));
  extendQuadrant(src, srcStride, dst, dstStride, n, last, last, -1, -1, has(Below), has(Right), has(BelowRight));
}

}  // namespace

void buildUpsamplingTaps(const AxisScaling& axis, UpsamplingTaps& taps) {
  const AxisPositions positions(axis);
  taps.index.resize(6 * static_cast<size_t>(axis.outSize));
  taps.phase.resize(static_cast<size_t>(axis.outSize));
  const int64_t last = axis.inSize - 1;
  for (int32_t i = 0; i < axis.outSize; ++i) {
    const int64_t p = positions.position(i);
    const int64_t k = p >> 4;
    taps.phase[i] = static_cast<uint8_t>(p & 15);
    for (int t = 0; t < 6; ++t) taps.index[6 * i + t] = static_cast<int32_t>(std::clamp<int64_t>(k - 2 + t, 0, last));
  }
  // The interior: the samples whose taps are consecutive, when they form one run.
  auto consecutive = [&taps](int32_t i) {
    for (int t = 1; t < 6; ++t)
      if (taps.index[6 * i + t] != taps.index[6 * i] + t) return false;
    return true;
  };
  int32_t first = 0;
  while (first < axis.outSize && !consecutive(first)) ++first;
  int32_t end = first;
  while (end < axis.outSize && consecutive(end)) ++end;
  bool oneRun = true;
  for (int32_t i = end; i < axis.outSize && oneRun; ++i) oneRun = !consecutive(i);
  taps.interiorBegin = oneRun ? first : 0;
  taps.interiorEnd = oneRun ? end : 0;
}

Status TextureUpsampler::fail(Status status, std::string cause) {
  failureCause_ = std::move(cause);
  return status;
}

Status TextureUpsampler::checkSupported(const TexturePlanes& base, const ResizeParameters& p,
                                        const TexturePlanes& out) {
  std::string cause;
  if (checkResizeWindow(p, cause) != Ok) return fail(Failed, cause);
  if (!viewsMatch(base, out, p)) return fail(Failed, "the texture planes do not have the sizes of the layers");
  if (p.m_iSpatialScalabilityType == 0 && (p.m_iOutWidth != p.m_iInWidth || p.m_iOutHeight != p.m_iInHeight))
    return fail(Failed, "a same-size base layer with a window of another size");
  return Ok;
}

Status TextureUpsampler::prepareTables(const ResamplingPass& pass) {
  const ResizeParameters& p = pass.geometry;
  try {
    buildUpsamplingTaps(passLumaColumns(pass), columns_[0]);
    buildUpsamplingTaps(passLumaRows(pass), rows_[0]);
    buildUpsamplingTaps(passChromaColumns(pass), columns_[1]);
    buildUpsamplingTaps(passChromaRows(pass), rows_[1]);
    horizontal_.resize(static_cast<size_t>(p.m_iInHeight) * static_cast<size_t>(p.m_iOutWidth));
  } catch (const std::bad_alloc&) {
    return fail(Failed, "no memory for texture up-sampling");
  }
  return Ok;
}

void TextureUpsampler::filterWindow(const TexturePlanes& base, const ResizeParameters& p, const TexturePlanes& window) {
  const PlaneGeometry luma = planeGeometry(p, 0);
  filterRows<LumaFilter>(base.luma, base.lumaStride, 0, luma.inHeight, columns_[0], 0, luma.outWidth, luma.outWidth,
                         kLumaUpsamplingKernel, horizontal_.data());
  filterColumns<LumaFilter>(horizontal_.data(), luma.outWidth, rows_[0], 0, luma.outHeight, 0, luma.outWidth,
                            kLumaUpsamplingKernel, window.luma, window.lumaStride);
  const PlaneGeometry chroma = planeGeometry(p, 1);
  for (int c = 1; c < 3; ++c) {
    filterRows<ChromaFilter>(componentPlane(base, c), base.chromaStride, 0, chroma.inHeight, columns_[1], 0,
                             chroma.outWidth, chroma.outWidth, kChromaUpsamplingKernel, horizontal_.data());
    filterColumns<ChromaFilter>(horizontal_.data(), chroma.outWidth, rows_[1], 0, chroma.outHeight, 0,
                                chroma.outWidth, kChromaUpsamplingKernel, componentPlane(window, c),
                                window.chromaStride);
  }
}

bool TextureUpsampler::upsamplesByMacroblock(const ResizeParameters& p) {
  return p.m_iInterlaceMode == 0 && p.m_iSpatialScalabilityType != 0;
}

Status TextureUpsampler::beginMacroblockTexture(const TexturePlanes& base, const ResizeParameters& p,
                                                const TexturePlanes& out) {
  H264_RETURN_ON_ERROR(checkSupported(base, p, out));
  if (!upsamplesByMacroblock(p)) return fail(Failed, "texture up-sampling by macroblock needs a filtered window");
  H264_RETURN_ON_ERROR(prepareTables(resamplingPlan(p).passes[0]));
  for (int c = 0; c < 3; ++c) {
    const PlaneGeometry g = planeGeometry(p, c);
    fillOutsideWindow(componentPlane(out, c), componentStride(out, c), g.width, g.height, g.posX, g.posY, g.outWidth,
                      g.outHeight, OutsideSample);
  }
  return Ok;
}

void TextureUpsampler::filterMacroblocks(const TexturePlanes& base, const ResizeParameters& p, const TexturePlanes& out,
                                         const MacroblockDemand& demand) {
  const TexturePlanes window = windowView(out, p.m_iPosX, p.m_iPosY, p.m_iOutWidth, p.m_iOutHeight);
  forEachDemandRun(demand, [&](int32_t row, int32_t first, int32_t last) {
    for (int c = 0; c < 3; ++c) {
      const PlaneGeometry g = planeGeometry(p, c);
      const int32_t mbSize = c == 0 ? 16 : 8;
      const WindowSpan columns = windowSpanOf(first, last, mbSize, g.posX, g.outWidth);
      const WindowSpan rows = windowSpanOf(row, row + 1, mbSize, g.posY, g.outHeight);
      if (c == 0)
        filterArea<LumaFilter>(base.luma, base.lumaStride, columns_[0], rows_[0], g.outWidth, rows.begin, rows.end,
                               columns.begin, columns.end, kLumaUpsamplingKernel, horizontal_.data(), window.luma,
                               window.lumaStride);
      else
        filterArea<ChromaFilter>(componentPlane(base, c), base.chromaStride, columns_[1], rows_[1], g.outWidth,
                                 rows.begin, rows.end, columns.begin, columns.end, kChromaUpsamplingKernel,
                                 horizontal_.data(), componentPlane(window, c), window.chromaStride);
    }
  });
}

Status TextureUpsampler::upsampleTexture(const TexturePlanes& base, const ResizeParameters& p,
                                         const TexturePlanes& out) {
  H264_RETURN_ON_ERROR(checkSupported(base, p, out));
  if (p.m_iInterlaceMode != 0) return upsampleInterlaced(base, p, out);
  const TexturePlanes window = windowView(out, p.m_iPosX, p.m_iPosY, p.m_iOutWidth, p.m_iOutHeight);
  if (p.m_iSpatialScalabilityType == 0) {
    // The same size: the base is moved into the window, the rest of the picture is 0.
    for (int c = 0; c < 3; ++c) {
      const PlaneGeometry g = planeGeometry(p, c);
      fillOutsideWindow(componentPlane(out, c), componentStride(out, c), g.width, g.height, g.posX, g.posY, g.outWidth,
                        g.outHeight, uint8_t{0});
      copyPlane(componentPlane(base, c), componentStride(base, c), componentPlane(window, c), componentStride(out, c),
                g.outWidth, g.outHeight);
    }
    return Ok;
  }
  H264_RETURN_ON_ERROR(prepareTables(resamplingPlan(p).passes[0]));
  filterWindow(base, p, window);
  for (int c = 0; c < 3; ++c) {
    const PlaneGeometry g = planeGeometry(p, c);
    fillOutsideWindow(componentPlane(out, c), componentStride(out, c), g.width, g.height, g.posX, g.posY, g.outWidth,
                      g.outHeight, OutsideSample);
  }
  return Ok;
}

// Between pictures of different frame structures: each pass resamples a frame or a field of the
// base into a frame or a field of the output, in the pass's geometry (also for layers of the
// same size); a field resampled alone then completes the frame.
Status TextureUpsampler::upsampleInterlaced(const TexturePlanes& base, const ResizeParameters& p,
                                            const TexturePlanes& out) {
  const ResamplingPlan plan = resamplingPlan(p);
  std::string cause;
  if (checkResamplingPlan(plan, cause) != Ok) return fail(Failed, cause);
  for (int32_t i = 0; i < plan.passCount; ++i) {
    const ResamplingPass& pass = plan.passes[i];
    const ResizeParameters& g = pass.geometry;
    const TexturePlanes to = passView(out, pass.targetParity);
    H264_RETURN_ON_ERROR(prepareTables(pass));
    filterWindow(passView(base, pass.baseParity), g, windowView(to, g.m_iPosX, g.m_iPosY, g.m_iOutWidth, g.m_iOutHeight));
    for (int c = 0; c < 3; ++c) {
      const PlaneGeometry pg = planeGeometry(g, c);
      fillOutsideWindow(componentPlane(to, c), componentStride(to, c), pg.width, pg.height, pg.posX, pg.posY,
                        pg.outWidth, pg.outHeight, OutsideSample);
    }
  }
  if (plan.completingParity >= 0) completeTextureFrame(out, p, plan.completingParity);
  return Ok;
}

Status TextureUpsampler::upsampleConstrainedIntra(const TexturePlanes& base, const MbDataControl& baseMbs,
                                                  const ResizeParameters& p, const TexturePlanes& out) {
  H264_RETURN_ON_ERROR(checkSupported(base, p, out));
  if (p.m_iInterlaceMode != 0)
    return fail(Failed, "constrained intra up-sampling between field and frame pictures (interlace mode " +
                            std::to_string(p.m_iInterlaceMode) + ") is not built");
  if (p.m_iSpatialScalabilityType == 0) return upsampleTexture(base, p, out);
  const int32_t widthInMbs = p.m_iInWidth / 16;
  const int32_t heightInMbs = p.m_iInHeight / 16;
  if (p.m_iInWidth % 16 != 0 || p.m_iInHeight % 16 != 0 || baseMbs.widthInMbs() != uint32_t(widthInMbs) ||
      baseMbs.frameHeightInMbs() != uint32_t(heightInMbs) || baseMbs.count() < uint32_t(widthInMbs * heightInMbs))
    return fail(Failed, "the base macroblock data do not match the base layer size");
  H264_RETURN_ON_ERROR(prepareTables(resamplingPlan(p).passes[0]));
  const size_t lumaSize = size_t(p.m_iInWidth) * size_t(p.m_iInHeight);
  const size_t windowSize = size_t(p.m_iOutWidth) * size_t(p.m_iOutHeight);
  try {
    working_.resize(lumaSize * 3 / 2);
    filtered_.resize(windowSize * 3 / 2);
    intraOfSlice_.resize(size_t(widthInMbs + 2) * size_t(heightInMbs + 2));
    for (int kind = 0; kind < 2; ++kind) {
      const PlaneGeometry g = planeGeometry(p, kind);
      const int32_t mbSize = kind == 0 ? 16 : 8;
      const AxisPositions columns(kind == 0 ? lumaColumns(p) : chromaColumns(p));
      const AxisPositions rows(kind == 0 ? lumaRows(p) : chromaRows(p));
      columnRuns_[kind].clear();
      for (int32_t x = 0; x < g.outWidth; ++x) {
        const int32_t mb = columns.nearest(x) / mbSize;
        if (columnRuns_[kind].empty() || columnRuns_[kind].back().mb != mb)
          columnRuns_[kind].push_back({mb, x, x + 1});
        else
          columnRuns_[kind].back().end = x + 1;
      }
      nearestMbRow_[kind].resize(size_t(g.outHeight));
      for (int32_t y = 0; y < g.outHeight; ++y) nearestMbRow_[kind][y] = rows.nearest(y) / mbSize;
    }
    // The slices with intra macroblocks; the others give no output sample.
    slices_.clear();
    for (int32_t i = 0; i < widthInMbs * heightInMbs; ++i) {
      const MacroblockData& m = baseMbs.mb(uint32_t(i));
      if (m.isIntra() && m.sliceId >= 0) slices_.push_back(m.sliceId);
    }
  } catch (const std::bad_alloc&) {
    return fail(Failed, "no memory for constrained texture up-sampling");
  }
  std::sort(slices_.begin(), slices_.end());
  slices_.erase(std::unique(slices_.begin(), slices_.end()), slices_.end());

  for (int c = 0; c < 3; ++c) {
    const PlaneGeometry g = planeGeometry(p, c);
    fillPlane(componentPlane(out, c), componentStride(out, c), g.width, g.height, uint8_t{0});
  }
  for (int32_t slice : slices_) {
    markIntraOfSlice(baseMbs, widthInMbs, heightInMbs, slice);
    buildWorkingCopy(base, p);
    filterWindow(workingPlanes(p), p, filteredPlanes(p));
    takeSliceSamples(p, windowView(out, p.m_iPosX, p.m_iPosY, p.m_iOutWidth, p.m_iOutHeight));
  }
  return Ok;
}

void TextureUpsampler::markIntraOfSlice(const MbDataControl& baseMbs, int32_t widthInMbs, int32_t heightInMbs,
                                        int32_t slice) {
  const int32_t stride = widthInMbs + 2;
  std::fill(intraOfSlice_.begin(), intraOfSlice_.end(), 0);
  for (int32_t r = 0; r < heightInMbs; ++r)
    for (int32_t c = 0; c < widthInMbs; ++c) {
      const MacroblockData& m = baseMbs.mb(uint32_t(r * widthInMbs + c));
      intraOfSlice_[size_t(r + 1) * stride + c + 1] = m.isIntra() && m.sliceId == slice ? 1 : 0;
    }
}

TexturePlanes TextureUpsampler::workingPlanes(const ResizeParameters& p) {
  const size_t lumaSize = size_t(p.m_iInWidth) * size_t(p.m_iInHeight);
  uint8_t* luma = working_.data();
  return {luma, luma + lumaSize, luma + lumaSize * 5 / 4, p.m_iInWidth, p.m_iInWidth / 2, p.m_iInWidth, p.m_iInHeight};
}

TexturePlanes TextureUpsampler::filteredPlanes(const ResizeParameters& p) {
  const size_t lumaSize = size_t(p.m_iOutWidth) * size_t(p.m_iOutHeight);
  uint8_t* luma = filtered_.data();
  return {luma,          luma + lumaSize, luma + lumaSize * 5 / 4, p.m_iOutWidth, p.m_iOutWidth / 2,
          p.m_iOutWidth, p.m_iOutHeight};
}

// The intra macroblocks of the slice keep their samples, the others are rebuilt from those
// among their eight neighbours (all 0 when none counts).
void TextureUpsampler::buildWorkingCopy(const TexturePlanes& base, const ResizeParameters& p) {
  using namespace Neighbour;
  const int32_t widthInMbs = p.m_iInWidth / 16;
  const int32_t heightInMbs = p.m_iInHeight / 16;
  const int32_t stride = widthInMbs + 2;
  const TexturePlanes work = workingPlanes(p);
  for (int32_t r = 0; r < heightInMbs; ++r) {
    for (int32_t c = 0; c < widthInMbs; ++c) {
      const uint8_t* at = &intraOfSlice_[size_t(r + 1) * stride + c + 1];
      for (int component = 0; component < 3; ++component) {
        const int32_t size = component == 0 ? 16 : 8;
        const int32_t fromStride = componentStride(base, component);
        const int32_t toStride = componentStride(work, component);
        const uint8_t* from =
            componentPlane(base, component) + static_cast<ptrdiff_t>(r * size) * fromStride + c * size;
        uint8_t* to = componentPlane(work, component) + static_cast<ptrdiff_t>(r * size) * toStride + c * size;
        if (*at) {
          copyPlane(from, fromStride, to, toStride, size, size);
          continue;
        }
        const uint32_t counting = (at[-stride] ? Above : 0) | (at[-stride + 1] ? AboveRight : 0) | (at[1] ? Right : 0) |
                                  (at[stride + 1] ? BelowRight : 0) | (at[stride] ? Below : 0) |
                                  (at[stride - 1] ? BelowLeft : 0) | (at[-1] ? Left : 0) |
                                  (at[-stride - 1] ? AboveLeft : 0);
        if (counting == 0)
          fillPlane(to, toStride, size, size, uint8_t{0});
        else
          extendMacroblock(from, fromStride, to, toStride, size, counting);
      }
    }
  }
}

// The window samples whose nearest base sample lies in an intra macroblock of the slice take
// the slice's filtered samples; the window columns come in runs of one base macroblock column.
void TextureUpsampler::takeSliceSamples(const ResizeParameters& p, const TexturePlanes& window) {
  const TexturePlanes filtered = filteredPlanes(p);
  const int32_t stride = p.m_iInWidth / 16 + 2;
  for (int c = 0; c < 3; ++c) {
    const int kind = c == 0 ? 0 : 1;
    const PlaneGeometry g = planeGeometry(p, c);
    for (int32_t y = 0; y < g.outHeight; ++y) {
      const uint8_t* intra = &intraOfSlice_[size_t(nearestMbRow_[kind][y] + 1) * stride + 1];
      const uint8_t* from = componentPlane(filtered, c) + static_cast<ptrdiff_t>(y) * componentStride(filtered, c);
      uint8_t* to = componentPlane(window, c) + static_cast<ptrdiff_t>(y) * componentStride(window, c);
      for (const MbRun& run : columnRuns_[kind])
        if (intra[run.mb]) std::memcpy(to + run.begin, from + run.begin, size_t(run.end - run.begin));
    }
  }
}

}  // namespace h264
