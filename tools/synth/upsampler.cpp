/*
 * Brings a base layer's texture and residual to the size of the layer above and tells which base
 * macroblocks a macroblock of that layer covers. LayerGeometry places the base picture in a window
 * of the layer, and its type decides between a plain copy and resampling. Both resamplers take
 * their positions, in sixteenths of a base sample, from resamplePositions and filter horizontally,
 * then vertically. Texture uses six-tap luma and bilinear chroma filters, the residual a bilinear
 * filter kept inside transform blocks. No state is kept between calls.
 */
#include "upsampler.h"

#include <algorithm>

namespace synth {

namespace {

// Six-tap luma kernels by phase, taps for base samples k-2 .. k+3 (sum 32).
constexpr int kLumaTaps[16][6] = {
    {0, 0, 32, 0, 0, 0},   {0, -1, 32, 2, -1, 0}, {0, -2, 31, 4, -1, 0}, {0, -3, 30, 6, -1, 0},
    {0, -3, 28, 8, -1, 0}, {0, -4, 26, 11, -1, 0}, {0, -4, 24, 14, -2, 0}, {0, -3, 22, 16, -3, 0},
    {0, -3, 19, 19, -3, 0}, {0, -3, 16, 22, -3, 0}, {0, -2, 14, 24, -4, 0}, {0, -1, 11, 26, -4, 0},
    {0, -1, 8, 28, -3, 0}, {0, -1, 6, 30, -3, 0},  {0, -1, 4, 31, -2, 0}, {0, -1, 2, 32, -1, 0}};

// Chroma is bilinear within the same six-tap frame, so both filters sum to 32 and share one loop:
// phase 4 gives 24 for sample k and 8 for the next.
int taps(bool chroma, int phase, int t) {
  if (!chroma) return kLumaTaps[phase][t];
  return t == 2 ? 32 - 2 * phase : t == 3 ? 2 * phase : 0;
}

int clampIndex(int index, int size) { return std::clamp(index, 0, size - 1); }

// All sizes count samples of the plane itself, so chroma has half the luma values. The window
// position x, y may be negative, and the window may reach beyond the layer's plane.
struct PlaneGeometry {
  int inWidth, inHeight, width, height, x, y, outWidth, outHeight;
  bool chroma;
  int32_t phaseX, phaseY, basePhaseX, basePhaseY;
};

void resamplePlane(const uint8_t* in, uint8_t* out, const PlaneGeometry& g) {
  const std::vector<int32_t> columns = resamplePositions(g.inWidth, g.outWidth, g.chroma, g.phaseX, g.basePhaseX);
  const std::vector<int32_t> rows = resamplePositions(g.inHeight, g.outHeight, g.chroma, g.phaseY, g.basePhaseY);
  // Horizontal pass on every base row, unnormalised (scale 32).
  std::vector<int> horizontal(static_cast<size_t>(g.inHeight) * g.outWidth);
  for (int y = 0; y < g.inHeight; ++y) {
    for (int i = 0; i < g.outWidth; ++i) {
      // The shift rounds down for negative positions too: -4 gives k -1 and phase 12. clampIndex
      // then repeats the edge sample for taps outside the plane.
      const int k = columns[i] >> 4, phase = columns[i] & 15;
      int sum = 0;
      for (int t = 0; t < 6; ++t) sum += taps(g.chroma, phase, t) * in[y * g.inWidth + clampIndex(k - 2 + t, g.inWidth)];
      horizontal[static_cast<size_t>(y) * g.outWidth + i] = sum;
    }
  }
  std::fill(out, out + static_cast<size_t>(g.width) * g.height, uint8_t{128});
  for (int j = 0; j < g.outHeight; ++j) {
    const int k = rows[j] >> 4, phase = rows[j] & 15;
    for (int i = 0; i < g.outWidth; ++i) {
      int sum = 0;
      for (int t = 0; t < 6; ++t)
        sum += taps(g.chroma, phase, t) * horizontal[static_cast<size_t>(clampIndex(k - 2 + t, g.inHeight)) * g.outWidth + i];
      // The two passes scale by 32 * 32 = 1024, hence 512 for rounding. Negative results end as 0
      // in the clamp, so the direction of truncation does not show.
      const int value = (sum + 512) / 1024;  // truncating toward zero
      const int x = g.x + i, y = g.y + j;
      if (x >= 0 && x < g.width && y >= 0 && y < g.height)
        out[static_cast<size_t>(y) * g.width + x] = static_cast<uint8_t>(std::clamp(value, 0, 255));
    }
  }
}

}  // namespace

// Type 0 is the same size, 1 exact doubling, 3 everything else. A 176x144 base in a 352x288 window
// gives 1, but 3 with the window at x 8, off the macroblock grid, or with mode 2.
uint32_t LayerGeometry::type() const {
  const bool aligned = mode < 2 && windowX % 16 == 0 && windowY % 16 == 0;
  if (aligned && windowWidth == baseWidth && windowHeight == baseHeight) return 0;
  if (aligned && windowWidth == 2 * baseWidth && windowHeight == 2 * baseHeight) return 1;
  return 3;
}

// Only a macroblock lying wholly in the window counts. The arithmetic is signed because the window
// may start left of or above the picture.
bool LayerGeometry::inWindow(uint32_t mbX, uint32_t mbY) const {
  const int32_t x = 16 * static_cast<int32_t>(mbX), y = 16 * static_cast<int32_t>(mbY);
  const int32_t right = windowX + static_cast<int32_t>(windowWidth), bottom = windowY + static_cast<int32_t>(windowHeight);
  return x >= windowX && x + 16 <= right && y >= windowY && y + 16 <= bottom;
}

std::vector<uint32_t> LayerGeometry::coveredBaseMbs(uint32_t mbX, uint32_t mbY) const {
  const uint32_t baseWidthInMbs = baseWidth / 16;
  if (type() == 0) {
    const uint32_t column = mbX - static_cast<uint32_t>(windowX) / 16, row = mbY - static_cast<uint32_t>(windowY) / 16;
    return {row * baseWidthInMbs + column};
  }
  const int64_t x = 16 * int64_t{mbX} - windowX, y = 16 * int64_t{mbY} - windowY;
  auto baseX = [&](int64_t u) { return (int64_t{baseWidth} * u + windowWidth / 2) / windowWidth; };
  auto baseY = [&](int64_t v) { return (int64_t{baseHeight} * v + windowHeight / 2) / windowHeight; };
  // Samples 1 and 13 of the macroblock are mapped into the base; if they land in different base
  // macroblocks, the neighbour is covered too. With a base width of 176 in a window of 264,
  // macroblock column 1 maps 17 to 11 and 29 to 19, so columns 0 and 1 are covered.
  const uint32_t column = static_cast<uint32_t>(baseX(x + 1) / 16), row = static_cast<uint32_t>(baseY(y + 1) / 16);
  const bool right = baseX(x + 13) / 16 > column, below = baseY(y + 13) / 16 > row;
  std::vector<uint32_t> covered{row * baseWidthInMbs + column};
  if (right) covered.push_back(row * baseWidthInMbs + column + 1);
  if (below) covered.push_back((row + 1) * baseWidthInMbs + column);
  if (right && below) covered.push_back((row + 1) * baseWidthInMbs + column + 1);
  return covered;
}

std::vector<int32_t> resamplePositions(uint32_t inSize, uint32_t outSize, bool chroma, int32_t phase,
                                       int32_t basePhase) {
  std::vector<int32_t> positions(outSize);
  const int64_t a = inSize, b = outSize, f = 2 * phase, d = 2 * basePhase;
  // Equal sizes need their own branch, as the step below would be 65536 and wrap to 0. A chroma
  // phase of 0 over a base phase of -1 moves each position by 4 sixteenths.
  if (a == b) {
    // Luma positions carry no chroma phase.
    for (int64_t i = 0; i < b; ++i) positions[i] = static_cast<int32_t>((chroma ? 2 * (f - d) : 0) + 16 * i);
    return positions;
  }
  // h is the step per output sample with 16 fraction bits, l the start that aligns the sample
  // centres. From 176 to 352 in luma, h is 32768 and l is 16384 - 30720 = -14336, so the positions
  // are -4, 4, 12, 20.
  const int64_t h = ((a * 65536 + b / 2) / b) % 65536;
  const int64_t l = chroma ? (((a * 16384 + b / 2) / b) % 65536) / 2 * (f + 4) + 2048
                           : ((a * 32768 + b / 2) / b) % 65536 - 30720;
  for (int64_t i = 0; i < b; ++i) {
    const int64_t p = (l + i * h) >> 12;
    positions[i] = static_cast<int32_t>(chroma ? p - 2 * d - 8 : p);
  }
  return positions;
}

void upsampleTexture(const Picture& base, const LayerGeometry& g, Picture& texture) {
  texture.allocate(g.width, g.height);
  const uint32_t type = g.type();
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    PlaneGeometry p{static_cast<int>(g.baseWidth >> shift),
                    static_cast<int>(g.baseHeight >> shift),
                    static_cast<int>(g.width >> shift),
                    static_cast<int>(g.height >> shift),
                    g.windowX >> shift,
                    g.windowY >> shift,
                    static_cast<int>(g.windowWidth >> shift),
                    static_cast<int>(g.windowHeight >> shift),
                    plane != 0,
                    g.chromaPhaseX,
                    g.chromaPhaseY,
                    g.baseChromaPhaseX,
                    g.baseChromaPhaseY};
    const uint8_t* in = base.planes[plane].data();
    uint8_t* out = texture.planes[plane].data();
    if (type != 0) {
      resamplePlane(in, out, p);
      continue;
    }
    if (g.mode == 0) {
      std::copy(in, in + base.planes[plane].size(), out);
      continue;
    }
    // Same size inside a window: the base samples are moved, the rest is 0.
    std::fill(out, out + texture.planes[plane].size(), uint8_t{0});
    for (int y = 0; y < p.inHeight; ++y)
      std::copy(in + y * p.inWidth, in + (y + 1) * p.inWidth, out + (p.y + y) * p.width + p.x);
  }
}

// The zeros matter: upsampleResidual leaves samples outside the window untouched, and 0 there
// means no residual.
void ResidualPicture::allocate(uint32_t lumaWidth, uint32_t lumaHeight) {
  width = lumaWidth;
  height = lumaHeight;
  planes[0].assign(size_t{width} * height, 0);
  planes[1].assign(size_t{width / 2} * (height / 2), 0);
  planes[2].assign(size_t{width / 2} * (height / 2), 0);
}

namespace {

// Bilinear up-sampling of one residual plane that never reads across a 4x4 transform block of
// the base: the two samples of a position are clamped into the block of its nearest sample.
void resampleResidualPlane(const int16_t* in, int16_t* out, const PlaneGeometry& g) {
  std::vector<int32_t> columns = resamplePositions(g.inWidth, g.outWidth, g.chroma, g.phaseX, g.basePhaseX);
  std::vector<int32_t> rows = resamplePositions(g.inHeight, g.outHeight, g.chroma, g.phaseY, g.basePhaseY);
  // Positions before the first sample, such as the -4 that doubling starts with, become 0, so k is
  // never negative below.
  for (int32_t& p : columns) p = std::max(p, 0);
  for (int32_t& p : rows) p = std::max(p, 0);
  struct Taps {
    int first, second, phase;
  };
  // Position 60 is sample 3 plus 12 sixteenths; its nearest sample is 4, in the block 4 to 7, so
  // both taps read 4. Position 52 reads sample 3 twice, while 20 mixes samples 1 and 2.
  auto tapsOf = [](int32_t position, int size) {
    const int k = position >> 4, phase = position & 15;
    const int nearest = phase >= 8 && k + 1 < size ? k + 1 : k;
    const int start = nearest / 4 * 4, end = start + 3;
    return Taps{std::max(k, start), std::min(k + 1, end), phase};
  };
  std::vector<int> horizontal(static_cast<size_t>(g.inHeight) * g.outWidth);
  for (int i = 0; i < g.outWidth; ++i) {
    const Taps t = tapsOf(columns[i], g.inWidth);
    for (int y = 0; y < g.inHeight; ++y)
      horizontal[static_cast<size_t>(y) * g.outWidth + i] =
          (16 - t.phase) * in[y * g.inWidth + t.first] + t.phase * in[y * g.inWidth + t.second];
  }
  std::fill(out, out + static_cast<size_t>(g.width) * g.height, int16_t{0});
  for (int j = 0; j < g.outHeight; ++j) {
    const Taps t = tapsOf(rows[j], g.inHeight);
    for (int i = 0; i < g.outWidth; ++i) {
      const int top = horizontal[static_cast<size_t>(t.first) * g.outWidth + i];
      const int bottom = horizontal[static_cast<size_t>(t.second) * g.outWidth + i];
      // Both passes scale by 16, so 256 is taken out, with 128 for rounding. Negative values are
      // kept, as a residual has a sign.
      const int value = (top * (16 - t.phase) + bottom * t.phase + 128) >> 8;
      const int x = g.x + i, y = g.y + j;
      if (x >= 0 && x < g.width && y >= 0 && y < g.height)
        out[static_cast<size_t>(y) * g.width + x] = static_cast<int16_t>(std::clamp(value, -32768, 32767));
    }
  }
}

}  // namespace

// Follows the three cases of upsampleTexture, by type and mode, with the filter that respects the
// transform blocks.
void upsampleResidual(const ResidualPicture& base, const LayerGeometry& g, ResidualPicture& residual) {
  residual.allocate(g.width, g.height);
  const uint32_t type = g.type();
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    PlaneGeometry p{static_cast<int>(g.baseWidth >> shift),
                    static_cast<int>(g.baseHeight >> shift),
                    static_cast<int>(g.width >> shift),
                    static_cast<int>(g.height >> shift),
                    g.windowX >> shift,
                    g.windowY >> shift,
                    static_cast<int>(g.windowWidth >> shift),
                    static_cast<int>(g.windowHeight >> shift),
                    plane != 0,
                    g.chromaPhaseX,
                    g.chromaPhaseY,
                    g.baseChromaPhaseX,
                    g.baseChromaPhaseY};
    const int16_t* in = base.planes[plane].data();
    int16_t* out = residual.planes[plane].data();
    if (type != 0) {
      resampleResidualPlane(in, out, p);
    } else if (g.mode == 0) {
      std::copy(in, in + base.planes[plane].size(), out);
    } else {
      for (int y = 0; y < p.inHeight; ++y)
        std::copy(in + y * p.inWidth, in + (y + 1) * p.inWidth, out + (p.y + y) * p.width + p.x);
    }
  }
}

}  // namespace synth
