// The interpolation filters that only scalable layers select (by their sequence parameter set,
// or per macroblock for the smoothed reference). They are rare, so each position class is one
// plain routine whose taps are constants; there is no per-sample branch.
#include <utility>

#include "reconstruction/interpolation.h"
#include "reconstruction/small_math.h"

namespace h264 {

namespace {

constexpr int32_t kStride = kInterpolationStride;

inline int32_t average(int32_t a, int32_t b) { return (a + b + 1) >> 1; }

// Four-tap taps over the samples -1 .. 2 of each quarter position.
constexpr int32_t kFourTaps[4][4] = {{0, 16, 0, 0}, {-1, 14, 4, -1}, {-1, 9, 9, -1}, {-1, 4, 14, -1}};

// Horizontal sums over the rows -1 .. H + 1, then the vertical taps over them, unrounded
// between the stages.
template <int W, int H, int XF, int YF>
void fourTapBlock(const uint8_t* src, int32_t stride, uint8_t* dst) {
  constexpr const int32_t* tx = kFourTaps[XF];
  constexpr const int32_t* ty = kFourTaps[YF];
  int32_t sums[(H + 3) * W];
  const uint8_t* row = src - stride;
  for (int y = 0; y < H + 3; ++y, row += stride)
    for (int x = 0; x < W; ++x)
      sums[y * W + x] = tx[0] * row[x - 1] + tx[1] * row[x] + tx[2] * row[x + 1] + tx[3] * row[x + 2];
  for (int y = 0; y < H; ++y, dst += kStride)
    for (int x = 0; x < W; ++x) {
      const int32_t* s = sums + y * W + x;
      dst[x] = clipSample((ty[0] * s[0] + ty[1] * s[W] + ty[2] * s[2 * W] + ty[3] * s[3 * W] + 128) >> 8);
    }
}

// Reduced complexity: with G the integer sample of the position, H right of it, M below, N
// below right, b / s the horizontal half samples in the rows of G / M, h / m the vertical ones
// in the columns of G / H and j the centre.
template <int W, int H, int XF, int YF>
void reducedComplexityLumaBlock(const uint8_t* src, int32_t stride, uint8_t* dst) {
  for (int y = 0; y < H; ++y, src += stride, dst += kStride) {
    for (int x = 0; x < W; ++x) {
      const uint8_t* p = src + x;
      auto at = [&](int dx, int dy) { return int32_t{p[dy * stride + dx]}; };
      auto across = [&](int dy) {
        return int32_t{clipSample((20 * (at(0, dy) + at(1, dy)) - 5 * (at(-1, dy) + at(2, dy)) + at(-2, dy) +
                                   at(3, dy) + 6) >> 5)};
      };
      auto down = [&](int dx) {
        return int32_t{clipSample((5 * (at(dx, 0) + at(dx, 1)) - at(dx, -1) - at(dx, 2) + 1) >> 3)};
      };
      const int32_t G = at(0, 0), Hs = at(1, 0), M = at(0, 1), N = at(1, 1);
      int32_t v = 0;
      if constexpr (XF == 0 && YF == 0) v = G;
      else if constexpr (XF == 1 && YF == 0) v = average(G, across(0));
      else if constexpr (XF == 2 && YF == 0) v = across(0);
      else if constexpr (XF == 3 && YF == 0) v = average(across(0), Hs);
      else if constexpr (XF == 0 && YF == 1) v = average(G, down(0));
      else if constexpr (XF == 1 && YF == 1) v = average(across(0), down(0));
      else if constexpr (XF == 2 && YF == 1) v = average(G, down(1));
      else if constexpr (XF == 3 && YF == 1) v = average(across(0), down(1));
      else if constexpr (XF == 0 && YF == 2) v = down(0);
      else if constexpr (XF == 1 && YF == 2) v = average(across(0), M);
      else if constexpr (XF == 2 && YF == 2) v = (Hs + M) >> 1;
      else if constexpr (XF == 3 && YF == 2) v = average(Hs, across(1));
      else if constexpr (XF == 0 && YF == 3) v = average(M, down(0));
      else if constexpr (XF == 1 && YF == 3) v = average(down(0), across(1));
      else if constexpr (XF == 2 && YF == 3) v = average(down(0), N);
      else v = average(down(1), across(1));
      dst[x] = static_cast<uint8_t>(v);
    }
  }
}

// Smoothed reference: (1, 2, 1) at an integer position, (4 - f, f) at fraction f, per direction.
template <int W, int H, int XF, int YF>
void smoothedBlock(const uint8_t* src, int32_t stride, uint8_t* dst) {
  int32_t rows[(H + 2) * W];  // the horizontal stage for the rows -1 .. H
  const uint8_t* row = src - stride;
  for (int y = 0; y < H + 2; ++y, row += stride)
    for (int x = 0; x < W; ++x)
      rows[y * W + x] = XF == 0 ? row[x - 1] + 2 * row[x] + row[x + 1] : (4 - XF) * row[x] + XF * row[x + 1];
  for (int y = 0; y < H; ++y, dst += kStride)
    for (int x = 0; x < W; ++x) {
      const int32_t* r = rows + (y + 1) * W + x;  // row y
      const int32_t s = YF == 0 ? r[-W] + 2 * r[0] + r[W] : (4 - YF) * r[0] + YF * r[W];
      dst[x] = static_cast<uint8_t>((s + 8) >> 4);
    }
}

// Reduced-complexity chroma at quarter position (XQ, YQ) from G, H, M, N and the truncated
// means t (top), u (left), o (right), w (bottom).
template <int W, int H, int XQ, int YQ>
void reducedComplexityChromaPosition(const uint8_t* src, int32_t stride, uint8_t* dst) {
  for (int y = 0; y < H; ++y, src += stride, dst += kStride) {
    const uint8_t* below = src + stride;
    for (int x = 0; x < W; ++x) {
      const int32_t G = src[x], Hs = src[x + 1], M = below[x], N = below[x + 1];
      const int32_t t = (G + Hs) >> 1, u = (G + M) >> 1, o = (Hs + N) >> 1, w = (M + N) >> 1;
      int32_t v = 0;
      if constexpr (XQ == 0 && YQ == 0) v = G;
      else if constexpr (XQ == 1 && YQ == 0) v = average(t, G);
      else if constexpr (XQ == 2 && YQ == 0) v = t;
      else if constexpr (XQ == 3 && YQ == 0) v = average(t, Hs);
      else if constexpr (XQ == 0 && YQ == 1) v = average(u, G);
      else if constexpr (XQ == 0 && YQ == 2) v = u;
      else if constexpr (XQ == 0 && YQ == 3) v = average(u, M);
      else if constexpr (XQ == 1 && YQ == 1) v = average(u, t);
      else if constexpr (XQ == 2 && YQ == 1) v = average(o, G);
      else if constexpr (XQ == 3 && YQ == 1) v = average(o, t);
      else if constexpr (XQ == 1 && YQ == 2) v = average(t, M);
      else if constexpr (XQ == 2 && YQ == 2) v = (Hs + M) >> 1;
      else if constexpr (XQ == 3 && YQ == 2) v = average(w, Hs);
      else if constexpr (XQ == 1 && YQ == 3) v = average(w, u);
      else if constexpr (XQ == 2 && YQ == 3) v = average(u, N);
      else v = average(w, o);
      dst[x] = static_cast<uint8_t>(v);
    }
  }
}

template <int W, int H, int... P>
constexpr void fillReducedChroma(LumaInterpolation* positions, std::integer_sequence<int, P...>) {
  ((positions[P] = &reducedComplexityChromaPosition<W, H, P % 4, P / 4>), ...);
}

// The block-level dispatch on the quarter position.
template <int W, int H>
void reducedComplexityChromaBlock(const uint8_t* src, int32_t stride, uint8_t* dst, int32_t xFrac, int32_t yFrac) {
  static constexpr auto positions = [] {
    struct Table {
      LumaInterpolation at[16];
    } t{};
    fillReducedChroma<W, H>(t.at, std::make_integer_sequence<int, 16>{});
    return t;
  }();
  positions.at[(yFrac & 3) * 4 + (xFrac & 3)](src, stride, dst);
}

enum class Filter { FourTap, ReducedComplexity, Smoothed };

template <Filter F, int W, int H, int XF, int YF>
constexpr LumaInterpolation lumaKernel() {
  if constexpr (F == Filter::FourTap) return &fourTapBlock<W, H, XF, YF>;
  else if constexpr (F == Filter::ReducedComplexity) return &reducedComplexityLumaBlock<W, H, XF, YF>;
  else return &smoothedBlock<W, H, XF, YF>;
}

template <Filter F, int W, int H, int... P>
constexpr void fillPositions(LumaInterpolation* row, std::integer_sequence<int, P...>) {
  ((row[P] = lumaKernel<F, W, H, P % 4, P / 4>()), ...);
}

template <Filter F>
constexpr LumaKernelTable makeLumaTable() {
  LumaKernelTable t{};
  constexpr auto positions = std::make_integer_sequence<int, 16>{};
  fillPositions<F, 16, 16>(t.at[Block16x16Size], positions);
  fillPositions<F, 16, 8>(t.at[Block16x8Size], positions);
  fillPositions<F, 8, 16>(t.at[Block8x16Size], positions);
  fillPositions<F, 8, 8>(t.at[Block8x8Size], positions);
  fillPositions<F, 8, 4>(t.at[Block8x4Size], positions);
  fillPositions<F, 4, 8>(t.at[Block4x8Size], positions);
  fillPositions<F, 4, 4>(t.at[Block4x4Size], positions);
  return t;
}

}  // namespace

constexpr LumaKernelTable kFourTapLumaKernels = makeLumaTable<Filter::FourTap>();
constexpr LumaKernelTable kReducedComplexityLumaKernels = makeLumaTable<Filter::ReducedComplexity>();
constexpr LumaKernelTable kSmoothedLumaKernels = makeLumaTable<Filter::Smoothed>();

// Chroma blocks are half the luma block in both directions.
constexpr ChromaInterpolation kReducedComplexityChromaKernels[PredictionBlockSizeCount] = {
    reducedComplexityChromaBlock<8, 8>, reducedComplexityChromaBlock<8, 4>, reducedComplexityChromaBlock<4, 8>,
    reducedComplexityChromaBlock<4, 4>, reducedComplexityChromaBlock<4, 2>, reducedComplexityChromaBlock<2, 4>,
    reducedComplexityChromaBlock<2, 2>,
};

}  // namespace h264
