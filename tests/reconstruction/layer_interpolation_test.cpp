// The interpolation filters of scalable layers against models written from their formulas:
// four-tap, reduced-complexity and smoothed-reference luma at every quarter position and block
// size, reduced-complexity chroma at every quarter position, both chroma rounding bits; their
// rounding on hand-built samples; the prediction of whole macroblocks with the layer's filters,
// clamped vectors first and weighting after.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "motion_test_support.h"
#include "reconstruction/interpolation.h"
#include "reconstruction/motion_compensation.h"

using namespace h264;
using namespace motiontest;

namespace {

enum class LumaMode { SixTap, FourTap, ReducedComplexity, Smoothed };
enum class ChromaMode { Bilinear, ReducedComplexity };

int avg(int a, int b) { return (a + b + 1) >> 1; }

// Four-tap: separable, taps per quarter position over samples -1 .. 2, (s + 128) >> 8, clipped.
int fourTapModel(const TestPicture& p, int x, int y, int xf, int yf) {
  static const int taps[4][4] = {{0, 16, 0, 0}, {-1, 14, 4, -1}, {-1, 9, 9, -1}, {-1, 4, 14, -1}};
  int s = 0;
  for (int j = 0; j < 4; ++j) {
    int row = 0;
    for (int i = 0; i < 4; ++i) row += taps[xf][i] * p.luma(x - 1 + i, y - 1 + j);
    s += taps[yf][j] * row;
  }
  return clip1((s + 128) >> 8);
}

// Reduced complexity: G, H, M, N the integer samples, b / s and h / m the half samples.
int reducedComplexityModel(const TestPicture& p, int x, int y, int xf, int yf) {
  auto P = [&](int dx, int dy) { return p.luma(x + dx, y + dy); };
  auto horizontal = [&](int dy) {
    return clip1((20 * (P(0, dy) + P(1, dy)) - 5 * (P(-1, dy) + P(2, dy)) + P(-2, dy) + P(3, dy) + 6) >> 5);
  };
  auto vertical = [&](int dx) { return clip1((5 * (P(dx, 0) + P(dx, 1)) - P(dx, -1) - P(dx, 2) + 1) >> 3); };
  const int G = P(0, 0), H = P(1, 0), M = P(0, 1), N = P(1, 1);
  const int b = horizontal(0), s = horizontal(1), h = vertical(0), m = vertical(1), j = (H + M) >> 1;
  const int table[4][4] = {
      // [yf][xf]
      {G, avg(G, b), b, avg(b, H)},
      {avg(G, h), avg(b, h), avg(G, m), avg(b, m)},
      {h, avg(b, M), j, avg(H, s)},
      {avg(M, h), avg(h, s), avg(h, N), avg(m, s)},
  };
  return table[yf][xf];
}

// Smoothed reference: (1, 2, 1) at fraction 0, (4 - f, f) otherwise; horizontal first.
int smoothedModel(const TestPicture& p, int x, int y, int xf, int yf) {
  auto across = [&](int yy) {
    return xf == 0 ? p.luma(x - 1, yy) + 2 * p.luma(x, yy) + p.luma(x + 1, yy)
                   : (4 - xf) * p.luma(x, yy) + xf * p.luma(x + 1, yy);
  };
  const int s = yf == 0 ? across(y - 1) + 2 * across(y) + across(y + 1) : (4 - yf) * across(y) + yf * across(y + 1);
  return (s + 8) >> 4;
}

int lumaModel(LumaMode mode, const TestPicture& p, int x, int y, int xf, int yf) {
  switch (mode) {
    case LumaMode::FourTap:
      return fourTapModel(p, x, y, xf, yf);
    case LumaMode::ReducedComplexity:
      return reducedComplexityModel(p, x, y, xf, yf);
    case LumaMode::Smoothed:
      return smoothedModel(p, x, y, xf, yf);
    default:
      return referenceLuma(p, x, y, xf, yf);
  }
}

// Reduced-complexity chroma at quarter position (xq, yq) of the integer sample (x, y).
int reducedChromaModel(const TestPicture& p, int c, int x, int y, int xq, int yq) {
  const int G = p.chroma(c, x, y), H = p.chroma(c, x + 1, y), M = p.chroma(c, x, y + 1), N = p.chroma(c, x + 1, y + 1);
  const int t = (G + H) >> 1, u = (G + M) >> 1, o = (H + N) >> 1, w = (M + N) >> 1;
  const int table[4][4] = {
      // [yq][xq]
      {G, avg(t, G), t, avg(t, H)},
      {avg(u, G), avg(u, t), avg(o, G), avg(o, t)},
      {u, avg(t, M), (H + M) >> 1, avg(w, H)},
      {avg(u, M), avg(w, u), avg(u, N), avg(w, o)},
  };
  return table[yq][xq];
}

// Chroma sample (x, y) of a block at chroma origin (x0, y0) predicted with eighth-sample vector
// component values (vx, vy); the reduced mode rounds to quarters with the rounding bit r.
int chromaModel(ChromaMode mode, const TestPicture& p, int c, int x, int y, int vx, int vy, int r) {
  if (mode == ChromaMode::Bilinear) return referenceChroma(p, c, x + (vx >> 3), y + (vy >> 3), vx & 7, vy & 7);
  return reducedChromaModel(p, c, x + ((vx + r) >> 3), y + ((vy + r) >> 3), ((vx + r) >> 1) & 3, ((vy + r) >> 1) & 3);
}

struct SizeCase {
  int width;
  int height;
};
constexpr SizeCase kSizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

struct LumaTable {
  const char* name;
  LumaMode mode;
  const LumaKernelTable* kernels;
};
const LumaTable kLumaTables[] = {
    {"four-tap", LumaMode::FourTap, &kFourTapLumaKernels},
    {"reduced complexity", LumaMode::ReducedComplexity, &kReducedComplexityLumaKernels},
    {"smoothed", LumaMode::Smoothed, &kSmoothedLumaKernels},
};

}  // namespace

TEST(LayerInterpolation, LumaKernelsMatchTheirFormulasAtEveryPositionAndSize) {
  TestPicture picture(48, 32);
  picture.fillRandom(21);
  std::mt19937 rng(4);
  for (const LumaTable& table : kLumaTables)
    for (const SizeCase& size : kSizes) {
      const int index = predictionBlockSize(size.width, size.height);
      for (int frac = 0; frac < 16; ++frac)
        for (int trial = 0; trial < 4; ++trial) {
          // From beyond the top-left edge to beyond the bottom-right one, inside the margins.
          const int x0 = std::uniform_int_distribution<int>(-24, 48 + 8 - size.width)(rng);
          const int y0 = std::uniform_int_distribution<int>(-24, 32 + 8 - size.height)(rng);
          uint8_t out[17 * kInterpolationStride];
          std::fill(std::begin(out), std::end(out), uint8_t{0xA5});
          table.kernels->at[index][frac](picture.view.luma + y0 * picture.view.lumaStride + x0,
                                         picture.view.lumaStride, out);
          for (int y = 0; y < 17; ++y)
            for (int x = 0; x < kInterpolationStride; ++x) {
              const int got = out[y * kInterpolationStride + x];
              if (y >= size.height || x >= size.width) {
                ASSERT_EQ(got, 0xA5) << table.name << ": written outside the block";
                continue;
              }
              ASSERT_EQ(got, lumaModel(table.mode, picture, x0 + x, y0 + y, frac & 3, frac >> 2))
                  << table.name << " " << size.width << "x" << size.height << " position " << (frac & 3) << ","
                  << (frac >> 2);
            }
        }
    }
}

TEST(LayerInterpolation, ReducedComplexityChromaKernelsMatchTheirFormulas) {
  TestPicture picture(48, 32);
  picture.fillRandom(8);
  std::mt19937 rng(2);
  for (const SizeCase& size : kSizes) {
    const int index = predictionBlockSize(size.width, size.height);
    const int w = size.width / 2;
    const int h = size.height / 2;
    for (int frac = 0; frac < 16; ++frac)
      for (int c = 0; c < 2; ++c) {
        const int x0 = std::uniform_int_distribution<int>(-12, 24 + 4 - w)(rng);
        const int y0 = std::uniform_int_distribution<int>(-12, 16 + 4 - h)(rng);
        const uint8_t* plane = c == 0 ? picture.view.cb : picture.view.cr;
        uint8_t out[8 * kInterpolationStride];
        kReducedComplexityChromaKernels[index](plane + y0 * picture.view.chromaStride + x0, picture.view.chromaStride,
                                               out, frac & 3, frac >> 2);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ASSERT_EQ(out[y * kInterpolationStride + x], reducedChromaModel(picture, c, x0 + x, y0 + y, frac & 3, frac >> 2))
                << w << "x" << h << " position " << (frac & 3) << "," << (frac >> 2);
      }
  }
}

// The reduced-complexity half samples round with + 6 before >> 5 across and with four taps and
// + 1 before >> 3 down, where the standard filter gives another value.
TEST(LayerInterpolation, ReducedComplexityRounding) {
  struct Case {
    const char* name;
    int xf, yf;
    int samples[6];  // along the filter direction, positions -2 .. 3 from the block's sample
    int reduced;
    int standard;
  };
  const Case cases[] = {
      // 20 * 1: (20 + 6) >> 5 = 0, (20 + 16) >> 5 = 1.
      {"across, + 6", 2, 0, {0, 0, 1, 0, 0, 0}, 0, 1},
      // 20 * 2: (40 + 6) >> 5 = 1 either way.
      {"across, both round alike", 2, 0, {0, 0, 1, 1, 0, 0}, 1, 1},
      // Four taps, 5 * 1 = 5: (5 + 1) >> 3 = 0, where the six taps give (20 + 16) >> 5 = 1.
      {"down, four taps", 0, 2, {0, 0, 1, 0, 0, 0}, 0, 1},
      // 5 * 1 - 1 = 4: (4 + 1) >> 3 = 0 (a + 4 rounding would give 1).
      {"down, + 1", 0, 2, {0, 1, 1, 0, 0, 0}, 0, 0},
      // 5 * 2 - 1 = 9: (9 + 1) >> 3 = 1.
      {"down, 9", 0, 2, {0, 1, 1, 1, 0, 0}, 1, 1},
  };
  for (const Case& test : cases) {
    TestPicture picture(16, 16);
    picture.fill(0, 0, 0);
    for (int i = 0; i < 6; ++i) {
      const int x = 4 + (test.xf != 0 ? i - 2 : 0);
      const int y = 4 + (test.yf != 0 ? i - 2 : 0);
      picture.view.luma[y * picture.view.lumaStride + x] = static_cast<uint8_t>(test.samples[i]);
    }
    const uint8_t* at = picture.view.luma + 4 * picture.view.lumaStride + 4;
    const int frac = test.yf * 4 + test.xf;
    uint8_t reduced[4 * kInterpolationStride];
    uint8_t standard[4 * kInterpolationStride];
    kReducedComplexityLumaKernels.at[Block4x4Size][frac](at, picture.view.lumaStride, reduced);
    kInterpolationKernels.luma[Block4x4Size][frac](at, picture.view.lumaStride, standard);
    EXPECT_EQ(reduced[0], test.reduced) << test.name;
    EXPECT_EQ(standard[0], test.standard) << test.name;
    EXPECT_EQ(reducedComplexityModel(picture, 4, 4, test.xf, test.yf), test.reduced) << test.name;
  }
}

namespace {

// A P or B slice of 3 x 3 macroblocks whose macroblock (row, column) has one final vector per
// list (stored reference index 1 each) and is predicted with the layer's filters.
struct LayerBlock {
  LumaMode luma = LumaMode::SixTap;
  ChromaMode chroma = ChromaMode::Bilinear;
  bool roundingBit = false;
  int row = 1;
  int column = 1;
  Mv mv[2];
  bool bi = false;
};

MotionCompensator::LumaFilter lumaFilterOf(LumaMode mode) {
  if (mode == LumaMode::FourTap) return MotionCompensator::LumaFilter::FourTap;
  if (mode == LumaMode::ReducedComplexity) return MotionCompensator::LumaFilter::ReducedComplexity;
  return MotionCompensator::LumaFilter::SixTap;
}

// The clamp range of the macroblock (quarter luma samples) applied to a vector.
Mv clampedVector(Mv mv, int row, int column, int widthInMbs, int heightInMbs) {
  return Mv{static_cast<int16_t>(std::clamp<int>(mv.x, -64 * column - 96, 64 * (widthInMbs - column) + 32)),
            static_cast<int16_t>(std::clamp<int>(mv.y, -64 * row - 96, 64 * (heightInMbs - row) + 32))};
}

// The model's prediction of list `list` at sample (x, y) of the macroblock (luma), and of
// chroma sample (x, y) of component c, for an already clamped vector.
int modelLuma(const LayerBlock& b, const TestPicture& p, Mv mv, int x, int y) {
  return lumaModel(b.luma, p, 16 * b.column + x + (mv.x >> 2), 16 * b.row + y + (mv.y >> 2), mv.x & 3, mv.y & 3);
}
int modelChroma(const LayerBlock& b, const TestPicture& p, Mv mv, int c, int x, int y) {
  return chromaModel(b.chroma, p, c, 8 * b.column + x, 8 * b.row + y, mv.x, mv.y, b.roundingBit ? 1 : 0);
}

void predictLayerBlock(const LayerBlock& b, SliceContext& s, MbSampleBuffer& prediction, bool whole = true) {
  s.startParse();
  MacroblockData& mb = s.parseMb(b.row, b.column);
  setInter(mb, whole ? Inter16x16 : Inter8x8, b.bi ? 0x3333 : 0x1111);
  for (int list = 0; list < (b.bi ? 2 : 1); ++list) {
    setRefIdx(mb, list, 1);
    for (Mv& v : mb.motion[list]->mv) v = b.mv[list];
  }
  mb.smoothedRefFlag = b.luma == LumaMode::Smoothed;
  s.startDecode();
  MotionCompensator compensator;
  compensator.setSlice(*s.slice, s.lists, s.current->view);
  compensator.setFilters(lumaFilterOf(b.luma),
                         b.chroma == ChromaMode::ReducedComplexity ? MotionCompensator::ChromaFilter::ReducedComplexity
                                                                   : MotionCompensator::ChromaFilter::Bilinear,
                         b.roundingBit);
  prediction.clear();
  MbAccess& access = s.decodeMb(b.row, b.column);
  const bool smoothed = b.luma == LumaMode::Smoothed;
  if (whole) {
    ASSERT_EQ(compensator.compensateMb(access, prediction, smoothed), Ok);
  } else {
    for (int k = 0; k < 4; ++k) ASSERT_EQ(compensator.compensate8x8(k, access, prediction, smoothed), Ok);
  }
}

}  // namespace

// Whole macroblocks and 8x8 blocks with every luma mode at every quarter position and both
// chroma modes at every eighth position, with both rounding bits.
TEST(LayerInterpolation, MacroblocksPredictWithTheLayersFilters) {
  const LumaMode lumaModes[] = {LumaMode::SixTap, LumaMode::FourTap, LumaMode::ReducedComplexity, LumaMode::Smoothed};
  int checked = 0;
  for (LumaMode luma : lumaModes)
    for (ChromaMode chroma : {ChromaMode::Bilinear, ChromaMode::ReducedComplexity})
      for (int frac = 0; frac < 64; ++frac) {
        LayerBlock b;
        b.luma = luma;
        b.chroma = chroma;
        b.roundingBit = (frac & 1) != 0;
        // Quarter luma positions are the eighth chroma positions halved: vectors 8k + frac.
        b.mv[0] = Mv{static_cast<int16_t>(-24 + (frac & 7)), static_cast<int16_t>(16 + (frac >> 3))};
        SliceContext s(3, 3, SliceType::P);
        const TestPicture& ref = s.addReference(0, 0, 31 + frac);
        MbSampleBuffer prediction;
        predictLayerBlock(b, s, prediction, frac % 2 == 0);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string what = "luma mode " + std::to_string(static_cast<int>(luma)) + " chroma mode " +
                                 std::to_string(static_cast<int>(chroma)) + " vector " + std::to_string(b.mv[0].x) +
                                 "," + std::to_string(b.mv[0].y);
        for (int y = 0; y < 16; ++y)
          for (int x = 0; x < 16; ++x)
            ASSERT_EQ(prediction.luma()[y * MbSampleBuffer::Stride + x], modelLuma(b, ref, b.mv[0], x, y)) << what;
        for (int c = 0; c < 2; ++c)
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
              const int16_t* plane = c == 0 ? prediction.cb() : prediction.cr();
              ASSERT_EQ(plane[y * MbSampleBuffer::Stride + x], modelChroma(b, ref, b.mv[0], c, x, y)) << what;
            }
        ++checked;
      }
  EXPECT_EQ(checked, 4 * 2 * 64);
}

// A vector 100 samples left of the picture fetches, in every mode, exactly what the clamped
// vector -(16 * column + 24) samples fetches. For the standard, four-tap and smoothed filters
// that is also what the unrestricted vector would give; the reduced-complexity filters are not
// separable, and there the clamped vector gives other samples than the unrestricted one.
TEST(LayerInterpolation, FarVectorsAreClampedFirstInEveryMode) {
  const LumaMode lumaModes[] = {LumaMode::SixTap, LumaMode::FourTap, LumaMode::ReducedComplexity, LumaMode::Smoothed};
  bool reducedDiffers = false;
  for (LumaMode luma : lumaModes)
    for (ChromaMode chroma : {ChromaMode::Bilinear, ChromaMode::ReducedComplexity})
      for (int column = 0; column < 3; ++column)
        for (int frac = 0; frac < 16; ++frac) {
          LayerBlock b;
          b.luma = luma;
          b.chroma = chroma;
          b.column = column;
          b.roundingBit = (frac & 1) != 0;
          b.mv[0] = Mv{static_cast<int16_t>(-4 * (16 * column + 100) + (frac & 3)), static_cast<int16_t>(8 + (frac >> 2) * 2)};
          const Mv clamped = clampedVector(b.mv[0], b.row, b.column, 3, 3);
          ASSERT_EQ(clamped.x, -4 * (16 * column + 24));
          SliceContext s(3, 3, SliceType::P);
          const TestPicture& ref = s.addReference(0, 0, 5 + frac);
          MbSampleBuffer prediction;
          predictLayerBlock(b, s, prediction);
          if (::testing::Test::HasFatalFailure()) return;
          bool differs = false;
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
              const int got = prediction.luma()[y * MbSampleBuffer::Stride + x];
              ASSERT_EQ(got, modelLuma(b, ref, clamped, x, y)) << "column " << column << " frac " << frac;
              differs = differs || got != modelLuma(b, ref, b.mv[0], x, y);
            }
          for (int c = 0; c < 2; ++c)
            for (int y = 0; y < 8; ++y)
              for (int x = 0; x < 8; ++x) {
                const int got = (c == 0 ? prediction.cb() : prediction.cr())[y * MbSampleBuffer::Stride + x];
                ASSERT_EQ(got, modelChroma(b, ref, clamped, c, x, y)) << "chroma, column " << column;
                differs = differs || got != modelChroma(b, ref, b.mv[0], c, x, y);
              }
          if (luma == LumaMode::ReducedComplexity || chroma == ChromaMode::ReducedComplexity)
            reducedDiffers = reducedDiffers || differs;
          else
            EXPECT_FALSE(differs) << "separable filters: the clamp changes nothing";
        }
  EXPECT_TRUE(reducedDiffers);
}

// The layer's filters come first, then weighting: explicit in a P slice, implicit in a B slice.
TEST(LayerInterpolation, WeightingFollowsTheLayersFilters) {
  {
    LayerBlock b;
    b.luma = LumaMode::ReducedComplexity;
    b.chroma = ChromaMode::ReducedComplexity;
    b.mv[0] = Mv{5, -7};
    SliceContext s(3, 3, SliceType::P);
    s.pps().weighted_pred_flag = true;
    s.slice->luma_log_weight_denom = 5;
    s.slice->chroma_log_weight_denom = 3;
    PredictionWeight& w = s.slice->weights[0][0];
    w.luma_weight_flag = true;
    w.luma_weight = 45;
    w.luma_offset = -9;
    w.chroma_weight_flag = true;
    w.chroma_weight[0] = 5;
    w.chroma_offset[0] = 4;
    w.chroma_weight[1] = 11;
    w.chroma_offset[1] = -2;
    const TestPicture& ref = s.addReference(0, 0, 77);
    MbSampleBuffer prediction;
    predictLayerBlock(b, s, prediction);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(prediction.luma()[y * MbSampleBuffer::Stride + x],
                  clip1(((modelLuma(b, ref, b.mv[0], x, y) * 45 + 16) >> 5) - 9));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(prediction.cb()[y * MbSampleBuffer::Stride + x], clip1(((modelChroma(b, ref, b.mv[0], 0, x, y) * 5 + 4) >> 3) + 4));
        ASSERT_EQ(prediction.cr()[y * MbSampleBuffer::Stride + x], clip1(((modelChroma(b, ref, b.mv[0], 1, x, y) * 11 + 4) >> 3) - 2));
      }
  }
  {
    LayerBlock b;
    b.luma = LumaMode::FourTap;
    b.bi = true;
    b.mv[0] = Mv{-3, 2};
    b.mv[1] = Mv{9, 1};
    SliceContext s(3, 3, SliceType::B);
    s.pps().weighted_bipred_idc = 2;
    s.current->view.poc = 2;
    const TestPicture& ref0 = s.addReference(0, 0, 12);
    const TestPicture& ref1 = s.addReference(1, 8, 13);
    MbSampleBuffer prediction;
    predictLayerBlock(b, s, prediction);
    // tb = 2, td = 8: tx = 2048, DistScaleFactor = (2 * 2048 + 32) >> 6 = 64, w1 = 16, w0 = 48.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(prediction.luma()[y * MbSampleBuffer::Stride + x],
                  clip1((modelLuma(b, ref0, b.mv[0], x, y) * 48 + modelLuma(b, ref1, b.mv[1], x, y) * 16 + 32) >> 6));
    for (int c = 0; c < 2; ++c)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ((c == 0 ? prediction.cb() : prediction.cr())[y * MbSampleBuffer::Stride + x],
                    clip1((modelChroma(b, ref0, b.mv[0], c, x, y) * 48 + modelChroma(b, ref1, b.mv[1], c, x, y) * 16 + 32) >> 6));
  }
}

// The four-tap and reduced-complexity filters of the layer come before the smoothed reference;
// an AVC macroblock never takes a filter of the scalable layers.
TEST(LayerInterpolation, FilterChoice) {
  SliceContext s(1, 1, SliceType::P);
  struct Case {
    bool fourTap, reducedY, reducedC;
    bool frameNumOdd;
  };
  const Case cases[] = {{false, false, false, false}, {true, true, true, true}, {false, true, false, true}, {false, false, true, false}};
  for (const Case& test : cases) {
    s.sps().four_tap_motion_compensation_y = test.fourTap;
    s.sps().rdco_motion_compensation_y = test.reducedY;
    s.sps().rdco_motion_compensation_c = test.reducedC;
    s.slice->frame_num = test.frameNumOdd ? 3 : 4;
    const TestPicture& ref = s.addReference(0, 0, 3);
    s.startParse();
    MacroblockData& mb = s.parseMb(0, 0);
    setInter(mb, Inter16x16, 0x1111);
    setRefIdx(mb, 0, 1);
    const Mv mv{6, 3};
    for (Mv& v : mb.motion[0]->mv) v = mv;
    s.startDecode();
    MotionCompensator compensator;
    compensator.setSlice(*s.slice, s.lists, s.current->view);
    compensator.setLayerFilters(*s.slice);
    MbSampleBuffer prediction;
    ASSERT_EQ(compensator.compensateMb(s.decodeMb(0, 0), prediction, true), Ok);
    LayerBlock b;
    b.row = b.column = 0;
    b.luma = test.fourTap ? LumaMode::FourTap : test.reducedY ? LumaMode::ReducedComplexity : LumaMode::Smoothed;
    b.chroma = test.reducedC ? ChromaMode::ReducedComplexity : ChromaMode::Bilinear;
    b.roundingBit = test.frameNumOdd;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(prediction.luma()[y * MbSampleBuffer::Stride + x], modelLuma(b, ref, mv, x, y));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(prediction.cb()[y * MbSampleBuffer::Stride + x], modelChroma(b, ref, mv, 0, x, y));
    const bool layerFilter = test.fourTap || test.reducedY || test.reducedC;
    EXPECT_EQ(compensator.compensateBaseMb(s.decodeMb(0, 0), prediction, false), layerFilter ? Failed : Ok);
    s.lists = ReferenceLists{};
  }
}
