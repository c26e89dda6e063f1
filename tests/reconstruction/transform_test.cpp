/*
 * Runs the library's dequantisers, inverse transforms and DC transforms and demands exact
 * agreement with reference formulas computed in int. Weights pass through LevelScaleTables, which
 * supplies a row for each matrix list and qp % 6; that row and qp / 6 drive the dequantiser, whose
 * output goes into a Transform that adds the residual to samples in place. Further tests cover the
 * chroma qp mapping, the DC-only shortcut, switching the clip off, extreme levels and the
 * rescaling of base levels.
 */
#include "reconstruction/transform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "recon_reference.h"
#include "syntax/scaling_matrix.h"

namespace h264 {
namespace {

constexpr int Stride = 24;

// Matrices 0 to 5 are the 4x4 lists and 6 and 7 the 8x8 ones, so list 7 is found in w8[1]; hence
// the list - 6 further down.
struct Weights {
  uint8_t w4[6][16];
  uint8_t w8[2][64];
};

Weights flatWeights() {
  Weights w;
  std::memset(w.w4, 16, sizeof(w.w4));
  std::memset(w.w8, 16, sizeof(w.w8));
  return w;
}

Weights randomWeights(std::mt19937& rng) {
  Weights w;
  // Zero is left out of the weights: it would wipe out a coefficient whatever its level, and the
  // entry would test nothing.
  std::uniform_int_distribution<int> d(1, 255);
  for (auto& l : w.w4)
    for (auto& v : l) v = static_cast<uint8_t>(d(rng));
  for (auto& l : w.w8)
    for (auto& v : l) v = static_cast<uint8_t>(d(rng));
  return w;
}

// A random level whose scaled value stays in the 16-bit range a conforming stream keeps to.
template <typename Scale>
int fittingLevel(std::mt19937& rng, Scale scale) {
  std::uniform_int_distribution<int> d(-600, 600);
  // About a third of the levels are zero. Others are halved until their scaled value fits: at a
  // scale of 100, -600 gives -60000 and is cut to -300, which gives -30000. Division truncates
  // towards zero, so the loop ends at 0 at the latest.
  int c = rng() % 3 == 0 ? 0 : d(rng);
  while (c != 0 && std::abs(scale(c)) > 32767) c /= 2;
  return c;
}

TEST(QpSetTest, ChromaQpUsesEachComponentsOffsetAndClipsTheIndex) {
  struct Case {
    int qp, cb, cr, qpcCb, qpcCr;
  } cases[] = {
      {51, 12, 12, 39, 39}, {0, -12, -12, 0, 0}, {30, 0, 0, 29, 29}, {26, 2, -3, 28, 23}, {40, -2, 6, 35, 38},
  };
  // qp plus offset is clipped to 0..51 and then mapped: 51 + 12 is held at 51 and gives 39, 0 - 12
  // is held at 0, and 26 - 3 = 23 lies below 30, where the mapping changes nothing.
  for (const Case& c : cases) {
    QpSet set = makeQpSet(c.qp, c.cb, c.cr);
    EXPECT_EQ(set.qp[LumaComponent], c.qp);
    EXPECT_EQ(set.qp[CbComponent], c.qpcCb) << c.qp << " " << c.cb;
    EXPECT_EQ(set.qp[CrComponent], c.qpcCr) << c.qp << " " << c.cr;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(set.div6[k], set.qp[k] / 6);
      EXPECT_EQ(set.mod6[k], set.qp[k] % 6);
    }
  }
}

TEST(LevelScaleTest, FlatListsGiveSixteenTimesNormAdjust) {
  // Before any build the tables must already hold the flat matrices, weight 16 throughout.
  LevelScaleTables tables;
  for (int m = 0; m < 6; ++m) {
    for (int list = 0; list < 6; ++list)
      for (int k = 0; k < 16; ++k) EXPECT_EQ(tables.scale4x4(list, m)[k], 16 * reconref::normAdjust4x4(m, k / 4, k % 4));
    for (int list = 6; list < 8; ++list)
      for (int k = 0; k < 64; ++k) EXPECT_EQ(tables.scale8x8(list, m)[k], 16 * reconref::normAdjust8x8(m, k / 8, k % 8));
  }
  ScalingLists lists;
  lists.flat = false;
  // Entry 5 sits at row 1, column 1 and entry 63 at row 7, column 7, so build is expected to take
  // the lists in raster order. The second 8x8 list, list8x8[1], is addressed as list 7 in
  // scale8x8.
  lists.list4x4[4][5] = 77;
  lists.list8x8[1][63] = 3;
  tables.build(lists);
  EXPECT_EQ(tables.scale4x4(4, 2)[5], 77 * reconref::normAdjust4x4(2, 1, 1));
  EXPECT_EQ(tables.scale8x8(7, 5)[63], 3 * reconref::normAdjust8x8(5, 7, 7));
}

// Dequantisation followed by the inverse transform, added into a random prediction, against the
// plain formulas, for every qp, flat and random matrices.
TEST(TransformTest, Dequantise4x4AndInverseTransformMatchTheFormulas) {
  std::mt19937 rng(4);
  Transform transform;
  for (int matrix = 0; matrix < 2; ++matrix) {
    Weights w = matrix == 0 ? flatWeights() : randomWeights(rng);
    LevelScaleTables tables;
    tables.build(w.w4, w.w8);
    for (int qp = 0; qp <= 51; ++qp) {
      for (int trial = 0; trial < 6; ++trial) {
        // Six trials per qp take each 4x4 list once.
        int list = trial % 6;
        int16_t levels[16];
        int d[4][4];
        for (int k = 0; k < 16; ++k) {
          int i = k / 4, j = k % 4;
          levels[k] = static_cast<int16_t>(
              fittingLevel(rng, [&](int c) { return reconref::scale4x4(c, w.w4[list][k], qp, i, j); }));
          d[i][j] = reconref::scale4x4(levels[k], w.w4[list][k], qp, i, j);
        }
        int16_t out[16];
        bool ac = dequantise4x4(levels, out, tables.scale4x4(list, qp % 6), qp / 6);
        bool expectAc = false;
        // The return value tells whether anything but the DC entry is non-zero, so the scan starts
        // at 1; a block with only levels[0] set must give false.
        for (int k = 1; k < 16; ++k) expectAc |= levels[k] != 0;
        EXPECT_EQ(ac, expectAc);
        for (int k = 0; k < 16; ++k) ASSERT_EQ(out[k], d[k / 4][k % 4]) << "qp " << qp << " entry " << k;

        int16_t samples[4 * Stride];
        int16_t expected[4][4];
        int r[4][4];
        reconref::inverse4x4(d, r);
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) {
            samples[y * Stride + x] = static_cast<int16_t>(rng() % 256);
            // The expectation has to be taken here, while samples still holds the prediction,
            // because inverse4x4Add overwrites it in place.
            expected[y][x] = static_cast<int16_t>(reconref::clip1(samples[y * Stride + x] + r[y][x]));
          }
        transform.inverse4x4Add(samples, Stride, out);
        for (int y = 0; y < 4; ++y)
          for (int x = 0; x < 4; ++x) ASSERT_EQ(samples[y * Stride + x], expected[y][x]) << "qp " << qp;
      }
    }
  }
}

TEST(TransformTest, Dequantise8x8AndInverseTransformMatchTheFormulas) {
  std::mt19937 rng(8);
  Transform transform;
  for (int matrix = 0; matrix < 2; ++matrix) {
    Weights w = matrix == 0 ? flatWeights() : randomWeights(rng);
    LevelScaleTables tables;
    tables.build(w.w4, w.w8);
    for (int qp = 0; qp <= 51; ++qp) {
      for (int list = 6; list < 8; ++list) {
        int16_t levels[64];
        // Static storage keeps its contents between passes, which does not matter as the loop
        // below assigns all 64 entries each time.
        static int d[8][8];
        for (int k = 0; k < 64; ++k) {
          int i = k / 8, j = k % 8;
          levels[k] = static_cast<int16_t>(
              fittingLevel(rng, [&](int c) { return reconref::scale8x8(c, w.w8[list - 6][k], qp, i, j); }));
          d[i][j] = reconref::scale8x8(levels[k], w.w8[list - 6][k], qp, i, j);
        }
        int16_t out[64];
        dequantise8x8(levels, out, tables.scale8x8(list, qp % 6), qp / 6);
        for (int k = 0; k < 64; ++k) ASSERT_EQ(out[k], d[k / 8][k % 8]) << "qp " << qp << " entry " << k;

        int16_t samples[8 * Stride];
        int r[8][8];
        reconref::inverse8x8(d, r);
        int16_t expected[8][8];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            samples[y * Stride + x] = static_cast<int16_t>(rng() % 256);
            expected[y][x] = static_cast<int16_t>(reconref::clip1(samples[y * Stride + x] + r[y][x]));
          }
        transform.inverse8x8Add(samples, Stride, out);
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) ASSERT_EQ(samples[y * Stride + x], expected[y][x]) << "qp " << qp;
      }
    }
  }
}

TEST(TransformTest, DcOnlyShortcutEqualsTheFullTransform) {
  Transform full;
  for (int dc = -2000; dc <= 2000; dc += 37) {
    int16_t block4[16] = {static_cast<int16_t>(dc)};
    int16_t block8[64] = {static_cast<int16_t>(dc)};
    int16_t a[8 * Stride], b[8 * Stride];
    // Both buffers begin with the same pattern spanning 0 to 255, so residuals of up to 31 either
    // way run into the clip at both ends. The 4x4 block takes columns 0 to 3 and the 8x8 one
    // columns 4 to 11, so they do not overlap.
    for (int k = 0; k < 8 * Stride; ++k) a[k] = b[k] = static_cast<int16_t>((k * 7) % 256);
    full.inverse4x4Add(a, Stride, block4);
    full.dcOnly4x4Add(b, Stride, dc);
    full.inverse8x8Add(a + 4, Stride, block8);
    full.dcOnly8x8Add(b + 4, Stride, dc);
    for (int k = 0; k < 8 * Stride; ++k) ASSERT_EQ(a[k], b[k]) << dc;
  }
}

TEST(TransformTest, UnclippedAddKeepsTheResidual) {
  Transform transform;
  transform.clipEnabled = false;
  int16_t samples[4 * Stride] = {};
  // (-6400 + 32) >> 6 is -99.5 rounded down, hence -100.
  int16_t block[16] = {-6400};  // residual -100 everywhere
  transform.inverse4x4Add(samples, Stride, block);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(samples[y * Stride + x], -100);
  transform.clipEnabled = true;
  // The samples now stand at -100, so with clipping on again the negative sum is raised to 0.
  transform.inverse4x4Add(samples, Stride, block);
  EXPECT_EQ(samples[0], 0);
}

TEST(TransformTest, LumaDcHadamardMatchesTheFormula) {
  std::mt19937 rng(16);
  for (int qp = 0; qp <= 51; ++qp) {
    for (int weight : {16, 7, 200}) {
      int c[4][4], dcY[4][4];
      int16_t levels[16], dc[16];
      for (int k = 0; k < 16; ++k) {
        // The cast comes before the subtraction because rng() is unsigned and a remainder below 30
        // would wrap. The levels run from -30 to 30.
        c[k / 4][k % 4] = static_cast<int>(rng() % 61) - 30;
        levels[k] = static_cast<int16_t>(c[k / 4][k % 4]);
      }
      reconref::lumaDc(c, weight, qp, dcY);
      invertLumaDc(levels, dc, weight * reconref::normAdjust4x4(qp % 6, 0, 0), qp / 6);
      for (int k = 0; k < 16; ++k) {
        // dc holds 16 bits while the reference is an int: sixteen levels of 30 with weight 200 at
        // qp 51 would reach (480 * 2800) << 2 = 5376000.
        if (std::abs(dcY[k / 4][k % 4]) > 32767) continue;  // beyond what a stream may hold
        ASSERT_EQ(dc[k], dcY[k / 4][k % 4]) << "qp " << qp << " entry " << k;
      }
    }
  }
}

TEST(TransformTest, ChromaDcMatchesTheFormula) {
  std::mt19937 rng(32);
  // The chroma qp mapping tops out at 39, so the loop ends there instead of at 51.
  for (int qpc = 0; qpc <= 39; ++qpc) {
    for (int weight : {16, 9, 255}) {
      int c[2][2], dcC[2][2];
      int16_t levels[4], dc[4];
      for (int k = 0; k < 4; ++k) {
        c[k / 2][k % 2] = static_cast<int>(rng() % 81) - 40;
        levels[k] = static_cast<int16_t>(c[k / 2][k % 2]);
      }
      reconref::chromaDc(c, weight, qpc, dcC);
      invertChromaDc(levels, dc, weight * reconref::normAdjust4x4(qpc % 6, 0, 0), qpc / 6);
      for (int k = 0; k < 4; ++k) {
        if (std::abs(dcC[k / 2][k % 2]) > 32767) continue;
        ASSERT_EQ(dc[k], dcC[k / 2][k % 2]) << "qpc " << qpc << " entry " << k;
      }
    }
  }
}

TEST(TransformTest, HostileLevelsStayDefined) {
  // Levels far outside what a stream may carry: no undefined arithmetic (the sanitizer build
  // checks), values wrap to 16 bits.
  LevelScaleTables tables;
  int16_t levels[64];
  // Alternating the two 16-bit extremes puts neighbouring coefficients as far apart as they can
  // be, which drives the transforms' sums and differences to large magnitudes.
  for (int k = 0; k < 64; ++k) levels[k] = k % 2 ? 32767 : -32768;
  int16_t out[64];
  dequantise4x4(levels, out, tables.scale4x4(0, 5), 8);
  dequantise8x8(levels, out, tables.scale8x8(6, 5), 8);
  int16_t dc[16];
  invertLumaDc(levels, dc, 255 * 25, 8);
  invertChromaDc(levels, dc, 255 * 25, 6);
  Transform transform;
  int16_t samples[8 * Stride] = {};
  transform.inverse8x8Add(samples, Stride, levels);
  transform.inverse4x4Add(samples, Stride, levels);
  // A fresh Transform clips, so even wrapped coefficients must leave samples in 0 to 255.
  for (int16_t s : samples) {
    EXPECT_GE(s, 0);
    EXPECT_LE(s, 255);
  }
}

// Base levels at a coarser QP in the enhancement's units: whole steps of six double, the steps
// in between scale by 9/8 .. 14/8, rounded half away from zero; a finer base QP is refused.
TEST(TransformTest, BaseLevelsScaleToTheEnhancementQp) {
  Transform transform;
  const int16_t base[6] = {1, -1, 3, -7, 100, 0};
  struct Case {
    int32_t enhancementQp, baseQp;
    int16_t expected[6];
  } cases[] = {
      {26, 26, {1, -1, 3, -7, 100, 0}},        // same QP: (8l + 4) / 8
      {20, 26, {2, -2, 6, -14, 200, 0}},       // one octave
      {25, 26, {1, -1, 3, -8, 113, 0}},        // x 9/8: (9l +- 4) / 8
      {21, 26, {2, -2, 5, -12, 175, 0}},       // x 14/8
      {14, 26, {4, -4, 12, -28, 400, 0}},      // two octaves
  };
  for (const Case& c : cases) {
    int16_t out[6] = {};
    ASSERT_EQ(transform.scaleBaseLevels(out, base, c.enhancementQp, c.baseQp, 6), Ok);
    for (int i = 0; i < 6; ++i) {
      // The formula written out again: d = (l << (delta / 6)) * s, then (d +- 4) / 8.
      const int delta = c.baseQp - c.enhancementQp;
      const int s[6] = {8, 9, 10, 11, 13, 14};
      // Multiplying by the power of two avoids left-shifting a negative level. For delta 5, level
      // -7 gives -7 * 14 = -98, then -102 / 8 = -12; zero becomes -4, which the truncating
      // division brings back to 0.
      int d = (base[i] * (1 << (delta / 6))) * s[delta % 6];
      d = d > 0 ? d + 4 : d - 4;
      EXPECT_EQ(out[i], d / 8) << c.enhancementQp << "/" << c.baseQp << " " << i;
      EXPECT_EQ(out[i], c.expected[i]) << c.enhancementQp << "/" << c.baseQp << " " << i;
    }
  }
  int16_t out[6];
  EXPECT_EQ(transform.scaleBaseLevels(out, base, 27, 26, 6), Failed) << "a base QP finer than the enhancement's";
}

}  // namespace
}  // namespace h264
