/*
 * Supplies the pixel kernels for inter prediction, weighting, residual addition and edge
 * filtering, and picks a set for the CPU at run time. The templates are the portable versions,
 * instantiated per block size and fraction and collected in a table of function pointers. On first
 * use a single KernelSets object copies that table and overlays it with SSE4.1 and AVX2 kernels
 * where the processor has them. Callers reach the active table through kernels(), and
 * selectKernelSet switches what later calls return.
 */
#include "reconstruction/kernel_table.h"

#include <utility>

#include "reconstruction/edge_filters.h"
#include "reconstruction/interpolation_tables.h"
#include "reconstruction/kernel_table_sets.h"
#include "reconstruction/small_math.h"
#include "reconstruction/transform.h"

namespace h264 {

namespace {

// Row stride of temporary predictions. The averaging and weighting kernels step p0 and p1 by it,
// so their inputs must be stored with this stride.
constexpr ptrdiff_t kTemp = kInterpolationStride;

// The 6-tap sum over p[-2 * step] .. p[3 * step].
template <typename T>
inline int32_t sixTap(const T* p, ptrdiff_t step) {
  // Reads two samples before p and three after it along step, so the reference needs that margin
  // around the block.
  return kLumaSixTap[0] * p[-2 * step] + kLumaSixTap[1] * p[-step] + kLumaSixTap[2] * p[0] +
         kLumaSixTap[3] * p[step] + kLumaSixTap[4] * p[2 * step] + kLumaSixTap[5] * p[3 * step];
}

template <int W, int H>
void copyBlock(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  for (int y = 0; y < H; ++y, src += srcStride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = src[x];
}

// Half samples between columns (b), between rows (h), and the centre one (j) over unrounded
// horizontal sums.
template <int W, int H>
void horizontalHalf(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  // The H.264 taps add up to 32, hence + 16 and >> 5. Some taps are negative, so the result can
  // leave 0..255 and has to be clipped.
  for (int y = 0; y < H; ++y, src += srcStride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = clipSample((sixTap(src + x, 1) + 16) >> 5);
}

template <int W, int H>
void verticalHalf(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  for (int y = 0; y < H; ++y, src += srcStride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = clipSample((sixTap(src + x, srcStride) + 16) >> 5);
}

template <int W, int H>
void centreHalf(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  // The vertical pass needs two rows above the block and three below, so row y of the block is row
  // y + 2 of sums.
  int32_t sums[(H + 5) * W];
  const uint8_t* row = src - 2 * srcStride;
  for (int y = 0; y < H + 5; ++y, row += srcStride)
    for (int x = 0; x < W; ++x) sums[y * W + x] = sixTap(row + x, 1);
  // The two passes together scale by 32 * 32 = 1024, removed here in one step because rounding in
  // between would change results. A flat area of 100 gives 3200, then 102400, and (102400 + 512)
  // >> 10 = 100.
  for (int y = 0; y < H; ++y, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = clipSample((sixTap(sums + (y + 2) * W + x, W) + 512) >> 10);
}

template <int W, int H>
void averageInto(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* a, ptrdiff_t aStride, const uint8_t* b,
                 ptrdiff_t bStride) {
  for (int y = 0; y < H; ++y, a += aStride, b += bStride, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
}

// One luma position class: the quarter positions average the two nearest integer or half
// samples (8.4.2.2.1).
template <int W, int H, int XF, int YF>
void lumaPrediction(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride) {
  uint8_t first[H * kTemp];
  uint8_t second[H * kTemp];
  // A fraction of 3 is nearer to the next integer column or row, so the neighbouring operand is
  // taken from there; a fraction of 1 stays at the current one.
  constexpr int nextColumn = XF == 3 ? 1 : 0;
  constexpr int nextRow = YF == 3 ? 1 : 0;
  if constexpr (XF == 0 && YF == 0) {
    copyBlock<W, H>(dst, dstStride, src, srcStride);
  } else if constexpr (YF == 0) {
    if constexpr (XF == 2) {
      horizontalHalf<W, H>(dst, dstStride, src, srcStride);
    } else {
      horizontalHalf<W, H>(first, kTemp, src, srcStride);
      averageInto<W, H>(dst, dstStride, src + nextColumn, srcStride, first, kTemp);
    }
  } else if constexpr (XF == 0) {
    if constexpr (YF == 2) {
      verticalHalf<W, H>(dst, dstStride, src, srcStride);
    } else {
      verticalHalf<W, H>(first, kTemp, src, srcStride);
      averageInto<W, H>(dst, dstStride, src + nextRow * srcStride, srcStride, first, kTemp);
    }
  } else if constexpr (XF == 2 && YF == 2) {
    centreHalf<W, H>(dst, dstStride, src, srcStride);
  } else if constexpr (XF == 2) {
    // The centre sample is averaged with the horizontal half sample of the nearer row; the YF == 2
    // case below does the same with the nearer column.
    centreHalf<W, H>(first, kTemp, src, srcStride);
    horizontalHalf<W, H>(second, kTemp, src + nextRow * srcStride, srcStride);
    averageInto<W, H>(dst, dstStride, first, kTemp, second, kTemp);
  } else if constexpr (YF == 2) {
    centreHalf<W, H>(first, kTemp, src, srcStride);
    verticalHalf<W, H>(second, kTemp, src + nextColumn, srcStride);
    averageInto<W, H>(dst, dstStride, first, kTemp, second, kTemp);
  } else {
    // Both fractions odd: the two nearest half samples lie diagonally. XF = 3, YF = 1 pairs the
    // horizontal one of the current row with the vertical one of the next column.
    horizontalHalf<W, H>(first, kTemp, src + nextRow * srcStride, srcStride);
    verticalHalf<W, H>(second, kTemp, src + nextColumn, srcStride);
    averageInto<W, H>(dst, dstStride, first, kTemp, second, kTemp);
  }
}

// ((8 - x)(8 - y)A + x(8 - y)B + (8 - x)yC + xyD + 32) >> 6 (8.4.2.2.2).
template <int W, int H>
void chromaPlane(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* src, ptrdiff_t srcStride, int32_t xFrac,
                 int32_t yFrac) {
  // For fractions 0 to 7 the weights are non-negative and add up to 64, so no clip is needed:
  // xFrac = 2, yFrac = 4 gives 24, 8, 24 and 8.
  const int32_t a = (8 - xFrac) * (8 - yFrac);
  const int32_t b = xFrac * (8 - yFrac);
  const int32_t c = (8 - xFrac) * yFrac;
  const int32_t d = xFrac * yFrac;
  for (int y = 0; y < H; ++y, src += srcStride, dst += dstStride) {
    // This row and the column right of the block are read even when their weights are 0, so both
    // must be readable.
    const uint8_t* below = src + srcStride;
    for (int x = 0; x < W; ++x)
      dst[x] = static_cast<uint8_t>((a * src[x] + b * src[x + 1] + c * below[x] + d * below[x + 1] + 32) >> 6);
  }
}

template <int W, int H>
void chromaPrediction(uint8_t* dstCb, uint8_t* dstCr, ptrdiff_t dstStride, const uint8_t* srcCb, const uint8_t* srcCr,
                      ptrdiff_t srcStride, int32_t xFrac, int32_t yFrac) {
  chromaPlane<W, H>(dstCb, dstStride, srcCb, srcStride, xFrac, yFrac);
  chromaPlane<W, H>(dstCr, dstStride, srcCr, srcStride, xFrac, yFrac);
}

template <int W>
void average(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const uint8_t* p1, int32_t height) {
  for (int32_t y = 0; y < height; ++y, p0 += kTemp, p1 += kTemp, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = static_cast<uint8_t>((p0[x] + p1[x] + 1) >> 1);
}

template <int W>
void weighted(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const SampleWeights& weights, int32_t height) {
  const int32_t shift = weights.logWD;
  // With logWD 0 there is nothing to round, and a shift by -1 would be undefined.
  const int32_t round = shift > 0 ? 1 << (shift - 1) : 0;
  // The offset is added after the shift, in whole sample steps: p0 = 100, w0 = 5, logWD = 2 and
  // offset 3 give ((500 + 2) >> 2) + 3 = 128.
  for (int32_t y = 0; y < height; ++y, p0 += kTemp, dst += dstStride)
    for (int x = 0; x < W; ++x) dst[x] = clipSample(((p0[x] * weights.w0 + round) >> shift) + weights.offset);
}

template <int W>
void weightedPair(uint8_t* dst, ptrdiff_t dstStride, const uint8_t* p0, const uint8_t* p1,
                  const SampleWeights& weights, int32_t height) {
  // One bit more than for a single prediction, as two weighted samples are summed. Samples 100 and
  // 50 with weights 32 and logWD 5 give (3200 + 1600 + 32) >> 6 = 75.
  const int32_t shift = weights.logWD + 1;
  const int32_t round = 1 << weights.logWD;
  for (int32_t y = 0; y < height; ++y, p0 += kTemp, p1 += kTemp, dst += dstStride)
    for (int x = 0; x < W; ++x)
      dst[x] = clipSample(((p0[x] * weights.w0 + p1[x] * weights.w1 + round) >> shift) + weights.offset);
}

// The edge filters of edge_filters.h, plain and SSE2, by edge direction.
void plainLumaVertical(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  // Across a vertical edge samples are 1 apart, along it a row apart; the horizontal wrappers swap
  // the two steps.
  portable::filterLumaEdge(q0, 1, stride, bs, indexA, indexB);
}
void plainLumaHorizontal(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  portable::filterLumaEdge(q0, stride, 1, bs, indexA, indexB);
}
void plainChromaVertical(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  portable::filterChromaEdge(q0, 1, stride, bs, indexA, indexB);
}
void plainChromaHorizontal(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  portable::filterChromaEdge(q0, stride, 1, bs, indexA, indexB);
}
void sse2LumaVertical(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  filterLumaEdge(q0, 1, stride, bs, indexA, indexB);
}
void sse2LumaHorizontal(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  filterLumaEdge(q0, stride, 1, bs, indexA, indexB);
}
void sse2ChromaVertical(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  filterChromaEdge(q0, 1, stride, bs, indexA, indexB);
}
void sse2ChromaHorizontal(uint8_t* q0, ptrdiff_t stride, const uint8_t bs[4], int32_t indexA, int32_t indexB) {
  filterChromaEdge(q0, stride, 1, bs, indexA, indexB);
}

// Makes one assignment per P. The index is 4 * YF + XF, so row[7] holds XF = 3, YF = 1, and
// lookups must use the same order.
template <int W, int H, int... P>
constexpr void fillLumaRow(LumaPredictionKernel* row, std::integer_sequence<int, P...>) {
  ((row[P] = &lumaPrediction<W, H, P % 4, P / 4>), ...);
}

template <int W, int H>
constexpr void fillSize(KernelTable& t, int32_t size) {
  fillLumaRow<W, H>(t.luma[size], std::make_integer_sequence<int, 16>{});
  // Chroma has half the luma width and height, so a 4x4 luma block pairs with a 2x2 chroma kernel.
  t.chroma[size] = &chromaPrediction<W / 2, H / 2>;
}

constexpr KernelTable makePlainTable() {
  KernelTable t{};
  fillSize<16, 16>(t, Block16x16Size);
  fillSize<16, 8>(t, Block16x8Size);
  fillSize<8, 16>(t, Block8x16Size);
  fillSize<8, 8>(t, Block8x8Size);
  fillSize<8, 4>(t, Block8x4Size);
  fillSize<4, 8>(t, Block4x8Size);
  fillSize<4, 4>(t, Block4x4Size);
  // The index is log2(width) - 1, so widths 2, 4, 8 and 16 map to 0 to 3.
  t.average[0] = &average<2>;
  t.average[1] = &average<4>;
  t.average[2] = &average<8>;
  t.average[3] = &average<16>;
  t.weighted[0] = &weighted<2>;
  t.weighted[1] = &weighted<4>;
  t.weighted[2] = &weighted<8>;
  t.weighted[3] = &weighted<16>;
  t.weightedPair[0] = &weightedPair<2>;
  t.weightedPair[1] = &weightedPair<4>;
  t.weightedPair[2] = &weightedPair<8>;
  t.weightedPair[3] = &weightedPair<16>;
  t.inverse4x4Add = &inverse4x4AddPixels;
  t.inverse8x8Add = &inverse8x8AddPixels;
  t.dc4x4Add = &dcOnly4x4AddPixels;
  t.dc8x8Add = &dcOnly8x8AddPixels;
  t.lumaEdge[0] = &plainLumaVertical;
  t.lumaEdge[1] = &plainLumaHorizontal;
  t.chromaEdge[0] = &plainChromaVertical;
  t.chromaEdge[1] = &plainChromaHorizontal;
  return t;
}

// tables is indexed by the numeric value of KernelSet. active points into the same object's
// tables, so a copied KernelSets would still refer to the original.
struct KernelSets {
  KernelTable tables[3];
  KernelSet best = KernelSet::Plain;
  const KernelTable* active = nullptr;
  KernelSet activeSet = KernelSet::Plain;

  KernelSets() {
    tables[0] = makePlainTable();
    tables[1] = tables[0];
    tables[2] = tables[0];
#if defined(__x86_64__) || defined(__i386__)
    // Required before __builtin_cpu_supports if this constructor runs during static
    // initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1")) {
      kernel_sets::fillSse41(tables[1]);
      tables[1].lumaEdge[0] = &sse2LumaVertical;
      tables[1].lumaEdge[1] = &sse2LumaHorizontal;
      tables[1].chromaEdge[0] = &sse2ChromaVertical;
      tables[1].chromaEdge[1] = &sse2ChromaHorizontal;
      // Copied after the SSE4.1 entries are complete, so whatever fillAvx2 leaves alone keeps its
      // SSE4.1 kernel.
      tables[2] = tables[1];
      best = KernelSet::Sse41;
      // Nested in the SSE4.1 test, so best implies that each lower set works too, which
      // kernelSetSupported relies on.
      if (__builtin_cpu_supports("avx2")) {
        kernel_sets::fillAvx2(tables[2]);
        best = KernelSet::Avx2;
      }
    }
#endif
    activeSet = best;
    active = &tables[static_cast<int32_t>(best)];
  }
};

KernelSets& sets() {
  // Built once on the first call, even with several threads.
  static KernelSets instance;
  return instance;
}

}  // namespace

// A reference kept across selectKernelSet still names the old table.
const KernelTable& kernels() { return *sets().active; }
KernelSet activeKernelSet() { return sets().activeSet; }
KernelSet bestKernelSet() { return sets().best; }

bool kernelSetSupported(KernelSet set) {
  return static_cast<int32_t>(set) >= 0 && static_cast<int32_t>(set) <= static_cast<int32_t>(sets().best);
}

const KernelTable& kernelTable(KernelSet set) {
  // An unsupported set yields the plain table without an error.
  return sets().tables[kernelSetSupported(set) ? static_cast<int32_t>(set) : 0];
}

Status selectKernelSet(KernelSet set) {
  // A refused set leaves the current choice in place.
  if (!kernelSetSupported(set)) return Failed;
  KernelSets& s = sets();
  s.activeSet = set;
  s.active = &s.tables[static_cast<int32_t>(set)];
  return Ok;
}

const char* kernelSetName(KernelSet set) {
  switch (set) {
    case KernelSet::Plain:
      return "plain";
    case KernelSet::Sse41:
      return "SSE4.1";
    case KernelSet::Avx2:
      return "AVX2";
  }
  return "unknown";
}

}  // namespace h264
