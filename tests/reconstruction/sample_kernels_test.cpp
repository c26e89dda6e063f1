/*
 * Checks the block prediction, interpolation and clipped store routines by filling separate
 * buffers: one from formulas in plain integer arithmetic, one from the default library function
 * and, in all but the last test, one from its portable namesake. Whole buffers are compared, so a
 * wrong sample and a write outside the block fail the same assertion. Prediction sources are rows
 * spaced at the interpolation stride, while prediction destinations have a stride of their own.
 * The generators have fixed seeds, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "motion_test_support.h"
#include "reconstruction/interpolation.h"
#include "reconstruction/sample_store.h"

using namespace h264;

// The SSE2 sample loops and their plain versions, each against a model of its formula written
// here: the narrow blocks have no SSE2 loop of their own, so comparing the two library versions
// alone would compare a loop with itself. Random inputs (the full sample range, and 16-bit values
// far outside it for the clipping stores), destinations with guard bands around the block that
// none may touch.
namespace {

constexpr int kGuard = 8;
// 0x5A5A is 23130, well above the 0 to 255 that the prediction formulas can yield, so a stray
// prediction in the guard cannot pass for the guard itself.
constexpr int16_t kGuardValue16 = 0x5A5A;
constexpr uint8_t kGuardValue8 = 0xA5;
constexpr int kStride = kInterpolationStride;

// The generator is taken by reference so that successive calls go on through one sequence; a copy
// would give p0 and p1 identical samples, and averaging them would prove nothing. The draw is made
// in int because the standard distribution is not defined for 8-bit types.
template <typename T>
std::vector<T> randomSamples(std::mt19937& rng, size_t count, int low, int high) {
  std::uniform_int_distribution<int> d(low, high);
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>(d(rng));
  return v;
}

// A destination of rows x stride samples with kGuard rows and columns of guard around it.
template <typename T>
struct Guarded {
  // Guarded(24, 16) has a stride of 24 + 16 = 40 and 32 rows, 1280 samples in all, with origin()
  // at 8 * 40 + 8 = 328. Columns the block leaves unused act as further guard.
  Guarded(int width, int rows, T guard)
      : stride(width + 2 * kGuard), samples(static_cast<size_t>(stride * (rows + 2 * kGuard)), guard) {}
  T* origin() { return samples.data() + kGuard * stride + kGuard; }
  // Must stay declared before samples: members are initialised in declaration order, and the size
  // of samples is computed from stride.
  int stride;
  std::vector<T> samples;
};

int clip(int v) { return std::clamp(v, 0, 255); }

// Each model writes the width x height block of dst (stride dstStride) from its formula.
template <typename Formula>
void model(int16_t* dst, int dstStride, int width, int height, Formula formula) {
  // The formula receives a source index at kStride per row, whereas the result is placed at
  // dstStride per row, so the two offsets must be kept apart.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) dst[y * dstStride + x] = static_cast<int16_t>(formula(y * kStride + x));
}

// ((p0 w0 + 2^(logWD - 1)) >> logWD) + o, and p0 w0 + o for logWD 0 (H.264 8-270, 8-271).
int weighted(int p0, const SampleWeights& w) {
  // With p0 = 100, w0 = -3 and logWD = 2 this is (-300 + 2) >> 2 = -75, since the shift rounds
  // down; an offset of 80 then gives 5. logWD 0 needs its own branch because the rounding term
  // would shift by -1.
  const int scaled = w.logWD >= 1 ? (p0 * w.w0 + (1 << (w.logWD - 1))) >> w.logWD : p0 * w.w0;
  return clip(scaled + w.offset);
}

// ((p0 w0 + p1 w1 + 2^logWD) >> (logWD + 1)) + o (H.264 8-272).
int weightedPair(int p0, int p1, const SampleWeights& w) {
  // The clip comes last, after the offset, so intermediate sums may leave the sample range.
  // Weights of 1 and 1 with logWD 0 give the rounded average: 10 and 21 become (31 + 1) >> 1 = 16.
  return clip(((p0 * w.w0 + p1 * w.w1 + (1 << w.logWD)) >> (w.logWD + 1)) + w.offset);
}

}  // namespace

TEST(SampleKernels, PredictionRowsMatchTheirFormulas) {
  std::mt19937 rng(5);
  for (int width : {2, 4, 8, 16}) {
    for (int height : {2, 4, 8, 16}) {
      for (int trial = 0; trial < 20; ++trial) {
        const auto p0 = randomSamples<uint8_t>(rng, 16 * kStride, 0, 255);
        const auto p1 = randomSamples<uint8_t>(rng, 16 * kStride, 0, 255);
        Guarded<int16_t> expected(24, 16, kGuardValue16);
        Guarded<int16_t> fast(24, 16, kGuardValue16);
        Guarded<int16_t> plain(24, 16, kGuardValue16);
        model(expected.origin(), expected.stride, width, height, [&](int i) { return p0[i]; });
        predictPlain(p0.data(), fast.origin(), fast.stride, width, height);
        portable::predictPlain(p0.data(), plain.origin(), plain.stride, width, height);
        ASSERT_EQ(fast.samples, expected.samples) << "plain " << width << "x" << height;
        ASSERT_EQ(plain.samples, expected.samples) << "portable plain " << width << "x" << height;
        // The buffers are not reset: averaging overwrites the same block, and the guards then have
        // to survive both kernels.
        model(expected.origin(), expected.stride, width, height, [&](int i) { return (p0[i] + p1[i] + 1) >> 1; });
        predictAverage(p0.data(), p1.data(), fast.origin(), fast.stride, width, height);
        portable::predictAverage(p0.data(), p1.data(), plain.origin(), plain.stride, width, height);
        ASSERT_EQ(fast.samples, expected.samples) << "average " << width << "x" << height;
        ASSERT_EQ(plain.samples, expected.samples) << "portable average " << width << "x" << height;
      }
    }
  }
}

TEST(SampleKernels, WeightedPredictionMatchesTheFormulas) {
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> logWD(0, 7);
  std::uniform_int_distribution<int> weight(-128, 127);
  std::uniform_int_distribution<int> offset(-128, 127);
  for (int width : {2, 4, 8, 16}) {
    for (int trial = 0; trial < 200; ++trial) {
      // Heights cycle with period 4 and weight kinds with period 3, so twelve consecutive trials
      // pair every height with every kind.
      const int height = 1 << (1 + trial % 4);
      SampleWeights w;
      w.logWD = logWD(rng);
      // Explicit weights, the implicit ones (64 - w1, w1 from -64 to 128) and the default 1 << logWD.
      const int kind = trial % 3;
      // logWD has to be drawn before this, because the default weight is built from it: (p0 *
      // 2^logWD + rounding) >> logWD returns p0 unchanged, leaving just the offset to act.
      w.w0 = kind == 0 ? weight(rng) : kind == 1 ? 64 - (weight(rng) / 2 + 64) : 1 << w.logWD;
      // Implicit weights add up to 64, which matches the total shift of 6 for logWD 5: two samples
      // of 200 give (200 * 64 + 32) >> 6 = 200 however the 64 is split.
      w.w1 = kind == 1 ? 64 - w.w0 : weight(rng);
      w.offset = kind == 1 ? 0 : offset(rng);
      if (kind == 1) w.logWD = 5;
      const auto p0 = randomSamples<uint8_t>(rng, 16 * kStride, 0, 255);
      const auto p1 = randomSamples<uint8_t>(rng, 16 * kStride, 0, 255);
      Guarded<int16_t> expected(24, 16, kGuardValue16);
      Guarded<int16_t> fast(24, 16, kGuardValue16);
      Guarded<int16_t> plain(24, 16, kGuardValue16);
      model(expected.origin(), expected.stride, width, height, [&](int i) { return weighted(p0[i], w); });
      predictWeighted(p0.data(), w, fast.origin(), fast.stride, width, height);
      portable::predictWeighted(p0.data(), w, plain.origin(), plain.stride, width, height);
      ASSERT_EQ(fast.samples, expected.samples) << "weighted " << width << "x" << height << " w " << w.w0 << " log "
                                                << w.logWD << " o " << w.offset;
      ASSERT_EQ(plain.samples, expected.samples) << "portable weighted " << width << "x" << height;
      model(expected.origin(), expected.stride, width, height, [&](int i) { return weightedPair(p0[i], p1[i], w); });
      predictWeightedPair(p0.data(), p1.data(), w, fast.origin(), fast.stride, width, height);
      portable::predictWeightedPair(p0.data(), p1.data(), w, plain.origin(), plain.stride, width, height);
      ASSERT_EQ(fast.samples, expected.samples) << "pair " << width << "x" << height << " w " << w.w0 << "," << w.w1
                                                << " log " << w.logWD << " o " << w.offset;
      ASSERT_EQ(plain.samples, expected.samples) << "portable pair " << width << "x" << height;
    }
  }
}

TEST(SampleKernels, InterpolationKernelsMatchTheFormulas) {
  // Every size and fractional position, at positions inside the picture and across its edges
  // (the margins replicate the edge samples, as the formulas' clipped coordinates do).
  motiontest::TestPicture picture(48, 48);
  picture.fillRandom(8);
  const uint8_t* luma = picture.view.luma;
  const int lumaStride = picture.view.lumaStride;
  const int chromaStride = picture.view.chromaStride;
  for (int size = 0; size < PredictionBlockSizeCount; ++size) {
    const int width = predictionBlockWidth(size);
    const int height = predictionBlockHeight(size);
    for (int x0 : {-3, 8, 40}) {
      // Gives the corners (-3, 47), (8, 36) and (40, 4) in a 48 x 48 picture, so blocks cross the
      // left and bottom edges, and 16-wide ones the right edge.
      const int y0 = 44 - x0;
      for (int frac = 0; frac < 16; ++frac) {
        // Quarter-sample offsets are packed with x in the low two bits: frac 6 is xFrac 2, yFrac
        // 1. The luma table is indexed by the same packing.
        const int xFrac = frac & 3, yFrac = frac >> 2;
        uint8_t expected[16 * kStride + kGuard];
        uint8_t fast[16 * kStride + kGuard];
        uint8_t plain[16 * kStride + kGuard];
        std::fill(std::begin(expected), std::end(expected), kGuardValue8);
        std::fill(std::begin(fast), std::end(fast), kGuardValue8);
        std::fill(std::begin(plain), std::end(plain), kGuardValue8);
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            expected[y * kStride + x] =
                static_cast<uint8_t>(motiontest::referenceLuma(picture, x0 + x, y0 + y, xFrac, yFrac));
        // For x0 = -3 this points into the margin left of the row. The six-tap filter reads two
        // samples before and three after the block, so a 16-high block at y0 = 47 needs rows down
        // to 65, and the margins have to hold them.
        const uint8_t* src = luma + y0 * lumaStride + x0;
        kInterpolationKernels.luma[size][frac](src, lumaStride, fast);
        portable::kInterpolationKernels.luma[size][frac](src, lumaStride, plain);
        ASSERT_TRUE(std::equal(std::begin(fast), std::end(fast), std::begin(expected)))
            << "luma " << width << "x" << height << " frac " << frac << " at " << x0;
        ASSERT_TRUE(std::equal(std::begin(plain), std::end(plain), std::begin(expected)))
            << "portable luma " << width << "x" << height << " frac " << frac << " at " << x0;
      }
      for (int frac = 0; frac < 64; ++frac) {
        // Chroma fractions are eighths, packed in three bits each: frac 43 is xFrac 3, yFrac 5.
        // Unlike luma, the kernel gets them as arguments instead of being picked by them.
        const int xFrac = frac & 7, yFrac = frac >> 3;
        const int cx = x0 / 2, cy = y0 / 2;
        uint8_t expected[8 * kStride + kGuard];
        uint8_t fast[8 * kStride + kGuard];
        uint8_t plain[8 * kStride + kGuard];
        std::fill(std::begin(expected), std::end(expected), kGuardValue8);
        std::fill(std::begin(fast), std::end(fast), kGuardValue8);
        std::fill(std::begin(plain), std::end(plain), kGuardValue8);
        for (int y = 0; y < height / 2; ++y)
          for (int x = 0; x < width / 2; ++x)
            expected[y * kStride + x] =
                static_cast<uint8_t>(motiontest::referenceChroma(picture, 0, cx + x, cy + y, xFrac, yFrac));
        const uint8_t* src = picture.view.cb + cy * chromaStride + cx;
        kInterpolationKernels.chroma[size](src, chromaStride, fast, xFrac, yFrac);
        portable::kInterpolationKernels.chroma[size](src, chromaStride, plain, xFrac, yFrac);
        ASSERT_TRUE(std::equal(std::begin(fast), std::end(fast), std::begin(expected)))
            << "chroma " << width / 2 << "x" << height / 2 << " " << xFrac << "," << yFrac << " at " << x0;
        ASSERT_TRUE(std::equal(std::begin(plain), std::end(plain), std::begin(expected)))
            << "portable chroma " << width / 2 << "x" << height / 2 << " " << xFrac << "," << yFrac << " at " << x0;
      }
    }
  }
}

TEST(SampleKernels, ClippedStoresMatchTheClip) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 50; ++trial) {
    // Mostly in range, with values well beyond it on both sides.
    const auto from = randomSamples<int16_t>(rng, 24 * 18, trial % 2 ? -32768 : -300, trial % 2 ? 32767 : 600);
    for (int n : {16, 8}) {
      // The 8x8 block starts off the rows' alignment in both buffers.
      const int16_t* source = n == 16 ? from.data() : from.data() + 4;
      // Three columns in, the 8x8 block leaves guard samples inside the 16-wide area too, 3 on its
      // left and 5 on its right.
      const int column = n == 16 ? 0 : 3;
      Guarded<uint8_t> expected(16, 16, kGuardValue8);
      Guarded<uint8_t> fast(16, 16, kGuardValue8);
      Guarded<uint8_t> plain(16, 16, kGuardValue8);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          expected.origin()[y * expected.stride + column + x] = static_cast<uint8_t>(clip(source[y * 24 + x]));
      if (n == 16) {
        storeClipped16x16(source, 24, fast.origin(), fast.stride);
        portable::storeClipped16x16(source, 24, plain.origin(), plain.stride);
      } else {
        storeClipped8x8(source, 24, fast.origin() + column, fast.stride);
        portable::storeClipped8x8(source, 24, plain.origin() + column, plain.stride);
      }
      ASSERT_EQ(fast.samples, expected.samples) << n << "x" << n;
      ASSERT_EQ(plain.samples, expected.samples) << "portable " << n << "x" << n;
    }
  }
}

TEST(SampleKernels, ClippedStoreSaturatesAtBothEnds) {
  int16_t from[16 * 16];
  // -1 and 256 are the nearest values outside the range, and keeping just the low byte would turn
  // them into 255 and 0, the exact opposite of the clip. The rest are i itself, from 2 to 254, and
  // must pass unchanged.
  for (int i = 0; i < 16 * 16; ++i) from[i] = static_cast<int16_t>(i % 3 == 0 ? -1 : i % 3 == 1 ? 256 : i);
  uint8_t to[16 * 16];
  storeClipped16x16(from, 16, to, 16);
  for (int i = 0; i < 16 * 16; ++i)
    ASSERT_EQ(to[i], i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : static_cast<uint8_t>(i)) << i;
}
