/*
 * Each kernel is run twice on the same random input, once under its global name and once as its
 * namesake in portable, and the two destinations must match in full. Comparing whole buffers, not
 * just the block, makes a stray write by one version show up as a difference in the guard values.
 * The generators have fixed seeds, so a failing case comes back on the next run. The last test
 * works without the plain loops and checks saturation against known results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "reconstruction/interpolation.h"
#include "reconstruction/sample_store.h"

using namespace h264;

// The SSE2 sample loops against their plain versions: random inputs (the full sample range, and
// 16-bit values far outside it for the clipping stores), destinations with guard bands around the
// block that neither may touch.
namespace {

// Wide enough that a write of eight samples starting right at the edge of the block still lands
// inside the buffer.
constexpr int kGuard = 8;
constexpr int16_t kGuardValue16 = 0x5A5A;
constexpr uint8_t kGuardValue8 = 0xA5;

// Both bounds are included and must fit T. Values are drawn as int and then narrowed, because the
// standard distribution is not specified for 8-bit types.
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
  // stride has to be declared before samples, since members are initialised in declaration order
  // and the size depends on it. A width of 24 with 16 rows gives a stride of 40 and 32 rows, 1280
  // samples in all.
  Guarded(int width, int rows, T guard)
      : stride(width + 2 * kGuard), samples(static_cast<size_t>(stride * (rows + 2 * kGuard)), guard) {}
  // Skips the guard rows above and the guard columns on the left: with a stride of 40 that is 8 *
  // 40 + 8 = 328 samples in.
  T* origin() { return samples.data() + kGuard * stride + kGuard; }
  int stride;
  std::vector<T> samples;
};

}  // namespace

TEST(SampleKernels, PredictionRowsMatchThePlainLoops) {
  std::mt19937 rng(5);
  for (int width : {2, 4, 8, 16}) {
    for (int height : {2, 4, 8, 16}) {
      for (int trial = 0; trial < 20; ++trial) {
        const auto p0 = randomSamples<uint8_t>(rng, 16 * kInterpolationStride, 0, 255);
        const auto p1 = randomSamples<uint8_t>(rng, 16 * kInterpolationStride, 0, 255);
        // The area is 24 wide although blocks reach only 16, so samples right of and below a
        // smaller block also keep the guard value and are compared too.
        Guarded<int16_t> fast(24, 16, kGuardValue16);
        Guarded<int16_t> plain(24, 16, kGuardValue16);
        predictPlain(p0.data(), fast.origin(), fast.stride, width, height);
        portable::predictPlain(p0.data(), plain.origin(), plain.stride, width, height);
        ASSERT_EQ(fast.samples, plain.samples) << "plain " << width << "x" << height;
        // Writes over the result of the previous call. Both buffers were just found equal, so a
        // difference after this step comes from the averaging.
        predictAverage(p0.data(), p1.data(), fast.origin(), fast.stride, width, height);
        portable::predictAverage(p0.data(), p1.data(), plain.origin(), plain.stride, width, height);
        ASSERT_EQ(fast.samples, plain.samples) << "average " << width << "x" << height;
      }
    }
  }
}

TEST(SampleKernels, WeightedPredictionMatchesThePlainLoops) {
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> logWD(0, 7);
  std::uniform_int_distribution<int> weight(-128, 127);
  std::uniform_int_distribution<int> offset(-128, 127);
  for (int width : {2, 4, 8, 16}) {
    for (int trial = 0; trial < 200; ++trial) {
      // Cycles through heights 2, 4, 8 and 16; trial 5 gives 1 << 2 = 4. As the weight kind cycles
      // with period 3, twelve trials in a row cover every pairing of height and kind.
      const int height = 1 << (1 + trial % 4);
      SampleWeights w;
      w.logWD = logWD(rng);
      // Explicit weights, the implicit ones (64 - w1, w1 from -64 to 128) and the default 1 << logWD.
      const int kind = trial % 3;
      // For kind 1 a drawn weight of 20 gives 20 / 2 + 64 = 74, so w0 is -10 and w1 becomes 74.
      w.w0 = kind == 0 ? weight(rng) : kind == 1 ? 64 - (weight(rng) / 2 + 64) : 1 << w.logWD;
      // Depends on w0, so it must come second; the implicit pair has to add up to 64.
      w.w1 = kind == 1 ? 64 - w.w0 : weight(rng);
      w.offset = kind == 1 ? 0 : offset(rng);
      // With logWD 5 the two-reference formula shifts right by 6, which matches weights that sum
      // to 64 and leaves the overall level unchanged.
      if (kind == 1) w.logWD = 5;
      const auto p0 = randomSamples<uint8_t>(rng, 16 * kInterpolationStride, 0, 255);
      const auto p1 = randomSamples<uint8_t>(rng, 16 * kInterpolationStride, 0, 255);
      Guarded<int16_t> fast(24, 16, kGuardValue16);
      Guarded<int16_t> plain(24, 16, kGuardValue16);
      predictWeighted(p0.data(), w, fast.origin(), fast.stride, width, height);
      portable::predictWeighted(p0.data(), w, plain.origin(), plain.stride, width, height);
      ASSERT_EQ(fast.samples, plain.samples) << "weighted " << width << "x" << height << " w " << w.w0 << " log "
                                             << w.logWD << " o " << w.offset;
      predictWeightedPair(p0.data(), p1.data(), w, fast.origin(), fast.stride, width, height);
      portable::predictWeightedPair(p0.data(), p1.data(), w, plain.origin(), plain.stride, width, height);
      ASSERT_EQ(fast.samples, plain.samples) << "pair " << width << "x" << height << " w " << w.w0 << "," << w.w1
                                             << " log " << w.logWD << " o " << w.offset;
    }
  }
}

TEST(SampleKernels, InterpolationKernelsMatchThePlainOnes) {
  // A reference area with margins for the 6-tap reach; every size and fractional position.
  std::mt19937 rng(8);
  constexpr int kAreaStride = 48;
  const auto area = randomSamples<uint8_t>(rng, kAreaStride * 48, 0, 255);
  // Eight rows and columns in, so that the filter can read before the block; a 16x16 block ends at
  // 24, which leaves as many again after it.
  const uint8_t* origin = area.data() + 8 * kAreaStride + 8;
  for (int size = 0; size < PredictionBlockSizeCount; ++size) {
    for (int frac = 0; frac < 16; ++frac) {
      // Only the tail of the buffer is extra guard, but bytes between the block width and the row
      // stride hold the fill value as well.
      uint8_t fast[16 * kInterpolationStride + kGuard];
      uint8_t plain[16 * kInterpolationStride + kGuard];
      std::fill(std::begin(fast), std::end(fast), kGuardValue8);
      std::fill(std::begin(plain), std::end(plain), kGuardValue8);
      kInterpolationKernels.luma[size][frac](origin, kAreaStride, fast);
      portable::kInterpolationKernels.luma[size][frac](origin, kAreaStride, plain);
      ASSERT_TRUE(std::equal(std::begin(fast), std::end(fast), std::begin(plain))) << "luma " << size << " " << frac;
    }
    for (int xFrac = 0; xFrac < 8; ++xFrac) {
      for (int yFrac = 0; yFrac < 8; ++yFrac) {
        uint8_t fast[8 * kInterpolationStride + kGuard];
        uint8_t plain[8 * kInterpolationStride + kGuard];
        std::fill(std::begin(fast), std::end(fast), kGuardValue8);
        std::fill(std::begin(plain), std::end(plain), kGuardValue8);
        // Shifts the source so that different start addresses are tried. Fractions 3 and 4 give 7
        // % 5 = 2 rows and 3 columns, an offset of 99.
        const uint8_t* src = origin + (xFrac + yFrac) % 5 * kAreaStride + xFrac;
        kInterpolationKernels.chroma[size](src, kAreaStride, fast, xFrac, yFrac);
        portable::kInterpolationKernels.chroma[size](src, kAreaStride, plain, xFrac, yFrac);
        ASSERT_TRUE(std::equal(std::begin(fast), std::end(fast), std::begin(plain)))
            << "chroma " << size << " " << xFrac << "," << yFrac;
      }
    }
  }
}

TEST(SampleKernels, ClippedStoresMatchThePlainLoops) {
  std::mt19937 rng(9);
  // Even trials draw from -300 to 600, odd ones from the whole 16-bit range. The source has rows
  // of 24 samples, unlike the destination, so mixed-up strides would be noticed.
  for (int trial = 0; trial < 50; ++trial) {
    // Mostly in range, with values well beyond it on both sides.
    const auto from = randomSamples<int16_t>(rng, 24 * 18, trial % 2 ? -32768 : -300, trial % 2 ? 32767 : 600);
    Guarded<uint8_t> fast(16, 16, kGuardValue8);
    Guarded<uint8_t> plain(16, 16, kGuardValue8);
    storeClipped16x16(from.data(), 24, fast.origin(), fast.stride);
    portable::storeClipped16x16(from.data(), 24, plain.origin(), plain.stride);
    ASSERT_EQ(fast.samples, plain.samples) << "16x16";
    // Stores over the 16x16 result at column 3, which tries a destination address off the usual
    // boundary; columns 3 to 10 change and the rest must survive.
    storeClipped8x8(from.data() + 4, 24, fast.origin() + 3, fast.stride);
    portable::storeClipped8x8(from.data() + 4, 24, plain.origin() + 3, plain.stride);
    ASSERT_EQ(fast.samples, plain.samples) << "8x8";
  }
}

TEST(SampleKernels, ClippedStoreSaturatesAtBothEnds) {
  int16_t from[16 * 16];
  // Repeats one below the range, one above it, and the index itself, which stays within 0 to 255.
  // Every third sample must therefore pass unchanged between two saturated ones.
  for (int i = 0; i < 16 * 16; ++i) from[i] = static_cast<int16_t>(i % 3 == 0 ? -1 : i % 3 == 1 ? 256 : i);
  uint8_t to[16 * 16];
  storeClipped16x16(from, 16, to, 16);
  for (int i = 0; i < 16 * 16; ++i)
    ASSERT_EQ(to[i], i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : static_cast<uint8_t>(i)) << i;
}
