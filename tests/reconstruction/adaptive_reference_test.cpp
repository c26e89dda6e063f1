/*
 * Checks the refinement of a prediction from difference pictures, first the filters and
 * attenuation rules one at a time, then the whole prediction call. Beside the tested code stands a
 * slow model that works sample by sample on plain arrays, and the two must agree exactly, except
 * in the test that gives a block back within one. The picture test chains the same models: it
 * interpolates the difference picture at each macroblock's vector, attenuates the result block by
 * block, adds it to the untouched prediction and compares. Inputs come from fixed seeds or
 * formulas, so a failure repeats. The last test changes one condition at a time to see which
 * inputs are refused.
 */
#include "reconstruction/adaptive_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "recon_reference.h"
#include "refinement_test_support.h"

namespace refinementtest {
namespace {

// The attenuation functions are handed blocks whose rows lie this far apart, so the tests address
// sample (x, y) as y * kStride + x.
constexpr int kStride = MbSampleBuffer::Stride;
// Maps a scan position to the raster index 4 * row + column; scan position 3 is raster 8, the
// first column of row 2.
constexpr int kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// Symmetric rounding of a signed value: (v + k) >> s, mirrored for negative values.
int symmetric(int v, int k, int s) { return v >= 0 ? (v + k) >> s : -((k - v) >> s); }

// The interpolation formulas, sample by sample, on a function of integer positions.
using Samples = std::function<int(int, int)>;
// The fractions are quarters, so the four weights add up to 16 and the sum is divided once, by 16.
// With fx = 1, fy = 0 and neighbours 10 and 20, d is (30 + 20) * 4 = 200 and the result (200 + 8)
// >> 4 = 13; with -10 and -20 it is -13, where a plain shift would give -12.
int modelBilinear(const Samples& p, int x, int y, int fx, int fy) {
  const int d = (p(x, y) * (4 - fx) + p(x + 1, y) * fx) * (4 - fy) + (p(x, y + 1) * (4 - fx) + p(x + 1, y + 1) * fx) * fy;
  return symmetric(d, 8, 4);
}
// Applies the taps to four rows and then to the four row sums. Each row of taps adds up to 16, so
// the row sums stay unrounded and a single division by 256 ends the calculation; rounding between
// the passes would change results. The taps reach from one sample before the position to two after
// it.
int modelFourTapB(const Samples& p, int x, int y, int fx, int fy) {
  static const int taps[4][4] = {{0, 16, 0, 0}, {-2, 14, 5, -1}, {-2, 10, 10, -2}, {-1, 5, 14, -2}};
  int s = 0;
  for (int j = 0; j < 4; ++j) {
    int h = 0;
    for (int i = 0; i < 4; ++i) h += taps[fx][i] * p(x - 1 + i, y - 1 + j);
    s += taps[fy][j] * h;
  }
  return symmetric(s, 128, 8);
}
// Fractions are eighths here, so the four weights add up to 64, which the shift by 6 removes.
int modelChroma(const Samples& p, int x, int y, int fx, int fy) {
  const int v = (8 - fx) * (8 - fy) * p(x, y) + fx * (8 - fy) * p(x + 1, y) + (8 - fx) * fy * p(x, y + 1) +
                fx * fy * p(x + 1, y + 1);
  return symmetric(v, 32, 6);
}

// A 20x20 patch of signed samples around the block.
struct Patch {
  // Position (0, 0) lies four samples in from the top left, so coordinates from -4 to 19 are valid
  // in both directions. A 16x16 block needs -1 to 17 with the four-tap filter.
  std::vector<int16_t> samples = std::vector<int16_t>(24 * 24);
  explicit Patch(uint32_t seed) {
    std::mt19937 rng(seed);
    // Values run from -300 to 300, so both branches of the mirrored rounding are met and anything
    // clipped to 8 bits would show.
    for (int16_t& s : samples) s = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
  }
  const int16_t* at(int x, int y) const { return samples.data() + (y + 4) * 24 + x + 4; }
  Samples function() const {
    // The function holds a pointer to this patch, which must therefore outlive it.
    return [this](int x, int y) { return int{*at(x, y)}; };
  }
};

TEST(AdaptiveReferenceFilters, LumaFiltersAtEveryQuarterPosition) {
  const Patch patch(11);
  for (int fy = 0; fy < 4; ++fy)
    for (int fx = 0; fx < 4; ++fx) {
      int16_t bilinear[16 * 16], fourTap[16 * 16];
      interpolateBilinearLuma(patch.at(0, 0), 24, bilinear, 16, 16, 16, fx, fy);
      interpolateFourTapBLuma(patch.at(0, 0), 24, fourTap, 16, 16, 16, fx, fy);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          ASSERT_EQ(bilinear[16 * y + x], modelBilinear(patch.function(), x, y, fx, fy)) << fx << fy;
          ASSERT_EQ(fourTap[16 * y + x], modelFourTapB(patch.function(), x, y, fx, fy)) << fx << fy;
        }
    }
}

TEST(AdaptiveReferenceFilters, ChromaFiltersAtEveryPosition) {
  const Patch patch(12);
  for (int fy = 0; fy < 8; ++fy)
    for (int fx = 0; fx < 8; ++fx) {
      int16_t out[8 * 8];
      interpolateUnclippedChroma(patch.at(0, 0), 24, out, 8, 8, 8, fx, fy);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(out[8 * y + x], modelChroma(patch.function(), x, y, fx, fy));
    }
  // Reduced complexity (quarter fractions): the corners, the truncated means and their averages.
  auto half = [](int a, int b) { return symmetric(a + b, 0, 1); };
  // Unlike half, which truncates towards zero, this rounds halves away from zero: for -3 and 0,
  // half gives -1 and avg gives -2.
  auto avg = [](int a, int b) { return symmetric(a + b, 1, 1); };
  for (int fy = 0; fy < 4; ++fy)
    for (int fx = 0; fx < 4; ++fx) {
      int16_t out[4 * 4];
      interpolateUnclippedReducedChroma(patch.at(0, 0), 24, out, 4, 4, 4, fx, fy);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const int G = *patch.at(x, y), H = *patch.at(x + 1, y), M = *patch.at(x, y + 1), N = *patch.at(x + 1, y + 1);
          const int t = half(G, H), u = half(G, M), o = half(H, N), w = half(M, N);
          // Indexed by 4 * fy + fx, so each group of four entries is one vertical fraction. Entry
          // 2 is the half position t between G and H, entry 8 the half position u between G and M.
          // The centre, entry 10, is the mean of the diagonal H and M, not of all four corners.
          const int table[16] = {G,          avg(t, G), t,          avg(t, H), avg(u, G), avg(u, t),
                                 avg(o, G),  avg(o, t), u,          avg(t, M), half(H, M), avg(w, H),
                                 avg(u, M),  avg(w, u), avg(u, N),  avg(w, o)};
          ASSERT_EQ(out[4 * y + x], table[4 * fy + fx]) << fx << fy;
        }
    }
}

// The 4x4 rule from its definition: the forward core transform as a matrix product, the
// coefficients of the significance map removed, the others weighted and normalised, and the
// inverse transform of the standard.
void model4x4(int block[4][4], int weight, const uint8_t* map) {
  int ones = 0;
  for (int k = 0; k < 16; ++k) ones += map[k];
  // An empty map counts as one coefficient, which leaves the weight as it is: 32 - (0 + 2) / 4 =
  // 32.
  ones = std::max(ones, 1);
  // From five marked coefficients on, the block contributes nothing, whatever the weight.
  if (ones >= 5) {
    for (int i = 0; i < 16; ++i) block[i / 4][i % 4] = 0;
    return;
  }
  // The weight falls by about a quarter for each marked coefficient after the first. Weight 8 with
  // two marked gives 8 - (8 + 2) / 4 = 6; weight 32 with four gives 32 - 98 / 4 = 8.
  const int lowered = std::max(weight - (weight * (ones - 1) + 2) / 4, 0);
  static const int cf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  int t[4][4] = {}, c[4][4] = {};
  // First cf * block, then that product times the transpose of cf, which is why the second loop
  // reads cf[j][k].
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) t[i][j] += cf[i][k] * block[k][j];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) c[i][j] += t[i][k] * cf[j][k];
  int d[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      // Weights are in 32nds. The shift rounds a negative coefficient by plain arithmetic shift,
      // unlike the mirrored rounding of the sample rule.
      const int g = map[4 * i + j] ? 0 : (c[i][j] * lowered + 16) >> 5;
      // Forward and inverse basis together scale a coefficient by 16 where both indices are even,
      // 25 where both are odd and 20 otherwise. The factors over 128 bring each to about 64 (16 *
      // 512 / 128 = 64, 25 * 328 / 128 = 64.06), which the inverse transform's final shift by 6
      // takes out.
      const int f = (i % 2 == 0 && j % 2 == 0) ? 512 : (i % 2 == 1 && j % 2 == 1) ? 328 : 410;
      d[i][j] = (f * g + 64) >> 7;
    }
  reconref::inverse4x4(d, block);
}

// The weight is in 32nds and the rounding is mirrored: with weight 12, 100 becomes 1216 >> 5 = 38
// and -100 becomes -38.
int modelSample(int x, int weight) { return x >= 0 ? (weight * x + 16) >> 5 : -((16 - weight * x) >> 5); }

TEST(AdaptiveReferenceAttenuation, TransformRuleOf4x4Blocks) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    int16_t buffer[4 * kStride] = {};
    int model[4][4];
    for (int i = 0; i < 16; ++i) buffer[(i / 4) * kStride + i % 4] = static_cast<int16_t>(static_cast<int>(rng() % 401) - 200);
    // The model's copy has to be taken now, because attenuate4x4 overwrites the buffer in place.
    for (int i = 0; i < 16; ++i) model[i / 4][i % 4] = buffer[(i / 4) * kStride + i % 4];
    uint8_t map[16] = {};
    // Up to six marks are drawn, so the rounds cover the empty map and the cut-off at five. Draws
    // may hit the same position, so the map can hold fewer marks than this.
    const int ones = round % 7;
    for (int k = 0; k < ones; ++k) map[rng() % 16] = 1;
    const int weight = static_cast<int>(rng() % 33);
    attenuate4x4(buffer, weight, map);
    model4x4(model, weight, map);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(buffer[(i / 4) * kStride + i % 4], model[i / 4][i % 4]) << round << " " << i;
  }
}

TEST(AdaptiveReferenceAttenuation, SampleRule) {
  int16_t buffer[8 * kStride] = {};
  // The ramp runs from -284 to 262, so the rounding is checked on both signs.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) buffer[y * kStride + x] = static_cast<int16_t>(37 * x - 41 * y + 3);
  attenuateSamples(buffer, 8, 12);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(buffer[y * kStride + x], modelSample(37 * x - 41 * y + 3, 12));
}

// With full weight and nothing removed, each transform rule gives the block back (its forward
// transform, normalisation and inverse are matched), up to the rounding of the integer
// transforms.
TEST(AdaptiveReferenceAttenuation, FullWeightGivesTheBlockBack) {
  std::mt19937 rng(9);
  const uint8_t none[64] = {};
  for (int round = 0; round < 50; ++round) {
    int16_t b4[4 * kStride] = {}, b8[8 * kStride] = {}, c8[8 * kStride] = {};
    int16_t o4[16], o8[64], oc[64];
    for (int i = 0; i < 64; ++i) {
      const int16_t v = static_cast<int16_t>(static_cast<int>(rng() % 301) - 150);
      // One set of values feeds both 8x8 buffers, and its first 16 feed the 4x4 block; the o
      // arrays keep the originals, since the rules work in place.
      b8[(i / 8) * kStride + i % 8] = c8[(i / 8) * kStride + i % 8] = o8[i] = oc[i] = v;
      if (i < 16) b4[(i / 4) * kStride + i % 4] = o4[i] = v;
    }
    attenuate4x4(b4, 32, none);
    attenuate8x8(b8, 32, none);
    attenuateChroma(c8, 32, none);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(b4[(i / 4) * kStride + i % 4], o4[i], 1) << i;
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(b8[(i / 8) * kStride + i % 8], o8[i], 1) << i;
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(c8[(i / 8) * kStride + i % 8], oc[i], 1) << i;
  }
  // Every coefficient removed: nothing is left.
  uint8_t all[64];
  std::fill(std::begin(all), std::end(all), uint8_t{1});
  int16_t b8[8 * kStride] = {};
  for (int i = 0; i < 64; ++i) b8[(i / 8) * kStride + i % 8] = static_cast<int16_t>(i - 30);
  attenuate8x8(b8, 32, all);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(b8[(i / 8) * kStride + i % 8], 0);
}

// A 16-bit picture with the decoder's margins, filled by edge replication.
struct Plane16 {
  SampleBuffer buffer;
  Plane16(int width, int height, uint32_t seed) {
    EXPECT_EQ(buffer.create(width, height), Ok);
    std::mt19937 rng(seed);
    ResidualPlanes p = buffer.planes();
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) p.luma[y * p.lumaStride + x] = static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        p.cb[y * p.chromaStride + x] = static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
        p.cr[y * p.chromaStride + x] = static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
      }
    // The margins can be filled only once the picture samples are written, as they copy the edge
    // samples.
    extend(p.luma, p.lumaStride, width, height, 32, 64);
    extend(p.cb, p.chromaStride, width / 2, height / 2, 16, 32);
    extend(p.cr, p.chromaStride, width / 2, height / 2, 16, 32);
  }
  // Widens each row to the left and right first, then copies the widened first and last rows up
  // and down. The order matters: the second loop takes the corners from margins the first one
  // filled.
  static void extend(int16_t* origin, int stride, int width, int height, int mx, int my) {
    for (int y = 0; y < height; ++y)
      for (int x = 1; x <= mx; ++x) {
        origin[y * stride - x] = origin[y * stride];
        origin[y * stride + width - 1 + x] = origin[y * stride + width - 1];
      }
    for (int y = 1; y <= my; ++y)
      for (int x = -mx; x < width + mx; ++x) {
        origin[-y * stride + x] = origin[x];
        origin[(height - 1 + y) * stride + x] = origin[(height - 1) * stride + x];
      }
  }
  ResidualPlanes planes() { return buffer.planes(); }
  // The sample at any position (what clamped vectors over replicated margins see).
  int at(int c, int x, int y) {
    // Clamps the position instead of reading the margins, so any distance outside the picture
    // gives the nearest edge sample.
    ResidualPlanes p = planes();
    const int w = c == 0 ? p.width : p.width / 2, h = c == 0 ? p.height : p.height / 2;
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    const int16_t* plane = c == 0 ? p.luma : c == 1 ? p.cb : p.cr;
    return plane[y * (c == 0 ? p.lumaStride : p.chromaStride) + x];
  }
};

// A P key picture of three macroblocks (inter, inter with a vector far outside, intra), its
// prediction refined from one difference picture, against the model of every step.
TEST(AdaptiveReferencePrediction, MatchesTheModel) {
  PictureSetup setup;
  setup.widthInMbs = 3;
  setup.sliceType = 0;
  RefinementFixture f(setup);
  // Weights in 32nds: 16 for blocks without coefficients, 8 for blocks that have some.
  f.picture->base_ref_weight_for_zero_base_block = 16;
  f.picture->base_ref_weight_for_zero_base_coeff = 8;
  // In quarter samples. The first has a fraction of one quarter in both directions (-3 is -1 full
  // sample plus 1/4); the second moves macroblock 1 by 100 samples to the left, from column 16 to
  // -84, far past the margin of 32.
  const Mv vectors[2] = {Mv{5, -3}, Mv{-400, 37}};
  for (int m = 0; m < 2; ++m) {
    MacroblockData& mb = f.mb(m);
    mb.mbMode = Inter16x16;
    mb.listUsage = 0x1111;
    // The stored number is the reference index plus one, so 1 selects the first and only
    // reference.
    mb.motion[0]->clear(1);
    for (Mv& v : mb.motion[0]->mv) v = vectors[m];
  }
  // Macroblock 0: raster blocks 0 and 3 coded (block 0: scan positions 0 and 3), Cr AC block 1.
  MacroblockData& first = f.mb(0);
  first.cbpBits = CbpBits::fromCodedBlockPattern(0x23);
  // Luma bits follow raster block order. Cr's four blocks come after Cb's four, hence 4 + 1 = 5
  // for Cr block 1.
  first.codedBlockBits = 1u | 1u << 3 | 1u << (CodedBlockBits::CbAcShift + 5);
  // Coefficients lie 16 to a block: 48 starts luma block 3, and 320 = 256 luma + 64 Cb starts Cr,
  // with 16 more for its block 1. The model uses only which positions are nonzero, not the values.
  first.coefficients->coefficient[kZigzag4x4[0]] = 2;
  first.coefficients->coefficient[kZigzag4x4[3]] = -1;
  first.coefficients->coefficient[48 + kZigzag4x4[1]] = 1;
  first.coefficients->coefficient[320 + 16 + kZigzag4x4[1]] = 3;
  // An intra macroblock gets no refinement: its d stays zero below, so its prediction must come
  // out unchanged.
  f.mb(2).mbMode = IntraNxN;
  ASSERT_EQ(f.open(), Ok);
  ASSERT_EQ(f.decoder->prepareMotionRefinement(), Ok);
  first.codedBlockBits = 0;  // refinement changes the picture; the saved fields count

  Plane16 difference(48, 16, 3);
  Plane16 prediction(48, 16, 4);
  // Has the same seed as prediction and so the same samples. It keeps the state before the call,
  // which works in place because target and source are the same planes.
  Plane16 original(48, 16, 4);
  const ResidualPlanes references[1] = {difference.planes()};
  AdaptiveReferenceInputs inputs;
  inputs.target = inputs.source = prediction.planes();
  inputs.references = references;
  inputs.referenceCount = 1;
  ASSERT_EQ(predictAdaptiveReference(inputs, f.control, *f.decoder, *f.picture), Ok);

  for (int m = 0; m < 3; ++m) {
    int d[3][16][16] = {};
    if (m < 2) {
      const Mv v = vectors[m];
      // The vector clamped to the margins gives what the unclamped one over replicated edges gives.
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          d[0][y][x] = modelBilinear([&](int xx, int yy) { return difference.at(0, xx, yy); }, 16 * m + x + (v.x >> 2),
                                     y + (v.y >> 2), v.x & 3, v.y & 3);
      // The same vector counts in eighths on the half-size chroma planes: 5 is 0 samples and 5/8,
      // -3 is -1 sample and 5/8.
      for (int c = 1; c < 3; ++c)
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            d[c][y][x] = modelChroma([&](int xx, int yy) { return difference.at(c, xx, yy); }, 8 * m + x + (v.x >> 3),
                                     y + (v.y >> 3), v.x & 7, v.y & 7);
      // Luma 4x4 blocks: the transform rule where coded, the sample rule (lowered beside a
      // coded block, also across the macroblock edge) elsewhere.
      auto coded = [&](int mb, int raster) { return mb == 0 && (raster == 0 || raster == 3); };
      for (int r = 0; r < 16; ++r) {
        const int bx = r & 3, by = r >> 2;
        int block[4][4];
        for (int i = 0; i < 16; ++i) block[i / 4][i % 4] = d[0][4 * by + i / 4][4 * bx + i % 4];
        if (coded(m, r)) {
          uint8_t map[16] = {};
          // Two marked coefficients lower the weight from 8 to 6 in block 0, while block 3 with
          // one keeps 8.
          if (r == 0) map[kZigzag4x4[0]] = map[kZigzag4x4[3]] = 1;
          if (r == 3) map[kZigzag4x4[1]] = 1;
          model4x4(block, 8, map);
        } else {
          // Only the left and upper neighbours count. Block 0 of macroblock 1 gets 12 because
          // block 3 of macroblock 0 is coded, but block 2 of macroblock 0 keeps 16 although block
          // 3 on its right is coded. Upper neighbours are sought inside the macroblock alone, as
          // the picture is one macroblock high.
          const bool left = bx > 0 ? coded(m, r - 1) : (m > 0 && coded(m - 1, r + 3));
          const bool above = by > 0 && coded(m, r - 4);
          for (int i = 0; i < 16; ++i) block[i / 4][i % 4] = modelSample(block[i / 4][i % 4], left || above ? 12 : 16);
        }
        for (int i = 0; i < 16; ++i) d[0][4 * by + i / 4][4 * bx + i % 4] = block[i / 4][i % 4];
      }
      for (int c = 1; c < 3; ++c)
        for (int blk = 0; blk < 4; ++blk) {
          int block[4][4];
          const int bx = blk & 1, by = blk >> 1;
          for (int i = 0; i < 16; ++i) block[i / 4][i % 4] = d[c][4 * by + i / 4][4 * bx + i % 4];
          // Chroma has no lowering beside a coded block: apart from Cr block 1, each block takes
          // the full 16.
          if (m == 0 && c == 2 && blk == 1) {
            uint8_t map[16] = {};
            map[kZigzag4x4[1]] = 1;
            model4x4(block, 8, map);
          } else {
            for (int i = 0; i < 16; ++i) block[i / 4][i % 4] = modelSample(block[i / 4][i % 4], 16);
          }
          for (int i = 0; i < 16; ++i) d[c][4 * by + i / 4][4 * bx + i % 4] = block[i / 4][i % 4];
        }
    }
    // The sum is compared without clipping, so negative samples have to survive in the target.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        ASSERT_EQ(prediction.at(0, 16 * m + x, y), original.at(0, 16 * m + x, y) + d[0][y][x]) << m << " " << x << "," << y;
    for (int c = 1; c < 3; ++c)
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ(prediction.at(c, 8 * m + x, y), original.at(c, 8 * m + x, y) + d[c][y][x]) << m << " " << c;
  }
}

TEST(AdaptiveReferencePrediction, RefusesWhatItCannotPredict) {
  PictureSetup setup;
  setup.sliceType = 0;
  RefinementFixture f(setup);
  f.mb().mbMode = Inter16x16;
  f.mb().motion[0]->clear(2);  // reference index 1: beyond a list of one
  Plane16 prediction(16, 16, 1);
  Plane16 difference(16, 16, 2);
  const ResidualPlanes references[1] = {difference.planes()};
  AdaptiveReferenceInputs inputs;
  inputs.target = inputs.source = prediction.planes();
  inputs.references = references;
  inputs.referenceCount = 1;
  ASSERT_EQ(f.open(), Ok);
  EXPECT_EQ(predictAdaptiveReference(inputs, f.control, *f.decoder, *f.picture), Failed);  // not prepared
  ASSERT_EQ(f.decoder->prepareMotionRefinement(), Ok);
  EXPECT_EQ(predictAdaptiveReference(inputs, f.control, *f.decoder, *f.picture), Failed);  // index
  // This comes after prepareMotionRefinement, and the Ok below depends on it: the reference index
  // is read when the prediction runs, not kept from the preparation.
  f.mb().motion[0]->clear(1);
  inputs.filter = 3;
  EXPECT_EQ(predictAdaptiveReference(inputs, f.control, *f.decoder, *f.picture), Failed);  // filter
  inputs.filter = AdaptiveReferenceFilter::FourTapB;
  // With the index and filter valid the same call succeeds, so the refusals above come from the
  // inputs that were changed. It also takes the four-tap filter through the whole prediction.
  EXPECT_EQ(predictAdaptiveReference(inputs, f.control, *f.decoder, *f.picture), Ok);
  // The target is now two macroblocks wide while the picture and the source are one, so the sizes
  // no longer agree.
  Plane16 small(32, 16, 1);
  inputs.target = small.planes();
  EXPECT_EQ(predictAdaptiveReference(inputs, f.control, *f.decoder, *f.picture), Failed);  // size
}

}  // namespace
}  // namespace refinementtest
